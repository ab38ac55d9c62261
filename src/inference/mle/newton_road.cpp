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

namespace kr::inference::mle {

namespace {

// `later` carries the work of `earlier` too and the value at the first start.
void add_work(const OptimizationResult& earlier, OptimizationResult& later) {
  later.n_iter += earlier.n_iter;
  later.n_fev += earlier.n_fev;
  later.n_gev += earlier.n_gev;
  later.initial_nll = earlier.initial_nll;
}

}  // namespace

void MaximumLikelihoodEstimator::retry_in_scales(const kr::optimize::ObjectiveFunction& objective,
                                                 std::span<const double> initial_params, const Bounds& bounds,
                                                 std::span<const double> retry, std::span<const double> scales,
                                                 std::span<const kr::optimize::Knot> knots,
                                                 OptimizationResult& result) const {
  auto first = optimizer().minimize(objective, initial_params, bounds, retry, knots);
  if (!first) return;
  if (!first->converged) {
    auto again = optimizer().minimize(objective, first->parameters, bounds, scales, knots);
    if (again && again->nll <= first->nll) {
      add_work(*first, *again);
      first = std::move(again);
    }
  }
  add_work(result, *first);
  if (first->nll < result.nll) {
    result = std::move(*first);
  } else {
    result.n_iter = first->n_iter;
    result.n_fev = first->n_fev;
    result.n_gev = first->n_gev;
  }
}

}  // namespace kr::inference::mle
