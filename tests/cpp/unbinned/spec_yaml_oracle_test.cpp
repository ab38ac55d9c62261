// Scalar texts of the YAML event source against PyYAML's own parser (the pure-Python
// BaseLoader, which keeps every scalar as text): styles, escapes, folding and chomping.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_paths.hpp"
#include "unbinned/spec/spec.hpp"

namespace {

using kr::unbinned::spec::ObservableSpecV0;
using kr::unbinned::spec::read_record_text;

// Each text becomes the last value of a small record. The same bytes go to a file for Python and
// straight to read_record_text, so both parsers see identical input; one Python run covers every
// case, and results are matched by index.
TEST(UnbinnedSpecYamlOracle, ScalarTextsMatchPyYaml) {
  const std::vector<std::string> values = {
      "plain text",
      "plain\n  continued\n\n  after a blank",
      "'single ''quoted'' '",
      "'multi\n  line\n\n  quoted'",
      "\"double \\t \\u00e9 \\x41 \\\\ \\\" \\/\"",
      "\"esc \\0 \\a \\b \\e \\N \\_ \\L \\P \\U0001F600\"",
      "\"folded \\\n  continued\"",
      "|\n  line1\n   line2\n\n",
      "|-\n  strip\n\n",
      "|+\n  keep\n\n",
      "|2\n    indented\n",
      ">\n  folded\n  text\n\n  para\n   more\n",
      ">-\n  x\n  y\n",
      "~",
      "",
      "123",
      "-.inf",
      "0x1F",
      "2001-12-14",
      "!!str 5",
      "!local  tagged",
      "caf\xc3\xa9 \xe2\x82\xac",
      "a # comment",
      "a:b",
  };
  const auto dir = kr::test::scratch_dir("unbinned_yaml_oracle");
  std::vector<std::string> docs;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // `name` comes last so that a block scalar runs to the end of the document. The added newline
    // counts under keep chomping: `|+` with "keep" and one blank line gains a second one and reads
    // as "keep\n\n\n".
    docs.push_back("bounds: [0, 1]\nname: " + values[i] + "\n");
    // Binary mode stops newline translation, and the temporary stream closes at the end of the
    // statement, so the file is complete before Python opens it.
    std::ofstream(dir / ("case" + std::to_string(i) + ".yaml"), std::ios::binary) << docs.back();
  }
  const auto out = dir / "expected.json";
  // json.dump escapes non-ASCII characters by default, so the accented letters, the emoji and the
  // NUL survive whatever encoding Python opens the output with.
  const std::string code = "import json, yaml\nvals = []\nfor i in range(" + std::to_string(values.size()) +
                           "):\n    with open(r'" + dir.string() + "/case%d.yaml' % i, encoding='utf-8') as f:\n"
                           "        vals.append(yaml.load(f.read(), Loader=yaml.BaseLoader)['name'])\n"
                           "with open(r'" + out.string() + "', 'w') as f:\n    json.dump(vals, f)\n";
  ASSERT_EQ(kr::test::run_python(code), 0) << "PyYAML (the oracle) failed";
  std::ifstream in(out);
  const nlohmann::json expected = nlohmann::json::parse(in);
  // The loop below indexes `expected` without a bounds check, so the lengths have to agree first.
  ASSERT_EQ(expected.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto r = read_record_text<ObservableSpecV0>(docs[i]);
    ASSERT_TRUE(r) << docs[i] << r.error().display();
    EXPECT_EQ(r->name, expected[i].get<std::string>()) << docs[i];
  }
}

}  // namespace
