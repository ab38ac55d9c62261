#include "core/gram_rank.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <cmath>
#include <limits>

namespace kr::core {

bool gram_has_full_rank(std::span<const double> gram, std::size_t k, std::size_t n_rows) {
  if (k == 0) return true;
  if (gram.size() != k * k) return false;
  for (const double v : gram) {
    if (!std::isfinite(v)) return true;
  }
  if (n_rows < k) return false;
  const auto size = static_cast<Eigen::Index>(k);
  Eigen::VectorXd inv_norm(size);
  for (Eigen::Index i = 0; i < size; ++i) {
    const double d = gram[static_cast<std::size_t>(i) * (k + 1)];
    if (!(d > 0.0)) return false;
    inv_norm(i) = 1.0 / std::sqrt(d);
  }
  const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> g(gram.data(), size,
                                                                                                      size);
  const Eigen::MatrixXd s = inv_norm.asDiagonal() * g * inv_norm.asDiagonal();
  const Eigen::LDLT<Eigen::MatrixXd> ldlt(s);
  if (ldlt.info() != Eigen::Success) return false;
  // Exactly dependent columns leave pivots of a few eps times the square root of the row
  // count (the rounding of the Gram sums); a true 1 - R^2 of 1e-12 (a regressor near 1e6 beside
  // an intercept) stays above the bound for a million rows.
  const double eps = std::numeric_limits<double>::epsilon();
  const double bound = eps * (4.0 * std::sqrt(static_cast<double>(n_rows)) + static_cast<double>(k));
  for (Eigen::Index i = 0; i < size; ++i) {
    if (!(ldlt.vectorD()(i) > bound)) return false;
  }
  return true;
}

}  // namespace kr::core
