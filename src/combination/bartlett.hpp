#pragma once
// Bartlett corrections to order eps^2 of the profile likelihood ratio of mu and of the
// goodness-of-fit statistic, and bias-corrected variance scales, from a fitted state.

#include <cstdint>
#include <vector>

#include "combination/prepared.hpp"
#include "combination/records.hpp"

namespace kr::combination {

inline constexpr const char* kBartlettNoSystematicReason =
    "Bartlett diagnostics require at least one systematic with error_on_error > 0";

// Per uncertain systematic k: A_k, the (theta_k, theta_k) block of the inverse information
// with mu free, and B_k, the same block with mu fixed (measurement basis, n x n).
struct BartlettWorkspace {
  std::vector<Vector> thetas;
  std::vector<Matrix> full_blocks;
  std::vector<Matrix> fixed_mu_blocks;
  std::size_t n = 0;
  bool fast_form = false;  // which route built the blocks
  bool measurement_space = false;
};

// The fast route is tried up to this many nuisance parameters (n S).
inline constexpr std::size_t kFastBartlettLimit = 128;

enum class BartlettRoute : std::uint8_t { Auto, General, MeasurementSpace };

// The information over (mu, z_k), theta_k = F_k z_k, with prior precision I / tau_k on z_k:
// the directions outside the range of a correlation carry no parameter. The fast route
// (n S <= 128, every factor square) factorises by Cholesky and falls back silently to the
// next. Beyond, when the fixed covariance V is positive definite, the measurement-space
// route gives the same blocks from n x n matrices (Henderson's form of the conditional
// covariance of the nuisance parameters): with Sigma = V + sum_k tau_k L_k L_k^T and
// C_k = F_k F_k^T, the mu-fixed block is tau_k C_k - tau_k^2 C_k diag(s_k) Sigma^-1
// diag(s_k) C_k, and the mu-free block the same with Sigma^-1 less its projection on mu.
// It also comes before the fast route when the information itself is not well conditioned
// (neither it nor it scaled to a unit diagonal has a trusted Cholesky factor). Otherwise, or
// when Sigma does not factorise, the general route (pseudo-inverses of the whole
// information) runs.
Result<BartlettWorkspace> build_bartlett_workspace_with_threshold(std::size_t n, const PreparedSpecShared& shared,
                                                                  const std::vector<Vector>& thetas,
                                                                  const std::vector<double>& taus,
                                                                  BartlettRoute route = BartlettRoute::Auto);

std::vector<double> compute_unbiased_sigma2_estimates(const PreparedSpecShared& shared, const std::vector<double>& taus,
                                                      const BartlettWorkspace& workspace);

BartlettDiagnostics unsupported_bartlett();

// Never fails: the unsupported form without uncertain systematics, the failed form (with
// the error's text) when the correction cannot be formed, the supported form otherwise.
BartlettDiagnostics compute_bartlett_diagnostics(std::size_t n, const PreparedSpecShared& shared,
                                                 const std::vector<Vector>& thetas, const std::vector<double>& taus,
                                                 std::uint64_t df, double sigma, double chi2);

}  // namespace kr::combination
