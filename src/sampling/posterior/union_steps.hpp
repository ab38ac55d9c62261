#pragma once
// The generic step of every operation of the model union, for one model type. The steps
// are declared here and defined in union_steps_impl.hpp; each model family instantiates
// them for its model types in its own source file (union_steps_<family>.cpp), so the
// estimator, sampler and profile templates are compiled once per model type and no single
// file instantiates them for the whole union.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "core/model.hpp"
#include "sampling/chain/chain.hpp"
#include "inference/mle/estimator.hpp"
#include "sampling/mams/sampler.hpp"
#include "sampling/nuts/nuts.hpp"
#include "sampling/posterior/map_estimate.hpp"
#include "sampling/posterior/posterior.hpp"
#include "inference/profile_likelihood/profile_ci.hpp"

namespace kr::sampling::posterior {

template <class M>
struct UnionSteps {
  using Estimator = kr::inference::mle::MaximumLikelihoodEstimator;

  static Result<kr::FitResult> fit_mle(const M& model, const Estimator& estimator);
  static Result<kr::FitResult> fit_mle_from(const M& model, const Estimator& estimator, std::span<const double> init);
  // Minimum only; from the model's start values when `init` is empty and the model has parameters.
  static Result<kr::optimize::OptimizationResult> fit_minimum(const M& model, const Estimator& estimator,
                                                                          const std::vector<double>* init);
  static Result<kr::FitResult> fit_map(const M& model, const MapEstimateConfig& config,
                                       const std::vector<Prior>& priors);
  static Result<MapEstimateResult> run_map_estimate(const M& model, std::vector<Prior> priors,
                                                    const MapEstimateConfig& config);
  static Result<kr::sampling::chain::SamplerResult> sample_nuts(const M& model, std::uint64_t n_chains,
                                                                 std::uint64_t n_warmup, std::uint64_t n_samples,
                                                                 std::uint64_t seed,
                                                                 const kr::sampling::nuts::NutsConfig& config,
                                                                 const std::vector<Prior>* priors);
  static Result<kr::sampling::chain::SamplerResult> sample_mams(const M& model, std::uint64_t n_chains,
                                                                 std::uint64_t seed,
                                                                 const kr::sampling::mams::MamsConfig& config,
                                                                 const std::vector<Prior>* priors);
  static Result<kr::inference::profile_likelihood::ProfileCiResult> profile_ci(
      const M& model, std::span<const double> best_fit, std::uint64_t param_idx, const Estimator& estimator,
      double nll_hat, double bracket_lo, double bracket_hi, double chi2_level, double tol);
  static std::unique_ptr<kr::core::ModelView> view(const M& model);
};

}  // namespace kr::sampling::posterior

// Declares (prefix `extern template`) or instantiates (prefix `template`) the steps of one
// model type.
#define KR_UNION_STEPS(prefix, Model) prefix struct kr::sampling::posterior::UnionSteps<Model>;
