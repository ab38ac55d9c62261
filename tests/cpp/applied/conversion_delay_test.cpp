#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "applied/beta_binomial.hpp"
#include "applied/delay_correction.hpp"

namespace ap = kr::applied;

TEST(BetaBinomial, MomentsFitFromTwoUnits) {
  // Rates 0.1 and 0.5 on 10 units each: p = 0.3, v = 0.21, S = 0.04, E = 0.021,
  // G = 0.189, rho = 0.019 / 0.189 and kappa = 1 / rho - 1 = 0.17 / 0.019.
  const std::vector<double> rates{0.1, 0.5};
  const std::vector<std::uint64_t> sizes{10, 10};
  const auto m = *ap::BetaBinomialModel::fit(rates, sizes);
  const double kappa = 0.17 / 0.019;
  EXPECT_NEAR(m.alpha(), 0.3 * kappa, 1e-12);
  EXPECT_NEAR(m.beta(), 0.7 * kappa, 1e-12);
  // Conjugate update and predictive moments of Beta-Binomial(n, a, b).
  const auto post = *m.posterior(3, 4);
  EXPECT_DOUBLE_EQ(post.alpha(), m.alpha() + 3.0);
  EXPECT_DOUBLE_EQ(post.beta(), m.beta() + 1.0);
  const double a = 2.0, b = 3.0, n = 7.0;
  const auto f = *ap::BetaBinomialModel::make(a, b);
  EXPECT_DOUBLE_EQ(f.predictive_mean(7), n * a / (a + b));
  EXPECT_NEAR(f.predictive_variance(7), n * a * b * (a + b + n) / ((a + b) * (a + b) * (a + b + 1.0)), 1e-15);
  EXPECT_EQ(ap::BetaBinomialModel::make(1.0, -0.0).error().message(), "beta must be finite and > 0");
}

TEST(DelayCorrection, FitAndCorrect) {
  const std::vector<ap::LagBucket> two{{1.0, 10.0}, {2.0, 10.0}};
  const auto m = *ap::DelayCorrectionModel::fit_from_weighted_lag_buckets(two);
  EXPECT_NEAR(m.lambda(), std::log(3.0), 1e-7);
  EXPECT_NEAR(*m.lambda_se(), 1.0 / std::sqrt(15.0), 1e-5);
  // A zero-weight bucket adds nothing but moves the next lower bound: with q = e^-lambda the
  // masses of (1, 2] and (2, 3] are q(1 - q) and q^2(1 - q), so weights 4 and 2 give the
  // likelihood q^8 (1 - q)^6, largest at q = 4/7.
  const std::vector<ap::LagBucket> shifted{{1.0, 0.0}, {2.0, 4.0}, {3.0, 2.0}};
  EXPECT_NEAR(ap::DelayCorrectionModel::fit_from_weighted_lag_buckets(shifted)->lambda(), std::log(7.0 / 4.0), 1e-7);
  const std::vector<ap::LagBucket> nan_weight{{1.0, 1.0}, {2.0, std::nan("")}};
  EXPECT_EQ(ap::DelayCorrectionModel::fit_from_weighted_lag_buckets(nan_weight).error().message(),
            "bucket 1 weight must be finite and >= 0");
  const std::vector<ap::LagBucket> huge{{1.0, 1e308}, {2.0, 1e308}};
  const auto overflow = ap::DelayCorrectionModel::fit_from_weighted_lag_buckets(huge);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().display(), "Computation error: failed to fit delay correction model from lag buckets");
}
