#include "sampling/hmc/integrator.hpp"

#include <string>
#include <utility>

#include "core/internal_fault.hpp"
#include "core/try.hpp"

namespace kr::sampling::hmc {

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
  auto ev = posterior_.logpdf_grad_unconstrained(state.q);
  KR_TRY(ev);
  for (double& g : ev->second) g = -g;
  state.potential = -ev->first;
  state.grad_potential = std::move(ev->second);
  const double h2 = eps * 0.5;
  KR_ASSERT(state.grad_potential.size() >= n, "kr_inference::hmc::LeapfrogIntegrator",
            "gradient shorter than the position (" + std::to_string(n) + ")");
  for (std::size_t i = 0; i < n; ++i) state.p[i] = state.p[i] - state.grad_potential[i] * h2;
  return {};
}

double hamiltonian(const Metric& metric, const HmcState& state) {
  return state.potential + kinetic_energy(metric, state.p);
}

}  // namespace kr::sampling::hmc
