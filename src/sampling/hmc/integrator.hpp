#pragma once
// One point of phase space on the unconstrained scale and the leapfrog integrator that
// makes and advances it, shared by every Hamiltonian sampler and the step-size search.

#include <span>
#include <vector>

#include "core/error.hpp"
#include "sampling/hmc/metric.hpp"
#include "sampling/posterior/posterior.hpp"

namespace kr::sampling::hmc {

struct HmcState {
  std::vector<double> q;               // position
  std::vector<double> p;               // momentum
  std::vector<double> grad_potential;  // -d log p / dq at q
  double potential = 0.0;              // -log p at q (+inf outside the support)
};

class LeapfrogIntegrator {
 public:
  LeapfrogIntegrator(Metric metric, const kr::sampling::posterior::Posterior& posterior, double step_size)
      : metric_(std::move(metric)), posterior_(posterior), step_size_(step_size) {}

  // The state at q with a zero momentum; the posterior's error unchanged. A point outside
  // the support is a state of potential +inf, not an error.
  Result<HmcState> init_state(std::vector<double> q) const;

  // One leapfrog step of signed size eps in place: half momentum step with the stored
  // gradient, position step through M^-1, evaluation, second half momentum step. The
  // gradient is written in place (no allocation for a model that writes its own in place).
  // On an error the state is left with the moved position, half-stepped momentum, the old
  // potential and an unusable gradient; callers step a copy.
  Result<void> step_impl(HmcState& state, double eps) const;
  // step_impl, giving also the kinetic energy of the new momentum (kinetic_energy_lanes);
  // for a diagonal metric it is summed in the pass that finishes the momentum. The state
  // comes out exactly as from step_impl, on success and on failure.
  Result<double> step_with_kinetic(HmcState& state, double eps) const;

  const Metric& metric() const noexcept { return metric_; }
  const kr::sampling::posterior::Posterior& posterior() const noexcept { return posterior_; }
  double step_size() const noexcept { return step_size_; }
  // A chain reuses one integrator: the metric is copied into the held one's storage.
  void set_step_size(double step_size) noexcept { step_size_ = step_size; }
  void set_metric(const Metric& metric) { metric_ = metric; }

 private:
  Metric metric_;
  const kr::sampling::posterior::Posterior& posterior_;
  double step_size_;
};

// The Hamiltonian of a state: its potential plus the kinetic energy of its momentum.
double hamiltonian(const Metric& metric, const HmcState& state);

}  // namespace kr::sampling::hmc
