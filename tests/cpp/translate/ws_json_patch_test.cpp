#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "translate/pyhf/json_patch.hpp"

namespace {

using namespace kr::translate::pyhf;
using Json = nlohmann::json;

PatchOperation op_from_json(const Json& j) {
  static const std::map<std::string, PatchOpKind> kinds = {
      {"add", PatchOpKind::Add},   {"remove", PatchOpKind::Remove}, {"replace", PatchOpKind::Replace},
      {"move", PatchOpKind::Move}, {"copy", PatchOpKind::Copy},     {"test", PatchOpKind::Test}};
  PatchOperation op;
  op.op = kinds.at(j.at("op").get<std::string>());
  op.path = parse_json_pointer(j.at("path").get<std::string>()).value();
  if (j.contains("from")) op.from = parse_json_pointer(j.at("from").get<std::string>()).value();
  if (j.contains("value")) op.value = j.at("value");
  return op;
}

std::optional<std::string> apply(Json& doc, const char* patch) {
  std::vector<PatchOperation> ops;
  for (const Json& j : Json::parse(patch)) ops.push_back(op_from_json(j));
  return apply_json_patch(doc, ops);
}

TEST(WsJsonPointer, ParsesAndRefuses) {
  auto p = parse_json_pointer("/a~1b/m~0n/~01/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tokens, (std::vector<std::string>{"a/b", "m~n", "~1", ""}));
  EXPECT_EQ(p->text, "/a~1b/m~0n/~01/");
  EXPECT_TRUE(parse_json_pointer("")->tokens.empty());

  EXPECT_EQ(parse_json_pointer("a/b").error(),
            "json pointer failed to parse; does not start with a slash ('/') and is not empty");
  struct Bad {
    const char* text;
    int offset;
  };
  for (const Bad& b : {Bad{"/~2", 0}, Bad{"/ok/x~", 3}, Bad{"/a/bc~a/d", 2}, Bad{"/~", 0}}) {
    EXPECT_EQ(parse_json_pointer(b.text).error(),
              "json pointer failed to parse; the first token in the partial-pointer starting at offset " +
                  std::to_string(b.offset) + " is malformed")
        << b.text;
  }
}

// The examples of RFC 6902, appendix A, that succeed.
TEST(WsJsonPatch, RfcExamples) {
  struct Case {
    const char* doc;
    const char* patch;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"foo": "bar"})", R"([{"op": "add", "path": "/baz", "value": "qux"}])", R"({"baz": "qux", "foo": "bar"})"},
      {R"({"foo": ["bar", "baz"]})", R"([{"op": "add", "path": "/foo/1", "value": "qux"}])",
       R"({"foo": ["bar", "qux", "baz"]})"},
      {R"({"baz": "qux", "foo": "bar"})", R"([{"op": "remove", "path": "/baz"}])", R"({"foo": "bar"})"},
      {R"({"foo": ["bar", "qux", "baz"]})", R"([{"op": "remove", "path": "/foo/1"}])", R"({"foo": ["bar", "baz"]})"},
      {R"({"baz": "qux", "foo": "bar"})", R"([{"op": "replace", "path": "/baz", "value": "boo"}])",
       R"({"baz": "boo", "foo": "bar"})"},
      {R"({"foo": {"bar": "baz", "waldo": "fred"}, "qux": {"corge": "grault"}})",
       R"([{"op": "move", "from": "/foo/waldo", "path": "/qux/thud"}])",
       R"({"foo": {"bar": "baz"}, "qux": {"corge": "grault", "thud": "fred"}})"},
      {R"({"foo": ["all", "grass", "cows", "eat"]})", R"([{"op": "move", "from": "/foo/1", "path": "/foo/3"}])",
       R"({"foo": ["all", "cows", "eat", "grass"]})"},
      {R"({"baz": "qux", "foo": ["a", 2, "c"]})",
       R"([{"op": "test", "path": "/baz", "value": "qux"}, {"op": "test", "path": "/foo/1", "value": 2}])",
       R"({"baz": "qux", "foo": ["a", 2, "c"]})"},
      {R"({"foo": "bar"})", R"([{"op": "add", "path": "/child", "value": {"grandchild": {}}}])",
       R"({"foo": "bar", "child": {"grandchild": {}}})"},
      {R"({"foo": ["bar"]})", R"([{"op": "add", "path": "/foo/-", "value": ["abc", "def"]}])",
       R"({"foo": ["bar", ["abc", "def"]]})"},
      {R"({"/": 9, "~1": 10})", R"([{"op": "test", "path": "/~01", "value": 10}])", R"({"/": 9, "~1": 10})"},
      {R"({"foo": null})", R"([{"op": "add", "path": "/foo", "value": 1}])", R"({"foo": 1})"},
      // Beyond the appendix: root replacement, copy, move onto itself, empty key.
      {R"({"a": 1})", R"([{"op": "add", "path": "", "value": [1]}])", R"([1])"},
      {R"({"a": 1})", R"([{"op": "replace", "path": "", "value": {"b": 2}}])", R"({"b": 2})"},
      {R"({"a": {"b": [1]}})", R"([{"op": "copy", "from": "/a/b", "path": "/a/c"}])", R"({"a": {"b": [1], "c": [1]}})"},
      {R"({"a": {"b": 1}})", R"([{"op": "move", "from": "/a", "path": "/a"}])", R"({"a": {"b": 1}})"},
      {R"({"": 1})", R"([{"op": "replace", "path": "/", "value": 2}])", R"({"": 2})"},
  };
  for (const Case& c : cases) {
    Json doc = Json::parse(c.doc);
    auto failure = apply(doc, c.patch);
    EXPECT_FALSE(failure) << c.patch << ": " << failure.value_or("");
    EXPECT_TRUE(json_values_equal(doc, Json::parse(c.expected))) << c.patch << " gave " << doc.dump();
  }
}

TEST(WsJsonPatch, FailureReasons) {
  struct Case {
    const char* doc;
    const char* patch;
    const char* failure;
  };
  const Case cases[] = {
      // RFC 6902 appendix A: failing test, missing parent.
      {R"({"baz": "qux"})", R"([{"op": "test", "path": "/baz", "value": "bar"}])",
       "operation '/0' failed at path '/baz': value did not match"},
      {R"({"foo": "bar"})", R"([{"op": "add", "path": "/baz/bat", "value": "qux"}])",
       "operation '/0' failed at path '/baz/bat': path is invalid"},
      // The number 10 is not the string "10" (appendix A.15) and an integer is not a float.
      {R"({"/": 9, "~1": 10})", R"([{"op": "test", "path": "/~01", "value": "10"}])",
       "operation '/0' failed at path '/~01': value did not match"},
      {R"({"a": 1})", R"([{"op": "test", "path": "/a", "value": 1.0}])",
       "operation '/0' failed at path '/a': value did not match"},
      {R"({"a": [1]})", R"([{"op": "add", "path": "/a/2", "value": 0}])",
       "operation '/0' failed at path '/a/2': path is invalid"},
      {R"({"a": [1]})", R"([{"op": "add", "path": "/a/01", "value": 0}])",
       "operation '/0' failed at path '/a/01': path is invalid"},
      {R"({"a": [1]})", R"([{"op": "remove", "path": "/a/1"}])", "operation '/0' failed at path '/a/1': path is invalid"},
      {R"({"a": [1]})", R"([{"op": "remove", "path": "/a/-"}])", "operation '/0' failed at path '/a/-': path is invalid"},
      {R"({"a": 1})", R"([{"op": "remove", "path": ""}])", "operation '/0' failed at path '': path is invalid"},
      {R"({"a": 1})", R"([{"op": "replace", "path": "/b", "value": 0}])", "operation '/0' failed at path '/b': path is invalid"},
      {R"({"a": 1})", R"([{"op": "add", "path": "/a/b", "value": 0}])", "operation '/0' failed at path '/a/b': path is invalid"},
      {R"({"a": 1})", R"([{"op": "test", "path": "/b", "value": 0}])", "operation '/0' failed at path '/b': path is invalid"},
      {R"({"a": 1})", R"([{"op": "move", "from": "/b", "path": "/c"}])",
       "operation '/0' failed at path '/c': \"from\" path is invalid"},
      {R"({"a": 1})", R"([{"op": "copy", "from": "/b", "path": "/c"}])",
       "operation '/0' failed at path '/c': \"from\" path is invalid"},
      {R"({"a": 1})", R"([{"op": "copy", "from": "/a", "path": "/x/y"}])",
       "operation '/0' failed at path '/x/y': path is invalid"},
      {R"({"a": {"b": 1}})", R"([{"op": "move", "from": "/a", "path": "/a/b/c"}])",
       "operation '/0' failed at path '/a/b/c': cannot move the value inside itself"},
      // The index is that of the failing operation.
      {R"({"a": 1})",
       R"([{"op": "add", "path": "/b", "value": 2}, {"op": "remove", "path": "/a"}, {"op": "test", "path": "/a", "value": 1}])",
       "operation '/2' failed at path '/a': path is invalid"},
  };
  for (const Case& c : cases) {
    Json doc = Json::parse(c.doc);
    EXPECT_EQ(apply(doc, c.patch).value_or("(success)"), c.failure) << c.patch;
  }
}

TEST(WsJsonPatch, DepthDoublingIsRefused) {
  // Each copy of the document's deepest array into itself doubles the depth; the patch is
  // refused once the document would pass the nesting limit, long before the stack is at risk.
  // The padding gives the copies room, so that the depth limit is the one reached.
  Json doc = Json::parse(R"({"a": []})");
  doc["pad"] = std::string(4096, 'x');
  std::vector<PatchOperation> ops;
  std::size_t depth = 1;  // of /a, a chain of nested arrays
  for (int i = 0; i < 14; ++i) {  // up to a depth of 2^14
    std::string deepest = "/a";
    for (std::size_t d = 1; d < depth; ++d) deepest += "/0";
    PatchOperation copy;
    copy.op = PatchOpKind::Copy;
    copy.from = parse_json_pointer("/a").value();
    copy.path = parse_json_pointer(deepest + "/-").value();
    ops.push_back(copy);
    depth *= 2;
  }
  auto failure = apply_json_patch(doc, ops);
  ASSERT_TRUE(failure);
  // Operation 10 would put a chain of 1024 arrays below 1025 levels.
  EXPECT_TRUE(failure->starts_with("operation '/10' failed at path '/a/0/0/")) << *failure;
  EXPECT_TRUE(failure->ends_with("/-': path is invalid")) << *failure;
}

TEST(WsJsonPatch, SizeDoublingIsRefused) {
  // Copying a member into itself doubles the document with every operation: 40 of them
  // would ask for 2^40 copies of it. Copies may bring the input's size once per copy
  // operation, no more; the patch fails as soon as they would.
  Json doc = Json::parse(R"({"b": ["0123456789", "0123456789", "0123456789"]})");
  std::string patch = "[";
  for (int i = 0; i < 40; ++i) patch += std::string(i ? "," : "") + R"({"op": "copy", "from": "/b", "path": "/b/0"})";
  patch += "]";
  auto failure = apply(doc, patch.c_str());
  ASSERT_TRUE(failure);
  // Input size 36 (5 values, 1 name byte, 30 text bytes), budget 40 x 36 = 1440: the
  // copies of /b bring 34, 68, ..., 34 x 2^5, which pass it at the sixth copy.
  EXPECT_EQ(*failure, "operation '/5' failed at path '/b/0': path is invalid");

  // Copies of the input, one per copy operation, stay within it; so do copies of what an
  // earlier operation added.
  const std::string big(10000, 'x');
  Json ok = Json{{"a", Json::array({big, big})}};
  EXPECT_FALSE(apply(ok, R"([{"op": "copy", "from": "", "path": "/c"}, {"op": "copy", "from": "/a", "path": "/d"},
                             {"op": "add", "path": "/e", "value": [1, 2, 3]}, {"op": "copy", "from": "/e", "path": "/f"}])"));
  EXPECT_EQ(ok["c"]["a"], ok["a"]);
  EXPECT_EQ(ok["f"], Json::parse("[1, 2, 3]"));
}

TEST(WsJsonPatch, StrictEquality) {
  EXPECT_TRUE(json_values_equal(Json::parse(R"({"a": [1, -2, 1.5, null, true]})"),
                                Json::parse(R"({"a": [1, -2, 1.5, null, true]})")));
  EXPECT_FALSE(json_values_equal(Json::parse("1"), Json::parse("1.0")));
  EXPECT_FALSE(json_values_equal(Json::parse("-1"), Json::parse("-1.0")));
  EXPECT_FALSE(json_values_equal(Json::parse("[1]"), Json::parse("[1, 2]")));
  EXPECT_FALSE(json_values_equal(Json::parse(R"({"a": 1})"), Json::parse(R"({"b": 1})")));
  EXPECT_TRUE(json_values_equal(Json(std::int64_t{5}), Json(std::uint64_t{5})));
}

}  // namespace
