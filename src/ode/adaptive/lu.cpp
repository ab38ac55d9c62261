#include "ode/adaptive/lu.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace kr::ode::adaptive {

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
  for (std::size_t i = 0; i < n; ++i) z[i] = b[perm[i]];
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 0; k < j; ++k) z[j] = z[j] - a[j * n + k] * z[k];
  }
  for (std::size_t j = n; j-- > 0;) {
    for (std::size_t k = j + 1; k < n; ++k) z[j] = z[j] - a[j * n + k] * z[k];
    z[j] = z[j] / a[j * n + j];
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
