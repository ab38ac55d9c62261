#pragma once
// How a population parameter's random effect acts on it. Log-normal: p = theta exp(eta).
// Logit-normal between finite bounds L < U: p = L + (U - L) logistic(logit((theta - L)/(U - L)) + eta),
// which keeps every subject's value strictly inside (L, U).
//
// The generic estimators move the mean random effect m into theta on the same scale as the
// transform: theta exp(m) for a log-normal parameter and a shift of m on the logit scale for a
// logit-normal one, so that the individual values are unchanged by the move and a bounded
// population value never leaves its bounds.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"

namespace kr::pharma {

enum class TransformKind : std::uint8_t { LogNormal = 0, LogitNormal = 1 };

struct RandomEffectTransform {
  TransformKind kind = TransformKind::LogNormal;
  double lower = 0.0;  // LogitNormal only
  double upper = 0.0;

  static RandomEffectTransform log_normal() { return {}; }
  static RandomEffectTransform logit_normal(double lower, double upper) {
    return {TransformKind::LogitNormal, lower, upper};
  }
};

// theta_pop finite and > 0 ("theta_pop must be finite and > 0"); for LogitNormal finite bounds
// with lower < upper ("LogitNormal requires finite bounds with lower < upper") and
// lower < theta_pop < upper ("theta_pop=x must satisfy lower < theta_pop < upper for LogitNormal").
Result<void> validate_random_effect_transform(const RandomEffectTransform& transform, double theta_pop);

// The individual value of a parameter with population value theta and random effect eta.
// LogitNormal clamps (theta - L)/(U - L) into [1e-12, 1 - 1e-12] first.
double transformed_value(const RandomEffectTransform& transform, double theta, double eta);

// The population value after moving the mean random effect m into it: theta exp(m), or for
// LogitNormal L + (U - L) logistic(logit(p) + m) with p clamped as above and the logistic kept
// inside [1e-12, 1 - 1e-12], so the result lies strictly inside (L, U).
double recentred_theta(const RandomEffectTransform& transform, double theta, double m);

// The population value held inside the bounds a LogitNormal transform can express:
// [L + 1e-12 (U - L), U - 1e-12 (U - L)]; a LogNormal value unchanged.
double bounded_theta(const RandomEffectTransform& transform, double theta);

// The unbounded coordinate an optimiser works in, and back: ln theta and exp for LogNormal,
// logit((theta - L)/(U - L)) (clamped as above) and L + (U - L) logistic(x) for LogitNormal.
double free_coordinate(const RandomEffectTransform& transform, double theta);
double from_free_coordinate(const RandomEffectTransform& transform, double x);

// The transform of parameter k of a list that may be empty or shorter (log-normal then).
inline RandomEffectTransform transform_at(std::span<const RandomEffectTransform> transforms, std::size_t k) {
  return k < transforms.size() ? transforms[k] : RandomEffectTransform{};
}

}  // namespace kr::pharma
