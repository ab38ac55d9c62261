/*
 * Counts the parameters that lie at one of their bounds, by absolute distance.
 */
#include "core/fit_result.hpp"

#include <algorithm>
#include <cmath>

namespace kr::core {

std::uint64_t n_active_bounds(const std::vector<double>& parameters,
                              const std::vector<std::pair<double, double>>& bounds) {
  constexpr double kTol = 1e-10;
  const std::size_t n = std::min(parameters.size(), bounds.size());
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = parameters[i];
    // An infinite bound or a NaN value makes the comparison false, so it adds nothing.
    if (std::abs(x - bounds[i].first) < kTol || std::abs(x - bounds[i].second) < kTol) ++count;
  }
  return count;
}

}  // namespace kr::core
