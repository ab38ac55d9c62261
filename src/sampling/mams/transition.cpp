#include "sampling/mams/transition.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "sampling/mams/kernels.hpp"

namespace kr::sampling::mams {

using kr::sampling::hmc::HmcState;
using kr::sampling::posterior::is_not_finite_error;
using kr::sampling::posterior::Posterior;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxEnergyError = 1000.0;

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

}  // namespace

bool mams_leapfrog_step(const Posterior& posterior, HmcState& state, std::span<const double> precond, double eps,
                        double& kinetic_change) {
  const double m = static_cast<double>(state.q.size()) - 1.0;
  if (m < 0.5) {
    if (!step_one_dimensional(posterior, state, eps)) return false;
    kinetic_change = 0.0;
    return true;
  }
  const double h = 0.5 * eps;
  const double k1 = b_step(state, precond, h, m);
  const std::size_t d = state.q.size();
  for (std::size_t i = 0; i < d; ++i) state.q[i] = ((precond[i] * eps) * state.p[i]) + state.q[i];
  auto r = posterior.logpdf_grad_unconstrained(state.q);
  if (!r || !std::isfinite(r->first)) return false;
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

  double kinetic = 0.0;
  for (std::uint64_t t = 0; t < n_steps; ++t) {
    double delta = 0.0;
    if (!mams_leapfrog_step(posterior, state, precond, eps, delta)) return go_back({kInf, t, false});
    kinetic = kinetic + delta;
    const double e = (state.potential - u0_potential) + kinetic;
    if (e > kMaxEnergyError || !std::isfinite(e)) return go_back({kInf, t + 1, false});
  }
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
