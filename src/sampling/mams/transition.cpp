#include "sampling/mams/transition.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "platform/cancel.hpp"
#include "sampling/mams/kernels.hpp"

namespace kr::sampling::mams {

using kr::sampling::hmc::HmcState;
using kr::sampling::posterior::is_not_finite_error;
using kr::sampling::posterior::Posterior;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxEnergyError = 1000.0;

// Two doubles in one SSE register; each lane's arithmetic is the scalar one.
typedef double Pair __attribute__((vector_size(16)));

void negate_into(std::vector<double>& out, const std::vector<double>& v) {
  out.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = -v[i];
}

// The one-dimensional road: the log density is its parameter-scale value plus the
// log-Jacobian, the gradient the chain rule of `grad`. A "not finite" Validation error
// reads as log density -inf (the step fails) or as a zero gradient (the step goes on).
bool step_one_dimensional(const Posterior& posterior, HmcState& state, double eps) {
  const std::size_t d = state.q.size();
  for (std::size_t i = 0; i < d; ++i) state.q[i] = (state.p[i] * eps) + state.q[i];

  auto theta = posterior.to_constrained(state.q);
  if (!theta) return false;
  auto lp = posterior.logpdf(*theta);
  if (!lp) return false;
  const auto& transform = posterior.transform();
  const std::size_t k = std::min(transform.size(), d);
  double jac = -0.0;
  for (std::size_t i = 0; i < k; ++i) jac += transform.bijector(i).log_abs_det_jacobian(state.q[i]);
  const double log_density = *lp + jac;
  if (!std::isfinite(log_density)) return false;

  std::vector<double> grad_potential;
  auto g = posterior.grad(*theta);
  if (g) {
    const std::size_t n = std::min(k, g->size());
    grad_potential.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double j = transform.bijector(i).jacobian(state.q[i]);
      const double gl = transform.bijector(i).grad_log_abs_det_jacobian(state.q[i]);
      grad_potential[i] = -(((*g)[i] * j) + gl);
    }
  } else if (is_not_finite_error(g.error())) {
    grad_potential.assign(d, -0.0);
  } else {
    return false;
  }
  state.potential = -log_density;
  state.grad_potential = std::move(grad_potential);
  return true;
}

// The trajectory of a transition in dimension >= 2. Every number is the one b_step and the
// position step of mams_leapfrog_step compute, in the same order; only the passes over
// the coordinates are arranged differently:
// - the normalisation that ends a velocity update is not a pass of its own: its factor is
//   kept pending and applied by the next pass that reads the velocity (a factor of
//   exactly 1 when none is pending, which changes no value);
// - the half step after a gradient evaluation and the half step before the next position
//   step see the same gradient, so |s g| and the unit vector s g / |s g| are formed once
//   (|s g| while the new gradient is negated) and kept for both.
// The sums stay single index-order loops; their chains of dependent additions are the
// cost that remains.
class Trajectory {
 public:
  Trajectory(HmcState& state, const double* scale, std::vector<double>& unit_grad)
      : state_(state),
        n_(state.q.size()),
        m_(static_cast<double>(n_) - 1.0),
        s_(scale),
        unit_(unit_grad) {
    unit_.resize(n_);
    const double* g = state_.grad_potential.data();
    double sum = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
      const double gi = s_[i] * g[i];
      sum += gi * gi;
    }
    grad_norm_ = std::sqrt(sum);
  }

  // One leapfrog step; false when the posterior cannot be evaluated at the new position.
  bool step(const Posterior& posterior, double eps, double& kinetic_change) {
    const double h = 0.5 * eps;
    const double k1 = half_step(h);
    double* u = state_.p.data();
    double* q = state_.q.data();
    const double f = pending_;
    for (std::size_t i = 0; i < n_; ++i) {
      const double ui = u[i] * f;
      u[i] = ui;
      q[i] = ((s_[i] * eps) * ui) + q[i];
    }
    pending_ = 1.0;

    // The potential's gradient lands in the state's gradient vector (the log density's
    // negated, the same bits), without a vector of its own; on a failure the caller puts
    // the start's gradient back.
    double* g = state_.grad_potential.data();
    auto potential = posterior.potential_grad_into(state_.q, std::span<double>(g, n_));
    if (!potential || !std::isfinite(*potential)) return false;
    state_.potential = *potential;
    double sum = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
      const double sg = s_[i] * g[i];
      sum += sg * sg;
    }
    grad_norm_ = std::sqrt(sum);
    unit_valid_ = false;

    const double k2 = half_step(h);
    kinetic_change = (k1 + 0.0) + k2;
    return true;
  }

  // Applies a pending normalisation: the velocity as b_step leaves it.
  void finish() {
    if (pending_ == 1.0) return;
    double* u = state_.p.data();
    const double f = pending_;
    for (std::size_t i = 0; i < n_; ++i) u[i] *= f;
    pending_ = 1.0;
  }

 private:
  // b_step with the velocity read through the pending factor, leaving its own
  // normalisation pending.
  double half_step(double h) {
    const double e = grad_norm_;
    if (e < 1e-30) return 0.0;
    double* u = state_.p.data();
    double* unit = unit_.data();
    const double f = pending_;
    double c = 0.0;
    if (unit_valid_) {
      for (std::size_t i = 0; i < n_; ++i) {
        const double ui = u[i] * f;
        u[i] = ui;
        c += unit[i] * ui;
      }
    } else {
      // The divisions two at a time in one vector instruction (the same quotients), so that
      // the divider keeps pace with the chain of additions.
      const double* g = state_.grad_potential.data();
      const Pair ev = {e, e};
      const Pair fv = {f, f};
      std::size_t i = 0;
      for (; i + 2 <= n_; i += 2) {
        Pair sv, gv, uv;
        std::memcpy(&sv, s_ + i, sizeof sv);
        std::memcpy(&gv, g + i, sizeof gv);
        std::memcpy(&uv, u + i, sizeof uv);
        const Pair gi = (sv * gv) / ev;
        uv = uv * fv;
        std::memcpy(unit + i, &gi, sizeof gi);
        std::memcpy(u + i, &uv, sizeof uv);
        c += gi[0] * uv[0];
        c += gi[1] * uv[1];
      }
      for (; i < n_; ++i) {
        const double gi = (s_[i] * g[i]) / e;
        unit[i] = gi;
        const double ui = u[i] * f;
        u[i] = ui;
        c += gi * ui;
      }
      unit_valid_ = true;
    }
    // Clamped by comparison so that a NaN cosine stays NaN.
    if (c < -1.0) c = -1.0;
    if (c > 1.0) c = 1.0;
    const double delta = (h * e) / m_;
    const double d = std::expm1(-2.0 * delta);
    const double a = std::expm1(-delta);
    const double along = d + c * (a * a);
    const double keep = 2.0 + 2.0 * a;
    double norm2 = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
      const double ui = unit[i] * along + u[i] * keep;
      u[i] = ui;
      norm2 += ui * ui;
    }
    const double r = std::sqrt(norm2);
    if (r > 1e-12) {
      pending_ = 1.0 / r;
    } else {
      for (std::size_t i = 0; i < n_; ++i) u[i] = -unit[i];
      pending_ = 1.0;
    }
    const double tau = std::fmax((c + 1.0) * (0.5 * d), -1.0);
    return m_ * (delta + std::log1p(tau));
  }

  HmcState& state_;
  std::size_t n_;
  double m_;
  const double* s_;
  std::vector<double>& unit_;
  double grad_norm_ = 0.0;
  bool unit_valid_ = false;
  double pending_ = 1.0;
};

}  // namespace

bool mams_leapfrog_step(const Posterior& posterior, HmcState& state, std::span<const double> precond, double eps,
                        double& kinetic_change) {
  const double m = static_cast<double>(state.q.size()) - 1.0;
  if (m < 0.5) {
    if (!step_one_dimensional(posterior, state, eps)) return false;
    kinetic_change = 0.0;
    return true;
  }
  const std::size_t d = state.q.size();
  if (state.grad_potential.size() != d || state.p.size() != d || precond.size() < d) return false;
  const double h = 0.5 * eps;
  const double k1 = b_step(state, precond, h, m);
  for (std::size_t i = 0; i < d; ++i) state.q[i] = ((precond[i] * eps) * state.p[i]) + state.q[i];
  auto r = posterior.logpdf_grad_unconstrained(state.q);
  if (!r || !std::isfinite(r->first) || r->second.size() != d) return false;
  state.potential = -r->first;
  state.grad_potential = std::move(r->second);
  for (double& v : state.grad_potential) v = -v;
  const double k2 = b_step(state, precond, h, m);
  kinetic_change = (k1 + 0.0) + k2;
  return true;
}

MamsStepStats mams_transition_in_place(HmcState& state, std::uint64_t n_steps, const Posterior& posterior,
                                       std::span<const double> precond, double eps, double trajectory_length,
                                       kr::platform::ChaCha12Rng& rng, MamsScratch& scratch) {
  partial_velocity_refresh_sphere(state.p, rng, eps, trajectory_length, scratch.refresh);
  scratch.q0.assign(state.q.begin(), state.q.end());
  scratch.u0.assign(state.p.begin(), state.p.end());
  scratch.g0.assign(state.grad_potential.begin(), state.grad_potential.end());
  const double u0_potential = state.potential;

  // Back to the start point with the refreshed velocity reversed.
  auto go_back = [&](MamsStepStats stats) {
    std::swap(state.q, scratch.q0);
    std::swap(state.grad_potential, scratch.g0);
    negate_into(state.p, scratch.u0);
    state.potential = u0_potential;
    return stats;
  };

  // Dimension >= 2 runs the fused trajectory. A start whose velocity or gradient has
  // another length than the position, or fewer scales, cannot be stepped from: the first
  // step diverges.
  std::optional<Trajectory> flow;
  const std::size_t d = state.q.size();
  if (d >= 2 && n_steps > 0) {
    if (state.grad_potential.size() != d || state.p.size() != d || precond.size() < d) {
      return go_back({kInf, 0, false});
    }
    flow.emplace(state, precond.data(), scratch.unit_grad);
  }
  double kinetic = 0.0;
  for (std::uint64_t t = 0; t < n_steps; ++t) {
    // A cancel request ends a long trajectory at once, as a divergence; the driver then
    // reports the cancel.
    if (kr::platform::cancel::cancelled()) return go_back({kInf, t, false});
    double delta = 0.0;
    const bool ok = flow ? flow->step(posterior, eps, delta) : mams_leapfrog_step(posterior, state, precond, eps, delta);
    if (!ok) return go_back({kInf, t, false});
    kinetic = kinetic + delta;
    const double e = (state.potential - u0_potential) + kinetic;
    if (e > kMaxEnergyError || !std::isfinite(e)) return go_back({kInf, t + 1, false});
  }
  if (flow) flow->finish();
  for (const double v : state.q) {
    if (!std::isfinite(v)) return go_back({kInf, n_steps, false});
  }
  const double e = (state.potential - u0_potential) + kinetic;
  if (!std::isfinite(e)) return go_back({e, n_steps, false});
  if (e <= 0.0) return {e, n_steps, true};
  const double r = static_cast<double>(rng.next_u64() >> 11) * 0x1p-53;
  if (std::exp(-e) > r) return {e, n_steps, true};
  return go_back({e, n_steps, false});
}

MamsTransitionResult mams_transition(const HmcState& state, std::uint64_t n_steps, const Posterior& posterior,
                                     std::span<const double> precond, double eps, double trajectory_length,
                                     kr::platform::ChaCha12Rng& rng) {
  MamsTransitionResult result;
  result.state = state;
  MamsScratch scratch;
  const MamsStepStats stats =
      mams_transition_in_place(result.state, n_steps, posterior, precond, eps, trajectory_length, rng, scratch);
  result.energy_error = stats.energy_error;
  result.n_leapfrog = stats.n_leapfrog;
  result.accepted = stats.accepted;
  return result;
}

}  // namespace kr::sampling::mams
