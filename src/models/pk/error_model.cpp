/*
 * Turns a prediction and an observation into a negative log-likelihood term and its slope in the
 * prediction, and refuses parameters or data such a term cannot take. The two free scoring
 * functions build an ObservationScorer, whose constructor derives squares and logs from the model;
 * its inline term and grad then call back here for the variance, the spread and the censored tail.
 * The scorer checks nothing itself, so validate and check_log_scale_observations belong before it.
 */
#include "models/pk/error_model.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "models/pk/checks.hpp"
#include "platform/number_text.hpp"

namespace kr::models::pk {

namespace {

constexpr double kFloor = 1e-30;
constexpr double kProbFloor = 1e-300;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt2Pi = 2.5066282746310007;

// Phi(z) = 0.5 erfc(-z / sqrt 2).
double normal_cdf(double z) { return 0.5 * std::erfc(-z / kSqrt2); }

}  // namespace

Result<void> check_log_scale_observations(std::span<const double> y, const ErrorModel& em,
                                          const std::optional<double>& lloq, const char* name, bool takes_lloq) {
  if (em.kind != ErrorKind::Exponential) return {};
  for (std::size_t m = 0; m < y.size(); ++m) {
    // The strict test mirrors the LLOQ branch of ObservationScorer::term: y = 0 passes with an
    // LLOQ of 0.1 but not with one of 0. A NaN fails both comparisons and is refused.
    if (y[m] > 0.0 || (lloq && *lloq > y[m])) continue;
    return fail(Error::validation(std::string(name) + "[" + std::to_string(m) + "] = " +
                                  kr::platform::plain_float(y[m]) +
                                  " is not > 0: the exponential error model takes the log of every observation" +
                                  (takes_lloq ? " (set an lloq above it to treat it as censored)" : "")));
  }
  return {};
}

Result<void> ErrorModel::validate() const {
  switch (kind) {
    case ErrorKind::Additive:
      if (!positive_finite(a)) return fail(Error::validation("sigma must be finite and > 0"));
      break;
    case ErrorKind::Proportional:
      if (!positive_finite(a)) return fail(Error::validation("sigma_prop must be finite and > 0"));
      break;
    case ErrorKind::Combined:
      if (!positive_finite(a)) return fail(Error::validation("sigma_add must be finite and > 0"));
      if (!positive_finite(b)) return fail(Error::validation("sigma_prop must be finite and > 0"));
      break;
    case ErrorKind::Exponential:
      if (!positive_finite(a)) return fail(Error::validation("sigma_exp must be finite and > 0"));
      break;
    case ErrorKind::Power:
      if (!positive_finite(a)) return fail(Error::validation("sigma_power must be finite and > 0"));
      // Zero and negative exponents are allowed: 0 gives the constant variance a^2, a negative one
      // a variance that falls as f grows.
      if (!std::isfinite(b)) return fail(Error::validation("power exponent must be finite"));
      break;
  }
  return {};
}

double ErrorModel::residual_variance(double f) const {
  switch (kind) {
    case ErrorKind::Additive:
    case ErrorKind::Exponential: return a * a;
    case ErrorKind::Proportional: return (a * f) * (a * f);
    case ErrorKind::Combined: return a * a + (b * f) * (b * f);
    case ErrorKind::Power: {
      const double s = a * std::pow(std::fmax(f, kFloor), b);
      return s * s;
    }
  }
  return a * a;
}

// Without an LLOQ, lloq_ is 0 and ln_half_ is -inf; neither is read, because term and grad test
// has_lloq_ first.
ObservationScorer::ObservationScorer(const ErrorModel& em, std::optional<double> lloq, LloqPolicy policy)
    : em_(em), has_lloq_(lloq.has_value()), lloq_(lloq.value_or(0.0)), policy_(policy) {
  sigma2_ = em.a * em.a;
  ln_sigma_ = std::log(em.a);
  half_ln_sigma2_ = 0.5 * std::log(sigma2_);
  // Written as a negation so that a NaN square also counts as out of range.
  scaled_ = !(sigma2_ >= std::numeric_limits<double>::min() && sigma2_ <= std::numeric_limits<double>::max());
  ln_lloq_ = std::log(std::fmax(lloq_, kFloor));
  half_ = lloq_ / 2.0;
  ln_half_ = std::log(half_);
}

void ObservationScorer::variance(double f, double& v, double& dv) const {
  switch (em_.kind) {
    case ErrorKind::Additive:
    case ErrorKind::Exponential:
      v = sigma2_;
      dv = 0.0;
      return;
    case ErrorKind::Proportional:
      v = sigma2_ * f * f;
      dv = 2.0 * sigma2_ * f;
      return;
    case ErrorKind::Combined:
      v = sigma2_ + em_.b * em_.b * f * f;
      dv = 2.0 * em_.b * em_.b * f;
      return;
    case ErrorKind::Power: {
      const double base = std::fmax(f, kFloor);
      const double s = em_.a * std::pow(base, em_.b);
      v = s * s;
      // Derivative of a^2 f^(2b): a = 0.1, b = 0.5, f = 4 give v = 0.04 and dv = 0.01.
      dv = 2.0 * em_.b * sigma2_ * std::pow(base, 2.0 * em_.b - 1.0);
      return;
    }
  }
}

void ObservationScorer::spread(double f, double& s, double& ds) const {
  switch (em_.kind) {
    case ErrorKind::Additive:
    case ErrorKind::Exponential:
      s = em_.a;
      ds = 0.0;
      return;
    case ErrorKind::Proportional:
      s = em_.a * std::fabs(f);
      ds = std::copysign(em_.a, f);
      return;
    case ErrorKind::Combined: {
      const double bf = em_.b * f;
      s = std::hypot(em_.a, bf);
      // The ratio bf / s stays within 1 in magnitude, so no square is formed: a = 3, b = 1, f = 4
      // give s = 5 and ds = 0.8.
      ds = em_.b * (bf / s);
      return;
    }
    case ErrorKind::Power: {
      const double base = std::fmax(f, kFloor);
      s = em_.a * std::pow(base, em_.b);
      ds = em_.b * (s / base);
      return;
    }
  }
}

// z of the censored probability and dz/df.
double ObservationScorer::censored_z(double f, double& dz) const {
  // The limit is compared on the log scale, z = ln(lloq / f) / a, so dz needs no variance term.
  if (em_.kind == ErrorKind::Exponential) {
    const double ff = std::fmax(f, kFloor);
    dz = -1.0 / (ff * em_.a);
    return (ln_lloq_ - std::log(ff)) / em_.a;
  }
  double v, dv;
  variance(f, v, dv);
  if (!normal_variance(v)) {
    double s, ds;
    spread(f, s, ds);
    const double z = (lloq_ - f) / s;
    dz = -(1.0 + z * ds) / s;
    return z;
  }
  const double s = std::sqrt(v);
  // Quotient rule with ds = dv / (2 s). Proportional, a = 0.5, lloq = 1, f = 2: v = 1, dv = 1, z =
  // -1, dz = -0.5.
  dz = ((lloq_ - f) * (-dv / (2.0 * s)) - s) / (s * s);
  return (lloq_ - f) / s;
}

double ObservationScorer::censored_term(double f) const {
  double dz;
  const double z = censored_z(f, dz);
  // The observed value plays no part, only that it lies below the limit; f equal to the LLOQ gives
  // z = 0 and a term of ln 2.
  return -std::log(std::fmax(normal_cdf(z), kProbFloor));
}

double ObservationScorer::censored_grad(double f) const {
  double dz;
  const double z = censored_z(f, dz);
  const double pdf = std::exp(-0.5 * z * z) / kSqrt2Pi;
  // Chain rule on -ln Phi(z). Far in the tail the floor keeps the division finite: at z = -40 the
  // density underflows to 0, so the slope is 0 while the term sits at its cap.
  return -(pdf / std::fmax(normal_cdf(z), kProbFloor)) * dz;
}

double observation_nll(double f, double y, const ErrorModel& em, std::optional<double> lloq, LloqPolicy policy) {
  // Each call repeats the constructor's logs; a loop over many observations gets the same values
  // from one shared scorer.
  return ObservationScorer(em, lloq, policy).term(f, y);
}

double observation_nll_grad(double f, double y, const ErrorModel& em, std::optional<double> lloq,
                            LloqPolicy policy) {
  return ObservationScorer(em, lloq, policy).grad(f, y);
}

}  // namespace kr::models::pk
