/*
 * Finds columns of a design whose non-zero rows do not overlap and records, for each row, which
 * chosen column owns it. A first pass counts non-zeros, which decides the candidates and their
 * order; a second pass lists each candidate's rows. A greedy sweep then accepts a column only
 * while all its rows are unowned. Null is returned at several points when too few columns qualify.
 */
#include "models/regression/disjoint_columns.hpp"

#include <algorithm>

#include "core/arrow_matrix.hpp"

namespace kr::models::regression {

std::shared_ptr<const DisjointColumns> disjoint_columns(const DenseX& x, std::uint64_t dim) {
  if (dim < kr::core::ArrowMatrix::kMinOrder || x.n == 0 || x.p == 0) return nullptr;
  // Row and column indices are stored in 32 bits and kNone marks "no column", so both sizes must
  // stay below it.
  if (x.n >= DisjointColumns::kNone || x.p >= DisjointColumns::kNone) return nullptr;
  const std::size_t n = static_cast<std::size_t>(x.n);
  const std::size_t p = static_cast<std::size_t>(x.p);
  // Non-zeros per column, one pass over the rows.
  std::vector<std::uint64_t> count(p, 0);
  x.for_row_runs(0, n, [&](std::size_t, std::size_t m, const double* rows) {
    for (std::size_t r = 0; r < m; ++r) {
      const double* row = rows + r * p;
      // The comparison adds 0 or 1. A NaN entry compares unequal to zero and so counts as
      // non-zero.
      for (std::size_t j = 0; j < p; ++j) count[j] += row[j] != 0.0;
    }
  });
  // Candidates: columns non-zero in at most half of the rows, sparsest first, while their
  // non-zeros together stay within two per row (a factor's levels hold one per row).
  std::vector<std::uint32_t> order;
  for (std::size_t j = 0; j < p; ++j) {
    if (count[j] > 0 && count[j] <= n / 2) order.push_back(static_cast<std::uint32_t>(j));
  }
  // Stability keeps equally sparse columns in index order, so the greedy choice is deterministic.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return count[a] < count[b]; });
  std::uint64_t total = 0;
  std::size_t kept = 0;
  // Counts ascend, so the first column that does not fit ends the search. With n = 10 and counts
  // 3, 4, 5, 5, 5 the total reaches 17, and the fifth would make 22 > 20.
  while (kept < order.size() && total + count[order[kept]] <= 2 * static_cast<std::uint64_t>(n)) {
    total += count[order[kept]];
    ++kept;
  }
  order.resize(kept);
  if (order.size() < dim / 2) return nullptr;
  // The rows of each candidate, in compressed columns.
  std::vector<std::uint32_t> slot(p, DisjointColumns::kNone);
  std::vector<std::size_t> start(order.size() + 1, 0);
  for (std::size_t s = 0; s < order.size(); ++s) {
    slot[order[s]] = static_cast<std::uint32_t>(s);
    start[s + 1] = start[s] + count[order[s]];
  }
  std::vector<std::uint32_t> rows_of(start.back());
  // Write cursors, one per candidate; start must stay intact because the sweep below slices
  // rows_of with it.
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  x.for_row_runs(0, n, [&](std::size_t first, std::size_t m, const double* rows) {
    for (std::size_t r = 0; r < m; ++r) {
      const double* row = rows + r * p;
      for (std::size_t j = 0; j < p; ++j) {
        if (row[j] != 0.0 && slot[j] != DisjointColumns::kNone) {
          rows_of[fill[slot[j]]++] = static_cast<std::uint32_t>(first + r);
        }
      }
    }
  });
  auto out = std::make_shared<DisjointColumns>();
  out->row_column.assign(n, DisjointColumns::kNone);
  for (std::size_t s = 0; s < order.size(); ++s) {
    const auto begin = rows_of.begin() + static_cast<std::ptrdiff_t>(start[s]);
    const auto end = rows_of.begin() + static_cast<std::ptrdiff_t>(start[s + 1]);
    // The whole column is checked before any row is claimed, so a rejected column leaves no marks
    // behind.
    if (!std::all_of(begin, end, [&](std::uint32_t i) { return out->row_column[i] == DisjointColumns::kNone; })) {
      continue;
    }
    for (auto it = begin; it != end; ++it) out->row_column[*it] = order[s];
    out->columns.push_back(order[s]);
  }
  if (out->columns.size() < dim / 2) return nullptr;
  // Acceptance went by sparsity; the header promises increasing indices.
  std::sort(out->columns.begin(), out->columns.end());
  return out;
}

}  // namespace kr::models::regression
