#pragma once
// Descriptive views of churn columns: Kaplan-Meier retention of all customers and of each
// segment with a log-rank test, cohort life tables over chosen period ends, and segment
// comparison (overall and pairwise log-rank tests with a multiple-testing correction).

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "models/survival/kaplan_meier.hpp"

namespace kr::churn {

using kr::models::survival::KaplanMeierEstimate;
using kr::models::survival::LogRankResult;

// A Kaplan-Meier curve reduced to what retention reports: one (time, survival) step per
// distinct event time, increasing, with the counts and the median of kaplan_meier.
struct RetentionCurve {
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
  std::optional<double> median;  // first time with survival <= 0.5
  std::vector<double> time;
  std::vector<double> survival;
};

struct RetentionAnalysis {
  RetentionCurve overall;
  std::vector<std::pair<std::int64_t, RetentionCurve>> by_group;  // ascending label
  LogRankResult log_rank;
  // The segments (indices into by_group) that step at the overall curve's step i:
  // steppers[steppers_end[i - 1] .. steppers_end[i]] (from 0 for i = 0). Every segment step
  // is listed once, at the overall step of its tie run.
  std::vector<std::uint16_t> steppers;
  std::vector<std::uint32_t> steppers_end;
};

struct LifeTablePeriod {
  std::uint64_t n_at_risk = 0;
  std::uint64_t n_events = 0;
  std::uint64_t n_censored = 0;
  double retention_rate = 0.0;
  double cumulative_retention = 1.0;
};

struct CohortMatrixRow {
  std::int64_t cohort = -1;
  std::uint64_t n_total = 0;
  std::uint64_t n_events = 0;
  std::vector<LifeTablePeriod> periods;
};

struct CohortRetentionMatrix {
  std::vector<double> period_boundaries;
  std::vector<CohortMatrixRow> cohorts;
  CohortMatrixRow overall;
};

Result<RetentionAnalysis> retention_analysis(std::span<const double> times, const std::vector<bool>& events,
                                             std::span<const std::int64_t> groups, double conf_level);

Result<CohortRetentionMatrix> cohort_retention_matrix(std::span<const double> times, const std::vector<bool>& events,
                                                      std::span<const std::int64_t> groups,
                                                      std::span<const double> period_boundaries);

// Life table of the rows labelled `cohort` (all rows when absent) over the periods
// (previous boundary, boundary]; the caller guarantees equal non-zero lengths and a boundary.
CohortMatrixRow compute_life_table(std::span<const double> times, const std::vector<bool>& events,
                                   std::span<const std::int64_t> groups, std::optional<std::int64_t> cohort,
                                   std::span<const double> period_boundaries);

enum class CorrectionMethod : std::uint8_t { Bonferroni, BenjaminiHochberg };

struct SegmentSummary {
  std::int64_t group = 0;
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
  std::optional<double> median;
  double observed = 0.0;
  double expected = 0.0;
};

struct PairwiseComparison {
  std::int64_t group_a = 0;
  std::int64_t group_b = 0;
  double chi_squared = 0.0;
  double p_value = 1.0;
  double p_adjusted = 1.0;
  double hazard_ratio_proxy = 0.0;
  std::optional<double> median_diff;
  bool significant = false;
};

struct SegmentComparisonReport {
  double overall_chi_squared = 0.0;
  double overall_p_value = 1.0;
  std::uint64_t overall_df = 0;
  double alpha = 0.05;
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
  CorrectionMethod correction = CorrectionMethod::BenjaminiHochberg;
  std::vector<SegmentSummary> segments;
  std::vector<PairwiseComparison> pairwise;  // ascending p_adjusted
};

Result<SegmentComparisonReport> segment_comparison_report(std::span<const double> times,
                                                          const std::vector<bool>& events,
                                                          std::span<const std::int64_t> groups, double conf_level,
                                                          double alpha, CorrectionMethod correction);

// Multiple-testing correction of p-values (in their given order): Bonferroni or the
// Benjamini-Hochberg step-up with a stable ranking.
std::vector<double> adjust_p_values(std::span<const double> p_values, CorrectionMethod correction);

// The distinct labels in ascending order (or the cancel error).
Result<std::vector<std::int64_t>> distinct_labels(std::span<const std::int64_t> groups);

// The rows of each label, in one pass: `labels` ascending, and the rows of labels[g] (in row
// order) at rows[start[g]] .. rows[start[g + 1]]. Work over segments walks these instead of
// scanning every row once per label.
struct LabelRows {
  std::vector<std::int64_t> labels;
  std::vector<std::size_t> start;
  std::vector<std::size_t> rows;

  std::span<const std::size_t> of(std::size_t g) const {
    return {rows.data() + start[g], start[g + 1] - start[g]};
  }
};
Result<LabelRows> rows_by_label(std::span<const std::int64_t> groups);

}  // namespace kr::churn
