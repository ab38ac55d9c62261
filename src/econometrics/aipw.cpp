#include "econometrics/aipw.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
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
  // The squared deviations leave the doubles for scores near 1e±160 in size (a standard error
  // of 0 or inf): summed in their units.
  out.se = sum_of_squares(scores, out.ate).root_over(kept * kept);
  out.ci_lower = out.ate - 1.96 * out.se;
  out.ci_upper = out.ate + 1.96 * out.se;
  out.mean_propensity = e_sum / kept;
  return out;
}

double normal_upper_tail(double z) noexcept { return 0.5 * std::erfc(z / std::numbers::sqrt2); }

namespace {

// Up to this many pairs (zeros dropped) the p-values come from the exact distribution of the
// signed-rank statistic under the bound, beyond it from its normal approximation: the line
// exact signed-rank tests draw (scipy's and R's alike), where the approximation is already
// good to a few parts in a thousand.
constexpr std::size_t kExactPairs = 50;

// P(T >= t) for T = sum_j r_j B_j with independent B_j ~ Bernoulli(p) (q = 1 - p, passed
// apart so that a large gamma keeps its small side): the distribution of the signed-rank
// statistic under the bound. Ranks and t come doubled, integers even for the midranks of ties.
double exact_upper_tail(const std::vector<std::uint64_t>& twice_ranks, std::uint64_t twice_t, double p, double q) {
  std::uint64_t total = 0;
  for (const std::uint64_t r : twice_ranks) total += r;
  std::vector<double> pmf(static_cast<std::size_t>(total) + 1, 0.0);
  pmf[0] = 1.0;
  std::size_t reach = 0;
  for (const std::uint64_t r : twice_ranks) {
    // From the top down, so that each entry moves up by r from its value before this rank.
    for (std::size_t k = reach + 1; k-- > 0;) {
      pmf[k + r] += p * pmf[k];
      pmf[k] *= q;
    }
    reach += static_cast<std::size_t>(r);
  }
  double tail = 0.0;
  for (std::size_t k = pmf.size(); k-- > twice_t;) tail += pmf[k];
  return std::fmin(tail, 1.0);
}

}  // namespace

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
  if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
  // Ranks 1..N by ascending |d|; tied |d| share their midrank. Doubled, every rank is an
  // integer (j + 1 + k for a tie over positions j..k, 0-based).
  std::vector<std::size_t> order(d.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return std::fabs(d[a]) < std::fabs(d[b]); });
  std::vector<std::uint64_t> twice_ranks(d.size());
  for (std::size_t j = 0; j < order.size();) {
    std::size_t k = j;
    while (k + 1 < order.size() && std::fabs(d[order[k + 1]]) == std::fabs(d[order[j]])) ++k;
    for (std::size_t i = j; i <= k; ++i) twice_ranks[order[i]] = j + 1 + k + 1;
    j = k + 1;
  }
  // T+ (the sum of the positive differences' ranks), the ranks' sum and the sum of their
  // squares, all doubled or quadrupled: midranks give the tie-corrected variance.
  std::uint64_t twice_t = 0;
  double s = 0.0;
  double q = 0.0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const double r = 0.5 * static_cast<double>(twice_ranks[i]);
    if (d[i] > 0.0) twice_t += twice_ranks[i];
    s += r;
    q += r * r;
  }
  const double t_plus = 0.5 * static_cast<double>(twice_t);
  const bool exact = d.size() <= kExactPairs;
  // The p-value of T+ when each rank counts with probability p (and not with probability m).
  auto p_value = [&](double p, double m) {
    if (exact) return exact_upper_tail(twice_ranks, twice_t, p, m);
    const double var = q * p * m;
    const double dev = t_plus - p * s;
    if (!(var > 0.0)) return dev > 0.0 ? 0.0 : 1.0;
    return normal_upper_tail(dev / std::sqrt(var));
  };
  for (const double g : gammas) {
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    // Under hidden bias gamma a pair's treated unit is the one with the larger outcome with
    // probability between 1 / (1 + gamma) and gamma / (1 + gamma).
    const double pp = g / (1.0 + g);
    const double pm = 1.0 / (1.0 + g);
    out.p_upper.push_back(p_value(pp, pm));
    out.p_lower.push_back(p_value(pm, pp));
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
