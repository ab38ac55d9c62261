#pragma once
// The Cox churn risk model (coefficients, standard errors from the observed information,
// hazard ratios with Wald intervals) and the clipped logistic propensity model of the
// treatment flag. Both are pure functions that may run on many threads at once.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kr::churn {

struct ChurnRiskModel {
  std::vector<std::string> names;
  std::vector<double> coefficients;
  std::vector<double> se;
  std::vector<double> hazard_ratios;
  std::vector<double> hr_ci_lower;
  std::vector<double> hr_ci_upper;
  double nll = 0.0;  // minus the log partial likelihood divided by the number of events
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
};

// conf_level must be a number in [-1, 1] (the normal quantile is taken at (1 + conf_level) / 2).
Result<ChurnRiskModel> churn_risk_model(std::span<const double> times, const std::vector<bool>& events,
                                        const std::vector<std::vector<double>>& covariates,
                                        std::span<const std::string> names, double conf_level);

// One score per covariate row, in [0.01, 0.99]: logistic regression of `treated` on a
// constant column followed by the covariates. `converged`, when given, receives whether the
// fit reached its maximum (covariates that separate the arms have none: the scores then sit
// on the clip).
Result<std::vector<double>> fit_propensity(std::span<const std::uint8_t> treated,
                                           const std::vector<std::vector<double>>& covariates,
                                           bool* converged = nullptr);

}  // namespace kr::churn
