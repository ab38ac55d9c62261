#pragma once
// The initial step-size search of a Hamiltonian chain: from one fresh momentum at the
// chain's position, single leapfrog steps from 1.0 (else 0.01, else 0.001) are halved or
// doubled while the acceptance of one step stays on the side of 0.5 where it began.

#include <functional>
#include <optional>
#include <span>

#include "sampling/hmc/integrator.hpp"
#include "sampling/hmc/metric.hpp"
#include "sampling/posterior/posterior.hpp"
#include "platform/chacha_rng.hpp"

namespace kr::sampling::adapt {

// The acceptance min(1, exp(H0 - H1)) of one leapfrog step of size eps from a copy of
// `start` (whose momentum is drawn), or none when the step fails or exp is not finite.
class StepSizeTrial {
 public:
  StepSizeTrial(const kr::sampling::posterior::Posterior& posterior, const kr::sampling::hmc::Metric& metric,
                const kr::sampling::hmc::HmcState& start, double h0)
      : posterior_(posterior), metric_(metric), start_(start), h0_(h0) {}
  std::optional<double> operator()(double eps) const;

 private:
  const kr::sampling::posterior::Posterior& posterior_;
  const kr::sampling::hmc::Metric& metric_;
  const kr::sampling::hmc::HmcState& start_;
  double h0_;
};

// The search over step sizes given its trial (acceptance of one step, none when unusable):
// the first usable of 1.0, 0.01, 0.001 (else 0.001), then at most 50 halvings (acceptance
// at or below 0.5) or doublings (at or above 0.5) within [1e-10, 1000], the crossing
// step size not adopted; the result clamped to [1e-8, 1000].
double search_step_size(const std::function<std::optional<double>(double)>& trial);

// Never fails: 0.01 when the start state cannot be built (the generator untouched),
// 0.001 when the trials at 1.0, 0.01 and 0.001 are all unusable, otherwise the search's
// result clamped to [1e-8, 1000]. Draws one momentum from `rng` once the start state exists.
double find_reasonable_step_size(const kr::sampling::posterior::Posterior& posterior,
                                 std::span<const double> position, const kr::sampling::hmc::Metric& metric,
                                 kr::platform::ChaCha12Rng& rng);

}  // namespace kr::sampling::adapt
