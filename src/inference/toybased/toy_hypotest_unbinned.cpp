/*
 * Runs the toy-based CLs test on the unbinned model by handing the generic sampler routine a small
 * function that draws one toy; the checks, fits and statistics all happen in that routine.
 */
#include "inference/toybased/toy_hypotest_unbinned.hpp"

#include "inference/toybased/toy_hypotest_sampler.hpp"

namespace kr::inference::toybased {

using kr::unbinned::model::UnbinnedModel;

Result<ToyHypotestResult> hypotest_qtilde_toys_unbinned(const kr::inference::mle::MaximumLikelihoodEstimator& mle,
                                                        const UnbinnedModel& model, std::uint64_t n_toys,
                                                        std::uint64_t seed, bool expected_set, double mu_test) {
  // Called from several workers at once, so it captures nothing; the seed and stream number arrive
  // with each call.
  const auto sampler = [](const UnbinnedModel& m, std::span<const double> params, std::uint64_t seed,
                          std::uint64_t toy) {
    return m.sample_poisson_toy(params, seed, toy);
  };
  return hypotest_qtilde_toys_with_sampler_impl(mle, model, n_toys, seed, expected_set, mu_test, sampler);
}

}  // namespace kr::inference::toybased
