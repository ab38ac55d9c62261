// Kalman simulation: reproducible paths, singular process noise through the eigen branch,
// the stationary variance of a long AR(1) path, and the refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "timeseries/simulate.hpp"

namespace ts = kr::timeseries;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Draws state and observation paths from known models and checks them against the seed, the
// model's recursion and the stationary variance, then checks the error texts. A path depends on
// the model, the length, the seed and an optional start state, which is drawn from the prior when
// absent. The last test calls the Gaussian sampler directly with covariances on either side of its
// eigenvalue tolerance.
TEST(KalmanSimulate, SameSeedSamePathAndZeroQIsDeterministic) {
  const auto model = *ts::KalmanModel::create((MatrixXd(2, 2) << 0.9, 0.1, 0.0, 0.5).finished(), MatrixXd::Zero(2, 2),
                                              MatrixXd::Identity(2, 2), MatrixXd::Identity(2, 2), VectorXd::Ones(2),
                                              MatrixXd::Identity(2, 2));
  const auto a = ts::kalman_simulate_with_x0(model, 50, 11, std::nullopt);
  const auto b = ts::kalman_simulate_with_x0(model, 50, 11, std::nullopt);
  const auto c = ts::kalman_simulate_with_x0(model, 50, 12, std::nullopt);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->xs, b->xs);
  EXPECT_EQ(a->ys, b->ys);
  EXPECT_NE(a->ys[0], c->ys[0]);
  // With Q = 0 no noise enters the state, so each state is F times the previous one to the last
  // bit. The VectorXd wrapper evaluates the product into a plain vector before the comparison.
  for (std::size_t t = 1; t < 50; ++t) EXPECT_EQ(a->xs[t], VectorXd(model.f * a->xs[t - 1]));

  const auto fixed = ts::kalman_simulate_with_x0(model, 1, 3, VectorXd::Constant(2, 4.0));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->xs.size(), 1U);
  EXPECT_EQ(fixed->xs[0], VectorXd::Constant(2, 4.0));
}

TEST(KalmanSimulate, LongAr1PathHasTheStationaryVariance) {
  const double phi = 0.7, q = 2.0;
  // The prior variance is already the stationary one, 2 / (1 - 0.49), about 3.92, so no early
  // stretch of the path has to be thrown away.
  const auto model = *ts::KalmanModel::ar1(phi, q, 1.0, 0.0, q / (1 - phi * phi));
  const auto path = ts::kalman_simulate_with_x0(model, 100000, 2024, std::nullopt);
  ASSERT_TRUE(path);
  double s = 0.0, s2 = 0.0;
  for (const auto& x : path->xs) {
    s += x(0);
    s2 += x(0) * x(0);
  }
  const double n = 100000.0;
  const double var = s2 / n - (s / n) * (s / n);
  // Neighbouring values are correlated, so the variance ratio has a standard error near 0.8
  // percent; the 3 percent band is roughly four of those.
  EXPECT_NEAR(var / (q / (1 - phi * phi)), 1.0, 0.03);
}

TEST(KalmanSimulate, Refusals) {
  const auto model = *ts::KalmanModel::create(MatrixXd::Identity(2, 2), MatrixXd::Identity(2, 2),
                                              MatrixXd::Ones(1, 2), MatrixXd::Identity(1, 1), VectorXd::Zero(2),
                                              MatrixXd::Identity(2, 2));
  EXPECT_EQ(ts::kalman_simulate_with_x0(model, 0, 1, std::nullopt).error().display(),
            "Validation error: t_max must be > 0");
  // All bits set gives 2^64 - 1 steps, which must be refused before any storage is requested.
  const auto huge = ts::kalman_simulate_with_x0(model, ~std::uint64_t{0}, 1, std::nullopt);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message().rfind("t_max = 18446744073709551615 needs about ", 0), 0U);
  EXPECT_EQ(ts::kalman_simulate_with_x0(model, 1, 1, VectorXd::Zero(3)).error().display(),
            "Validation error: x0 has wrong length: expected 2, got 3");
  EXPECT_EQ(ts::kalman_simulate_with_x0(model, 1, 1, VectorXd::Constant(2, NAN)).error().display(),
            "Validation error: x0 must contain only finite values");
}

TEST(SampleMvnZero, EigenBranchTolerance) {
  auto rng = kr::platform::ChaCha12Rng::seed_from_u64(5);
  // Eigenvalues 2 and -1e-13 (within tolerance): draws lie along (1, 1).
  const double e = -1e-13;
  // Half the row sum gives eigenvalue 2 along (1, 1), and half the difference gives e along (1,
  // -1).
  const MatrixXd nearly = 0.5 * (MatrixXd(2, 2) << 2 + e, 2 - e, 2 - e, 2 + e).finished();
  const auto draw = ts::sample_mvn_zero(rng, nearly);
  ASSERT_TRUE(draw);
  EXPECT_NEAR((*draw)(0), (*draw)(1), 1e-6);
  // The eigenvalues are 3 and -1, far outside rounding, so this one is an error and not treated as
  // zero.
  const MatrixXd bad = (MatrixXd(2, 2) << 1.0, 2.0, 2.0, 1.0).finished();
  EXPECT_EQ(ts::sample_mvn_zero(rng, bad).error().display(),
            "Computation error: covariance not PSD (min eigenvalue < 0)");
  EXPECT_EQ(ts::sample_mvn_zero(rng, MatrixXd(0, 0)).error().display(),
            "Validation error: cov must be square and non-empty");
}
