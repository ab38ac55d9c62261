/*
 * Evaluates a hierarchical normal model of school effects with known standard errors, as a
 * negative log density and its gradient. make checks the data and precomputes the precisions that
 * every later evaluation reads. The parameter vector is mu, tau, then one effect per school, and
 * centred_ decides whether those effects are the school means themselves or standardised values
 * scaled by tau. nll and grad_nll check the length, then either work in the non-centred form or
 * pass the vector to centred_nll and centred_grad. Normalising constants are dropped, so only
 * differences in value carry meaning.
 */
#include "models/eight_schools/eight_schools.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/try.hpp"
#include "platform/number_text.hpp"

namespace kr::models::eight_schools {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool positive_finite(double v) noexcept { return std::isfinite(v) && v > 0.0; }

}  // namespace

// Checks run before anything is stored, so a failure returns an error and no half-built model.
// Lengths are compared first, because later loops index y and the precisions with the same j.
Result<EightSchoolsModel> EightSchoolsModel::make(std::vector<double> y, std::vector<double> sigma,
                                                  double prior_mu_sigma, double prior_tau_scale, bool centred) {
  using kr::platform::plain_float;
  if (y.size() != sigma.size()) {
    return fail(Error::validation("y and sigma must have the same length, got " + std::to_string(y.size()) + " and " +
                                  std::to_string(sigma.size())));
  }
  if (y.empty()) return fail(Error::validation("y and sigma must hold at least one school"));
  for (const double v : y) {
    if (!std::isfinite(v)) return fail(Error::validation("y must contain only finite values"));
  }
  for (std::size_t j = 0; j < sigma.size(); ++j) {
    if (!positive_finite(sigma[j])) {
      return fail(Error::validation("sigma[" + std::to_string(j) + "] must be finite and > 0, got " +
                                    plain_float(sigma[j])));
    }
  }
  if (!positive_finite(prior_mu_sigma)) {
    return fail(Error::validation("prior_mu_sigma must be finite and > 0, got " + plain_float(prior_mu_sigma)));
  }
  if (!positive_finite(prior_tau_scale)) {
    return fail(Error::validation("prior_tau_scale must be finite and > 0, got " + plain_float(prior_tau_scale)));
  }
  EightSchoolsModel m;
  m.precision_.reserve(sigma.size());
  // This must come before sigma is moved away below. For sigma = 3 the stored precision is 1/9.
  for (const double s : sigma) m.precision_.push_back(1.0 / (s * s));
  m.y_ = std::move(y);
  m.sigma_ = std::move(sigma);
  m.prior_mu_sigma_ = prior_mu_sigma;
  m.prior_tau_scale_ = prior_tau_scale;
  m.centred_ = centred;
  return m;
}

std::vector<std::string> EightSchoolsModel::parameter_names() const {
  std::vector<std::string> names{"mu", "tau"};
  // The name tells the two forms apart: theta holds a school's mean, theta_raw the standardised
  // value. Indices count from 0.
  const char* effect = centred_ ? "theta[" : "theta_raw[";
  for (std::size_t j = 0; j < y_.size(); ++j) names.push_back(effect + std::to_string(j) + "]");
  return names;
}

std::vector<double> EightSchoolsModel::parameter_init() const {
  std::vector<double> init(dim(), 0.0);
  // tau starts at 1 because the centred form divides by it and rejects 0; mu and the effects start
  // at 0.
  init[1] = 1.0;
  return init;
}

kr::core::Bounds EightSchoolsModel::parameter_bounds() const {
  kr::core::Bounds b(dim(), {-kInf, kInf});
  // The bound is the same for both forms, though they treat 0 itself differently: the non-centred
  // nll accepts it, the centred one returns an error.
  b[1] = {0.0, kInf};
  return b;
}

Result<void> EightSchoolsModel::check_length(std::span<const double> x) const {
  if (x.size() != dim()) {
    return fail(Error::validation("expected " + std::to_string(dim()) + " parameters, got " + std::to_string(x.size())));
  }
  return {};
}

Result<double> EightSchoolsModel::nll(std::span<const double> x) const {
  // The length check has to come before x[0] and x[1] are read, and it also covers centred_nll,
  // which does not repeat it.
  KR_TRY(check_length(x));
  const double mu = x[0];
  const double tau = x[1];
  if (centred_) return centred_nll(x);
  // The lower bound 0 is part of the support: the non-centred density is continuous there
  // (the schools' effects collapse onto mu), so a profile or a fit may reach it.
  if (!(std::isfinite(tau) && tau >= 0.0)) {
    return fail(Error::validation("tau must be finite and >= 0, got " + kr::platform::plain_float(tau)));
  }
  const std::span<const double> raw = x.subspan(2);
  double like = 0.0;
  for (std::size_t j = 0; j < y_.size(); ++j) {
    // The school's mean is rebuilt as mu + tau * raw. With y = 10, mu = 4, tau = 2 and raw = 1.5
    // the residual is 3, and a sigma of 3 makes the term 0.5 * 9 / 9 = 0.5.
    const double r = y_[j] - (tau * raw[j] + mu);
    like += 0.5 * (r * r) * precision_[j];
  }
  double prior_raw = 0.0;
  for (const double t : raw) prior_raw += 0.5 * t * t;
  const double zm = mu / prior_mu_sigma_;
  const double zt = tau / prior_tau_scale_;
  // mu has a normal prior around 0 and tau a half-Cauchy prior, whose negative log is ln(1 + (tau
  // / scale)^2). No ln tau term appears because the raw effects are standard normal whatever tau
  // is.
  return like + prior_raw + 0.5 * zm * zm + std::log(1.0 + zt * zt);
}

Result<std::vector<double>> EightSchoolsModel::grad_nll(std::span<const double> x) const {
  KR_TRY(check_length(x));
  const double mu = x[0];
  const double tau = x[1];
  if (centred_) return centred_grad(x);
  std::vector<double> g(dim(), 0.0);
  double d_mu = mu / (prior_mu_sigma_ * prior_mu_sigma_);
  // Derivative of the half-Cauchy term, multiplied through by scale^2. At tau = 5 and scale = 5 it
  // is 10 / 50 = 0.2.
  double d_tau = (tau + tau) / (tau * tau + prior_tau_scale_ * prior_tau_scale_);
  for (std::size_t j = 0; j < y_.size(); ++j) {
    const double t = x[2 + j];
    const double r = y_[j] - (tau * t + mu);
    // The residual falls by 1 per unit of mu, by t per unit of tau and by tau per unit of t, which
    // gives the three updates. For the residual of 3 above, with t = 1.5, they are -1/3 to d_mu,
    // -0.5 to d_tau and 1.5 - 2/3 for the effect.
    d_mu -= r * precision_[j];
    d_tau -= r * t * precision_[j];
    g[2 + j] = t - r * tau * precision_[j];
  }
  g[0] = d_mu;
  g[1] = d_tau;
  return g;
}

// Centred: sum_j [0.5 (y_j - theta_j)^2 / sigma_j^2 + 0.5 ((theta_j - mu) / tau)^2 + ln tau]
// plus the priors of mu and tau; tau = 0 is outside the support (the effects' density is a
// point mass there).
Result<double> EightSchoolsModel::centred_nll(std::span<const double> x) const {
  const double mu = x[0];
  const double tau = x[1];
  if (!(std::isfinite(tau) && tau > 0.0)) {
    return fail(Error::validation("tau must be finite and > 0, got " + kr::platform::plain_float(tau)));
  }
  double total = 0.0;
  for (std::size_t j = 0; j < y_.size(); ++j) {
    const double r = y_[j] - x[2 + j];
    const double u = (x[2 + j] - mu) / tau;
    total += 0.5 * (r * r) * precision_[j] + 0.5 * u * u;
  }
  const double zm = mu / prior_mu_sigma_;
  const double zt = tau / prior_tau_scale_;
  // The n ln tau term is the normaliser of the effects' density, which depends on tau here. At
  // matching points the centred value therefore exceeds the non-centred one by exactly this
  // amount, so the two are not directly comparable.
  return total + static_cast<double>(y_.size()) * std::log(tau) + 0.5 * zm * zm + std::log(1.0 + zt * zt);
}

Result<std::vector<double>> EightSchoolsModel::centred_grad(std::span<const double> x) const {
  const double mu = x[0];
  const double tau = x[1];
  if (!(std::isfinite(tau) && tau > 0.0)) {
    return fail(Error::validation("tau must be finite and > 0, got " + kr::platform::plain_float(tau)));
  }
  std::vector<double> g(dim(), 0.0);
  double d_mu = mu / (prior_mu_sigma_ * prior_mu_sigma_);
  // The first part is the derivative of n ln tau, the second that of the half-Cauchy prior; the
  // loop then subtracts d^2 / tau^3 for each school.
  double d_tau = static_cast<double>(y_.size()) / tau + (tau + tau) / (tau * tau + prior_tau_scale_ * prior_tau_scale_);
  const double inv_tau2 = 1.0 / (tau * tau);
  for (std::size_t j = 0; j < y_.size(); ++j) {
    const double d = x[2 + j] - mu;
    d_mu -= d * inv_tau2;
    d_tau -= d * d * inv_tau2 / tau;
    // The data pull the effect toward y and the prior pulls it toward mu. With y = 10, effect 7,
    // mu = 4, tau = 2 and sigma = 3 this is -3/9 + 3/4, about 0.417.
    g[2 + j] = -(y_[j] - x[2 + j]) * precision_[j] + d * inv_tau2;
  }
  g[0] = d_mu;
  g[1] = d_tau;
  return g;
}

}  // namespace kr::models::eight_schools
