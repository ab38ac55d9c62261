#pragma once
// Doubly robust average treatment effect (AIPW) and Rosenbaum sensitivity bounds for
// matched pairs.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace kr::econometrics {

struct AipwResult {
  double ate = 0.0;
  double se = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  std::uint64_t n_treated = 0;
  std::uint64_t n_control = 0;
  double mean_propensity = 0.0;
};

struct RosenbaumResult {
  std::optional<double> gamma_critical;
  std::vector<double> gammas;
  std::vector<double> p_upper;
  std::vector<double> p_lower;
};

// Rows whose propensity lies outside [trim, 1 - trim] are dropped; `mu1`/`mu0` are the
// outcome model's predictions under treatment and control.
Result<AipwResult> aipw_ate(std::span<const double> y, std::span<const std::uint8_t> treat,
                            std::span<const double> propensity, std::span<const double> mu1,
                            std::span<const double> mu0, double trim);

// Pair i is (y_treated[i], y_control[i]); one upper and one lower p-value of the signed-rank
// statistic per hidden-bias level gamma. Zero differences are dropped (Wilcoxon's rule) and
// tied ones share their midrank; up to 50 pairs left the p-values are exact, beyond they take
// the normal approximation with the ties' variance.
Result<RosenbaumResult> rosenbaum_bounds(std::span<const double> y_treated, std::span<const double> y_control,
                                         std::span<const double> gammas);

// Upper tail of the standard normal distribution.
double normal_upper_tail(double z) noexcept;

}  // namespace kr::econometrics
