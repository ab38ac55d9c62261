#pragma once
// The design matrix of every regression model and the shared checks of its shape and
// of the parameter vectors the models evaluate.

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
// a view of the memory instead (rows in C order without a column added), holding the owner,
// which keeps the memory alive, for as long as any copy of the model lives.
struct StridedMatrix {
  const double* data = nullptr;
  std::uint64_t n = 0;
  std::uint64_t p = 0;
  std::int64_t row_stride = 0;
  std::int64_t col_stride = 0;
  std::shared_ptr<const void> owner;
};

// n rows by p columns, row-major: row i, column j at i*p + j. A built matrix has n >= 1,
// p >= 1, n*p values and only finite values; it never changes, so copies of it (a model
// copied for a fit) share its values.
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
  static Result<DenseX> from_strided(const StridedMatrix& m, bool leading_ones = false);
  // Whether the values are the caller's memory rather than a copy.
  bool is_view() const noexcept { return view_; }

  const double* row(std::size_t i) const noexcept { return values_.get() + i * p; }
  std::size_t size() const noexcept { return static_cast<std::size_t>(n * p); }

 private:
  std::shared_ptr<const double[]> values_;
  bool view_ = false;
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
  // count_ones as in from_rows.
  Result<DenseX> build(bool leading_ones = false, bool count_ones = false) &&;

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

}  // namespace kr::models::regression
