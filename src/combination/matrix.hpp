#pragma once
// Small dense-matrix routines shared by every solver of the combination engine.

#include <Eigen/Dense>
#include <span>
#include <string>
#include <vector>

#include "combination/records.hpp"
#include "core/error.hpp"

namespace kr::combination {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

// Tolerances: symmetry and unit diagonal; an eigenvalue below -kPsdTolerance makes a
// matrix indefinite; eigenvalues above kRankTolerance count for rank and pseudo-inverse;
// a Cholesky factor is trusted down to this ratio of its diagonal extremes.
inline constexpr double kSymmetryTolerance = 1e-9;
inline constexpr double kPsdTolerance = 1e-10;
inline constexpr double kRankTolerance = 1e-10;
inline constexpr double kCholeskyRatio = 1e-4;

// An nrows x ncols matrix from a list of rows; rows.size() == nrows is the caller's duty.
Result<Matrix> matrix_from_rows(const Rows& rows, std::size_t nrows, std::size_t ncols);

// Checks a labelled n x n matrix: count, shape, finiteness, symmetry, optionally the
// unit diagonal and positive semidefiniteness.
Result<void> validate_square_symmetric(const std::string& label, const Rows& rows, std::size_t n,
                                       bool require_unit_diagonal, bool require_positive_semidefinite);

// (A + A^T) / 2 of a square matrix.
Matrix symmetrize_matrix(const Matrix& a);

// The inverse of a symmetric positive semidefinite matrix through Cholesky when its factor,
// or that of the matrix scaled to a unit-sized diagonal, is well conditioned, else the eigen
// pseudo-inverse.
Result<Matrix> symmetric_pseudoinverse(const Matrix& a);

// Whether a, or a scaled to a unit-sized diagonal, factors through Cholesky with a
// well-conditioned factor (the road on which
// symmetric_pseudoinverse gives the plain inverse); false on a cancel request, whose error
// the next step returns.
bool is_well_conditioned_spd(const Matrix& a);

// The part of b along the eigenvectors that symmetric_pseudoinverse drops (eigenvalues up
// to kRankTolerance), and its norm; zero when it inverts through Cholesky.
Result<Vector> part_outside_range(const Matrix& a, const Vector& b);
Result<double> norm_outside_range(const Matrix& a, const Vector& b);

// A^-1 b through Cholesky when a factor of A (or of A scaled to a unit-sized diagonal) is
// well conditioned, else A^+ b.
Result<Vector> symmetric_solve(const Matrix& a, const Vector& b);

// tr((A B)^2).
double trace_square_of_product(const Matrix& a, const Matrix& b);

// The shift that lifts the smallest eigenvalue of a correlation matrix to zero.
Result<double> corr_regularization_delta(const Matrix& c);

// The eigendecomposition of a symmetric matrix (values and vectors).
Result<Eigen::SelfAdjointEigenSolver<Matrix>> symmetric_eigen(const Matrix& a);

// B B^T.
Result<Matrix> outer_product(const Matrix& basis);

// Every routine above that decomposes or multiplies whole matrices of a few hundred rows or
// more returns the cancelled error at once on a cancel request (the step it was in is left
// to finish on its worker and dropped).

// v^T M v (0 for an empty vector).
double quad_form(const Matrix& m, const Vector& v);

}  // namespace kr::combination
