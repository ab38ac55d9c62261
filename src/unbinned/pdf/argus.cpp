#include "unbinned/pdf/argus.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <boost/math/special_functions/trigamma.hpp>

#include "core/try.hpp"
#include "platform/number_text.hpp"

namespace kr::unbinned::pdf {

using kr::platform::plain_float;

namespace {

constexpr std::string_view kType = "ArgusPdf";

Result<void> check_count(std::span<const double> params) {
  if (params.size() == 2) return {};
  return fail(Error::validation("ArgusPdf expects 2 params (c, p), got " + std::to_string(params.size())));
}

Result<void> check_values(double c, double p) {
  if (std::isfinite(c) && std::isfinite(p) && p >= 0.0) return {};
  return fail(Error::validation("ArgusPdf: c must be finite, p must be >= 0, got c=" + plain_float(c) +
                                ", p=" + plain_float(p)));
}

inline double endpoint_t(double x, double m0) noexcept {
  const double r = x / m0;
  return 1.0 - r * r;
}

// ln f(x), -inf at and below zero and at and beyond the endpoint.
inline double log_shape(double x, double m0, double c, double p) noexcept {
  const double t = endpoint_t(x, m0);
  if (!(x > 0.0 && t > 0.0)) return -HUGE_VAL;
  return c * t + (p * std::log(t) + std::log(x));
}

namespace bmp = boost::math::policies;
using Policy = bmp::policy<bmp::domain_error<bmp::errno_on_error>, bmp::pole_error<bmp::errno_on_error>,
                           bmp::overflow_error<bmp::errno_on_error>, bmp::evaluation_error<bmp::errno_on_error>>;

// ln J with J = int_0^T t^p e^(c t) dt, T in (0, 1], p >= 0:
//   c < 0: J = Gamma(p + 1) P(p + 1, |c| T) / |c|^(p + 1) (regularised lower incomplete gamma);
//   c = 0: J = T^(p + 1) / (p + 1);
//   c > 0: J = T^(p + 1) sum_n (c T)^n / (n! (p + 1 + n)), positive terms summed in log space
//          relative to the largest (about c T + 40 sqrt(c T) terms), and for c T > 1e6 the
//          asymptotic series in 1 / (c T).
double log_t_power_exp_integral(double big_t, double c, double p) {
  const double q = p + 1.0;
  const double z = std::abs(c) * big_t;
  if (z == 0.0) return q * std::log(big_t) - std::log(q);
  if (c < 0.0) {
    const double g = boost::math::gamma_p(q, z, Policy());
    return boost::math::lgamma(q, Policy()) + std::log(g) - q * std::log(-c);
  }
  if (z > 1e6) {
    // e^(c T) T^p / c * sum_k (-1)^k p (p - 1) ... (p - k + 1) / z^k, asymptotic in 1/z,
    // whose terms fall below double precision within a few steps at this z.
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 30 && std::abs(term) > 1e-18 * std::abs(sum); ++k) {
      term *= -(p - (k - 1)) / z;
      sum += term;
    }
    return c * big_t + p * std::log(big_t) - std::log(c) + std::log(sum);
  }
  const double ln_z = std::log(z);
  const double n_peak = std::floor(z);
  const auto log_term = [&](double n) { return n * ln_z - boost::math::lgamma(n + 1.0, Policy()) - std::log(q + n); };
  const double top = std::max(log_term(n_peak), log_term(0.0));
  double sum = 0.0;
  for (double n = 0.0;; n += 1.0) {
    const double r = std::exp(log_term(n) - top);
    sum += r;
    if (n > n_peak && r < 1e-18 * sum) break;
    if (!std::isfinite(sum)) break;
  }
  return q * std::log(big_t) + top + std::log(sum);
}

// (d ln J / dc, d ln J / dp) with J as above. d ln J / dc = E[t] and d ln J / dp = E[ln t]
// under t^p e^(c t) on (0, T); with q = p + 1 and z = |c| T:
//   c = 0: T q / (q + 1) and ln T - 1 / q;
//   c < 0: E[t] = J(p + 1) / J(p) (both logarithms of moderate size: no cancellation), and
//          J = T^q e^-z S, S = sum_n b_n, b_0 = 1 / q, b_n = b_(n-1) z / (q + n) (the series
//          of the lower incomplete gamma function, positive terms), d b_n / dq = -b_n H_n,
//          H_n = sum_(k <= n) 1 / (q + k): E[ln t] = ln T - sum b_n H_n / S; where z lies
//          more than 40 standard deviations above the Gamma(q) mean, P = 1 to the last bit
//          and the two are q / |c| and digamma(q) - ln |c|;
//   c > 0: the positive series of log_t_power_exp_integral, J = T^q sum_n a_n, differentiated
//          term by term (d a_n / dc = n a_n / c, d a_n / dq = -a_n / (q + n)), and for
//          c T > 1e6 its asymptotic series the same way. Ratios of sums of positive terms,
//          where J(p + 1) / J(p) would lose the digits of two logarithms of size c T.
std::array<double, 2> dlog_t_power_exp_integral(double big_t, double c, double p) {
  const double q = p + 1.0;
  const double z = std::abs(c) * big_t;
  const double ln_t = std::log(big_t);
  if (z == 0.0) return {big_t * q / (q + 1.0), ln_t - 1.0 / q};
  if (c < 0.0) {
    if (z > q + 40.0 * std::sqrt(q) + 40.0) return {q / -c, boost::math::digamma(q, Policy()) - std::log(-c)};
    const double d_c = std::exp(log_t_power_exp_integral(big_t, c, p + 1.0) - log_t_power_exp_integral(big_t, c, p));
    // Sums kept below the overflow threshold by rescaling all three together.
    double b = 1.0 / q, h = 1.0 / q, s = b, sh = b * h;
    for (double n = 1.0;; n += 1.0) {
      b *= z / (q + n);
      h += 1.0 / (q + n);
      s += b;
      sh += b * h;
      if (n > z && b * h < 1e-18 * sh) break;
      if (s > 1e280) {
        b *= 1e-280;
        s *= 1e-280;
        sh *= 1e-280;
      }
    }
    return {d_c, ln_t - sh / s};
  }
  if (z > 1e6) {
    // ln J = c T + p ln T - ln c + ln sum, sum = sum_k u_k, u_k = prod_(i < k) -(p - i) / z.
    double term = 1.0, dterm = 0.0, sum = 1.0, dsum = 0.0, ksum = 0.0;
    for (int k = 1; k < 30 && std::abs(term) > 1e-18 * std::abs(sum); ++k) {
      dterm = dterm * (-(p - (k - 1)) / z) - term / z;
      term *= -(p - (k - 1)) / z;
      sum += term;
      dsum += dterm;
      ksum += k * term;
    }
    return {big_t - 1.0 / c - (ksum / sum) / c, ln_t + dsum / sum};
  }
  const double ln_z = std::log(z);
  const double n_peak = std::floor(z);
  const auto log_term = [&](double n) { return n * ln_z - boost::math::lgamma(n + 1.0, Policy()) - std::log(q + n); };
  const double top = std::max(log_term(n_peak), log_term(0.0));
  double sum = 0.0, sum_n = 0.0, sum_q = 0.0;
  for (double n = 0.0;; n += 1.0) {
    const double r = std::exp(log_term(n) - top);
    sum += r;
    sum_n += n * r;
    sum_q += r / (q + n);
    if (n > n_peak && r < 1e-18 * sum) break;
    if (!std::isfinite(sum)) break;
  }
  return {(sum_n / sum) / c, ln_t - sum_q / sum};
}

// The covariance of (t, ln t) under t^p e^(c t) on (0, T), which is the Hessian of ln J in
// (c, p): (Var t, Cov(t, ln t), Var ln t). Each series above is a mixture of scaled Beta
// laws, t / T ~ Beta(q + n, 1) with weight a_n for c > 0 (the terms of e^(c t)) and
// t / T ~ Beta(q, n + 1) with weight b_n for c < 0 (the terms of e^(-|c| (T - t))); for
// Beta(al, be) the mean is al / (al + be), the variance al be / ((al + be)^2 (al + be + 1)),
// E[ln] = psi(al) - psi(al + be), Var[ln] = psi'(al) - psi'(al + be) and the covariance of
// the two be / (al + be)^2. The covariance is the weights' mean of the components' plus the
// spread of their means, both sums of terms of one sign, folded in one pass (West's
// weighted update). c = 0 is one component, Beta(q, 1); past the end of the c < 0 series,
// the Gamma(q, |c|) law: q / c^2, 1 / |c|, psi'(q); for c T > 1e6 the second derivatives of
// the asymptotic series.
class BetaMixture {
 public:
  // Adds a component of weight w: means (mt, ml) of t / T and ln(t / T), its (Var, Cov, Var).
  void add(double w, double mt, double ml, double vt, double ctl, double vl) {
    sum_w_ += w;
    const double f = w / sum_w_;
    const double dt = mt - mean_t_, dl = ml - mean_l_;
    mean_t_ += f * dt;
    mean_l_ += f * dl;
    spread_tt_ += w * dt * (mt - mean_t_);
    spread_tl_ += w * dt * (ml - mean_l_);
    spread_ll_ += w * dl * (ml - mean_l_);
    in_tt_ += w * vt;
    in_tl_ += w * ctl;
    in_ll_ += w * vl;
  }
  // The running sums scaled by s (the weights' scale only; the means stay).
  void rescale(double s) {
    sum_w_ *= s;
    spread_tt_ *= s, spread_tl_ *= s, spread_ll_ *= s;
    in_tt_ *= s, in_tl_ *= s, in_ll_ *= s;
  }
  double weight() const { return sum_w_; }
  // The covariance of (t, ln t) with t = T y.
  std::array<double, 3> covariance(double big_t) const {
    return {(in_tt_ + spread_tt_) / sum_w_ * big_t * big_t, (in_tl_ + spread_tl_) / sum_w_ * big_t,
            (in_ll_ + spread_ll_) / sum_w_};
  }

 private:
  double sum_w_ = 0.0, mean_t_ = 0.0, mean_l_ = 0.0;
  double spread_tt_ = 0.0, spread_tl_ = 0.0, spread_ll_ = 0.0;
  double in_tt_ = 0.0, in_tl_ = 0.0, in_ll_ = 0.0;
};

// Beta(al, 1): mean al / (al + 1), variance al / ((al + 1)^2 (al + 2)), E[ln] = -1 / al,
// Var[ln] = 1 / al^2, covariance 1 / (al + 1)^2.
void add_beta_one(BetaMixture& mix, double w, double al) {
  const double a1 = al + 1.0;
  mix.add(w, al / a1, -1.0 / al, al / (a1 * a1 * (al + 2.0)), 1.0 / (a1 * a1), 1.0 / (al * al));
}

std::array<double, 3> d2log_t_power_exp_integral(double big_t, double c, double p) {
  const double q = p + 1.0;
  const double z = std::abs(c) * big_t;
  if (z == 0.0) {
    BetaMixture mix;
    add_beta_one(mix, 1.0, q);
    return mix.covariance(big_t);
  }
  if (c < 0.0) {
    if (z > q + 40.0 * std::sqrt(q) + 40.0) return {q / (c * c), 1.0 / -c, boost::math::trigamma(q, Policy())};
    // Beta(q, n + 1): with s = q + n + 1, mean q / s, variance q (n + 1) / (s^2 (s + 1)),
    // covariance (n + 1) / s^2, E[ln] = -H_n and Var[ln] = sum_(k <= n) 1 / (q + k)^2.
    BetaMixture mix;
    double b = 1.0 / q, h = 1.0 / q, h2 = 1.0 / (q * q);
    for (double n = 0.0;; n += 1.0) {
      if (n > 0.0) {
        b *= z / (q + n);
        h += 1.0 / (q + n);
        h2 += 1.0 / ((q + n) * (q + n));
      }
      const double s = q + n + 1.0;
      mix.add(b, q / s, -h, q * (n + 1.0) / (s * s * (s + 1.0)), (n + 1.0) / (s * s), h2);
      if (n > z && b < 1e-18 * mix.weight()) break;
      if (mix.weight() > 1e280) {
        b *= 1e-280;
        mix.rescale(1e-280);
      }
    }
    return mix.covariance(big_t);
  }
  if (z > 1e6) {
    // ln J = c T + p ln T - ln c + ln U, U = sum_k u_k, u_k = P_k / z^k, P_k = prod_(i < k) (i - p):
    // z dU/dz = -sum k u_k, z^2 d2U/dz2 = sum k (k + 1) u_k, and P_k' and P_k'' by recurrence.
    double pk = 1.0, dpk = 0.0, ddpk = 0.0, zk = 1.0;
    double u = 1.0, uk = 0.0, ukk = 0.0, up = 0.0, upp = 0.0, ukp = 0.0;
    for (int k = 1; k < 30; ++k) {
      ddpk = ddpk * (k - 1 - p) - 2.0 * dpk;
      dpk = dpk * (k - 1 - p) - pk;
      pk *= k - 1 - p;
      zk /= z;
      const double term = pk * zk, dterm = dpk * zk, ddterm = ddpk * zk;
      u += term;
      uk += k * term;
      ukk += k * (k + 1.0) * term;
      up += dterm;
      upp += ddterm;
      ukp += k * dterm;
      if (std::abs(term) <= 1e-18 * std::abs(u) && std::abs(dterm) <= 1e-18 * std::abs(up) + 1e-300 &&
          std::abs(ddterm) <= 1e-18 * std::abs(upp) + 1e-300)
        break;
    }
    const double gk = uk / u, gp = up / u;
    return {(1.0 + ukk / u - gk * gk) / (c * c), (gk * gp - ukp / u) / c, upp / u - gp * gp};
  }
  const double ln_z = std::log(z);
  const double n_peak = std::floor(z);
  const auto log_term = [&](double n) { return n * ln_z - boost::math::lgamma(n + 1.0, Policy()) - std::log(q + n); };
  const double top = std::max(log_term(n_peak), log_term(0.0));
  BetaMixture mix;
  for (double n = 0.0;; n += 1.0) {
    const double r = std::exp(log_term(n) - top);
    add_beta_one(mix, r, q + n);
    if (n > n_peak && r < 1e-18 * mix.weight()) break;
    if (!std::isfinite(mix.weight())) break;
  }
  return mix.covariance(big_t);
}

}  // namespace

Result<double> ArgusPdf::log_norm(double low, double high, double c, double p) {
  const double a = std::max(low, 0.0);
  if (!(std::isfinite(a) && std::isfinite(high) && a < high))
    return fail(Error::computation("ArgusPdf: normalization integral is zero (all terms -inf)"));
  // With t = 1 - (x/m0)^2, x dx = -(m0^2 / 2) dt, so Z = (m0^2 / 2) J(T), T = t(a).
  const double big_t = endpoint_t(a, high);
  const double l = std::log(0.5 * high * high) + log_t_power_exp_integral(big_t, c, p);
  if (!std::isfinite(l)) return fail(Error::computation("ArgusPdf: normalization integral is not finite"));
  return l;
}

Result<std::array<double, 3>> ArgusPdf::log_norm_and_grad(double low, double high, double c, double p) {
  auto l = log_norm(low, high, c, p);
  KR_TRY(l);
  const auto d = dlog_t_power_exp_integral(endpoint_t(std::max(low, 0.0), high), c, p);
  if (!(std::isfinite(d[0]) && std::isfinite(d[1])))
    return fail(Error::computation("ArgusPdf: normalization integral is not finite"));
  return std::array<double, 3>{*l, d[0], d[1]};
}

Result<std::array<double, 3>> ArgusPdf::log_norm_hessian(double low, double high, double c, double p) {
  KR_TRY(log_norm(low, high, c, p));
  const auto h = d2log_t_power_exp_integral(endpoint_t(std::max(low, 0.0), high), c, p);
  for (double v : h)
    if (!std::isfinite(v)) return fail(Error::computation("ArgusPdf: normalization integral is not finite"));
  return h;
}

Result<void> ArgusPdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                      std::span<double> out) const {
  if (auto ok = check_count(params); !ok) return ok;
  const double c = params[0], p = params[1];
  if (auto ok = check_values(c, p); !ok) return ok;
  if (auto ok = check_length(kType, "out", events.n_events(), out.size()); !ok) return ok;
  auto col = lookup(events, false);
  KR_TRY(col);
  auto ln_z = log_norm(col->low, col->high, c, p);
  KR_TRY(ln_z);
  const double m0 = col->high;
  const auto x = col->x;
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = log_shape(x[i], m0, c, p) - *ln_z;
  return {};
}

Result<void> ArgusPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                           std::span<double> out_logp, std::span<double> out_grad) const {
  if (auto ok = check_count(params); !ok) return ok;
  const double c = params[0], p = params[1];
  if (auto ok = check_values(c, p); !ok) return ok;
  if (auto ok = check_grad_lengths(kType, events.n_events(), 2, out_logp.size(), out_grad.size()); !ok) return ok;
  auto col = lookup(events, false);
  KR_TRY(col);
  auto norm = log_norm_and_grad(col->low, col->high, c, p);
  KR_TRY(norm);
  const double z0 = (*norm)[0], d_c = (*norm)[1], d_p = (*norm)[2];
  const double m0 = col->high;
  const auto x = col->x;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = endpoint_t(x[i], m0);
    out_logp[i] = log_shape(x[i], m0, c, p) - z0;
    out_grad[2 * i] = (t > 0.0 ? t : 0.0) - d_c;
    out_grad[2 * i + 1] = (t > 0.0 ? std::log(t) : 0.0) - d_p;
  }
  return {};
}

Result<EventStore> ArgusPdf::sample(std::span<const double> params, std::uint64_t n_events, Support support,
                                    kr::platform::ChaCha12Rng& rng) const {
  KR_TRY(check_count(params));
  KR_TRY(check_support_count(kType, support));
  const double c = params[0], p = params[1];
  KR_TRY(check_values(c, p));
  const auto [low, high] = support.front();
  KR_TRY(check_finite_support(kType, low, high));

  constexpr std::size_t kGrid = 2048;
  const double step = (high - low) / static_cast<double>(kGrid - 1);
  std::vector<double> xs(kGrid), d(kGrid);
  double top = -HUGE_VAL;
  for (std::size_t k = 0; k < kGrid; ++k) {
    xs[k] = static_cast<double>(k) * step + low;
    d[k] = log_shape(xs[k], high, c, p);
    if (std::isfinite(d[k])) top = std::max(top, d[k]);
  }
  // The table holds f / max f: any finite c t fits in it.
  for (double& v : d) v = std::isfinite(v) ? std::exp(v - top) : 0.0;
  const auto cdf = trapezoid_cdf(d, step);
  if (cdf.empty()) return fail(Error::computation("ArgusPdf::sample failed: numerical integral is non-positive"));
  return sample_store(low, high, invert_table(xs, cdf, low, high, n_events, rng));
}

}  // namespace kr::unbinned::pdf
