/*
 * Gives one interface to a variant of models: each method visits the alternative held and runs the
 * same generic code on its concrete type. Evaluation and plain fits go straight to the model,
 * while the MAP routes bring in the priors by a wrapper, a posterior object or a sampler argument.
 */
#include "inference/posterior/posterior_model.hpp"

#include "inference/mle/histfactory_fits.hpp"
#include "inference/posterior/with_priors.hpp"

namespace kr::inference::posterior {

std::uint64_t PosteriorModel::dim() const {
  return std::visit([](const auto& m) { return static_cast<std::uint64_t>(m.dim()); }, model_);
}

Bounds PosteriorModel::parameter_bounds() const {
  // The explicit Bounds gives each alternative the same return type, which std::visit requires.
  return std::visit([](const auto& m) { return Bounds(m.parameter_bounds()); }, model_);
}

Result<double> PosteriorModel::nll(std::span<const double> x) const {
  return std::visit([&](const auto& m) { return m.nll(x); }, model_);
}

Result<std::vector<double>> PosteriorModel::grad_nll(std::span<const double> x) const {
  return std::visit([&](const auto& m) { return m.grad_nll(x); }, model_);
}

Result<kr::FitResult> PosteriorModel::fit_mle(const kr::inference::mle::MaximumLikelihoodEstimator& estimator) const {
  return std::visit([&](const auto& m) { return estimator.fit(m); }, model_);
}

Result<kr::FitResult> PosteriorModel::fit_mle_from(const kr::inference::mle::MaximumLikelihoodEstimator& estimator,
                                                   std::span<const double> init) const {
  return std::visit([&](const auto& m) { return estimator.fit_from(m, init); }, model_);
}

Result<kr::FitResult> PosteriorModel::fit_map(const kr::inference::mle::MaximumLikelihoodEstimator& estimator,
                                              const std::vector<Prior>& priors) const {
  return std::visit(
      [&](const auto& m) {
        using M = std::remove_cvref_t<decltype(m)>;
        // The priors are folded into a model of their own, so the ordinary maximum likelihood fit
        // of the wrapper yields the MAP point. The wrapper lasts only for this call.
        const WithPriors<M> wrapped(m, priors);
        return estimator.fit(wrapped);
      },
      model_);
}

Result<MapEstimateResult> PosteriorModel::run_map_estimate(std::vector<Prior> priors,
                                                           const MapEstimateConfig& config) const {
  return std::visit(
      [&](const auto& m) -> Result<MapEstimateResult> {
        // The view is declared before the posterior built on it and is therefore destroyed after
        // it; keep this order.
        const auto view = kr::core::make_model_view(m);
        Posterior posterior(*view);
        // Moving out of the captured priors is fine because std::visit calls the lambda once.
        // Priors that are refused end the call before any estimation starts.
        if (auto ok = posterior.set_priors(std::move(priors)); !ok) return fail(std::move(ok.error()));
        return map_estimate(posterior, config);
      },
      model_);
}

Result<kr::inference::chain::SamplerResult> PosteriorModel::sample_nuts_multichain(
    std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
    const kr::inference::nuts::NutsConfig& config) const {
  return std::visit(
      [&](const auto& m) {
        return kr::inference::nuts::sample_nuts_multichain(m, n_chains, n_warmup, n_samples, seed, config);
      },
      model_);
}

Result<kr::inference::chain::SamplerResult> PosteriorModel::sample_nuts_multichain_map(
    std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
    const kr::inference::nuts::NutsConfig& config, const std::vector<Prior>& priors) const {
  return std::visit(
      [&](const auto& m) {
        // Differs from the sampler call without priors just by the last argument, a pointer to the
        // caller's vector, which must stay alive until sampling returns.
        return kr::inference::nuts::sample_nuts_multichain(m, n_chains, n_warmup, n_samples, seed, config, &priors);
      },
      model_);
}

}  // namespace kr::inference::posterior
