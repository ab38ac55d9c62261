#include "ode/adaptive/esdirk4.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "ode/adaptive/integrate.hpp"
#include "ode/adaptive/lu.hpp"
#include "ode/adaptive/solver_steps.hpp"
#include "platform/cancel.hpp"

namespace kr::ode::adaptive {

namespace {

// Five-stage, L-stable, stiffly accurate SDIRK method of order 4 with an embedded solution
// of order 3 (Hairer and Wanner, Solving ODEs II, IV.6, diagonal 1/4). Every stage is
// implicit with the same diagonal, so all stages share one iteration matrix I - h*gamma*J.
constexpr int kStages = 5;
constexpr double kGamma = 0.25;
constexpr double kA[kStages][kStages] = {
    {0.25, 0.0, 0.0, 0.0, 0.0},
    {0.5, 0.25, 0.0, 0.0, 0.0},
    {17.0 / 50.0, -1.0 / 25.0, 0.25, 0.0, 0.0},
    {371.0 / 1360.0, -137.0 / 2720.0, 15.0 / 544.0, 0.25, 0.0},
    {25.0 / 24.0, -49.0 / 48.0, 125.0 / 16.0, -85.0 / 12.0, 0.25},
};
constexpr double kC[kStages] = {0.25, 0.75, 11.0 / 20.0, 0.5, 1.0};
// Weights of the solution (the last row of kA: the last stage argument is the solution)
// minus those of the embedded third-order solution.
constexpr double kErrorWeights[kStages] = {25.0 / 24.0 - 59.0 / 48.0, -49.0 / 48.0 + 17.0 / 96.0,
                                           125.0 / 16.0 - 225.0 / 32.0, 0.0, 0.25};
constexpr int kNewtonLimit = 10;
// On the scaled root-mean-square change of the stage argument, in units of the tolerance.
constexpr double kNewtonTol = 0.01;
constexpr double kRefresh = 0.2;
// Newton corrections shrinking by less than this factor per iteration count as diverging.
constexpr double kDivergingRate = 0.9;
// The estimate is of order h^4: the step grows by err^(-1/4).
constexpr double kControllerExponent = -0.25;

class Esdirk4Integrator final : public Integrator {
 public:
  explicit Esdirk4Integrator(const OdeOptions& options) : Integrator(options) {}

  kr::Result<void> advance(double t1) override;

 private:
  std::string_view name() const noexcept override { return "esdirk4"; }
  kr::Result<void> on_restart() override {
    reshape_rows(jac_, n_, n_);
    m_.assign(n_ * n_, 0.0);
    perm_.assign(n_, 0);
    for (auto& k : k_) k.assign(n_, 0.0);
    for (auto* v : {&y_new_, &z_, &r_, &base_, &err_, &sc_, &scratch_}) v->assign(n_, 0.0);
    fresh_ = true;
    g_ = -1.0;
    return {};
  }
  // Simplified Newton iteration for one stage: k = f(ts, base + hg * k), started from k.
  bool newton(double ts, const std::vector<double>& base, double hg, std::vector<double>& k);
  // All stages of one attempt of step h from (t, y); false when a stage's iteration fails.
  bool stages(double t, double h, double hg);

  bool fresh_ = true;  // no step since the restart
  double h_ = 0.0;     // the next step to try
  double g_ = -1.0;    // h * gamma of the factored iteration matrix; <= 0: none
  RowMatrix jac_;
  std::vector<double> m_;
  std::vector<std::uint64_t> perm_;
  std::vector<double> k_[kStages];
  std::vector<double> y_new_, z_, r_, base_, err_, sc_, scratch_;
};

bool Esdirk4Integrator::newton(double ts, const std::vector<double>& base, double hg, std::vector<double>& k) {
  const std::size_t n = n_;
  double previous = 0.0;
  for (int it = 0; it < kNewtonLimit; ++it) {
    for (std::size_t i = 0; i < n; ++i) z_[i] = base[i] + hg * k[i];
    system_->rhs(ts, z_, r_);
    for (std::size_t i = 0; i < n; ++i) r_[i] = r_[i] - k[i];
    lu_solve(m_, perm_, r_, n, scratch_);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      k[i] = k[i] + r_[i];
      // The stage argument moves by hg times the slope's correction.
      const double s = hg * r_[i] / sc_[i];
      sum += s * s;
    }
    const double norm = std::sqrt(detail::mean_or_zero(sum, n));
    if (norm < kNewtonTol) return true;
    // A non-finite correction, or one that does not shrink fast enough to converge
    // within the iterations left, fails the stage at once: the step is cut.
    if (!std::isfinite(norm)) return false;
    if (it > 0) {
      const double rate = norm / previous;
      if (rate >= kDivergingRate || norm * std::pow(rate, kNewtonLimit - 1 - it) / (1.0 - rate) > kNewtonTol) {
        return false;
      }
    }
    previous = norm;
  }
  return false;
}

bool Esdirk4Integrator::stages(double t, double h, double hg) {
  const std::size_t n = n_;
  const std::vector<double>& y = y_;
  for (std::size_t i = 0; i < n; ++i) sc_[i] = options_.rtol * std::abs(y[i]) + options_.atol_at(i);
  system_->rhs(t, y, k_[0]);  // the first stage starts from the slope at the step's start
  for (int s = 0; s < kStages; ++s) {
    for (std::size_t i = 0; i < n; ++i) {
      double acc = 0.0;
      for (int j = 0; j < s; ++j) acc += kA[s][j] * k_[j][i];
      base_[i] = y[i] + h * acc;
    }
    if (s > 0) k_[s] = k_[s - 1];  // each later stage starts from the one before
    if (!newton(t + kC[s] * h, base_, hg, k_[s])) return false;
  }
  return true;
}

kr::Result<void> Esdirk4Integrator::advance(double t1) {
  if (auto ok = check_advance(t1); !ok) return ok;
  if (t1 == t_) return {};
  const std::size_t n = n_;
  const OdeSystem& system = *system_;
  std::vector<double>& y = y_;
  if (fresh_) {
    h_ = detail::initial_step(options_, t1 - t_);
    fresh_ = false;
  }
  double t = t_;
  double h = h_;
  double g = g_;

  for (std::uint64_t attempt = 0; attempt < options_.max_steps; ++attempt) {
    if (t >= t1) break;
    if (kr::platform::cancel::cancelled()) return kr::core::fail(kr::platform::cancel::cancelled_error());
    const double wanted = h;
    h = std::fmin(options_.h_max, std::fmax(options_.h_min, std::fmin(t1 - t, h)));
    if (t + h == t) return kr::core::fail(detail::step_below_spacing("esdirk4", options_, h, t, t1));
    const double hg = h * kGamma;

    if (g <= 0.0 || std::abs(hg - g) > kRefresh * g) {
      system.jacobian(t, y, jac_);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) m_[i * n + j] = jac_[i][j] * (-hg) + (i == j ? 1.0 : 0.0);
      }
      g_ = -1.0;
      if (auto ok = lu_factor(m_, perm_, n); !ok) return kr::core::fail(ok.error());
      g = hg;
    }

    if (!stages(t, h, hg)) {
      if (h <= options_.h_min) return kr::core::fail(detail::step_below_h_min("esdirk4", options_, t, t1));
      h = 0.5 * h;
      g = -1.0;
      continue;
    }

    // The solution is the last stage argument (base_ holds the last stage's). The difference from the embedded solution is
    // passed through (I - h*gamma*J)^-1, which leaves it unchanged to leading order on slow
    // components and damps it on stiff ones, where the embedded solution is not L-stable
    // (it tends to 10/3 of the state as h*lambda -> -inf) and would otherwise hold the step
    // near the fast time scale.
    for (std::size_t i = 0; i < n; ++i) {
      y_new_[i] = base_[i] + hg * k_[kStages - 1][i];
      double e = 0.0;
      for (int s = 0; s < kStages; ++s) e += kErrorWeights[s] * k_[s][i];
      err_[i] = h * e;
    }
    lu_solve(m_, perm_, err_, n, scratch_);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double sc = options_.atol_at(i) + options_.rtol * std::fmax(std::abs(y[i]), std::abs(y_new_[i]));
      const double d = err_[i] / sc;
      sum += d * d;
    }
    const double mean = detail::mean_or_zero(sum, n);
    const double err = std::sqrt(mean);
    const double fac = mean == 0.0       ? 4.0
                       : std::isnan(err) ? 0.25
                                         : std::fmax(0.25, std::fmin(4.0, 0.9 * std::pow(err, kControllerExponent)));
    if (err <= 1.0) {
      t = t + h;
      y.swap(y_new_);
      t_ = t;
      record();
      if (t >= t1) {
        // Cut to land on t1: the next call goes on with the step it would have tried.
        h = std::fmax(h * fac, wanted);
        break;
      }
    } else {
      if (h <= options_.h_min) return kr::core::fail(detail::step_below_h_min("esdirk4", options_, t, t1));
      g = -1.0;
    }
    h = std::fmin(options_.h_max, std::fmax(options_.h_min, h * fac));
  }
  t_ = t;
  h_ = std::fmin(options_.h_max, std::fmax(options_.h_min, h));
  g_ = g;
  if (!detail::reached(t, t1)) {
    return kr::core::fail(detail::exceeded_max_steps("esdirk4", options_.max_steps, t, t1));
  }
  return {};
}

}  // namespace

std::unique_ptr<Integrator> make_esdirk4_integrator(const OdeOptions& options) {
  return std::make_unique<Esdirk4Integrator>(options);
}

kr::Result<ode::fixed::OdeSolution> esdirk4(const OdeSystem& system, std::span<const double> y0, double t0, double t1,
                                            const OdeOptions& options) {
  Esdirk4Integrator integrator(options);
  return solve_once(integrator, "esdirk4", system, y0, t0, t1, options);
}

}  // namespace kr::ode::adaptive
