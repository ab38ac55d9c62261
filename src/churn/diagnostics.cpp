/*
 * Checks whether churn data can support survival and treatment-effect estimates, and gathers the
 * findings in one report. Censoring is measured overall and per group; then, if treatment and
 * covariates cover the rows, a propensity fit describes the overlap of the arms and each covariate
 * is compared between them. The steps share one warning list, and the final gate reads only the
 * severities in it, so it has to be computed last.
 */
#include "churn/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "churn/retention.hpp"
#include "churn/risk.hpp"
#include "core/try.hpp"
#include "models/survival/common.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::churn {

Result<ChurnDiagnosticsReport> churn_diagnostics_report(std::span<const double> times,
                                                        const std::vector<bool>& events,
                                                        std::span<const std::int64_t> groups,
                                                        std::span<const std::uint8_t> treated,
                                                        const std::vector<std::vector<double>>& covariates,
                                                        std::span<const std::string> covariate_names, double trim) {
  const std::size_t n = times.size();
  if (n == 0) return fail(Error::validation("times must be non-empty"));
  // Only events and groups must match times here; treated or covariates of another length do not
  // fail the call but skip the overlap and balance part.
  if (events.size() != n || groups.size() != n) return fail(Error::validation("all arrays must have the same length"));
  KR_TRY(kr::models::survival::validate_times_finite_nonnegative(times));
  // Comparisons with NaN are false, so a NaN trim would count no score as trimmed and look like
  // perfect overlap.
  if (std::isnan(trim)) return fail(Error::validation("trim must not be NaN"));

  ChurnDiagnosticsReport out;
  out.n = n;
  out.n_events = static_cast<std::uint64_t>(std::count(events.begin(), events.end(), true));
  out.overall_censoring_frac = static_cast<double>(n - out.n_events) / static_cast<double>(n);
  // The severity text matters: "critical" fails the gate at the end, while "warning" is only
  // reported.
  auto warn = [&out](const char* category, const char* severity, std::string message) {
    out.warnings.push_back({category, severity, std::move(message)});
  };

  KR_TRY_ASSIGN(by_label, rows_by_label(groups));
  for (std::size_t k = 0; k < by_label.labels.size(); ++k) {
    if (platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    const std::int64_t g = by_label.labels[k];
    SegmentCensoring seg;
    seg.group = g;
    for (const std::size_t i : by_label.of(k)) {
      ++seg.n;
      if (events[i]) ++seg.n_events;
    }
    seg.n_censored = seg.n - seg.n_events;
    seg.frac_censored = seg.n > 0 ? static_cast<double>(seg.n_censored) / static_cast<double>(seg.n) : 0.0;
    out.censoring_by_segment.push_back(seg);
    const std::string label = std::to_string(g);
    // A segment can raise this warning and the next one together: 2 events in 20 rows are 90%
    // censoring and fewer than 5 events.
    if (seg.frac_censored > 0.8) {
      warn("censoring", "warning",
           "Segment " + label + " has " + platform::fixed_float(100.0 * seg.frac_censored, 0) + "% censoring (" +
               std::to_string(seg.n_censored) + "/" + std::to_string(seg.n) + ")");
    }
    if (seg.n_events < 5) {
      warn("sample_size", "warning",
           "Segment " + label + " has only " + std::to_string(seg.n_events) + " events (< 5)");
    }
  }
  // Unlike heavy censoring in one segment, this fails the gate: 95 censored rows of 100 do, 85 do
  // not.
  if (out.overall_censoring_frac > 0.9) {
    warn("censoring", "critical",
         "Overall censoring is " + platform::fixed_float(100.0 * out.overall_censoring_frac, 0) +
             "% \u2014 survival estimates may be unreliable");
  }

  // n is above 0 here, so front() exists once the sizes match. When the condition fails,
  // propensity_overlap stays unset and the balance list empty.
  if (covariates.size() == n && treated.size() == n && !covariates.front().empty()) {
    const std::size_t p = covariates.front().size();
    bool converged = false;
    auto scores = fit_propensity(treated, covariates, &converged);
    KR_TRY(scores);
    // With both arms present, a fit without a maximum means covariates that separate them:
    // every score sits on the clip, and an effect estimated from these rows has no overlap
    // to rest on (the uplift estimators refuse them).
    const auto n_treated = static_cast<std::size_t>(std::count(treated.begin(), treated.end(), std::uint8_t{1}));
    // With a single arm there is nothing to separate, so a failed fit raises no critical warning
    // in that case.
    if (!converged && n_treated > 0 && n_treated < n) {
      warn("overlap", "critical",
           "Propensity model did not converge: the covariates separate treated from untreated customers "
           "(no overlap)");
    }
    std::vector<double> s = *scores;
    // Plain < is not a valid sort order once a NaN is present; strong_order ranks every double.
    std::sort(s.begin(), s.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    const std::size_t m = s.size();
    PropensityOverlap ov;
    ov.trim = trim;
    for (const double v : s) {
      // Both bounds are inclusive, so with a trim of 0.05 a score of exactly 0.05 counts as low.
      if (v <= trim) ++ov.n_trimmed_low;
      if (v >= 1.0 - trim) ++ov.n_trimmed_high;
    }
    const double qs[5] = {0.05, 0.25, 0.5, 0.75, 0.95};
    // The seven slots hold the minimum, the five quantiles of qs and the maximum.
    ov.quantiles[0] = s[0];
    for (int k = 0; k < 5; ++k) {
      // Interpolates between neighbouring order statistics: with 11 scores the 0.25 quantile sits
      // at position 2.5, halfway between s[2] and s[3].
      const double pos = qs[k] * static_cast<double>(m - 1);
      const std::size_t lo = static_cast<std::size_t>(std::floor(pos));
      // The cap keeps the upper neighbour inside the array; with a single score both neighbours
      // are s[0].
      const std::size_t hi = std::min(lo + 1, m - 1);
      const double f = pos - static_cast<double>(lo);
      ov.quantiles[k + 1] = (1.0 - f) * s[lo] + f * s[hi];
    }
    ov.quantiles[6] = s[m - 1];
    double sum = 0.0;
    for (const double v : s) sum += v;
    ov.mean = sum / static_cast<double>(m);
    out.propensity_overlap = ov;
    const double range = s[m - 1] - s[0];
    if (range < 0.1) {
      warn("overlap", "warning",
           "Propensity score range is narrow (" + platform::fixed_float(range, 3) +
               "), may indicate weak confounders or near-deterministic treatment");
    }
    for (std::size_t j = 0; j < p; ++j) {
      CovariateBalance b;
      // A names list shorter than the covariates is accepted, and the unnamed columns are numbered
      // from 1.
      b.name = j < covariate_names.size() ? covariate_names[j] : "covariate_" + std::to_string(j + 1);
      // Two passes: the means first, then the squared deviations from them, so that a
      // covariate far from zero (a date in seconds, an account number) keeps its spread. The
      // means sum the differences from the first row's value: plain sums of values near 1e15
      // kept a tenth of the mean's units (an SMD of 0.060 for 0.469).
      const double origin = covariates[0][j];
      double k1 = 0.0, s1 = 0.0, k0 = 0.0, s0 = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double x = covariates[i][j] - origin;
        // Only the value 1 means treated; any other value is counted in the control arm, here and
        // in the second pass, which must split the rows the same way.
        if (treated[i] == 1) {
          k1 += 1.0;
          s1 += x;
        } else {
          k0 += 1.0;
          s0 += x;
        }
      }
      // The means from that row, kept apart from it: a mean rounded to the doubles near 1e15
      // (steps of 0.125) would move the difference and the spread by as much.
      const double d1 = k1 > 0.0 ? s1 / k1 : 0.0, d0 = k0 > 0.0 ? s0 / k0 : 0.0;
      // The origin is added back only for the reported means; the spread below is computed from
      // the offsets d1 and d0.
      b.mean_treated = k1 > 0.0 ? origin + d1 : 0.0;
      b.mean_control = k0 > 0.0 ? origin + d0 : 0.0;
      double q1 = 0.0, q0 = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double x = covariates[i][j] - origin;
        if (treated[i] == 1) {
          q1 += (x - d1) * (x - d1);
        } else {
          q0 += (x - d0) * (x - d0);
        }
      }
      // Sample variance with divisor k - 1; an arm with fewer than two rows contributes 0.
      const double v1 = k1 >= 2.0 ? q1 / (k1 - 1.0) : 0.0;
      const double v0 = k0 >= 2.0 ? q0 / (k0 - 1.0) : 0.0;
      // The two variances are averaged with equal weight whatever the arm sizes: 5 and 3 give an
      // SD of 2, so a mean difference of 0.6 is an SMD of 0.3 and is flagged.
      const double sd = std::sqrt(0.5 * (v1 + v0));
      // A covariate with practically no spread inside the arms gets an SMD of 0 instead of a
      // division by zero.
      b.smd_raw = sd > 1e-15 ? (k1 > 0.0 && k0 > 0.0 ? d1 - d0 : b.mean_treated - b.mean_control) / sd : 0.0;
      if (std::fabs(b.smd_raw) > 0.25) {
        warn("balance", "warning", b.name + ": SMD = " + platform::fixed_float(b.smd_raw, 3) + " (> 0.25 threshold)");
      }
      out.covariate_balance.push_back(std::move(b));
    }
  }
  // Two findings can fail the gate: overall censoring above 0.9, and a propensity fit that did not
  // converge with both arms present. Imbalance, narrow scores and small segments leave it passed.
  out.trust_gate_passed = std::none_of(out.warnings.begin(), out.warnings.end(),
                                       [](const DiagnosticWarning& w) { return w.severity == "critical"; });
  return out;
}

}  // namespace kr::churn
