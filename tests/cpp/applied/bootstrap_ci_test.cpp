/*
 * Checks bootstrap interval code on small cases worked out by hand: linear quantiles, percentile
 * and BCa intervals, and the bias and acceleration estimates that BCa builds on. Failures come
 * back as error values, and their messages are part of what is pinned. Inputs that break two rules
 * at once fix which check runs first.
 */
#include "applied/bootstrap_ci.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace ap = kr::applied;

namespace {

// display() puts the error kind before the text, as in "Validation error: ...", while message()
// gives the text alone.
std::string message_of(const kr::Error& e) { return e.display(); }

}  // namespace

TEST(BootstrapCi, LinearQuantileTable) {
  // Unsorted on purpose: the quantile has to order the samples itself.
  const std::vector<double> v{5, 1, 3};
  struct Case {
    double q, expected;
  };
  // The position is q * (n - 1) in sorted order: 0.75 * 2 = 1.5 lies halfway between 3 and 5,
  // giving 4. Levels outside [0, 1] are clamped, so 2 gives the largest value and -1 the smallest.
  for (const Case& c : {Case{0, 1}, Case{0.5, 3}, Case{0.75, 4}, Case{1, 5}, Case{2, 5}, Case{-1, 1}})
    EXPECT_DOUBLE_EQ(ap::quantile_linear(v, c.q), c.expected) << "q=" << c.q;
  // Position 0.1 * 4 = 0.4, so 1 + 0.4 * (2 - 1) = 1.4.
  EXPECT_DOUBLE_EQ(ap::quantile_linear(std::vector<double>{1, 2, 3, 4, 5}, 0.1), 1.4);
  EXPECT_EQ(ap::quantile_linear(std::vector<double>{7.5}, 0.9), 7.5);
  EXPECT_TRUE(std::isnan(ap::quantile_linear(std::vector<double>{}, 0.5)));
  // A NaN level ends at the smallest value; NaN samples sort by IEEE total order (positive NaN last).
  EXPECT_EQ(ap::quantile_linear(v, std::numeric_limits<double>::quiet_NaN()), 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ap::quantile_linear(std::vector<double>{nan, 2.0, -0.0, 0.0}, 0.0), 0.0);
  // -0.0 == 0.0 holds, so only the sign bit shows that -0.0 was sorted ahead of 0.0.
  EXPECT_TRUE(std::signbit(ap::quantile_linear(std::vector<double>{nan, 2.0, 0.0, -0.0}, 0.0)));
  // Sorted as -0.0, 0.0, 2.0, NaN, position 2/3 * 3 = 2 hits 2.0 exactly, and the NaN beside it
  // must not leak in through interpolation.
  EXPECT_EQ(ap::quantile_linear(std::vector<double>{nan, 2.0, 0.0, -0.0}, 2.0 / 3.0), 2.0);
  // A negative NaN sorts before all numbers, which puts 0.0 in the middle.
  EXPECT_EQ(ap::quantile_linear(std::vector<double>{-nan, 2.0, 0.0}, 0.5), 0.0);
}

TEST(BootstrapCi, ValidationOrder) {
  const std::vector<double> one{1.0};
  // The percentile interval checks the sample count first, the BCa interval the level first.
  auto p = ap::percentile_interval(one, 1.5);
  ASSERT_FALSE(p);
  EXPECT_EQ(message_of(p.error()), "Validation error: percentile_interval requires at least 2 samples");
  auto b = ap::bca_interval(one, 0.0, std::vector<double>{1, 2, 3}, 1.5);
  ASSERT_FALSE(b);
  EXPECT_EQ(message_of(b.error()), "Validation error: conf_level must be in (0,1), got 1.5");
  // Both ends are excluded, and NaN has to be refused although every ordered comparison with it is
  // false.
  for (double c : {0.0, 1.0, -0.1, std::numeric_limits<double>::quiet_NaN()}) {
    auto r = ap::percentile_interval(std::vector<double>{1, 2}, c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("conf_level must be in (0,1), got ")) << c;
  }
  // The smallest positive double is still inside the open interval.
  EXPECT_TRUE(ap::percentile_interval(std::vector<double>{1, 2}, 4.9e-324));
  // The level and the samples are valid here, so the jackknife count is what fails.
  auto bj = ap::bca_interval(std::vector<double>{1, 2}, 1.5, std::vector<double>{1, 2}, 0.9);
  ASSERT_FALSE(bj);
  EXPECT_EQ(bj.error().message(), "estimate_acceleration_from_jackknife requires at least 3 jackknife estimates");
  auto z = ap::estimate_bias_correction_z0(std::vector<double>{1, std::numeric_limits<double>::infinity()}, 0.0);
  EXPECT_EQ(z.error().message(), "bootstrap_samples must contain only finite values");
  EXPECT_EQ(ap::estimate_bias_correction_z0(std::vector<double>{}, 0.0).error().message(),
            "estimate_bias_correction_z0 requires non-empty bootstrap_samples");
  EXPECT_EQ(ap::estimate_bias_correction_z0(std::vector<double>{1.0}, std::numeric_limits<double>::infinity())
                .error().message(),
            "theta_hat must be finite");
  EXPECT_EQ(ap::estimate_acceleration_from_jackknife(std::vector<double>{1, std::nan(""), 2}).error().message(),
            "jackknife_estimates must contain only finite values");
  // Huge spreads overflow S2 and fall back to a = 0 rather than a non-finite value.
  EXPECT_EQ(*ap::estimate_acceleration_from_jackknife(std::vector<double>{-1e300, 0, 1e300}), 0.0);
}

TEST(BootstrapCi, BiasCorrectionAndAcceleration) {
  // Every sample below theta: fraction clamped to 1 - 1e-12, z0 = Phi^-1 of it (about 7.034).
  const double z_hi = *ap::estimate_bias_correction_z0(std::vector<double>{1, 2, 3}, 10.0);
  EXPECT_NEAR(z_hi, 7.0344869100478356, 1e-9);
  // The lower clamp 1e-12 is not exactly 1 minus the upper one: Phi^-1(1e-12) = -7.0344838253...
  EXPECT_NEAR(*ap::estimate_bias_correction_z0(std::vector<double>{1, 2, 3}, -10.0), -7.034483825301131, 1e-9);
  // Two of four samples lie below 2.5, a fraction of 0.5, and Phi^-1(0.5) = 0.
  EXPECT_EQ(*ap::estimate_bias_correction_z0(std::vector<double>{1, 2, 3, 4}, 2.5), 0.0);
  // One sample below plus half of one tie is 1.5 of 3, again 0.5.
  EXPECT_EQ(*ap::estimate_bias_correction_z0(std::vector<double>{1, 2, 3}, 2.0), 0.0);  // ties count half
  // Equal estimates make sum d^2 zero; the result is 0 instead of 0 / 0.
  EXPECT_EQ(*ap::estimate_acceleration_from_jackknife(std::vector<double>{4, 4, 4, 4}), 0.0);
  // a = sum d^3 / (6 (sum d^2)^1.5), d = mean - x: for (0, 0, 3) d = (1, 1, -2): -6 / (6 * 6^1.5).
  EXPECT_NEAR(*ap::estimate_acceleration_from_jackknife(std::vector<double>{0, 0, 3}), -1.0 / std::pow(6.0, 1.5),
              1e-15);
}

TEST(BootstrapCi, BcaWithoutCorrectionIsPercentile) {
  std::vector<double> samples;
  for (int i = 0; i < 101; ++i) samples.push_back(std::sin(i * 0.7) + 0.01 * i);
  // With 101 samples the median is at position 50 and is itself a sample. 50 below plus half a tie
  // is 50.5 / 101 = 0.5, so z0 is exactly 0; an even count would put the median between two
  // samples.
  const double median = ap::quantile_linear(samples, 0.5);
  const std::vector<double> jack{1, 2, 3, 4, 5};  // symmetric: a = 0
  auto b = ap::bca_interval(samples, median, jack, 0.9);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->z0, 0.0);
  EXPECT_EQ(b->acceleration, 0.0);
  auto p = ap::percentile_interval(samples, 0.9);
  // With z0 and a both 0 the adjusted levels fall back to 0.05 and 0.95. The comparison allows
  // rounding because BCa levels pass through the normal quantile and back.
  EXPECT_NEAR(b->lower, p->first, 1e-12);
  EXPECT_NEAR(b->upper, p->second, 1e-12);
  // The lower tail is (1 - 0.9) / 2.
  EXPECT_NEAR(b->alpha_low_adj, 0.05, 1e-15);
  EXPECT_EQ(b->n_bootstrap, 101u);
  EXPECT_EQ(b->n_jackknife, 5u);
}
