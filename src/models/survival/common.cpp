#include "models/survival/common.hpp"

#include <cmath>

#include <boost/math/special_functions/gamma.hpp>

namespace kr::models::survival {

namespace {

using QuietPolicy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::errno_on_error>,
    boost::math::policies::evaluation_error<boost::math::policies::errno_on_error>,
    boost::math::policies::promote_double<false>>;

}  // namespace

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

double normal_upper_tail(double z) noexcept { return 0.5 * std::erfc(z / kSqrt2); }
double normal_lower_tail(double z) noexcept { return 0.5 * std::erfc(-z / kSqrt2); }
double normal_density(double z) noexcept { return kInvSqrt2Pi * std::exp(-0.5 * z * z); }

double chi2_upper_tail(double chi2, double df) noexcept {
  if (!(chi2 > 0.0)) return 1.0;
  if (std::isinf(chi2)) return 0.0;
  return 1.0 - boost::math::gamma_p(df / 2.0, chi2 / 2.0, QuietPolicy());
}

std::string decimal_u128(unsigned __int128 value) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return out;
}

std::string beta_name(std::size_t zero_based) { return "beta" + std::to_string(zero_based + 1); }

}  // namespace kr::models::survival
