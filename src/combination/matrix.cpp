#include "combination/matrix.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "core/internal_fault.hpp"
#include "platform/background.hpp"

namespace kr::combination {

namespace {

using EigenSolver = Eigen::SelfAdjointEigenSolver<Matrix>;

// From this order on a decomposition takes long enough (a tenth of a second at 512, about a
// second at 1500) that it runs on a worker a cancel request can leave behind
// (platform/background.hpp); smaller ones run here, where the hand-over would cost more than
// the wait it saves (a fifth of the run time at 500 on a loaded machine).
constexpr Eigen::Index kCancellableOrder = 512;

template <class F>
auto dense_step(Eigen::Index order, F fn) -> Result<std::invoke_result_t<F&>> {
  if (order < kCancellableOrder) return fn();
  return kr::platform::background::run_cancellable(std::move(fn));
}

Result<EigenSolver> eigen_of(const Matrix& a, int options = Eigen::ComputeEigenvectors) {
  return dense_step(a.rows(), [a, options] { return EigenSolver(a, options); });
}

// min |L_ii| / max |L_ii| of a Cholesky factor (0 when the maximum is not above 0); a NaN
// diagonal element never replaces a number already held.
double cholesky_ratio(const Eigen::LLT<Matrix>& llt) {
  const Matrix& l = llt.matrixLLT();
  double lo = std::numeric_limits<double>::infinity();
  double hi = 0.0;
  for (Eigen::Index i = 0; i < l.rows(); ++i) {
    const double d = std::abs(l(i, i));
    lo = std::fmin(lo, d);
    hi = std::fmax(hi, d);
  }
  return hi > 0.0 ? lo / hi : 0.0;
}

bool trusted(const Eigen::LLT<Matrix>& llt) {
  if (llt.info() != Eigen::Success) return false;
  const double rho = cholesky_ratio(llt);
  return std::isfinite(rho) && rho >= kCholeskyRatio;
}

// The Cholesky factor of a when it is trusted; nullopt when it is not.
Result<std::optional<Eigen::LLT<Matrix>>> trusted_cholesky(const Matrix& a) {
  auto llt = dense_step(a.rows(), [a] { return Eigen::LLT<Matrix>(a); });
  if (!llt) return fail(std::move(llt.error()));
  if (!trusted(*llt)) return std::optional<Eigen::LLT<Matrix>>();
  return std::optional<Eigen::LLT<Matrix>>(std::move(*llt));
}

// The powers of two that bring each diagonal entry of a near 1 (about its inverse square
// root, so that the scaling rounds nothing); nullopt when a diagonal entry is not positive
// and finite.
std::optional<Vector> diagonal_equilibration(const Matrix& a) {
  Vector s(a.rows());
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    const double d = a(i, i);
    if (!(d > 0.0 && std::isfinite(d))) return std::nullopt;
    int e = 0;
    std::frexp(d, &e);
    s(i) = std::ldexp(1.0, -(e / 2));
  }
  return s;
}

// a = S^-1 L L^T S^-1: the trusted Cholesky factor of a itself (S the identity), else that of
// S a S with S the diagonal equilibration. Measurements whose variances differ by many orders
// (a value known to 1e-6 next to one known to 1) make a covariance whose plain factor fails
// the ratio test, while the scaled one is the well-conditioned correlation matrix; its
// inverse is then the exact inverse of a, where the eigen road's rank tolerance, meant for
// unit-sized matrices, dropped the small variances (a precise measurement taken as exact, or
// one far less precise taken as the only one).
struct ScaledCholesky {
  Eigen::LLT<Matrix> llt;
  Vector s;
};

Result<std::optional<ScaledCholesky>> trusted_scaled_cholesky(const Matrix& a) {
  auto plain = trusted_cholesky(a);
  if (!plain) return fail(std::move(plain.error()));
  if (plain->has_value()) {
    return std::optional<ScaledCholesky>(ScaledCholesky{std::move(**plain), Vector::Ones(a.rows())});
  }
  const std::optional<Vector> s = diagonal_equilibration(a);
  if (!s) return std::optional<ScaledCholesky>();
  auto scaled = trusted_cholesky(Matrix(s->asDiagonal() * a * s->asDiagonal()));
  if (!scaled) return fail(std::move(scaled.error()));
  if (!scaled->has_value()) return std::optional<ScaledCholesky>();
  return std::optional<ScaledCholesky>(ScaledCholesky{std::move(**scaled), *s});
}

Result<Matrix> eigen_pseudoinverse(const Matrix& a) {
  auto solved = eigen_of(a);
  if (!solved) return fail(std::move(solved.error()));
  const EigenSolver& eig = *solved;
  const Vector& lambda = eig.eigenvalues();
  Vector inv(lambda.size());
  for (Eigen::Index i = 0; i < lambda.size(); ++i) {
    if (lambda(i) < -kPsdTolerance || std::isnan(lambda(i))) {
      return fail(Error::validation("matrix must be positive semidefinite"));
    }
    inv(i) = lambda(i) > kRankTolerance ? 1.0 / lambda(i) : 0.0;
  }
  const Matrix& v = eig.eigenvectors();
  return Matrix(v * inv.asDiagonal() * v.transpose());
}

}  // namespace

Result<Matrix> matrix_from_rows(const Rows& rows, std::size_t nrows, std::size_t ncols) {
  KR_ASSERT(rows.size() == nrows, "kr::combination::matrix_from_rows", "row count differs from nrows");
  Matrix m(static_cast<Eigen::Index>(nrows), static_cast<Eigen::Index>(ncols));
  for (std::size_t i = 0; i < nrows; ++i) {
    if (rows[i].size() != ncols) {
      return fail(Error::validation("matrix column mismatch: got=" + std::to_string(rows[i].size()) +
                                    " expected=" + std::to_string(ncols)));
    }
    for (std::size_t j = 0; j < ncols; ++j) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = rows[i][j];
  }
  return m;
}

Result<void> validate_square_symmetric(const std::string& label, const Rows& rows, std::size_t n,
                                       bool require_unit_diagonal, bool require_positive_semidefinite) {
  if (rows.size() != n) {
    return fail(Error::validation(label + " row count mismatch: got=" + std::to_string(rows.size()) +
                                  " expected=" + std::to_string(n)));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i].size() != n) {
      return fail(Error::validation(label + " row " + std::to_string(i) + " column count mismatch: got=" +
                                    std::to_string(rows[i].size()) + " expected=" + std::to_string(n)));
    }
  }
  auto m = matrix_from_rows(rows, n, n);
  if (!m) return fail(std::move(m.error()));
  const Matrix& a = *m;
  const auto size = static_cast<Eigen::Index>(n);
  for (Eigen::Index i = 0; i < size; ++i) {
    for (Eigen::Index j = 0; j < size; ++j) {
      if (!std::isfinite(a(i, j)) || !std::isfinite(a(j, i))) {
        return fail(Error::validation(label + " contains non-finite values"));
      }
      if (std::abs(a(i, j) - a(j, i)) > kSymmetryTolerance) {
        return fail(Error::validation(label + " must be symmetric"));
      }
    }
    if (require_unit_diagonal && std::abs(a(i, i) - 1.0) > kSymmetryTolerance) {
      return fail(Error::validation(label + " diagonal must equal 1 within tolerance"));
    }
  }
  if (require_positive_semidefinite && size > 0) {
    auto eig = eigen_of(a, Eigen::EigenvaluesOnly);
    if (!eig) return fail(std::move(eig.error()));
    for (Eigen::Index i = 0; i < size; ++i) {
      if (eig->eigenvalues()(i) < -kPsdTolerance) {
        return fail(Error::validation(label + " must be positive semidefinite"));
      }
    }
  }
  return {};
}

Matrix symmetrize_matrix(const Matrix& a) {
  KR_ASSERT(a.rows() == a.cols(), "kr::combination::symmetrize_matrix", "matrix is not square");
  return (a + a.transpose()) * 0.5;
}

Result<Matrix> symmetric_pseudoinverse(const Matrix& a) {
  if (a.rows() != a.cols()) return fail(Error::validation("matrix must be square"));
  if (a.rows() == 0) return Matrix(0, 0);
  auto inverse = dense_step(a.rows(), [a]() -> std::optional<Matrix> {
    const Eigen::LLT<Matrix> llt(a);
    if (!trusted(llt)) return std::nullopt;
    return Matrix(llt.solve(Matrix::Identity(a.rows(), a.cols())));
  });
  if (!inverse) return fail(std::move(inverse.error()));
  if (*inverse) return std::move(**inverse);
  if (const std::optional<Vector> s = diagonal_equilibration(a)) {
    auto scaled = dense_step(a.rows(), [c = Matrix(s->asDiagonal() * a * s->asDiagonal())]() -> std::optional<Matrix> {
      const Eigen::LLT<Matrix> llt(c);
      if (!trusted(llt)) return std::nullopt;
      return Matrix(llt.solve(Matrix::Identity(c.rows(), c.cols())));
    });
    if (!scaled) return fail(std::move(scaled.error()));
    if (*scaled) return Matrix(s->asDiagonal() * **scaled * s->asDiagonal());
  }
  return eigen_pseudoinverse(a);
}

bool is_well_conditioned_spd(const Matrix& a) {
  if (a.rows() == 0) return false;
  auto llt = trusted_scaled_cholesky(a);
  return llt && llt->has_value();
}

Result<Vector> part_outside_range(const Matrix& a, const Vector& b) {
  Vector part = Vector::Zero(b.size());
  if (a.rows() == 0) return part;
  auto llt = trusted_scaled_cholesky(a);
  if (!llt) return fail(std::move(llt.error()));
  if (llt->has_value()) return part;
  auto solved = eigen_of(a);
  if (!solved) return fail(std::move(solved.error()));
  const EigenSolver& eig = *solved;
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    if (eig.eigenvalues()(i) > kRankTolerance) continue;
    part += eig.eigenvectors().col(i).dot(b) * eig.eigenvectors().col(i);
  }
  return part;
}

Result<double> norm_outside_range(const Matrix& a, const Vector& b) {
  if (a.rows() == 0) return 0.0;
  auto llt = trusted_scaled_cholesky(a);
  if (!llt) return fail(std::move(llt.error()));
  if (llt->has_value()) return 0.0;
  auto solved = eigen_of(a);
  if (!solved) return fail(std::move(solved.error()));
  const EigenSolver& eig = *solved;
  double sum = 0.0;
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    if (eig.eigenvalues()(i) > kRankTolerance) continue;
    const double c = eig.eigenvectors().col(i).dot(b);
    sum += c * c;
  }
  return std::sqrt(sum);
}

Result<Vector> symmetric_solve(const Matrix& a, const Vector& b) {
  if (a.rows() > 0) {
    auto llt = trusted_scaled_cholesky(a);
    if (!llt) return fail(std::move(llt.error()));
    if (llt->has_value()) {
      const Vector& s = (*llt)->s;
      return Vector(s.asDiagonal() * (*llt)->llt.solve(Vector(s.asDiagonal() * b)));
    }
  }
  auto pinv = symmetric_pseudoinverse(a);
  if (!pinv) return fail(std::move(pinv.error()));
  return Vector(*pinv * b);
}

double trace_square_of_product(const Matrix& a, const Matrix& b) {
  const Matrix m = a * b;
  KR_ASSERT(m.rows() == m.cols(), "kr::combination::trace_square_of_product", "product is not square");
  double sum = 0.0;
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    for (Eigen::Index j = 0; j < m.cols(); ++j) sum += m(i, j) * m(j, i);
  }
  return sum;
}

Result<double> corr_regularization_delta(const Matrix& c) {
  if (c.rows() != c.cols()) return fail(Error::validation("correlation matrix must be square for regularization"));
  double lambda_min = std::numeric_limits<double>::infinity();
  if (c.rows() > 0) {
    auto eig = eigen_of(c, Eigen::EigenvaluesOnly);
    if (!eig) return fail(std::move(eig.error()));
    for (Eigen::Index i = 0; i < c.rows(); ++i) lambda_min = std::fmin(lambda_min, eig->eigenvalues()(i));
  }
  return lambda_min >= -kPsdTolerance ? 0.0 : -lambda_min;
}

Result<Eigen::SelfAdjointEigenSolver<Matrix>> symmetric_eigen(const Matrix& a) { return eigen_of(a); }

Result<Matrix> outer_product(const Matrix& basis) {
  return dense_step(basis.rows(), [basis] { return Matrix(basis * basis.transpose()); });
}

double quad_form(const Matrix& m, const Vector& v) {
  if (v.size() == 0) return 0.0;
  KR_ASSERT(m.rows() == v.size() && m.cols() == v.size(), "kr::combination::quad_form", "size mismatch");
  return v.dot(m * v);
}

}  // namespace kr::combination
