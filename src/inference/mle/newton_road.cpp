#include <algorithm>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "core/try.hpp"
#include "inference/mle/estimator.hpp"
#include "optimize/newton_polish.hpp"
#include "optimize/objective.hpp"

namespace kr::inference::mle {

Result<OptimizationResult> MaximumLikelihoodEstimator::newton_road(const kr::optimize::ObjectiveFunction& objective,
                                                                   std::span<const double> initial_params,
                                                                   const Bounds& bounds,
                                                                   std::span<const double> scales) const {
  const std::vector<double> s = kr::optimize::power_of_two_scales(scales, initial_params.size());
  auto newton = kr::optimize::newton_minimize(objective, initial_params, bounds, s, tol,
                                              std::min(kNewtonMaxSteps, max_iter), kNewtonMaxHessians);
  KR_TRY(newton);
  if (newton->converged || tol == 0.0 || max_iter <= newton->n_iter) return newton;
  // L-BFGS goes on from Newton's point when that is a usable start, else from the start.
  const bool usable = std::isfinite(newton->nll) && newton->nll <= newton->initial_nll;
  auto rest = optimizer();
  rest.max_iter = max_iter - newton->n_iter;
  auto again = rest.minimize(objective, usable ? std::span<const double>(newton->parameters) : initial_params,
                             bounds, scales);
  KR_TRY(again);
  again->n_iter += newton->n_iter;
  again->n_fev += newton->n_fev;
  again->n_gev += newton->n_gev;
  again->initial_nll = newton->initial_nll;
  return again;
}

}  // namespace kr::inference::mle
