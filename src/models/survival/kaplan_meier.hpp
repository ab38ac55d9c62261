#pragma once
// Kaplan-Meier estimate with Greenwood variance and a log-log band, and the k-sample
// log-rank test, both on right-censored (times, events) data.

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "core/error.hpp"

namespace kr::models::survival {

struct KaplanMeierPoint {
  double time = 0.0;
  std::uint64_t n_risk = 0;      // at risk just before `time`, censored at `time` included
  std::uint64_t n_event = 0;
  std::uint64_t n_censored = 0;
  double survival = 1.0;         // just after `time`
  double variance = 0.0;         // Greenwood
  double ci_lower = 1.0;
  double ci_upper = 1.0;
};

struct KaplanMeierEstimate {
  std::optional<double> median;  // first time with survival <= 0.5
  std::vector<KaplanMeierPoint> points;  // one per distinct event time, increasing
  double conf_level = 0.95;
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
};

struct LogRankResult {
  std::vector<std::tuple<std::int64_t, double, double>> groups;  // (id, observed, expected), id order
  double chi_squared = 0.0;
  std::uint64_t df = 0;
  double p_value = 1.0;
  std::uint64_t n = 0;
};

// The standard normal quantile by Acklam's rational approximation (no refinement).
double acklam_normal_quantile(double p) noexcept;

Result<KaplanMeierEstimate> kaplan_meier(std::span<const double> times, const std::vector<bool>& events,
                                         double conf_level);

Result<LogRankResult> log_rank_test(std::span<const double> times, const std::vector<bool>& events,
                                    std::span<const std::int64_t> groups);

// The distinct values of `groups` in ascending order; the second form stops with the cancel
// error once the call is cancelled.
std::vector<std::int64_t> distinct_group_ids(std::span<const std::int64_t> groups);
Result<std::vector<std::int64_t>> distinct_group_ids_or_cancel(std::span<const std::int64_t> groups);

// Sorting (time, censored flag | row) pairs gives the stable order of the rows by (time,
// events first) and is several times faster than sorting indices through `times`.
inline constexpr std::uint64_t kCensoredBit = std::uint64_t{1} << 63;
struct TimeKey {
  double time;        // the row's time as given (-0.0 kept)
  std::uint64_t tag;  // censored in the top bit, the row below it

  std::size_t row() const { return static_cast<std::size_t>(tag & ~kCensoredBit); }
  bool event() const { return (tag & kCensoredBit) == 0; }
};

// The (time, tag) pairs of the rows in time_order's order; the second form stops with the
// cancel error once the call is cancelled.
std::vector<TimeKey> time_sorted_keys(std::span<const double> times, const std::vector<bool>& events);
Result<std::vector<TimeKey>> time_sorted_keys_or_cancel(std::span<const double> times,
                                                        const std::vector<bool>& events);

// Row indices by increasing time, events before censorings within a tie, ties otherwise in
// row order (the order both procedures above walk). `times` must hold no NaN.
std::vector<std::size_t> time_order(std::span<const double> times, const std::vector<bool>& events);

// kaplan_meier over the rows `order` of already validated inputs (times checked, a level in
// (0, 1)): `order` is time_order's result or a subsequence of it, e.g. the rows of one
// segment. Without `bands` the Greenwood variance and the band are not computed (variance
// 0, band NaN); times, counts, survival and the median are those of kaplan_meier.
KaplanMeierEstimate kaplan_meier_in_order(std::span<const double> times, const std::vector<bool>& events,
                                          std::span<const std::size_t> order, double conf_level, bool bands);

// log_rank_test with the rows already in time_order (the same checks and results).
Result<LogRankResult> log_rank_test_in_order(std::span<const double> times, const std::vector<bool>& events,
                                             std::span<const std::int64_t> groups,
                                             std::span<const std::size_t> order);

// The test's refusal of fewer than 2 or more than kMaxTestGroups groups.
Result<void> check_test_group_count(std::size_t n_ids);

// log_rank_test on rows already laid out in time_order, with the groups given as indices
// into `ids` (ascending, a count check_test_group_count accepts): the same results.
Result<LogRankResult> log_rank_test_sorted(std::span<const double> times, const std::vector<bool>& events,
                                           std::span<const std::uint16_t> group_of,
                                           std::span<const std::int64_t> ids);

}  // namespace kr::models::survival
