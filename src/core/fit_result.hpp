#pragma once
// Record of a complete maximum-likelihood fit.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kr::core {

// The standard deviations of a parameter that the fit left on a knot of the NLL (where its
// slope jumps), one from the curvature of each side: below the knot and above it.
struct KnotUncertainty {
  std::size_t index = 0;
  double below = std::numeric_limits<double>::quiet_NaN();
  double above = std::numeric_limits<double>::quiet_NaN();
};

struct FitResult {
  std::vector<double> parameters;
  std::vector<double> uncertainties;
  std::optional<std::vector<double>> covariance;  // dim x dim, row by row
  double nll = std::numeric_limits<double>::quiet_NaN();
  bool converged = false;
  std::uint64_t n_iter = 0;
  std::uint64_t n_fev = 0;
  std::uint64_t n_gev = 0;
  std::string termination_reason;
  double final_grad_norm = std::numeric_limits<double>::quiet_NaN();
  double initial_nll = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t n_active_bounds = 0;
  double edm = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::string> warnings;
  std::vector<KnotUncertainty> knot_uncertainties;  // parameters on a knot, increasing index
};

}  // namespace kr::core

namespace kr {
using core::FitResult;
}

namespace kr::core {

// Number of parameters whose value lies strictly within 1e-10 (absolute) of its
// lower or upper bound; each parameter counts once. Pairs beyond the shorter of the
// two sequences are ignored.
std::uint64_t n_active_bounds(const std::vector<double>& parameters,
                              const std::vector<std::pair<double, double>>& bounds);

}  // namespace kr::core
