// Workspace records: defaults of absent optional fields and value semantics.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "translate/pyhf/workspace.hpp"

namespace pyhf = kr::translate::pyhf;

TEST(PyhfWorkspaceRecords, DefaultsAndDeepCopies) {
  pyhf::ParameterConfig p;
  EXPECT_FALSE(p.fixed);
  EXPECT_TRUE(p.inits.empty() && p.bounds.empty() && p.auxdata.empty() && p.sigmas.empty());
  EXPECT_FALSE(p.constraint.has_value());

  pyhf::Sample s{"sig", {1.0, 2.0}, {pyhf::NormFactor{"mu", std::nullopt}}};
  // The double braces build a JSON object, {"type":"x"}, because the inner pair starts with a
  // string.
  s.modifiers.push_back(pyhf::Unknown{nlohmann::json{{"type", "x"}}});
  pyhf::Sample copy = s;
  // Changes the copy at depth. Were the JSON value shared between copies, the original would now
  // read "y" too.
  std::get<pyhf::Unknown>(copy.modifiers[1]).value.get()["type"] = "y";
  EXPECT_EQ(std::get<pyhf::Unknown>(s.modifiers[1]).value.get()["type"], "x");
  EXPECT_NE(copy, s);
  EXPECT_EQ(pyhf::modifier_type_name(s.modifiers[0]), "normfactor");
  EXPECT_EQ(pyhf::modifier_type_name(s.modifiers[1]), "unknown");
  EXPECT_EQ(*pyhf::modifier_name(s.modifiers[0]), "mu");
  // Unknown has no name to point at, so callers must test for null before dereferencing.
  EXPECT_EQ(pyhf::modifier_name(s.modifiers[1]), nullptr);
}
