#pragma once
// Confidence intervals from bootstrap replicates: the percentile interval and the
// bias-corrected and accelerated (BCa) interval, with their building blocks. Pure functions
// over spans; the callers draw the replicates and the jackknife estimates themselves.

#include <cstdint>
#include <span>
#include <utility>

#include "core/error.hpp"

namespace kr::applied {

struct BcaInterval {
  double lower = 0.0;
  double upper = 0.0;
  double z0 = 0.0;
  double acceleration = 0.0;
  double alpha_low = 0.0;
  double alpha_high = 0.0;
  double alpha_low_adj = 0.0;
  double alpha_high_adj = 0.0;
  std::uint64_t n_bootstrap = 0;
  std::uint64_t n_jackknife = 0;
};

// Quantile at position (n - 1) * q between order statistics; `sorted` ascending. NaN when empty.
double quantile_linear_sorted(std::span<const double> sorted, double q);
// The same over values in any order (sorted copy in IEEE total order).
double quantile_linear(std::span<const double> values, double q);

Result<std::pair<double, double>> percentile_interval(std::span<const double> values, double conf_level);
Result<double> estimate_bias_correction_z0(std::span<const double> bootstrap_samples, double theta_hat);
Result<double> estimate_acceleration_from_jackknife(std::span<const double> jackknife_estimates);
Result<BcaInterval> bca_interval(std::span<const double> bootstrap_samples, double theta_hat,
                                 std::span<const double> jackknife_estimates, double conf_level);

// Standard normal distribution function and its inverse (erfc forms).
double normal_cdf(double x);
double normal_quantile(double p);

}  // namespace kr::applied
