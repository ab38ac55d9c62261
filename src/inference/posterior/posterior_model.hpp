#pragma once
// The model union of the Python fitting and sampling functions: one alternative per
// model type, each holding its model by value. Every operation selects the alternative
// once and runs the generic step for that model type. Alternatives join in the fixed
// order of the union (HistFactoryModel first) as their model types land.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "core/model.hpp"
#include "inference/mle/estimator.hpp"
#include "inference/posterior/map_estimate.hpp"
#include "inference/posterior/posterior.hpp"
#include "translate/pyhf/model.hpp"

namespace kr::inference::posterior {

class PosteriorModel {
 public:
  using Alternatives = std::variant<kr::translate::pyhf::HistFactoryModel>;

  explicit PosteriorModel(kr::translate::pyhf::HistFactoryModel model) : model_(std::move(model)) {}

  // Position of the held alternative in the union's order.
  std::size_t index() const noexcept { return model_.index(); }
  const Alternatives& alternatives() const noexcept { return model_; }

  std::uint64_t dim() const;
  Bounds parameter_bounds() const;
  Result<double> nll(std::span<const double> x) const;
  Result<std::vector<double>> grad_nll(std::span<const double> x) const;

  // Full fit from the model's own start values.
  Result<kr::FitResult> fit_mle(const kr::inference::mle::MaximumLikelihoodEstimator& estimator) const;
  // Full fit from the given start values.
  Result<kr::FitResult> fit_mle_from(const kr::inference::mle::MaximumLikelihoodEstimator& estimator,
                                     std::span<const double> init) const;

  // MAP estimate of the held model under the given priors (one per parameter).
  Result<MapEstimateResult> run_map_estimate(std::vector<Prior> priors, const MapEstimateConfig& config) const;

 private:
  Alternatives model_;
};

}  // namespace kr::inference::posterior
