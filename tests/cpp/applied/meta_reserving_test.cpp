/*
 * Checks pooled study effects and claims reserves against values worked out by hand from inputs of
 * two or three rows. The meta-analysis tests pass plain study lists, while the reserving tests
 * first build a validated triangle and hand it to the chain-ladder functions. Results are
 * dereferenced directly where success is expected, and error texts are compared word for word.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "applied/chain_ladder.hpp"
#include "applied/meta_analysis.hpp"

namespace ap = kr::applied;

TEST(MetaAnalysis, FixedTwoStudiesClosedForm) {
  const std::vector<ap::StudyEffect> s{{"a", 1.0, 1.0}, {"b", 2.0, 1.0}};
  const auto r = *ap::meta_fixed(s, 0.95);
  EXPECT_DOUBLE_EQ(r.estimate, 1.5);
  EXPECT_DOUBLE_EQ(r.se, std::sqrt(0.5));
  EXPECT_NEAR(r.p_value, std::erfc(1.5 / std::sqrt(0.5) / std::sqrt(2.0)), 1e-15);
  EXPECT_DOUBLE_EQ(r.heterogeneity.q, 0.5);
  // Chi-squared(1) upper tail of 0.5 is erfc(sqrt(0.25)).
  EXPECT_NEAR(r.heterogeneity.p_value, std::erfc(0.5), 1e-15);
  // Q = 0.5 lies below its one degree of freedom, so (Q - 1) / Q would be negative and is floored
  // at 0.
  EXPECT_EQ(r.heterogeneity.i_squared, 0.0);
  EXPECT_EQ(r.forest[1].weight, 0.5);
}

TEST(MetaAnalysis, DerSimonianLairdClosedForm) {
  const std::vector<ap::StudyEffect> s{{"a", 0.0, 1.0}, {"b", 3.0, 1.0}};
  const auto r = *ap::meta_random(s, 0.95);
  // Q = 4.5, W = 2, S2 = 2: tau^2 = (4.5 - 1) / (2 - 1) = 3.5; weights 1 / 4.5 each.
  EXPECT_DOUBLE_EQ(r.heterogeneity.tau_squared, 3.5);
  // The weights sum to 2 / 4.5, so se = sqrt(4.5 / 2) = 1.5.
  EXPECT_DOUBLE_EQ(r.se, 1.5);
  EXPECT_NEAR(r.heterogeneity.i_squared, 100.0 * 3.5 / 4.5, 1e-12);
  // A forest row uses the study's own se of 1, without tau^2, so the bound is the plain normal
  // quantile.
  EXPECT_NEAR(r.forest[0].ci_upper, 1.959963984540054, 1e-14);
  EXPECT_EQ(r.method, "random");
  EXPECT_EQ(ap::meta_random(std::vector<ap::StudyEffect>{{"a", 1.0, 1.0}, {"b", 1.0, -0.0}}, 0.9)
                .error().message(),
            "study 1: se must be positive and finite");
}

TEST(ChainLadder, MackWorkedTriangle) {
  const auto t = *ap::ClaimsTriangle::make({{100, 150, 165}, {110, 170}, {120}});
  const auto c = *ap::chain_ladder(t);
  EXPECT_DOUBLE_EQ(c.development_factors[0], 320.0 / 210.0);
  EXPECT_DOUBLE_EQ(c.cumulative_factors[2], 1.0);
  // Row 1 grows from 170 to 170 * 1.1 = 187, which gives the 17; row 2 still needs both factors.
  EXPECT_NEAR(c.total_ibnr, 17.0 + 120.0 * (320.0 / 210.0 * 1.1 - 1.0), 1e-12);
  const auto m = *ap::mack_chain_ladder(t, 0.95);
  // Mack's S_j over the rows that hold period j + 1: S_0 = 210, S_1 = 150.
  const double s2 = (100 * std::pow(1.5 - 320.0 / 210, 2) + 110 * std::pow(170.0 / 110 - 320.0 / 210, 2));
  EXPECT_NEAR(m.sigma_sq[0], s2, 1e-14);
  // The last factor rests on a single ratio, which has no spread of its own, so the previous
  // sigma^2 is carried over.
  EXPECT_EQ(m.sigma_sq[1], m.sigma_sq[0]);
  const double se1 = 187.0 * std::sqrt(s2 / (1.1 * 1.1) * (1.0 / 170 + 1.0 / 150));
  EXPECT_NEAR(m.rows[1].se, se1, 1e-12);
  EXPECT_NEAR(m.rows[1].se, 6.264953, 1e-6);
  EXPECT_NEAR(m.rows[2].se, 8.283009, 1e-6);
  EXPECT_NEAR(m.total_se, 12.357775, 1e-6);
  // The oldest row is fully developed: its reserve is 0 and its interval has no width.
  EXPECT_EQ(m.rows[0].pi_lower, 0.0);
  EXPECT_EQ(m.rows[0].pi_upper, 0.0);
  // The A&S 26.2.23 quantile, 1.96039..., not 1.959964.
  EXPECT_NEAR((m.rows[1].pi_upper - m.rows[1].ibnr) / m.rows[1].se, 1.9603949, 1e-7);
}

TEST(ChainLadder, TriangleValidation) {
  EXPECT_EQ(ap::ClaimsTriangle::make({{1.0, 2.0}, {3.0, 4.0}}).error().message(),
            "row 1 has 2 elements, expected 1 (upper-left triangle)");
  EXPECT_EQ(ap::ClaimsTriangle::make({{1.0, -0.5}, {3.0}}).error().message(),
            "triangle[0][1] = -0.5 is negative (cumulative claims must be >= 0)");
  // Negative zero does not compare below 0, so it passes as a claim amount.
  EXPECT_TRUE(ap::ClaimsTriangle::make({{1.0, -0.0}, {3.0}}));
  const auto one = *ap::ClaimsTriangle::make({{5.0}});
  EXPECT_EQ(ap::chain_ladder(one).error().message(), "need at least 2 origin periods for chain ladder");
  // The 3 has no later value in its row, so f_0 divides by 0 + 0 only.
  const auto zero = *ap::ClaimsTriangle::make({{0, 1, 2}, {0, 1}, {3}});
  const auto err = ap::chain_ladder(zero).error();
  EXPECT_EQ(err.kind(), kr::ErrorKind::Computation);
  EXPECT_EQ(err.message(), "development factor f_0 has zero denominator");
}
