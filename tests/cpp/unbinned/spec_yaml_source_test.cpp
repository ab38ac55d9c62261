// The YAML event source: one document, scalar styles and tags, positions, and the limits
// that refuse hostile documents before they cost memory.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "translate/json/yaml_scalar.hpp"
#include "unbinned/spec/spec.hpp"
#include "unbinned/spec/yaml_document.hpp"

namespace {

using namespace kr::unbinned::spec;
using kr::translate::json::Content;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string parse_error(const std::string& text) {
  auto r = parse_yaml_document(text);
  return r ? std::string("no error") : r.error().display();
}

TEST(UnbinnedSpecYaml, NestingLimit) {
  EXPECT_TRUE(parse_yaml_document(nested(128)));
  EXPECT_EQ(parse_error(nested(129)), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse_error("a: " + nested(128)), "recursion limit exceeded at line 1 column 131");
  // A million open brackets stop at the limit; the rest of the text is never looked at.
  EXPECT_EQ(parse_error(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 129");
  // An alias counts with the depth of the node it repeats.
  const std::string deep = nested(100);
  EXPECT_TRUE(parse_yaml_document("a: &x " + deep + "\nb: " + std::string(27, '[') + "*x" + std::string(27, ']')));
  EXPECT_EQ(parse_error("a: &x " + deep + "\nb: " + std::string(28, '[') + "*x" + std::string(28, ']')),
            "recursion limit exceeded at line 2 column 32");
}

TEST(UnbinnedSpecYaml, AliasesAndTheirLimits) {
  // Self-reference and unknown anchors.
  EXPECT_EQ(parse_error("&a [*a]"), "alias `*a` refers to a node that contains it at line 1 column 5");
  EXPECT_EQ(parse_error("a: &a {b: *a}"), "alias `*a` refers to a node that contains it at line 1 column 11");
  EXPECT_EQ(parse_error("[*b]"), "unknown anchor `b` at line 1 column 2");

  // Billion laughs: each level repeats the previous nine times.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    const std::string p = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + p;
    for (int k = 1; k < 9; ++k) bomb += ", " + p;
    bomb += "]\n";
  }
  const std::string bomb_error = parse_error(bomb);
  EXPECT_TRUE(bomb_error.starts_with("repetition limit exceeded at line ")) << bomb_error;

  // Repeats up to 100 times the document's own nodes are fine, beyond they are refused.
  auto repeated = [](int copies) {
    std::string t = "a: &l [1, 2, 3, 4, 5, 6, 7, 8, 9]\nb: [";
    for (int i = 0; i < copies; ++i) t += i ? ", *l" : "*l";
    return t + "]\n";
  };
  // Own nodes: root map, two keys, the list and its nine items, the outer list: 14; each
  // alias repeats 10 nodes.
  EXPECT_TRUE(parse_yaml_document(repeated(140)));
  EXPECT_EQ(parse_error(repeated(141)), "repetition limit exceeded");

  // Values built through an alias are copies of the anchored node.
  auto doc = parse_yaml_document("a: &v {k: [1, 'two']}\nb: *v\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->members[1].value.members[0].value.items[1].text, "two");
  EXPECT_EQ(doc->members[1].value.members[0].value.items[0].number.u, 1u);
}

TEST(UnbinnedSpecYaml, DocumentsAndSyntax) {
  EXPECT_EQ(parse_error(""), "EOF while parsing a value");
  EXPECT_EQ(parse_error("# only a comment\n"), "EOF while parsing a value");
  EXPECT_EQ(parse_error("a: 1\n---\nb: 2\n"),
            "deserializing from YAML containing more than one document is not supported at line 2 column 1");
  EXPECT_TRUE(parse_yaml_document("--- \na: 1\n...\n"));
  EXPECT_EQ(parse_error("a: [1, 2\n"), "while parsing a flow sequence, did not find expected ',' or ']' at line 2 column 1");
  EXPECT_EQ(parse_error("a: 1\n b: 2\n"), "mapping values are not allowed in this context at line 2 column 3");
  EXPECT_EQ(parse_error("a: \"\\q\"\n"),
            "while parsing a quoted scalar, found unknown escape character at line 1 column 5");
  EXPECT_EQ(parse_error("a: 1\nb: \xff\n"), "invalid leading UTF-8 octet at line 2 column 4");
  // JSON text is YAML: objects, arrays, strings with escapes, numbers, literals.
  auto j = parse_yaml_document(R"({"a": [1, -2, 2.5e3, "x\u00e9\n", true, null], "b": {}})");
  ASSERT_TRUE(j);
  const Content& a = j->members[0].value;
  EXPECT_EQ(a.items[0].number.u, 1u);
  EXPECT_EQ(a.items[1].number.i, -2);
  EXPECT_EQ(a.items[2].number.f, 2500.0);
  EXPECT_EQ(a.items[3].text, "x\xc3\xa9\n");
  EXPECT_EQ(a.items[3].kind, Content::Kind::String);
  EXPECT_EQ(a.items[4].kind, Content::Kind::Bool);
  EXPECT_EQ(a.items[5].kind, Content::Kind::Null);
}

// Core-schema typing of scalars, which decides what a tagged record's collected values are.
TEST(UnbinnedSpecYaml, ScalarTyping) {
  struct Case {
    const char* text;
    Content::Kind kind;
    double number;  // for numbers
  };
  const Case cases[] = {
      {"~", Content::Kind::Null, 0},       {"null", Content::Kind::Null, 0},     {"NULL", Content::Kind::Null, 0},
      {"nULL", Content::Kind::String, 0},   {"True", Content::Kind::Bool, 0},
      {"yes", Content::Kind::String, 0},   {"on", Content::Kind::String, 0},     {"12", Content::Kind::Number, 12},
      {"+12", Content::Kind::Number, 12},  {"-12", Content::Kind::Number, -12},  {"0x1f", Content::Kind::Number, 31},
      {"-0x10", Content::Kind::Number, -16}, {"0o17", Content::Kind::Number, 15}, {"0b101", Content::Kind::Number, 5},
      {"0x", Content::Kind::String, 0},    {"0x+1", Content::Kind::String, 0},   {"012", Content::Kind::String, 0},
      {"-012", Content::Kind::String, 0},  {"0", Content::Kind::Number, 0},      {"012.5", Content::Kind::Number, 12.5},
      {"1_000", Content::Kind::String, 0}, {"1e3", Content::Kind::Number, 1000}, {"1E-1", Content::Kind::Number, 0.1},
      {".5", Content::Kind::Number, 0.5},  {"5.", Content::Kind::Number, 5},     {".", Content::Kind::String, 0},
      {"1e", Content::Kind::String, 0},    {"++1", Content::Kind::String, 0},    {"+-1", Content::Kind::String, 0},
      {"inf", Content::Kind::String, 0},   {"nan", Content::Kind::String, 0},    {"1e999", Content::Kind::String, 0},
      {"-.inf", Content::Kind::Number, -INFINITY}, {"+.inf", Content::Kind::Number, INFINITY},
      {"+.nan", Content::Kind::String, 0}, {"18446744073709551615", Content::Kind::Number, 18446744073709551615.0},
      {"-9223372036854775808", Content::Kind::Number, -9223372036854775808.0},
      {"'12'", Content::Kind::String, 0},  {"\"true\"", Content::Kind::String, 0}, {"!!str 12", Content::Kind::String, 0},
      {"!!int '12'", Content::Kind::Number, 12}, {"!!float 1", Content::Kind::Number, 1},
      {"!!bool 'false'", Content::Kind::Bool, 0}, {"!local 12", Content::Kind::Number, 12},
      {"!local '12'", Content::Kind::String, 0},
  };
  for (const Case& c : cases) {
    auto r = parse_yaml_document(std::string("[") + c.text + "]");
    ASSERT_TRUE(r) << c.text << ": " << r.error().display();
    const Content& v = r->items.at(0);
    EXPECT_EQ(v.kind, c.kind) << c.text;
    if (v.kind == Content::Kind::Number) {
      EXPECT_EQ(v.number.as_double(), c.number) << c.text;
    }
  }
  // A tag that does not hold keeps the text; the reader reports it when the value is used.
  auto bad = parse_yaml_document("[!!int x]");
  ASSERT_TRUE(bad);
  EXPECT_EQ(kr::translate::json::yaml::tag_problem(bad->items[0]), "invalid value: string \"x\", expected an integer");
}

}  // namespace

namespace {
// Products nested a hundred deep around a long list: each level hands its values on
// instead of copying them (copies would hold a hundred lists at once).
TEST(UnbinnedSpecYaml, NestedTaggedRecordsDoNotCopyTheirValues) {
  std::string centres = "[";
  for (int i = 0; i < 100000; ++i) centres += i ? ", 1.5" : "1.5";
  centres += "]";
  std::string pdf = "{type: kde, observable: x, bandwidth: 1, centers: " + centres + "}";
  for (int i = 0; i < 60; ++i) pdf = "{type: product, components: [" + pdf + "]}";
  auto r = read_record_text<PdfSpec>(pdf);
  ASSERT_TRUE(r) << r.error().display();
  const PdfSpec* p = &*r;
  for (int i = 0; i < 60; ++i) p = &std::get<PdfSpec::Product>(p->kind).components.at(0);
  EXPECT_EQ(std::get<PdfSpec::Kde>(p->kind).centers.size(), 100000u);
}
}  // namespace
