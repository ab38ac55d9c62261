#include "timeseries/volatility.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "core/try.hpp"
#include "optimize/lbfgsb_optimizer.hpp"
#include "optimize/newton_polish.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"
#include "platform/pool.hpp"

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

// A sum of logarithms of positive values, fed one at a time: the logarithms are taken of
// products of eight consecutive values (a product that leaves the normal range is taken value by
// value), so a value costs a multiplication instead of a logarithm; each product carries at most
// seven roundings, below 1e-15 of its logarithm. Logarithms known already are added as they come.
class LogSum {
 public:
  void add(double x) {
    chunk_[k_++] = x;
    if (k_ == kChunk) flush();
  }
  void add_log(double l) { sum_ += l; }
  double total() {
    flush();
    return sum_;
  }

 private:
  static constexpr int kChunk = 8;
  void flush() {
    if (k_ == 0) return;
    double prod = chunk_[0];
    for (int i = 1; i < k_; ++i) prod *= chunk_[i];
    if (std::isnormal(prod)) {
      sum_ += std::log(prod);
    } else {
      for (int i = 0; i < k_; ++i) sum_ += std::log(chunk_[i]);
    }
    k_ = 0;
  }
  double chunk_[kChunk] = {};
  int k_ = 0;
  double sum_ = 0.0;
};

// The Gaussian log-likelihood -0.5 (sum ln h_t + n ln 2 pi + sum r_t^2 / h_t) of a variance
// path, fed one step at a time, its logarithms summed by LogSum. The log-likelihood routines and
// the objectives all sum through this one type, so an objective's value equals its routine's bit
// for bit.
class GaussianLoglikSum {
 public:
  // Step with variance h (or log-variance l = ln h) and squared standardised residual q.
  void add_variance(double h, double q) {
    log_sum_.add(h);
    q_sum_ += q;
    ++n_;
  }
  void add_log_variance(double l, double q) {
    log_sum_.add_log(l);
    q_sum_ += q;
    ++n_;
  }
  double total() { return -0.5 * ((log_sum_.total() + static_cast<double>(n_) * kLn2Pi) + q_sum_); }

 private:
  LogSum log_sum_;
  std::size_t n_ = 0;
  double q_sum_ = 0.0;
};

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

// The persistence limit and the variance floor, both user settings.
Result<void> check_settings(double limit, double min_var, bool gjr) {
  // GARCH keeps alpha + beta inside (0, 1); a GJR limit of 1 or more only weakens the bound, but
  // a NaN one made every comparison false and so bounded nothing.
  if (gjr ? std::isnan(limit) : !(limit > 0.0 && limit < 1.0))
    return fail(Error::validation(gjr ? "persistence_max must not be NaN" : "alpha_beta_max must be finite and in (0,1)"));
  if (!(std::isfinite(min_var) && min_var >= 0.0)) return fail(Error::validation("min_var must be finite and >= 0"));
  return {};
}

// The checks of a point of garch_family_loglik, the series' own aside.
Result<void> check_garch_point(std::span<const double> params, double limit, double min_var, bool gjr) {
  if (!all_finite(params)) return fail(Error::validation("params must be finite"));
  const GarchParams p = unpack(params, gjr);
  KR_TRY(check_settings(limit, min_var, gjr));
  if (!gjr) {
    if (p.omega <= 0.0 || p.alpha < 0.0 || p.beta < 0.0)
      return fail(Error::validation("omega must be >0 and alpha/beta must be >=0"));
    if (p.alpha + p.beta >= limit) return fail(Error::validation("alpha+beta violates alpha_beta_max"));
  } else {
    if (p.omega <= 0.0 || p.alpha < 0.0 || p.gamma < 0.0 || p.beta < 0.0)
      return fail(Error::validation("omega must be >0 and alpha/gamma/beta must be >=0"));
    if (persistence(p, true) >= limit) return fail(Error::validation("alpha + beta + gamma/2 violates persistence_max"));
  }
  return {};
}

// The variance path of a checked point, visit(t, h_t) at each step, and its log-likelihood.
template <class Visit>
double garch_variance_path(std::span<const double> ys, const GarchParams& p, double min_var, bool gjr, Visit&& visit) {
  const double floor_pos = std::fmax(min_var, 1e-12);
  const double floor_zero = std::fmax(min_var, 0.0);
  const auto rule = [&](double v) { return std::fmax(std::isfinite(v) && v > 0.0 ? v : floor_pos, floor_zero); };
  const double pers = persistence(p, gjr);
  const double g = 1.0 - pers > 1e-12 ? p.omega / (1.0 - pers) : population_variance(residuals(ys, p.mu));
  GaussianLoglikSum ll;
  double h = rule(g);
  double rp = 0.0;
  for (std::size_t t = 0; t < ys.size(); ++t) {
    if (t > 0) {
      double e = p.omega + p.alpha * rp * rp;
      if (gjr) e += p.gamma * rp * rp * (rp < 0.0 ? 1.0 : 0.0);
      h = rule(e + p.beta * h);
    }
    visit(t, h);
    const double r = ys[t] - p.mu;
    ll.add_variance(h, r * r * (1.0 / h));
    rp = r;
  }
  return ll.total();
}

Result<LoglikPath> garch_family_loglik(std::span<const double> ys, std::span<const double> params, double limit,
                                       double min_var, bool gjr) {
  if (ys.empty()) return fail(Error::validation("y must be non-empty"));
  if (!gjr && !all_finite(ys)) return fail(Error::validation("y must be finite"));
  KR_TRY(check_garch_point(params, limit, min_var, gjr));
  LoglikPath out;
  out.variance.resize(ys.size());
  out.log_likelihood = garch_variance_path(ys, unpack(params, gjr), min_var, gjr,
                                           [&](std::size_t t, double h) { out.variance[t] = h; });
  return out;
}

const char* garch_length_message(bool gjr) {
  return gjr ? "expected 5 params (mu, omega, alpha, gamma, beta)" : "expected 4 params (mu, omega, alpha, beta)";
}

}  // namespace

void GradientCache::put(std::span<const double> x, std::vector<double> gradient, double value) {
  x_[next_].assign(x.begin(), x.end());
  gradient_[next_] = std::move(gradient);
  value_[next_] = value;
  next_ = (next_ + 1) % kSlots;
}

const std::vector<double>* GradientCache::find(std::span<const double> x) const {
  for (std::size_t i = 0; i < kSlots; ++i)
    if (!x_[i].empty() && std::equal(x.begin(), x.end(), x_[i].begin(), x_[i].end())) return &gradient_[i];
  return nullptr;
}

const double* GradientCache::find_value(std::span<const double> x) const {
  const std::vector<double>* g = find(x);
  return g == nullptr ? nullptr : &value_[static_cast<std::size_t>(g - gradient_.data())];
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
  // A pass over 10^7 values takes tens of milliseconds, and a line search may make a dozen.
  if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  const bool loglik_defined = !ys_.empty() && (gjr_ || (ys_finite_ && limit_ > 0.0 && limit_ < 1.0));
  if (loglik_defined && analytic_point(x)) {
    if (const double* kept = cache_.find_value(x)) return *kept;
    double value = 0.0;
    std::vector<double> g = value_and_gradient(x, &value);
    cache_.put(x, std::move(g), -value);
    return -value;
  }
  auto ll = garch_family_loglik(ys_, x, limit_, min_var_, gjr_);
  return ll ? -ll->log_likelihood : kPenalty;
}

double Garch11Objective::value_only(std::span<const double> x) const {
  // As in eval, a pass over 10^7 values is not begun once a cancel is requested.
  if (platform::cancel::cancelled()) return kPenalty;
  if (ys_.empty() || (!gjr_ && !ys_finite_) || !check_garch_point(x, limit_, min_var_, gjr_)) return kPenalty;
  return -garch_variance_path(ys_, unpack(x, gjr_), min_var_, gjr_, [](std::size_t, double) {});
}

Result<std::vector<double>> Garch11Objective::gradient(std::span<const double> x) const {
  KR_TRY(check_length(x));
  if (const auto* kept = cache_.find(x)) return *kept;
  if (!analytic_point(x)) return central_gradient(*this, x);
  return value_and_gradient(x, nullptr);
}

namespace {

// The gradient's forward pass from h_1 and its derivatives d (mu, omega, alpha, gamma, beta),
// with the carried numbers in locals so that the recursion stays in registers. While
// `shared` holds, the steps also feed `ll`; it turns false where the log-likelihood's
// variance rule would part from this path.
template <bool Gjr>
void garch_gradient_pass(std::span<const double> ys, const GarchParams& p, double floor_zero, double h,
                         const double (&d)[5], bool& shared, GaussianLoglikSum& ll_out, double (&g)[5]) {
  GaussianLoglikSum ll = ll_out;  // a local copy, whose sums can stay in registers
  double d0 = d[0], d1 = d[1], d2 = d[2], d3 = d[3], d4 = d[4];
  double g0 = 0.0, g1 = 0.0, g2 = 0.0, g3 = 0.0, g4 = 0.0;
  double rp = 0.0;
  for (std::size_t t = 0; t < ys.size(); ++t) {
    const double rt = ys[t] - p.mu;
    if (t > 0) {
      const double ind = Gjr && rp < 0.0 ? 1.0 : 0.0;
      const double e = p.omega + p.alpha * rp * rp + (Gjr ? p.gamma * rp * rp * ind : 0.0) + p.beta * h;
      if (e >= floor_zero) {
        d0 = p.beta * d0 - 2.0 * (p.alpha + p.gamma * ind) * rp;
        d1 = 1.0 + p.beta * d1;
        d2 = rp * rp + p.beta * d2;
        if (Gjr) d3 = ind * rp * rp + p.beta * d3;
        d4 = h + p.beta * d4;
        h = e;
      } else {
        h = floor_zero;
        d0 = d1 = d2 = d3 = d4 = 0.0;
      }
      shared = shared && e > 0.0 && e >= floor_zero && std::isfinite(e);
    }
    const double inv_h = 1.0 / h;
    const double q = rt * rt * inv_h;
    if (shared) ll.add_variance(h, q);
    const double w = 0.5 * (inv_h - q * inv_h);
    g0 += w * d0 - rt * inv_h;
    g1 += w * d1;
    g2 += w * d2;
    if (Gjr) g3 += w * d3;
    g4 += w * d4;
    rp = rt;
  }
  ll_out = ll;
  g[0] = g0;
  g[1] = g1;
  g[2] = g2;
  g[3] = g3;
  g[4] = g4;
}

}  // namespace

// The value comes from the gradient's own variance path while the two paths are the same
// numbers: the start omega / o reaches the floor on neither and every later raw value E is
// finite, positive and at least floor_zero (then the log-likelihood's rule keeps E as the
// gradient does). Where they part (a floor acts, or 1 - alpha - beta and 1 - (alpha + beta)
// round apart), the log-likelihood routine gives the value in a pass of its own.
std::vector<double> Garch11Objective::value_and_gradient(std::span<const double> x, double* value) const {
  const GarchParams p = unpack(x, gjr_);
  // Derivatives of h_t in the order (mu, omega, alpha, gamma, beta).
  const double floor_pos = std::fmax(min_var_, 1e-12);
  const double floor_zero = std::fmax(min_var_, 0.0);
  const double o = gjr_ ? 1.0 - persistence(p, true) : 1.0 - p.alpha - p.beta;
  double h = 0.0;
  double d[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  bool shared = value != nullptr;
  if (o > 1e-12) {
    const double start = p.omega / o;
    h = std::fmax(start, floor_pos);
    shared = shared && o == 1.0 - persistence(p, gjr_) && std::isfinite(start) && start >= floor_pos;
    const double oo = p.omega / (o * o);
    d[1] = 1.0 / o;
    d[2] = oo;
    d[3] = gjr_ ? 0.5 * oo : 0.0;
    d[4] = oo;
  } else {
    h = std::fmax(population_variance(residuals(ys_, p.mu)), floor_pos);
    shared = false;
  }
  double g[5];
  GaussianLoglikSum ll;
  if (gjr_) {
    garch_gradient_pass<true>(ys_, p, floor_zero, h, d, shared, ll, g);
  } else {
    garch_gradient_pass<false>(ys_, p, floor_zero, h, d, shared, ll, g);
  }
  if (value != nullptr) {
    if (shared) {
      *value = ll.total();
    } else {
      auto own = garch_family_loglik(ys_, x, limit_, min_var_, gjr_);
      *value = own ? own->log_likelihood : -kPenalty;
    }
  }
  if (gjr_) return std::vector<double>{g[0], g[1], g[2], g[3], g[4]};
  return std::vector<double>{g[0], g[1], g[2], g[4]};
}

// Second derivatives of h_t in the order (mu, omega, alpha, gamma, beta), carried along the
// recursion with the first ones; the Hessian sums, over t, the second derivative of
// 0.5 (ln h_t + r_t^2 / h_t) with r_t = y_t - mu.
std::optional<std::vector<double>> Garch11Objective::exact_hessian(std::span<const double> x) const {
  const std::size_t k = gjr_ ? 5 : 4;
  if (x.size() != k || ys_.empty() || !analytic_point(x)) return std::nullopt;
  const GarchParams p = unpack(x, gjr_);
  const double floor_pos = std::fmax(min_var_, 1e-12);
  const double floor_zero = std::fmax(min_var_, 0.0);
  const double o = 1.0 - persistence(p, gjr_);
  if (!(o > 1e-12)) return std::nullopt;
  double h = p.omega / o;
  if (!(std::isfinite(h) && h >= floor_pos)) return std::nullopt;
  double d[5] = {0.0, 1.0 / o, p.omega / (o * o), gjr_ ? 0.5 * p.omega / (o * o) : 0.0, p.omega / (o * o)};
  // dd[i][j], i <= j: the start h_1 = omega / o with o = 1 - alpha - beta - gamma / 2.
  double dd[5][5] = {};
  {
    const double a = 1.0 / (o * o);
    const double b = p.omega / (o * o * o);
    const double gw = gjr_ ? 0.5 : 0.0;  // do/dgamma = -1/2 (GJR only)
    dd[1][2] = a;
    dd[1][3] = gw * a;
    dd[1][4] = a;
    dd[2][2] = 2.0 * b;
    dd[2][3] = 2.0 * gw * b;
    dd[2][4] = 2.0 * b;
    dd[3][3] = 2.0 * gw * gw * b;
    dd[3][4] = 2.0 * gw * b;
    dd[4][4] = 2.0 * b;
  }
  double hess[5][5] = {};
  const double* ys = ys_.data();
  double rp = 0.0;
  for (std::size_t t = 0; t < ys_.size(); ++t) {
    // A pass over 10^7 values takes seconds: a cancelled call leaves it (no Hessian).
    if ((t & 0xFFFF) == 0xFFFF && platform::cancel::cancelled()) return std::nullopt;
    const double rt = ys[t] - p.mu;
    if (t > 0) {
      const double ind = gjr_ && rp < 0.0 ? 1.0 : 0.0;
      const double a_eff = p.alpha + p.gamma * ind;
      const double e = p.omega + a_eff * rp * rp + p.beta * h;
      if (!(std::isfinite(e) && e >= floor_zero)) return std::nullopt;
      for (int i = 0; i < 5; ++i)
        for (int j = i; j < 5; ++j) dd[i][j] *= p.beta;
      dd[0][0] += 2.0 * a_eff;
      dd[0][2] -= 2.0 * rp;
      dd[0][3] -= 2.0 * rp * ind;
      for (int i = 0; i < 4; ++i) dd[i][4] += d[i];
      dd[4][4] += 2.0 * d[4];
      d[0] = p.beta * d[0] - 2.0 * a_eff * rp;
      d[1] = 1.0 + p.beta * d[1];
      d[2] = rp * rp + p.beta * d[2];
      d[3] = ind * rp * rp + p.beta * d[3];
      d[4] = h + p.beta * d[4];
      h = e;
    }
    const double inv_h = 1.0 / h;
    const double w = 0.5 * (inv_h - rt * rt * inv_h * inv_h);
    const double c = rt * rt * inv_h * inv_h * inv_h - 0.5 * inv_h * inv_h;
    const double rh2 = rt * inv_h * inv_h;
    for (int i = 0; i < 5; ++i)
      for (int j = i; j < 5; ++j) hess[i][j] += w * dd[i][j] + c * d[i] * d[j];
    hess[0][0] += rh2 * d[0] + inv_h;
    for (int j = 0; j < 5; ++j) hess[0][j] += rh2 * d[j];
    rp = rt;
  }
  // Column after column over the objective's own parameters.
  const int idx[5] = {0, 1, 2, gjr_ ? 3 : 4, 4};
  std::vector<double> out(k * k);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t r = 0; r < k; ++r) {
      const int i = std::min(idx[r], idx[c]);
      const int j = std::max(idx[r], idx[c]);
      out[c * k + r] = hess[i][j];
    }
  if (!all_finite(out)) return std::nullopt;
  return out;
}

namespace {

// The sample variance the fits start from, refused when it leaves the doubles (data near
// 1e154 in size and above): every start and objective would otherwise be NaN or inf.
Result<double> sample_variance(std::span<const double> ys) {
  const double s2 = population_variance(ys);
  if (!std::isfinite(s2))
    return fail(Error::validation("the sample variance of ys overflows (values too large in size); rescale the series"));
  return s2;
}

// A parameter's box as the fit sees it: `lower_guard`/`upper_guard` mark a side that only keeps
// the arithmetic defined (a variance above 0, a coefficient inside the unit interval), not a
// limit of the model: a run that ends on such a side found no optimum inside the box.
struct FitBox {
  const char* name;
  Bound bound;
  bool lower_guard = false;
  bool upper_guard = false;
};

// The verdict of a run held on a guard bound, the bound named after the colon.
constexpr const char* kGuardEnd = "no finite maximum inside the guard bounds: ";

// The counts of the runs before `res` added to its own, and its start theirs: one fit's record.
void carry_counts(const optimize::OptimizationResult& earlier, optimize::OptimizationResult& res) {
  res.n_iter += earlier.n_iter;
  res.n_fev += earlier.n_fev;
  res.n_gev += earlier.n_gev;
  res.initial_nll = earlier.initial_nll;
}

// The run that ended on a guard side is not converged; its message names the parameters held there,
// each bound in the units of the caller's series (`units[i]` times the fit's, 1 where none).
void refuse_guard_ends(std::span<const FitBox> box, std::span<const double> units, optimize::OptimizationResult& res) {
  if (!res.converged) return;
  std::string held;
  for (std::size_t i = 0; i < box.size() && i < res.parameters.size(); ++i) {
    const double x = res.parameters[i];
    const auto [lo, hi] = box[i].bound;
    const auto on = [x](double b) { return std::fabs(x - b) <= 1e-9 * std::fmax(1.0, std::fabs(b)); };
    const bool at_lo = box[i].lower_guard && on(lo);
    const double unit = i < units.size() ? units[i] : 1.0;
    if (at_lo || (box[i].upper_guard && on(hi)))
      held += (held.empty() ? "" : ", ") + std::string(box[i].name) + " at " +
              platform::plain_float((at_lo ? lo : hi) * unit);
  }
  if (held.empty()) return;
  res.converged = false;
  res.message = kGuardEnd + held;
}

// A series of no more values than the model has parameters cannot identify them: the
// likelihood's maximum is a ridge (with alpha at 0 the variance path depends on omega and
// beta only through omega / (1 - beta)), and any point on it looks converged.
void refuse_short_series(std::size_t n_obs, std::span<const FitBox> box, optimize::OptimizationResult& res) {
  if (!res.converged || n_obs > box.size()) return;
  std::string names;
  for (const FitBox& b : box) names += (names.empty() ? "" : ", ") + std::string(b.name);
  res.converged = false;
  res.message = std::to_string(n_obs) + " observations cannot identify the " + std::to_string(box.size()) +
                " parameters (" + names + "): at least " + std::to_string(box.size() + 1) + " are needed";
}

// The fit of `objective` from `start` in at most settings.max_iter iterations all told. With
// `newton_finish` (an objective that knows its Hessian), a quarter of them (at most 200) is kept
// for Newton to go on where L-BFGS stops short, and Newton is tried once already after
// kNewtonAfter iterations of L-BFGS: EGARCH from a start of beta 0.77 and alpha 0.27 on 10^4
// values crawled for 800 iterations (0.64 s) to the maximum Newton reaches from the 50th.
Result<VolatilityFit> run_fit(const optimize::ObjectiveFunction& objective, std::vector<double> start,
                              std::span<const FitBox> box, const VolatilityFitSettings& settings, bool newton_finish,
                              std::size_t n_obs, std::span<const double> units = {}) {
  constexpr std::uint64_t kNewtonMaxSteps = 200;
  constexpr std::uint64_t kNewtonAfter = 50;
  const std::uint64_t kept = newton_finish ? std::min(kNewtonMaxSteps, settings.max_iter / 4) : 0;
  std::vector<Bound> bounds;
  for (const FitBox& b : box) bounds.push_back(b.bound);
  const auto lbfgs = [&](std::span<const double> from, std::uint64_t iterations) {
    optimize::LbfgsbOptimizer opt;
    opt.max_iter = iterations;
    opt.tol = settings.tol;
    opt.m = settings.m;
    opt.smooth_bounds = settings.smooth_bounds;
    opt.line_search = optimize::LineSearchMode::Standard;
    return opt.minimize(objective, from, bounds);
  };
  // Newton from where L-BFGS stopped (`res`), within `left` iterations; its run is taken where
  // it converges no higher (Newton's closing step on a fresh Hessian may run past its steps:
  // such a run is over the budget and is not taken).
  const auto newton_from = [&](optimize::OptimizationResult& res, std::uint64_t left) {
    if (!newton_finish || res.converged || left == 0 || res.parameters.empty() || !std::isfinite(res.nll) ||
        !objective.exact_hessian(res.parameters))
      return;
    const std::vector<double> scales(res.parameters.size(), 1.0);
    auto newton = optimize::newton_minimize(objective, res.parameters, bounds, scales, settings.tol,
                                            std::min(kNewtonMaxSteps, left), 50);
    if (newton && newton->converged && newton->nll <= res.nll && newton->n_iter <= left) {
      carry_counts(res, *newton);
      res = std::move(*newton);
    }
  };
  const std::uint64_t first = settings.max_iter - kept;
  KR_TRY_ASSIGN(res, lbfgs(start, newton_finish ? std::min(first, kNewtonAfter) : first));
  if (newton_finish && !res.converged && res.n_iter >= kNewtonAfter && first > kNewtonAfter) {
    // L-BFGS ran out of its first share: Newton is tried there, else L-BFGS goes on.
    newton_from(res, settings.max_iter - std::min(settings.max_iter, res.n_iter));
    if (!res.converged) {
      KR_TRY_ASSIGN(more, lbfgs(res.parameters, first - std::min(first, res.n_iter)));
      carry_counts(res, more);
      res = std::move(more);
    }
  }
  // L-BFGS can crawl along a curved ridge (EGARCH with beta near 1) for all its iterations;
  // where the objective knows its Hessian, Newton goes on from where it stopped with what is
  // left of the budget (none at all for a budget of 0: the start is the result).
  newton_from(res, settings.max_iter - std::min(settings.max_iter, res.n_iter));
  refuse_guard_ends(box, units, res);
  refuse_short_series(n_obs, box, res);
  VolatilityFit out;
  out.params = res.parameters;
  out.optimization = std::move(res);
  return out;
}

// GARCH coefficients through their persistence s = alpha + beta (+ gamma / 2) and its shares:
// alpha = s w1, and beta = s (1 - w1) without gamma, or gamma / 2 = s (1 - w1) w2 and
// beta = s (1 - w1) (1 - w2) with it. The limit on the persistence, which the model's own
// parameters meet only as a wall where the likelihood is refused, is then a side of the box,
// and a maximum that lies on it is reached and named instead of crawled towards. Parameters in
// the order (mu, omega, s, w1[, w2]); s above the largest value under the limit is read as it.
class PersistenceObjective final : public optimize::ObjectiveFunction {
 public:
  PersistenceObjective(const Garch11Objective& inner, double limit, bool gjr)
      : inner_(inner), s_max_(limit * (1.0 - 1e-12)), gjr_(gjr) {}

  std::vector<double> to_model(std::span<const double> x) const {
    const double s = std::fmin(x[2], s_max_), w1 = x[3];
    if (!gjr_) return {x[0], x[1], s * w1, s * (1.0 - w1)};
    const double w2 = x[4];
    return {x[0], x[1], s * w1, 2.0 * s * (1.0 - w1) * w2, s * (1.0 - w1) * (1.0 - w2)};
  }
  static std::vector<double> from_model(std::span<const double> p, bool gjr) {
    const GarchParams g = unpack(p, gjr);
    const double s = persistence(g, gjr);
    const auto share = [](double part, double whole) {
      return whole > 0.0 ? std::fmin(std::fmax(part / whole, 0.0), 1.0) : 0.5;
    };
    const double w1 = share(g.alpha, s);
    if (!gjr) return {g.mu, g.omega, s, w1};
    return {g.mu, g.omega, s, w1, share(0.5 * g.gamma, 0.5 * g.gamma + g.beta)};
  }

  Result<double> eval(std::span<const double> x) const override {
    KR_TRY(check_length(x));
    return inner_.eval(to_model(x));
  }
  Result<std::vector<double>> gradient(std::span<const double> x) const override {
    KR_TRY(check_length(x));
    KR_TRY_ASSIGN(g, inner_.gradient(to_model(x)));
    const Jacobian jac(x, s_max_, gjr_);
    std::vector<double> out(x.size(), 0.0);
    for (std::size_t j = 0; j < x.size(); ++j)
      for (std::size_t i = 0; i < x.size(); ++i) out[j] += jac.d[i][j] * g[i];
    return out;
  }
  // J' H J plus the model gradient times the second derivatives of the map.
  std::optional<std::vector<double>> exact_hessian(std::span<const double> x) const override {
    const std::size_t k = gjr_ ? 5 : 4;
    if (x.size() != k) return std::nullopt;
    const std::vector<double> p = to_model(x);
    auto hp = inner_.exact_hessian(p);
    auto g = inner_.gradient(p);
    if (!hp || !g) return std::nullopt;
    const Jacobian jac(x, s_max_, gjr_);
    std::vector<double> out(k * k, 0.0);
    for (std::size_t a = 0; a < k; ++a)
      for (std::size_t b = 0; b < k; ++b) {
        double v = 0.0;
        for (std::size_t i = 0; i < k; ++i)
          for (std::size_t j = 0; j < k; ++j) v += jac.d[i][a] * (*hp)[j * k + i] * jac.d[j][b];
        for (std::size_t i = 0; i < k; ++i) v += (*g)[i] * jac.dd[i][a][b];
        out[b * k + a] = v;
      }
    return out;
  }

 private:
  // d[i][j] = d model_i / d x_j and dd[i][a][b] its second derivatives, model in the order
  // (mu, omega, alpha, beta) or (mu, omega, alpha, gamma, beta).
  struct Jacobian {
    double d[5][5] = {};
    double dd[5][5][5] = {};
    Jacobian(std::span<const double> x, double s_max, bool gjr) {
      const double s = std::fmin(x[2], s_max), w1 = x[3];
      d[0][0] = d[1][1] = 1.0;
      const auto both = [this](int i, int a, int b, double v) { dd[i][a][b] = dd[i][b][a] = v; };
      d[2][2] = w1;
      d[2][3] = s;
      both(2, 2, 3, 1.0);
      if (!gjr) {
        d[3][2] = 1.0 - w1;
        d[3][3] = -s;
        both(3, 2, 3, -1.0);
        return;
      }
      const double w2 = x[4];
      d[3][2] = 2.0 * (1.0 - w1) * w2;
      d[3][3] = -2.0 * s * w2;
      d[3][4] = 2.0 * s * (1.0 - w1);
      both(3, 2, 3, -2.0 * w2);
      both(3, 2, 4, 2.0 * (1.0 - w1));
      both(3, 3, 4, -2.0 * s);
      d[4][2] = (1.0 - w1) * (1.0 - w2);
      d[4][3] = -s * (1.0 - w2);
      d[4][4] = -s * (1.0 - w1);
      both(4, 2, 3, -(1.0 - w2));
      both(4, 2, 4, -(1.0 - w1));
      both(4, 3, 4, s);
    }
  };

  Result<void> check_length(std::span<const double> x) const {
    if (x.size() != (gjr_ ? 5U : 4U)) return fail(Error::validation(garch_length_message(gjr_)));
    return {};
  }
  const Garch11Objective& inner_;
  double s_max_;
  bool gjr_;
};

// A run that stopped short of an optimum goes on with the persistence as a side of the box, from
// where it stopped and with what is left of the budget: a series whose variance changes level
// (its maximum on the limit) held L-BFGS at the wall the limit makes, up to 300 units of
// log-likelihood below. The better end is kept; on the limit it is not converged. With
// `from_limit` a converged run goes on too, from its shares with the persistence on the limit:
// a maximum inside does not say that the limit holds none higher.
Result<void> finish_on_persistence_box(const Garch11Objective& objective, VolatilityFit& fit,
                                       std::span<const FitBox> box, const VolatilityFitSettings& settings,
                                       double limit, bool gjr, std::size_t n_obs, std::span<const double> units,
                                       bool from_limit = false) {
  optimize::OptimizationResult& first = fit.optimization;
  const std::uint64_t left = settings.max_iter - std::min(settings.max_iter, first.n_iter);
  if ((first.converged && !from_limit) || left == 0 || !(limit <= 1.0) || !std::isfinite(first.nll) ||
      fit.params.empty())
    return {};
  const PersistenceObjective shares(objective, limit, gjr);
  std::vector<FitBox> box2(box.begin(), box.begin() + 2);
  box2.push_back({gjr ? "alpha + beta + gamma/2" : "alpha + beta", {0.0, limit}, false, true});
  box2.push_back({"w1", {0.0, 1.0}});
  if (gjr) box2.push_back({"w2", {0.0, 1.0}});
  VolatilityFitSettings rest = settings;
  rest.max_iter = left;
  std::vector<double> from = PersistenceObjective::from_model(fit.params, gjr);
  if (from_limit) {
    // omega keeps the unconditional variance omega / (1 - s) of the run's end, and the maximum
    // with the persistence held on the limit is found first: from there the run with it free
    // either stays on the limit or returns inside.
    from[1] *= (1.0 - limit) / (1.0 - from[2]);
    from[2] = limit;
    std::vector<FitBox> held = box2;
    held[2].bound = {limit, limit};
    KR_TRY_ASSIGN(on_limit, run_fit(shares, from, held, rest, true, std::numeric_limits<std::size_t>::max(), units));
    if (on_limit.params.size() == from.size() && std::isfinite(on_limit.optimization.nll)) from = on_limit.params;
    // Both runs keep within the budget left, and the counts cover both.
    rest.max_iter -= std::min(rest.max_iter, on_limit.optimization.n_iter);
    first.n_iter += on_limit.optimization.n_iter;
    first.n_fev += on_limit.optimization.n_fev;
    first.n_gev += on_limit.optimization.n_gev;
    if (rest.max_iter == 0) return {};
  }
  KR_TRY_ASSIGN(second, run_fit(shares, std::move(from), box2, rest, true, std::numeric_limits<std::size_t>::max(), units));
  // From the limit, an end no higher than the converged one beyond rounding is the same
  // maximum (along alpha = gamma = 0 the likelihood is the same at every persistence).
  const double tie = from_limit ? 1e-9 * std::fmax(1.0, std::fabs(first.nll)) : 0.0;
  if (!(second.optimization.nll < first.nll - tie)) return {};
  optimize::OptimizationResult res = std::move(second.optimization);
  const std::vector<double> params = shares.to_model(res.parameters);
  carry_counts(first, res);
  res.parameters = params;
  auto g = objective.gradient(params);
  res.final_gradient = g ? std::optional<std::vector<double>>(std::move(*g)) : std::nullopt;
  // The shares' own sides are limits of the model (a coefficient at 0), not guards; the
  // coefficients' guard sides below 1 and the count of values are checked as in the first run,
  // under the model's own names.
  refuse_guard_ends(box, units, res);
  refuse_short_series(n_obs, box, res);
  fit.params = params;
  fit.optimization = std::move(res);
  return {};
}

// With alpha and gamma at 0 the variance is constant, omega / (1 - beta), and the likelihood is
// the same at every beta along that ridge, but the slopes into alpha and gamma are not: a run
// that ends on the ridge where they point out of the box stands at a local maximum while other
// points of the ridge see ascent (white noise: gamma from beta = 0 climbed 0.54 above a GJR fit
// said converged at beta = 0.94). A few points of the ridge are looked at, and from the first
// with an ascent the fit goes on with what is left of the budget; the better end is kept.
Result<void> leave_flat_ridge(const Garch11Objective& objective, VolatilityFit& fit, std::span<const FitBox> box,
                              const VolatilityFitSettings& settings, double limit, bool gjr, std::size_t n_obs,
                              std::span<const double> units) {
  optimize::OptimizationResult& first = fit.optimization;
  const std::uint64_t left = settings.max_iter - std::min(settings.max_iter, first.n_iter);
  if (!first.converged || left == 0 || fit.params.empty()) return {};
  const GarchParams p = unpack(fit.params, gjr);
  if (p.alpha != 0.0 || p.gamma != 0.0 || !(p.beta < 1.0)) return {};
  const double level = p.omega / (1.0 - p.beta);
  const std::size_t k = gjr ? 5 : 4;
  for (const double beta : {0.0, 0.5, 0.9}) {
    std::vector<double> x = fit.params;
    x[1] = level * (1.0 - beta);
    x[k - 1] = beta;
    if (!(x[1] >= box[1].bound.first)) continue;
    KR_TRY_ASSIGN(g, objective.gradient(x));
    const bool up_alpha = g[2] < 0.0, up_gamma = gjr && g[3] < 0.0;
    if (!up_alpha && !up_gamma) continue;
    if (up_alpha) x[2] = 0.02;
    if (up_gamma) x[3] = 0.04;
    if (!(persistence(unpack(x, gjr), gjr) < limit)) continue;
    VolatilityFitSettings rest = settings;
    rest.max_iter = left;
    KR_TRY_ASSIGN(second, run_fit(objective, std::move(x), box, rest, true, n_obs, units));
    if (second.optimization.converged && second.optimization.nll < first.nll) {
      carry_counts(first, second.optimization);
      fit = std::move(second);
    }
    return {};
  }
  return {};
}

// The series is fitted in units of a power of two near its standard deviation (1 for a series of
// no spread): dividing by it is exact, the Gaussian likelihood is equivariant under y -> c y, and
// the guards (omega >= 1e-12, the 1e-12 floor of a variance) and the optimiser's steps and
// tolerance then mean the same for a series in percent, in raw log returns or in units of 10^6
// (which stalled or ended on the omega guard in the caller's units). A series whose spread is
// the rounding of its mean (a constant series, sd below 2^-40 of its root mean square) keeps its
// own units: there is no scale to take.
double series_unit(std::span<const double> ys, double variance) {
  const double sd = std::sqrt(variance);
  double square = 0.0;
  for (double y : ys) square += y * y;
  const double rms = std::sqrt(square / static_cast<double>(ys.size()));
  return std::isnormal(sd) && sd > std::ldexp(rms, -40) ? std::ldexp(1.0, std::ilogb(sd)) : 1.0;
}

std::vector<double> in_unit(std::span<const double> ys, double unit) {
  std::vector<double> out(ys.begin(), ys.end());
  for (double& y : out) y /= unit;
  return out;
}

// The run's record in the caller's units: its point, its values (the likelihood of y / unit is
// that of y raised by n ln(unit)) and its last gradient by the chain rule (`to_caller`).
template <class ToCaller>
void in_caller_units(optimize::OptimizationResult& res, const std::vector<double>& params, std::size_t n_obs,
                     double unit, ToCaller&& to_caller) {
  const double raise = static_cast<double>(n_obs) * std::log(unit);
  res.parameters = params;
  res.initial_nll += raise;
  if (res.final_gradient && res.final_gradient->size() == params.size()) to_caller(*res.final_gradient);
}

// The fit's record against another run's: a lower value, or (within rounding of it) the same
// value and a converged verdict where the other has none.
bool better_run(const optimize::OptimizationResult& a, const optimize::OptimizationResult& b) {
  if (!std::isfinite(a.nll)) return false;
  if (!std::isfinite(b.nll)) return true;
  const double tie = 1e-9 * std::fmax(1.0, std::fabs(b.nll));
  return a.nll < b.nll - tie || (a.nll <= b.nll + tie && a.converged && !b.converged);
}

// Whether a run's end lies outside the region where the model is defined as fitted (none for
// the GARCH family; for EGARCH, past the edge where the log-variance recursion is invertible).
using OutsideRegion = std::function<bool(const VolatilityFit&)>;

// A run's end and whether it lies outside the region.
struct RunEnd {
  VolatilityFit fit;
  bool outside = false;
};
using SeenEnd = std::function<void(const RunEnd&)>;

// The runs of a start rule from each of `starts` (`run(start)`), on the pool, each end judged
// against the region there (a pass of the recursion for EGARCH): the runs are independent, so
// `run` and `outside` must be safe to call from several threads at once (each run on its own
// objective where the objective keeps a cache), and each end depends on its start alone, so the
// ends, read in the order of the starts, are the same on any count of threads. Runs after a
// cancel request end with the cancelled error.
template <class Run>
Result<std::vector<RunEnd>> runs_from(std::vector<std::vector<double>>& starts, Run&& run,
                                      const OutsideRegion& outside) {
  return platform::parallel_map(starts.size(), [&](std::size_t i) -> Result<RunEnd> {
    KR_TRY_ASSIGN(fit, run(std::move(starts[i])));
    const bool out = outside && outside(fit);
    return RunEnd{std::move(fit), out};
  });
}

// The best end of the runs from each start (`run_one(start)`, runs_from), each within the fit's
// budget of iterations and reported with its own counts, as a single run would be; a budget of 0
// gives the first start back. An end outside the region ranks below every end inside it, however
// high: past EGARCH's invertibility edge the likelihood keeps rising. `seen` is shown every end,
// in the order of the starts.
template <class RunOne>
Result<VolatilityFit> best_of_starts(std::vector<std::vector<double>> starts, std::uint64_t budget,
                                     RunOne&& run_one, const OutsideRegion& outside = {},
                                     const SeenEnd& seen = {}) {
  if (budget == 0) starts.resize(1);
  KR_TRY_ASSIGN(ends, runs_from(starts, run_one, outside));
  std::optional<RunEnd> best;
  for (RunEnd& end : ends) {
    if (seen) seen(end);
    if (!best || (best->outside && !end.outside) ||
        (end.outside == best->outside && better_run(end.fit.optimization, best->fit.optimization)))
      best = std::move(end);
  }
  return std::move(best->fit);
}

// The iterations of a short run of the start rule, and the fewest it is shortened to on a long
// series.
constexpr std::uint64_t kScoringIterations = 50;
constexpr std::uint64_t kFewestIterations = 10;

// How a model takes the start rule: `short_runs` scores its grid by short runs (else by the
// value at each point alone) and `polished` of the best are run to the end; without
// `shortened`, a series too long for kScored short runs of full length within the scoring work
// is scored by the values alone.
struct StartRule {
  bool short_runs = true;
  std::size_t polished = 4;
  bool shortened = true;
};

// The one start rule of the volatility fits. A caller's start (`own`, with `from_caller`) is
// the one run. Otherwise the runs go from the model's default start `own`, from the optima of
// the models it nests (`nested`: the model's points where its extra coefficients are 0) and
// from its grid: each grid point is scored by one pass of the recursion (`value_only`); with
// rule.short_runs the best of them (every one on a series of 500 values; at least kScored,
// within kScoringWork steps of the recursion all told) and the nested starts are scored again
// by the end of a short run of kScoringIterations iterations (`short_run`). The rule.polished
// best, one per value, are run on to the end (`run_one`, with the fit's whole budget), as are
// the default start and, without short runs, the nested ones; the best end of all is kept
// (best_of_starts). The short runs and the polished ones each run on the pool (runs_from). A
// nested start is polished only where its short run ranks among the best,
// so the fit ends no lower than it; EGARCH's constant-variance start crawled 815 iterations
// on 10^4 values (0.47 s) to the maximum the default start reached in 18. The work of the
// scoring is bounded: a long series costs some eight short runs, shortened past 6000 values (50
// runs of 50 iterations took 0.4-0.76 s on 10^4 values), or, without rule.shortened (EGARCH),
// none there. The likelihoods are multimodal on real windows, and for EGARCH and the SV model
// neither the value at a grid point nor a single run tells the basins apart: EGARCH on 500
// days of the FTSE or the S&P 500 converged 7-19 below the maximum (alpha near -0.1, beta near
// 0.98, a basin the lowest-valued grid points do not lie in), and the log-chi-squared SV model
// on the S&P 500 ran from its one start to a mode 20 below the other. On EGARCH's series of
// 10^4 values the grid's values ranked the starts as well as the short runs (the same
// converged maximum on 23 simulated and concatenated real series, where runs shortened further
// lost it on white noise, 0.32 below), and the short runs were half the fit's one-thread time.
template <class ValueOnly, class ShortRun, class RunOne>
Result<VolatilityFit> fit_by_start_rule(std::vector<double> own, bool from_caller,
                                        std::vector<std::vector<double>> nested,
                                        std::vector<std::vector<double>> grid, StartRule rule, std::size_t n_obs,
                                        std::uint64_t budget, ValueOnly&& value_only, ShortRun&& short_run,
                                        RunOne&& run_one, const OutsideRegion& outside = {},
                                        const SeenEnd& seen = {}) {
  constexpr std::size_t kScored = 8;
  constexpr double kScoringWork = 5e6;
  std::vector<std::vector<double>> starts{own};
  if (from_caller || budget == 0) return best_of_starts(std::move(starts), budget, run_one, outside, seen);
  // A short run costs some two passes an iteration.
  const double per_run =
      2.0 * static_cast<double>(kScoringIterations) * static_cast<double>(std::max<std::size_t>(n_obs, 1));
  if (!rule.shortened && static_cast<double>(kScored) * per_run > kScoringWork) rule.short_runs = false;
  std::vector<std::vector<double>> scored_nested;
  for (std::vector<double>& x : nested) {
    if (x == own) continue;
    (rule.short_runs ? scored_nested : starts).push_back(std::move(x));
  }
  // The grid's points by their value (one pass each, on the pool; a model whose value_only
  // scores several points in one pass, value_only(points, values), is given kGroup at a time),
  // the non-finite ones dropped.
  std::erase_if(grid, [&](const std::vector<double>& x) { return std::ranges::find(starts, x) != starts.end(); });
  std::vector<double> values(grid.size());
  if constexpr (std::is_invocable_v<ValueOnly&, std::span<const std::vector<double>>, std::span<double>>) {
    constexpr std::size_t kGroup = 8;
    KR_TRY_ASSIGN(scored, platform::parallel_map((grid.size() + kGroup - 1) / kGroup, [&](std::size_t g) {
      const std::size_t lo = g * kGroup, m = std::min(kGroup, grid.size() - lo);
      value_only(std::span<const std::vector<double>>(grid).subspan(lo, m), std::span<double>(values).subspan(lo, m));
      return true;
    }));
    (void)scored;
  } else {
    KR_TRY_ASSIGN(each, platform::parallel_map(grid.size(), [&](std::size_t i) { return value_only(grid[i]); }));
    values = std::move(each);
  }
  if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  std::vector<std::pair<double, std::vector<double>>> ranked;
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (std::isfinite(values[i])) ranked.emplace_back(values[i], std::move(grid[i]));
  const auto by_value = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::ranges::stable_sort(ranked, by_value);
  std::optional<std::pair<double, std::vector<double>>> best_inside;
  if (rule.short_runs) {
    const auto scored = std::max(kScored, static_cast<std::size_t>(kScoringWork / per_run));
    if (ranked.size() > scored) ranked.resize(scored);
    // Where even kScored short runs overrun the work, they are shortened (to no fewer than
    // kFewestIterations).
    const double over = static_cast<double>(scored) * per_run / kScoringWork;
    const std::uint64_t iterations =
        over <= 1.0 ? kScoringIterations
                    : std::max(kFewestIterations, static_cast<std::uint64_t>(static_cast<double>(kScoringIterations) / over));
    for (std::vector<double>& x : scored_nested) ranked.emplace_back(0.0, std::move(x));
    std::vector<std::vector<double>> from;
    for (auto& [f, x] : ranked) from.push_back(std::move(x));
    KR_TRY_ASSIGN(briefs, runs_from(from, [&](std::vector<double> x) { return short_run(std::move(x), iterations); },
                                    outside));
    std::vector<std::pair<double, std::vector<double>>> ends;
    for (auto& [brief, brief_outside] : briefs) {
      if (!std::isfinite(brief.optimization.nll) || brief.params.size() != own.size()) continue;
      if (outside && !brief_outside && (!best_inside || brief.optimization.nll < best_inside->first))
        best_inside.emplace(brief.optimization.nll, brief.params);
      ends.emplace_back(brief.optimization.nll, std::move(brief.params));
    }
    ranked = std::move(ends);
    std::ranges::stable_sort(ranked, by_value);
  }
  std::vector<double> taken;
  const auto taken_already = [&](double f) {
    return std::ranges::any_of(taken, [f](double g) { return std::fabs(f - g) <= 1e-6 * std::fmax(1.0, std::fabs(g)); });
  };
  for (auto& [f, x] : ranked) {
    if (taken.size() == rule.polished) break;
    if (taken_already(f)) continue;
    taken.push_back(f);
    starts.push_back(std::move(x));
  }
  // The best short end inside the region is polished too where the best ones lie outside it:
  // an end outside ranks below every end inside (best_of_starts), and on white noise of 500
  // values the maximum inside (beta -0.25) ranked fifth behind ends past EGARCH's edge, the fit
  // converging 0.80 below it.
  if (best_inside && !taken_already(best_inside->first)) starts.push_back(std::move(best_inside->second));
  return best_of_starts(std::move(starts), budget, run_one, outside, seen);
}

// The short run of the start rule: `iterations` of L-BFGS, no Newton finish.
VolatilityFitSettings scoring_settings(const VolatilityFitSettings& settings, std::uint64_t iterations) {
  VolatilityFitSettings brief = settings;
  brief.max_iter = std::min<std::uint64_t>(settings.max_iter, iterations);
  return brief;
}

// GARCH and GJR score their grid by the value at each point and run the best one (a single
// start reached the lower of two modes on real returns, 5.7 below). Short runs from the grid
// lead them to the persistence limit instead, where the variance path's start at the
// unconditional variance (6 times the sample variance on the whole DAX series) scores 20 above
// the maximum inside, and 14 below it with the path started at the sample variance.
constexpr StartRule kGarchStartRule{false, 1};

// The GARCH and GJR grid, as arch's starting values: the persistence s in {0.5, 0.7, 0.9,
// 0.98} (shrunk under a lower limit), alpha in {0.01, 0.05, 0.1, 0.2} and, for GJR, gamma from
// the same values, beta = s - alpha - gamma / 2, omega = v (1 - s); with the constant-variance
// point (alpha = gamma = beta = 0, omega = v), the model GARCH nests.
std::vector<std::vector<double>> garch_start_grid(double ybar, double v, double limit, bool gjr) {
  const double var = std::fmax(v, 1e-12);
  std::vector<std::vector<double>> grid;
  grid.push_back({ybar, var, 0.0, 0.0});
  if (gjr) grid.back().insert(grid.back().begin() + 3, 0.0);
  const double small[] = {0.01, 0.05, 0.1, 0.2};
  const double zero[] = {0.0};
  for (double s : {0.5, 0.7, 0.9, 0.98}) {
    if (!(s < limit)) s *= 0.9 * limit / 0.98;
    for (double alpha : small)
      for (double gamma : gjr ? std::span<const double>(small) : std::span<const double>(zero)) {
        const double beta = s - alpha - 0.5 * gamma;
        if (!(beta > 0.0)) continue;
        std::vector<double> x{ybar, var * (1.0 - s), alpha, beta};
        if (gjr) x.insert(x.begin() + 3, gamma);
        grid.push_back(std::move(x));
      }
  }
  return grid;
}

// The fit of the series in its unit from `start`: the run, then its finish on the persistence
// box and off the flat ridge. A run that stops against the persistence limit (the wall where
// the likelihood is refused) has not converged, whatever its gradient test said: a GJR run
// from the GARCH optimum on that limit stood there with gamma at 0.
Result<VolatilityFit> garch_fit_from(const Garch11Objective& objective, std::vector<double> start,
                                     std::span<const FitBox> box, const VolatilityFitSettings& settings, double limit,
                                     bool gjr, std::size_t n_obs, std::span<const double> units) {
  KR_TRY_ASSIGN(fit, run_fit(objective, std::move(start), box, settings, true, n_obs, units));
  if (fit.optimization.converged && fit.params.size() == box.size() &&
      !(persistence(unpack(fit.params, gjr), gjr) < limit * (1.0 - 1e-9))) {
    fit.optimization.converged = false;
    fit.optimization.message = std::string(kGuardEnd) +
                               (gjr ? "alpha + beta + gamma/2" : "alpha + beta") + " at " + platform::plain_float(limit);
  }
  KR_TRY(finish_on_persistence_box(objective, fit, box, settings, limit, gjr, n_obs, units));
  KR_TRY(leave_flat_ridge(objective, fit, box, settings, limit, gjr, n_obs, units));
  return fit;
}

// GARCH or GJR on the series in its unit (`scaled`), parameters in that unit, by the start rule
// of the volatility fits (fit_by_start_rule).
Result<VolatilityFit> garch_family_fit_in_unit(const std::vector<double>& scaled,
                                               const VolatilityFitSettings& settings, double limit, double min_var,
                                               bool gjr, std::size_t n_obs, std::span<const double> units) {
  // The set-up below is a few passes over the series (tens of milliseconds each at 10^7
  // values): a cancel is looked for between them.
  const auto cancelled = [] { return platform::cancel::cancelled(); };
  if (cancelled()) return fail(platform::cancel::cancelled_error());
  const double ybar = mean_of(scaled);
  const double v = population_variance(scaled);
  if (cancelled()) return fail(platform::cancel::cancelled_error());
  const std::size_t k = gjr ? 5 : 4;
  std::vector<double> start;
  if (settings.init_params) {
    start = *settings.init_params;
    start[0] /= units[0];
    start[1] /= units[1];
  } else if (gjr) {
    start = {ybar, 0.1 * std::fmax(v, 1e-12), 0.03, 0.05, 0.9};
  } else {
    start = {ybar, 0.1 * std::fmax(v, 1e-12), 0.05, 0.9};
  }
  // A limit at or below the default start's persistence (0.95, or 0.955 with gamma) would start
  // the run where the likelihood is refused, and it ended with that refusal: the coefficients
  // are shrunk to nine tenths of the limit, with omega keeping the sample variance.
  if (const double pers = persistence(unpack(start, gjr), gjr); !settings.init_params && pers >= limit) {
    const double c = 0.9 * limit / pers;
    for (std::size_t i = 2; i < k; ++i) start[i] *= c;
    start[1] = (1.0 - 0.9 * limit) * std::fmax(v, 1e-12);
  }
  // omega's floor stands for omega > 0; the coefficients are >= 0 by the model, below 1 by a guard.
  std::vector<FitBox> box{{"mu", {-kInf, kInf}}, {"omega", {1e-12, kInf}, true}};
  for (const char* name : gjr ? std::vector<const char*>{"alpha", "gamma", "beta"} : std::vector<const char*>{"alpha", "beta"})
    box.push_back({name, {0.0, 0.999999}, false, true});
  const Garch11Objective objective(scaled, limit, min_var, gjr);
  if (cancelled()) return fail(platform::cancel::cancelled_error());
  // GJR nests GARCH: its runs also go from the GARCH optimum with gamma = 0, so that the fit is
  // never below the model it nests, where a likelihood-ratio statistic would turn negative (GJR
  // on the differences of the Nile series ended 0.35 below GARCH).
  std::vector<std::vector<double>> nested;
  if (!settings.init_params && gjr && limit > 0.0 && settings.max_iter > 0) {
    // The GARCH limit is alpha + beta inside (0, 1); its points are GJR points with gamma = 0.
    KR_TRY_ASSIGN(parent, garch_family_fit_in_unit(scaled, settings, std::fmin(limit, 0.999), min_var, false,
                                                   n_obs, units));
    const GarchParams g = unpack(parent.params, false);
    if (std::isfinite(parent.optimization.nll) && g.alpha + g.beta < limit)
      nested.push_back({g.mu, g.omega, g.alpha, 0.0, g.beta});
  }
  KR_TRY_ASSIGN(fit, fit_by_start_rule(
                         std::move(start), settings.init_params.has_value(), std::move(nested),
                         garch_start_grid(ybar, v, limit, gjr), kGarchStartRule, n_obs, settings.max_iter,
                         [&](std::span<const double> x) { return objective.value_only(x); },
                         [&](std::vector<double> x, std::uint64_t iterations) {
                           const Garch11Objective own(scaled, limit, min_var, gjr);
                           return run_fit(own, std::move(x), box, scoring_settings(settings, iterations), false, n_obs, units);
                         },
                         [&](std::vector<double> x) {
                           const Garch11Objective own(scaled, limit, min_var, gjr);
                           return garch_fit_from(own, std::move(x), box, settings, limit, gjr, n_obs, units);
                         }));
  // The maximum can lie on the persistence limit: with the path started at the unconditional
  // variance omega / (1 - s), a persistence near the limit frees the start's level, and a series
  // whose first stretch is wilder or calmer than the rest rises towards the limit, past a maximum
  // inside that no point of the grid leads beyond: on the whole DAX series (in percent) the fit
  // said converged 19.9 below the maximum on the limit (6.7 on its first 500 days). The best end,
  // converged inside, goes on from the limit.
  if (!settings.init_params && fit.optimization.converged)
    KR_TRY(finish_on_persistence_box(objective, fit, box, settings, limit, gjr, n_obs, units, true));
  return fit;
}

Result<VolatilityFit> garch_family_fit(std::span<const double> ys, const VolatilityFitSettings& settings, double limit,
                                       double min_var, bool gjr) {
  KR_TRY(check_series(ys));
  KR_TRY(check_settings(limit, min_var, gjr));
  // A persistence is never below 0: a limit at or below it leaves no point to fit.
  if (gjr && !(limit > 0.0)) {
    return fail(Error::validation("alpha + beta + gamma/2 violates persistence_max = " + platform::plain_float(limit) +
                                  " at every point (it is never below 0)"));
  }
  KR_TRY_ASSIGN(s2, sample_variance(ys));
  if (settings.init_params && settings.init_params->size() != (gjr ? 5U : 4U))
    return fail(Error::validation(garch_length_message(gjr)));
  if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  const double unit = series_unit(ys, s2);
  if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  const std::vector<double> scaled = in_unit(ys, unit);
  const double units[] = {unit, unit * unit};
  KR_TRY_ASSIGN(fit, garch_family_fit_in_unit(scaled, settings, limit, min_var / (unit * unit), gjr, ys.size(), units));
  fit.params[0] *= unit;
  fit.params[1] *= unit * unit;
  in_caller_units(fit.optimization, fit.params, ys.size(), unit, [&](std::vector<double>& g) {
    g[0] /= unit;
    g[1] /= unit * unit;
  });
  KR_TRY_ASSIGN(ll, garch_family_loglik(ys, fit.params, limit, min_var, gjr));
  fit.optimization.nll = -ll.log_likelihood;
  // Every variance held on the min_var floor: the likelihood no longer depends on omega, alpha
  // or beta, and the run stops where it started (said converged or stalled, the floor is why).
  const auto on_floor = [min_var](double h) { return h <= min_var; };
  if (min_var > 0.0 && std::ranges::all_of(ll.variance, on_floor)) {
    fit.optimization.converged = false;
    fit.optimization.message = std::string(kGuardEnd) + "every conditional variance at min_var " +
                               platform::plain_float(min_var);
  }
  fit.conditional_variance = std::move(ll.variance);
  fit.log_likelihood = ll.log_likelihood;
  return fit;
}

// ln(y^2 + eps) for eps >= 0, also where y^2 or the sum leaves the double range (|y| near
// 1e154 and beyond, or below 1e-154 with no eps to lift the sum): there it is taken from the
// logarithms of the two terms.
double log_square_plus(double y, double eps) {
  const double s = y * y + eps;
  if (std::isfinite(s) && (s >= std::numeric_limits<double>::min() || y == 0.0)) return std::log(s);
  const double a = 2.0 * std::log(std::fabs(y));
  const double b = std::log(eps);
  const double hi = std::fmax(a, b);
  return hi + std::log1p(std::exp(std::fmin(a, b) - hi));
}

double clamp50(double v) { return std::fmin(std::fmax(-50.0, v), 50.0); }

// The EGARCH recursion in u_t = -l_t / 2, so that e_t = exp(u_t) is 1 / sqrt(h_t) and
// z_t = r_t e_t (the clamp keeps l in [-50, 50], where exp(l) never reaches the 1e-30 floor of
// the variance). With the sign of z_t (that of r_t) known before e_t, the step
//   l' = beta l + omega + alpha (|z| - c) + gamma z
// is, in u, u' = (beta u + c0) + (k(r) r) e with c0 = -(omega - alpha c) / 2 and
// k(r) = -(gamma + alpha) / 2 for r > 0, -(gamma - alpha) / 2 for r < 0: one multiplication and
// one addition after the exponential on the recursion's critical path. The log-likelihood
// routine and the objective both step through this type, so their paths agree bit for bit.
struct EgarchStep {
  double beta, c0, k_pos, k_neg;
  EgarchStep(double omega, double alpha, double gamma, double beta_)
      : beta(beta_),
        c0(-0.5 * (omega - alpha * kMeanAbsNormal)),
        k_pos(-0.5 * (gamma + alpha)),
        k_neg(-0.5 * (gamma - alpha)) {}
  // The start: minus half the clamped unconditional log-variance.
  static double start(double omega, double beta) {
    return -0.5 * (std::fabs(1.0 - beta) > 1e-12 ? clamp50(omega / (1.0 - beta)) : clamp50(omega));
  }
  // The raw next value, before the clamp (|u| <= 25).
  double raw(double u, double r, double e) const { return (beta * u + c0) + (r * (r > 0.0 ? k_pos : k_neg)) * e; }
  // The clamp of l applied to u; a NaN raw value lands where clamp50 puts it.
  static double clamp(double un) { return std::fabs(un) <= 25.0 ? un : -0.5 * clamp50(-2.0 * un); }
};

}  // namespace

// A stable fit keeps the peak near 1; a path on an unstable cycle multiplies the rounding of its
// early steps by it, and the likelihood then jumps at parameter changes far below anything an
// optimiser's step or test can resolve. Where the mean log slope is 0 or more the recursion is
// not invertible: the fitted variances are not a function of the returns alone, and the
// curvature of the likelihood grows with the peak, without bound. The gradient carries dl_t
// along the path as Egarch11Objective::value_and_gradient does: with z = r e and H = alpha
// sign(z) + gamma the slope is K = beta - z H / 2, and dK = [beta] + H e / 2 [mu] - |z| / 2
// [alpha] - z / 2 [gamma] + H z dl / 4.
namespace {
template <bool kGradient>
EgarchLogSlope log_slope_pass(std::span<const double> ys, std::span<const double> params) {
  const double mu = params[0], omega = params[1], alpha = params[2], gamma = params[3], beta = params[4];
  const EgarchStep step(omega, alpha, gamma, beta);
  double u = EgarchStep::start(omega, beta);
  const double o = 1.0 - beta;
  const bool o_ok = std::fabs(o) > 1e-12;
  double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0, d4 = 0.0;
  if (std::fabs(o_ok ? omega / o : omega) <= 50.0) {
    d1 = o_ok ? 1.0 / o : 1.0;
    d4 = o_ok ? omega / (o * o) : 0.0;
  }
  double carried = 1.0;
  // The logarithms of the step slopes by products of eight (a logarithm a step cost as much as
  // the step's exponential).
  LogSum log_sum;
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
  std::size_t free_steps = 0;
  EgarchLogSlope out;
  for (std::size_t t = 0; t + 1 < ys.size(); ++t) {
    const double r = ys[t] - mu;
    const double e = std::exp(u);
    const double un = step.raw(u, r, e);
    if (!(std::fabs(un) <= 25.0)) {
      carried = 1.0;
      d0 = d1 = d2 = d3 = d4 = 0.0;
      u = EgarchStep::clamp(un);
      continue;
    }
    const double z = r * e;
    const double sg = z > 0.0 ? 1.0 : (z < 0.0 ? -1.0 : 0.0);
    const double hh = alpha * sg + gamma;
    const double kk = beta - 0.5 * z * hh;
    // std::fmax's values (a NaN product gives 1) without its call: carried is never a NaN.
    const double grown = std::fabs(kk) * carried;
    carried = grown > 1.0 ? grown : 1.0;
    out.peak = carried > out.peak ? carried : out.peak;
    log_sum.add(std::fabs(kk));
    ++free_steps;
    const double l = -2.0 * u;
    u = un;
    if constexpr (!kGradient) continue;
    const double w = 1.0 / kk, c = 0.25 * hh * z;
    s0 += w * (0.5 * hh * e + c * d0);
    s1 += w * (c * d1);
    s2 += w * (c * d2 - 0.5 * std::fabs(z));
    s3 += w * (c * d3 - 0.5 * z);
    s4 += w * (1.0 + c * d4);
    d0 = kk * d0 - hh * e;
    d1 = 1.0 + kk * d1;
    d2 = (std::fabs(z) - kMeanAbsNormal) + kk * d2;
    d3 = z + kk * d3;
    d4 = l + kk * d4;
  }
  if (free_steps > 0) {
    const double m = 1.0 / static_cast<double>(free_steps);
    out.log_slope = log_sum.total() * m;
    if constexpr (kGradient) out.gradient = {s0 * m, s1 * m, s2 * m, s3 * m, s4 * m};
  }
  return out;
}
}  // namespace

EgarchLogSlope egarch_log_slope(std::span<const double> ys, std::span<const double> params, bool with_gradient) {
  return with_gradient ? log_slope_pass<true>(ys, params) : log_slope_pass<false>(ys, params);
}

Result<VolatilityFit> garch11_fit(std::span<const double> ys, const Garch11Config& config) {
  return garch_family_fit(ys, config, config.alpha_beta_max, config.min_var, false);
}

Result<VolatilityFit> gjr_garch11_fit(std::span<const double> ys, const GjrGarch11Config& config) {
  return garch_family_fit(ys, config, config.persistence_max, config.min_var, true);
}

// EGARCH(1,1), params (mu, omega, alpha, gamma, beta).
// The log-variance path of finite params, visit(t, l_t) at each step, and its log-likelihood.
template <class Visit>
double egarch_log_variance_path(std::span<const double> ys, std::span<const double> params, Visit&& visit) {
  const double mu = params[0], omega = params[1], alpha = params[2], gamma = params[3], beta = params[4];
  const EgarchStep step(omega, alpha, gamma, beta);
  double u = EgarchStep::start(omega, beta);
  GaussianLoglikSum ll;
  for (std::size_t t = 0; t < ys.size(); ++t) {
    const double r = ys[t] - mu;
    const double l = -2.0 * u;
    visit(t, l);
    const double e = std::exp(u);
    const double z = r * e;
    ll.add_log_variance(l, z * z);
    if (t + 1 < ys.size()) u = EgarchStep::clamp(step.raw(u, r, e));
  }
  return ll.total();
}

Result<LoglikPath> egarch11_loglik(std::span<const double> ys, std::span<const double> params) {
  if (params.size() != 5) return fail(Error::validation("expected 5 params (mu, omega, alpha, gamma, beta)"));
  if (ys.empty()) return fail(Error::validation("y must be non-empty"));
  if (!all_finite(params)) return fail(Error::validation("params must be finite"));
  LoglikPath out;
  out.variance.resize(ys.size());
  out.log_likelihood = egarch_log_variance_path(
      ys, params, [&](std::size_t t, double l) { out.variance[t] = std::fmax(std::exp(l), 1e-30); });
  return out;
}

// As for GARCH: where the log-likelihood is defined the value and the gradient come from
// one pass, and the gradient is kept for the call that follows at the same point.
Result<double> Egarch11Objective::eval(std::span<const double> x) const {
  if (x.size() != 5) return fail(Error::validation("expected 5 params (mu, omega, alpha, gamma, beta)"));
  if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  if (!ys_.empty() && all_finite(x)) {
    if (const double* kept = cache_.find_value(x)) return *kept;
    double value = 0.0;
    std::vector<double> g = value_and_gradient(x, &value);
    cache_.put(x, std::move(g), -value);
    return -value;
  }
  auto ll = egarch11_loglik(ys_, x);
  return ll ? -ll->log_likelihood : kPenalty;
}

double Egarch11Objective::value_only(std::span<const double> x) const {
  if (platform::cancel::cancelled()) return kPenalty;
  if (x.size() != 5 || ys_.empty() || !all_finite(x)) return kPenalty;
  return -egarch_log_variance_path(ys_, x, [](std::size_t, double) {});
}

namespace {

// egarch_log_variance_path's log-likelihood at K points in one pass, each lane the same
// operations on its own point: a single path waits on each step's exponential, whose latency
// its other work does not fill, and K paths side by side take little longer than one.
template <std::size_t K>
void egarch_log_likelihoods(std::span<const double> ys, const std::array<std::span<const double>, K>& params,
                            double* out) {
  const std::array<EgarchStep, K> step = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<EgarchStep, K>{EgarchStep(params[I][1], params[I][2], params[I][3], params[I][4])...};
  }(std::make_index_sequence<K>{});
  std::array<double, K> mu, u;
  std::array<GaussianLoglikSum, K> ll;
  for (std::size_t k = 0; k < K; ++k) {
    mu[k] = params[k][0];
    u[k] = EgarchStep::start(params[k][1], params[k][4]);
  }
  for (std::size_t t = 0; t < ys.size(); ++t) {
    for (std::size_t k = 0; k < K; ++k) {
      const double r = ys[t] - mu[k];
      const double l = -2.0 * u[k];
      const double e = std::exp(u[k]);
      const double z = r * e;
      ll[k].add_log_variance(l, z * z);
      if (t + 1 < ys.size()) u[k] = EgarchStep::clamp(step[k].raw(u[k], r, e));
    }
  }
  for (std::size_t k = 0; k < K; ++k) out[k] = ll[k].total();
}

}  // namespace

void Egarch11Objective::values_only(std::span<const std::vector<double>> xs, std::span<double> out) const {
  constexpr std::size_t kLanes = 4;
  std::array<std::span<const double>, kLanes> lanes;
  std::array<std::size_t, kLanes> at{};
  std::size_t m = 0;
  // The valid points go through the pass kLanes at a time (fewer for the last), in order.
  const auto flush = [&] {
    std::array<double, kLanes> ll{};
    switch (m) {
      case 4: egarch_log_likelihoods<4>(ys_, lanes, ll.data()); break;
      case 3: egarch_log_likelihoods<3>(ys_, {lanes[0], lanes[1], lanes[2]}, ll.data()); break;
      case 2: egarch_log_likelihoods<2>(ys_, {lanes[0], lanes[1]}, ll.data()); break;
      case 1: egarch_log_likelihoods<1>(ys_, {lanes[0]}, ll.data()); break;
      default: break;
    }
    for (std::size_t k = 0; k < m; ++k) out[at[k]] = -ll[k];
    m = 0;
  };
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const std::vector<double>& x = xs[i];
    if (platform::cancel::cancelled() || x.size() != 5 || ys_.empty() || !all_finite(x)) {
      out[i] = kPenalty;
      continue;
    }
    lanes[m] = x;
    at[m++] = i;
    if (m == kLanes) flush();
  }
  flush();
}

Result<std::vector<double>> Egarch11Objective::gradient(std::span<const double> x) const {
  if (x.size() != 5) return fail(Error::validation("expected 5 params (mu, omega, alpha, gamma, beta)"));
  if (const auto* kept = cache_.find(x)) return *kept;
  if (!all_finite(x)) return central_gradient(*this, x);
  return value_and_gradient(x, nullptr);
}

// The log-variance path of egarch11_loglik, step for step, carrying dl/d(mu, omega, alpha,
// gamma, beta); with `value`, also the log-likelihood. The derivatives follow the step in its
// written form (H = alpha s + gamma, K = beta - z H / 2).
std::vector<double> Egarch11Objective::value_and_gradient(std::span<const double> x, double* value) const {
  const double mu = x[0], omega = x[1], alpha = x[2], gamma = x[3], beta = x[4];
  const double o = 1.0 - beta;
  const bool o_ok = std::fabs(o) > 1e-12;
  const double l_raw = o_ok ? omega / o : omega;
  const EgarchStep step(omega, alpha, gamma, beta);
  double u = EgarchStep::start(omega, beta);
  // dl_t / d(mu, omega, alpha, gamma, beta), in locals so that the recursion stays in registers.
  double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0, d4 = 0.0;
  if (std::fabs(l_raw) <= 50.0) {
    d1 = o_ok ? 1.0 / o : 1.0;
    d4 = o_ok ? omega / (o * o) : 0.0;
  }
  double g0 = 0.0, g1 = 0.0, g2 = 0.0, g3 = 0.0, g4 = 0.0;
  GaussianLoglikSum ll;
  const std::size_t n = ys_.size();
  for (std::size_t t = 0; t < n; ++t) {
    const double r = ys_[t] - mu;
    const double e = std::exp(u);  // 1 / D
    const double z = r * e;
    const double q = z * z;
    const double l = -2.0 * u;
    if (value != nullptr) ll.add_log_variance(l, q);
    const double w = 0.5 * (1.0 - q);
    g0 += w * d0 - z * e;  // r / h
    g1 += w * d1;
    g2 += w * d2;
    g3 += w * d3;
    g4 += w * d4;
    if (t + 1 == n) break;
    const double un = step.raw(u, r, e);
    if (std::fabs(un) <= 25.0) {
      const double s = z > 0.0 ? 1.0 : (z < 0.0 ? -1.0 : 0.0);
      const double hh = alpha * s + gamma;
      const double kk = beta - 0.5 * z * hh;
      d0 = kk * d0 - hh * e;
      d1 = 1.0 + kk * d1;
      d2 = (std::fabs(z) - kMeanAbsNormal) + kk * d2;
      d3 = z + kk * d3;
      d4 = l + kk * d4;
      u = un;  // inside the clamp: the branch keeps min and max off the recursion's path
    } else {
      d0 = d1 = d2 = d3 = d4 = 0.0;
      u = EgarchStep::clamp(un);
    }
  }
  if (value != nullptr) *value = ll.total();
  return std::vector<double>{g0, g1, g2, g3, g4};
}

// Second derivatives of l_t in the order (mu, omega, alpha, gamma, beta) along the recursion
// of value_and_gradient; away from the clamp l_{t+1} = beta l_t + omega + alpha (|z_t| - c)
// + gamma z_t with z_t = r_t exp(-l_t / 2), and the Hessian sums the second derivatives of
// 0.5 (l_t + r_t^2 exp(-l_t)).
std::optional<std::vector<double>> Egarch11Objective::exact_hessian(std::span<const double> x) const {
  if (x.size() != 5 || ys_.empty() || !all_finite(x)) return std::nullopt;
  const double mu = x[0], omega = x[1], alpha = x[2], gamma = x[3], beta = x[4];
  const double o = 1.0 - beta;
  if (!(std::fabs(o) > 1e-12)) return std::nullopt;
  double l = omega / o;
  if (!(std::fabs(l) <= 50.0)) return std::nullopt;
  double d[5] = {0.0, 1.0 / o, 0.0, 0.0, omega / (o * o)};
  double dd[5][5] = {};
  dd[1][4] = 1.0 / (o * o);
  dd[4][4] = 2.0 * omega / (o * o * o);
  double hess[5][5] = {};
  const std::size_t n = ys_.size();
  for (std::size_t t = 0; t < n; ++t) {
    if ((t & 0xFFFF) == 0xFFFF && platform::cancel::cancelled()) return std::nullopt;
    const double r = ys_[t] - mu;
    const double e = std::exp(-0.5 * l);  // 1 / D
    const double z = r * e;
    const double inv_h = e * e;
    const double q = z * z;
    const double w = 0.5 * (1.0 - q);
    // The loops over the 15 entries are unrolled (the same operations in the same order): as
    // loops, with the tests on i and j below, the pass cost two of the gradient's.
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i)
#pragma GCC unroll 5
      for (int j = i; j < 5; ++j) hess[i][j] += w * dd[i][j] + 0.5 * q * d[i] * d[j];
    const double rh = z * e;
    for (int j = 0; j < 5; ++j) hess[0][j] += rh * d[j];
    hess[0][0] += rh * d[0] + inv_h;
    if (t + 1 == n) break;
    const double gg = beta * l + omega + alpha * (std::fabs(z) - kMeanAbsNormal) + gamma * z;
    if (!(std::fabs(gg) <= 50.0)) return std::nullopt;
    const double s = z > 0.0 ? 1.0 : (z < 0.0 ? -1.0 : 0.0);
    const double hh = alpha * s + gamma;
    const double kk = beta - 0.5 * z * hh;
    // dz/dtheta = -[theta = mu] / D - z/2 dl/dtheta.
    double dz[5];
    for (int i = 0; i < 5; ++i) dz[i] = -0.5 * z * d[i];
    dz[0] -= e;
    // d(|z| - c)/dtheta = s dz/dtheta; the unit vectors of mu, alpha, gamma and beta pick the
    // terms of the parameters that enter the step directly.
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i)
#pragma GCC unroll 5
      for (int j = i; j < 5; ++j) {
        double v = kk * dd[i][j] + 0.25 * hh * z * d[i] * d[j];
        if (i == 0) v += 0.5 * hh * e * d[j];
        if (j == 0) v += 0.5 * hh * e * d[i];
        if (i == 4) v += d[j];
        if (j == 4) v += d[i];
        if (i == 2) v += s * dz[j];
        if (j == 2) v += s * dz[i];
        if (i == 3) v += dz[j];
        if (j == 3) v += dz[i];
        dd[i][j] = v;
      }
    d[0] = kk * d[0] - hh * e;
    d[1] = 1.0 + kk * d[1];
    d[2] = (std::fabs(z) - kMeanAbsNormal) + kk * d[2];
    d[3] = z + kk * d[3];
    d[4] = l + kk * d[4];
    l = gg;
  }
  std::vector<double> out(25);
  for (int c = 0; c < 5; ++c)
    for (int r = 0; r < 5; ++r) out[c * 5 + r] = hess[std::min(r, c)][std::max(r, c)];
  if (!all_finite(out)) return std::nullopt;
  return out;
}

namespace {
constexpr double kEgarchBetaMax = 0.999999;
}  // namespace

// The edge crossing nearest the last root (or the start given) along beta, with the level
// omega / (1 - beta) held (with omega held instead, beta near 1 moves the path's level onto the
// clamp, where the slopes fall to beta and the mean log slope turns back): steps of doubling
// length away from it (at most half the way left to the end of (0, kEgarchBetaMax) on that
// side), down where the mean log slope is above 0 and up where below, bracket the crossing, and
// Newton's method within the bracket (a bisection where it leaves) finds it. No crossing within
// 1e-7 of the end, or a non-finite slope, gives none. On beta's guard the crossing is along
// alpha in (-1, 1), up where the mean log slope is above 0 (a larger alpha damps the steps of
// the small returns, which dominate the slopes with beta near 1).
const Egarch11EdgeObjective::Root* Egarch11EdgeObjective::root(std::span<const double> x) const {
  if (last_ && std::ranges::equal(last_->x, x)) return &*last_;
  const bool by_beta = along_ == Along::beta;
  if (x.size() != (by_beta ? 4U : 3U) || !all_finite(x)) return nullptr;
  const auto model = [&](double b) {
    return by_beta ? std::vector<double>{x[0], x[1] * (1.0 - b), x[2], x[3], b}
                   : std::vector<double>{x[0], x[1] * (1.0 - kEgarchBetaMax), b, x[2], kEgarchBetaMax};
  };
  // The mean log slope's derivative along the coordinate solved for.
  const auto along = [&](const EgarchLogSlope& s) {
    return by_beta ? s.gradient[4] - x[1] * s.gradient[1] : s.gradient[2];
  };
  const double lo_end = by_beta ? 0.0 : -1.0, hi_end = by_beta ? kEgarchBetaMax : 1.0;
  // A pass over 10^7 values takes a tenth of a second, and a root may take dozens: once a cancel
  // is requested a pass gives a NaN slope, and so no root.
  const auto slope_at = [&](double b) {
    if (platform::cancel::cancelled() || passes_ >= max_passes_)
      return EgarchLogSlope{std::numeric_limits<double>::quiet_NaN()};
    ++passes_;
    return egarch_log_slope(inner_.series(), model(b));
  };
  const auto take = [&](double b, const EgarchLogSlope& s) {
    warm_ = b;
    last_ = Root{std::vector<double>(x.begin(), x.end()), model(b), s};
    return &*last_;
  };
  // Near the edge the mean log slope moves by up to 1e-7 at changes of beta in its last bits (a
  // step slope near 0, whose logarithm the rounding of the path moves): a root is taken to 1e-10.
  constexpr double kRootTol = 1e-10;
  // Within the tolerance one more Newton step is taken where it lands closer: where the mean
  // log slope is smooth it puts the root in the last bits of beta, and the likelihood along the
  // edge (whose slope in beta is 1e3 and more) then moves smoothly for the line search.
  const auto polish = [&](double b0, const EgarchLogSlope& s0) {
    const double nb = b0 - s0.log_slope / along(s0);
    if (std::isfinite(nb) && nb > lo_end && nb < hi_end && nb != b0) {
      const EgarchLogSlope t = slope_at(nb);
      if (std::fabs(t.log_slope) < std::fabs(s0.log_slope)) return take(nb, t);
    }
    return take(b0, s0);
  };
  double b = std::fmin(std::fmax(warm_, lo_end), hi_end);
  EgarchLogSlope s = slope_at(b);
  if (!std::isfinite(s.log_slope)) return nullptr;
  if (std::fabs(s.log_slope) <= kRootTol) return polish(b, s);
  const bool above = s.log_slope > 0.0;
  double near = b, far = b;
  const double end = above == by_beta ? lo_end : hi_end;
  for (double step = 1e-3;; step *= 2.0) {
    // At most half the way left to the end, which the steps approach but never reach: the mean
    // log slope need not be monotone in beta, and a jump to the end passed crossings. Within
    // 1e-7 of beta's guard the guard itself brackets a crossing or, below the edge there, is
    // the point taken.
    const double left = std::fabs(end - near);
    const bool last = left <= 1e-7;
    if (last && (above || !by_beta)) return nullptr;
    far = last ? kEgarchBetaMax : near + std::copysign(std::fmin(step, 0.5 * left), end - near);
    const EgarchLogSlope t = far == near ? s : slope_at(far);
    if (last && std::isfinite(t.log_slope) && !(t.log_slope > 0.0)) {
      if (!to_guard_) return nullptr;
      take(kEgarchBetaMax, t);
      last_->on_guard = true;
      return &*last_;
    }
    if (!std::isfinite(t.log_slope)) return nullptr;
    if ((t.log_slope > 0.0) != above) break;
    near = far;
    s = t;
  }
  b = near;
  for (int it = 0; it < 100; ++it) {
    const double f = s.log_slope;
    if (std::fabs(f) <= kRootTol) return polish(b, s);
    ((f > 0.0) == above ? near : far) = b;
    const double lo = std::fmin(near, far), hi = std::fmax(near, far);
    if (hi - lo <= 1e-13 * hi) return take(b, s);
    double nb = b - f / along(s);
    if (!(nb > lo && nb < hi)) nb = 0.5 * (lo + hi);
    b = nb;
    s = slope_at(b);
    if (!std::isfinite(s.log_slope)) return nullptr;
  }
  return nullptr;
}

std::optional<std::vector<double>> Egarch11EdgeObjective::to_model(std::span<const double> x) const {
  const Root* r = root(x);
  if (r == nullptr) return std::nullopt;
  return r->model;
}

namespace {
Result<void> check_edge_params(std::span<const double> x, Egarch11EdgeObjective::Along along) {
  if (along == Egarch11EdgeObjective::Along::beta && x.size() != 4)
    return fail(Error::validation("expected 4 params (mu, omega / (1 - beta), alpha, gamma)"));
  if (along == Egarch11EdgeObjective::Along::alpha_on_guard && x.size() != 3)
    return fail(Error::validation("expected 3 params (mu, omega / (1 - beta), gamma)"));
  return {};
}
}  // namespace

Result<double> Egarch11EdgeObjective::eval(std::span<const double> x) const {
  KR_TRY(check_edge_params(x, along_));
  if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  const Root* r = root(x);
  if (r == nullptr) return kPenalty;
  return inner_.eval(r->model);
}

// With omega = m (1 - beta) for the level m, d beta / d x_i = -(d slope / d x_i) / (d slope /
// d beta) on the edge, all at the level held (alpha's likewise on the guard).
Result<std::vector<double>> Egarch11EdgeObjective::gradient(std::span<const double> x) const {
  KR_TRY(check_edge_params(x, along_));
  const Root* r = root(x);
  if (r == nullptr) return central_gradient(*this, x);
  const std::array<double, 5> ls = r->slope.gradient;
  const double m = x[1], o = 1.0 - r->model[4];
  KR_TRY_ASSIGN(g, inner_.gradient(r->model));
  // The model's coordinates of x after mu and the level, and the one solved for.
  const bool by_beta = along_ == Along::beta;
  const std::vector<std::size_t> rest = by_beta ? std::vector<std::size_t>{2, 3} : std::vector<std::size_t>{3};
  std::vector<double> slope_x{ls[0], o * ls[1]}, value_x{g[0], o * g[1]};
  for (std::size_t i : rest) {
    slope_x.push_back(ls[i]);
    value_x.push_back(g[i]);
  }
  if (r->on_guard) return value_x;
  const double slope_v = by_beta ? ls[4] - m * ls[1] : ls[2], value_v = by_beta ? g[4] - m * g[1] : g[2];
  for (std::size_t i = 0; i < value_x.size(); ++i) value_x[i] -= value_v * slope_x[i] / slope_v;
  return value_x;
}

namespace {

// The verdict of a fit held on the edge of the invertible region.
constexpr const char* kEdgeBound = "mean log slope at 0, on the invertibility edge of the log-variance recursion";
// The verdict of a fit whose run along that edge stopped before a maximum there.
constexpr const char* kEdgeStopped = "the run along the invertibility edge of the log-variance recursion stopped: ";

// The maximum of the region where the log-variance recursion is invertible, for a run whose end
// lies past its edge or (`from_inside`) converged inside it: the likelihood of real returns often
// rises past the edge, and a maximum inside need not be the region's (FTSE from day 750: beta
// 0.954 inside, 0.58 below points on the edge at beta 0.989). The run goes on with the edge held
// (Egarch11EdgeObjective) from the end moved onto the edge at its unconditional log-variance
// omega / (1 - beta), with what is left of the budget. Its end is taken where the
// likelihood rises outwards there (the gradients of minus the log-likelihood and of the mean log
// slope point apart, so that the edge bounds the maximum) and the run converged, and, from
// inside, where it is higher than the converged end by more than rounding. As a maximum on the
// persistence limit of GARCH, it is then not converged and names the bound it is held on. An
// end on the edge that is no such maximum but lies above the end inside (`other` for an end past
// the edge) is the region's best point found, not converged, named as where the run stopped.
Result<void> finish_on_invertibility_edge(const Egarch11Objective& objective, VolatilityFit& fit,
                                          std::span<const FitBox> box, const VolatilityFitSettings& settings,
                                          std::size_t n_obs, bool from_inside,
                                          const std::optional<std::vector<double>>& other) {
  optimize::OptimizationResult& first = fit.optimization;
  const std::uint64_t left = settings.max_iter - std::min(settings.max_iter, first.n_iter);
  if (left == 0 || n_obs <= box.size() || fit.params.size() != 5 || !std::isfinite(first.nll)) return {};
  const auto slope_of = [&](std::span<const double> p) {
    return egarch_log_slope(objective.series(), p, false).log_slope;
  };
  const double lambda = slope_of(fit.params);
  if (from_inside ? !(first.converged && lambda < 0.0) : !(lambda >= 0.0)) return {};
  const double o = 1.0 - fit.params[4];
  if (!(std::fabs(o) > 1e-12)) return {};
  std::vector<double> from{fit.params[0], fit.params[1] / o, fit.params[2], fit.params[3]};
  double warm = fit.params[4];
  std::size_t max_passes = std::numeric_limits<std::size_t>::max();
  // The run along the edge starts where a segment from a point inside to one past the edge
  // crosses it, found by bisection: past the edge the path can be chaotic, and the crossing along
  // beta alone from an end there began runs at points whose likelihood was 1e20 and more below.
  // The segment joins the two best ends of the start rule on either side of the edge where there
  // are both (from the constant-response point of the end past it, alpha = gamma = 0 with every
  // step slope beta, 17 below the maximum on the edge on the CAC from day 0 and the run along the
  // edge stalled there). From a maximum inside with no end past the edge the run starts where
  // beta, raised with the level held, crosses the edge, and where it crosses none (alpha above
  // 0 and gamma small: every step slope is then below beta; FTSE from day 750, its inside
  // maximum 0.58 below the edge's) where the segment to a point of negative alpha and beta near
  // 1 does.
  const auto crossing = [&](std::span<const double> in, std::span<const double> out, double tol = 1e-12) {
    std::vector<double> p(5);
    double lo = 0.0, hi = 1.0;
    while (hi - lo > tol && !platform::cancel::cancelled()) {
      const double t = 0.5 * (lo + hi);
      for (std::size_t i = 0; i < 5; ++i) p[i] = in[i] + t * (out[i] - in[i]);
      (slope_of(p) < 0.0 ? lo : hi) = t;
    }
    for (std::size_t i = 0; i < 5; ++i) p[i] = in[i] + lo * (out[i] - in[i]);
    warm = p[4];
    from = {p[0], p[1] / (1.0 - p[4]), p[2], p[3]};
  };
  if (!from_inside) {
    if (!(fit.params[4] > 0.0)) return {};
    std::vector<double> in = fit.params;
    in[2] = in[3] = 0.0;
    crossing(other ? std::span<const double>(*other) : std::span<const double>(in), fit.params);
  } else if (other) {
    crossing(fit.params, *other);
  } else if (!Egarch11EdgeObjective(objective, warm).to_model(from)) {
    // The route is bounded in work, some 3e5 steps of the recursion for its roots (30 passes
    // on 10^4 values, 600 on 500) and a coarser crossing (the root along beta puts the start on
    // the edge): from the simulated GARCH series of 10^4 values (alpha 0.16, beta 0.974) its
    // crossing lay 7770 below the maximum inside, and the roots along it took some 300 passes
    // each (9.7 s); FTSE from day 750 reaches its edge maximum in 30 iterations.
    constexpr double kFarWork = 3e5;
    max_passes = static_cast<std::size_t>(kFarWork / static_cast<double>(n_obs));
    constexpr double kFarBeta = 0.999;
    std::vector<double> out{fit.params[0], from[1] * (1.0 - kFarBeta), -0.05, fit.params[3], kFarBeta};
    if (!(slope_of(out) > 0.0)) return {};
    crossing(fit.params, out, 1e-6);
  }
  if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  const Egarch11EdgeObjective edge(objective, warm, max_passes, true);
  if (!edge.to_model(from)) return {};
  // The run along the edge, at most kEdgeIterations of L-BFGS: its value costs a few passes.
  constexpr std::uint64_t kEdgeIterations = 150;
  VolatilityFitSettings rest = settings;
  rest.max_iter = std::min(left, kEdgeIterations);
  KR_TRY_ASSIGN(held, run_fit(edge, std::move(from), box.first(4), rest, false, std::numeric_limits<std::size_t>::max()));
  optimize::OptimizationResult res = std::move(held.optimization);
  // The run's end is put on the edge again from beta's guard where the root from the last one
  // is lost (the edge near that guard: alpha near 0, every step slope near beta). The run goes
  // on past the place where the edge crosses the guard, on the guard (where the maximum of the
  // region lay on MASS's S&P 500 from day 250 and 500, and FTSE from day 0, at beta within
  // 1e-8 of 1), and a run that ends there is held on the guard.
  std::optional<std::vector<double>> model = edge.to_model(res.parameters);
  if (!model && res.parameters.size() == 4 && std::isfinite(res.nll))
    model = Egarch11EdgeObjective(objective, kEgarchBetaMax, std::numeric_limits<std::size_t>::max(), true)
                .to_model(res.parameters);
  const bool on_guard = model && (*model)[4] == kEgarchBetaMax;
  bool at_meeting = false;
  if (!model || !std::isfinite(res.nll)) return {};
  // A run that stopped on the guard stopped where the edge meets it, on the crease of the
  // likelihood there (FTSE from day 0, 0.085 below the maximum at the guard): it goes on along
  // that meeting, alpha solved on the guard, and its end is taken where it is no lower.
  if (on_guard && !res.converged && res.n_iter < rest.max_iter) {
    const Egarch11EdgeObjective meeting(objective, (*model)[2], max_passes, false,
                                        Egarch11EdgeObjective::Along::alpha_on_guard);
    std::vector<double> x{res.parameters[0], res.parameters[1], res.parameters[3]};
    if (meeting.to_model(x)) {
      const FitBox on_meeting[] = {box[0], box[1], box[3]};
      VolatilityFitSettings more = settings;
      more.max_iter = rest.max_iter - res.n_iter;
      KR_TRY_ASSIGN(along, run_fit(meeting, std::move(x), on_meeting, more, false,
                                   std::numeric_limits<std::size_t>::max()));
      std::optional<std::vector<double>> at = meeting.to_model(along.optimization.parameters);
      if (at && along.optimization.nll <= res.nll) {
        carry_counts(res, along.optimization);
        res = std::move(along.optimization);
        model = std::move(at);
        at_meeting = true;
      }
    }
  }
  KR_TRY_ASSIGN(value, objective.eval(*model));
  const double tie = 1e-9 * std::fmax(1.0, std::fabs(first.nll));
  if (from_inside && !(value < first.nll - tie)) return {};
  KR_TRY_ASSIGN(g, objective.gradient(*model));
  const EgarchLogSlope slope = egarch_log_slope(objective.series(), *model);
  double outward = 0.0;
  for (std::size_t i = 0; i < 5; ++i) outward += g[i] * slope.gradient[i];
  // Where the edge meets the guard a maximum has minus the likelihood's gradient in the cone of
  // the outward normals of the two, -g = m1 (the mean log slope's gradient) + m2 (beta's unit
  // vector) with m1, m2 >= 0; on the guard alone the likelihood rises with beta.
  bool inwards = !(outward < 0.0);
  if (at_meeting && res.converged) {
    const double m1 = -g[2] / slope.gradient[2], m2 = -(g[4] + m1 * slope.gradient[4]);
    inwards = !(m1 >= 0.0 && m2 >= 0.0);
  } else if (on_guard) {
    inwards = false;
  }
  if (!res.converged || on_guard || inwards) {
    // A run along the edge that stopped, ended at beta's guard or where the likelihood rises
    // inwards, above the end inside: that end (converged or not) is not the region's maximum
    // (Ecdat's S&P 500 from day 1000 said converged inside 0.86 below the edge's points there,
    // MASS's from day 500 1.6), and the fit ends there, not converged, naming where it stopped.
    // From an end past the edge the caller compares it with the end inside; with none inside,
    // the end past the edge is kept and named (Ecdat's S&P 500 from day 0 stopped on the edge
    // 80 below the maximum there).
    if (!from_inside && !other) return {};
    carry_counts(first, res);
    res.parameters = *model;
    res.nll = value;
    res.final_gradient = std::move(g);
    res.converged = false;
    res.message = inwards    ? std::string(kEdgeStopped) + "the likelihood rises inwards from its end"
                  : on_guard ? std::string(kGuardEnd) + "beta at " + platform::plain_float(kEgarchBetaMax)
                             : std::string(kEdgeStopped) + res.message;
    fit.params = *model;
    fit.optimization = std::move(res);
    return {};
  }
  carry_counts(first, res);
  res.parameters = *model;
  res.final_gradient = std::move(g);
  res.converged = false;
  res.message = std::string(kGuardEnd) + kEdgeBound;
  fit.params = *model;
  fit.optimization = std::move(res);
  return {};
}

}  // namespace

Result<VolatilityFit> egarch11_fit(std::span<const double> ys, const Egarch11Config& config) {
  KR_TRY(check_series(ys));
  KR_TRY_ASSIGN(s2, sample_variance(ys));
  // In the series' own unit, as for GARCH: a log-variance l of the scaled series is l + 2 ln(unit)
  // of the caller's, so omega moves by (1 - beta) 2 ln(unit) and alpha, gamma, beta stay. A
  // cancel is looked for between the passes of the set-up.
  const auto cancelled = [] { return platform::cancel::cancelled(); };
  if (cancelled()) return fail(platform::cancel::cancelled_error());
  const double unit = series_unit(ys, s2);
  const double shift = 2.0 * std::log(unit);
  if (cancelled()) return fail(platform::cancel::cancelled_error());
  const std::vector<double> scaled = in_unit(ys, unit);
  const double ybar = mean_of(scaled);
  if (cancelled()) return fail(platform::cancel::cancelled_error());
  const double v = population_variance(scaled);
  if (cancelled()) return fail(platform::cancel::cancelled_error());
  std::vector<double> start;
  if (config.init_params) {
    start = *config.init_params;
    if (start.size() != 5) return fail(Error::validation("expected 5 params (mu, omega, alpha, gamma, beta)"));
    start[0] /= unit;
    start[1] -= (1.0 - start[4]) * shift;
  } else {
    start = {ybar, (1.0 - 0.95) * std::log(std::fmax(v, 1e-12)), 0.1, -0.05, 0.95};
  }
  const FitBox box[] = {{"mu", {-kInf, kInf}},
                        {"omega", {-kInf, kInf}},
                        {"alpha", {-kInf, kInf}},
                        {"gamma", {-kInf, kInf}},
                        {"beta", {-0.999999, 0.999999}, true, true}};
  Egarch11Objective objective(scaled);
  // The grid, as arch's for EGARCH with alpha of either sign (the maximum of real windows can
  // lie at alpha near -0.15, which no start of positive alpha led to), and the constant-variance
  // point the model nests.
  const double lv = std::log(std::fmax(v, 1e-12));
  std::vector<std::vector<double>> grid;
  for (double beta : {0.5, 0.7, 0.9, 0.98, 0.995})
    for (double alpha : {-0.15, -0.05, 0.01, 0.05, 0.1, 0.2})
      for (double gamma : {-0.1, 0.0, 0.1}) grid.push_back({ybar, (1.0 - beta) * lv, alpha, gamma, beta});
  // Each run on its own objective: the runs of the start rule go on the pool.
  const auto run = [&](std::vector<double> x, const VolatilityFitSettings& settings, bool newton) {
    const Egarch11Objective own(scaled);
    return run_fit(own, std::move(x), box, settings, newton, ys.size());
  };
  // An end past the edge of the invertible region ranks below every end inside it; the best end
  // past it is kept.
  const OutsideRegion past_edge = [&](const VolatilityFit& end) {
    return end.params.size() == 5 && egarch_log_slope(scaled, end.params, false).log_slope > 1e-10;
  };
  std::optional<VolatilityFit> past_end;
  KR_TRY_ASSIGN(fit, fit_by_start_rule(
                         std::move(start), config.init_params.has_value(), {{ybar, lv, 0.0, 0.0, 0.0}},
                         std::move(grid), StartRule{true, 4, false}, ys.size(), config.max_iter,
                         [&](std::span<const std::vector<double>> xs, std::span<double> out) {
                           objective.values_only(xs, out);
                         },
                         [&](std::vector<double> x, std::uint64_t iterations) {
                           return run(std::move(x), scoring_settings(config, iterations), false);
                         },
                         [&](std::vector<double> x) { return run(std::move(x), config, true); }, past_edge,
                         [&](const RunEnd& one) {
                           if (one.outside && (!past_end || better_run(one.fit.optimization, past_end->optimization)))
                             past_end = one.fit;
                         }));
  // The best end past the edge, where it is above every end inside, goes on along the edge (one
  // run, from the highest end: each run along the edge costs some five passes a value). Past the
  // edge the recursion is not invertible and its likelihood no quasi-likelihood: as GARCH's fit
  // is the maximum within its persistence limit, the fit is the best point of the invertible
  // region, the end on the edge where it is above the best end inside (a maximum there, or named
  // as where the run stopped), else the end inside. Only where no run ended inside is the end
  // past the edge kept, named as such below.
  if (const bool inside = past_end && !past_edge(fit);
      past_end && (!inside || better_run(past_end->optimization, fit.optimization))) {
    VolatilityFit on = *past_end;
    KR_TRY(finish_on_invertibility_edge(objective, on, box, config, ys.size(), false,
                                        inside ? std::optional(fit.params) : std::nullopt));
    if (!inside || (!past_edge(on) && better_run(on.optimization, fit.optimization))) fit = std::move(on);
  }
  if (!config.init_params)
    KR_TRY(finish_on_invertibility_edge(objective, fit, box, config, ys.size(), true,
                                        past_end ? std::optional(past_end->params) : std::nullopt));
  fit.params[0] *= unit;
  fit.params[1] += (1.0 - fit.params[4]) * shift;
  in_caller_units(fit.optimization, fit.params, ys.size(), unit, [&](std::vector<double>& g) {
    g[0] /= unit;
    g[4] += g[1] * shift;
  });
  KR_TRY_ASSIGN(ll, egarch11_loglik(ys, fit.params));
  fit.optimization.nll = -ll.log_likelihood;
  // A log-variance held on the clamp of the recursion: the likelihood there is the clamp's,
  // not the model's (a series far from unit scale drives the whole path onto it), and a run
  // that ends there, said converged or stalled on its flat, has found no optimum.
  const double clamp_lo = std::exp(-50.0) * (1.0 + 1e-12), clamp_hi = std::exp(50.0) * (1.0 - 1e-12);
  const auto held = std::ranges::find_if(ll.variance, [&](double h) { return h <= clamp_lo || h >= clamp_hi; });
  if (held != ll.variance.end()) {
    fit.optimization.converged = false;
    fit.optimization.message = std::string(kGuardEnd) + "log-variance at " +
                               (*held <= clamp_lo ? "-50" : "50");
  } else if (const EgarchLogSlope sens = egarch_log_slope(ys, fit.params, false);
             ys.size() > std::size(box) && !(sens.log_slope <= 1e-10)) {
    // Off the invertible region the likelihood of real returns (and of white noise) rises
    // with alpha below 0 and beta near 1 while the peak grows, and the line search stops
    // where the curvature outruns its steps; a converged verdict there is one of rounding.
    // The edge of the region is the model's boundary; an end is left past it only where the
    // run along the edge found no maximum of the region there (finish_on_invertibility_edge).
    // (A series too short to identify the parameters keeps that verdict.)
    fit.optimization.converged = false;
    fit.optimization.message =
        "the likelihood rises past the edge of the region where the log-variance recursion is invertible: at the "
        "end a change of a log-variance grows by " +
        platform::plain_float(std::round(std::exp(sens.log_slope) * 1e4) / 1e4) + " a step on average and " +
        platform::sci_float(sens.peak, 1) + "-fold over the path";
  } else if (fit.optimization.converged && !(sens.peak <= 0x1p26)) {
    // Beyond 2^26 (one over the square root of the double's rounding) a change of the
    // parameters in their last bits moves the late log-variances by more than the square root
    // of the rounding: the minimum a gradient test finds there is one of rounding, not of the
    // likelihood.
    fit.optimization.converged = false;
    fit.optimization.message = "no optimum can be resolved: the log-variance recursion amplifies a change of an "
                               "early log-variance " + platform::sci_float(sens.peak, 1) + "-fold";
  }
  fit.conditional_variance = std::move(ll.variance);
  fit.log_likelihood = ll.log_likelihood;
  return fit;
}

// Stochastic volatility, params (mu, phi, sigma).
Result<KalmanModel> SvLogChi2Objective::checked_model(std::span<const double> params) const {
  if (!all_finite(params)) return fail(Error::validation("params must be finite"));
  const double phi = params[1], sigma = params[2];
  if (sigma <= 0.0) return fail(Error::validation("sigma must be > 0"));
  if (std::fabs(phi) >= 1.0) return fail(Error::validation("|phi| must be < 1"));
  if (!(std::isfinite(log_eps_) && log_eps_ >= 0.0)) return fail(Error::validation("log_eps must be finite and >=0"));
  const double s2 = sigma * sigma;
  double p0 = s2 / std::fmax(1.0 - phi * phi, 1e-12);
  if (!std::isfinite(p0) || p0 == 0.0) p0 = 1.0;
  return KalmanModel::ar1(phi, s2, kLogChi2Var, 0.0, p0);
}

Result<SvLogChi2Objective::Loglik> SvLogChi2Objective::loglik(std::span<const double> params) const {
  if (params.size() != 3) return fail(Error::validation("expected 3 params (mu, phi, sigma)"));
  KR_TRY_ASSIGN(model, checked_model(params));
  const double mu = params[0];
  std::vector<VectorXd> obs;
  obs.reserve(z_.size());
  for (double z : z_) obs.push_back(VectorXd::Constant(1, z - mu));
  KR_TRY_ASSIGN(ll, kalman_loglik(model, obs));
  return Loglik{std::move(model), ll, std::move(obs)};
}

// loglik's value without its observation vectors: the filter reads z_t - mu in place.
Result<double> SvLogChi2Objective::eval(std::span<const double> x) const {
  if (x.size() != 3) return fail(Error::validation("expected 3 params (mu, phi, sigma)"));
  auto model = checked_model(x);
  if (!model) return kPenalty;
  auto ll = kalman_loglik_scalar(*model, z_, x[0]);
  return ll ? -*ll : kPenalty;
}

// The scalar filter of the AR(1) state x_t observed as z_t - mu = x_t + e_t (var pi^2 / 2),
// started at the stationary law, with the derivatives of its predicted mean a_t and variance
// P_t in (mu, phi, sigma) carried step by step.
Result<std::vector<double>> SvLogChi2Objective::gradient(std::span<const double> x) const {
  if (x.size() != 3) return fail(Error::validation("expected 3 params (mu, phi, sigma)"));
  if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  if (!checked_model(x)) return ObjectiveFunction::gradient(x);
  const double mu = x[0], phi = x[1], sigma = x[2];
  const double s2 = sigma * sigma;
  const double o = 1.0 - phi * phi;
  // P_1 = s2 / max(1 - phi^2, 1e-12), or 1 where that leaves the doubles (checked_model).
  double p = s2 / std::fmax(o, 1e-12);
  double dp_phi = o > 1e-12 ? 2.0 * phi * s2 / (o * o) : 0.0;
  double dp_sigma = 2.0 * sigma / std::fmax(o, 1e-12);
  if (!std::isfinite(p) || p == 0.0) {
    p = 1.0;
    dp_phi = dp_sigma = 0.0;
  }
  constexpr double r = kLogChi2Var;
  double a = 0.0, da_mu = 0.0, da_phi = 0.0, da_sigma = 0.0;
  double g_mu = 0.0, g_phi = 0.0, g_sigma = 0.0;  // of minus the log-likelihood
  for (const double z : z_) {
    const double v = z - mu - a;
    const double inv_f = 1.0 / (p + r);
    // d(0.5 (ln F + v^2 / F)) = 0.5 dF (1 - v^2 / F) / F + v dv / F, with dF = dP.
    const double w = 0.5 * inv_f * (1.0 - v * v * inv_f);
    g_mu += v * (-1.0 - da_mu) * inv_f;
    g_phi += w * dp_phi + v * (-da_phi) * inv_f;
    g_sigma += w * dp_sigma + v * (-da_sigma) * inv_f;
    // The update: a_f = a + K v, P_f = P r / F, K = P / F (dK = r dP / F^2).
    const double k = p * inv_f;
    const double dk_scale = r * inv_f * inv_f;
    const double af = a + k * v;
    const double daf_mu = da_mu + k * (-1.0 - da_mu);
    const double daf_phi = da_phi + dk_scale * dp_phi * v + k * (-da_phi);
    const double daf_sigma = da_sigma + dk_scale * dp_sigma * v + k * (-da_sigma);
    const double pf = p * r * inv_f;
    const double dpf_scale = r * r * inv_f * inv_f;
    // The prediction: a' = phi a_f, P' = phi^2 P_f + s2.
    a = phi * af;
    da_mu = phi * daf_mu;
    da_phi = af + phi * daf_phi;
    da_sigma = phi * daf_sigma;
    dp_phi = 2.0 * phi * pf + phi * phi * dpf_scale * dp_phi;
    dp_sigma = phi * phi * dpf_scale * dp_sigma + 2.0 * sigma;
    p = phi * phi * pf + s2;
  }
  return std::vector<double>{g_mu, g_phi, g_sigma};
}

Result<SvLogChi2Fit> sv_logchi2_fit(std::span<const double> ys, const SvLogChi2Config& config) {
  KR_TRY(check_series(ys));
  if (!(std::isfinite(config.log_eps) && config.log_eps >= 0.0))
    return fail(Error::validation("log_eps must be finite and >=0"));
  std::vector<double> z(ys.size());
  for (std::size_t t = 0; t < ys.size(); ++t) {
    const double l = log_square_plus(ys[t], config.log_eps);
    if (!std::isfinite(l))
      return fail(Error::validation("y[" + std::to_string(t) + "] is 0 with log_eps 0: ln(y^2 + log_eps) is -inf; "
                                    "pass log_eps > 0"));
    z[t] = l + kLogChi2Centre;
  }
  std::vector<double> start;
  const double zbar = mean_of(z);
  if (config.init_params) {
    if (config.init_params->size() != 3) return fail(Error::validation("expected 3 params (mu, phi, sigma)"));
    const auto& ip = *config.init_params;
    start = {ip[0], ip[1], std::fmax(ip[2], 1e-6)};
  } else {
    start = {zbar, 0.9, 0.2};
  }
  // The grid: phi from -0.5 to 0.98 and the state's stationary variance a share of what the
  // log-squares vary beyond the measurement's pi^2 / 2; and the model it nests, phi = 0 with
  // the state's variance that whole excess (a series of a few zero returns, whose log-squares
  // lie far below the rest, has its maximum there: Ecdat's S&P 500 at phi 0.016).
  const double excess = std::fmax(population_variance(z) - kLogChi2Var, 1e-6);
  std::vector<std::vector<double>> grid;
  for (double phi : {-0.5, 0.0, 0.5, 0.9, 0.98})
    for (double share : {0.1, 0.5, 2.0}) grid.push_back({zbar, phi, std::sqrt(share * excess * (1.0 - phi * phi))});
  const FitBox box[] = {{"mu", {-kInf, kInf}}, {"phi", {-0.999999, 0.999999}, true, true}, {"sigma", {1e-6, kInf}, true}};
  SvLogChi2Objective objective(std::move(z), config.log_eps);
  KR_TRY_ASSIGN(fit, fit_by_start_rule(
                         std::move(start), config.init_params.has_value(), {{zbar, 0.0, std::sqrt(excess)}},
                         std::move(grid), StartRule{}, ys.size(), config.max_iter,
                         [&](std::span<const double> x) {
                           auto f = objective.eval(x);
                           return f ? *f : kInf;
                         },
                         [&](std::vector<double> x, std::uint64_t iterations) {
                           return run_fit(objective, std::move(x), box, scoring_settings(config, iterations), false, ys.size());
                         },
                         [&](std::vector<double> x) { return run_fit(objective, std::move(x), box, config, false, ys.size()); }));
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
