#pragma once
// Toy-based q-tilde CLs for a model that draws its own toys: written once over the model
// type and a toy sampler (model, parameters, seed) -> Result<model carrying one toy data
// set>. The model type supplies the contract's fits plus poi_index() and
// with_fixed_param(index, value), a copy whose parameter is held at value. Every fit is a
// minimum-only fit under the model's own bounds; a POI is held by such a copy.
//
// Instantiated for the unbinned model in toy_hypotest_unbinned.cpp.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/try.hpp"
#include "inference/mle/estimator.hpp"
#include "inference/toybased/toy_hypotest.hpp"
#include "inference/toys/poisson_toys.hpp"
#include "platform/number_text.hpp"
#include "platform/pool.hpp"

namespace kr::inference::toybased {

namespace detail {

// The fit of `model` with the POI held at `value`, from `start` with its POI entry set to it.
template <class M>
Result<kr::optimize::OptimizationResult> fit_with_poi_at(
    const kr::inference::mle::MaximumLikelihoodEstimator& mle, const M& model, std::uint64_t poi, double value,
    std::vector<double> start) {
  const M pinned = model.with_fixed_param(poi, value);
  start[static_cast<std::size_t>(poi)] = value;
  return mle.fit_minimum_from(pinned, start);
}

template <class M>
Result<QtildeOutcome> qtilde_for_dataset_generic(const kr::inference::mle::MaximumLikelihoodEstimator& mle,
                                                 const M& data_model, std::uint64_t poi,
                                                 std::span<const double> start, double mu_test) {
  auto free_fit = mle.fit_minimum_from(data_model, start);
  KR_TRY(free_fit);
  QtildeOutcome out;
  out.mu_hat = free_fit->parameters[static_cast<std::size_t>(poi)];
  out.nll_hat = free_fit->nll;
  out.free_converged = free_fit->converged;
  if (out.mu_hat > mu_test) return out;
  auto fixed = fit_with_poi_at(mle, data_model, poi, mu_test, free_fit->parameters);
  KR_TRY(fixed);
  out.q = clamp_q(fixed->nll - out.nll_hat);
  out.fixed_converged = fixed->converged;
  return out;
}

// One entry per toy, in toy order; toy i drawn at `gen` keyed (seed, first_toy + i).
template <class M, class Sampler>
Result<std::vector<ToyEntry>> run_sampler_ensemble(const kr::inference::mle::MaximumLikelihoodEstimator& mle,
                                                   const M& model, std::uint64_t poi, double mu_test,
                                                   std::span<const double> gen, std::uint64_t n_toys,
                                                   std::uint64_t seed, std::uint64_t first_toy,
                                                   const Sampler& sampler) {
  return kr::platform::parallel_map(static_cast<std::size_t>(n_toys), [&](std::size_t i) -> ToyEntry {
    auto toy = sampler(model, gen, seed, first_toy + static_cast<std::uint64_t>(i));
    if (!toy) return ToyEntry{true, 0.0, false};
    auto q = qtilde_for_dataset_generic(mle, *toy, poi, gen, mu_test);
    if (!q) return ToyEntry{true, 0.0, false};
    return ToyEntry{false, q->q, q->free_converged && q->fixed_converged};
  });
}

}  // namespace detail

template <class M, class Sampler>
Result<ToyHypotestResult> hypotest_qtilde_toys_with_sampler_impl(
    const kr::inference::mle::MaximumLikelihoodEstimator& mle, const M& model, std::uint64_t n_toys,
    std::uint64_t seed, bool expected_set, double mu_test, const Sampler& sampler) {
  using kr::platform::plain_float;
  if (n_toys == 0) return fail(Error::validation("n_toys must be > 0"));
  KR_TRY(kr::inference::toys::check_toy_count(n_toys, 2 * (sizeof(ToyEntry) + sizeof(double))));
  const auto poi_index = model.poi_index();
  if (!poi_index) return fail(Error::validation("No POI defined"));
  const std::uint64_t poi = *poi_index;
  const kr::core::Bounds bounds = model.parameter_bounds();
  if (poi >= bounds.size()) {
    return fail(Error::validation("POI index out of bounds: poi=" + std::to_string(poi) +
                                  " bounds_len=" + std::to_string(bounds.size())));
  }
  const auto [lo, hi] = bounds[static_cast<std::size_t>(poi)];
  if (lo > mu_test || mu_test > hi) {
    return fail(Error::validation("mu_test out of POI bounds: mu_test=" + plain_float(mu_test) + " not in [" +
                                  plain_float(lo) + ", " + plain_float(hi) + "]"));
  }
  if (lo > 0.0 || hi < 0.0) {
    return fail(Error::validation("toy-based CLs requires mu=0 within POI bounds, got POI bounds [" + plain_float(lo) +
                                  ", " + plain_float(hi) + "]"));
  }
  auto free_fit = mle.fit_minimum_from(model, model.parameter_init());
  KR_TRY(free_fit);
  if (!free_fit->converged) {
    return fail(Error::validation("Observed-data free fit did not converge: " + free_fit->message));
  }
  const double mu_hat = free_fit->parameters[static_cast<std::size_t>(poi)];
  auto sb_fit = detail::fit_with_poi_at(mle, model, poi, mu_test, free_fit->parameters);
  KR_TRY(sb_fit);
  if (!sb_fit->converged) {
    return fail(Error::validation("Failed to fit generation point at mu=" + plain_float(mu_test) + ": " +
                                  sb_fit->message));
  }
  auto b_fit = detail::fit_with_poi_at(mle, model, poi, 0.0, free_fit->parameters);
  KR_TRY(b_fit);
  if (!b_fit->converged) {
    return fail(Error::validation("Failed to fit generation point at mu=0: " + b_fit->message));
  }
  const double q_obs = mu_hat > mu_test ? 0.0 : clamp_q(sb_fit->nll - free_fit->nll);

  auto b_entries = detail::run_sampler_ensemble(mle, model, poi, mu_test, b_fit->parameters, n_toys, seed, 0, sampler);
  KR_TRY(b_entries);
  auto sb_entries = detail::run_sampler_ensemble(mle, model, poi, mu_test, sb_fit->parameters, n_toys,
                                                 seed, kSbFirstToy, sampler);
  KR_TRY(sb_entries);
  return finish_toy_hypotest(mu_test, mu_hat, q_obs, n_toys, *b_entries, *sb_entries, expected_set);
}

}  // namespace kr::inference::toybased
