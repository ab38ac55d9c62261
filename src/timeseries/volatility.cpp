#include "timeseries/volatility.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/try.hpp"
#include "optimize/lbfgsb_optimizer.hpp"

namespace kr::timeseries {

namespace {

using optimize::Bound;

constexpr double kPenalty = 1e30;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMeanAbsNormal = 0.7978845608028654;  // E|z|, z standard normal
constexpr double kLogChi2Centre = 1.2703628454614782;  // -E ln(chi2_1)
constexpr double kLogChi2Var = 4.934802200544679;      // pi^2 / 2

bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

double mean_of(std::span<const double> v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// Squared deviations from the mean, summed and divided by n.
double population_variance(std::span<const double> v) {
  const double m = mean_of(v);
  double s = 0.0;
  for (double x : v) s += (x - m) * (x - m);
  return s / static_cast<double>(v.size());
}

std::vector<double> residuals(std::span<const double> ys, double mu) {
  std::vector<double> r(ys.size());
  for (std::size_t t = 0; t < ys.size(); ++t) r[t] = ys[t] - mu;
  return r;
}

Result<void> check_series(std::span<const double> ys) {
  if (ys.empty()) return fail(Error::validation("y must be non-empty"));
  if (!all_finite(ys)) return fail(Error::validation("y must be finite"));
  return {};
}

// Central differences of `eval`, coordinate by coordinate.
Result<std::vector<double>> central_gradient(const optimize::ObjectiveFunction& f, std::span<const double> x) {
  std::vector<double> g(x.size());
  std::vector<double> xp(x.begin(), x.end());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double s = 1e-8 * std::fmax(1.0, std::fabs(x[i]));
    xp[i] = x[i] + s;
    KR_TRY_ASSIGN(fp, f.eval(xp));
    xp[i] = x[i] - s;
    KR_TRY_ASSIGN(fm, f.eval(xp));
    xp[i] = x[i];
    g[i] = (fp - fm) / (2.0 * s);
  }
  return g;
}

// GARCH(1,1) (gjr false) or GJR-GARCH(1,1) (gjr true) with params (mu, omega, alpha, [gamma,] beta).
struct GarchParams {
  double mu, omega, alpha, gamma, beta;
};
GarchParams unpack(std::span<const double> p, bool gjr) {
  return gjr ? GarchParams{p[0], p[1], p[2], p[3], p[4]} : GarchParams{p[0], p[1], p[2], 0.0, p[3]};
}
double persistence(const GarchParams& p, bool gjr) { return gjr ? (p.alpha + p.beta) + 0.5 * p.gamma : p.alpha + p.beta; }

Result<LoglikPath> garch_family_loglik(std::span<const double> ys, std::span<const double> params, double limit,
                                       double min_var, bool gjr) {
  if (ys.empty()) return fail(Error::validation("y must be non-empty"));
  if (!gjr && !all_finite(ys)) return fail(Error::validation("y must be finite"));
  if (!all_finite(params)) return fail(Error::validation("params must be finite"));
  const GarchParams p = unpack(params, gjr);
  if (!gjr) {
    if (p.omega <= 0.0 || p.alpha < 0.0 || p.beta < 0.0)
      return fail(Error::validation("omega must be >0 and alpha/beta must be >=0"));
    if (!(limit > 0.0 && limit < 1.0)) return fail(Error::validation("alpha_beta_max must be finite and in (0,1)"));
    if (p.alpha + p.beta >= limit) return fail(Error::validation("alpha+beta violates alpha_beta_max"));
  } else {
    if (p.omega <= 0.0 || p.alpha < 0.0 || p.gamma < 0.0 || p.beta < 0.0)
      return fail(Error::validation("omega must be >0 and alpha/gamma/beta must be >=0"));
    if (persistence(p, true) >= limit) return fail(Error::validation("alpha + beta + gamma/2 violates persistence_max"));
  }
  const double floor_pos = std::fmax(min_var, 1e-12);
  const double floor_zero = std::fmax(min_var, 0.0);
  const auto rule = [&](double v) { return std::fmax(std::isfinite(v) && v > 0.0 ? v : floor_pos, floor_zero); };
  const std::vector<double> r = residuals(ys, p.mu);
  const double pers = persistence(p, gjr);
  const double g = 1.0 - pers > 1e-12 ? p.omega / (1.0 - pers) : population_variance(r);
  LoglikPath out;
  out.variance.resize(ys.size());
  double ll = 0.0;
  double h = rule(g);
  for (std::size_t t = 0; t < ys.size(); ++t) {
    if (t > 0) {
      const double rp = r[t - 1];
      double e = p.omega + p.alpha * rp * rp;
      if (gjr) e += p.gamma * rp * rp * (rp < 0.0 ? 1.0 : 0.0);
      h = rule(e + p.beta * h);
    }
    out.variance[t] = h;
    ll += -0.5 * (std::log(h) + kLn2Pi + r[t] * r[t] / h);
  }
  out.log_likelihood = ll;
  return out;
}

const char* garch_length_message(bool gjr) {
  return gjr ? "expected 5 params (mu, omega, alpha, gamma, beta)" : "expected 4 params (mu, omega, alpha, beta)";
}

}  // namespace

void GradientCache::put(std::span<const double> x, std::vector<double> gradient) {
  x_[next_].assign(x.begin(), x.end());
  gradient_[next_] = std::move(gradient);
  next_ = (next_ + 1) % kSlots;
}

const std::vector<double>* GradientCache::find(std::span<const double> x) const {
  for (std::size_t i = 0; i < kSlots; ++i)
    if (!x_[i].empty() && std::equal(x.begin(), x.end(), x_[i].begin(), x_[i].end())) return &gradient_[i];
  return nullptr;
}

Result<LoglikPath> garch11_loglik(std::span<const double> ys, std::span<const double> params, double alpha_beta_max,
                                  double min_var) {
  if (params.size() != 4) return fail(Error::validation(garch_length_message(false)));
  return garch_family_loglik(ys, params, alpha_beta_max, min_var, false);
}

Result<LoglikPath> gjr_garch11_loglik(std::span<const double> ys, std::span<const double> params,
                                      double persistence_max, double min_var) {
  if (params.size() != 5) return fail(Error::validation(garch_length_message(true)));
  return garch_family_loglik(ys, params, persistence_max, min_var, true);
}

Garch11Objective::Garch11Objective(std::vector<double> ys, double limit, double min_var, bool gjr)
    : ys_(std::move(ys)), limit_(limit), min_var_(min_var), gjr_(gjr), ys_finite_(all_finite(ys_)) {}

Result<void> Garch11Objective::check_length(std::span<const double> x) const {
  if (x.size() != (gjr_ ? 5U : 4U)) return fail(Error::validation(garch_length_message(gjr_)));
  return {};
}

bool Garch11Objective::analytic_point(std::span<const double> x) const {
  const GarchParams p = unpack(x, gjr_);
  return all_finite(x) && !(p.alpha < 0.0 || p.beta < 0.0 || (gjr_ && p.gamma < 0.0) || p.omega <= 0.0 ||
                            limit_ <= persistence(p, gjr_));
}

// At a point where both the log-likelihood and the analytic gradient are defined, one pass
// gives the value (exactly as garch_family_loglik computes it) and the gradient, which is
// kept for the gradient call that follows at the same point.
Result<double> Garch11Objective::eval(std::span<const double> x) const {
  KR_TRY(check_length(x));
  const bool loglik_defined = !ys_.empty() && (gjr_ || (ys_finite_ && limit_ > 0.0 && limit_ < 1.0));
  if (loglik_defined && analytic_point(x)) {
    double value = 0.0;
    cache_.put(x, value_and_gradient(x, &value));
    return -value;
  }
  auto ll = garch_family_loglik(ys_, x, limit_, min_var_, gjr_);
  return ll ? -ll->log_likelihood : kPenalty;
}

Result<std::vector<double>> Garch11Objective::gradient(std::span<const double> x) const {
  KR_TRY(check_length(x));
  if (const auto* kept = cache_.find(x)) return *kept;
  if (!analytic_point(x)) return central_gradient(*this, x);
  return value_and_gradient(x, nullptr);
}

std::vector<double> Garch11Objective::value_and_gradient(std::span<const double> x, double* value) const {
  const GarchParams p = unpack(x, gjr_);
  // Derivatives of h_t in the order (mu, omega, alpha, gamma, beta).
  const double floor_pos = std::fmax(min_var_, 1e-12);
  const double floor_zero = std::fmax(min_var_, 0.0);
  const double* ys = ys_.data();
  const double o = gjr_ ? 1.0 - persistence(p, true) : 1.0 - p.alpha - p.beta;
  double h = 0.0;
  double d[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  if (o > 1e-12) {
    h = std::fmax(p.omega / o, floor_pos);
    const double oo = p.omega / (o * o);
    d[1] = 1.0 / o;
    d[2] = oo;
    d[3] = gjr_ ? 0.5 * oo : 0.0;
    d[4] = oo;
  } else {
    h = std::fmax(population_variance(residuals(ys_, p.mu)), floor_pos);
  }
  double g[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  // The log-likelihood's own path (its start and variance rule), when the value is asked for.
  const double pers = persistence(p, gjr_);
  const auto rule = [&](double v) { return std::fmax(std::isfinite(v) && v > 0.0 ? v : floor_pos, floor_zero); };
  double h_ll = value == nullptr                 ? 0.0
                 : 1.0 - pers > 1e-12 ? rule(p.omega / (1.0 - pers))
                                      : rule(population_variance(residuals(ys_, p.mu)));
  double ll = 0.0;
  const std::size_t n = ys_.size();
  double rp = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    const double rt = ys[t] - p.mu;
    if (t > 0) {
      const double ind = gjr_ && rp < 0.0 ? 1.0 : 0.0;
      if (value != nullptr) {
        double e_ll = p.omega + p.alpha * rp * rp;
        if (gjr_) e_ll += p.gamma * rp * rp * ind;
        h_ll = rule(e_ll + p.beta * h_ll);
      }
      const double e = p.omega + p.alpha * rp * rp + (gjr_ ? p.gamma * rp * rp * ind : 0.0) + p.beta * h;
      if (e >= floor_zero) {
        d[0] = p.beta * d[0] - 2.0 * (p.alpha + p.gamma * ind) * rp;
        d[1] = 1.0 + p.beta * d[1];
        d[2] = rp * rp + p.beta * d[2];
        d[3] = ind * rp * rp + p.beta * d[3];
        d[4] = h + p.beta * d[4];
        h = e;
      } else {
        h = floor_zero;
        for (double& v : d) v = 0.0;
      }
    }
    if (value != nullptr) ll += -0.5 * (std::log(h_ll) + kLn2Pi + rt * rt / h_ll);
    const double inv_h = 1.0 / h;
    const double w = 0.5 * (inv_h - rt * rt * inv_h * inv_h);
    g[0] += w * d[0] - rt * inv_h;
    for (int k = 1; k < 5; ++k) g[k] += w * d[k];
    rp = rt;
  }
  if (value != nullptr) *value = ll;
  if (gjr_) return std::vector<double>{g[0], g[1], g[2], g[3], g[4]};
  return std::vector<double>{g[0], g[1], g[2], g[4]};
}

namespace {

Result<VolatilityFit> run_fit(const optimize::ObjectiveFunction& objective, std::vector<double> start,
                              const std::vector<Bound>& bounds, const VolatilityFitSettings& settings) {
  optimize::LbfgsbOptimizer opt;
  opt.max_iter = settings.max_iter;
  opt.tol = settings.tol;
  opt.m = settings.m;
  opt.smooth_bounds = settings.smooth_bounds;
  opt.line_search = optimize::LineSearchMode::Standard;
  KR_TRY_ASSIGN(res, opt.minimize(objective, start, bounds));
  VolatilityFit out;
  out.params = res.parameters;
  out.optimization = std::move(res);
  return out;
}

Result<VolatilityFit> garch_family_fit(std::span<const double> ys, const VolatilityFitSettings& settings, double limit,
                                       double min_var, bool gjr) {
  KR_TRY(check_series(ys));
  const double ybar = mean_of(ys);
  const double s2 = population_variance(ys);
  const std::size_t k = gjr ? 5 : 4;
  std::vector<double> start;
  if (settings.init_params) {
    start = *settings.init_params;
    if (start.size() != k) return fail(Error::validation(garch_length_message(gjr)));
  } else if (gjr) {
    start = {ybar, 0.1 * std::fmax(s2, 1e-12), 0.03, 0.05, 0.9};
  } else {
    start = {ybar, 0.1 * std::fmax(s2, 1e-12), 0.05, 0.9};
  }
  std::vector<Bound> bounds{{-kInf, kInf}, {1e-12, kInf}};
  for (std::size_t i = 2; i < k; ++i) bounds.emplace_back(0.0, 0.999999);
  Garch11Objective objective(std::vector<double>(ys.begin(), ys.end()), limit, min_var, gjr);
  KR_TRY_ASSIGN(fit, run_fit(objective, std::move(start), bounds, settings));
  KR_TRY_ASSIGN(ll, garch_family_loglik(ys, fit.params, limit, min_var, gjr));
  fit.conditional_variance = std::move(ll.variance);
  fit.log_likelihood = ll.log_likelihood;
  return fit;
}

double clamp50(double v) { return std::fmin(std::fmax(-50.0, v), 50.0); }

}  // namespace

Result<VolatilityFit> garch11_fit(std::span<const double> ys, const Garch11Config& config) {
  return garch_family_fit(ys, config, config.alpha_beta_max, config.min_var, false);
}

Result<VolatilityFit> gjr_garch11_fit(std::span<const double> ys, const GjrGarch11Config& config) {
  return garch_family_fit(ys, config, config.persistence_max, config.min_var, true);
}

// EGARCH(1,1), params (mu, omega, alpha, gamma, beta).
Result<LoglikPath> egarch11_loglik(std::span<const double> ys, std::span<const double> params) {
  if (params.size() != 5) return fail(Error::validation("expected 5 params (mu, omega, alpha, gamma, beta)"));
  if (ys.empty()) return fail(Error::validation("y must be non-empty"));
  if (!all_finite(params)) return fail(Error::validation("params must be finite"));
  const double mu = params[0], omega = params[1], alpha = params[2], gamma = params[3], beta = params[4];
  double l = std::fabs(1.0 - beta) > 1e-12 ? clamp50(omega / (1.0 - beta)) : clamp50(omega);
  LoglikPath out;
  out.variance.resize(ys.size());
  double ll = 0.0;
  for (std::size_t t = 0; t < ys.size(); ++t) {
    const double r = ys[t] - mu;
    const double h = std::fmax(std::exp(l), 1e-30);
    out.variance[t] = h;
    ll += -0.5 * (l + kLn2Pi + r * r / h);
    if (t + 1 < ys.size()) {
      const double z = r / std::sqrt(h);
      l = clamp50(beta * l + omega + alpha * (std::fabs(z) - kMeanAbsNormal) + gamma * z);
    }
  }
  out.log_likelihood = ll;
  return out;
}

// As for GARCH: where the log-likelihood is defined the value and the gradient come from
// one pass, and the gradient is kept for the call that follows at the same point.
Result<double> Egarch11Objective::eval(std::span<const double> x) const {
  if (x.size() != 5) return fail(Error::validation("expected 5 params (mu, omega, alpha, gamma, beta)"));
  if (!ys_.empty() && all_finite(x)) {
    double value = 0.0;
    cache_.put(x, value_and_gradient(x, &value));
    return -value;
  }
  auto ll = egarch11_loglik(ys_, x);
  return ll ? -ll->log_likelihood : kPenalty;
}

Result<std::vector<double>> Egarch11Objective::gradient(std::span<const double> x) const {
  if (x.size() != 5) return fail(Error::validation("expected 5 params (mu, omega, alpha, gamma, beta)"));
  if (const auto* kept = cache_.find(x)) return *kept;
  if (!all_finite(x)) return central_gradient(*this, x);
  return value_and_gradient(x, nullptr);
}

// The log-variance path of egarch11_loglik, step for step, carrying dl/d(mu, omega, alpha,
// gamma, beta); with `value`, also the log-likelihood.
std::vector<double> Egarch11Objective::value_and_gradient(std::span<const double> x, double* value) const {
  const double mu = x[0], omega = x[1], alpha = x[2], gamma = x[3], beta = x[4];
  const double o = 1.0 - beta;
  const bool o_ok = std::fabs(o) > 1e-12;
  const double l_raw = o_ok ? omega / o : omega;
  double l = clamp50(l_raw);
  double d[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  if (std::fabs(l_raw) <= 50.0) {
    d[1] = o_ok ? 1.0 / o : 1.0;
    d[4] = o_ok ? omega / (o * o) : 0.0;
  }
  double g[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  double ll = 0.0;
  const std::size_t n = ys_.size();
  for (std::size_t t = 0; t < n; ++t) {
    const double r = ys_[t] - mu;
    const double h = std::fmax(std::exp(l), 1e-30);
    const double q = r * r / h;
    if (value != nullptr) ll += -0.5 * (l + kLn2Pi + q);
    const double w = 0.5 * (1.0 - q);
    g[0] += w * d[0] - r / h;
    for (int k = 1; k < 5; ++k) g[k] += w * d[k];
    if (t + 1 == n) break;
    const double big_d = std::sqrt(h);
    const double z = r / big_d;
    const double gg = beta * l + omega + alpha * (std::fabs(z) - kMeanAbsNormal) + gamma * z;
    if (std::fabs(gg) <= 50.0) {
      const double s = z > 0.0 ? 1.0 : (z < 0.0 ? -1.0 : 0.0);
      const double hh = alpha * s + gamma;
      const double kk = beta - 0.5 * z * hh;
      d[0] = kk * d[0] - hh / big_d;
      d[1] = 1.0 + kk * d[1];
      d[2] = (std::fabs(z) - kMeanAbsNormal) + kk * d[2];
      d[3] = z + kk * d[3];
      d[4] = l + kk * d[4];
    } else {
      for (double& v : d) v = 0.0;
    }
    l = clamp50(gg);
  }
  if (value != nullptr) *value = ll;
  return std::vector<double>{g[0], g[1], g[2], g[3], g[4]};
}

Result<VolatilityFit> egarch11_fit(std::span<const double> ys, const Egarch11Config& config) {
  KR_TRY(check_series(ys));
  const double ybar = mean_of(ys);
  const double s2 = population_variance(ys);
  std::vector<double> start;
  if (config.init_params) {
    start = *config.init_params;
    if (start.size() != 5) return fail(Error::validation("expected 5 params (mu, omega, alpha, gamma, beta)"));
  } else {
    start = {ybar, (1.0 - 0.95) * std::log(std::fmax(s2, 1e-12)), 0.1, -0.05, 0.95};
  }
  const std::vector<Bound> bounds{{-kInf, kInf}, {-kInf, kInf}, {-kInf, kInf}, {-kInf, kInf}, {-0.999999, 0.999999}};
  Egarch11Objective objective(std::vector<double>(ys.begin(), ys.end()));
  KR_TRY_ASSIGN(fit, run_fit(objective, std::move(start), bounds, config));
  KR_TRY_ASSIGN(ll, egarch11_loglik(ys, fit.params));
  fit.conditional_variance = std::move(ll.variance);
  fit.log_likelihood = ll.log_likelihood;
  return fit;
}

// Stochastic volatility, params (mu, phi, sigma).
Result<SvLogChi2Objective::Loglik> SvLogChi2Objective::loglik(std::span<const double> params) const {
  if (params.size() != 3) return fail(Error::validation("expected 3 params (mu, phi, sigma)"));
  if (!all_finite(params)) return fail(Error::validation("params must be finite"));
  const double mu = params[0], phi = params[1], sigma = params[2];
  if (sigma <= 0.0) return fail(Error::validation("sigma must be > 0"));
  if (std::fabs(phi) >= 1.0) return fail(Error::validation("|phi| must be < 1"));
  if (!(std::isfinite(log_eps_) && log_eps_ >= 0.0)) return fail(Error::validation("log_eps must be finite and >=0"));
  const double s2 = sigma * sigma;
  double p0 = s2 / std::fmax(1.0 - phi * phi, 1e-12);
  if (!std::isfinite(p0) || p0 == 0.0) p0 = 1.0;
  KR_TRY_ASSIGN(model, KalmanModel::ar1(phi, s2, kLogChi2Var, 0.0, p0));
  std::vector<VectorXd> obs;
  obs.reserve(z_.size());
  for (double z : z_) obs.push_back(VectorXd::Constant(1, z - mu));
  KR_TRY_ASSIGN(ll, kalman_loglik(model, obs));
  return Loglik{std::move(model), ll, std::move(obs)};
}

Result<double> SvLogChi2Objective::eval(std::span<const double> x) const {
  if (x.size() != 3) return fail(Error::validation("expected 3 params (mu, phi, sigma)"));
  auto ll = loglik(x);
  return ll ? -ll->log_likelihood : kPenalty;
}

Result<SvLogChi2Fit> sv_logchi2_fit(std::span<const double> ys, const SvLogChi2Config& config) {
  KR_TRY(check_series(ys));
  if (!(std::isfinite(config.log_eps) && config.log_eps >= 0.0))
    return fail(Error::validation("log_eps must be finite and >=0"));
  std::vector<double> z(ys.size());
  for (std::size_t t = 0; t < ys.size(); ++t) z[t] = std::log(ys[t] * ys[t] + config.log_eps) + kLogChi2Centre;
  std::vector<double> start;
  if (config.init_params) {
    if (config.init_params->size() != 3) return fail(Error::validation("expected 3 params (mu, phi, sigma)"));
    const auto& ip = *config.init_params;
    start = {ip[0], ip[1], std::fmax(ip[2], 1e-6)};
  } else {
    start = {mean_of(z), 0.9, 0.2};
  }
  const std::vector<Bound> bounds{{-kInf, kInf}, {-0.999999, 0.999999}, {1e-6, kInf}};
  SvLogChi2Objective objective(std::move(z), config.log_eps);
  KR_TRY_ASSIGN(fit, run_fit(objective, std::move(start), bounds, config));
  KR_TRY_ASSIGN(at, objective.loglik(fit.params));
  KR_TRY_ASSIGN(filtered, kalman_filter(at.model, at.observations));
  KR_TRY_ASSIGN(smoothed, rts_smoother(at.model, filtered));
  SvLogChi2Fit out;
  out.mu = fit.params[0];
  out.phi = fit.params[1];
  out.sigma = fit.params[2];
  out.log_likelihood = at.log_likelihood;
  out.optimization = std::move(fit.optimization);
  out.smoothed_h.resize(ys.size());
  out.smoothed_sigma.resize(ys.size());
  for (std::size_t t = 0; t < ys.size(); ++t) {
    out.smoothed_h[t] = smoothed.smoothed_means[t](0) + out.mu;
    out.smoothed_sigma[t] = std::exp(0.5 * out.smoothed_h[t]);
  }
  return out;
}

}  // namespace kr::timeseries
