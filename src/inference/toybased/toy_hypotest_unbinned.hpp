#pragma once
// Toy-based q-tilde CLs of the unbinned model: its toys come from
// UnbinnedModel::sample_poisson_toy (a Poisson count per process, then events from its
// density). The POI range must hold both mu_test and 0.

#include <cstdint>

#include "core/error.hpp"
#include "inference/mle/estimator.hpp"
#include "inference/toybased/toy_hypotest.hpp"
#include "unbinned/model/unbinned_model.hpp"

namespace kr::inference::toybased {

Result<ToyHypotestResult> hypotest_qtilde_toys_unbinned(const kr::inference::mle::MaximumLikelihoodEstimator& mle,
                                                        const kr::unbinned::model::UnbinnedModel& model,
                                                        std::uint64_t n_toys, std::uint64_t seed, bool expected_set,
                                                        double mu_test);

}  // namespace kr::inference::toybased
