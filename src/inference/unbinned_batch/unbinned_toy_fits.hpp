#pragma once
// Poisson toys of the unbinned model, each fitted by maximum likelihood: toy i drawn with
// seed + i, fitted from a common start point; a fit that does not converge is retried from
// start points jittered within the bounds (generator seeded with (seed + i) ^ 0xDEADBEEF),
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
#include "platform/chacha_rng.hpp"
#include "unbinned/model/unbinned_model.hpp"

namespace kr::inference::unbinned_batch {

struct UnbinnedToyFitSettings {
  std::uint64_t seed = 42;
  std::vector<double> params;  // generation point
  std::optional<std::vector<double>> init_params;
  std::uint64_t max_iter = 5000;
  std::uint64_t max_retries = 3;
  bool compute_hessian = false;
  double jitter_scale = 0.1;
};

// One jittered start: start_j + u * (width_j * scale), u uniform in [-1, 1), clamped into
// the bounds; parameters with an empty or infinite range are kept and draw nothing.
std::vector<double> jitter_params(std::span<const double> start, const kr::core::Bounds& bounds,
                                  kr::platform::ChaCha12Rng& rng, double scale);

std::vector<Result<kr::FitResult>> fit_unbinned_toys_batch_cpu(const kr::unbinned::model::UnbinnedModel& model,
                                                              const UnbinnedToyFitSettings& settings,
                                                              std::uint64_t n_toys);

}  // namespace kr::inference::unbinned_batch
