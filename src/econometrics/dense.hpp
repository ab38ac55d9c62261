#pragma once
// Small dense linear algebra shared by the econometric estimators. Designs are stored
// column by column (column j of an n-row design at data[j*n .. j*n + n - 1]); square
// matrices are k*k, row by row.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/triangular_factor.hpp"

namespace kr::econometrics {

// A read-only n x k design stored column by column.
struct ColumnMatrix {
  const double* data = nullptr;
  std::size_t n = 0;
  std::size_t k = 0;
  const double* column(std::size_t j) const noexcept { return data + j * n; }
};

// Appends the columns of a row-by-row n x k block to a column-by-column store.
void append_columns(std::vector<double>& cols, std::span<const double> rows, std::size_t n, std::size_t k);

// Designs longer than this many rows have X'X summed block by block, looking for a cancel
// between blocks: a cancelled X'X is partial, and its caller looks for the cancel too.
inline constexpr std::size_t kGramBlockRows = std::size_t{1} << 16;

// X'X (k x k, row by row); with `column_scale`, of X's columns each times its entry.
std::vector<double> gram(ColumnMatrix x, std::span<const double> column_scale = {});

// v - X b, the residuals of coefficients b.
std::vector<double> residuals(ColumnMatrix x, const double* v, const std::vector<double>& b);

// The same with each product and sum carried in two doubles (Dekker's product, Knuth's sum),
// so that each residual is the exact one rounded about once. Where a regressor sits far from
// zero beside the intercept, b_0 and b_1 x_i nearly cancel and the plain residuals keep the
// rounding of terms of their size (at an offset of 1e8 it moved a 2SLS standard error by 2e-9).
// A residual whose terms leave the doubles in the split is the plain one.
std::vector<double> compensated_residuals(ColumnMatrix x, const double* v, const std::vector<double>& b);

// sqrt(v) for v > 0, else 0 (rounding below zero); a NaN variance gives NaN.
double clamped_sqrt(double v) noexcept;

// A power of two near the largest |v_i| (1 where that is 0 or not finite). Residuals divided
// by it keep their squares and sums of squares inside the doubles (data near 1e300 in size
// gave standard errors of inf); the division is exact, so an error computed from them and
// multiplied back has the same bits wherever no square left the normal range.
double power_of_two_scale(std::span<const double> v) noexcept;

// A sum of squares carried in units of a power of two near its largest term: the squares of
// values near 1e±160 in size, or subnormal, leave the doubles (sums of inf or 0); in these
// units they do not, and every division by the unit is exact. Sums, ratios and roots of it
// are taken here and multiplied back once.
struct SumOfSquares {
  double in_units = 0.0;  // the sum of (v_i / unit)^2
  double unit = 1.0;

  // The sum itself (inf or 0 where it leaves the doubles).
  double value() const noexcept { return in_units * unit * unit; }
  // The sum in units of another power of two (`other.unit` to compare it with `other`).
  double in(double other_unit) const noexcept {
    const double r = unit / other_unit;
    return in_units * (r * r);
  }
  // This sum over `other`.
  double over(const SumOfSquares& other) const noexcept {
    const double r = unit / other.unit;
    return (in_units / other.in_units) * (r * r);
  }
  // sqrt(sum / d) (0 for rounding below zero, NaN for d <= 0 or NaN).
  double root_over(double d) const noexcept;
  // The Euclidean norm, sqrt(sum).
  double norm() const noexcept { return root_over(1.0); }
};
// Of v_i - centre, in units of the largest |v_i - centre|.
SumOfSquares sum_of_squares(std::span<const double> v, double centre = 0.0);
// Of a_i - b_i (a and b of one length), in units of the largest |a_i - b_i|.
SumOfSquares sum_of_squared_differences(std::span<const double> a, std::span<const double> b);

// Raw ids mapped to dense indices 0, 1, ... in order of first appearance.
struct DenseIds {
  std::vector<std::uint32_t> index;
  std::uint64_t n_levels = 0;
};
DenseIds dense_ids(std::span<const std::uint64_t> ids);

}  // namespace kr::econometrics

namespace kr::econometrics {

// The decimal text of a * b computed without overflow (length messages name the product).
std::string product_text(std::uint64_t a, std::uint64_t b);

// True when `length` equals a * b exactly (no wrap-around).
bool length_is_product(std::uint64_t length, std::uint64_t a, std::uint64_t b) noexcept;

}  // namespace kr::econometrics

namespace kr::econometrics {

// The triangular factor of [X V] (core/triangular_factor.hpp): X a design and V right-hand
// sides, by Householder QR of blocks of rows on columns over a power of two.
using core::TriangularFactor;
// Long designs are reduced in runs of rows on the pool. Nothing when cancelled (a look for a
// cancel between blocks of rows).
std::optional<TriangularFactor> triangular_factor(ColumnMatrix x, std::span<const double* const> rhs);

// The least-squares coefficients of right-hand side `c` on the leading `lead` columns of X;
// nothing when a diagonal entry of their factor is zero.
std::optional<std::vector<double>> factor_coefficients(const TriangularFactor& f, std::size_t lead, std::size_t c);

// v - X b for the coefficients b of right-hand side `c` (the column v) on the leading `lead`
// columns of X, or X b without v; nothing as factor_coefficients. Taken in the factor's units:
// b lies beyond the doubles for a column near 2^-1060 (its coefficient near 2^1060), X b does
// not (instruments near 2^-1060 gave fitted values of NaN, the fit refused as singular).
std::optional<std::vector<double>> factor_fit(const TriangularFactor& f, ColumnMatrix x, std::size_t lead,
                                              std::size_t c, const double* v = nullptr);

// (X'X)^-1 (k x k, row by row) from the factor: R^-1 R^-T over the columns' units.
// With `diagonal_in_units`, also the diagonal of (X'X)^-1 in the factor's units (entry j times
// unit_j^2): the bread's own diagonal leaves the doubles for columns near 1e±160 in size.
std::vector<double> factor_bread(const TriangularFactor& f, std::vector<double>* diagonal_in_units = nullptr);

// The classical standard errors sqrt(rss / dof * [(X'X)^-1]_jj) of the k columns of factor
// `f`, from the bread's diagonal in the factor's units (factor_bread) and the residuals' sum
// of squares: each taken in its units, so that neither leaves the doubles. NaN for dof <= 0.
std::vector<double> classical_standard_errors(const TriangularFactor& f, std::span<const double> bread_diagonal_in_units,
                                              const SumOfSquares& rss, double dof);

// Refused where a coefficient lies beyond the doubles (a regressor near 1e-310 beside a
// response of unit size has a coefficient near 1e310). Products of the columns need not stay
// inside them: the factor carries each column in units of a power of two near its size.
Result<void> coefficients_in_range(std::span<const double> beta);

// Ordinary least squares of v on the columns of x through a QR of [X v].
struct LeastSquares {
  TriangularFactor factor;    // of [X v]
  std::vector<double> bread;  // (X'X)^-1, k x k
  std::vector<double> bread_diagonal_in_units;  // its diagonal times unit_j^2 (factor_bread)
  std::vector<double> beta;
  std::vector<double> resid;  // v - X beta
  SumOfSquares rss;           // of resid

  // classical_standard_errors of the fit with `dof` residual degrees of freedom.
  std::vector<double> standard_errors(double dof) const {
    return classical_standard_errors(factor, bread_diagonal_in_units, rss, dof);
  }
};
// Nothing when X'X fails the rank test or the fit was cancelled (the caller looks); refused
// where a coefficient lies beyond the doubles (coefficients_in_range).
Result<std::optional<LeastSquares>> least_squares(ColumnMatrix x, const double* v);

}  // namespace kr::econometrics
