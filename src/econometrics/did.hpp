#pragma once
// Difference-in-differences: the canonical two-group, two-period regression and the event
// study with absorbed entity and period effects.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace kr::econometrics {

struct DidResult {
  double att = 0.0;
  double se = 0.0;  // classical, n - 4 degrees of freedom
  double se_cluster = 0.0;
  double t_stat = 0.0;  // att / se_cluster, NaN when se_cluster is not positive
  double mean_treated_post = 0.0;
  double mean_treated_pre = 0.0;
  double mean_control_post = 0.0;
  double mean_control_pre = 0.0;
  std::uint64_t n_obs = 0;
};

struct EventStudyResult {
  std::vector<std::int64_t> relative_times;
  std::vector<double> coefficients;
  std::vector<double> se_cluster;
  std::vector<double> ci_lower;
  std::vector<double> ci_upper;
  std::uint64_t n_obs = 0;
  std::int64_t reference_period = 0;
  const char* absorption = "exact";  // as in PanelFeResult
};

// y on [1, treat, post, treat*post]; the last coefficient is the effect.
Result<DidResult> did_canonical(std::span<const double> y, std::span<const std::uint8_t> treat,
                                std::span<const std::uint8_t> post, std::span<const std::uint64_t> cluster_ids);

// One indicator per relative period in [min_lag, max_lag] other than the reference period,
// entity and period effects absorbed.
Result<EventStudyResult> event_study(std::span<const double> y, std::span<const std::uint64_t> entity_ids,
                                     std::span<const std::uint64_t> time_ids,
                                     std::span<const std::int64_t> relative_time, std::int64_t min_lag,
                                     std::int64_t max_lag, std::int64_t reference_period,
                                     std::span<const std::uint64_t> cluster_ids);

}  // namespace kr::econometrics
