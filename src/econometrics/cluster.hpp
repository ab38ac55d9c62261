#pragma once
// Cluster-robust (sandwich) standard errors of a least-squares fit.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "econometrics/dense.hpp"

namespace kr::econometrics {

// Standard errors sqrt(max(V_jj, 0)) of V = c * (X'X)^-1 M (X'X)^-1, where M sums the outer
// products of the per-cluster scores X_g' e_g and c = G/(G-1) * (n-1)/(n-k-df_absorbed) when
// n > k + df_absorbed, else 1; all NaN when G < 2 (no variance is estimable from one cluster),
// and NaN for a coefficient whose cluster scores vanish by construction (each cluster a union
// of cells of a saturated design, whose residuals sum to zero in each): its sandwich would be
// rounding noise. `x` is the n x k design, `residuals` its n residuals, `factor` the
// triangular factor of x (its leading k columns; more right-hand sides may follow), of full
// rank. Observation i belongs to cluster_ids[i]; only the first min(n, |cluster_ids|) ids
// are read, and G counts the distinct ones among them.
Result<std::vector<double>> cluster_robust_se(ColumnMatrix x, std::span<const double> residuals,
                                              const TriangularFactor& factor,
                                              std::span<const std::uint64_t> cluster_ids,
                                              std::uint64_t df_absorbed);

}  // namespace kr::econometrics
