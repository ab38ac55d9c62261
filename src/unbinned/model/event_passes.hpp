#pragma once
// Pieces shared by the model's passes over a channel's events: the chunked, thread-count
// independent sum, the check for the vector passes, and the truncated Gaussian's
// normalisation.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "compute/simd.hpp"
#include "core/try.hpp"
#include "platform/pool.hpp"
#include "unbinned/model/unbinned_model.hpp"

namespace kr::unbinned::model::detail {

// The four-event AVX2 passes run where the processor has AVX2 and FMA.
inline bool avx2_available() { return kr::compute::cpu_has_avx2_fma(); }

inline bool use_pool(std::uint64_t n_events) {
  return !kr::platform::in_pool_task() && n_events >= kParallelMinEvents &&
         kr::platform::current_num_threads() > 1;
}

// Folds [0, n) in chunks of kEventChunk events: fold(acc, begin, end) per chunk into a
// fresh accumulator, chunk accumulators added in chunk order. The grouping is the same
// on one thread and on many, so the sum is too. On the pool each task folds a run of
// neighbouring chunks (a few tasks per thread, so scheduling stays cheap beside the work
// while stealing still evens out busy threads), each chunk into its own slot.
template <class Acc, class Make, class Fold>
Result<Acc> chunked_sum(std::uint64_t n, Make make, Fold fold) {
  constexpr std::size_t kTasksPerThread = 4;
  const std::size_t n_chunks = static_cast<std::size_t>((n + kEventChunk - 1) / kEventChunk);
  auto one = [&](std::size_t c) {
    Acc acc = make();
    const std::size_t begin = c * kEventChunk;
    fold(acc, begin, std::min<std::size_t>(begin + kEventChunk, n));
    return acc;
  };
  Acc total = make();
  if (use_pool(n)) {
    const std::size_t n_tasks = std::min(n_chunks, kr::platform::current_num_threads() * kTasksPerThread);
    std::vector<Acc> parts(n_chunks);
    auto done = kr::platform::parallel_map(n_tasks, [&](std::size_t t) {
      for (std::size_t c = t * n_chunks / n_tasks; c < (t + 1) * n_chunks / n_tasks; ++c) parts[c] = one(c);
      return true;
    });
    KR_TRY(done);
    for (const Acc& a : parts) total += a;
  } else {
    for (std::size_t c = 0; c < n_chunks; ++c) total += one(c);
  }
  return total;
}

// The truncated Gaussian's normalisation on (a, b): ln N = ln sigma + ln Z (Z the normal
// mass of the range, the smallest normal double when it vanishes) and, with want_grad,
// d ln Z / d mu and d ln Z / d sigma.
struct GaussNorm {
  double inv, ln_n, d_mu, d_sigma;
};
GaussNorm gauss_norm(double a, double b, double mu, double sigma, bool want_grad);

}  // namespace kr::unbinned::model::detail
