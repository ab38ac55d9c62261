#pragma once
// Gauss-Legendre quadrature for densities whose normalisation has no closed form: the
// 64-point rule on [-1, 1], mapped to [low, high] by x = mid + half * node, weight * half.

#include <vector>

namespace kr::unbinned::normalize {

inline constexpr int kGaussLegendreOrder = 64;

struct GaussLegendreRule {
  std::vector<double> nodes;    // ascending, node[63 - i] = -node[i]
  std::vector<double> weights;  // weight[63 - i] = weight[i], all positive
};

// The roots of P_64 by Newton's method on the three-term recurrence, and their weights
// 2 / ((1 - x^2) P'_64(x)^2). Recomputed on every call (a few thousand recurrence steps).
GaussLegendreRule gauss_legendre_nodes_weights();

}  // namespace kr::unbinned::normalize
