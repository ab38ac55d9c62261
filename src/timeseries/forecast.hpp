#pragma once
// Forecasts of a filtered state-space model and normal prediction intervals.

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "timeseries/kalman.hpp"

namespace kr::timeseries {

struct KalmanForecastResult {
  std::vector<VectorXd> state_means;
  std::vector<MatrixXd> state_covs;
  std::vector<VectorXd> obs_means;
  std::vector<MatrixXd> obs_covs;
};

struct KalmanForecastIntervals {
  std::vector<VectorXd> obs_lower;
  std::vector<VectorXd> obs_upper;
  double alpha = 0.0;
  double z = 0.0;
};

// Steps 1..steps after the last filtered time step.
Result<KalmanForecastResult> kalman_forecast(const KalmanModel& model, const KalmanFilterResult& filtered,
                                             std::uint64_t steps);
Result<KalmanForecastResult> kalman_forecast_from_last(const KalmanModel& model, const VectorXd& m_last,
                                                       const MatrixXd& p_last, std::uint64_t steps);
// Marginal intervals mean -/+ z sd with z the normal quantile at 1 - alpha/2.
Result<KalmanForecastIntervals> kalman_forecast_intervals(const KalmanForecastResult& forecast, double alpha);

}  // namespace kr::timeseries
