/*
 * Turns resampled statistics into interval limits by sorting a private copy of the samples and
 * reading two interpolated quantiles from it. The percentile route reads them at the plain tail
 * levels; the BCa route first moves those levels using a bias term from the replicates and a
 * skewness term from the jackknife estimates. No state is shared between calls and the input spans
 * are not modified. Bad input to the interval and estimator functions comes back as a failed
 * Result, whereas the quantile helpers report an empty input as NaN.
 */
#include "applied/bootstrap_ci.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <boost/math/special_functions/erf.hpp>

#include "applied/quiet_policy.hpp"
#include "platform/number_text.hpp"

namespace kr::applied {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
// The normal quantile is infinite at 0 and 1, so levels stay this far inside, which caps z at
// about 7.03 either way.
constexpr double kLevelLo = 1e-12;
constexpr double kLevelHi = 0.999999999999;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Key whose signed order is the IEEE 754 total order of the doubles.
std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // For a negative x the shifted mask is 63 ones, which reverses the order of the magnitudes and
  // keeps the sign bit: -2.0 sorts below -1.0, and -0.0 maps to -1, just under +0.0 at 0. A
  // positive x is left unchanged.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Plain < is not a strict weak ordering once a NaN is present, and std::stable_sort requires one.
bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// Clamp that keeps NaN.
double clamp_level(double p) {
  if (std::isnan(p)) return p;
  return p < kLevelLo ? kLevelLo : (p > kLevelHi ? kLevelHi : p);
}

// NaN fails both comparisons, so it is rejected too.
bool conf_level_ok(double c) { return c > 0.0 && c < 1.0; }

Error conf_level_error(double c) {
  return Error::validation("conf_level must be in (0,1), got " + platform::plain_float(c));
}

// Index from a float position; NaN and negatives give 0.
std::size_t to_index(double h, std::size_t n) {
  // Written as a negation so that NaN stops here; converting it to an integer is undefined. n must
  // be at least 1, or n - 1 wraps.
  if (!(h > 0.0)) return 0;
  if (h >= static_cast<double>(n - 1)) return n - 1;
  return static_cast<std::size_t>(h);
}

}  // namespace

// erfc keeps its relative precision in the lower tail, where 1 + erf would cancel to nothing.
double normal_cdf(double x) { return 0.5 * boost::math::erfc(-x / kSqrt2, QuietPolicy()); }

double normal_quantile(double p) { return -kSqrt2 * boost::math::erfc_inv(2.0 * p, QuietPolicy()); }

double quantile_linear_sorted(std::span<const double> sorted, double q) {
  const std::size_t n = sorted.size();
  if (n == 0) return kNaN;
  if (n == 1) return sorted[0];
  if (q < 0.0) q = 0.0;
  if (q > 1.0) q = 1.0;
  // With n = 5 and q = 0.3, h is 1.2, so the result is 0.8 * sorted[1] + 0.2 * sorted[2].
  const double h = static_cast<double>(n - 1) * q;
  const std::size_t lo = to_index(std::floor(h), n);
  const std::size_t hi = to_index(std::ceil(h), n);
  // An exact position returns its element untouched; interpolating would turn an infinite element
  // into NaN through 0 * inf.
  if (lo == hi) return sorted[lo];
  const double f = h - static_cast<double>(lo);
  return f * sorted[hi] + (1.0 - f) * sorted[lo];
}

double quantile_linear(std::span<const double> values, double q) {
  if (values.empty()) return kNaN;
  std::vector<double> copy(values.begin(), values.end());
  std::stable_sort(copy.begin(), copy.end(), total_less);
  return quantile_linear_sorted(copy, q);
}

Result<std::pair<double, double>> percentile_interval(std::span<const double> values, double conf_level) {
  if (values.size() < 2) return fail(Error::validation("percentile_interval requires at least 2 samples"));
  if (!conf_level_ok(conf_level)) return fail(conf_level_error(conf_level));
  std::vector<double> sorted(values.begin(), values.end());
  std::stable_sort(sorted.begin(), sorted.end(), total_less);
  const double alpha = (1.0 - conf_level) * 0.5;
  const double lo = quantile_linear_sorted(sorted, alpha);
  const double hi = quantile_linear_sorted(sorted, 1.0 - alpha);
  return std::pair{std::fmin(lo, hi), std::fmax(lo, hi)};
}

Result<double> estimate_bias_correction_z0(std::span<const double> bootstrap_samples, double theta_hat) {
  if (bootstrap_samples.empty())
    return fail(Error::validation("estimate_bias_correction_z0 requires non-empty bootstrap_samples"));
  if (!std::isfinite(theta_hat)) return fail(Error::validation("theta_hat must be finite"));
  std::uint64_t below = 0;
  std::uint64_t equal = 0;
  for (double x : bootstrap_samples) {
    if (!std::isfinite(x)) return fail(Error::validation("bootstrap_samples must contain only finite values"));
    if (x < theta_hat) ++below;
    else if (x == theta_hat) ++equal;
  }
  // Ties count half: 3 below and 2 equal out of 10 give 0.4, so z0 is about -0.25. An even split
  // gives 0.5 and no correction.
  const double f = (static_cast<double>(below) + 0.5 * static_cast<double>(equal)) /
                   static_cast<double>(bootstrap_samples.size());
  // Without the clamp, replicates lying entirely on one side of theta_hat would give an infinite
  // z0.
  return normal_quantile(clamp_level(f));
}

Result<double> estimate_acceleration_from_jackknife(std::span<const double> jackknife_estimates) {
  if (jackknife_estimates.size() < 3)
    return fail(Error::validation("estimate_acceleration_from_jackknife requires at least 3 jackknife estimates"));
  for (double x : jackknife_estimates)
    if (!std::isfinite(x)) return fail(Error::validation("jackknife_estimates must contain only finite values"));
  double sum = 0.0;
  for (double x : jackknife_estimates) sum += x;
  const double mean = sum / static_cast<double>(jackknife_estimates.size());
  double s2 = 0.0;
  double s3 = 0.0;
  for (double x : jackknife_estimates) {
    // The sign matters for the cubes: estimates 1, 2, 6 have mean 3 and d = 2, 1, -3, so s2 = 14,
    // s3 = -18 and the acceleration is about -0.057.
    const double d = mean - x;
    s2 += d * d;
    s3 += d * d * d;
  }
  // Identical estimates leave s2 at 0; returning 0 avoids 0 / 0 and means no skewness adjustment.
  if (!(std::isfinite(s2) && s2 > 0.0)) return 0.0;
  const double a = s3 / (6.0 * std::pow(s2, 1.5));
  if (!std::isfinite(a)) return fail(Error::computation("acceleration estimate is non-finite"));
  return a;
}

Result<BcaInterval> bca_interval(std::span<const double> bootstrap_samples, double theta_hat,
                                 std::span<const double> jackknife_estimates, double conf_level) {
  if (!conf_level_ok(conf_level)) return fail(conf_level_error(conf_level));
  if (bootstrap_samples.size() < 2) return fail(Error::validation("bca_interval requires at least 2 bootstrap samples"));
  // This call also rejects non-finite replicates, so the sort further down sees finite values
  // only.
  auto z0 = estimate_bias_correction_z0(bootstrap_samples, theta_hat);
  if (!z0) return fail(z0.error());
  auto a = estimate_acceleration_from_jackknife(jackknife_estimates);
  if (!a) return fail(a.error());
  BcaInterval out;
  out.z0 = *z0;
  out.acceleration = *a;
  out.alpha_low = (1.0 - conf_level) * 0.5;
  out.alpha_high = 1.0 - out.alpha_low;
  // Maps a nominal level to its corrected one. With z0 = 0.1 and no acceleration, 0.025 becomes
  // cdf(0.1 - 1.86), about 0.039, and 0.975 becomes about 0.985; with both terms 0 the level is
  // unchanged apart from rounding.
  auto adjust = [&](double level) {
    const double z = normal_quantile(clamp_level(level));
    const double s = out.z0 + z;
    const double t = 1.0 - out.acceleration * s;
    if (!std::isfinite(t) || std::fabs(t) < 1e-12) return std::signbit(t) ? kLevelLo : kLevelHi;
    return clamp_level(normal_cdf(out.z0 + s / t));
  };
  out.alpha_low_adj = adjust(out.alpha_low);
  out.alpha_high_adj = adjust(out.alpha_high);
  std::vector<double> sorted(bootstrap_samples.begin(), bootstrap_samples.end());
  std::stable_sort(sorted.begin(), sorted.end(), total_less);
  const double lo = quantile_linear_sorted(sorted, out.alpha_low_adj);
  const double hi = quantile_linear_sorted(sorted, out.alpha_high_adj);
  // The adjusted levels can cross when t changes sign between the two tails, so the limits are put
  // in order here.
  out.lower = std::fmin(lo, hi);
  out.upper = std::fmax(lo, hi);
  out.n_bootstrap = bootstrap_samples.size();
  out.n_jackknife = jackknife_estimates.size();
  return out;
}

}  // namespace kr::applied
