#pragma once
// Uplift of a retention treatment: the AIPW effect on churn by a horizon with a Rosenbaum
// sensitivity value, and the survival uplift report (Kaplan-Meier curve per arm after
// propensity trimming, restricted mean survival times, survival differences, overlap).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "models/survival/kaplan_meier.hpp"

namespace kr::churn {

struct ChurnUpliftResult {
  double ate = 0.0;
  double se = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  std::uint64_t n_treated = 0;
  std::uint64_t n_control = 0;
  std::optional<double> gamma_critical;
};

Result<ChurnUpliftResult> churn_uplift(std::span<const double> times, const std::vector<bool>& events,
                                       std::span<const std::uint8_t> treated,
                                       const std::vector<std::vector<double>>& covariates, double horizon);

struct UpliftArmSummary {
  std::string arm;
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
  double rmst = 0.0;
  std::optional<double> median;
};

struct SurvivalDiffRow {
  double horizon = 0.0;
  double survival_treated = 1.0;
  double survival_control = 1.0;
  double delta_survival = 0.0;
};

struct SurvivalUpliftReport {
  std::vector<UpliftArmSummary> arms;  // treated, then control
  std::vector<SurvivalDiffRow> survival_diffs;
  double rmst_treated = 0.0;
  double rmst_control = 0.0;
  double delta_rmst = 0.0;
  double horizon = 0.0;
  std::uint64_t n_total = 0;
  std::uint64_t n_after_trim = 0;
  std::uint64_t n_trimmed = 0;
  double mean_propensity = 0.0;
  double min_propensity = 0.0;
  double max_propensity = 0.0;
  double ess_treated = 0.0;
  double ess_control = 0.0;
  bool ipw_applied = false;
};

Result<SurvivalUpliftReport> survival_uplift_report(std::span<const double> times, const std::vector<bool>& events,
                                                    std::span<const std::uint8_t> treated,
                                                    const std::vector<std::vector<double>>& covariates,
                                                    double horizon, double trim,
                                                    std::span<const double> eval_horizons);

// Area under the Kaplan-Meier step curve from 0 to `horizon`.
double compute_rmst(std::span<const kr::models::survival::KaplanMeierPoint> steps, double horizon);

}  // namespace kr::churn
