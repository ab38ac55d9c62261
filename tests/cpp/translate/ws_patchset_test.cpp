/*
 * Checks how a patch set is read from JSON text, how one of its entries is chosen, and how that
 * entry's operations are applied to a document. The op and entry helpers build sets directly for
 * the tests of choosing and applying, while the reading tests go through parse_patchset_json.
 * Applying gives either a new value or an error compared by its display text, and the source
 * document has to be unchanged in both cases.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "translate/pyhf/patchset.hpp"

namespace {

using namespace kr::translate::pyhf;
using Json = nlohmann::json;

// The default value is JSON null, used for operations such as Remove that need none. The from
// pointer is not set here, so this helper does not cover Move or Copy.
PatchOperation op(PatchOpKind kind, const char* path, Json value = nullptr) {
  PatchOperation o;
  o.op = kind;
  o.path = parse_json_pointer(path).value();
  o.value = std::move(value);
  return o;
}

// Sets only the name in the metadata, the part that selection depends on.
PatchEntry entry(const char* name, std::vector<PatchOperation> ops) {
  PatchEntry e;
  e.metadata.name = name;
  e.patch = std::move(ops);
  return e;
}

TEST(WsPatchSet, SelectsByNameOrFirst) {
  PatchSet set;
  // All three entries write to the same place with different numbers, so the resulting x tells
  // which entry ran. The name "b" is used twice on purpose.
  set.patches.push_back(entry("b", {op(PatchOpKind::Replace, "/x", 1)}));
  set.patches.push_back(entry("a", {op(PatchOpKind::Replace, "/x", 2)}));
  set.patches.push_back(entry("b", {op(PatchOpKind::Replace, "/x", 3)}));
  const kr::translate::json::Value doc(Json::parse(R"({"x": 0})"));

  // Without a name the first entry in stored order is taken, which is "b" and not the
  // alphabetically first "a".
  EXPECT_EQ(set.apply_to_value(doc, std::nullopt).value().get()["x"], 1);
  EXPECT_EQ(set.apply_to_value(doc, "a").value().get()["x"], 2);
  EXPECT_EQ(set.apply_to_value(doc, "b").value().get()["x"], 1);  // first of two equal names
  EXPECT_EQ(doc.get()["x"], 0);

  // Names match exactly, so other letter case or a trailing space is unknown. The message lists
  // the names sorted and keeps the duplicate, although the set stores b, a, b.
  for (const char* name : {"c", "A", "a "}) {
    auto r = set.apply_to_value(doc, std::string(name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              std::string("Validation error: Unknown PatchSet patch name '") + name + "'. Available: a, b, b");
  }
}

TEST(WsPatchSet, EmptyAndFailingPatches) {
  PatchSet empty;
  // Both with and without a name the same message is expected, so an empty set is reported before
  // any name is looked up.
  for (const auto& name : {std::optional<std::string>{}, std::optional<std::string>{"x"}}) {
    auto r = empty.apply_to_value(kr::translate::json::Value(Json::object()), name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Validation error: PatchSet contains no patches");
  }

  PatchSet set;
  // The first two operations succeed and turn the document into {"y": 1}. The test of /x then
  // finds no such path. The "/2" in the message is the zero-based index of the failing operation.
  set.patches.push_back(entry("first", {op(PatchOpKind::Add, "/y", 1), op(PatchOpKind::Remove, "/x"),
                                        op(PatchOpKind::Test, "/x", 0)}));
  set.patches.push_back(entry("noop", {}));
  const kr::translate::json::Value doc(Json::parse(R"({"x": 0})"));
  auto r = set.apply_to_value(doc, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Validation error: Failed to apply PatchSet patch 'first': operation '/2' failed at path '/x': path is invalid");
  // The add and remove that had already succeeded leave no trace in the source document.
  EXPECT_EQ(doc.get(), Json::parse(R"({"x": 0})"));

  EXPECT_EQ(set.apply_to_value(doc, "noop").value().get(), doc.get());
  // Documents of any shape are patched.
  PatchSet arr;
  // Adding at index 0 inserts before the existing element rather than replacing it, so [1] becomes
  // ["z", 1].
  arr.patches.push_back(entry("p", {op(PatchOpKind::Add, "/0", "z")}));
  EXPECT_EQ(arr.apply_to_value(kr::translate::json::Value(Json::parse("[1]")), std::nullopt).value().get(),
            Json::parse(R"(["z", 1])"));
}

TEST(WsPatchSet, Reads) {
  // The text mixes the accepted forms: keys in any order, an unknown key that is ignored, and an
  // operation written as an array of its fields instead of an object.
  auto set = parse_patchset_json(R"({
    "metadata": {"description": "x"}, "version": "1.0.0",
    "patches": [
      {"metadata": {"name": "one", "values": [1, 2.5]},
       "patch": [{"op": "add", "path": "/a~1b", "value": null, "extra": 1},
                 ["remove", "/c"],
                 {"path": "/d", "from": "/e", "op": "move"},
                 {"op": "copy", "from": "", "path": "/f"},
                 {"op": "test", "path": "/g", "value": [1]},
                 {"op": "replace", "path": "/h", "value": {"k": 1}}]},
      {"metadata": {"name": "two"}, "patch": []}
    ]})");
  ASSERT_TRUE(set) << set.error().display();
  ASSERT_EQ(set->patches.size(), 2u);
  EXPECT_EQ(set->version, "1.0.0");
  EXPECT_EQ(set->metadata.get()["description"], "x");
  const auto& ops = set->patches[0].patch;
  ASSERT_EQ(ops.size(), 6u);
  EXPECT_EQ(ops[0].op, PatchOpKind::Add);
  // In a JSON pointer ~1 stands for a slash inside a token, so "/a~1b" is one token and not two.
  EXPECT_EQ(ops[0].path.tokens, std::vector<std::string>{"a/b"});
  // An explicit null is a valid value to add; leaving the value out is an error, as the next test
  // shows.
  EXPECT_TRUE(ops[0].value.get().is_null());
  EXPECT_EQ(ops[1].op, PatchOpKind::Remove);
  EXPECT_EQ(ops[2].op, PatchOpKind::Move);
  EXPECT_EQ(ops[2].from.text, "/e");
  EXPECT_EQ(ops[3].op, PatchOpKind::Copy);
  // An empty pointer has no tokens and refers to the whole document.
  EXPECT_TRUE(ops[3].from.tokens.empty());
  EXPECT_EQ(ops[4].op, PatchOpKind::Test);
  EXPECT_EQ(ops[5].op, PatchOpKind::Replace);
  EXPECT_EQ(set->patches[0].metadata.values.size(), 2u);
  EXPECT_TRUE(set->patches[1].metadata.values.empty());
  // Metadata and version of the set may be absent; only a missing patches list is refused.
  EXPECT_TRUE(parse_patchset_json(R"({"patches": []})")->metadata.get().is_null());
}

TEST(WsPatchSet, ReadErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Positions count from 1 and point to where the reader notices the fault. A missing field shows
  // at the closing brace of its object, column 24 in the second case. An unknown variant shows at
  // the end of the value, and a duplicate field at the end of the repeated key. In "/x/~2" the
  // offset 2 is the slash before the bad token, since ~ may be followed only by 0 or 1.
  const Case cases[] = {
      {"{}", "missing field `patches` at line 1 column 2"},
      {R"({"patches":[{"patch":[]}]})", "missing field `metadata` at line 1 column 24"},
      {R"({"patches":[{"metadata":{"name":"a"},"patch":[{"path":"/a"}]}]})",
       "missing field `op` at line 1 column 59"},
      {R"({"patches":[{"metadata":{"name":"a"},"patch":[{"op":"add","path":"/a"}]}]})",
       "missing field `value` at line 1 column "},
      {R"({"patches":[{"metadata":{"name":"a"},"patch":[{"op":"Add","path":"/a"}]}]})",
       "unknown variant `Add`, expected one of `add`, `remove`, `replace`, `move`, `copy`, `test` at line 1 column 57"},
      {R"({"patches":[{"metadata":{"name":"a"},"patch":[{"op":"remove","path":"a"}]}]})",
       "json pointer failed to parse; does not start with a slash ('/') and is not empty at line 1 column "},
      {R"({"patches":[{"metadata":{"name":"a"},"patch":[{"op":"copy","from":"/x/~2","path":""}]}]})",
       "json pointer failed to parse; the first token in the partial-pointer starting at offset 2 is malformed "
       "at line 1 column "},
      {R"({"patches":[{"metadata":{"name":"a"},"patch":[{"op":"remove","path":"/a","op":"add"}]}]})",
       "duplicate field `op` at line 1 column 77"},
  };
  // Faults inside an operation are placed at the end of the operation by the reader; the
  // cases that end with "column " leave the column to the reader's own tests.
  for (const Case& c : cases) {
    auto r = parse_patchset_json(c.text);
    ASSERT_FALSE(r) << c.text;
    const std::string expected = c.error;
    // The end of the expected text selects the comparison: a text that stops before the column
    // number is matched as a prefix, any other in full.
    if (expected.ends_with("column ")) {
      EXPECT_TRUE(r.error().display().starts_with(expected)) << r.error().display();
    } else {
      EXPECT_EQ(r.error().display(), expected) << c.text;
    }
  }
}

}  // namespace
