/*
 * Turns churn columns (time, event flag, integer segment label) into retention curves, cohort life
 * tables and corrected segment comparisons. Rows are first bucketed by label: life tables and
 * segment comparison walk the row lists that rows_by_label builds, while retention_analysis sorts
 * once and steps the overall and segment curves in a single pass. The three fallible entry points
 * validate their input before computing and return errors, including cancellation, through Result.
 * compute_life_table and adjust_p_values check nothing, so their callers carry the preconditions.
 */
#include "churn/retention.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <tuple>
#include <utility>

#include "churn/dataset.hpp"
#include "core/try.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"
#include "models/survival/common.hpp"

namespace kr::churn {

namespace ks = kr::models::survival;

Result<std::vector<std::int64_t>> distinct_labels(std::span<const std::int64_t> groups) {
  return ks::distinct_group_ids_or_cancel(groups);
}

// A counting sort by label: count the rows of each label, turn the counts into offsets, then place
// the row numbers. Groups {5, 2, 5} give labels {2, 5}, start {0, 1, 3} and rows {1, 0, 2}.
Result<LabelRows> rows_by_label(std::span<const std::int64_t> groups) {
  LabelRows out;
  KR_TRY_ASSIGN(labels, distinct_labels(groups));
  out.labels = std::move(labels);
  const std::size_t n = groups.size();
  out.start.assign(out.labels.size() + 1, 0);
  std::vector<std::uint32_t> label_of(n);
  for (std::size_t r = 0; r < n; ++r) {
    // A search per row among many labels takes seconds at 10^7 rows.
    if ((r & 0xFFFF) == 0xFFFF && platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    // The search always lands on an exact match, because the labels were collected from these same
    // groups.
    label_of[r] = static_cast<std::uint32_t>(std::lower_bound(out.labels.begin(), out.labels.end(), groups[r]) -
                                             out.labels.begin());
    // Counting one slot to the right leaves start[0] at 0, so the running sum below yields the
    // first position of each label, with the row total as the last entry.
    ++out.start[label_of[r] + 1];
  }
  for (std::size_t g = 0; g < out.labels.size(); ++g) out.start[g + 1] += out.start[g];
  out.rows.resize(n);
  // Write cursors, one per label, are a copy because start itself must stay intact for the caller.
  // The end entry is left out; start has at least that one entry even for empty groups.
  std::vector<std::size_t> next(out.start.begin(), out.start.end() - 1);
  // Visiting rows in ascending order keeps each label's list ascending, which the std::merge in
  // merged_rows relies on.
  for (std::size_t r = 0; r < n; ++r) out.rows[next[label_of[r]]++] = r;
  return out;
}

namespace {

struct Subset {
  std::vector<double> times;
  std::vector<bool> events;
  std::vector<std::int64_t> groups;
};

// The rows listed in `rows` (ascending), in that order.
Subset take_rows(std::span<const double> times, const std::vector<bool>& events, std::span<const std::int64_t> groups,
                 std::span<const std::size_t> rows) {
  Subset s;
  s.times.reserve(rows.size());
  s.groups.reserve(rows.size());
  for (const std::size_t r : rows) {
    s.times.push_back(times[r]);
    s.events.push_back(events[r]);
    s.groups.push_back(groups[r]);
  }
  return s;
}

// The rows of two labels, merged back into row order (the order a scan of all rows gives).
std::vector<std::size_t> merged_rows(std::span<const std::size_t> a, std::span<const std::size_t> b) {
  // Two different labels share no row, so the merged size is exactly the sum and no row appears
  // twice.
  std::vector<std::size_t> out(a.size() + b.size());
  std::merge(a.begin(), a.end(), b.begin(), b.end(), out.begin());
  return out;
}

// Rescans the members for each period, so the cost is members times periods. Times {1, 2, 3} with
// events {yes, no, yes} and boundaries {2, 4}: the first period has 3 at risk, 1 event and 1
// censored, a rate of 2/3; the second has 1 at risk and 1 event, so rate and cumulative retention
// are 0. Customers censored within a period count fully in its risk set.
CohortMatrixRow life_table_of(std::span<const double> times, const std::vector<bool>& events,
                              std::span<const std::size_t> members, std::int64_t cohort,
                              std::span<const double> period_boundaries) {
  CohortMatrixRow row;
  row.cohort = cohort;
  row.n_total = members.size();
  for (const std::size_t i : members) row.n_events += events[i] ? 1 : 0;
  double cumulative = 1.0;
  row.periods.reserve(period_boundaries.size());
  for (std::size_t l = 0; l < period_boundaries.size(); ++l) {
    const double upper = period_boundaries[l];
    const double lower = l == 0 ? 0.0 : period_boundaries[l - 1];
    LifeTablePeriod p;
    for (const std::size_t i : members) {
      const double t = times[i];
      // At risk means still present after the period's lower end, so a time equal to a boundary
      // belongs to the period that ends there and not to the next one.
      if (t > lower) ++p.n_at_risk;
      if (lower < t && t <= upper) {
        if (events[i]) {
          ++p.n_events;
        } else {
          ++p.n_censored;
        }
      }
    }
    // With nobody left at risk the rate is undefined and reported as NaN. It is kept out of the
    // product below, so the cumulative value carries on unchanged instead of turning NaN for all
    // later periods.
    p.retention_rate = p.n_at_risk == 0 ? std::numeric_limits<double>::quiet_NaN()
                                        : 1.0 - static_cast<double>(p.n_events) / static_cast<double>(p.n_at_risk);
    if (!std::isnan(p.retention_rate)) cumulative *= p.retention_rate;
    p.cumulative_retention = cumulative;
    row.periods.push_back(p);
  }
  return row;
}

// Steps of the product-limit estimate, kept one tie run at a time.
struct CurveWalk {
  RetentionCurve curve;
  // Must be set to the full row count of the curve before the walk starts; close_run only ever
  // lowers it.
  std::uint64_t at_risk = 0;
  double s = 1.0;
  std::uint64_t d = 0;  // events and censorings in the current tie run
  std::uint64_t c = 0;
  double t = 0.0;       // its time as the curve's first row in it holds it (-0.0 and 0.0 tie)

  // Ends a tie run. The step divides by the risk set before the run's rows leave it, so customers
  // censored at an event time still count as at risk there. With 4 at risk, one event and one
  // censoring give s = 0.75 and leave 2; one event in the next run gives s = 0.375 and sets the
  // median. A run of censorings alone adds no step and only shrinks the risk set.
  void close_run() {
    if (d > 0) {
      s *= 1.0 - static_cast<double>(d) / static_cast<double>(at_risk);
      if (!curve.median && s <= 0.5) curve.median = t;
      curve.time.push_back(t);
      curve.survival.push_back(s);
    }
    at_risk -= d + c;
    d = 0;
    c = 0;
  }
};

}  // namespace

Result<RetentionAnalysis> retention_analysis(std::span<const double> times, const std::vector<bool>& events,
                                             std::span<const std::int64_t> groups, double conf_level) {
  // One sort serves all curves and the test: the columns are laid out in time order once,
  // and one walk over them steps the curve of all customers and of every segment (a
  // segment's rows, in that order, are those its own sort would give). Only times,
  // survival, counts and medians are reported, so neither variances nor bands are kept.
  KR_TRY(ks::validate_times_events(times, events.size()));
  // Only the range is checked, since no band is computed here. The negated form also refuses NaN,
  // for which both comparisons are false.
  if (!(conf_level > 0.0 && conf_level < 1.0)) return fail(Error::validation("conf_level must be in (0, 1)"));
  const std::size_t n = times.size();
  if (groups.size() != n) {
    // The test's own length check, before anything is laid out.
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    auto refused = ks::log_rank_test_in_order(times, events, groups, rows);
    KR_TRY(refused);
  }
  KR_TRY_ASSIGN(ids, distinct_labels(groups));
  // Has to come before the labels are narrowed to 16-bit indices below, where too large a count
  // would wrap and mix segments.
  KR_TRY(ks::check_test_group_count(ids.size()));
  const std::size_t k = ids.size();

  // Sorted columns, the segment as an index into `ids` (at most kMaxTestGroups of them):
  // times and events come with the sorted keys, and only the small indices are gathered.
  std::vector<double> st(n);
  std::vector<bool> se(n);
  std::vector<std::uint16_t> sg(n);
  {
    // Indices in input row order. This block's scope frees them and the sort keys before the
    // curves are built.
    std::vector<std::uint16_t> index_of(n);
    for (std::size_t i = 0; i < n; ++i) {
      if ((i & 0xFFFF) == 0xFFFF && platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
      index_of[i] = static_cast<std::uint16_t>(std::lower_bound(ids.begin(), ids.end(), groups[i]) - ids.begin());
    }
    KR_TRY_ASSIGN(keys, ks::time_sorted_keys_or_cancel(times, events));
    for (std::size_t r = 0; r < n; ++r) {
      st[r] = keys[r].time;
      se[r] = keys[r].event();
      // The key remembers its input row, which leads from the sorted position back to the segment.
      sg[r] = index_of[keys[r].row()];
    }
  }
  auto log_rank = ks::log_rank_test_sorted(st, se, sg, ids);
  KR_TRY(log_rank);

  CurveWalk all;
  std::vector<CurveWalk> seg(k);
  // A counting pass ahead of the walk, because each curve needs its complete risk set at the first
  // step.
  for (std::size_t r = 0; r < n; ++r) {
    ++seg[sg[r]].curve.n;
    if (se[r]) ++seg[sg[r]].curve.n_events;
  }
  all.curve.n = n;
  for (CurveWalk& w : seg) {
    w.at_risk = w.curve.n;
    all.curve.n_events += w.curve.n_events;
    w.curve.time.reserve(w.curve.n_events);  // at most one step per event
    w.curve.survival.reserve(w.curve.n_events);
  }
  all.at_risk = n;
  all.curve.time.reserve(all.curve.n_events);
  all.curve.survival.reserve(all.curve.n_events);

  // Segments with a row in the current tie run. Closing only these spares a visit to every segment
  // at each distinct time.
  std::vector<std::uint16_t> touched;
  touched.reserve(k);
  std::vector<std::uint16_t> steppers;
  std::vector<std::uint32_t> steppers_end;
  // Enough for the whole walk: a segment steps only in a run where it has an event of its own, so
  // there are no more entries than events.
  steppers.reserve(all.curve.n_events);
  steppers_end.reserve(all.curve.n_events);
  std::uint64_t runs = 0;
  for (std::size_t start = 0; start < n;) {
    if ((++runs & 1023U) == 0 && kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    const double t = st[start];
    all.t = t;
    std::size_t end = start;
    for (; end < n && st[end] == t; ++end) {
      CurveWalk& w = seg[sg[end]];
      // Both counters are zero only at the segment's first row in this run, since close_run resets
      // them; this keeps a segment from being listed twice.
      if (w.d == 0 && w.c == 0) {
        touched.push_back(sg[end]);
        w.t = st[end];
      }
      if (se[end]) {
        ++w.d;
        ++all.d;
      } else {
        ++w.c;
        ++all.c;
      }
    }
    all.close_run();
    // A grown curve is the sign that a segment stepped. If segments 0 and 1 both have events at
    // the first event time and only segment 1 at the second, steppers becomes {0, 1, 1} and
    // steppers_end {2, 3}. Within one step the segments stand in the order their rows came up in
    // the run, not by index.
    for (const std::uint16_t g : touched) {
      const std::size_t steps = seg[g].curve.time.size();
      seg[g].close_run();
      if (seg[g].curve.time.size() != steps) steppers.push_back(g);
    }
    // A segment steps only where the overall curve does (its events are among all events).
    if (all.curve.time.size() != steppers_end.size()) steppers_end.push_back(static_cast<std::uint32_t>(steppers.size()));
    touched.clear();
    start = end;
  }

  RetentionAnalysis out;
  out.overall = std::move(all.curve);
  out.log_rank = std::move(*log_rank);
  out.steppers = std::move(steppers);
  out.steppers_end = std::move(steppers_end);
  out.by_group.reserve(k);
  for (std::size_t g = 0; g < k; ++g) out.by_group.emplace_back(ids[g], std::move(seg[g].curve));
  return out;
}

// Without a cohort, groups is never read and the row is labelled -1.
CohortMatrixRow compute_life_table(std::span<const double> times, const std::vector<bool>& events,
                                   std::span<const std::int64_t> groups, std::optional<std::int64_t> cohort,
                                   std::span<const double> period_boundaries) {
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (!cohort || groups[i] == *cohort) members.push_back(i);
  }
  return life_table_of(times, events, members, cohort.value_or(-1), period_boundaries);
}

namespace {

// Memory estimate per cell, rounded up from the measured figure given where it is used.
constexpr std::uint64_t kBytesPerCohortCell = 320;

}  // namespace

Result<CohortRetentionMatrix> cohort_retention_matrix(std::span<const double> times, const std::vector<bool>& events,
                                                      std::span<const std::int64_t> groups,
                                                      std::span<const double> period_boundaries) {
  if (times.empty()) return fail(Error::validation("times must be non-empty"));
  if (events.size() != times.size() || groups.size() != times.size()) {
    return fail(Error::validation("all arrays must have the same length"));
  }
  // A NaN time fell in no period (and a negative one before the first) while its row still
  // counted in its cohort's total and events.
  KR_TRY(ks::validate_times_finite_nonnegative(times));
  if (period_boundaries.empty()) return fail(Error::validation("period_boundaries must be non-empty"));
  // Each period runs from the previous boundary (0 for the first) to its own.
  for (std::size_t l = 0; l < period_boundaries.size(); ++l) {
    // Starting from 0 makes the first boundary strictly positive. Boundaries {3, 3} are refused at
    // entry 1, as the second period would be empty.
    const double lower = l == 0 ? 0.0 : period_boundaries[l - 1];
    if (!(std::isfinite(period_boundaries[l]) && period_boundaries[l] > lower)) {
      return fail(Error::validation("period_boundaries must be finite, positive and strictly increasing: entry " +
                                    std::to_string(l) + " is " + kr::platform::plain_float(period_boundaries[l])));
    }
  }
  CohortRetentionMatrix out;
  KR_TRY_ASSIGN(by_label, rows_by_label(groups));
  // A cell per cohort (and the overall row) and period, here and as a dict in the result:
  // about 310 bytes each at the measured peak. 10^5 cohorts over 10^5 periods asked for
  // 3 TB and met the out-of-memory killer.
  const std::uint64_t cells = static_cast<std::uint64_t>(by_label.labels.size() + 1) * period_boundaries.size();
  // Must precede the tables, so that an oversized request ends in an error before their memory is
  // taken.
  KR_TRY(check_rows_fit("(cohorts + 1) x period_boundaries", cells, kBytesPerCohortCell));
  out.cohorts.reserve(by_label.labels.size());
  for (std::size_t g = 0; g < by_label.labels.size(); ++g) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    out.cohorts.push_back(life_table_of(times, events, by_label.of(g), by_label.labels[g], period_boundaries));
  }
  // The overall row is computed from all rows rather than combined from the cohorts, because
  // retention rates do not add up across cohorts.
  std::vector<std::size_t> all(times.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  out.overall = life_table_of(times, events, all, -1, period_boundaries);
  out.period_boundaries.assign(period_boundaries.begin(), period_boundaries.end());
  return out;
}

// Results come back in input order, and empty input gives an empty result. For {0.01, 0.04, 0.03}
// Bonferroni gives {0.03, 0.12, 0.09}. Benjamini-Hochberg ranks them 0.01, 0.03, 0.04, scales by m
// / rank to 0.03, 0.045, 0.04, and the backward minimum turns 0.045 into 0.04, giving {0.03, 0.04,
// 0.04}.
std::vector<double> adjust_p_values(std::span<const double> p_values, CorrectionMethod correction) {
  const std::size_t m = p_values.size();
  const double md = static_cast<double>(m);
  std::vector<double> adjusted(m);
  if (correction == CorrectionMethod::Bonferroni) {
    for (std::size_t i = 0; i < m; ++i) adjusted[i] = std::fmin(p_values[i] * md, 1.0);
    return adjusted;
  }
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return p_values[a] < p_values[b]; });
  std::vector<double> q(m);
  for (std::size_t r = 0; r < m; ++r) q[r] = std::fmin((p_values[order[r]] * md) / static_cast<double>(r + 1), 1.0);
  double running = 1.0;
  // Going from the largest p-value down, the running minimum keeps adjusted values from decreasing
  // with rank. The test-then-decrement form reaches index 0 without wrapping the unsigned counter.
  for (std::size_t r = m; r-- > 0;) {
    running = std::fmin(running, q[r]);
    adjusted[order[r]] = running;
  }
  return adjusted;
}

// Runs one test over all segments, then one for each of the k(k - 1) / 2 pairs, and corrects the
// pairwise p-values together. conf_level goes only to kaplan_meier, of whose result just the
// median is kept.
Result<SegmentComparisonReport> segment_comparison_report(std::span<const double> times,
                                                          const std::vector<bool>& events,
                                                          std::span<const std::int64_t> groups, double conf_level,
                                                          double alpha, CorrectionMethod correction) {
  if (times.empty()) return fail(Error::validation("times must be non-empty"));
  if (groups.size() != times.size() || events.size() != times.size()) {
    return fail(Error::validation("all arrays must have the same length"));
  }
  if (!(alpha > 0.0 && alpha < 1.0)) return fail(Error::validation("alpha must be in (0, 1)"));
  auto overall = ks::log_rank_test(times, events, groups);
  KR_TRY(overall);
  SegmentComparisonReport out;
  out.overall_chi_squared = overall->chi_squared;
  out.overall_p_value = overall->p_value;
  out.overall_df = overall->df;
  out.alpha = alpha;
  out.correction = correction;
  out.n = times.size();
  out.n_events = static_cast<std::uint64_t>(std::count(events.begin(), events.end(), true));

  KR_TRY_ASSIGN(by_label, rows_by_label(groups));
  const std::vector<std::int64_t>& labels = by_label.labels;
  // A label absent from the test yields (0, 1), and the zero observed count then makes the hazard
  // ratio NaN.
  auto observed_expected = [](const LogRankResult& lr, std::int64_t label) {
    for (const auto& [id, o, e] : lr.groups) {
      if (id == label) return std::pair<double, double>(o, e);
    }
    return std::pair<double, double>(0.0, 1.0);
  };
  // Summaries are appended in label order, so segments[g] belongs to labels[g]; the pair loop
  // indexes them that way for the medians.
  for (std::size_t g = 0; g < labels.size(); ++g) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    const std::int64_t label = labels[g];
    const Subset s = take_rows(times, events, groups, by_label.of(g));
    auto km = ks::kaplan_meier(s.times, s.events, conf_level);
    KR_TRY(km);
    SegmentSummary seg;
    seg.group = label;
    seg.n = s.times.size();
    seg.n_events = static_cast<std::uint64_t>(std::count(s.events.begin(), s.events.end(), true));
    seg.median = km->median;
    std::tie(seg.observed, seg.expected) = observed_expected(*overall, label);
    out.segments.push_back(seg);
  }

  const std::size_t k = labels.size();
  // Writing i + 1 < k avoids the unsigned wrap of k - 1 at zero. A single label produces no pairs.
  for (std::size_t i = 0; i + 1 < k; ++i) {
    for (std::size_t j = i + 1; j < k; ++j) {
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
      const std::int64_t a = labels[i];
      const std::int64_t b = labels[j];
      const Subset pair = take_rows(times, events, groups, merged_rows(by_label.of(i), by_label.of(j)));
      auto lr = ks::log_rank_test(pair.times, pair.events, pair.groups);
      KR_TRY(lr);
      // Expected counts come from the pair's own test, so they differ in general from those in the
      // segment summaries.
      const auto [oa, ea] = observed_expected(*lr, a);
      const auto [ob, eb] = observed_expected(*lr, b);
      PairwiseComparison pc;
      pc.group_a = a;
      pc.group_b = b;
      pc.chi_squared = lr->chi_squared;
      pc.p_value = lr->p_value;
      pc.p_adjusted = lr->p_value;
      // Ratio of observed to expected events, group_a over group_b: 6 observed against 4 expected
      // and 2 against 4 give 1.5 / 0.5 = 3. Any zero count makes it NaN instead of 0 or infinity.
      pc.hazard_ratio_proxy = (oa > 0.0 && ob > 0.0 && ea > 0.0 && eb > 0.0)
                                  ? (oa / ea) / (ob / eb)
                                  : std::numeric_limits<double>::quiet_NaN();
      // A segment whose curve has no median leaves the difference empty; a positive value means
      // group_a reaches its median later.
      if (out.segments[i].median && out.segments[j].median) {
        pc.median_diff = *out.segments[i].median - *out.segments[j].median;
      }
      out.pairwise.push_back(pc);
    }
  }
  std::vector<double> raw;
  raw.reserve(out.pairwise.size());
  for (const PairwiseComparison& pc : out.pairwise) raw.push_back(pc.p_value);
  const std::vector<double> adjusted = adjust_p_values(raw, correction);
  // Adjusted values are matched to pairs by position, so this has to finish before the sort below
  // reorders them.
  for (std::size_t r = 0; r < out.pairwise.size(); ++r) {
    out.pairwise[r].p_adjusted = adjusted[r];
    out.pairwise[r].significant = adjusted[r] < alpha;
  }
  // Stable, so pairs with equal adjusted p-values, common after the running minimum, stay in label
  // order.
  std::stable_sort(out.pairwise.begin(), out.pairwise.end(),
                   [](const PairwiseComparison& x, const PairwiseComparison& y) { return x.p_adjusted < y.p_adjusted; });
  return out;
}

}  // namespace kr::churn
