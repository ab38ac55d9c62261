/*
 * Maps between a population value, a random effect and an optimiser's unbounded coordinate, on a
 * log scale or on a logit scale between two bounds. The logit paths pass theta through
 * clamped_fraction, so a theta on or outside a bound still gives a finite logit.
 */
#include "pharma/nlme/random_effect_transform.hpp"

#include <cmath>
#include <string>

#include "platform/number_text.hpp"

namespace kr::pharma {

namespace {

constexpr double kPLow = 1e-12;
constexpr double kPHigh = 0.999999999999;

// (theta - L)/(U - L) clamped into [1e-12, 1 - 1e-12]; NaN stays NaN.
double clamped_fraction(const RandomEffectTransform& tr, double theta) {
  const double p = (theta - tr.lower) / (tr.upper - tr.lower);
  // fmin and fmax drop a NaN operand, so without this test a NaN theta would come out as an
  // ordinary fraction of 1e-12.
  if (std::isnan(p)) return p;
  return std::fmin(kPHigh, std::fmax(kPLow, p));
}

// 1 / (1 + e^-z), evaluating exp only of a non-positive number.
double logistic(double z) {
  if (z >= 0.0) return 1.0 / (1.0 + std::exp(-z));
  const double e = std::exp(z);
  return e / (1.0 + e);
}

double logit(double p) { return std::log(p / (1.0 - p)); }

}  // namespace

Result<void> validate_random_effect_transform(const RandomEffectTransform& tr, double theta_pop) {
  if (!(std::isfinite(theta_pop) && theta_pop > 0.0)) {
    return fail(Error::validation("theta_pop must be finite and > 0"));
  }
  // A log-normal transform leaves before the bounds are looked at, so its default bounds of 0 and
  // 0 are accepted.
  if (tr.kind == TransformKind::LogNormal) return {};
  if (!(std::isfinite(tr.lower) && std::isfinite(tr.upper) && tr.lower < tr.upper)) {
    return fail(Error::validation("LogitNormal requires finite bounds with lower < upper"));
  }
  if (!(tr.lower < theta_pop && theta_pop < tr.upper)) {
    return fail(Error::validation("theta_pop=" + kr::platform::plain_float(theta_pop) +
                                  " must satisfy lower < theta_pop < upper for LogitNormal"));
  }
  return {};
}

double transformed_value(const RandomEffectTransform& tr, double theta, double eta) {
  if (tr.kind == TransformKind::LogNormal) return theta * std::exp(eta);
  // With bounds 0 and 10, theta 5 and eta 1, the fraction 0.5 has logit 0, logistic(1) is about
  // 0.731 and the value is about 7.31.
  const double z = logit(clamped_fraction(tr, theta)) + eta;
  return tr.lower + (tr.upper - tr.lower) * logistic(z);
}

double recentred_theta(const RandomEffectTransform& tr, double theta, double m) {
  if (tr.kind == TransformKind::LogNormal) return theta * std::exp(m);
  const double s = logistic(logit(clamped_fraction(tr, theta)) + m);
  // The second clamp matters for a large shift: at m = 50 the logistic rounds to 1 and the result
  // would be the upper bound itself.
  return tr.lower + (tr.upper - tr.lower) * std::fmin(kPHigh, std::fmax(kPLow, s));
}

double bounded_theta(const RandomEffectTransform& tr, double theta) {
  if (tr.kind == TransformKind::LogNormal) return theta;
  if (std::isnan(theta)) return theta;
  const double w = tr.upper - tr.lower;
  return std::fmin(tr.lower + kPHigh * w, std::fmax(tr.lower + kPLow * w, theta));
}

double free_coordinate(const RandomEffectTransform& tr, double theta) {
  if (tr.kind == TransformKind::LogNormal) return std::log(theta);
  return logit(clamped_fraction(tr, theta));
}

// Undoes free_coordinate for a theta whose fraction lies inside the clamped range; one beyond it
// comes back at the clamp's end.
double from_free_coordinate(const RandomEffectTransform& tr, double x) {
  if (tr.kind == TransformKind::LogNormal) return std::exp(x);
  return tr.lower + (tr.upper - tr.lower) * logistic(x);
}

}  // namespace kr::pharma
