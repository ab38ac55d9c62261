// Kalman EM (one step by hand, stopping rules, the trace of a huge max_iter, ensure_spd's
// jitter ladder and warning) and forecasts with normal intervals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "timeseries/em.hpp"
#include "timeseries/forecast.hpp"

namespace ts = kr::timeseries;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<VectorXd> scalar_series(std::initializer_list<double> v) {
  std::vector<VectorXd> out;
  for (double x : v) out.push_back(VectorXd::Constant(1, x));
  return out;
}

ts::KalmanModel random_walk() { return *ts::KalmanModel::ar1(1.0, 1.0, 1.0, 0.0, 1.0); }

// Collects the warnings of the facade while alive.
struct WarningCapture {
  std::vector<std::string> messages;
  WarningCapture() {
    kr::platform::log::set_sink([this](kr::platform::log::Level level, std::string_view target, std::string_view msg) {
      if (level == kr::platform::log::Level::Warn && target == "kr_inference::timeseries::em")
        messages.emplace_back(msg);
    });
  }
  ~WarningCapture() { kr::platform::log::set_sink({}); }
};

}  // namespace

TEST(KalmanEm, OneStepByHand) {
  ts::KalmanEmConfig config;
  config.max_iter = 1;
  const auto res = ts::kalman_em(random_walk(), scalar_series({1.0, 2.0}), config);
  ASSERT_TRUE(res);
  // Smoothed 0.8/1.4, variances 0.4/0.6, gain 1/3: Q = 2.56 - 2*1.32 + 1.04, R = (0.44 + 0.96)/2.
  EXPECT_NEAR(res->model.q(0, 0), 0.96, 1e-10);
  EXPECT_NEAR(res->model.r(0, 0), 0.7, 1e-10);
  ASSERT_EQ(res->loglik_trace.size(), 2U);
  EXPECT_NEAR(res->loglik_trace[0], -3.3425960226, 1e-10);
  EXPECT_NEAR(res->loglik_trace[1], -3.2425193398, 1e-10);
  EXPECT_EQ(res->n_iter, 1U);
  EXPECT_FALSE(res->converged);
}

TEST(KalmanEm, HugeMaxIterOnASeriesThatConvergesAtOnce) {
  ts::KalmanEmConfig config;
  config.max_iter = std::uint64_t{1} << 62;
  config.estimate_q = config.estimate_r = false;
  const auto res = ts::kalman_em(random_walk(), scalar_series({1.0, 2.0}), config);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->converged);
  EXPECT_EQ(res->n_iter, 1U);
  ASSERT_EQ(res->loglik_trace.size(), 2U);
  EXPECT_EQ(res->loglik_trace[0], res->loglik_trace[1]);
  EXPECT_LE(res->loglik_trace.capacity(), 1024U);

  config.max_iter = std::numeric_limits<std::uint64_t>::max();
  const auto top = ts::kalman_em(random_walk(), scalar_series({1.0, 2.0}), config);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->n_iter, 1U);
}

TEST(KalmanEm, EntryChecksInOrder) {
  const auto rw = random_walk();
  const auto two = *ts::KalmanModel::create(MatrixXd::Identity(2, 2), MatrixXd::Identity(2, 2),
                                            MatrixXd::Ones(1, 2), MatrixXd::Identity(1, 1), VectorXd::Zero(2),
                                            MatrixXd::Identity(2, 2));
  struct Case {
    ts::KalmanModel model;
    std::vector<VectorXd> ys;
    ts::KalmanEmConfig config;
    std::string expected;
  };
  ts::KalmanEmConfig zero_iter;
  zero_iter.max_iter = 0;
  zero_iter.tol = -1;
  ts::KalmanEmConfig bad_tol;
  bad_tol.tol = kNaN;
  ts::KalmanEmConfig bad_min;
  bad_min.min_diag = 0.0;
  ts::KalmanEmConfig est_f;
  est_f.estimate_f = true;
  ts::KalmanEmConfig est_hq;
  est_hq.estimate_h = true;
  const Case cases[] = {
      {rw, scalar_series({1.0}), zero_iter, "Validation error: max_iter must be > 0"},
      {rw, scalar_series({1.0}), bad_tol, "Validation error: tol must be finite and > 0"},
      {rw, scalar_series({1.0}), bad_min, "Validation error: min_diag must be finite and > 0"},
      {rw, scalar_series({1.0}), ts::KalmanEmConfig{}, "Validation error: need at least 2 observations"},
      {two, scalar_series({1.0, 2.0}), est_f,
       "Validation error: estimate_f/estimate_h currently require n_state=1 and n_obs=1"},
      {rw, scalar_series({1.0, 2.0}), est_hq,
       "Validation error: estimate_h requires estimate_q=false (fix Q to break scale degeneracy)"},
      {rw, scalar_series({kNaN, kNaN, kNaN}), ts::KalmanEmConfig{},
       "Validation error: cannot estimate R: all observations are missing"},
  };
  for (const auto& c : cases) {
    const auto res = ts::kalman_em(c.model, c.ys, c.config);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().display(), c.expected);
  }
  ts::KalmanEmConfig h_only;
  h_only.estimate_q = false;
  h_only.estimate_h = true;
  const auto res = ts::kalman_em(rw, scalar_series({kNaN, kNaN}), h_only);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().display(), "Computation error: EM estimate_h failed: invalid denominator");
}

TEST(KalmanEm, ClimbsWithPartlyMissingRows) {
  // Two states seen through three components, a quarter of the entries missing in a fixed
  // pattern. The R update needs the missing components' conditional moments; an update that
  // averages each entry over the steps where it was seen lowers the likelihood here (by 0.4
  // in one step).
  MatrixXd f(2, 2), h(3, 2);
  f << 0.8, 0.2, 0.0, 0.6;
  h << 1.0, 0.0, 0.0, 1.0, 1.0, 1.0;
  const auto model = *ts::KalmanModel::create(f, MatrixXd::Identity(2, 2), h, MatrixXd::Identity(3, 3),
                                              VectorXd::Zero(2), MatrixXd::Identity(2, 2));
  std::vector<VectorXd> ys;
  for (int t = 0; t < 60; ++t) {
    const double a = std::sin(0.7 * t) + 0.05 * t;
    const double b = std::cos(1.3 * t);
    VectorXd y(3);
    y << a + 0.3 * std::sin(5.1 * t), b + 0.4 * std::sin(3.7 * t), a + b + 0.5 * std::cos(2.3 * t);
    for (int j = 0; j < 3; ++j)
      if ((7 * t + 3 * j) % 4 == 0) y(j) = kNaN;
    ys.push_back(y);
  }
  ts::KalmanEmConfig config;
  config.max_iter = 200;
  config.tol = 1e-15;
  const auto res = ts::kalman_em(model, ys, config);
  ASSERT_TRUE(res);
  const auto& trace = res->loglik_trace;
  for (std::size_t i = 1; i < trace.size(); ++i) EXPECT_GE(trace[i], trace[i - 1] - 1e-9 * std::fabs(trace[i - 1])) << i;
}

TEST(EnsureSpd, JitterLadderAndWarning) {
  {
    WarningCapture capture;
    const auto ones = ts::ensure_spd("Q", MatrixXd::Ones(2, 2), 1e-12);
    ASSERT_TRUE(ones);
    EXPECT_EQ(*ones, MatrixXd::Ones(2, 2) + 1e-12 * MatrixXd::Identity(2, 2));
    EXPECT_TRUE(capture.messages.empty());
  }
  // [[1, 1 + x], [1 + x, 1]] needs a jitter above x.
  const auto needing = [](double x) { return (MatrixXd(2, 2) << 1.0, 1.0 + x, 1.0 + x, 1.0).finished(); };
  {
    WarningCapture capture;  // seventh attempt, jitter 9.999999999999997e-7: no warning
    const auto r = ts::ensure_spd("Q", needing(5e-7), 1e-12);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)(0, 0), 1.0 + 9.999999999999997e-7);
    EXPECT_TRUE(capture.messages.empty());
  }
  {
    WarningCapture capture;  // eighth attempt warns
    ASSERT_TRUE(ts::ensure_spd("R", needing(5e-6), 1e-12));
    ASSERT_EQ(capture.messages.size(), 1U);
    EXPECT_EQ(capture.messages[0].rfind("kalman_em: ensure_spd(R) required large jitter=0.0000", 0), 0U)
        << capture.messages[0];
    EXPECT_NE(capture.messages[0].find("(base=0.000000000001); EM updates may be unstable"), std::string::npos);
  }
  {
    WarningCapture capture;  // base 1e-3, seventh attempt (jitter about 1000) warns
    ASSERT_TRUE(ts::ensure_spd("Q", needing(500.0), 1e-3));
    EXPECT_EQ(capture.messages.size(), 1U);
  }
  // Non-symmetric input whose symmetric part is SPD comes back as that part.
  const MatrixXd a = (MatrixXd(2, 2) << 2.0, 1.0, 0.0, 2.0).finished();
  EXPECT_EQ(*ts::ensure_spd("Q", a, 1e-12), ts::sym(a));
  EXPECT_EQ(ts::ensure_spd("Q", (MatrixXd(1, 1) << kNaN).finished(), 1e-12).error().display(),
            "Validation error: covariance has non-finite diagonal");
  EXPECT_EQ(ts::ensure_spd("Q", needing(1e30), 1e-12).error().display(),
            "Computation error: failed to make covariance SPD (Cholesky never succeeded)");
}

TEST(KalmanForecast, RandomWalkByHandWithIntervals) {
  const auto model = random_walk();
  const auto filtered = *ts::kalman_filter(model, scalar_series({1.0, 2.0}));
  const auto fc = ts::kalman_forecast(model, filtered, 2);
  ASSERT_TRUE(fc);
  EXPECT_NEAR(fc->state_means[1](0), 1.4, 1e-15);
  EXPECT_NEAR(fc->state_covs[0](0, 0), 1.6, 1e-15);
  EXPECT_NEAR(fc->state_covs[1](0, 0), 2.6, 1e-15);
  EXPECT_NEAR(fc->obs_covs[1](0, 0), 3.6, 1e-15);
  const auto iv = ts::kalman_forecast_intervals(*fc, 0.05);
  ASSERT_TRUE(iv);
  EXPECT_NEAR(iv->z, 1.959963984540054, 1e-15);
  EXPECT_NEAR(iv->obs_lower[0](0), 1.4 - iv->z * std::sqrt(2.6), 1e-14);
  EXPECT_NEAR(iv->obs_upper[1](0), 1.4 + iv->z * std::sqrt(3.6), 1e-14);
  EXPECT_NEAR(iv->obs_lower[0](0), -1.76035, 1e-5);
  EXPECT_NEAR(iv->obs_upper[1](0), 5.11877, 1e-5);
}

TEST(KalmanForecast, Failures) {
  const auto model = random_walk();
  const auto filtered = *ts::kalman_filter(model, scalar_series({1.0, 2.0}));
  const auto fc = *ts::kalman_forecast(model, filtered, 1);
  EXPECT_EQ(ts::kalman_forecast(model, filtered, 0).error().message(), "steps must be > 0");
  EXPECT_EQ(ts::kalman_forecast(model, ts::KalmanFilterResult{}, 1).error().message(), "filter result must be non-empty");
  auto short_covs = filtered;
  short_covs.filtered_covs.pop_back();
  EXPECT_EQ(ts::kalman_forecast(model, short_covs, 1).error().message(), "filter result has inconsistent lengths");
  // A length whose result cannot be held is refused before anything is allocated.
  const auto huge = ts::kalman_forecast(model, filtered, std::uint64_t{1} << 62);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message().rfind("steps = 4611686018427387904 needs about ", 0), 0U) << huge.error().message();
  EXPECT_EQ(ts::kalman_forecast_from_last(model, VectorXd::Zero(2), MatrixXd::Identity(1, 1), 1).error().message(),
            "m_last has wrong length");
  EXPECT_EQ(ts::kalman_forecast_from_last(model, VectorXd::Zero(1), MatrixXd::Identity(2, 2), 1).error().message(),
            "p_last has wrong shape");
  for (double alpha : {0.0, 1.0, -0.5, kNaN, std::numeric_limits<double>::infinity()})
    EXPECT_EQ(ts::kalman_forecast_intervals(fc, alpha).error().display(), "Validation error: alpha must be in (0, 1)");
  EXPECT_EQ(ts::kalman_forecast_intervals(fc, 1e-16).error().display(), "Computation error: invalid z for alpha");
  const auto tiny = ts::kalman_forecast_intervals(fc, 2e-16);
  ASSERT_TRUE(tiny);
  EXPECT_TRUE(std::isfinite(tiny->z));

  ts::KalmanForecastResult two;
  two.obs_means = {VectorXd::Zero(2)};
  two.obs_covs = {(MatrixXd(2, 2) << 1.0, kNaN, kNaN, 1.0).finished()};
  EXPECT_TRUE(ts::kalman_forecast_intervals(two, 0.1));  // off-diagonal NaN ignored
  two.obs_covs[0](1, 1) = kNaN;
  EXPECT_EQ(ts::kalman_forecast_intervals(two, 0.1).error().message(),
            "forecast intervals failed: non-finite mean/variance");
  two.obs_covs[0](1, 1) = -1.0;
  EXPECT_EQ(ts::kalman_forecast_intervals(two, 0.1).error().message(),
            "forecast intervals failed: negative marginal variance");
  two.obs_means.push_back(VectorXd::Zero(3));
  two.obs_covs.push_back(MatrixXd::Identity(3, 3));
  EXPECT_EQ(ts::kalman_forecast_intervals(two, 0.1).error().message(), "obs_means[1] has inconsistent length");
  two.obs_means[1] = VectorXd::Zero(2);
  EXPECT_EQ(ts::kalman_forecast_intervals(two, 0.1).error().message(), "obs_covs[1] has wrong shape");
  two.obs_covs.pop_back();
  EXPECT_EQ(ts::kalman_forecast_intervals(two, 0.1).error().message(), "forecast result has inconsistent lengths");
  EXPECT_EQ(ts::kalman_forecast_intervals(ts::KalmanForecastResult{}, 0.1).error().message(),
            "forecast result must be non-empty");
}
