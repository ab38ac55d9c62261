#include "unbinned/normalize.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace kr::unbinned::normalize {

namespace {

// (P_64(x), P_63(x)) by P_k = ((2k - 1) x P_(k-1) - (k - 1) P_(k-2)) / k.
std::pair<double, double> legendre_pair(double x) {
  double prev = 1.0;  // P_(k-2)
  double cur = x;     // P_(k-1)
  for (int k = 2; k <= kGaussLegendreOrder; ++k) {
    const double next = ((2.0 * k - 1.0) * x * cur - (k - 1.0) * prev) / k;
    prev = cur;
    cur = next;
  }
  return {cur, prev};
}

double legendre_derivative(double x, double p_n, double p_nm1) {
  return kGaussLegendreOrder * (x * p_n - p_nm1) / (x * x - 1.0);
}

}  // namespace

GaussLegendreRule gauss_legendre_nodes_weights() {
  constexpr int n = kGaussLegendreOrder;
  GaussLegendreRule rule{std::vector<double>(n), std::vector<double>(n)};
  for (int i = 0; i < n / 2; ++i) {
    // Start near the i-th largest root; Newton converges in a handful of steps.
    double x = std::cos(std::numbers::pi * (i + 0.75) / (n + 0.5));
    for (int iter = 0; iter < 100; ++iter) {
      const auto [p_n, p_nm1] = legendre_pair(x);
      const double dx = p_n / legendre_derivative(x, p_n, p_nm1);
      x -= dx;
      if (std::abs(dx) < 1e-15) break;
    }
    const auto [p_n, p_nm1] = legendre_pair(x);
    const double dp = legendre_derivative(x, p_n, p_nm1);
    const double w = 2.0 / ((1.0 - x * x) * dp * dp);
    rule.nodes[i] = -x;
    rule.nodes[n - 1 - i] = x;
    rule.weights[i] = w;
    rule.weights[n - 1 - i] = w;
  }
  return rule;
}

}  // namespace kr::unbinned::normalize
