/*
 * Projects a linear Gaussian state-space model past the end of its data and turns the result into
 * per-component intervals. One entry point takes the last filtered mean and covariance from a
 * filter result and hands them to the other, which runs the recursion one step at a time and
 * stores state and observation moments. The interval function is a separate later pass that reads
 * only the observation moments. Bad input, a cancel and numerical failure come back as errors,
 * without a partial result.
 */
#include "timeseries/forecast.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <boost/math/special_functions/erf.hpp>

#include "platform/cancel.hpp"
#include "timeseries/step_poll.hpp"

namespace kr::timeseries {

namespace {

namespace bmp = boost::math::policies;
using QuietPolicy = bmp::policy<bmp::domain_error<bmp::errno_on_error>, bmp::pole_error<bmp::errno_on_error>,
                                bmp::overflow_error<bmp::errno_on_error>, bmp::evaluation_error<bmp::errno_on_error>>;

constexpr double kSqrt2 = 1.4142135623730951;

}  // namespace

// The emptiness and length checks come first because back() on an empty vector is undefined, and
// unequal lengths could pair a mean with the covariance of another time.
Result<KalmanForecastResult> kalman_forecast(const KalmanModel& model, const KalmanFilterResult& filtered,
                                             std::uint64_t steps) {
  if (filtered.filtered_means.empty()) return fail(Error::validation("filter result must be non-empty"));
  if (filtered.filtered_means.size() != filtered.filtered_covs.size())
    return fail(Error::validation("filter result has inconsistent lengths"));
  return kalman_forecast_from_last(model, filtered.filtered_means.back(), filtered.filtered_covs.back(), steps);
}

// Entry 0 of each output is one step after m_last; the starting state itself is not stored. With
// scalar f = h = 1, q = 0.5, r = 1 and p_last = 1, the state variances run 1.5, 2.0 and the
// observation variances 2.5, 3.0.
Result<KalmanForecastResult> kalman_forecast_from_last(const KalmanModel& model, const VectorXd& m_last,
                                                       const MatrixXd& p_last, std::uint64_t steps) {
  const Eigen::Index n = model.n_state();
  if (steps == 0) return fail(Error::validation("steps must be > 0"));
  if (m_last.size() != n) return fail(Error::validation("m_last has wrong length"));
  if (p_last.rows() != n || p_last.cols() != n) return fail(Error::validation("p_last has wrong shape"));
  const auto n_obs = static_cast<std::uint64_t>(model.n_obs());
  const auto nu = static_cast<std::uint64_t>(n);
  // Runs before the loop so that an oversized request is refused before any work. Each step stores
  // two vectors and two square matrices: 2 + 4 + 1 + 1 = 8 doubles for two states and one
  // observation.
  if (auto fits = check_result_fits("steps", steps, nu + nu * nu + n_obs + n_obs * n_obs, 4 + 2 * (nu + n_obs)); !fits)
    return fail(fits.error());
  KalmanForecastResult out;
  VectorXd m = m_last;
  MatrixXd p = p_last;
  StepPoll poll(std::max(n, model.n_obs()));
  for (std::uint64_t k = 0; k < steps; ++k) {
    if (poll.cancelled()) return fail(platform::cancel::cancelled_error());
    m = model.f * m;
    p = sym(model.f * p * model.f.transpose() + model.q);
    VectorXd y = model.h * m;
    MatrixXd s = sym(model.h * p * model.h.transpose() + model.r);
    // m and p are copied because the next step starts from them; y and s are finished and can be
    // moved.
    out.state_means.push_back(m);
    out.state_covs.push_back(p);
    out.obs_means.push_back(std::move(y));
    out.obs_covs.push_back(std::move(s));
  }
  return out;
}

Result<KalmanForecastIntervals> kalman_forecast_intervals(const KalmanForecastResult& forecast, double alpha) {
  if (!(std::isfinite(alpha) && alpha > 0.0 && alpha < 1.0)) return fail(Error::validation("alpha must be in (0, 1)"));
  const auto& means = forecast.obs_means;
  const auto& covs = forecast.obs_covs;
  if (means.size() != covs.size()) return fail(Error::validation("forecast result has inconsistent lengths"));
  if (means.empty()) return fail(Error::validation("forecast result must be non-empty"));
  const Eigen::Index d = means.front().size();
  for (std::size_t i = 0; i < means.size(); ++i) {
    if (means[i].size() != d)
      return fail(Error::validation("obs_means[" + std::to_string(i) + "] has inconsistent length"));
    if (covs[i].rows() != d || covs[i].cols() != d)
      return fail(Error::validation("obs_covs[" + std::to_string(i) + "] has wrong shape"));
  }
  const double p = 1.0 - 0.5 * alpha;
  // The upper normal quantile through the inverse complementary error function: alpha = 0.05 gives
  // p = 0.975, erfc_inv(1.95) near -1.386 and z near 1.96. The policy makes Boost report errors
  // through errno instead of throwing, so an alpha so small that p rounds to 1 yields an infinite
  // z, which the next check rejects.
  const double z = -kSqrt2 * boost::math::erfc_inv(2.0 * p, QuietPolicy());
  if (!(std::isfinite(z) && z > 0.0)) return fail(Error::computation("invalid z for alpha"));
  KalmanForecastIntervals out;
  out.alpha = alpha;
  out.z = z;
  out.obs_lower.reserve(means.size());
  out.obs_upper.reserve(means.size());
  for (std::size_t i = 0; i < means.size(); ++i) {
    // Polls once per 4096 entries, first at i = 4095.
    if ((i & 4095) == 4095 && platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    VectorXd lo(d);
    VectorXd hi(d);
    for (Eigen::Index j = 0; j < d; ++j) {
      const double mean = means[i](j);
      // Only the diagonal is read, so the bounds are marginal for each component and not a joint
      // region.
      const double var = covs[i](j, j);
      if (!std::isfinite(mean) || !std::isfinite(var))
        return fail(Error::computation("forecast intervals failed: non-finite mean/variance"));
      // Zero variance passes and gives equal bounds.
      if (var < 0.0) return fail(Error::computation("forecast intervals failed: negative marginal variance"));
      lo(j) = mean - z * std::sqrt(var);
      hi(j) = mean + z * std::sqrt(var);
    }
    out.obs_lower.push_back(std::move(lo));
    out.obs_upper.push_back(std::move(hi));
  }
  return out;
}

}  // namespace kr::timeseries
