#include "models/survival/competing_risks.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <utility>

#include "core/try.hpp"
#include "models/survival/common.hpp"
#include "core/sort_in_runs.hpp"
#include "platform/cancel.hpp"

namespace kr::models::survival {

using kr::core::kSortRun;
using kr::core::sort_in_runs;

namespace {

constexpr double kDiagonalNudge = 1e-6;

bool time_less(double a, double b) { return std::strong_order(a, b) < 0; }

bool cancel_asked() { return kr::platform::cancel::cancelled(); }

// Rows between two looks for a cancel in the passes over the rows.
constexpr std::size_t kRowsPerPoll = 256;

}  // namespace

// ---- dense inverse ----------------------------------------------------------------------

std::vector<double> invert_sym(std::span<const double> a, std::size_t n) {
  const std::size_t w = 2 * n;
  std::vector<double> aug(n * w, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) aug[r * w + c] = a[r * n + c];
    aug[r * w + n + r] = 1.0;
  }
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t best = c;
    double best_abs = std::abs(aug[c * w + c]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const double v = std::abs(aug[r * w + c]);
      if (v > best_abs) {
        best_abs = v;
        best = r;
      }
    }
    if (best_abs < 1e-30) aug[c * w + c] += kDiagonalNudge;
    if (best != c) {
      for (std::size_t j = 0; j < w; ++j) std::swap(aug[c * w + j], aug[best * w + j]);
    }
    const double q = aug[c * w + c];
    if (std::abs(q) < 1e-30) continue;
    const double inv_q = 1.0 / q;
    for (std::size_t j = 0; j < w; ++j) aug[c * w + j] *= inv_q;
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = aug[r * w + c];
      for (std::size_t j = 0; j < w; ++j) aug[r * w + j] -= f * aug[c * w + j];
    }
  }
  std::vector<double> out(n * n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) out[r * n + c] = aug[r * w + n + c];
  }
  return out;
}

// ---- Fine-Gray ----------------------------------------------------------------------------

PartialLikelihoodTerms fg_partial_loglik(std::span<const std::size_t> order, std::span<const double> times,
                                         std::span<const std::uint32_t> events, std::span<const double> x_centred,
                                         std::size_t p, std::span<const double> beta, std::uint32_t target_cause,
                                         std::span<const double> g_minus) {
  const std::size_t n = order.size();
  PartialLikelihoodTerms out;
  out.neg_score.assign(p, 0.0);
  out.hessian.assign(p * p, 0.0);
  const auto row = [&](std::size_t pos) { return &x_centred[order[pos] * p]; };

  std::vector<double> eta(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* xi = row(i);
    double e = 0.0;
    for (std::size_t j = 0; j < p; ++j) e += xi[j] * beta[j];
    eta[i] = e;
  }
  std::vector<std::size_t> event_positions;
  for (std::size_t i = 0; i < n; ++i) {
    if (events[order[i]] == target_cause) event_positions.push_back(i);
  }
  if (event_positions.empty()) return out;

  const auto add_outer = [p](double* m, const double* x, double weight) {
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t b = 0; b < p; ++b) m[a * p + b] += weight * x[a] * x[b];
    }
  };
  // Sums over the risk set from position i on, formed from the latest time back: a risk
  // set's sums are additions only, never a total with the earlier leavers taken away, which
  // cancels to rounding noise once their weights dwarf the rest. The weights exp(eta) are kept
  // in units of exp(shift[i]), the largest eta from position i on (and those of the competing
  // leavers in units of the largest of theirs), so that no weight overflows or is clamped: a
  // weight held at e^700 made a covariate of 1e4 on the first event's row (eta 1500 at the
  // optimum) read as separation, its share of the likelihood rising without end.
  std::vector<double> shift(n + 1, -std::numeric_limits<double>::infinity());
  std::vector<double> suffix0(n + 1, 0.0);
  std::vector<double> suffix1((n + 1) * p, 0.0);
  // The largest block (n p^2): left unwritten until the pass below fills it from the end,
  // so that its pages are touched between the looks for a cancel, not all up front.
  const auto suffix2 = std::make_unique_for_overwrite<double[]>((n + 1) * p * p);
  std::fill_n(&suffix2[n * p * p], p * p, 0.0);
  for (std::size_t i = n; i-- > 0;) {
    if (i % kRowsPerPoll == 0 && cancel_asked()) {
      out.cancelled = true;
      return out;
    }
    const double* xi = row(i);
    shift[i] = std::fmax(shift[i + 1], eta[i]);
    // The later sums in the units of this position (1 where the shift stays).
    const bool moved = shift[i] != shift[i + 1];
    const double f = !moved ? 1.0 : suffix0[i + 1] > 0.0 ? std::exp(shift[i + 1] - shift[i]) : 0.0;
    const double w = moved ? 1.0 : std::exp(eta[i] - shift[i]);
    suffix0[i] = suffix0[i + 1] * f + w;
    for (std::size_t j = 0; j < p; ++j) suffix1[i * p + j] = suffix1[(i + 1) * p + j] * f + w * xi[j];
    if (moved) {
      for (std::size_t k = 0; k < p * p; ++k) suffix2[i * p * p + k] = suffix2[(i + 1) * p * p + k] * f;
    } else {
      std::copy_n(&suffix2[(i + 1) * p * p], p * p, &suffix2[i * p * p]);
    }
    add_outer(&suffix2[i * p * p], xi, w);
  }
  double c0 = 0.0;
  double c_shift = -std::numeric_limits<double>::infinity();
  std::size_t units_at = n + 1;
  double units_shift = 0.0, top_units = 0.0, fs_units = 0.0, fc_units = 0.0;
  std::vector<double> c1(p, 0.0);
  std::vector<double> c2(p * p, 0.0);
  std::vector<double> u(p, 0.0);
  std::vector<double> m1(p);
  double ll = 0.0;
  std::size_t cursor = 0;
  for (std::size_t k = 0; k < event_positions.size(); ++k) {
    if (k % kRowsPerPoll == kRowsPerPoll - 1 && cancel_asked()) {
      out.cancelled = true;
      return out;
    }
    const std::size_t e = event_positions[k];
    const double t = times[order[e]];
    while (cursor < n && times[order[cursor]] < t) {
      const double* xl = row(cursor);
      const std::uint32_t code = events[order[cursor]];
      if (code != 0 && code != target_cause && g_minus[cursor] > 1e-15) {
        if (eta[cursor] > c_shift) {
          const double f = c0 > 0.0 ? std::exp(c_shift - eta[cursor]) : 0.0;
          c0 *= f;
          for (double& v : c1) v *= f;
          for (double& v : c2) v *= f;
          c_shift = eta[cursor];
        }
        const double omega = std::exp(eta[cursor] - c_shift) / g_minus[cursor];
        c0 += omega;
        for (std::size_t j = 0; j < p; ++j) c1[j] += omega * xl[j];
        add_outer(c2.data(), xl, omega);
      }
      ++cursor;
    }
    // The two sums in the units of the larger of their shifts (the factors change only as the
    // cursor or the leavers' shift moves).
    if (cursor != units_at || c_shift != units_shift) {
      const double top = std::fmax(shift[cursor], c_shift);
      top_units = top;
      fs_units = !(suffix0[cursor] > 0.0) ? 0.0 : shift[cursor] == top ? 1.0 : std::exp(shift[cursor] - top);
      fc_units = !(c0 > 0.0) ? 0.0 : c_shift == top ? 1.0 : std::exp(c_shift - top);
      units_at = cursor;
      units_shift = c_shift;
    }
    const double top = top_units;
    const double fs = fs_units;
    const double fc = g_minus[e] * fc_units;
    const double* s1 = &suffix1[cursor * p];
    const double* s2 = &suffix2[cursor * p * p];
    const double r = fc * c0 + fs * suffix0[cursor];
    if (r <= 0.0) continue;
    const double* xe = row(e);
    ll += (eta[e] - top) - std::log(r);
    for (std::size_t j = 0; j < p; ++j) {
      m1[j] = fc * c1[j] + fs * s1[j];
      u[j] += xe[j] - m1[j] / r;
    }
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t b = 0; b < p; ++b) {
        out.hessian[a * p + b] -= (fc * c2[a * p + b] + fs * s2[a * p + b]) / r - m1[a] * m1[b] / (r * r);
      }
    }
  }
  for (std::size_t j = 0; j < p; ++j) out.neg_score[j] = -u[j];
  out.loglik = ll;
  return out;
}

// ---- cumulative incidence -------------------------------------------------------------------

double cif_normal_quantile(double b) noexcept {
  if (b <= 0.0) return -INFINITY;
  if (b >= 1.0) return INFINITY;
  if (std::abs(b - 0.5) < 1e-15) return 0.0;
  const double q = std::min(b, 1.0 - b);
  const double t = std::sqrt(-2.0 * std::log(q));
  const double z = t - (2.515517 + 0.802853 * t + 0.010328 * t * t) /
                           (1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
  return b < 0.5 ? -z : z;
}

Result<CumulativeIncidenceResult> cumulative_incidence(std::span<const double> times,
                                                       std::span<const std::uint32_t> events,
                                                       std::uint32_t target_cause, double conf_level) {
  KR_TRY(validate_times_events(times, events.size()));
  if (target_cause == 0) return fail(Error::validation("target_cause must be > 0 (0 = censored)"));
  if (!(conf_level > 0.0 && conf_level < 1.0)) return fail(Error::validation("conf_level must be in (0, 1)"));
  const std::size_t n = times.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const bool sorted = sort_in_runs(
      order,
      [&](std::size_t a, std::size_t b) {
        if (time_less(times[a], times[b])) return true;
        if (time_less(times[b], times[a])) return false;
        const bool fa = events[a] > 0;
        const bool fb = events[b] > 0;
        return fa != fb ? fa : a < b;
      },
      cancel_asked);
  if (!sorted) return fail(kr::platform::cancel::cancelled_error());
  const double z = cif_normal_quantile(1.0 - (1.0 - conf_level) / 2.0);

  CumulativeIncidenceResult out;
  out.n = n;
  out.target_cause = target_cause;
  // Aalen-Johansen estimate with its delta-method (Greenwood-type) variance: at time t,
  //   Var F(t) = sum_i (F(t) - F(t_i))^2 d_i / (r_i (r_i - d_i))
  //            + sum_i S(t_i-)^2 k_i (r_i - k_i) / r_i^3
  //            - 2 sum_i (F(t) - F(t_i)) S(t_i-) k_i / r_i^2
  // over the times t_i <= t (d_i failures of any cause, k_i of the target cause, r_i at risk).
  // The sums that depend on F(t) are carried forward as F grows, never expanded into
  // powers of F, so no digits cancel.
  double s = 1.0;          // all-cause survival just before the current time
  double f = 0.0;          // cumulative incidence
  double a_sum = 0.0;      // sum of d / (r (r - d))
  double a_lin = 0.0;      // sum of d / (r (r - d)) (F - F_i)
  double a_quad = 0.0;     // sum of d / (r (r - d)) (F - F_i)^2
  double c_sum = 0.0;      // sum of S(t_i-) k / r^2
  double c_lin = 0.0;      // sum of S(t_i-) k / r^2 (F - F_i)
  double binomial = 0.0;   // sum of S(t_i-)^2 k (r - k) / r^3
  double r = static_cast<double>(n);
  std::uint64_t runs = 0;
  for (std::size_t start = 0; start < n;) {
    if ((++runs & 1023U) == 0 && cancel_asked()) return fail(kr::platform::cancel::cancelled_error());
    const double t = times[order[start]];
    double dk = 0.0;
    double d = 0.0;
    double c = 0.0;
    std::size_t end = start;
    for (; end < n && times[order[end]] == t; ++end) {
      const std::uint32_t code = events[order[end]];
      if (code == 0) {
        c += 1.0;
      } else {
        d += 1.0;
        if (code == target_cause) dk += 1.0;
      }
    }
    if (d > 0.0) {
      const double step = s * dk / r;
      a_quad += step * (2.0 * a_lin + step * a_sum);
      a_lin += step * a_sum;
      c_lin += step * c_sum;
      f += step;
      // Everyone at risk failing ends the curve: later F(t) - F(t_i) is 0 and the term with it.
      if (d < r) a_sum += d / (r * (r - d));
      c_sum += s * dk / (r * r);
      binomial += s * s * dk * (r - dk) / (r * r * r);
      s *= 1.0 - d / r;
    }
    if (dk > 0.0) {
      out.n_events += static_cast<std::uint64_t>(dk);
      const double se = std::sqrt(std::fmax(a_quad + binomial - 2.0 * c_lin, 0.0));
      double lo = std::max(f - z * se, 0.0);
      double hi = std::min(f + z * se, 1.0);
      if (std::isnan(f - z * se)) lo = 0.0;
      if (std::isnan(f + z * se)) hi = 1.0;
      out.points.push_back({t, f, se, lo, hi});
    }
    r -= d + c;
    start = end;
  }
  return out;
}

// ---- Gray's test ------------------------------------------------------------------------------

Result<GrayTestResult> gray_test(std::span<const double> times, std::span<const std::uint32_t> events,
                                 std::span<const std::uint64_t> groups, std::uint32_t target_cause) {
  const std::size_t n = times.size();
  if (n == 0) return fail(Error::validation("times must be non-empty"));
  if (events.size() != n || groups.size() != n) {
    return fail(Error::validation("times/events/groups length mismatch"));
  }
  KR_TRY(validate_times_finite_nonnegative(times));
  if (target_cause == 0) return fail(Error::validation("target_cause must be > 0"));
  const std::uint64_t largest = *std::max_element(groups.begin(), groups.end());
  if (largest == 0) return fail(Error::validation("need at least 2 groups"));
  // G = largest + 1 and the G x G working matrix, both checked before anything is allocated.
  std::uint64_t g_count = 0;
  std::uint64_t cells = 0;
  if (__builtin_add_overflow(largest, std::uint64_t{1}, &g_count) || g_count > kMaxGrayGroups ||
      __builtin_mul_overflow(g_count, g_count, &cells)) {
    return fail(Error::validation("too many groups: largest label " + std::to_string(largest) + " gives G = " +
                                  decimal_u128(static_cast<unsigned __int128>(largest) + 1) + ", at most " +
                                  std::to_string(kMaxGrayGroups)));
  }
  const std::size_t gn = g_count;

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const bool sorted = sort_in_runs(
      order,
      [&](std::size_t a, std::size_t b) {
        if (time_less(times[a], times[b])) return true;
        return !time_less(times[b], times[a]) && a < b;
      },
      cancel_asked);
  if (!sorted) return fail(kr::platform::cancel::cancelled_error());

  // Gray (1988). Per group g: Y_g at risk, S_g the all-cause Kaplan-Meier survival and F1_g
  // the Aalen-Johansen incidence of the target, just before the current time. The
  // subdistribution risk set of group g is
  //   R_g = Y_g (1 - F1_g) / S_g,
  // which keeps those who failed from another cause, weighted by the censoring survival.
  // With dGamma = (target failures) / sum R, the score of group k is
  //   z_k = sum over times of [d1_k - R_k dGamma].
  // Its covariance is Gray's estimate under the hypothesis: the common incidence F0
  // (1 - F0 = prod (1 - dG)) takes the place of every group's own, so that the risk sets are
  //   Q_g = Y_g (1 - F0) / S_g,  dG = (target failures) / sum Q,
  // and the linearised score carries, for a target failure in group j at time v,
  //   a1_k = delta_kj - Q_k / sum Q + I_kj(v) [S_j / Y_j - (1 - F0(v)) / (Y_j - d_j)]
  // and for a failure from another cause a2_k = -I_kj(v) (1 - F0(v)) / (Y_j - d_j), with
  //   I_kj(v) = sum over t > v of Q_k (delta_kj - Q_j / sum Q) dG / (1 - F0(t-)),
  // F0(v) taken after v and d_j all failures of group j at v (the Greenwood form of the
  // Kaplan-Meier derivative). The target counts have the variance Q_j dG expected under the
  // hypothesis, D tied target failures the weighted hypergeometric factor
  //   (sum Q - D nu_j) / (sum Q - nu_j),  nu_j = Q_j / Y_j the weight of one subject,
  // and d2 failures from other causes d2 (Y_j - d2) / (Y_j - 1):
  //   V = sum over times and groups of a1 a1^T var1_j + a2 a2^T var2_j.
  // These equal R's cmprsk::cuminc to rounding. I needs sums over later times: a first
  // sweep forms their totals, a second one subtracts what has passed.
  struct Group {
    double at_risk = 0.0;
    double surv = 1.0;
    double inc_target = 0.0;
  };
  std::vector<Group> state(gn);
  std::vector<double> d1(gn);
  std::vector<double> d2(gn);
  std::vector<double> leaving(gn);
  std::vector<double> risk(gn);
  std::vector<double> risk0(gn);
  std::vector<double> q_tot(gn, 0.0);
  std::vector<double> p_tot(cells, 0.0);
  std::vector<double> q_run(gn);
  std::vector<double> p_run(cells);
  std::vector<double> score(gn);
  std::vector<double> v(cells, 0.0);
  std::vector<double> a1(gn);
  std::vector<double> a2(gn);

  // What one time gives its visitor: the observed and the hypothesis' risk sets (in `risk`
  // and `risk0`), their increments and 1 - F0 before and after the time.
  struct Step {
    double dgamma = 0.0;
    double risk0_sum = 0.0;
    double dgamma0 = 0.0;
    double surv0_before = 1.0;
    double surv0_after = 1.0;
    double target_sum = 0.0;
  };
  // One walk over the distinct times; `at_time` sees the group states just before each time.
  // False when the call was cancelled on the way.
  const auto sweep = [&](auto&& at_time) {
    for (Group& g : state) g = Group{};
    for (const std::uint64_t g : groups) state[g].at_risk += 1.0;
    double surv0 = 1.0;  // 1 - F0 just before the current time
    for (std::size_t start = 0; start < n;) {
      if (kr::platform::cancel::cancelled()) return false;
      const double t = times[order[start]];
      std::fill(d1.begin(), d1.end(), 0.0);
      std::fill(d2.begin(), d2.end(), 0.0);
      std::fill(leaving.begin(), leaving.end(), 0.0);
      std::size_t end = start;
      do {
        const std::size_t i = order[end];
        leaving[groups[i]] += 1.0;
        if (events[i] == target_cause) {
          d1[groups[i]] += 1.0;
        } else if (events[i] != 0) {
          d2[groups[i]] += 1.0;
        }
        ++end;
      } while (end < n && times[order[end]] == t);
      Step step;
      step.surv0_before = surv0;
      double risk_sum = 0.0;
      for (std::size_t g = 0; g < gn; ++g) {
        const Group& st = state[g];
        const bool open = st.at_risk > 0.0 && st.surv > 0.0;
        risk[g] = open ? st.at_risk * (1.0 - st.inc_target) / st.surv : 0.0;
        risk0[g] = open ? st.at_risk * surv0 / st.surv : 0.0;
        risk_sum += risk[g];
        step.risk0_sum += risk0[g];
        step.target_sum += d1[g];
      }
      step.dgamma = risk_sum > 0.0 ? step.target_sum / risk_sum : 0.0;
      step.dgamma0 = step.risk0_sum > 0.0 ? step.target_sum / step.risk0_sum : 0.0;
      surv0 *= 1.0 - step.dgamma0;
      step.surv0_after = surv0;
      at_time(step);
      for (std::size_t g = 0; g < gn; ++g) {
        Group& st = state[g];
        if (st.at_risk > 0.0) {
          st.inc_target += st.surv / st.at_risk * d1[g];
          st.surv *= 1.0 - (d1[g] + d2[g]) / st.at_risk;
        }
        st.at_risk -= leaving[g];
      }
      start = end;
    }
    return true;
  };
  // Adds this time's Q_k Q_j e / sum Q and Q_k e, e = dG / (1 - F0(t-)), to the running sums.
  const auto accumulate = [&](std::vector<double>& p, std::vector<double>& q, const Step& step) {
    if (!(step.dgamma0 > 0.0) || !(step.surv0_before > 0.0)) return;
    const double e = step.dgamma0 / step.surv0_before;
    for (std::size_t k = 0; k < gn; ++k) {
      if (risk0[k] == 0.0) continue;
      q[k] += risk0[k] * e;
      const double rk = risk0[k] * e / step.risk0_sum;
      for (std::size_t j = 0; j < gn; ++j) p[k * gn + j] += rk * risk0[j];
    }
  };

  std::fill(score.begin(), score.end(), 0.0);
  const bool scored = sweep([&](const Step& step) {
    for (std::size_t g = 0; g < gn; ++g) score[g] += d1[g] - risk[g] * step.dgamma;
    accumulate(p_tot, q_tot, step);
  });
  if (!scored) return fail(kr::platform::cancel::cancelled_error());
  std::fill(q_run.begin(), q_run.end(), 0.0);
  std::fill(p_run.begin(), p_run.end(), 0.0);
  const bool summed = sweep([&](const Step& step) {
    accumulate(p_run, q_run, step);
    for (std::size_t j = 0; j < gn; ++j) {
      const Group& st = state[j];
      if (st.at_risk <= 0.0) continue;
      double var1 = risk0[j] * step.dgamma0;
      if (step.target_sum > 1.0 && var1 > 0.0) {
        const double nu = risk0[j] / st.at_risk;
        var1 *= (step.risk0_sum - step.target_sum * nu) / (step.risk0_sum - nu);
      }
      double var2 = d2[j];
      if (d2[j] > 1.0 && st.at_risk > 1.0) var2 *= (st.at_risk - d2[j]) / (st.at_risk - 1.0);
      if (var1 == 0.0 && var2 == 0.0) continue;
      const double left = st.at_risk - d1[j] - d2[j];
      const double after = left > 0.0 ? step.surv0_after / left : 0.0;
      const double before = st.surv / st.at_risk;
      for (std::size_t k = 0; k < gn; ++k) {
        const double first = step.risk0_sum > 0.0 ? (k == j ? 1.0 : 0.0) - risk0[k] / step.risk0_sum : 0.0;
        double later = -(p_tot[k * gn + j] - p_run[k * gn + j]);
        if (k == j) later += q_tot[k] - q_run[k];
        a1[k] = first + later * (before - after);
        a2[k] = -later * after;
      }
      for (std::size_t k = 0; k < gn; ++k) {
        for (std::size_t l = 0; l < gn; ++l) v[k * gn + l] += a1[k] * a1[l] * var1 + a2[k] * a2[l] * var2;
      }
    }
  });
  if (!summed) return fail(kr::platform::cancel::cancelled_error());
  GrayTestResult out;
  out.df = gn - 1;
  if (gn == 2) {
    const double v00 = v[0];
    out.statistic = v00 > 0.0 ? score[0] * score[0] / v00 : 0.0;
  } else {
    // The scores sum to 0: the last group is left out.
    const std::size_t k = gn - 1;
    std::vector<double> w(k * k);
    for (std::size_t a = 0; a < k; ++a) {
      for (std::size_t b = 0; b < k; ++b) w[a * k + b] = v[a * gn + b];
    }
    const std::vector<double> winv = invert_sym(w, k);
    double stat = 0.0;
    for (std::size_t a = 0; a < k; ++a) {
      for (std::size_t b = 0; b < k; ++b) stat += score[a] * winv[a * k + b] * score[b];
    }
    out.statistic = std::fmax(stat, 0.0);
  }
  out.p_value = chi2_upper_tail(out.statistic, static_cast<double>(out.df));
  return out;
}

}  // namespace kr::models::survival
