#pragma once
// The model union of the Python fitting and sampling functions: one alternative per
// model type, each holding its model by value. Every operation selects the alternative
// once and runs the generic step for that model type (union_steps.hpp), compiled once per
// model type in its family's source file. Alternatives join in the fixed order of the
// union (HistFactoryModel first) as their model types land: the unbinned and hybrid models
// after HistFactoryModel, the PK models after the interval-censored models, the
// extreme-value models before EightSchoolsModel.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "core/model.hpp"
#include "models/benchmark/benchmark_models.hpp"
#include "models/builder/model.hpp"
#include "sampling/chain/chain.hpp"
#include "models/eight_schools/eight_schools.hpp"
#include "models/evt/evt.hpp"
#include "inference/hybrid/hybrid_likelihood.hpp"
#include "models/lmm/model.hpp"
#include "inference/mle/estimator.hpp"
#include "sampling/mams/sampler.hpp"
#include "sampling/nuts/nuts.hpp"
#include "models/ordinal/models.hpp"
#include "models/pk/models.hpp"
#include "models/pk/population.hpp"
#include "sampling/posterior/map_estimate.hpp"
#include "sampling/posterior/posterior.hpp"
#include "sampling/walnuts/config.hpp"
#include "inference/profile_likelihood/profile_ci.hpp"
#include "models/regression/count.hpp"
#include "models/regression/linear.hpp"
#include "models/regression/logistic.hpp"
#include "models/survival/cox.hpp"
#include "models/survival/interval_censored.hpp"
#include "models/survival/parametric.hpp"
#include "models/tweedie/models.hpp"
#include "models/histfactory/model.hpp"
#include "unbinned/model/unbinned_model.hpp"

namespace kr::sampling::posterior {

class PosteriorModel {
 public:
  using Alternatives = std::variant<
      kr::models::histfactory::HistFactoryModel,
      kr::unbinned::model::UnbinnedModel,
      kr::inference::hybrid::BinnedUnbinnedLikelihood,
      kr::models::benchmark::GaussianMeanModel,
      kr::models::benchmark::FunnelModel,
      kr::models::benchmark::FunnelNcpModel,
      kr::models::benchmark::StdNormalModel,
      kr::models::regression::LinearRegressionModel,
      kr::models::regression::LogisticRegressionModel,
      kr::models::ordinal::OrderedLogitModel,
      kr::models::ordinal::OrderedProbitModel,
      kr::models::regression::PoissonRegressionModel,
      kr::models::regression::NegativeBinomialRegressionModel,
      kr::models::builder::ComposedGlmModel,
      kr::models::lmm::LmmMarginalModel,
      kr::models::survival::ExponentialSurvivalModel,
      kr::models::survival::WeibullSurvivalModel,
      kr::models::survival::LogNormalAftModel,
      kr::models::survival::CoxPhModel,
      kr::models::survival::IntervalCensoredWeibullModel,
      kr::models::survival::IntervalCensoredWeibullAftModel,
      kr::models::survival::IntervalCensoredExponentialModel,
      kr::models::survival::IntervalCensoredLogNormalModel,
      kr::models::pk::OneCompartmentOralPkModel,
      kr::models::pk::OneCompartmentOralPkNlmeModel,
      kr::models::pk::TwoCompartmentIvPkModel,
      kr::models::pk::TwoCompartmentOralPkModel,
      kr::models::pk::ThreeCompartmentIvPkModel,
      kr::models::pk::ThreeCompartmentOralPkModel,
      kr::models::tweedie::GammaRegressionModel,
      kr::models::tweedie::TweedieRegressionModel,
      kr::models::evt::GevModel,
      kr::models::evt::GpdModel,
      kr::models::eight_schools::EightSchoolsModel>;

  template <class M>
    requires std::is_constructible_v<Alternatives, M&&>
  explicit PosteriorModel(M&& model) : model_(std::forward<M>(model)) {}

  // Position of the held alternative in the union's order.
  std::size_t index() const noexcept { return model_.index(); }
  const Alternatives& alternatives() const noexcept { return model_; }

  std::uint64_t dim() const;
  Bounds parameter_bounds() const;
  std::vector<std::string> parameter_names() const;
  Result<double> nll(std::span<const double> x) const;
  Result<std::vector<double>> grad_nll(std::span<const double> x) const;

  // Full fit from the model's own start values.
  Result<kr::FitResult> fit_mle(const kr::inference::mle::MaximumLikelihoodEstimator& estimator) const;
  // Full fit from the given start values.
  Result<kr::FitResult> fit_mle_from(const kr::inference::mle::MaximumLikelihoodEstimator& estimator,
                                     std::span<const double> init) const;

  // Minimum only, from the given start values or (init null) the model's own.
  Result<kr::optimize::OptimizationResult> fit_minimum(
      const kr::inference::mle::MaximumLikelihoodEstimator& estimator, const std::vector<double>* init) const;

  // Full fit of the held model with the priors' terms added to its nll (a MAP fit).
  // The estimator is the MAP estimate's (map_estimator of config): map_fit and map_estimate
  // run one road under one configuration.
  Result<kr::FitResult> fit_map(const MapEstimateConfig& config, const std::vector<Prior>& priors) const;

  // MAP estimate of the held model under the given priors (one per parameter).
  Result<MapEstimateResult> run_map_estimate(std::vector<Prior> priors, const MapEstimateConfig& config) const;

  // n_chains NUTS chains on the held model, chain i seeded with seed + i; chains in chain
  // order, or the first failing chain's error.
  Result<kr::sampling::chain::SamplerResult> sample_nuts_multichain(std::uint64_t n_chains, std::uint64_t n_warmup,
                                                                     std::uint64_t n_samples, std::uint64_t seed,
                                                                     const kr::sampling::nuts::NutsConfig& config) const;
  // The same with the given priors (one per parameter) added to the model.
  Result<kr::sampling::chain::SamplerResult> sample_nuts_multichain_map(
      std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
      const kr::sampling::nuts::NutsConfig& config, const std::vector<Prior>& priors) const;

  // n_chains MAMS chains on the held model, chain i seeded with seed + i; the chain-count
  // hint holds n_chains while they run.
  Result<kr::sampling::chain::SamplerResult> sample_mams_mc(std::uint64_t n_chains, std::uint64_t seed,
                                                             const kr::sampling::mams::MamsConfig& config) const;
  // The same with the given priors (one per parameter) added to the model.
  Result<kr::sampling::chain::SamplerResult> sample_mams_mc_map(std::uint64_t n_chains, std::uint64_t seed,
                                                                 const kr::sampling::mams::MamsConfig& config,
                                                                 const std::vector<Prior>& priors) const;

  // n_chains WALNUTS chains on the held model, chain i seeded with seed + i; each chain
  // works on its own view of the model.
  Result<kr::sampling::chain::SamplerResult> sample_walnuts_multichain(
      std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
      const kr::sampling::walnuts::AdaptiveWalnutsConfig& config) const;
  // The same with the given priors (one per parameter) added to the model.
  Result<kr::sampling::chain::SamplerResult> sample_walnuts_multichain_map(
      std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
      const kr::sampling::walnuts::AdaptiveWalnutsConfig& config, const std::vector<Prior>& priors) const;

  // Profile-likelihood interval of one parameter around a best fit.
  Result<kr::inference::profile_likelihood::ProfileCiResult> profile_ci(
      std::span<const double> best_fit, std::uint64_t param_idx,
      const kr::inference::mle::MaximumLikelihoodEstimator& estimator, double nll_hat, double bracket_lo,
      double bracket_hi, double chi2_level, double tol) const;

  // A type-erased view of the held model; it refers to the union, which must outlive it.
  std::unique_ptr<kr::core::ModelView> view() const;

 private:
  Alternatives model_;
};

// One full fit per model from its own start values on the worker pool, results in input
// order, without their covariance matrices; the first error in input order fails the batch.
Result<std::vector<kr::FitResult>> fit_mle_batch(const kr::inference::mle::MaximumLikelihoodEstimator& estimator,
                                                 std::span<const PosteriorModel> models);

// The same for `model` with each dataset as its main observations (datasets checked by the
// caller): each task makes its copy of the model, so that only the running fits hold one.
Result<std::vector<kr::FitResult>> fit_mle_batch(const kr::inference::mle::MaximumLikelihoodEstimator& estimator,
                                                 const kr::models::histfactory::HistFactoryModel& model,
                                                 std::span<const std::vector<double>> datasets);

}  // namespace kr::sampling::posterior
