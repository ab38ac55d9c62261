#pragma once
// The residual error model of every PK likelihood and the policy for observations below
// the lower limit of quantification (LLOQ). A likelihood is the plain sum of
// observation_nll over its observations (no 0.5 ln 2pi per observation); its gradient is
// the sum of observation_nll_grad times the gradient of the prediction.
//
// Floors: predictions inside a power or a logarithm at 1e-30, censored probabilities at
// 1e-300 (so a censored term is at most 690.7755278982137); an Exponential observation
// prediction at or below 0 scores the constant penalty 1e12. Every floor is fmax, so a NaN
// yields the floor. An Exponential observation at or below 0 is refused where the data come
// in (check_log_scale_observations), unless it lies below the LLOQ and goes through the
// LLOQ policy; the penalty that would score it is a guard, never part of a reported value.
//
// Documented behaviour kept on purpose: a Proportional (or Combined without additive
// part) prediction of exactly 0 -- an oral model at t = 0 -- has variance 0 and a NaN
// term.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "core/error.hpp"

namespace kr::models::pk {

enum class ErrorKind : std::uint8_t { Additive = 0, Proportional = 1, Combined = 2, Exponential = 3, Power = 4 };

// One of five kinds; `a` is the first parameter of the kind (sigma, sigma_prop, sigma_add,
// sigma_exp, sigma_power), `b` the second (sigma_prop of Combined, exponent of Power).
struct ErrorModel {
  ErrorKind kind = ErrorKind::Additive;
  double a = 0.05;
  double b = 0.0;

  static ErrorModel additive(double sigma) { return {ErrorKind::Additive, sigma, 0.0}; }
  static ErrorModel proportional(double sigma_prop) { return {ErrorKind::Proportional, sigma_prop, 0.0}; }
  static ErrorModel combined(double sigma_add, double sigma_prop) {
    return {ErrorKind::Combined, sigma_add, sigma_prop};
  }
  static ErrorModel exponential(double sigma_exp) { return {ErrorKind::Exponential, sigma_exp, 0.0}; }
  static ErrorModel power(double sigma_power, double exponent) { return {ErrorKind::Power, sigma_power, exponent}; }

  // Every standard deviation finite and > 0, the exponent finite; first failure wins.
  Result<void> validate() const;
  // V(f); Exponential (which has none on the natural scale) gives sigma^2.
  double residual_variance(double f) const;
};

enum class LloqPolicy : std::uint8_t { Ignore = 0, ReplaceHalf = 1, Censored = 2 };

// Under the Exponential kind every observation is taken on the log scale, so each must be
// > 0 unless an LLOQ above it sends it down the LLOQ path:
// "<name>[m] = v is not > 0: the exponential error model takes the log of every observation",
// for the first such m, followed by " (set an lloq above it to treat it as censored)" where
// the caller takes an LLOQ. Other kinds pass.
Result<void> check_log_scale_observations(std::span<const double> y, const ErrorModel& em,
                                          const std::optional<double>& lloq, const char* name = "y",
                                          bool takes_lloq = true);

// The per-evaluation constants of the observation terms, built once and reused for
// every observation.
class ObservationScorer {
 public:
  ObservationScorer(const ErrorModel& em, std::optional<double> lloq, LloqPolicy policy);

  double term(double f, double y) const {
    if (has_lloq_ && lloq_ > y) {
      switch (policy_) {
        case LloqPolicy::Ignore: return 0.0;
        case LloqPolicy::ReplaceHalf:
          return em_.kind == ErrorKind::Exponential ? exp_term(f, half_, ln_half_) : var_term(f, half_);
        case LloqPolicy::Censored: return censored_term(f);
      }
    }
    if (em_.kind == ErrorKind::Exponential) return y <= 0.0 ? kPenalty : exp_term(f, y, std::log(y));
    return var_term(f, y);
  }

  double grad(double f, double y) const {
    if (has_lloq_ && lloq_ > y) {
      switch (policy_) {
        case LloqPolicy::Ignore: return 0.0;
        case LloqPolicy::ReplaceHalf:
          return em_.kind == ErrorKind::Exponential ? exp_grad(f, half_, ln_half_) : var_grad(f, half_);
        case LloqPolicy::Censored: return censored_grad(f);
      }
    }
    if (em_.kind == ErrorKind::Exponential) return y <= 0.0 ? 0.0 : exp_grad(f, y, std::log(y));
    return var_grad(f, y);
  }

  static constexpr double kPenalty = 1e12;

 private:
  // V(f) and dV/df.
  void variance(double f, double& v, double& dv) const;
  // The standard deviation sqrt(V(f)) and its derivative, formed without V: every term takes
  // them where V leaves the normal doubles (a scale below about 1e-154 or above 1e154 times the
  // prediction), whose 0 or inf gave NaN or inf terms and a subnormal V lost its digits.
  void spread(double f, double& s, double& ds) const;
  static bool normal_variance(double v) {
    return v >= std::numeric_limits<double>::min() && v <= std::numeric_limits<double>::max();
  }
  double var_term(double f, double y) const {
    const double r = y - f;
    if (em_.kind == ErrorKind::Additive) {  // V constant
      if (scaled_) return ln_sigma_ + 0.5 * (r / em_.a) * (r / em_.a);
      return half_ln_sigma2_ + 0.5 * r * r / sigma2_;
    }
    double v, dv;
    variance(f, v, dv);
    if (!normal_variance(v)) {
      double s, ds;
      spread(f, s, ds);
      const double z = r / s;
      return std::log(s) + 0.5 * z * z;
    }
    return 0.5 * std::log(v) + 0.5 * r * r / v;
  }
  double var_grad(double f, double y) const {
    if (em_.kind == ErrorKind::Additive && scaled_) return -(y - f) / em_.a / em_.a;
    double v, dv;
    variance(f, v, dv);
    const double r = y - f;
    if (!normal_variance(v)) {
      double s, ds;
      spread(f, s, ds);
      const double z = r / s;
      return (ds / s) * (1.0 - z * z) - z / s;
    }
    return 0.5 * (dv / v) * (1.0 - r * r / v) - r / v;
  }
  double exp_term(double f, double y, double ln_y) const {
    if (y <= 0.0 || f <= 0.0) return kPenalty;
    const double d = ln_y - std::log(f);
    if (scaled_) return 0.5 * (d / em_.a) * (d / em_.a) + ln_y + ln_sigma_;
    return 0.5 * d * d / sigma2_ + ln_y + ln_sigma_;
  }
  double exp_grad(double f, double y, double ln_y) const {
    if (y <= 0.0 || f <= 0.0) return 0.0;
    if (scaled_) return -(ln_y - std::log(f)) / em_.a / em_.a / f;
    return -(ln_y - std::log(f)) / (f * sigma2_);
  }
  double censored_z(double f, double& dz) const;
  double censored_term(double f) const;
  double censored_grad(double f) const;

  ErrorModel em_;
  bool has_lloq_ = false;
  double lloq_ = 0.0;
  LloqPolicy policy_ = LloqPolicy::Ignore;
  double sigma2_ = 0.0;
  double ln_sigma_ = 0.0;
  double half_ln_sigma2_ = 0.0;  // 0.5 ln(sigma^2), the log-variance term of Additive
  // sigma^2 leaves the normal range (sigma below about 1e-154 or above 1e154): 0 or inf would
  // give NaN terms (0 / 0, -inf + inf), so the Additive and Exponential terms divide by sigma
  // twice and take ln(sigma) instead of the square's
  bool scaled_ = false;
  double ln_lloq_ = 0.0;  // ln(max(lloq, 1e-30))
  double half_ = 0.0;
  double ln_half_ = 0.0;
};

// The term of one observation and its derivative in the prediction f.
double observation_nll(double f, double y, const ErrorModel& em, std::optional<double> lloq, LloqPolicy policy);
double observation_nll_grad(double f, double y, const ErrorModel& em, std::optional<double> lloq,
                            LloqPolicy policy);

}  // namespace kr::models::pk
