#pragma once
// The triangular factor R of a tall least-squares problem [X V] (X the regressors, V one or
// more right-hand sides) by Householder QR of blocks of rows, each block stacked under the
// factor so far: backward stable as one QR of the whole matrix is (the normal equations
// square the condition number), in the memory of one block. Each column is divided by a
// power of two near its largest magnitude first: exact, and no norm leaves the doubles for
// data near 1e+-200. The regressions of every right-hand side on the leading columns of X
// are read from R.
//
// Long problems are cut into runs of consecutive blocks, each run reduced to its own factor on
// the caller's pool, and the runs' factors stacked pairwise in a fixed tree (R'R is the sum of
// the runs' R'R). The runs depend on the numbers of rows and columns alone, so the factor is
// the same bit for bit at every thread count; a problem of one run is the plain stacking of its
// blocks in row order.

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kr::core {

// One column of a design in the caller's memory: row i at data[i * stride]. No data is the
// constant one (an intercept that the caller does not store).
struct StridedColumn {
  const double* data = nullptr;
  std::size_t stride = 1;
};

struct TriangularFactor {
  std::size_t k = 0;         // columns of X
  std::size_t w = 0;         // columns of [X V]
  std::vector<double> r;     // w x w, upper triangle, row by row
  std::vector<double> unit;  // the power of two each column was divided by (a normal double)
};

// v * num / den for powers of two num and den (the factor's units), exactly and without the
// ratio num / den, which leaves the doubles for columns near 1e-300 beside ones near 1e300.
inline double rescale_by_units(double v, double num, double den) {
  return std::ldexp(v, std::ilogb(num) - std::ilogb(den));
}

// Runs call(ctx, i) once for every i in [0, n) and returns when all have run, in any order and
// on any threads; `call` does not throw. The callers pass the process's pool (it lives on a
// floor that includes this one); no runner runs the tasks in order on the calling thread.
using IndexedRunner = void (*)(std::size_t n, void (*call)(void* ctx, std::size_t i), void* ctx) noexcept;

// How many runs of rows the factor of an n_rows x w matrix is cut into (1: one stacking in row
// order); a function of n_rows and w alone.
std::size_t factor_runs(std::size_t n_rows, std::size_t w) noexcept;

// The factor of the n_rows x columns.size() matrix whose first k columns are X. Nothing when
// `cancelled` says so (it is asked between blocks of rows and between the levels of the tree;
// the callers pass the process's cancel flag, which lives on a floor that includes this one).
// The runs are reduced and stacked through `run`.
std::optional<TriangularFactor> triangular_factor(std::span<const StridedColumn> columns, std::size_t n_rows,
                                                  std::size_t k, bool (*cancelled)() noexcept,
                                                  IndexedRunner run = nullptr);

// Whether the leading `lead` columns of X are independent, by a column-pivoted QR of their R
// with unit columns (the norms of X's columns over n_rows rows): false when a column is zero or
// the others span it up to rounding, which leaves a pivot (the root of its 1 - R^2 on the
// columns before it) below eps (4 sqrt(n_rows) + lead) of the largest. The test that
// core::gram_has_full_rank makes on X'X, without squaring: a true 1 - R^2 of 1e-16 (a regressor
// at 1e8 beside the intercept) is kept, where X'X has lost it to rounding.
bool factor_has_full_rank(const TriangularFactor& f, std::size_t lead, std::size_t n_rows);

// The least-squares coefficients of right-hand side c on the leading `lead` columns of X,
// solved by that pivoted QR; nothing when the columns fail its test.
std::optional<std::vector<double>> pivoted_coefficients(const TriangularFactor& f, std::size_t lead, std::size_t c,
                                                        std::size_t n_rows);

}  // namespace kr::core
