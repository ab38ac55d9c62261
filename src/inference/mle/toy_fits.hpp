#pragma once
// Poisson toys of a binned model fitted on the process-wide pool, and the helper that
// runs an index range in contiguous pieces (one piece per pool task, in increasing index
// order inside a piece) so that per-piece state such as a tape is made once per piece.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "inference/mle/estimator.hpp"
#include "platform/pool.hpp"

namespace kr::inference::mle {

// Runs task(state, i) for every i in [0, n): the range is cut into contiguous pieces, each
// piece makes its state with make_state() and runs its indices in increasing order. The
// cut depends on the pool size; callers keep results independent of it.
template <class MakeState, class Task>
void run_in_pieces(std::size_t n, MakeState&& make_state, Task&& task) {
  if (n == 0) return;
  const std::size_t threads = std::max<std::size_t>(1, kr::platform::current_num_threads());
  const std::size_t pieces = std::min(n, threads * 4);
  (void)kr::platform::parallel_map(pieces, [&](std::size_t p) -> int {
    const std::size_t begin = n * p / pieces;
    const std::size_t end = n * (p + 1) / pieces;
    auto state = make_state();
    for (std::size_t i = begin; i < end; ++i) task(state, i);
    return 0;
  });
}

}  // namespace kr::inference::mle

namespace kr::inference::batch {

// Minimum-only fits of Poisson toys: toy i keyed (seed, i), drawn from the expected main
// data at params, fitted from the model's start values. Entry i holds toy i's lean
// result (zero uncertainties, no covariance, NaN diagnostics) or its error; when the
// expected data cannot be formed the list holds that one error.
std::vector<Result<kr::FitResult>> fit_toys_batch(
    const kr::models::histfactory::HistFactoryModel& model, std::span<const double> params, std::uint64_t n_toys,
    std::uint64_t seed, const std::optional<kr::inference::mle::MaximumLikelihoodEstimator>& config = std::nullopt);

}  // namespace kr::inference::batch
