// The campaign chain on records built in memory: values that no JSON text carries (a NaN
// with the sign bit set), empty inputs and the schema checks in their order.
#include "combination/campaign_chain.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kr::combination {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The value is built from its bits, sign bit included, because the matrix order below depends on
// the sign of a NaN and arithmetic does not promise which sign it yields.
double negative_nan() { return std::bit_cast<double>(std::uint64_t{0xFFF8000000000000}); }

// Families keep the order of the argument, which decides the pair indices used below. Calibration
// inflation is the same 1.0 in each family, so a difference between families can only come from
// the fit value.
MeasurementCombinationCalibrationCampaignFamilyReport family_report(
    const std::vector<std::pair<std::string, double>>& fit_values) {
  MeasurementCombinationCalibrationCampaignFamilyReport r;
  r.schema_version = kCampaignFamilyReportSchema;
  for (const auto& [label, fit] : fit_values) {
    MeasurementCombinationCalibrationCampaignFamilyReportEntry f;
    f.label = label;
    f.highest_fit_inflation_value = fit;
    f.highest_calibration_inflation_value = 1.0;
    r.families.push_back(f);
  }
  r.aggregate.n_families = 99;  // copied, never recounted
  return r;
}

// Ranking and pairwise comparison follow different rules. The ranking is a descending total order
// that separates values ordinary comparison cannot: a positive NaN comes above 1.0, +0 above -0,
// and a negative NaN below -infinity.
TEST(CampaignChain, MatrixOrdersSignedNansZerosAndInfinities) {
  const auto m = build_measurement_combination_calibration_campaign_family_matrix(family_report(
      {{"neg_nan", negative_nan()}, {"minus_zero", -0.0}, {"one", 1.0}, {"pos_nan", std::nan("")},
       {"plus_zero", 0.0}, {"minus_inf", -kInf}}));
  ASSERT_TRUE(m.has_value());
  const std::vector<std::string> expected = {"pos_nan", "one", "plus_zero", "minus_zero", "minus_inf", "neg_nan"};
  EXPECT_EQ(m->aggregate.fit_order, expected);
  // The entries stay in input order while the ranks count from 1 at the highest value, so neg_nan
  // at index 0 has rank 6 and pos_nan at index 3 has rank 1.
  EXPECT_EQ(m->families[0].fit_rank, 6u);
  EXPECT_EQ(m->families[3].fit_rank, 1u);
  EXPECT_EQ(m->aggregate.n_families, 99u);
  // Every comparison with a NaN side is "rhs_higher"; +0 against -0 is a tie.
  const auto& first = m->pairwise.front();  // (neg_nan, minus_zero)
  EXPECT_EQ(first.fit_dominance, "rhs_higher");
  // Pairs run over input positions (0,1), (0,2) up to (0,5), then (1,2) and on. With six families
  // index 3 is (0,4), index 5 is (1,2) and index 7 is (1,4).
  EXPECT_EQ(m->pairwise[3].lhs, "neg_nan");
  EXPECT_EQ(m->pairwise[3].fit_dominance, "rhs_higher");  // against plus_zero
  EXPECT_EQ(m->pairwise[5].fit_dominance, "rhs_higher");  // (minus_zero, one)
  EXPECT_EQ(m->pairwise[7].fit_dominance, "tie");         // (minus_zero, plus_zero)
}

// A matrix without families is a valid portfolio entry: its maximum starts from -infinity and
// stays there, so an entry with a finite value leads it. The three pairs are (e1, full), (e1, e2)
// and (full, e2).
TEST(CampaignChain, PortfolioOfMatricesWithoutFamilies) {
  const auto empty = build_measurement_combination_calibration_campaign_family_matrix(family_report({}));
  const auto full = build_measurement_combination_calibration_campaign_family_matrix(family_report({{"f", 2.0}}));
  ASSERT_TRUE(empty && full);
  EXPECT_EQ(empty->aggregate.family_with_highest_joint_severity, "");
  const auto p = build_measurement_combination_calibration_campaign_portfolio_report(
      {{"e1", *empty}, {"full", *full}, {"e2", *empty}});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->entries[0].max_fit_inflation, -kInf);
  EXPECT_EQ(p->aggregate.portfolio_with_highest_fit_inflation, "full");
  EXPECT_EQ(p->pairwise[0].fit_dominance, "rhs_higher");  // -inf against 2
  EXPECT_EQ(p->pairwise[0].lhs_fit_minus_rhs, -kInf);
  EXPECT_TRUE(std::isnan(p->pairwise[1].lhs_fit_minus_rhs));  // -inf - -inf
  EXPECT_EQ(p->pairwise[1].joint_dominance, "rhs_higher");
  EXPECT_EQ(p->pairwise[2].fit_dominance, "lhs_higher");
}

// Each stage consumes the record built by the one before, hence the assertion ahead of each
// dereference. A single run has no partner to compare with, is its own reference, and so counts as
// stable in all six flags.
TEST(CampaignChain, StabilityOfOneRunAndTheSchemaChecksInOrder) {
  const auto m = build_measurement_combination_calibration_campaign_family_matrix(family_report({{"f", 2.0}}));
  ASSERT_TRUE(m.has_value());
  const auto p = build_measurement_combination_calibration_campaign_portfolio_report({{"p", *m}});
  ASSERT_TRUE(p.has_value());
  const auto s = build_measurement_combination_calibration_campaign_portfolio_stability_report({{"only", *p}});
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->pairwise.empty());
  EXPECT_EQ(s->aggregate.reference_run, "only");
  EXPECT_TRUE(s->aggregate.stable_fit_leader && s->aggregate.stable_calibration_leader &&
              s->aggregate.stable_joint_leader && s->aggregate.stable_fit_order &&
              s->aggregate.stable_calibration_order && s->aggregate.stable_joint_order);
  const auto md = render_measurement_combination_calibration_campaign_portfolio_stability_markdown(*s);
  ASSERT_TRUE(md.has_value());
  EXPECT_TRUE(md->ends_with("| only |  | 1 | p | p | p | no |\n"));

  // Two entries carry the wrong schema, and the error names 'second', so checking follows input
  // order and stops at the first failure.
  auto wrong = *p;
  wrong.schema_version = "x";
  const auto bad = build_measurement_combination_calibration_campaign_portfolio_stability_report(
      {{"first", *p}, {"second", wrong}, {"third", wrong}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "Validation error: unsupported calibration campaign portfolio schema_version 'x' for 'second'");
  // An empty list is refused here, unlike a matrix without families. message() gives the bare
  // text, without the "Validation error: " prefix that display() puts in front.
  const auto none = build_measurement_combination_calibration_campaign_portfolio_stability_report({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "calibration campaign portfolio stability report requires at least one portfolio");
}

}  // namespace
}  // namespace kr::combination
