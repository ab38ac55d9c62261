#pragma once
// Sums of per-row terms over a design matrix. Large problems (at least kParallelEntries
// matrix entries) are cut into blocks of kBlockRows rows, summed on the worker pool and
// added in block order, so the result depends on the data alone, never on the number of
// threads; smaller problems are one block on the calling thread.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "platform/cancel.hpp"
#include "platform/pool.hpp"

namespace kr::models::regression {

inline constexpr std::size_t kBlockRows = 8192;
inline constexpr std::uint64_t kParallelEntries = std::uint64_t{1} << 20;

struct RowSum {
  double value = 0.0;
  std::vector<double> grad;
};

// Whether sum_rows cuts an n x p problem into blocks for the worker pool (else it is one
// block on the calling thread).
inline bool splits_rows(std::uint64_t n, std::uint64_t p) noexcept {
  return n > kBlockRows && (p == 0 || n >= kParallelEntries / p);
}

// block(begin, end, sum) adds the terms of rows [begin, end) into sum (sum.grad has k
// entries, zero at the start; k may be 0 for a value alone).
template <class Block>
RowSum sum_rows(std::uint64_t n, std::uint64_t p, std::size_t k, Block&& block) {
  RowSum total;
  total.grad.assign(k, 0.0);
  if (!splits_rows(n, p)) {
    block(std::size_t{0}, static_cast<std::size_t>(n), total);
    return total;
  }
  const std::size_t n_blocks = static_cast<std::size_t>((n + kBlockRows - 1) / kBlockRows);
  auto parts = kr::platform::parallel_map(n_blocks, [&](std::size_t b) {
    RowSum part;
    part.grad.assign(k, 0.0);
    const std::size_t begin = b * kBlockRows;
    const std::size_t end = begin + kBlockRows < n ? begin + kBlockRows : static_cast<std::size_t>(n);
    block(begin, end, part);
    return part;
  });
  if (!parts) {
    // Blocks that a cancel kept from starting: the sum is abandoned as NaN (the run that
    // asked for it ends at its next look for the cancel), not redone on this thread.
    if (kr::platform::cancel::is_cancelled_error(parts.error())) {
      total.value = std::numeric_limits<double>::quiet_NaN();
      return total;
    }
    // The pool could not run the blocks (it never fails a task that does not throw):
    // sum on this thread instead.
    block(std::size_t{0}, static_cast<std::size_t>(n), total);
    return total;
  }
  for (const RowSum& part : *parts) {
    total.value += part.value;
    for (std::size_t j = 0; j < k; ++j) total.grad[j] += part.grad[j];
  }
  return total;
}

}  // namespace kr::models::regression
