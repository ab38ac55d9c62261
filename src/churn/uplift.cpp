/*
 * Measures what a retention treatment does to churn, once as a difference in churn by a horizon
 * and once as a difference in survival time. Both entry points validate their input, fit
 * propensity scores with fit_propensity and refuse a fit that found no maximum while both arms are
 * present. churn_uplift then turns tenures into 0/1 outcomes and passes them with the scores to
 * the AIPW estimator. survival_uplift_report uses the scores to trim customers, then builds one
 * Kaplan-Meier curve per arm and reads areas and survival values off the two curves. No state is
 * kept between calls.
 */
#include "churn/uplift.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "churn/risk.hpp"
#include "core/try.hpp"
#include "econometrics/aipw.hpp"
#include "models/survival/common.hpp"
#include "platform/number_text.hpp"

namespace kr::churn {

namespace ks = kr::models::survival;

namespace {

// With both arms present, a propensity fit without a maximum means covariates that separate
// them: the scores sit on the clip and the effect would be an extrapolation on no overlap.
Result<void> check_overlap(std::span<const std::uint8_t> treated, bool converged) {
  // Only a flag of exactly 1 counts as treated. With one arm absent the check passes, since there
  // is nothing to separate; an empty arm is left to the callers.
  const auto n_treated = static_cast<std::size_t>(std::count(treated.begin(), treated.end(), std::uint8_t{1}));
  if (!converged && n_treated > 0 && n_treated < treated.size()) {
    return fail(Error::computation("the propensity model did not converge: the covariates separate treated from "
                                   "untreated customers (no overlap)"));
  }
  return {};
}

}  // namespace

// Reduces each tenure to churned or not by the horizon, then estimates the effect from scores, arm
// means and outcomes. The score fit has to pass the overlap check before its scores are used, and
// the first failing step ends the call with its error.
Result<ChurnUpliftResult> churn_uplift(std::span<const double> times, const std::vector<bool>& events,
                                       std::span<const std::uint8_t> treated,
                                       const std::vector<std::vector<double>>& covariates, double horizon) {
  const std::size_t n = times.size();
  if (n == 0) return fail(Error::validation("times must be non-empty"));
  if (events.size() != n || treated.size() != n || covariates.size() != n) {
    return fail(Error::validation("all input arrays must have the same length"));
  }
  // A NaN or negative tenure would silently count as "not churned", and a NaN horizon would
  // make every outcome 0 (an effect of exactly 0 with standard error 0).
  KR_TRY(ks::validate_times_finite_nonnegative(times));
  if (!(horizon > 0.0)) return fail(Error::validation("horizon must be positive"));
  std::vector<double> y(n);
  // An event exactly at the horizon counts as churn, and a customer without an event gets 0
  // however short the tenure. With horizon 12, an event at 12 gives 1, an event at 13 gives 0 and
  // no event at 5 gives 0.
  for (std::size_t i = 0; i < n; ++i) y[i] = (events[i] && times[i] <= horizon) ? 1.0 : 0.0;
  bool converged = false;
  auto e = fit_propensity(treated, covariates, &converged);
  KR_TRY(e);
  KR_TRY(check_overlap(treated, converged));
  double s1 = 0.0;
  double s0 = 0.0;
  std::uint64_t n1 = 0;
  std::uint64_t n0 = 0;
  std::vector<double> y_treated;
  std::vector<double> y_control;
  for (std::size_t i = 0; i < n; ++i) {
    if (treated[i] == 1) {
      s1 += y[i];
      ++n1;
      y_treated.push_back(y[i]);
    } else {
      s0 += y[i];
      ++n0;
      if (treated[i] == 0) y_control.push_back(y[i]);
    }
  }
  const double m1 = n1 > 0 ? s1 / static_cast<double>(n1) : 0.0;
  const double m0 = n0 > 0 ? s0 / static_cast<double>(n0) : 0.0;
  // The outcome model is just the arm mean repeated for every customer, so the covariates
  // influence the estimate through the propensity scores alone. An empty arm has mean 0 here,
  // which avoids a division by zero.
  const std::vector<double> mu1(n, m1);
  const std::vector<double> mu0(n, m0);
  auto aipw = kr::econometrics::aipw_ate(y, treated, *e, mu1, mu0, 0.01);
  KR_TRY(aipw);
  ChurnUpliftResult out;
  out.ate = aipw->ate;
  out.se = aipw->se;
  out.ci_lower = aipw->ci_lower;
  out.ci_upper = aipw->ci_upper;
  out.n_treated = n1;
  out.n_control = n0;
  std::vector<double> gammas;
  // The grid runs from 1.0 to 3.0 in steps of 0.1. Dividing an integer each time, 13 / 10 for 1.3,
  // keeps rounding errors from adding up as they would with repeated addition of 0.1.
  for (int k = 10; k <= 30; ++k) gammas.push_back(static_cast<double>(k) / 10.0);
  auto rb = kr::econometrics::rosenbaum_bounds(y_treated, y_control, gammas);
  // The sensitivity value is optional: if the bounds fail, gamma_critical stays empty and the
  // effect is still returned.
  if (rb) out.gamma_critical = rb->gamma_critical;
  return out;
}

// Adds one rectangle per step, so the points must be in ascending time order. Steps (2, 0.8) and
// (5, 0.5) with horizon 10 give 2 * 1.0 + 3 * 0.8 + 5 * 0.5 = 6.9. Without steps survival stays at
// 1 and the area is the horizon itself; a negative horizon gives 0.
double compute_rmst(std::span<const ks::KaplanMeierPoint> steps, double horizon) {
  if (steps.empty() || horizon <= 0.0) return std::fmax(horizon, 0.0);
  double area = 0.0;
  double level = 1.0;
  double t = 0.0;
  for (const ks::KaplanMeierPoint& s : steps) {
    if (s.time >= horizon) break;
    area += level * (s.time - t);
    level = s.survival;
    t = s.time;
  }
  // The last level reached before the horizon is carried flat up to it, even when the curve has no
  // later points.
  return area + level * (horizon - t);
}

namespace {

// Reads the step curve at h, with a drop at exactly h already taken. For steps (2, 0.8) and (5,
// 0.5), h = 1 gives 1.0, h = 5 gives 0.5 and h = 100 still gives 0.5. The early break relies on
// ascending times.
double survival_at(const ks::KaplanMeierEstimate& km, double h) {
  double s = 1.0;
  for (const ks::KaplanMeierPoint& p : km.points) {
    if (p.time <= h) {
      s = p.survival;
    } else {
      break;
    }
  }
  return s;
}

}  // namespace

Result<SurvivalUpliftReport> survival_uplift_report(std::span<const double> times, const std::vector<bool>& events,
                                                    std::span<const std::uint8_t> treated,
                                                    const std::vector<std::vector<double>>& covariates,
                                                    double horizon, double trim,
                                                    std::span<const double> eval_horizons) {
  const std::size_t n = times.size();
  if (n == 0) return fail(Error::validation("times must be non-empty"));
  if (events.size() != n || treated.size() != n) return fail(Error::validation("all arrays must have the same length"));
  KR_TRY(ks::validate_times_finite_nonnegative(times));
  // The restricted mean integrates the curves up to the horizon: a NaN or infinite one has no
  // area, and a NaN trim would drop every customer. A NaN evaluation time has no survival.
  if (!(horizon > 0.0)) return fail(Error::validation("horizon must be positive"));
  if (!std::isfinite(horizon)) return fail(Error::validation("horizon must be finite"));
  if (std::isnan(trim)) return fail(Error::validation("trim must not be NaN"));
  for (std::size_t i = 0; i < eval_horizons.size(); ++i) {
    if (std::isnan(eval_horizons[i])) {
      return fail(Error::validation("eval_horizons[" + std::to_string(i) + "] must not be NaN"));
    }
  }

  SurvivalUpliftReport out;
  std::vector<double> scores;
  // Covariates are used only with one row per customer and a non-empty first row; otherwise the
  // report falls back to a constant score instead of failing. front() is valid because n is above
  // 0 here.
  if (covariates.size() == n && !covariates.front().empty()) {
    bool converged = false;
    auto e = fit_propensity(treated, covariates, &converged);
    KR_TRY(e);
    // Scores on the clip at trim itself were kept and weighted as if the arms overlapped.
    KR_TRY(check_overlap(treated, converged));
    scores = std::move(*e);
    out.ipw_applied = true;
  } else {
    // Without covariates everyone gets the treated share as score, 0.25 for 30 of 120, clipped to
    // [0.01, 0.99] so that the weights below stay finite. Trimming then keeps all customers or
    // none.
    const double n_flag1 = static_cast<double>(std::count(treated.begin(), treated.end(), std::uint8_t{1}));
    const double frac = std::fmin(std::fmax(n_flag1 / static_cast<double>(n), 0.01), 0.99);
    scores.assign(n, frac);
  }

  std::vector<double> t1, t0;
  std::vector<bool> e1, e0;
  double w1 = 0.0, w1sq = 0.0, w0 = 0.0, w0sq = 0.0;
  double score_sum = 0.0;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  std::uint64_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = scores[i];
    // Both limits are inclusive, and the negated form also drops a NaN score. A trim above 0.5
    // leaves an empty range, which ends in the error for kept == 0.
    if (!(trim <= e && e <= 1.0 - trim)) {
      ++out.n_trimmed;
      continue;
    }
    ++kept;
    score_sum += e;
    lo = std::fmin(lo, e);
    hi = std::fmax(hi, e);
    // The inverse propensity weights feed only the effective sample sizes; the curves are built
    // from the times and events of the kept customers.
    if (treated[i] == 1) {
      const double w = 1.0 / e;
      w1 += w;
      w1sq += w * w;
      t1.push_back(times[i]);
      e1.push_back(events[i]);
    } else {
      const double w = 1.0 / (1.0 - e);
      w0 += w;
      w0sq += w * w;
      t0.push_back(times[i]);
      e0.push_back(events[i]);
    }
  }
  if (kept == 0) {
    return fail(Error::validation("no observations after trimming: every propensity score lies outside [trim, 1 - trim]"
                                  " for trim=" + kr::platform::plain_float(trim)));
  }
  out.n_total = n;
  out.n_after_trim = kept;
  out.mean_propensity = score_sum / static_cast<double>(kept);
  out.min_propensity = lo;
  out.max_propensity = hi;
  // Equal weights give the plain count, unequal ones less: weights 2, 2 and 4 give 64 / 24, about
  // 2.67 customers out of 3.
  out.ess_treated = w1sq > 0.0 ? (w1 * w1) / w1sq : 0.0;
  out.ess_control = w0sq > 0.0 ? (w0 * w0) / w0sq : 0.0;
  if (t1.empty() || t0.empty()) {
    return fail(Error::validation("need both treated and control observations after trimming"));
  }
  auto km1 = ks::kaplan_meier(t1, e1, 0.95);
  KR_TRY(km1);
  auto km0 = ks::kaplan_meier(t0, e0, 0.95);
  KR_TRY(km0);
  out.horizon = horizon;
  out.rmst_treated = compute_rmst(km1->points, horizon);
  out.rmst_control = compute_rmst(km0->points, horizon);
  out.delta_rmst = out.rmst_treated - out.rmst_control;
  // Evaluation times are independent of the horizon and may lie beyond it; rows keep the order of
  // the input.
  for (const double h : eval_horizons) {
    SurvivalDiffRow row;
    row.horizon = h;
    row.survival_treated = survival_at(*km1, h);
    row.survival_control = survival_at(*km0, h);
    row.delta_survival = row.survival_treated - row.survival_control;
    out.survival_diffs.push_back(row);
  }
  out.arms.push_back({"treated", t1.size(), km1->n_events, out.rmst_treated, km1->median});
  out.arms.push_back({"control", t0.size(), km0->n_events, out.rmst_control, km0->median});
  return out;
}

}  // namespace kr::churn
