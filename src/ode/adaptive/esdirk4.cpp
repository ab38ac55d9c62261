#include "ode/adaptive/esdirk4.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "ode/adaptive/lu.hpp"
#include "ode/adaptive/solver_steps.hpp"
#include "platform/cancel.hpp"

namespace kr::ode::adaptive {

namespace {

constexpr double kGamma = 0.2928932188134524;      // 1 - sqrt(2)/2
constexpr double kOneMinusGamma = 0.7071067811865476;
constexpr int kNewtonLimit = 10;
constexpr double kNewtonTol = 0.01;
constexpr double kRefresh = 0.2;
// Newton corrections shrinking by less than this factor per iteration count as diverging.
constexpr double kDivergingRate = 0.9;

}  // namespace

kr::Result<ode::fixed::OdeSolution> esdirk4(const OdeSystem& system, std::span<const double> y0, double t0, double t1,
                                     const OdeOptions& options) {
  auto start = detail::begin("esdirk4", system, y0, t0, t1, options);
  if (!start) return kr::core::fail(start.error());
  if (start->done) return std::move(start->solution);

  const std::size_t n = y0.size();
  ode::fixed::OdeSolution sol = std::move(start->solution);
  std::vector<double> y(y0.begin(), y0.end());
  double t = t0;
  double h = detail::initial_step(options, t1 - t0);
  double g = -1.0;

  RowMatrix jac(n, std::vector<double>(n, 0.0));
  std::vector<double> m(n * n, 0.0);
  std::vector<std::uint64_t> perm(n, 0);
  std::vector<double> k1(n, 0.0), k2(n, 0.0), y_new(n, 0.0);

  // Simplified Newton iteration for one stage: k = f(ts, base + hg * k).
  auto newton = [&](double ts, const std::vector<double>& base, double hg, std::vector<double>& k,
                    std::vector<double>& z, std::vector<double>& r) {
    double previous = 0.0;
    for (int it = 0; it < kNewtonLimit; ++it) {
      for (std::size_t i = 0; i < n; ++i) z[i] = base[i] + hg * k[i];
      system.rhs(ts, z, r);
      for (std::size_t i = 0; i < n; ++i) r[i] = r[i] - k[i];
      lu_solve(m, perm, r, n);
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        k[i] = k[i] + r[i];
        const double s = r[i] / (options.rtol * std::abs(y[i]) + options.atol);
        sum += s * s;
      }
      const double norm = std::sqrt(detail::mean_or_zero(sum, n));
      if (norm < kNewtonTol) return true;
      // A non-finite correction, or one that does not shrink fast enough to converge
      // within the iterations left, fails the stage at once: the step is cut.
      if (!std::isfinite(norm)) return false;
      if (it > 0) {
        const double rate = norm / previous;
        if (rate >= kDivergingRate ||
            norm * std::pow(rate, kNewtonLimit - 1 - it) / (1.0 - rate) > kNewtonTol) {
          return false;
        }
      }
      previous = norm;
    }
    return false;
  };

  for (std::uint64_t attempt = 0; attempt < options.max_steps; ++attempt) {
    if (t >= t1) break;
    if (kr::platform::cancel::cancelled()) return kr::core::fail(kr::platform::cancel::cancelled_error());
    h = std::fmin(options.h_max, std::fmax(options.h_min, std::fmin(t1 - t, h)));
    if (t + h == t) return kr::core::fail(detail::step_below_spacing("esdirk4", h, t, t1));
    const double hg = h * kGamma;

    if (g <= 0.0 || std::abs(hg - g) > kRefresh * g) {
      system.jacobian(t, y, jac);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) m[i * n + j] = jac[i][j] * (-hg) + (i == j ? 1.0 : 0.0);
      }
      if (auto ok = lu_factor(m, perm, n); !ok) return kr::core::fail(ok.error());
      g = hg;
    }

    std::vector<double> z(n, 0.0), r(n, 0.0);
    system.rhs(t, y, k1);
    bool converged = newton(t + hg, y, hg, k1, z, r);
    if (converged) {
      std::vector<double> base(n);
      for (std::size_t i = 0; i < n; ++i) base[i] = y[i] + h * kOneMinusGamma * k1[i];
      k2 = k1;
      converged = newton(t + h, base, hg, k2, z, r);
    }
    if (!converged) {
      if (h <= options.h_min) return kr::core::fail(detail::step_below_h_min("esdirk4", options, t, t1));
      h = 0.5 * h;
      g = -1.0;
      continue;
    }

    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      y_new[i] = y[i] + h * (kOneMinusGamma * k1[i] + kGamma * k2[i]);
      const double sc = options.atol + options.rtol * std::fmax(std::abs(y[i]), std::abs(y_new[i]));
      const double d = (k2[i] - k1[i]) * hg / sc;
      sum += d * d;
    }
    const double mean = detail::mean_or_zero(sum, n);
    const double err = std::sqrt(mean);
    if (err <= 1.0) {
      t = t + h;
      y.swap(y_new);
      if (options.dense_output) sol.push(t, y);
      if (t >= t1) break;
    } else {
      if (h <= options.h_min) return kr::core::fail(detail::step_below_h_min("esdirk4", options, t, t1));
      g = -1.0;
    }
    const double fac = mean == 0.0   ? 4.0
                       : std::isnan(err) ? 0.25
                                         : std::fmax(0.25, std::fmin(4.0, 0.9 * std::pow(err, -1.0 / 3.0)));
    h = std::fmin(options.h_max, std::fmax(options.h_min, h * fac));
  }

  return detail::finish("esdirk4", options, t, t1, y, std::move(sol));
}

}  // namespace kr::ode::adaptive
