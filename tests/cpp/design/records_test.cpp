// Design documents written, read back and written again give the same text; reading a
// report keeps every embedded record; the texts of the number rule.
#include <gtest/gtest.h>

#include <string>

#include "design/api.hpp"
#include "design/io.hpp"

namespace {

using kr::design::BetaBinomialFamily;
using kr::design::DesignReport;
using kr::design::NormalNormalFamily;

// Mixes two spellings of a record: an object with named fields, and an array with the values in
// field order, so [0.0125, 1e12] is alpha and beta. The seed is 2^64 - 1, which a double cannot
// hold exactly, so it has to be read as an integer.
const char* kBetaSpec = R"({"schema_version": "korvalis_beta_binomial_design_v0", "design_id": "d",
  "control_prior": {"alpha": 2, "beta": 3}, "treatment_prior": [0.0125, 1e12],
  "looks": [{"id": "a", "n_control": 5, "n_treatment": 5}, {"id": "b", "n_control": 9, "n_treatment": 12}],
  "decision_rules": {"success": [0.9, 0.00001], "futility": [0.1, 0.00001]},
  "analysis": [0.95], "simulation": {"n_replicates": 40, "seed": 18446744073709551615,
  "scenarios": [{"id": "s", "p_control": 0.5, "p_treatment": 1}]}})";
const char* kBetaObserved = R"({"look_id": "a", "control_successes": 2, "treatment_successes": 5})";
const char* kBetaCampaign = R"({"schema_version": "korvalis_beta_binomial_prior_sensitivity_campaign_v0",
  "variants": [{"id": "v", "control_prior": [1, 1], "treatment_prior": [4, 4]}]})";

// The mean -0.0 and the sd 1e16 feed the number checks below: a sign that comparing with 0 would
// miss, and a size that is written with an exponent.
const char* kNormalSpec = R"({"schema_version": "korvalis_normal_normal_design_v0", "design_id": "n",
  "control_prior": {"mean": 0, "sd": 1e16}, "treatment_prior": {"mean": -0.0, "sd": 3},
  "likelihood": {"known_sd_control": 1, "known_sd_treatment": 2},
  "looks": [{"id": "a", "n_control": 10, "n_treatment": 10}, {"id": "b", "n_control": 20, "n_treatment": 20}],
  "decision_rules": {"success": [0.95, 0], "futility": [0.1, 0]}, "analysis": [0.9],
  "simulation": {"n_replicates": 30, "seed": 1, "scenarios": [{"id": "s", "mean_control": 0, "mean_treatment": 1}]}})";
const char* kNormalObserved = R"({"look_id": "a", "control_sample_mean": 0.1, "treatment_sample_mean": 0.5})";
const char* kNormalCampaign = R"({"schema_version": "korvalis_normal_normal_prior_sensitivity_campaign_v0",
  "variants": [{"id": "v", "control_prior": [0, 1], "treatment_prior": [1, 1]}]})";

// Compares texts rather than records, so a number altered on reading shows up as a difference. A
// failed ASSERT leaves only this helper, so the caller still goes on to its next family.
template <class F>
void expect_round_trip(const char* spec, const char* observed, const char* campaign) {
  auto written = kr::design::report_json<F>(spec, observed, campaign);
  ASSERT_TRUE(written) << written.error();
  auto read = kr::design::read_json<DesignReport<F>>(*written);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(kr::design::write_json(*read), *written);
  auto md = kr::design::report_markdown<F>(*written);
  ASSERT_TRUE(md) << md.error();
  EXPECT_EQ(md->back(), '\n');
}

TEST(DesignRecords, ReportsSurviveWriteReadWrite) {
  expect_round_trip<BetaBinomialFamily>(kBetaSpec, kBetaObserved, kBetaCampaign);
  expect_round_trip<NormalNormalFamily>(kNormalSpec, kNormalObserved, kNormalCampaign);
}

TEST(DesignRecords, FloatsAndCountsFollowTheNumberRule) {
  auto written = kr::design::report_json<BetaBinomialFamily>(kBetaSpec, kBetaObserved, kBetaCampaign);
  ASSERT_TRUE(written) << written.error();
  // Whole numbers in float fields gain ".0" (alpha 2 becomes 2.0), while the integer seed keeps
  // its digits. 1e12 is written out in full, but 1e16 further down takes an exponent.
  for (const char* piece : {"\"alpha\": 2.0", "\"alpha\": 0.0125", "\"beta\": 1000000000000.0",
                            "\"treatment_effect_margin\": 0.00001", "\"seed\": 18446744073709551615",
                            "\"p_treatment\": 1.0"})
    EXPECT_NE(written->find(piece), std::string::npos) << piece;
  auto normal = kr::design::report_json<NormalNormalFamily>(kNormalSpec, kNormalObserved, kNormalCampaign);
  ASSERT_TRUE(normal) << normal.error();
  EXPECT_NE(normal->find("\"mean\": -0.0"), std::string::npos);
  EXPECT_NE(normal->find("\"sd\": 1e+16"), std::string::npos);
}

TEST(DesignRecords, ReadingErrorsCarryTheirPositions) {
  auto r = kr::design::read_json<BetaBinomialFamily::Observed>("{\"look_id\": \"a\",\n \"x\" : 1}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "unknown field `x`, expected one of `look_id`, `control_successes`, `treatment_successes` at line 2 "
            "column 5");
  // An array can stand in for the object but needs all three values; column 8 is the closing
  // bracket, where the shortage shows.
  r = kr::design::read_json<BetaBinomialFamily::Observed>(R"(["a", 1])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid length 2, expected struct BetaBinomialObservedData with 3 elements at line 1 column 8");
}

}  // namespace
