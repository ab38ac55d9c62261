#pragma once
// The design matrix of every regression model and the shared checks of its shape and
// of the parameter vectors the models evaluate.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace kr::models::regression {

// A caller's matrix of doubles: element (i, j) at data[i * row_stride + j * col_stride]
// (strides in elements, either sign; C order has col_stride 1, Fortran order row_stride 1).
// Without an owner it is read in place while a model copies it. With one, a model may keep
// a view of the memory instead (rows in C order, or columns in Fortran order for a model
// whose passes read columns, without a column added), holding the owner, which keeps the
// memory alive, for as long as any copy of the model lives.
struct StridedMatrix {
  const double* data = nullptr;
  std::uint64_t n = 0;
  std::uint64_t p = 0;
  std::int64_t row_stride = 0;
  std::int64_t col_stride = 0;
  std::shared_ptr<const void> owner;
};

// n rows by p columns, row-major (row i, column j at i*p + j) or, for a caller's
// Fortran-order memory viewed in place, column-major (column j at j*ld). A built matrix has
// n >= 1, p >= 1, n*p values and only finite values; it never changes, so copies of it (a
// model copied for a fit) share its values.
class DenseX {
 public:
  std::uint64_t n = 0;
  std::uint64_t p = 0;

  // Consumes the rows. Rows are checked one after another: length first, then values.
  // With `leading_ones` every row starts with a 1. Lengths in messages count a column of
  // ones when there is one or when `count_ones` (an intercept kept outside the matrix).
  static Result<DenseX> from_rows(std::vector<std::vector<double>> rows, bool leading_ones = false,
                                  bool count_ones = false);
  // One copy of the caller's matrix (with a leading column of ones when asked), or a view
  // of it when it has an owner and its rows are the rows of the result: empty first
  // ("X must be non-empty (n>0, p>0)"), then finiteness.
  // With `columns` a Fortran-order matrix with an owner is viewed as it is (column-major).
  static Result<DenseX> from_strided(const StridedMatrix& m, bool leading_ones = false, bool columns = false);
  // Whether the values are the caller's memory rather than a copy.
  bool is_view() const noexcept { return view_; }
  // Whether the values are stored column after column; rows are then read through
  // for_row_runs (or columns through col), never through row.
  bool col_major() const noexcept { return ld_ != 0; }

  // Row-major storage only.
  const double* row(std::size_t i) const noexcept { return values_.get() + i * p; }
  // Column-major storage only: column j, n values.
  const double* col(std::size_t j) const noexcept { return values_.get() + j * ld_; }
  // Column-major storage only: the distance between its columns.
  std::size_t col_stride() const noexcept { return ld_; }
  std::size_t size() const noexcept { return static_cast<std::size_t>(n * p); }

  // Rows [begin, end) as row-major runs, in order: f(first, count, rows) with row first + r
  // at rows + r * p. Row-major storage is one run in place; column-major storage is runs of
  // `tile` rows (the last one shorter) copied into a scratch buffer, `tile` 0 meaning
  // row_tile(). The runs start at begin + k * tile, so a pass whose grouping of rows is
  // fixed from its start (and whose sums run on across calls) sees the same rows in the
  // same order either way.
  template <class F>
  void for_row_runs(std::size_t begin, std::size_t end, F&& f, std::size_t tile = 0) const {
    if (end <= begin) return;
    if (ld_ == 0) {
      f(begin, end - begin, row(begin));
      return;
    }
    if (tile == 0) tile = row_tile();
    const std::size_t rows = std::min(tile, end - begin);
    const std::unique_ptr<double[]> buf(new double[rows * static_cast<std::size_t>(p)]);
    for (std::size_t i0 = begin; i0 < end; i0 += tile) {
      const std::size_t m = std::min(tile, end - i0);
      gather_rows(i0, m, buf.get());
      f(i0, m, static_cast<const double*>(buf.get()));
    }
  }
  // Rows [first, first + count) of column-major storage into out, row after row.
  void gather_rows(std::size_t first, std::size_t count, double* out) const noexcept;
  // The default run of for_row_runs: about 128 KB of rows, a multiple of 64 rows.
  std::size_t row_tile() const noexcept;
  // The run of the passes that read column-major storage down its columns (they keep a few
  // values per row, not the rows): long runs of each column, a multiple of 64 rows.
  static constexpr std::size_t kColumnRun = 2048;

 private:
  std::shared_ptr<const double[]> values_;
  bool view_ = false;
  std::size_t ld_ = 0;  // column-major storage: the distance between columns; 0 for row-major
};

// Where a model's design comes from: rows (consumed as they are copied) or a caller's
// matrix (copied once, in the order of its memory, or viewed; see StridedMatrix).
class DesignInput {
 public:
  DesignInput(std::vector<std::vector<double>> rows) : src_(std::move(rows)) {}  // NOLINT(implicit)
  DesignInput(std::initializer_list<std::vector<double>> rows)                  // NOLINT(implicit)
      : src_(std::vector<std::vector<double>>(rows)) {}
  DesignInput(const StridedMatrix& m) : src_(m) {}  // NOLINT(implicit)

  std::uint64_t n_rows() const noexcept;
  // The length of the first row (0 without rows).
  std::uint64_t n_cols() const noexcept;
  // count_ones as in from_rows; `columns` as in from_strided.
  Result<DenseX> build(bool leading_ones = false, bool count_ones = false, bool columns = false) &&;

 private:
  std::variant<std::vector<std::vector<double>>, StridedMatrix> src_;
};

// Shape checks in a fixed order: n, p, x_len against n*p, y_len against n.
Result<void> validate_xy_dims(std::uint64_t n, std::uint64_t p, std::uint64_t x_len, std::uint64_t y_len);

// "intercept" (when included), then "beta1" .. "beta<p>".
std::vector<std::string> coefficient_names(std::uint64_t p, bool include_intercept);

// Length first ("expected {} parameters, got {}"), then finiteness.
Result<void> check_params(std::span<const double> params, std::uint64_t dim);

// Only the length check.
Result<void> check_param_count(std::span<const double> params, std::uint64_t dim);

bool all_finite(std::span<const double> values) noexcept;

// The natural scale of each coefficient: 1 / (root mean square of its column), 1 for a
// column of zeros and for the implicit intercept (which comes first when present). The
// minimiser and the Hessian steps work in these units, so that columns of size 1e4 and
// 1e-3 are equally easy to move.
std::vector<double> coefficient_scales(const DenseX& x, bool implicit_intercept);

// The mean of each column, ordered as coefficient_scales (1 for the implicit intercept).
std::vector<double> column_means(const DenseX& x, bool implicit_intercept);

// The largest group count of the mixed models: far above any allocatable parameter
// vector, and low enough that positions computed from it never wrap.
inline constexpr std::uint64_t kMaxGroups = std::uint64_t{1} << 40;
std::string too_many_groups();

// b0 + sum_j x_ij beta_j for one row; beta = params after the intercept (if any).
inline double linear_predictor(const double* row, std::uint64_t p, std::span<const double> params,
                               bool include_intercept) noexcept {
  const std::size_t off = include_intercept ? 1 : 0;
  double eta = include_intercept ? params[0] : 0.0;
  for (std::uint64_t j = 0; j < p; ++j) eta += row[j] * params[off + j];
  return eta;
}

// For column-major storage: eta[r] = b0 + sum_j x_(first+r)j beta_j for the rows
// [first, first + count), each summed from b0 in column order (the bits of linear_predictor).
void column_predictors(const DenseX& x, std::size_t first, std::size_t count, const double* beta, double b0,
                       double* eta) noexcept;

// For column-major storage: g[j] += the terms of rows [first, first + count) of column j,
// in row order, for every column j: share(c, r) is the sum of the terms of the group of
// Group rows from r (counted from first; c points at row first of the column), one(c, r)
// the term of row r alone (for the rows past the last whole group).
template <std::size_t Group, class Share, class One>
void add_column_sums(const DenseX& x, std::size_t first, std::size_t count, double* g, Share&& share, One&& one) {
  const std::size_t p = static_cast<std::size_t>(x.p);
  const std::size_t groups = count / Group * Group;
  std::size_t j = 0;
  for (; j + 4 <= p; j += 4) {
    // Four columns side by side, so that their running sums do not wait on one another.
    const double* c0 = x.col(j) + first;
    const double* c1 = x.col(j + 1) + first;
    const double* c2 = x.col(j + 2) + first;
    const double* c3 = x.col(j + 3) + first;
    double s0 = g[j], s1 = g[j + 1], s2 = g[j + 2], s3 = g[j + 3];
    for (std::size_t r = 0; r < groups; r += Group) {
      s0 += share(c0, r);
      s1 += share(c1, r);
      s2 += share(c2, r);
      s3 += share(c3, r);
    }
    for (std::size_t r = groups; r < count; ++r) {
      s0 += one(c0, r);
      s1 += one(c1, r);
      s2 += one(c2, r);
      s3 += one(c3, r);
    }
    g[j] = s0;
    g[j + 1] = s1;
    g[j + 2] = s2;
    g[j + 3] = s3;
  }
  for (; j < p; ++j) {
    const double* c = x.col(j) + first;
    double s = g[j];
    for (std::size_t r = 0; r < groups; r += Group) s += share(c, r);
    for (std::size_t r = groups; r < count; ++r) s += one(c, r);
    g[j] = s;
  }
}

// For column-major storage: g[j] += x_(first+r)j * w[r] over rows [first, first + count)
// for every column j, in row order; with Group 4 the products of each group of four rows
// (counted from first; the rows past the last whole group one by one) are summed as
// ((0 + 1) + 2) + 3 before they are added.
template <std::size_t Group>
void add_column_shares(const DenseX& x, std::size_t first, std::size_t count, const double* w, double* g) {
  static_assert(Group == 1 || Group == 4);
  const auto one = [&](const double* c, std::size_t r) { return c[r] * w[r]; };
  const auto share = [&](const double* c, std::size_t r) {
    if constexpr (Group == 1) {
      return c[r] * w[r];
    } else {
      return c[r] * w[r] + c[r + 1] * w[r + 1] + c[r + 2] * w[r + 2] + c[r + 3] * w[r + 3];
    }
  };
  add_column_sums<Group>(x, first, count, g, share, one);
}

// The row loop of a value or gradient pass over rows [begin, end): per row i in order,
// w = row(i, eta) at its linear predictor (as linear_predictor gives it), and when g is
// given g[0] += w (with the intercept) and g[off + j] += x_ij * w. Column-major storage
// takes the same sums down its columns, a run of rows at a time (every predictor from the
// intercept in column order, every entry of g in row order), so both give the same bits.
template <class Row>
void predictor_pass(const DenseX& x, std::size_t begin, std::size_t end, std::span<const double> coef,
                    bool intercept, double* g, Row&& row) {
  const std::size_t p = static_cast<std::size_t>(x.p);
  const std::size_t off = intercept ? 1 : 0;
  if (!x.col_major()) {
    for (std::size_t i = begin; i < end; ++i) {
      const double* r = x.row(i);
      const double w = row(i, linear_predictor(r, p, coef, intercept));
      if (!g) continue;
      if (intercept) g[0] += w;
      for (std::size_t j = 0; j < p; ++j) g[off + j] += r[j] * w;
    }
    return;
  }
  const std::size_t run = DenseX::kColumnRun;
  std::vector<double> eta(std::min(run, end - begin));
  std::vector<double> w(eta.size());
  for (std::size_t first = begin; first < end; first += run) {
    const std::size_t count = std::min(run, end - first);
    column_predictors(x, first, count, coef.data() + off, intercept ? coef[0] : 0.0, eta.data());
    for (std::size_t r = 0; r < count; ++r) w[r] = row(first + r, eta[r]);
    if (!g) continue;
    if (intercept) {
      for (std::size_t r = 0; r < count; ++r) g[0] += w[r];
    }
    add_column_shares<1>(x, first, count, w.data(), g + off);
  }
}

}  // namespace kr::models::regression
