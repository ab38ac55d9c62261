/*
 * Averages the input with its transpose, passes the result to Eigen's self-adjoint solver and
 * copies matrix, eigenvalues and optional eigenvectors into flat vectors. A non-square input trips
 * the assertion.
 */
#include "translate/simplified/symmetric_eigen.hpp"

#include <Eigen/Dense>

#include "core/internal_fault.hpp"

namespace kr::translate::simplified {

SymmetricEigen symmetric_eigen(const Rows& rows, bool with_vectors) {
  const std::size_t n = rows.size();
  SymmetricEigen out;
  out.n = n;
  Eigen::MatrixXd a(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) {
    KR_ASSERT(rows[i].size() == n, "kr_translate::simplified", "symmetric_eigen needs a square matrix");
    for (std::size_t j = 0; j < n; ++j) {
      a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = rows[i][j];
    }
  }
  const Eigen::MatrixXd s = 0.5 * (a + a.transpose());
  out.symmetric.resize(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      out.symmetric[i * n + j] = s(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    }
  }
  // An empty matrix returns before the solver is built, with n zero and the vectors empty.
  if (n == 0) return out;
  // With EigenvaluesOnly no eigenvectors exist to read, so out.vectors stays empty.
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(
      s, with_vectors ? Eigen::ComputeEigenvectors : Eigen::EigenvaluesOnly);
  const Eigen::VectorXd& values = solver.eigenvalues();
  out.values.assign(values.data(), values.data() + values.size());
  if (with_vectors) {
    const Eigen::MatrixXd& v = solver.eigenvectors();
    // MatrixXd stores columns contiguously, so a straight copy keeps eigenvector j at offset j *
    // n.
    out.vectors.assign(v.data(), v.data() + v.size());
  }
  return out;
}

}  // namespace kr::translate::simplified
