/*
 * Forwards each step to the estimator, MAP, sampler or profile template for the model type M. The
 * steps keep no state and don't call each other, so they need no order among themselves. A failed
 * Result goes back to the caller just as the callee returned it.
 */
#pragma once
// Definitions of the union's generic steps (declared in union_steps.hpp). Included by the
// source files that instantiate them; the member functions are defined out of the class
// so that an `extern template` declaration keeps them out of every other file.

#include <utility>

#include "core/try.hpp"
#include "sampling/nuts/nuts.hpp"
#include "sampling/posterior/map_route.hpp"
#include "sampling/posterior/union_steps.hpp"
#include "inference/profile_likelihood/profile_ci.hpp"

namespace kr::sampling::posterior {

template <class M>
Result<kr::FitResult> UnionSteps<M>::fit_mle(const M& model, const Estimator& estimator) {
  return estimator.fit(model);
}

template <class M>
Result<kr::FitResult> UnionSteps<M>::fit_mle_from(const M& model, const Estimator& estimator,
                                                  std::span<const double> init) {
  // The span only borrows the start values, so the caller's storage must outlive the call.
  return estimator.fit_from(model, init);
}

template <class M>
Result<kr::optimize::OptimizationResult> UnionSteps<M>::fit_minimum(const M& model,
                                                                               const Estimator& estimator,
                                                                               const std::vector<double>* init) {
  // Only a null pointer selects the fit without a start: a non-null pointer to an empty vector
  // still goes to fit_minimum_from.
  return init != nullptr ? estimator.fit_minimum_from(model, *init) : estimator.fit_minimum(model);
}

template <class M>
Result<kr::FitResult> UnionSteps<M>::fit_map(const M& model, const MapEstimateConfig& config,
                                             const std::vector<Prior>& priors) {
  // The test must come before the dereference, since an unset init has no value to point at. When
  // set, the pointer refers into config itself, with no copy made.
  return map_fit_of(model, map_estimator(config), priors, config.init ? &*config.init : nullptr);
}

template <class M>
Result<MapEstimateResult> UnionSteps<M>::run_map_estimate(const M& model, std::vector<Prior> priors,
                                                          const MapEstimateConfig& config) {
  // priors is this function's own copy, so moving it on spares a second one.
  return map_estimate_of(model, std::move(priors), config);
}

template <class M>
Result<kr::sampling::chain::SamplerResult> UnionSteps<M>::sample_nuts(
    const M& model, std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
    const kr::sampling::nuts::NutsConfig& config, const std::vector<Prior>* priors) {
  // Four adjacent integers of one type: swapping, say, n_warmup and n_samples would still compile.
  return kr::sampling::nuts::sample_nuts_multichain(model, n_chains, n_warmup, n_samples, seed, config, priors);
}

template <class M>
Result<kr::sampling::chain::SamplerResult> UnionSteps<M>::sample_mams(const M& model, std::uint64_t n_chains,
                                                                     std::uint64_t seed,
                                                                     const kr::sampling::mams::MamsConfig& config,
                                                                     const std::vector<Prior>* priors) {
  // Unlike sample_nuts, no warm-up or draw count is passed separately here.
  return kr::sampling::mams::sample_mams_multichain(model, n_chains, seed, config, priors);
}

template <class M>
Result<kr::inference::profile_likelihood::ProfileCiResult> UnionSteps<M>::profile_ci(
    const M& model, std::span<const double> best_fit, std::uint64_t param_idx, const Estimator& estimator,
    double nll_hat, double bracket_lo, double bracket_hi, double chi2_level, double tol) {
  // The last five arguments are all doubles, so the compiler can't catch a changed order.
  return kr::inference::profile_likelihood::profile_ci(model, best_fit, param_idx, estimator, nll_hat, bracket_lo,
                                                       bracket_hi, chi2_level, tol);
}

template <class M>
std::unique_ptr<kr::core::ModelView> UnionSteps<M>::view(const M& model) {
  // Ownership passes to the caller, whose handle type no longer depends on M.
  return kr::core::make_model_view(model);
}

}  // namespace kr::sampling::posterior
