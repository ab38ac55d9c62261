/*
 * Supplies the numerical groundwork for survival fits: checks on times, normal and chi-square
 * tails that hold up far out, notes on likelihoods without a maximum, and rescaling of badly
 * scaled columns. The log tail functions all rest on log_normal_upper_tail, with the lower tail as
 * its mirror image. For scaling, far_column_units picks the units, divide_columns applies them to
 * the design, and the coefficient functions convert between the scaled view and the original
 * columns. An empty unit list means no scaling and turns those conversions into no-ops.
 */
#include "models/survival/common.hpp"

#include <cmath>
#include <cstdlib>

#include <boost/math/special_functions/gamma.hpp>

#include "core/math_constants.hpp"
#include "core/unit_scale.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::models::survival {

namespace {

using kr::core::kHalfLn2Pi;

using QuietPolicy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::errno_on_error>,
    boost::math::policies::evaluation_error<boost::math::policies::errno_on_error>,
    boost::math::policies::promote_double<false>>;

}  // namespace

// An empty span passes here; validate_times_events rejects it beforehand. Zero is allowed, so code
// that takes logarithms of times must deal with it separately.
Result<void> validate_times_finite_nonnegative(std::span<const double> times) {
  for (const double t : times) {
    if (!std::isfinite(t) || t < 0.0) return fail(Error::validation("times must be finite and >= 0"));
  }
  return {};
}

Result<void> validate_times_events(std::span<const double> times, std::size_t n_events) {
  if (times.empty()) return fail(Error::validation("times must be non-empty"));
  if (times.size() != n_events) {
    return fail(Error::validation("times/events length mismatch: " + std::to_string(times.size()) + " vs " +
                                  std::to_string(n_events)));
  }
  return validate_times_finite_nonnegative(times);
}

// erfc gives the small tail directly. At z = 10 the result is about 7.6e-24, whereas 1 minus the
// lower tail would round to 0.
double normal_upper_tail(double z) noexcept { return 0.5 * std::erfc(z / kSqrt2); }
double normal_lower_tail(double z) noexcept { return 0.5 * std::erfc(-z / kSqrt2); }
double normal_density(double z) noexcept { return kInvSqrt2Pi * std::exp(-0.5 * z * z); }

// Stays finite where the density underflows: z = 40 gives about -800.92, while exp of that is 0 in
// double.
double log_normal_density(double z) noexcept { return -0.5 * z * z - kHalfLn2Pi; }

namespace {

// At 37 the upper tail is about 5.7e-300, still a normal double. Slightly further out it becomes
// subnormal and loses digits, so its logarithm has to come from the series.
constexpr double kAsymptoticFrom = 37.0;

// Q(z) = phi(z) / z * (1 - 1/z^2 + 3/z^4 - 15/z^6 + ...); from z = 37 on, eight terms of
// the asymptotic series leave a relative error below 1e-18.
double tail_series(double z) noexcept {
  const double inv2 = 1.0 / (z * z);
  double term = 1.0;
  double series = 1.0;
  for (int k = 1; k <= 8; ++k) {
    // Each factor extends the previous term: k = 1 gives -1/z^2, k = 2 multiplies by -3/z^2 to
    // give 3/z^4, and k = 3 gives -15/z^6.
    term *= -static_cast<double>(2 * k - 1) * inv2;
    series += term;
  }
  return series;
}

}  // namespace

double log_normal_upper_tail(double z) noexcept {
  if (std::isnan(z)) return z;
  // For negative z the upper tail is close to 1, so log1p works from the small complement: z = -10
  // gives about -7.6e-24 instead of 0.
  if (z < 0.0) return std::log1p(-normal_lower_tail(z));
  if (z < kAsymptoticFrom) return std::log(normal_upper_tail(z));
  if (std::isinf(z)) return -INFINITY;
  return log_normal_density(z) - std::log(z) + std::log(tail_series(z));
}

// This is density over upper tail, phi(z) / Q(z), about 0.798 at z = 0. In the asymptotic range
// phi cancels and leaves z over the series, so z = 100 gives about 100.01 with no underflow.
double normal_mills_ratio(double z) noexcept {
  if (z < kAsymptoticFrom) return std::exp(log_normal_density(z) - log_normal_upper_tail(z));
  return z / tail_series(z);
}

double log_normal_lower_tail(double z) noexcept { return log_normal_upper_tail(-z); }

// Log of the probability between za and zb, which needs za < zb; equal bounds on one side of 0
// give -infinity. When both lie on the same side, the larger tail is factored out, log(e^a - e^b)
// = a + log(1 - e^(b - a)), so the result survives tails too small for a double. An infinite zb
// leaves just a.
double log_normal_interval(double za, double zb) noexcept {
  if (za >= 0.0) {
    const double a = log_normal_upper_tail(za);
    return a + std::log(-std::expm1(log_normal_upper_tail(zb) - a));
  }
  if (zb <= 0.0) {
    const double b = log_normal_lower_tail(zb);
    return b + std::log(-std::expm1(log_normal_lower_tail(za) - b));
  }
  // Both halves around 0 are positive: no cancellation.
  return std::log(0.5 * (std::erf(zb / kSqrt2) + std::erf(-za / kSqrt2)));
}

// The function is noexcept, so QuietPolicy has Boost report domain, overflow and evaluation errors
// through errno instead of throwing, which would end the program. For df = 2 and chi2 = 6 the
// result is exp(-3), about 0.0498.
double chi2_upper_tail(double chi2, double df) noexcept {
  if (!(chi2 > 0.0)) return 1.0;
  if (std::isinf(chi2)) return 0.0;
  // The upper tail itself: 1 - P rounds to 0 once P is within an ulp of 1.
  return boost::math::gamma_q(df / 2.0, chi2 / 2.0, QuietPolicy());
}

std::string decimal_u128(unsigned __int128 value) {
  std::string out;
  // The loop body runs before the test so that 0 yields "0". Digits come lowest first and go in at
  // the front: 305 builds "5", "05", "305".
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return out;
}

// Intersects the shared interval with one observation's: (2, 9] followed by (5, 12] leaves (5, 9].
// The bounds can only tighten, and fmax and fmin ignore a NaN argument.
void SharedTimes::admit(double from, double to) noexcept {
  lower = std::fmax(lower, from);
  upper = std::fmin(upper, to);
}

std::string shared_times_note(const SharedTimes& shared, std::string_view later, std::string_view earlier,
                              std::string_view narrower) {
  // An empty intersection means no single stretch of time suits all observations, so there is
  // nothing to report. The same holds below for (0, infinity), which excludes no time.
  if (!(shared.lower < shared.upper)) return {};
  std::string_view what;
  std::string cause;
  if (std::isinf(shared.upper)) {
    if (shared.lower == 0.0) return {};
    what = later;
    cause = "every observation is right-censored";
  } else if (shared.lower == 0.0) {
    what = earlier;
    cause = "every observation is left-censored";
  } else {
    what = narrower;
    cause = "every observation admits the times in (" + kr::platform::plain_float(shared.lower) + ", " +
            kr::platform::plain_float(shared.upper) + "]";
  }
  // A caller can suppress the note for a case by passing an empty phrase for it.
  if (what.empty()) return {};
  return "no finite maximum: " + std::string(what) + " without bound (" + cause + ")";
}

std::string beta_name(std::size_t zero_based) { return "beta" + std::to_string(zero_based + 1); }

namespace {
constexpr int kFarExponent = 8;
}  // namespace

double time_log_unit(std::span<const double> times) { return std::log(kr::core::far_unit(times, kFarExponent)); }

// Returns a power of two for each column whose root mean square has a binary exponent beyond 8
// either way, and 1 for the others. For the column 3000, 5000 the largest entry gives pre = 4096,
// the scaled root mean square is about 1.007, so e = 0 + 12 and the unit is 4096.
std::vector<double> far_column_units(std::span<const double> x, std::uint64_t n, std::uint64_t p) {
  std::vector<double> top(p, 0.0);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < p; ++j) top[j] = std::fmax(top[j], std::fabs(x[i * p + j]));
  // Each column's sum of squares in units of a power of two near its largest entry, taken
  // row by row (the rows are contiguous: a pass per column over a long design strode
  // through memory, 0.4 s of uninterruptible work at 3e5 x 60), each in row order as before.
  std::vector<double> pre(p, 1.0), sum2(p, 0.0);
  for (std::uint64_t j = 0; j < p; ++j) {
    // Scaling before squaring keeps the sum in range: 1e200 squared would overflow.
    if (top[j] > 0.0) pre[j] = std::ldexp(1.0, std::ilogb(top[j]));
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < p; ++j) {
      const double v = x[i * p + j] / pre[j];
      sum2[j] += v * v;
    }
  }
  std::vector<double> units(p, 1.0);
  bool any = false;
  for (std::uint64_t j = 0; j < p; ++j) {
    if (!(top[j] > 0.0)) continue;  // a column of zeros
    const int e = std::ilogb(std::sqrt(sum2[j] / static_cast<double>(n))) + std::ilogb(pre[j]);
    if (std::abs(e) > kFarExponent) {
      units[j] = std::ldexp(1.0, e);
      any = true;
    }
  }
  if (!any) units.clear();
  return units;
}

void divide_columns(std::vector<double>& x, std::uint64_t n, std::span<const double> units) {
  const std::size_t p = units.size();
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < p; ++j) x[i * p + j] /= units[j];
}

// A column divided by u has a coefficient u times as large, so estimates and uncertainties are
// divided by u on the way back.
void coefficients_from_view(kr::FitResult& fit, std::span<const double> units, std::size_t offset) {
  const std::size_t p = units.size();
  const std::size_t d = fit.parameters.size();
  for (std::size_t j = 0; j < p && offset + j < d; ++j) fit.parameters[offset + j] /= units[j];
  for (std::size_t j = 0; j < p && offset + j < fit.uncertainties.size(); ++j)
    fit.uncertainties[offset + j] /= units[j];
  if (fit.covariance && fit.covariance->size() == d * d && offset + p <= d) {
    auto& c = *fit.covariance;
    // Visiting row and column for each j divides entry (j, k) by both units inside the block and
    // by one unit where the other parameter is unscaled. With units 4 and 16, their shared
    // covariance is divided by 64 and the first variance by 16.
    for (std::size_t j = 0; j < p; ++j)
      for (std::size_t k = 0; k < d; ++k) {
        c[(offset + j) * d + k] /= units[j];  // row
        c[k * d + offset + j] /= units[j];    // column (the block twice)
      }
  }
}

void coefficients_from_view(kr::optimize::OptimizationResult& minimum, std::span<const double> units,
                            std::size_t offset) {
  const std::size_t p = units.size();
  for (std::size_t j = 0; j < p && offset + j < minimum.parameters.size(); ++j)
    minimum.parameters[offset + j] /= units[j];
  // The gradient goes the other way from the parameters: by the chain rule, the slope in the
  // original coefficient is u times the slope in the view's.
  if (minimum.final_gradient && minimum.final_gradient->size() >= offset + p)
    for (std::size_t j = 0; j < p; ++j) (*minimum.final_gradient)[offset + j] *= units[j];
}

std::vector<double> coefficients_to_view(std::span<const double> params, std::span<const double> units,
                                         std::size_t offset) {
  std::vector<double> out(params.begin(), params.end());
  for (std::size_t j = 0; j < units.size() && offset + j < out.size(); ++j) out[offset + j] *= units[j];
  return out;
}

// Looks for a cancel at rows 0, 32768, 65536 and so on, so even a short loop checks once. The
// caller should pass every row index, since a loop that skips those multiples would miss the
// check.
Result<void> poll_cancel_every_rows(std::size_t row) {
  constexpr std::size_t kRowsPerPoll = std::size_t{1} << 15;
  if (row % kRowsPerPoll == 0 && kr::platform::cancel::cancelled()) {
    return fail(kr::platform::cancel::cancelled_error());
  }
  return {};
}

}  // namespace kr::models::survival
