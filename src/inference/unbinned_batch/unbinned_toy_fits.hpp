#pragma once
// Poisson toys of the unbinned model, each fitted by maximum likelihood: toy i drawn from
// stream i of the seed's key, fitted from a common start point; a fit that does not
// converge is retried from start points jittered within the bounds (generator: stream i of
// the key of seed ^ 0xDEADBEEF),
// the last of several retries with smooth bounds. Results are in toy order and do not
// depend on the number of threads.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "core/model.hpp"
#include "inference/mle/estimator.hpp"
#include "inference/mle/toy_fits.hpp"
#include "platform/chacha_rng.hpp"
#include "unbinned/model/unbinned_model.hpp"

namespace kr::inference::unbinned_batch {

struct BatchToyFitConfig {
  std::uint64_t max_retries = 3;
  double jitter_scale = 0.1;
  // The estimator of every first attempt and of every retry but the last of several; the
  // last one runs the same settings with smooth bounds.
  kr::inference::mle::MaximumLikelihoodEstimator estimator = default_estimator();
  bool compute_hessian = false;

  // (max_iter 5000, tol 1e-6, m 0, sharp bounds).
  static kr::inference::mle::MaximumLikelihoodEstimator default_estimator();
};

// One jittered start, shared with the binned toys.
using kr::inference::mle::jitter_params;

// One entry per toy, in toy order: its fit or the error that ended it. Without
// `init_params` the start point of every fit is the minimum of a fit to the observed data
// (the model's own start values when that fit fails).
std::vector<Result<kr::FitResult>> fit_unbinned_toys_batch_cpu(const kr::unbinned::model::UnbinnedModel& model,
                                                              std::span<const double> params, std::uint64_t n_toys,
                                                              std::uint64_t seed,
                                                              const std::optional<std::vector<double>>& init_params,
                                                              const BatchToyFitConfig& config);

}  // namespace kr::inference::unbinned_batch
