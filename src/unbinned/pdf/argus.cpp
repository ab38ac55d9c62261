#include "unbinned/pdf/argus.hpp"

#include <algorithm>
#include <cmath>

#include <boost/math/special_functions/gamma.hpp>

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
  auto z0 = log_norm(col->low, col->high, c, p);
  KR_TRY(z0);
  const double h_c = (std::abs(c) + 1.0) * 1e-6;
  const double h_p = (std::abs(p) + 1.0) * 1e-6;
  auto zc = log_norm(col->low, col->high, c + h_c, p);
  KR_TRY(zc);
  auto zp = log_norm(col->low, col->high, c, p + h_p);
  KR_TRY(zp);
  const double d_c = (*zc - *z0) / h_c;
  const double d_p = (*zp - *z0) / h_p;
  const double m0 = col->high;
  const auto x = col->x;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = endpoint_t(x[i], m0);
    out_logp[i] = log_shape(x[i], m0, c, p) - *z0;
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
