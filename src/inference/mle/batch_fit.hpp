#pragma once
// Many independent full fits on the process-wide pool: one task per model, each result
// in its input slot, every fit run to its end; the first error in input order fails the
// batch. Results do not depend on the number of threads.

#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "inference/mle/estimator.hpp"
#include "platform/pool.hpp"

namespace kr::inference::mle {

template <kr::LogDensityModel M>
Result<std::vector<kr::FitResult>> fit_batch(const MaximumLikelihoodEstimator& estimator, std::span<const M> models) {
  return kr::platform::parallel_map(models.size(), [&](std::size_t i) { return estimator.fit(models[i]); });
}

}  // namespace kr::inference::mle
