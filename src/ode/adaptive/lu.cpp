/*
 * Factors a dense row-major matrix by Gaussian elimination and solves with the stored factors, so
 * one factorisation can serve many right-hand sides. lu_factor overwrites the matrix with both
 * triangles and fills the row permutation; lu_solve needs that same pair, and neither may change
 * between the calls. The Jacobian norm stands apart and shares no data with the factors.
 */
#include "ode/adaptive/lu.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace kr::ode::adaptive {

// For rows (2, 1) and (4, 3) the pivot is 4, so perm becomes {1, 0}, the multiplier is 0.5 and the
// last pivot is 1 - 3 * 0.5 = -0.5.
kr::Result<void> lu_factor(std::span<double> a, std::span<std::uint64_t> perm, std::size_t n) {
  if (n == 0) return {};
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    double m = std::abs(a[k * n + k]);
    for (std::size_t i = k + 1; i < n; ++i) {
      const double v = std::abs(a[i * n + k]);
      if (v > m) {
        p = i;
        m = v;
      }
    }
    if (m < kPivotThreshold) {
      return kr::core::fail(kr::Error::validation("esdirk4: singular iteration matrix (Jacobian may be degenerate)"));
    }
    if (p != k) {
      std::swap(perm[k], perm[p]);
      // Whole rows are exchanged, including the multipliers already stored left of column k, so L
      // stays in step with perm.
      for (std::size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
    }
    if (k == n - 1) return {};
    for (std::size_t i = k + 1; i < n; ++i) {
      const double l = a[i * n + k] / a[k * n + k];
      a[i * n + k] = l;
      for (std::size_t j = k + 1; j < n; ++j) a[i * n + j] = a[i * n + j] - a[k * n + j] * l;
    }
  }
  return {};
}

void lu_solve(std::span<const double> a, std::span<const std::uint64_t> perm, std::span<double> b, std::size_t n) {
  std::vector<double> z(n);
  lu_solve(a, perm, b, n, z);
}

void lu_solve(std::span<const double> a, std::span<const std::uint64_t> perm, std::span<double> b, std::size_t n,
              std::span<double> z) {
  // The permuted copy goes to z because b is still being read; z must therefore not overlap b.
  for (std::size_t i = 0; i < n; ++i) z[i] = b[perm[i]];
  // Each entry is accumulated in a local, in the same order of operations as the written
  // form z[j] = z[j] - a * z[k], so the compiler need not reload it after every store.
  for (std::size_t j = 0; j < n; ++j) {
    double s = z[j];
    const double* row = &a[j * n];
    for (std::size_t k = 0; k < j; ++k) s = s - row[k] * z[k];
    z[j] = s;
  }
  // The test comes before the decrement, so the unsigned index ends cleanly after row 0, and n ==
  // 0 runs no pass.
  for (std::size_t j = n; j-- > 0;) {
    double s = z[j];
    const double* row = &a[j * n];
    for (std::size_t k = j + 1; k < n; ++k) s = s - row[k] * z[k];
    z[j] = s / row[j];
  }
  for (std::size_t i = 0; i < n; ++i) b[i] = z[i];
}

double jacobian_infinity_norm(const OdeSystem& system, double t, std::span<const double> y) {
  const auto n = static_cast<std::size_t>(system.ndim());
  RowMatrix jac(n, std::vector<double>(n, 0.0));
  system.jacobian(t, y, jac);
  double norm = 0.0;
  for (const auto& row : jac) {
    double s = 0.0;
    for (const double v : row) s += std::abs(v);
    norm = std::fmax(norm, s);
  }
  return norm;
}

}  // namespace kr::ode::adaptive
