#include "sampling/hmc/integrator.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/internal_fault.hpp"
#include "core/try.hpp"
#include "sampling/hmc/lanes.hpp"

namespace kr::sampling::hmc {

using lanes::load;
using lanes::splat;
using lanes::store;
using lanes::V2;

Result<HmcState> LeapfrogIntegrator::init_state(std::vector<double> q) const {
  auto ev = posterior_.logpdf_grad_unconstrained(q);
  KR_TRY(ev);
  HmcState s;
  s.q = std::move(q);
  s.grad_potential = std::move(ev->second);
  for (double& g : s.grad_potential) g = -g;
  s.p.assign(s.grad_potential.size(), 0.0);
  s.potential = -ev->first;
  return s;
}

Result<void> LeapfrogIntegrator::step_impl(HmcState& state, double eps) const {
  const std::size_t n = state.q.size();
  KR_ASSERT(state.p.size() >= n && state.grad_potential.size() >= n && metric_.dimension() >= n,
            "kr_inference::hmc::LeapfrogIntegrator",
            "state or metric shorter than the position (" + std::to_string(n) + ")");
  const double h = 0.5 * eps;
  for (std::size_t i = 0; i < n; ++i) state.p[i] = state.p[i] - state.grad_potential[i] * h;
  if (!metric_.is_dense()) {
    const std::vector<double>& m = metric_.inv_mass_diag;
    for (std::size_t i = 0; i < n; ++i) state.q[i] = state.q[i] + (m[i] * eps) * state.p[i];
  } else {
    const std::vector<double> v = metric_.mul_inv_mass(state.p);
    for (std::size_t i = 0; i < n; ++i) state.q[i] = state.q[i] + v[i] * eps;
  }
  // The log density's gradient lands in the state's gradient vector and is negated there.
  auto lp = posterior_.logpdf_grad_unconstrained_into(state.q, std::span<double>(state.grad_potential.data(), n));
  KR_TRY(lp);
  double* g = state.grad_potential.data();
  for (std::size_t i = 0; i < n; ++i) g[i] = -g[i];
  state.potential = -*lp;
  const double h2 = eps * 0.5;
  for (std::size_t i = 0; i < n; ++i) state.p[i] = state.p[i] - g[i] * h2;
  return {};
}

Result<double> LeapfrogIntegrator::step_with_kinetic(HmcState& state, double eps) const {
  if (metric_.is_dense()) {
    KR_TRY(step_impl(state, eps));
    return kinetic_energy(metric_, state.p);
  }
  const std::size_t n = state.q.size();
  KR_ASSERT(state.p.size() >= n && state.grad_potential.size() >= n && metric_.dimension() >= n,
            "kr_inference::hmc::LeapfrogIntegrator",
            "state or metric shorter than the position (" + std::to_string(n) + ")");
  // The operations of step_impl, element by element; the two momentum half steps each
  // share their pass with the next use of the momentum. Two or four entries at a time in
  // vector registers (plain IEEE operations, lane by lane: the same bits as one at a time).
  double* p = state.p.data();
  double* q = state.q.data();
  double* g = state.grad_potential.data();
  const double* m = metric_.inv_mass_diag.data();
  lanes::kick_drift(n, m, eps, q, p, g, q, p);
  // The potential's gradient lands in the state's gradient vector (the log density's,
  // negated: the same bits as step_impl's negation in place).
  auto u = posterior_.potential_grad_into(std::span<const double>(q, n), std::span<double>(g, n));
  KR_TRY(u);
  state.potential = *u;
  const double h2 = eps * 0.5;
  // The momentum over the shorter of the state and the metric, as kinetic_energy_lanes:
  // the two vector totals hold running totals 0, 1 and 2, 3 of four_lane_sum.
  const std::size_t k = std::min(state.p.size(), metric_.inv_mass_diag.size());
  const V2 h2v = splat(h2);
  V2 lanes01 = splat(0.0);
  V2 lanes23 = splat(0.0);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const V2 pa = load(p + i) - load(g + i) * h2v;
    const V2 pb = load(p + i + 2) - load(g + i + 2) * h2v;
    store(p + i, pa);
    store(p + i + 2, pb);
    lanes01 += (load(m + i) * pa) * pa;
    lanes23 += (load(m + i + 2) * pb) * pb;
  }
  double s[4] = {lanes01[0], lanes01[1], lanes23[0], lanes23[1]};
  for (std::size_t j = 0; i < n; ++i, ++j) {
    p[i] = p[i] - g[i] * h2;
    s[j] += (m[i] * p[i]) * p[i];
  }
  const double sum = (s[0] + s[1]) + (s[2] + s[3]);
  if (k == n) return 0.5 * sum;
  return kinetic_energy_lanes(metric_, state.p);
}

double hamiltonian(const Metric& metric, const HmcState& state) {
  return state.potential + kinetic_energy(metric, state.p);
}

}  // namespace kr::sampling::hmc
