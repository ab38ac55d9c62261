#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "translate/pyhf/patchset.hpp"

namespace {

using namespace kr::translate::pyhf;
using Json = nlohmann::json;

PatchOperation op(PatchOpKind kind, const char* path, Json value = nullptr) {
  PatchOperation o;
  o.op = kind;
  o.path = parse_json_pointer(path).value();
  o.value = std::move(value);
  return o;
}

PatchEntry entry(const char* name, std::vector<PatchOperation> ops) {
  PatchEntry e;
  e.metadata.name = name;
  e.patch = std::move(ops);
  return e;
}

TEST(WsPatchSet, SelectsByNameOrFirst) {
  PatchSet set;
  set.patches.push_back(entry("b", {op(PatchOpKind::Replace, "/x", 1)}));
  set.patches.push_back(entry("a", {op(PatchOpKind::Replace, "/x", 2)}));
  set.patches.push_back(entry("b", {op(PatchOpKind::Replace, "/x", 3)}));
  const Json doc = Json::parse(R"({"x": 0})");

  EXPECT_EQ(set.apply_to_value(doc, std::nullopt).value()["x"], 1);
  EXPECT_EQ(set.apply_to_value(doc, "a").value()["x"], 2);
  EXPECT_EQ(set.apply_to_value(doc, "b").value()["x"], 1);  // first of two equal names
  EXPECT_EQ(doc["x"], 0);

  for (const char* name : {"c", "A", "a "}) {
    auto r = set.apply_to_value(doc, std::string(name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              std::string("Validation error: Unknown PatchSet patch name '") + name + "'. Available: a, b, b");
  }
}

TEST(WsPatchSet, EmptyAndFailingPatches) {
  PatchSet empty;
  for (const auto& name : {std::optional<std::string>{}, std::optional<std::string>{"x"}}) {
    auto r = empty.apply_to_value(Json::object(), name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Validation error: PatchSet contains no patches");
  }

  PatchSet set;
  set.patches.push_back(entry("first", {op(PatchOpKind::Add, "/y", 1), op(PatchOpKind::Remove, "/x"),
                                        op(PatchOpKind::Test, "/x", 0)}));
  set.patches.push_back(entry("noop", {}));
  const Json doc = Json::parse(R"({"x": 0})");
  auto r = set.apply_to_value(doc, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Validation error: Failed to apply PatchSet patch 'first': operation '/2' failed at path '/x': path is invalid");
  EXPECT_EQ(doc, Json::parse(R"({"x": 0})"));

  EXPECT_EQ(set.apply_to_value(doc, "noop").value(), doc);
  // Documents of any shape are patched.
  PatchSet arr;
  arr.patches.push_back(entry("p", {op(PatchOpKind::Add, "/0", "z")}));
  EXPECT_EQ(arr.apply_to_value(Json::parse("[1]"), std::nullopt).value(), Json::parse(R"(["z", 1])"));
}

}  // namespace
