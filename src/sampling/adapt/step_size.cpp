/*
 * Finds a first step size for a chain by trial leapfrog steps. find_reasonable_step_size draws one
 * momentum and wraps the start state in a StepSizeTrial, which search_step_size then calls with
 * one step size after another. Every trial works on its own copy of that state, so the acceptances
 * differ through the step size alone.
 */
#include "sampling/adapt/step_size.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kr::sampling::adapt {

using kr::sampling::hmc::HmcState;
using kr::sampling::hmc::LeapfrogIntegrator;
using kr::sampling::hmc::Metric;

std::optional<double> StepSizeTrial::operator()(double eps) const {
  const LeapfrogIntegrator integrator(metric_, posterior_, eps);
  HmcState s = start_;
  if (!integrator.step_impl(s, eps)) return std::nullopt;
  const double h1 = kr::sampling::hmc::hamiltonian(metric_, s);
  const double a = std::exp(h0_ - h1);
  // An infinite h1 gives exp(-inf) = 0, a usable acceptance; a NaN energy, or a drop large enough
  // to overflow exp, does not.
  if (!std::isfinite(a)) return std::nullopt;
  return std::fmin(a, 1.0);
}

double find_reasonable_step_size(const kr::sampling::posterior::Posterior& posterior,
                                 std::span<const double> position, const Metric& metric,
                                 kr::platform::ChaCha12Rng& rng) {
  const LeapfrogIntegrator integrator(metric, posterior, 1.0);
  auto start = integrator.init_state(std::vector<double>(position.begin(), position.end()));
  if (!start) return 0.01;
  start->p = metric.sample_momentum(rng);
  const double h0 = kr::sampling::hmc::hamiltonian(metric, *start);
  const StepSizeTrial trial(posterior, metric, *start, h0);
  return search_step_size(trial);
}

double search_step_size(const std::function<std::optional<double>(double)>& trial) {
  double eps = 0.0;
  std::optional<double> a0;
  for (const double first : {1.0, 0.01, 0.001}) {
    a0 = trial(first);
    if (a0) {
      eps = first;
      break;
    }
  }
  if (!a0) return 0.001;

  // Halve while the acceptance stays at or below 0.5, double while it stays at or above;
  // the step size at which it crosses 0.5 is not adopted.
  const bool up = *a0 > 0.5;
  const double factor = up ? 2.0 : 0.5;
  for (int pass = 0; pass < 50; ++pass) {
    const double next = eps * factor;
    // Doubling from 1.0 ends at 512, as 1024 is out of range; halving can reach 2^-33, about
    // 1.2e-10, which the final clamp lifts to 1e-8.
    if (next < 1e-10 || next > 1000.0) break;
    const auto a = trial(next);
    if (!a) break;
    if (up ? *a < 0.5 : *a > 0.5) break;
    eps = next;
  }
  return std::fmin(1000.0, std::fmax(1e-8, eps));
}

}  // namespace kr::sampling::adapt
