#pragma once
// The one road of a MAP estimate: the maximum-likelihood estimator on the model with its
// priors added (WithPriors), its end point followed along the nearly flat directions of a
// separated category with the estimator's own Hessian. map_fit returns that fit;
// map_estimate is a view of the same fit (the same estimate and standard errors), with the
// model's own nll, the log prior and the shrinkage against the plain fit beside it.

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/model.hpp"
#include "core/try.hpp"
#include "inference/mle/diagnostics.hpp"
#include "inference/mle/estimator.hpp"
#include "sampling/posterior/flat_slope.hpp"
#include "sampling/posterior/map_estimate.hpp"
#include "sampling/posterior/posterior.hpp"
#include "sampling/posterior/with_priors.hpp"

namespace kr::sampling::posterior {

// The estimator of every MAP fit, from its one configuration (MapEstimateConfig's defaults
// for map_fit, the caller's for map_estimate).
inline kr::inference::mle::MaximumLikelihoodEstimator map_estimator(const MapEstimateConfig& config) {
  kr::inference::mle::MaximumLikelihoodEstimator estimator;
  estimator.max_iter = config.max_iter;
  estimator.tol = config.tol;
  estimator.m = config.m;
  estimator.smooth_bounds = false;
  return estimator;
}

template <kr::LogDensityModel M>
Result<kr::FitResult> map_fit_of(const M& model, const kr::inference::mle::MaximumLikelihoodEstimator& estimator,
                                 const std::vector<Prior>& priors, const std::vector<double>* init = nullptr) {
  const WithPriors<M> wrapped(model, priors);
  auto fit = init != nullptr ? estimator.fit_from(wrapped, *init) : estimator.fit(wrapped);
  KR_TRY(fit);
  if (!fit->converged) return fit;
  // A converged end on a separated category's nearly flat slope is followed to the mode
  // the prior sets there, or called not converged where that mode lies beyond the doubles.
  const kr::optimize::CachedObjective<WithPriors<M>> objective(wrapped);
  const Bounds bounds = wrapped.parameter_bounds();
  const std::vector<std::string> names = wrapped.parameter_names();
  return follow_map_fit(
      std::move(*fit), objective, priors, bounds, names,
      [&](std::span<const double> x) { return estimator.compute_hessian(wrapped, x); },
      [&](std::span<const double> x) {
        return kr::inference::mle::on_guard_bounds(x, bounds, kr::inference::mle::parameter_ends(wrapped));
      });
}

template <kr::LogDensityModel M>
Result<MapEstimateResult> map_estimate_of(const M& model, std::vector<Prior> priors, const MapEstimateConfig& config) {
  const auto view = kr::core::make_model_view(model);
  Posterior posterior(*view);
  KR_TRY(posterior.set_priors(std::move(priors)));
  KR_TRY(check_map_config(*view, config));
  auto fit = map_fit_of(model, map_estimator(config), posterior.priors(), config.init ? &*config.init : nullptr);
  KR_TRY(fit);
  return map_result_of(posterior, std::move(*fit), config);
}

}  // namespace kr::sampling::posterior
