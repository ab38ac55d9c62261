#pragma once
// The exponential term of the log-link likelihoods and its first two derivatives.

#include <cmath>

namespace kr::models::regression {

// e^a, continued beyond the guard at a = 50 as its second-order Taylor expansion there, so
// that nothing overflows and value, slope and curvature stay one smooth convex function
// wherever a line search may step. A term clamped at e^700 was flat in value while its slope
// went on. The Poisson rows take it at eta; the Gamma rows at ln y - eta (y / mu) and the
// Tweedie rows at each power of mu over the dispersion, whose exponents are free of the
// response's unit: a fit of y c is the fit of y with the intercept moved by ln c.
inline constexpr double kExpGuard = 50.0;

struct ExpTerm {
  double m;
  double dm;
  double d2m;
};

inline ExpTerm exp_term(double a) noexcept {
  if (!(a > kExpGuard)) {
    const double e = std::exp(a);
    return {e, e, e};
  }
  const double e = std::exp(kExpGuard);
  const double d = a - kExpGuard;
  return {e * (1.0 + d + 0.5 * d * d), e * (1.0 + d), e};
}

}  // namespace kr::models::regression
