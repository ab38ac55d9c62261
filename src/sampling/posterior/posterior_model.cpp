/*
 * Dispatches each operation on the held model to code for its concrete type. Plain queries such as
 * the nll call the model directly inside std::visit, while fits, NUTS, MAMS and profile intervals
 * go through the UnionSteps specialization of the visited type. WALNUTS instead receives a factory
 * of type-erased views and visits only when a view is made. The batch functions at the end run
 * fit_mle on the worker pool and drop each covariance before returning.
 */
#include "sampling/posterior/posterior_model.hpp"
#include "core/try.hpp"

#include <type_traits>
#include <utility>

#include "inference/mle/histfactory_fits.hpp"
#include "sampling/posterior/union_families.hpp"
#include "sampling/posterior/union_steps_impl.hpp"
#include "platform/pool.hpp"
#include "sampling/walnuts/sampler.hpp"

// The steps of these model types are compiled in their families' own files; a model type
// of the union missing here is instantiated in this file.
#define KR_EXTERN_UNION_STEPS(Model) KR_UNION_STEPS(extern template, Model)
// These declarations come before the visits below, so that the visits don't instantiate the listed
// types' steps here again. A type listed without a matching instantiation in some source file
// leaves its steps undefined at link time.
KR_UNION_HISTFACTORY_MODELS(KR_EXTERN_UNION_STEPS)
KR_UNION_HYBRID_MODELS(KR_EXTERN_UNION_STEPS)
KR_UNION_BENCHMARK_MODELS(KR_EXTERN_UNION_STEPS)
KR_UNION_GLM_MODELS(KR_EXTERN_UNION_STEPS)
KR_UNION_MIXED_MODELS(KR_EXTERN_UNION_STEPS)
KR_UNION_SURVIVAL_MODELS(KR_EXTERN_UNION_STEPS)
KR_UNION_PK_MODELS(KR_EXTERN_UNION_STEPS)

namespace kr::sampling::posterior {

namespace {

// A visitor's `const auto& m` makes decltype(m) a const reference, for example `const GevModel&`.
// Stripping it gives UnionSteps<GevModel>, the specialization the extern declarations name; the
// reference type would name a different one.
template <class M>
using Steps = UnionSteps<std::remove_cvref_t<M>>;

}  // namespace

// std::visit needs one return type across the alternatives, so the cast settles it whatever
// integer type a model's dim() has.
std::uint64_t PosteriorModel::dim() const {
  return std::visit([](const auto& m) { return static_cast<std::uint64_t>(m.dim()); }, model_);
}

// Building a Bounds by value gives the alternatives one return type and leaves the caller with its
// own copy, not a reference into the model.
Bounds PosteriorModel::parameter_bounds() const {
  return std::visit([](const auto& m) { return Bounds(m.parameter_bounds()); }, model_);
}

std::vector<std::string> PosteriorModel::parameter_names() const {
  return std::visit([](const auto& m) { return std::vector<std::string>(m.parameter_names()); }, model_);
}

// The length and values of x are not checked here; a model's own error comes back as it is.
Result<double> PosteriorModel::nll(std::span<const double> x) const {
  return std::visit([&](const auto& m) { return m.nll(x); }, model_);
}

Result<std::vector<double>> PosteriorModel::grad_nll(std::span<const double> x) const {
  return std::visit([&](const auto& m) { return m.grad_nll(x); }, model_);
}

Result<kr::FitResult> PosteriorModel::fit_mle(const kr::inference::mle::MaximumLikelihoodEstimator& estimator) const {
  return std::visit([&](const auto& m) { return Steps<decltype(m)>::fit_mle(m, estimator); }, model_);
}

Result<kr::FitResult> PosteriorModel::fit_mle_from(const kr::inference::mle::MaximumLikelihoodEstimator& estimator,
                                                   std::span<const double> init) const {
  return std::visit([&](const auto& m) { return Steps<decltype(m)>::fit_mle_from(m, estimator, init); }, model_);
}

Result<kr::optimize::OptimizationResult> PosteriorModel::fit_minimum(
    const kr::inference::mle::MaximumLikelihoodEstimator& estimator, const std::vector<double>* init) const {
  return std::visit([&](const auto& m) { return Steps<decltype(m)>::fit_minimum(m, estimator, init); }, model_);
}

Result<kr::FitResult> PosteriorModel::fit_map(const MapEstimateConfig& config, const std::vector<Prior>& priors) const {
  return std::visit([&](const auto& m) { return Steps<decltype(m)>::fit_map(m, config, priors); }, model_);
}

Result<MapEstimateResult> PosteriorModel::run_map_estimate(std::vector<Prior> priors,
                                                           const MapEstimateConfig& config) const {
  // Moving a captured list is sound because std::visit calls the visitor once, for the held
  // alternative only.
  return std::visit(
      [&](const auto& m) { return Steps<decltype(m)>::run_map_estimate(m, std::move(priors), config); }, model_);
}

Result<kr::sampling::chain::SamplerResult> PosteriorModel::sample_nuts_multichain(
    std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
    const kr::sampling::nuts::NutsConfig& config) const {
  return std::visit(
      [&](const auto& m) {
        // The null last argument means no priors; the _map variant calls the same step with a
        // pointer to its list.
        return Steps<decltype(m)>::sample_nuts(m, n_chains, n_warmup, n_samples, seed, config, nullptr);
      },
      model_);
}

Result<kr::sampling::chain::SamplerResult> PosteriorModel::sample_nuts_multichain_map(
    std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
    const kr::sampling::nuts::NutsConfig& config, const std::vector<Prior>& priors) const {
  return std::visit(
      [&](const auto& m) {
        // The pointer is non-null even for an empty list, so an empty list is not the same request
        // as no priors. It refers to the caller's vector, which must stay unchanged until the call
        // returns.
        return Steps<decltype(m)>::sample_nuts(m, n_chains, n_warmup, n_samples, seed, config, &priors);
      },
      model_);
}

Result<kr::sampling::chain::SamplerResult> PosteriorModel::sample_mams_mc(
    std::uint64_t n_chains, std::uint64_t seed, const kr::sampling::mams::MamsConfig& config) const {
  return std::visit(
      [&](const auto& m) { return Steps<decltype(m)>::sample_mams(m, n_chains, seed, config, nullptr); }, model_);
}

Result<kr::sampling::chain::SamplerResult> PosteriorModel::sample_mams_mc_map(
    std::uint64_t n_chains, std::uint64_t seed, const kr::sampling::mams::MamsConfig& config,
    const std::vector<Prior>& priors) const {
  return std::visit(
      [&](const auto& m) { return Steps<decltype(m)>::sample_mams(m, n_chains, seed, config, &priors); }, model_);
}

Result<kr::sampling::chain::SamplerResult> PosteriorModel::sample_walnuts_multichain(
    std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
    const kr::sampling::walnuts::AdaptiveWalnutsConfig& config) const {
  // The sampler sees the model only through ModelView, so no per-type step is involved. The lambda
  // captures `this`, and each call makes a new view of the same held model.
  return kr::sampling::walnuts::sample_walnuts_multichain([this] { return view(); }, n_chains, n_warmup, n_samples,
                                                          seed, config, nullptr);
}

Result<kr::sampling::chain::SamplerResult> PosteriorModel::sample_walnuts_multichain_map(
    std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
    const kr::sampling::walnuts::AdaptiveWalnutsConfig& config, const std::vector<Prior>& priors) const {
  return kr::sampling::walnuts::sample_walnuts_multichain([this] { return view(); }, n_chains, n_warmup, n_samples,
                                                          seed, config, &priors);
}

Result<kr::inference::profile_likelihood::ProfileCiResult> PosteriorModel::profile_ci(
    std::span<const double> best_fit, std::uint64_t param_idx,
    const kr::inference::mle::MaximumLikelihoodEstimator& estimator, double nll_hat, double bracket_lo,
    double bracket_hi, double chi2_level, double tol) const {
  // Arguments are passed on unchanged: neither the length of best_fit nor the range of param_idx
  // is checked at this level.
  return std::visit(
      [&](const auto& m) {
        return Steps<decltype(m)>::profile_ci(m, best_fit, param_idx, estimator, nll_hat, bracket_lo, bracket_hi,
                                              chi2_level, tol);
      },
      model_);
}

// Calling this on a temporary PosteriorModel leaves the view dangling once the full expression
// ends.
std::unique_ptr<kr::core::ModelView> PosteriorModel::view() const {
  return std::visit([](const auto& m) { return Steps<decltype(m)>::view(m); }, model_);
}

namespace {

// A batch keeps no covariance matrices: n^2 values per fit, for thousands of fits.
Result<kr::FitResult> lean(Result<kr::FitResult>&& fit) {
  // Only a successful fit has a covariance to drop; an error passes through untouched. With 100
  // parameters a matrix is 10,000 doubles, or 80 kB, so 5,000 fits would hold 400 MB.
  if (fit) fit->covariance.reset();
  return std::move(fit);
}

}  // namespace

Result<std::vector<kr::FitResult>> fit_mle_batch(const kr::inference::mle::MaximumLikelihoodEstimator& estimator,
                                                 std::span<const PosteriorModel> models) {
  // The matrix is released inside the task, so finished fits don't hold theirs while others still
  // run. Tasks share the models and the estimator by const reference.
  return kr::platform::parallel_map(models.size(), [&](std::size_t i) { return lean(models[i].fit_mle(estimator)); });
}

Result<std::vector<kr::FitResult>> fit_mle_batch(const kr::inference::mle::MaximumLikelihoodEstimator& estimator,
                                                 const kr::models::histfactory::HistFactoryModel& model,
                                                 std::span<const std::vector<double>> datasets) {
  return kr::platform::parallel_map(datasets.size(), [&](std::size_t i) -> Result<kr::FitResult> {
    // A dataset the model rejects ends this task with that error before any fit starts.
    auto copy = model.with_observed_main(datasets[i]);
    KR_TRY(copy);
    // The temporary PosteriorModel takes over the copy and lives until the end of this statement,
    // after the fit has finished; lean returns its result by value, so nothing refers back to the
    // temporary.
    return lean(PosteriorModel(std::move(*copy)).fit_mle(estimator));
  });
}

}  // namespace kr::sampling::posterior
