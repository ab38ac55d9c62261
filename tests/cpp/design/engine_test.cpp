// The design helpers whose inputs no JSON document can carry (non-finite values) and the
// conjugate updates against their closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "design/engine.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string message(const kr::Result<void>& r) { return r ? "" : r.error().display(); }

TEST(DesignHelpers, ChecksOfPriorsAndProbabilities) {
  using kr::design::validate_normal_prior;
  using kr::design::validate_probability_unit_interval;
  EXPECT_EQ(message(validate_normal_prior("p", kInf, 1.0)), "Validation error: p.mean must be finite");
  EXPECT_EQ(message(validate_normal_prior("p", kNaN, -1.0)), "Validation error: p.mean must be finite");
  EXPECT_EQ(message(validate_normal_prior("p", 0.0, kNaN)), "Validation error: p.sd must be finite and > 0");
  EXPECT_EQ(message(validate_normal_prior("p", 0.0, -0.0)), "Validation error: p.sd must be finite and > 0");
  EXPECT_EQ(message(validate_normal_prior("p", 0.0, 5e-324)), "");
  for (double bad : {kNaN, kInf, -kInf, -1e-300, 1.0000000000000002})
    EXPECT_EQ(message(validate_probability_unit_interval("q", bad)), "Validation error: q must be finite and in [0,1]");
  EXPECT_EQ(message(validate_probability_unit_interval("q", 0.0)), "");
  EXPECT_EQ(message(validate_probability_unit_interval("q", 1.0)), "");
}

TEST(DesignHelpers, ConjugateUpdates) {
  auto beta = kr::design::posterior_from_counts(7, 20, 1.5, 2.5);
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->alpha, 8.5);
  EXPECT_EQ(beta->beta, 15.5);
  auto bad = kr::design::posterior_from_counts(21, 20, 1.0, 1.0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Validation error: successes must be <= n_total, got 21 > 20");

  // Precision-weighted normal update: prior N(1, 2^2), 8 observations of sd 3 with mean 2.
  auto normal = kr::design::posterior_from_normal_sample_mean(1.0, 2.0, 3.0, 8, 2.0);
  ASSERT_TRUE(normal);
  const double v = 1.0 / (8.0 / 9.0 + 1.0 / 4.0);
  EXPECT_DOUBLE_EQ(normal->sd, std::sqrt(v));
  EXPECT_DOUBLE_EQ(normal->mean, v * (1.0 / 4.0 + 16.0 / 9.0));
  // Sds whose squares leave the doubles: a prior of sd 1e-200 is a point prior (its mean and
  // sd, the data's weight 1e-400), a prior of sd 1e200 is flat (the data's mean, sd 3 / sqrt(8)).
  auto point = kr::design::posterior_from_normal_sample_mean(1.0, 1e-200, 3.0, 8, 2.0);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->mean, 1.0);
  EXPECT_DOUBLE_EQ(point->sd, 1e-200);
  auto flat = kr::design::posterior_from_normal_sample_mean(1.0, 1e200, 3.0, 8, 2.0);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->mean, 2.0);
  EXPECT_DOUBLE_EQ(flat->sd, 3.0 / std::sqrt(8.0));
  auto exact_data = kr::design::posterior_from_normal_sample_mean(1.0, 2.0, 1e-200, 8, 2.0);
  ASSERT_TRUE(exact_data);
  EXPECT_EQ(exact_data->mean, 2.0);
  EXPECT_DOUBLE_EQ(exact_data->sd, 1e-200 / std::sqrt(8.0));
  struct Case {
    double known_sd;
    std::uint64_t n;
    double mean;
    const char* text;
  };
  for (const Case& c : {Case{0.0, 1, 0.0, "Validation error: known_sd must be finite and > 0"},
                        Case{kNaN, 0, kNaN, "Validation error: known_sd must be finite and > 0"},
                        Case{1.0, 0, kNaN, "Validation error: n_total must be > 0"},
                        Case{1.0, 3, -kInf, "Validation error: sample_mean must be finite"}}) {
    auto r = kr::design::posterior_from_normal_sample_mean(0.0, 1.0, c.known_sd, c.n, c.mean);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

}  // namespace
