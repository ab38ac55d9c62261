#pragma once
// Poisson toys of a binned model fitted on the process-wide pool, and the helper that
// runs an index range in contiguous pieces (one piece per pool task, in increasing index
// order inside a piece) so that per-piece state such as a scratch is made once per piece.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "core/model.hpp"
#include "inference/mle/estimator.hpp"
#include "platform/cancel.hpp"
#include "platform/chacha_rng.hpp"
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

// One jittered start: start_j + u * (width_j * scale), u uniform in [-1, 1), clamped into
// the bounds; parameters with an empty or infinite range are kept and draw nothing. The
// result has min(start length, bounds length) entries.
std::vector<double> jitter_params(std::span<const double> start, const kr::core::Bounds& bounds,
                                  kr::platform::ChaCha12Rng& rng, double scale);

// Seed of toy i's retry generator: stream i of the key of seed ^ kRetrySeedMask.
inline constexpr std::uint64_t kRetrySeedMask = 0xDEADBEEF;

// A toy fit that did not converge, retried up to max_retries times from starts jittered
// around `start` (generator: stream `toy` of the key of seed ^ kRetrySeedMask):
// attempt(jittered, last) runs one retry, `last` true for the last of several. The first
// converged attempt or the first error ends the retries; when none converges the attempt
// of least nll comes back, not converged.
template <class Attempt>
Result<kr::FitResult> fit_with_retries(Result<kr::FitResult> first, std::span<const double> start,
                                       const kr::core::Bounds& bounds, std::uint64_t seed, std::uint64_t toy,
                                       std::uint64_t max_retries, double jitter_scale, Attempt&& attempt) {
  if (!first || first->converged) return first;
  kr::FitResult best = std::move(*first);
  auto rng = kr::platform::ChaCha12Rng::from_seed_and_stream(seed ^ kRetrySeedMask, toy);
  for (std::uint64_t r = 1; r <= max_retries; ++r) {
    // Ctrl-C ends the retries between attempts, whatever each attempt polls.
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    const std::vector<double> jittered = jitter_params(start, bounds, rng, jitter_scale);
    const bool last = r == max_retries && max_retries > 1;
    Result<kr::FitResult> next = attempt(std::span<const double>(jittered), last);
    if (!next || next->converged) return next;
    if (best.nll > next->nll) best = std::move(*next);
  }
  best.converged = false;
  return best;
}

}  // namespace kr::inference::mle

namespace kr::inference::batch {

// Minimum-only fits of Poisson toys: toy i keyed (seed, i), drawn from the expected main
// data at params, fitted from the model's start values on a scratch of the piece, searched across the
// model's pieces (fit_minimum_histfactory_on_scratch, the retries too); a fit that does not converge is
// retried up to max_retries times (mle::fit_with_retries, jitter scale 0.1, the last of
// several with smooth bounds). Entry i holds toy i's lean result (zero uncertainties, no
// covariance, NaN diagnostics) or its error; when the expected data cannot be formed the
// list holds that one error.
std::vector<Result<kr::FitResult>> fit_toys_batch(
    const kr::models::histfactory::HistFactoryModel& model, std::span<const double> params, std::uint64_t n_toys,
    std::uint64_t seed, const std::optional<kr::inference::mle::MaximumLikelihoodEstimator>& config = std::nullopt,
    std::uint64_t max_retries = 0);

}  // namespace kr::inference::batch
