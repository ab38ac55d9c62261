#pragma once
// The model union of the Python fitting and sampling functions: one alternative per
// model type, each holding its model by value. Every operation selects the alternative
// once and runs the generic step for that model type. Alternatives join in the fixed
// order of the union (HistFactoryModel first) as their model types land: the unbinned and
// hybrid models after HistFactoryModel, the regression, survival, PK and extreme-value
// models between StdNormalModel and EightSchoolsModel.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "core/model.hpp"
#include "inference/benchmark/benchmark_models.hpp"
#include "inference/chain/chain.hpp"
#include "inference/eight_schools/eight_schools.hpp"
#include "inference/mle/estimator.hpp"
#include "inference/nuts/nuts.hpp"
#include "inference/posterior/map_estimate.hpp"
#include "inference/posterior/posterior.hpp"
#include "translate/pyhf/model.hpp"
#include "unbinned/model/unbinned_model.hpp"

namespace kr::inference::posterior {

class PosteriorModel {
 public:
  using Alternatives =
      std::variant<kr::translate::pyhf::HistFactoryModel, kr::unbinned::model::UnbinnedModel,
                   kr::inference::benchmark::GaussianMeanModel,
                   kr::inference::benchmark::FunnelModel, kr::inference::benchmark::FunnelNcpModel,
                   kr::inference::benchmark::StdNormalModel, kr::inference::eight_schools::EightSchoolsModel>;

  template <class M>
    requires std::is_constructible_v<Alternatives, M&&>
  explicit PosteriorModel(M&& model) : model_(std::forward<M>(model)) {}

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

  // Full fit of the held model with the priors' terms added to its nll (a MAP fit).
  Result<kr::FitResult> fit_map(const kr::inference::mle::MaximumLikelihoodEstimator& estimator,
                                const std::vector<Prior>& priors) const;

  // MAP estimate of the held model under the given priors (one per parameter).
  Result<MapEstimateResult> run_map_estimate(std::vector<Prior> priors, const MapEstimateConfig& config) const;

  // n_chains NUTS chains on the held model, chain i seeded with seed + i; chains in chain
  // order, or the first failing chain's error.
  Result<kr::inference::chain::SamplerResult> sample_nuts_multichain(std::uint64_t n_chains, std::uint64_t n_warmup,
                                                                     std::uint64_t n_samples, std::uint64_t seed,
                                                                     const kr::inference::nuts::NutsConfig& config) const;
  // The same with the given priors (one per parameter) added to the model.
  Result<kr::inference::chain::SamplerResult> sample_nuts_multichain_map(
      std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
      const kr::inference::nuts::NutsConfig& config, const std::vector<Prior>& priors) const;

 private:
  Alternatives model_;
};

}  // namespace kr::inference::posterior
