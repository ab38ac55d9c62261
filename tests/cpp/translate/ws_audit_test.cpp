/*
 * Feeds parsed JSON to the pyhf workspace audit and checks the counts, the tally of modifier
 * types, the measurement summaries and the list of findings. The audit returns a plain struct, not
 * a result that can fail, so malformed parts have to show up as counts, placeholder names or
 * findings. A well-formed workspace comes first, then one mixing broken channels, samples and
 * modifiers, then documents whose top-level blocks are missing or of the wrong type.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "translate/pyhf/workspace_audit.hpp"

namespace {

using kr::translate::pyhf::workspace_audit;
using kr::translate::pyhf::workspace_audit_to_json;
using Json = nlohmann::json;

TEST(WsAudit, WellFormedWorkspace) {
  const Json doc = Json::parse(R"({
    "channels": [{"name": "ch", "samples": [
      {"name": "signal", "data": [1, 2, 3], "modifiers": [{"type": "normfactor", "name": "mu", "data": null}]},
      {"name": "bkg", "data": [4, 5, 6], "modifiers": [{"type": "shapesys", "name": "uncorr_bkguncrt", "data": [1, 1, 1]}]}
    ]}],
    "observations": [{"name": "ch", "data": [5, 7, 9]}],
    "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": [
      {"name": "a", "fixed": true}, {"name": "b", "fixed": true}, {"name": "c", "fixed": false},
      {"name": "d", "fixed": 1}, {"name": "e", "fixed": "true"}]}}]
  })");
  const auto audit = workspace_audit(doc);
  EXPECT_EQ(audit.channel_count, 1u);
  // Bins belong to the channel, so two samples of three values each still give 3, not 6.
  EXPECT_EQ(audit.total_bins, 3u);
  EXPECT_EQ(audit.total_samples, 2u);
  EXPECT_EQ(audit.total_modifiers, 2u);
  // The estimate counts distinct modifier names, here mu and uncorr_bkguncrt; the three values of
  // the shapesys do not make it three parameters.
  EXPECT_EQ(audit.parameter_count_estimate, 2u);
  EXPECT_EQ(audit.modifier_types_used, (std::map<std::string, std::uint64_t>{{"normfactor", 1}, {"shapesys", 1}}));
  ASSERT_EQ(audit.measurements.size(), 1u);
  EXPECT_EQ(audit.measurements[0].name, "meas");
  EXPECT_EQ(audit.measurements[0].poi, "mu");
  // Only a JSON true counts as fixed: a and b do, while false, the number 1 and the string "true"
  // do not.
  EXPECT_EQ(audit.measurements[0].n_fixed_params, 2u);
  EXPECT_TRUE(audit.unsupported_features.empty());

  const Json report = workspace_audit_to_json(audit);
  EXPECT_EQ(report["channel_count"], 1);
  EXPECT_EQ(report["measurements"][0]["poi"], "mu");
  // Pins the number of top-level keys, so a field added to the report or dropped from it fails
  // here.
  EXPECT_EQ(report.size(), 8u);
}

TEST(WsAudit, ModifierCountsAndFindings) {
  // Modifiers: shared lumi name, unsupported types, missing type/name, non-object elements,
  // repeated unsupported modifiers across channels; samples of unequal length and non-object
  // samples and channels.
  const Json doc = Json::parse(R"({
    "channels": [
      {"name": "a", "samples": [
        {"data": [1, 2], "modifiers": [{"type": "lumi", "name": "lumi"}, {"type": "template_morphing", "name": "m1"}]},
        {"data": [1, 2, 3, 4], "modifiers": [{"name": "x"}, 7, {"type": "normsys"}, {"type": "histosys"}]},
        5
      ]},
      {"name": "b", "samples": [
        {"data": [1], "modifiers": [{"type": "lumi", "name": "lumi"}, {"type": "template_morphing", "name": "m1"},
                                    {"type": "template_morphing", "name": "m2"}]}
      ]},
      3,
      {"name": "c", "samples": []}
    ],
    "measurements": [{"name": "m1"}, {"config": {"poi": 3}}, {"name": "m3", "config": {"poi": "mu", "parameters": {}}}]
  })");
  const auto audit = workspace_audit(doc);
  // The bare 3 and the channel without samples are counted too.
  EXPECT_EQ(audit.channel_count, 4u);
  // Channel a gives 2, the length of its first sample and not the 4 of its second, and b gives 1.
  EXPECT_EQ(audit.total_bins, 3u);
  // The non-object 5 counts as a sample: three in a, one in b.
  EXPECT_EQ(audit.total_samples, 4u);
  EXPECT_EQ(audit.total_modifiers, 9u);
  // The object without a type and the bare 7 both fall under "unknown", so the tally still adds up
  // to the 9 modifiers.
  EXPECT_EQ(audit.modifier_types_used,
            (std::map<std::string, std::uint64_t>{
                {"lumi", 2}, {"template_morphing", 3}, {"unknown", 2}, {"normsys", 1}, {"histosys", 1}}));
  // lumi, m1, x, unnamed, m2
  EXPECT_EQ(audit.parameter_count_estimate, 5u);
  // Each pair of type and name is reported once, in order of first appearance: template_morphing
  // m1 stands in both channels but yields one entry. Findings about the whole document follow
  // those about modifiers, and the comparison is sensitive to that order.
  EXPECT_EQ(audit.unsupported_features,
            (std::vector<std::string>{
                "unsupported modifier type: \"template_morphing\" (name: \"m1\")",
                "unsupported modifier type: \"unknown\" (name: \"x\")",
                "unsupported modifier type: \"unknown\" (name: \"unnamed\")",
                "unsupported modifier type: \"template_morphing\" (name: \"m2\")",
                "multiple measurements (3) \u2014 only the first is used by default",
                "no observations block found",
            }));
  ASSERT_EQ(audit.measurements.size(), 3u);
  EXPECT_EQ(audit.measurements[0].name, "m1");
  // A missing config and a poi that is not a string both give an empty poi, whereas a missing name
  // becomes "unnamed".
  EXPECT_EQ(audit.measurements[0].poi, "");
  EXPECT_EQ(audit.measurements[1].name, "unnamed");
  EXPECT_EQ(audit.measurements[1].poi, "");
  EXPECT_EQ(audit.measurements[2].poi, "mu");
  EXPECT_EQ(audit.measurements[2].n_fixed_params, 0u);
}

TEST(WsAudit, MissingBlocksAndOtherDocuments) {
  struct Case {
    const char* doc;
    std::vector<std::string> findings;
  };
  // A block counts as found when it is an array, even an empty one; an object in its place is
  // reported as missing. Top-level arrays and numbers are audited like a workspace with no blocks.
  const Case cases[] = {
      {"[1, 2]", {"no measurements block found", "no observations block found"}},
      {"3", {"no measurements block found", "no observations block found"}},
      {R"({"measurements": [], "observations": []})", {}},
      {R"({"measurements": {}, "observations": {}})", {"no measurements block found", "no observations block found"}},
      {R"({"channels": {}, "measurements": [{}, {}], "observations": []})",
       {"multiple measurements (2) \u2014 only the first is used by default"}},
  };
  for (const Case& c : cases) {
    const auto audit = workspace_audit(Json::parse(c.doc));
    EXPECT_EQ(audit.unsupported_features, c.findings) << c.doc;
    EXPECT_EQ(audit.channel_count, 0u) << c.doc;
    EXPECT_EQ(audit.total_modifiers, 0u) << c.doc;
  }
}

}  // namespace
