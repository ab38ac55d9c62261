// The workspace audit over text of either kind: detection, refusal of HS3, errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "translate/audit/workspace_audit.hpp"

namespace {

using kr::translate::audit::audit_workspace_json;
using kr::translate::audit::workspace_audit_artifact_to_json;

// A three-bin document that the tests use whole or edit through replaced(). The text spans nine
// lines with the closing brace alone on the ninth, and the line number expected for trailing
// characters depends on that layout.
const std::string kSimplified = R"({
  "schema_version": "korvalis_simplified_likelihood_v0",
  "metadata": {"experiment": "E", "analysis_id": "A", "source_format": "covariance", "reference": "R"},
  "poi": {"name": "mu", "init": 1, "bounds": [0, 10]},
  "bins": [{"channel": "SR", "name": "b0"}, {"channel": "CR", "name": "b1"}, {"channel": "SR", "name": "b2"}],
  "observed": [3, 0, 1],
  "background_nominal": [2.5, 10, 4],
  "uncertainty_model": {"kind": "covariance", "total_covariance": [[1, 0, 0], [0, 1, 0], [0, 0, 1]]}
})";

// Changes the first match only, in a copy, so kSimplified stays intact. If from is absent, find
// gives npos and replace throws std::out_of_range, so an edit that no longer matches the fixture
// cannot pass unnoticed.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  return text.replace(text.find(from), from.size(), to);
}

TEST(WorkspaceAudit, ChoosesTheAuditByFormat) {
  auto simplified = audit_workspace_json(kSimplified);
  ASSERT_TRUE(simplified) << simplified.error().display();
  const nlohmann::json s = workspace_audit_artifact_to_json(*simplified);
  EXPECT_EQ(s["schema_version"], "korvalis_simplified_likelihood_audit_v0");
  // SR occurs in bins 0 and 2 but is listed once, in order of first appearance.
  EXPECT_EQ(s["channel_names"], nlohmann::json({"SR", "CR"}));
  EXPECT_EQ(s["reduced_nuisance_count"], 3);
  // The three nuisances counted for the 3x3 identity covariance plus the poi mu give 4.
  EXPECT_EQ(s["parameter_count_estimate"], 4);
  EXPECT_TRUE(s["total_signal_yield"].is_null());
  EXPECT_EQ(s["diagnostics"]["factorization"]["method"], "symmetric_eigendecomposition");

  // Valid JSON of neither format goes to the pyhf audit.
  auto empty_object = audit_workspace_json("{}");
  ASSERT_TRUE(empty_object);
  const nlohmann::json p = workspace_audit_artifact_to_json(*empty_object);
  // The absent schema_version is what tells a pyhf report from a simplified one in this test.
  EXPECT_FALSE(p.contains("schema_version"));
  EXPECT_EQ(p["channel_count"], 0);
  EXPECT_EQ(p["unsupported_features"],
            nlohmann::json({"no measurements block found", "no observations block found"}));

  // A simplified document with both pyhf keys in its first 2000 bytes is audited as pyhf.
  auto as_pyhf = audit_workspace_json(replaced(kSimplified, "\"poi\"", "\"channels\": [], \"measurements\": [], \"poi\""));
  ASSERT_TRUE(as_pyhf);
  EXPECT_FALSE(workspace_audit_artifact_to_json(*as_pyhf).contains("schema_version"));
}

TEST(WorkspaceAudit, Errors) {
  // HS3 has to be refused outright: falling through to the pyhf audit, as {} does, would return a
  // success.
  auto hs3 = audit_workspace_json(R"({"distributions": [], "metadata": {"hs3_version": "0.2"}})");
  ASSERT_FALSE(hs3);
  EXPECT_EQ(hs3.error().display(),
            "Not implemented: workspace audit supports pyhf or simplified-likelihood JSON; HS3 is not supported");

  auto empty = audit_workspace_json("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "JSON error: EOF while parsing a value at line 1 column 0");

  // The first value is complete, so the error arises only if the parser also checks what follows
  // it.
  auto broken = audit_workspace_json(kSimplified + "}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), kr::ErrorKind::Json);
  EXPECT_EQ(broken.error().message().rfind("trailing characters at line 9 column ", 0), 0u) << broken.error().message();

  // The index in the message is zero-based: the 10 of bin b1 becomes -3 at position 1.
  auto negative = audit_workspace_json(replaced(kSimplified, "[2.5, 10, 4]", "[2.5, -3, 4]"));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().display(), "Validation error: background_nominal[1] must be >= 0, got -3");
}

}  // namespace
