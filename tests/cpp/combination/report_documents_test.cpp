// Stored reports read lean (fits in a scratch record) and campaign summaries read for a
// brief (rows checked, not kept) against the whole reader: the same records where they
// keep them and the same failures, message and position, wherever a fault sits.
#include "combination/report_documents.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kr::combination {
namespace {

// A file that cannot be opened streams nothing, so the text comes back empty. EXPECT records that
// with the file name but does not stop the caller, whose own ASSERT on the parsed result has to do
// so.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KR_TEST_SOURCE_DIR) + "/tests/python/combination/" + name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// `text` with the n-th (1-based) occurrence of `from` replaced; empty when there is none.
std::string replaced(const std::string& text, const std::string& from, const std::string& to, int n) {
  // npos doubles as the mark for "nothing found yet": the first search starts at 0 and later ones
  // start one past the last match, so overlapping matches count too. For "aa" in "aaa" the first
  // occurrence is at 0 and the second at 1. n must be at least 1, or `at` is still npos at the
  // final substr.
  std::size_t at = std::string::npos;
  for (int k = 0; k < n; ++k) {
    at = text.find(from, at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos) return {};
  }
  return text.substr(0, at) + to + text.substr(at + from.size());
}

// One textual edit, applied through replaced(). `from` has to match the stored JSON byte for byte,
// including the space after the colon. Most edits insert text and leave the old value behind it:
// with "n_iter": 12 the first fault yields "n_iter": -12, while others add a second key or an
// extra array element.
struct Fault {
  const char* from;
  const char* to;
  int occurrence;
};

// Faults inside the fits (the baseline's and the scenarios') and after them.
const Fault kFitFaults[] = {
    {R"("n_iter": )", R"("n_iter": -)", 2},
    {R"("n_iter": )", R"("n_iter": -)", 4},
    {R"("method": "analytic")", R"("method": "analytic", "method": "x")", 3},
    {R"("supported_systematics": [)", R"("supported_systematics": [1, )", 2},
    {R"("within_threshold": [)", R"("within_threshold": [null, )", 3},
    {R"("sigma2_unbiased_estimates": [)", R"("sigma2_unbiased_estimates": ["NaN", "x", )", 1},
    {R"("input_schema_version")", R"("input_schema_versio")", 2},
    {R"("converged": true)", R"("converged": tru)", 3},
    {R"("q_star": )", R"("q_star": [)", 2},
    {R"("mu_hat": )", R"("mu_hat": "inf", "mu_hat": )", 3},
    {R"("n_scenarios": )", R"("n_scenarios": 1.5, "x": )", 1},
};

template <class Report>
void expect_same_failures(const std::string& text) {
  // Counts the faults that really changed the text, because the same table serves two report types
  // and an entry may find no n-th occurrence in one of them.
  int tried = 0;
  for (const Fault& f : kFitFaults) {
    const std::string bad = replaced(text, f.from, f.to, f.occurrence);
    if (bad.empty()) continue;
    ++tried;
    const auto whole = read_report_document<Report>(bad);
    const auto lean = read_stored_report_lean<Report>(bad);
    // Both results must be errors before error() is read below. ASSERT returns from this helper
    // only, which is why it is void; the calling test carries on after it.
    ASSERT_FALSE(whole.has_value()) << f.to;
    ASSERT_FALSE(lean.has_value()) << f.to;
    EXPECT_EQ(lean.error().display(), whole.error().display()) << f.to;
  }
  // At least 8 of the 11 table entries must have applied. Without this floor, a change in the
  // fixtures' formatting could make every entry skip and the loop would pass having compared
  // nothing.
  EXPECT_GE(tried, 8);
  // Cuts the text at evenly spread prefixes, so the end of input falls inside different parts of
  // the document. A text of 2300 bytes gives a step of 100 and the cuts 1, 101, up to 2201. The
  // step is an integer division, so the text must hold at least 23 bytes for the loop to advance.
  for (std::size_t cut = 1; cut < text.size(); cut += text.size() / 23) {
    const std::string bad = text.substr(0, cut);
    const auto whole = read_report_document<Report>(bad);
    const auto lean = read_stored_report_lean<Report>(bad);
    ASSERT_FALSE(whole.has_value() || lean.has_value()) << cut;
    EXPECT_EQ(lean.error().display(), whole.error().display()) << cut;
  }
}

// The parts of a fit that a lean read keeps are those of the whole read.
void expect_kept(const MeasurementCombinationResult& lean, const MeasurementCombinationResult& whole) {
  // Doubles are compared exactly, with no tolerance: both readers parse the same bytes and must
  // arrive at the same value. A field that a lean read is meant to keep belongs in this list,
  // otherwise its loss goes unnoticed here.
  EXPECT_EQ(lean.mu_hat, whole.mu_hat);
  EXPECT_EQ(lean.confidence_interval.sigma, whole.confidence_interval.sigma);
  EXPECT_EQ(lean.confidence_interval.lower, whole.confidence_interval.lower);
  EXPECT_EQ(lean.goodness_of_fit.chi2, whole.goodness_of_fit.chi2);
  EXPECT_EQ(lean.converged, whole.converged);
  EXPECT_EQ(lean.optimizer.method, whole.optimizer.method);
  EXPECT_EQ(lean.diagnostics.bartlett.q_star, whole.diagnostics.bartlett.q_star);
  EXPECT_EQ(lean.diagnostics.bartlett.supported_systematics, whole.diagnostics.bartlett.supported_systematics);
}

TEST(ReportDocuments, LeanCampaignReportKeepsWhatItsReadersUse) {
  const std::string text = fixture("campaign_chain/campaign_report.json");
  const auto whole = read_report_document<MeasurementCombinationCalibrationCampaignReport>(text);
  const auto lean = read_stored_report_lean<MeasurementCombinationCalibrationCampaignReport>(text);
  ASSERT_TRUE(whole && lean);
  expect_kept(lean->baseline, whole->baseline);
  // The loop indexes both vectors by the whole report's size, so unequal lengths must end the test
  // first.
  ASSERT_EQ(lean->scenarios.size(), whole->scenarios.size());
  for (std::size_t i = 0; i < whole->scenarios.size(); ++i) {
    const auto& l = lean->scenarios[i];
    const auto& w = whole->scenarios[i];
    EXPECT_EQ(l.name, w.name);
    // Only the number of assignments is compared, not their contents.
    EXPECT_EQ(l.assignments.size(), w.assignments.size());
    expect_kept(l.fit, w.fit);
    EXPECT_EQ(l.calibration.toy_generation_method, w.calibration.toy_generation_method);
    EXPECT_EQ(l.calibration.max_mean_sigma_star_to_sigma_ratio, w.calibration.max_mean_sigma_star_to_sigma_ratio);
    EXPECT_EQ(l.comparison.fit_sigma_ratio_to_baseline, w.comparison.fit_sigma_ratio_to_baseline);
  }
  EXPECT_EQ(lean->aggregate.widest_fit_interval_scenario, whole->aggregate.widest_fit_interval_scenario);
  // The failure checks start from text that both readers accepted above, so a later error can only
  // come from the injected fault or the cut.
  expect_same_failures<MeasurementCombinationCalibrationCampaignReport>(text);
}

TEST(ReportDocuments, LeanScenarioStudyReportKeepsWhatItsReadersUse) {
  // Either side's fixture runs the full set of checks, and the side is streamed into the ASSERT to
  // tell which one failed to parse.
  for (const char* side : {"lhs", "rhs"}) {
    const std::string text = fixture(std::string("solver_parity/scenario_study_") + side + ".json");
    const auto whole = read_report_document<MeasurementCombinationScenarioStudyReport>(text);
    const auto lean = read_stored_report_lean<MeasurementCombinationScenarioStudyReport>(text);
    ASSERT_TRUE(whole && lean) << side;
    expect_kept(lean->baseline, whole->baseline);
    ASSERT_EQ(lean->scenarios.size(), whole->scenarios.size());
    for (std::size_t i = 0; i < whole->scenarios.size(); ++i) {
      expect_kept(lean->scenarios[i].result, whole->scenarios[i].result);
      EXPECT_EQ(lean->scenarios[i].comparison.supported_systematics,
                whole->scenarios[i].comparison.supported_systematics);
    }
    expect_same_failures<MeasurementCombinationScenarioStudyReport>(text);
  }
}

TEST(ReportDocuments, SummaryHeadForABriefChecksEveryRow) {
  using Digest = MeasurementCombinationCalibrationCampaignDigest;
  const std::string text = fixture("campaign_chain/summary.json");
  const auto whole = read_report_document<Digest>(text);
  const auto head = read_digest_head(text);
  ASSERT_TRUE(whole && head);
  // The fixture must contain rows; otherwise the empty list expected from the head-only read would
  // prove nothing about rows being dropped.
  EXPECT_FALSE(whole->scenarios.empty());
  EXPECT_TRUE(head->scenarios.empty());
  EXPECT_EQ(head->dominant_fit_scenario, whole->dominant_fit_scenario);
  EXPECT_EQ(head->aggregate.near_neutral_calibration_scenarios, whole->aggregate.near_neutral_calibration_scenarios);
  EXPECT_EQ(head->aggregate.max_calibration_mean_sigma_star_to_sigma_ratio,
            whole->aggregate.max_calibration_mean_sigma_star_to_sigma_ratio);
  // Each fault sits in the scenario rows that the head-only read discards: wrong types, a misspelt
  // key, a repeated key and a row that is an array. Equal errors show that a row is validated in
  // full before it is dropped.
  const Fault row_faults[] = {
      {R"("label": )", R"("label": 5, "x": )", 2},
      {R"("supported_systematics": [)", R"("supported_systematics": [false, )", 3},
      {R"("fit_rank_by_sigma": )", R"("fit_rank_by_sigma": 1.5, "y": )", 2},
      {R"("name": )", R"("nam": )", 3},
      {R"("label": )", R"("label": "a", "label": )", 1},
      {R"("scenarios": [)", R"("scenarios": [[], )", 1},
  };
  for (const Fault& f : row_faults) {
    const std::string bad = replaced(text, f.from, f.to, f.occurrence);
    // No fault may be skipped here, unlike in expect_same_failures: this table is written for a
    // single fixture, so a missing occurrence means the table and the fixture have drifted apart.
    ASSERT_FALSE(bad.empty()) << f.from;
    const auto w = read_report_document<Digest>(bad);
    const auto h = read_digest_head(bad);
    ASSERT_FALSE(w.has_value() || h.has_value()) << f.to;
    EXPECT_EQ(h.error().display(), w.error().display()) << f.to;
  }
  // A truncated summary must fail alike in both readers, also when the text ends in the middle of
  // a row that would not have been kept.
  for (std::size_t cut = 1; cut < text.size(); cut += text.size() / 17) {
    const auto w = read_report_document<Digest>(text.substr(0, cut));
    const auto h = read_digest_head(text.substr(0, cut));
    ASSERT_FALSE(w.has_value() || h.has_value()) << cut;
    EXPECT_EQ(h.error().display(), w.error().display()) << cut;
  }
  // The whole reader keeps the rows once the head-only read is over.
  EXPECT_EQ(read_report_document<Digest>(text)->scenarios.size(), whole->scenarios.size());
}

}  // namespace
}  // namespace kr::combination
