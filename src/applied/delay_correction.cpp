#include "applied/delay_correction.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace kr::applied {

namespace {

// Negative log-likelihood of rate lambda over the buckets (the mass beyond the last
// bound takes no part).
double bucket_nll(std::span<const LagBucket> buckets, double lambda) {
  double sum = 0.0;
  double lower = 0.0;
  for (const LagBucket& b : buckets) {
    if (b.weight > 0.0) {
      const double mass = std::exp(-lambda * lower) - std::exp(-lambda * b.upper);
      sum += b.weight * std::log(std::fmax(mass, 1e-12));
    }
    lower = b.upper;
  }
  return -sum;
}

}  // namespace

Result<DelayCorrectionModel> DelayCorrectionModel::make(double lambda, std::optional<double> lambda_se) {
  if (!(std::isfinite(lambda) && lambda > 0.0)) return fail(Error::validation("lambda must be finite and > 0"));
  if (lambda_se && !(std::isfinite(*lambda_se) && *lambda_se >= 0.0))
    return fail(Error::validation("lambda_se must be finite and >= 0"));
  return DelayCorrectionModel(lambda, lambda_se);
}

Result<DelayCorrectionModel> DelayCorrectionModel::fit_from_weighted_lag_buckets(std::span<const LagBucket> buckets) {
  if (buckets.empty()) return fail(Error::validation("lag buckets must be non-empty"));
  double previous = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const LagBucket& b = buckets[i];
    if (!(std::isfinite(b.upper) && b.upper > previous))
      return fail(Error::validation("bucket " + std::to_string(i) +
                                    " upper bound must be finite and strictly increasing"));
    if (!(std::isfinite(b.weight) && b.weight >= 0.0))
      return fail(Error::validation("bucket " + std::to_string(i) + " weight must be finite and >= 0"));
    previous = b.upper;
    total += b.weight;
  }
  if (!(total > 0.0)) return fail(Error::validation("lag buckets must contain at least one observation"));

  // Four passes of 256 points over u = log(lambda): [-12, 6], then one previous step on
  // either side of the best point. Only a strictly smaller value moves the best point.
  double best_u = 0.0;
  double best = std::numeric_limits<double>::infinity();
  double step = 18.0 / 255.0;
  for (int k = 0; k < 256; ++k) {
    const double u = -12.0 + static_cast<double>(k) * step;
    const double v = bucket_nll(buckets, std::exp(u));
    if (v < best) {
      best = v;
      best_u = u;
    }
  }
  for (int pass = 1; pass < 4; ++pass) {
    const double lo = best_u - step;
    const double hi = best_u + step;
    const double fine = (hi - lo) / 255.0;
    for (int k = 0; k < 256; ++k) {
      const double u = lo + static_cast<double>(k) * fine;
      const double v = bucket_nll(buckets, std::exp(u));
      if (v < best) {
        best = v;
        best_u = u;
      }
    }
    step = fine;
  }
  if (!std::isfinite(best)) return fail(Error::computation("failed to fit delay correction model from lag buckets"));

  const double lambda = std::exp(best_u);
  if (!(std::isfinite(lambda) && lambda > 0.0)) return fail(Error::validation("lambda must be finite and > 0"));
  const double curvature =
      (bucket_nll(buckets, std::exp(best_u - 0.001)) - 2.0 * best + bucket_nll(buckets, std::exp(best_u + 0.001))) /
      1e-6;
  std::optional<double> se;
  if (curvature > 1e-12 && std::isfinite(curvature)) {
    se = lambda * std::sqrt(1.0 / curvature);
    if (!std::isfinite(*se)) return fail(Error::validation("lambda_se must be finite and >= 0"));
  }
  return DelayCorrectionModel(lambda, se);
}

double DelayCorrectionModel::observed_fraction(double t) const noexcept {
  return std::fmin(1.0, std::fmax(0.0, 1.0 - std::exp(-lambda_ * t)));
}

Result<std::pair<double, double>> DelayCorrectionModel::correct(double observed_count, double window) const {
  if (!(std::isfinite(observed_count) && observed_count >= 0.0))
    return fail(Error::validation("observed_count must be finite and >= 0"));
  if (!(std::isfinite(window) && window >= 0.0)) return fail(Error::validation("window_days must be finite and >= 0"));
  const Error no_fraction = Error::validation("window_days must be > 0 so that an observed fraction exists");
  if (window == 0.0) return fail(no_fraction);
  const double e = std::exp(-lambda_ * window);
  const double f = std::fmin(1.0, std::fmax(0.0, 1.0 - e));
  if (f <= 0.0) return fail(no_fraction);
  const double corrected = observed_count / f;
  const double se_lambda = lambda_se_.value_or(0.0);
  // The lambda term as (slope * se_lambda)^2, not slope^2 * se_lambda^2: a rate near 1e300
  // with its error makes the slope 0 and the squared error inf (and a rate near 1e-300 the
  // other way round), whose product is NaN where the term is finite.
  const double slope = observed_count * window * e / (f * f);
  const double spread = slope * se_lambda;
  const double se = std::sqrt(observed_count / (f * f) + spread * spread);
  return std::pair{corrected, se};
}

}  // namespace kr::applied
