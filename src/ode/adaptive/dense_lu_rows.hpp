#pragma once
// The row updates of the dense LU's trailing columns, built for the baseline and for AVX
// (same operations in the same order on wider lanes: the same bits).

#include <cstddef>
#include <cstdint>

namespace kr::ode::adaptive::dense_lu_rows {

// x[i] -= coef[k] * l[k * n + i] for rows i in [begin, end), for each k of `steps` in their
// order: the updates of one column by a block's multiplier columns (l, n apart).
void update_rows_portable(double* __restrict x, const double* __restrict l, std::size_t n, const double* coef,
                          const std::uint8_t* steps, std::size_t count, std::size_t begin, std::size_t end);
void update_rows_avx(double* __restrict x, const double* __restrict l, std::size_t n, const double* coef,
                     const std::uint8_t* steps, std::size_t count, std::size_t begin, std::size_t end);

// The same on four columns x[0..3] (multipliers coef[0..3]) that share their steps.
void update_rows4_portable(double* const* __restrict x, const double* __restrict l, std::size_t n,
                           const double* const* coef, const std::uint8_t* steps, std::size_t count, std::size_t begin,
                           std::size_t end);
void update_rows4_avx(double* const* __restrict x, const double* __restrict l, std::size_t n, const double* const* coef,
                      const std::uint8_t* steps, std::size_t count, std::size_t begin, std::size_t end);

// The same on four columns that share all `count` steps of a block, the block's multipliers
// packed by pack_*: rows [begin, begin + groups * rows_per_group()).
void update_packed4_portable(double* const* __restrict x, const double* __restrict packed, const double* const* coef,
                             std::size_t count, std::size_t begin, std::size_t groups);
void update_packed4_avx(double* const* __restrict x, const double* __restrict packed, const double* const* coef,
                        std::size_t count, std::size_t begin, std::size_t groups);
void pack_portable(double* __restrict packed, const double* __restrict l, std::size_t n, std::size_t count,
                   std::size_t begin, std::size_t groups);
void pack_avx(double* __restrict packed, const double* __restrict l, std::size_t n, std::size_t count,
              std::size_t begin, std::size_t groups);
// The block rows k0..end-1 (at most 256) of the four columns x, x + n, x + 2n, x + 3n
// settled by the block's steps: its swaps when `swapped`, and the updates of those rows in
// step order, skipping a column's step whose multiplier is zero; each column's steps with a
// non-zero multiplier (numbered from k0) at steps + c * stride, their count at counts[c].
void settle4_portable(double* __restrict x, const double* __restrict a, std::size_t n, const std::int64_t* pivots,
                      std::size_t k0, std::size_t end, bool swapped, std::uint8_t* steps, std::size_t stride,
                      std::uint8_t* counts);
void settle4_avx(double* __restrict x, const double* __restrict a, std::size_t n, const std::int64_t* pivots,
                 std::size_t k0, std::size_t end, bool swapped, std::uint8_t* steps, std::size_t stride,
                 std::uint8_t* counts);
// Rows in a group of each build.
std::size_t rows_per_group_portable();
std::size_t rows_per_group_avx();

}  // namespace kr::ode::adaptive::dense_lu_rows
