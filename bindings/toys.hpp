#pragma once
// Bodies of the estimator's ranking, toy-fit and nominal-yield loss methods, shared by the
// class MaximumLikelihoodEstimator and the module functions ranking and fit_toys.

#include <nanobind/nanobind.h>

#include "inference/mle/estimator.hpp"

namespace kr::py {

using kr::inference::mle::MaximumLikelihoodEstimator;

nanobind::object estimator_ranking(const MaximumLikelihoodEstimator& options, nanobind::handle model);
nanobind::object estimator_fit_toys(const MaximumLikelihoodEstimator& options, nanobind::handle model,
                                    nanobind::handle params, nanobind::handle n_toys, nanobind::handle seed);
nanobind::object estimator_q0_loss(const MaximumLikelihoodEstimator& options, nanobind::handle model,
                                   nanobind::handle channel, nanobind::handle sample, nanobind::handle nominal);
nanobind::object estimator_qmu_loss(const MaximumLikelihoodEstimator& options, nanobind::handle model,
                                    nanobind::handle mu_test, nanobind::handle channel, nanobind::handle sample,
                                    nanobind::handle nominal);

}  // namespace kr::py
