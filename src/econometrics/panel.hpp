#pragma once
// Linear panel regression with absorbed entity (and period) fixed effects.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace kr::econometrics {

struct PanelFeResult {
  std::vector<double> coefficients;
  std::vector<double> se_ols;      // classical, absorbed degrees of freedom removed
  std::vector<double> se_cluster;  // clustered by entity unless cluster ids are given
  double r_squared_within = 0.0;
  std::uint64_t n_obs = 0;
  std::uint64_t n_entities = 0;
  std::uint64_t n_time_periods = 0;  // 0 without period ids
  std::uint64_t n_regressors = 0;
  std::uint64_t df_absorbed = 0;
  double rss = 0.0;
  // How the effects were absorbed (FixedEffectsSolver::road_name): "exact" for entity effects
  // alone, "direct" or "iterative" for the solve of entity and period effects.
  const char* absorption = "exact";
};

// `x` holds n*p regressor values row by row; no intercept (the effects absorb it).
Result<PanelFeResult> panel_fe_fit(std::span<const std::uint64_t> entity_ids,
                                   const std::optional<std::vector<std::uint64_t>>& time_ids,
                                   std::span<const double> x, std::span<const double> y, std::uint64_t p,
                                   const std::optional<std::vector<std::uint64_t>>& cluster_ids);

}  // namespace kr::econometrics
