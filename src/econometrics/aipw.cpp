#include "econometrics/aipw.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "econometrics/dense.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::econometrics {

Result<AipwResult> aipw_ate(std::span<const double> y, std::span<const std::uint8_t> treat,
                            std::span<const double> propensity, std::span<const double> mu1,
                            std::span<const double> mu0, double trim) {
  const std::size_t n = y.size();
  if (n == 0) return fail(Error::validation("y must be non-empty"));
  if (treat.size() != n || propensity.size() != n || mu1.size() != n || mu0.size() != n) {
    return fail(Error::validation("All input arrays must have the same length"));
  }
  if (!(trim >= 0.0 && trim < 0.5)) return fail(Error::validation("trim must be in [0, 0.5)"));

  std::vector<double> scores;
  scores.reserve(n);
  AipwResult out;
  double e_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kGramBlockRows == 0 && platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    if (treat[i] > 1) return fail(Error::validation("treat must be 0 or 1"));
    const double e = propensity[i];
    // Not a probability: no trim makes it one (it was dropped as if trimmed).
    if (e < 0.0 || e > 1.0) {
      return fail(Error::validation("propensity must lie in [0, 1]: row " + std::to_string(i) + " is " +
                                    platform::plain_float(e)));
    }
    if (e < trim || e > 1.0 - trim) continue;
    // A kept propensity of exactly 0 or 1 (trim 0 keeps them) divides a score by zero: the
    // effect would be infinite or NaN and its standard error, sqrt(max(NaN, 0)), a false 0.
    if (e == 0.0 || e == 1.0) {
      return fail(Error::validation("propensity must lie strictly between 0 and 1 on a kept row: row " +
                                    std::to_string(i) + " is " + platform::plain_float(e) +
                                    " (a trim above 0 drops it)"));
    }
    const double t = treat[i] == 1 ? 1.0 : 0.0;
    const double psi = ((y[i] - mu1[i]) * t / e + (mu1[i] - mu0[i])) - (y[i] - mu0[i]) * (1.0 - t) / (1.0 - e);
    scores.push_back(psi);
    if (treat[i] == 1) {
      ++out.n_treated;
    } else {
      ++out.n_control;
    }
    e_sum += e;
  }
  if (scores.empty()) return fail(Error::computation("No observations left after propensity score trimming"));
  if (out.n_treated == 0 || out.n_control == 0) {
    return fail(Error::computation("Need both treated and control observations after trimming"));
  }
  const double kept = static_cast<double>(scores.size());
  double total = 0.0;
  for (const double s : scores) total += s;
  out.ate = total / kept;
  double dev = 0.0;
  for (const double s : scores) dev += (s - out.ate) * (s - out.ate);
  out.se = clamped_sqrt(dev / (kept * kept));
  out.ci_lower = out.ate - 1.96 * out.se;
  out.ci_upper = out.ate + 1.96 * out.se;
  out.mean_propensity = e_sum / kept;
  return out;
}

double normal_upper_tail(double z) noexcept {
  if (z > 8.0) return 0.0;
  if (z < -8.0) return 1.0;
  const double a = std::fabs(z);
  const double t = 1.0 / (1.0 + 0.2316419 * a);
  const double f = std::exp(-a * a / 2.0) / 2.5066282746310002;
  const double t2 = t * t;
  const double t3 = t2 * t;
  const double t4 = t3 * t;
  const double t5 = t4 * t;
  const double p = 0.31938153 * t - 0.356563782 * t2 + 1.781477937 * t3 - 1.821255978 * t4 + 1.330274429 * t5;
  return z >= 0.0 ? f * p : 1.0 - f * p;
}

Result<RosenbaumResult> rosenbaum_bounds(std::span<const double> y_treated, std::span<const double> y_control,
                                         std::span<const double> gammas) {
  const std::size_t n = y_treated.size();
  if (n == 0) return fail(Error::validation("Matched pairs must be non-empty"));
  if (y_control.size() != n) return fail(Error::validation("y_treated and y_control must have the same length"));
  if (gammas.empty()) return fail(Error::validation("gammas must be non-empty"));
  for (const double g : gammas) {
    if (!std::isfinite(g)) return fail(Error::validation("gammas must be finite"));
    if (g < 1.0) return fail(Error::validation("All gamma values must be >= 1.0"));
  }

  RosenbaumResult out;
  out.gammas.assign(gammas.begin(), gammas.end());
  std::vector<double> d;
  d.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double di = y_treated[i] - y_control[i];
    if (di != 0.0 && !std::isnan(di)) d.push_back(di);
  }
  if (d.empty()) {
    out.p_upper.assign(gammas.size(), 1.0);
    out.p_lower.assign(gammas.size(), 1.0);
    out.gamma_critical = 1.0;
    return out;
  }
  // Ranks 1..N by ascending |d|; ties keep their pair order and get distinct ranks.
  std::vector<std::size_t> order(d.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return std::fabs(d[a]) < std::fabs(d[b]); });
  double t_plus = 0.0;
  double s = 0.0;
  double q = 0.0;
  for (std::size_t j = 0; j < order.size(); ++j) {
    const double rank = static_cast<double>(j + 1);
    if (d[order[j]] > 0.0) t_plus += rank;
    s += rank;
    q += rank * rank;
  }
  for (const double g : gammas) {
    const double pp = g / (1.0 + g);
    const double pm = 1.0 / (1.0 + g);
    const double var_p = q * pp * (1.0 - pp);
    const double var_m = q * pm * (1.0 - pm);
    const double zp = var_p > 0.0 ? (t_plus - pp * s) / std::sqrt(var_p) : 0.0;
    const double zm = var_m > 0.0 ? (t_plus - pm * s) / std::sqrt(var_m) : 0.0;
    out.p_upper.push_back(normal_upper_tail(zp));
    out.p_lower.push_back(normal_upper_tail(zm));
  }
  for (std::size_t i = 0; i < gammas.size(); ++i) {
    if (out.p_upper[i] > 0.05) {
      out.gamma_critical = gammas[i];
      break;
    }
  }
  return out;
}

}  // namespace kr::econometrics
