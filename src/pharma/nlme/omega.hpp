#pragma once
// The between-subject covariance Omega of the random effects, kept as its lower Cholesky
// factor, and the small dense routines of the population estimators on matrices held as
// lists of rows. The matrices have a handful of rows (the random effects of one model, or
// the population parameters of a covariance step), so everything is plain loops.

#include <optional>
#include <vector>

#include "core/error.hpp"

namespace kr::pharma {

using Vector = std::vector<double>;
using Matrix = std::vector<std::vector<double>>;

// Omega = L L^T. Every constructor establishes L[i][i] > 0; from_diagonal, from_covariance
// and empirical leave exact zeros above the diagonal. Immutable once built.
class OmegaMatrix {
 public:
  OmegaMatrix() = default;

  static Result<OmegaMatrix> from_cholesky(Matrix l);
  // Variances sd_i^2; an empty list gives dim 0.
  static Result<OmegaMatrix> from_diagonal(const Vector& sd);
  // Cholesky-Banachiewicz on the lower triangle (the upper one is not read).
  static Result<OmegaMatrix> from_covariance(const Matrix& omega);
  // Second moment about zero of the etas (first n entries), 1e-4 added to each variance
  // and correlations capped at 0.999; NaN etas are refused.
  static Result<OmegaMatrix> empirical(const std::vector<Vector>& etas, std::size_t n);

  const Matrix& chol() const { return chol_; }
  std::size_t dim() const { return dim_; }

  Matrix to_matrix() const;
  Vector sds() const;
  Matrix correlation() const;
  // eta^T Omega^-1 eta by forward substitution (the first dim entries of eta).
  double inv_quadratic(const double* eta) const;
  double inv_quadratic(const Vector& eta) const { return inv_quadratic(eta.data()); }
  // 2 sum ln L_ii (0 for dim 0).
  double log_det() const;

 private:
  Matrix chol_;
  std::size_t dim_ = 0;
};

// x of A x = b by Gaussian elimination with partial pivoting; when a pivot below 1e-20 is
// met, the diagonal solution b_k / A_kk (0 where |A_kk| <= 1e-20).
Vector solve_linear(const Matrix& a, const Vector& b);
// The same elimination without the fallback: absent when a pivot below 1e-20 is met.
std::optional<Vector> solve_linear_strict(const Matrix& a, const Vector& b);
// Column by column through solve_linear; absent when an entry is not finite or a diagonal
// entry of the inverse is negative.
std::optional<Matrix> invert_matrix(const Matrix& a);
// The same through solve_linear_strict: absent also when A is singular at the 1e-20 level.
std::optional<Matrix> invert_matrix_strict(const Matrix& a);
// ln det of a symmetric matrix: Cholesky of A + 1e-8 I (n >= 2); when that fails, the sum
// of the logs of the jittered diagonal (each floored at 1e-20). n = 1: ln max(A_00, 1e-20).
double log_det(const Matrix& a);
// Solves (A + shift I) x = b by Cholesky; false when A + shift I is not positive definite.
bool solve_shifted_spd(const Matrix& a, double shift, const Vector& b, Vector& x);
Matrix mat_mul(const Matrix& a, const Matrix& b);

}  // namespace kr::pharma
