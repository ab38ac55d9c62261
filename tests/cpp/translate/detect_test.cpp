// Format detection: the quick test on the first 2000 bytes and the whole-text fallback.
#include <gtest/gtest.h>

#include <string>

#include "translate/detect/detect.hpp"

namespace {

using kr::translate::detect::detect_format;
using kr::translate::detect::detection_prefix_length;
using kr::translate::detect::WorkspaceFormat;

// Pads an object with an unknown key so that what follows starts past the first 2000 bytes.
std::string padding_member() { return "\"pad\": \"" + std::string(2100, 'x') + "\", "; }

struct Case {
  const char* what;
  std::string text;
  WorkspaceFormat expected;
};

TEST(DetectFormat, TableOfTexts) {
  const std::string pad = padding_member();
  const Case cases[] = {
      {"empty text", "", WorkspaceFormat::Unknown},
      {"blank text", "  \n ", WorkspaceFormat::Unknown},
      {"not json", "hello", WorkspaceFormat::Unknown},
      {"empty object", "{}", WorkspaceFormat::Unknown},
      {"top-level array", "[1, 2]", WorkspaceFormat::Unknown},
      {"top-level number", "3", WorkspaceFormat::Unknown},
      {"top-level string", "\"channels\"", WorkspaceFormat::Unknown},
      {"pyhf", R"({"channels": [], "measurements": [], "observations": []})", WorkspaceFormat::Pyhf},
      {"hs3", R"({"distributions": [], "metadata": {"hs3_version": "0.2"}})", WorkspaceFormat::Hs3},
      {"simplified", R"({"schema_version": "korvalis_simplified_likelihood_v0"})",
       WorkspaceFormat::Simplified},
      {"all four pyhf/hs3 markers: hs3 wins",
       R"({"distributions": 1, "hs3_version": 1, "channels": 1, "measurements": 1})",
       WorkspaceFormat::Hs3},
      {"pyhf markers beat the simplified identifier",
       R"({"schema_version": "korvalis_simplified_likelihood_v0", "channels": 1, "measurements": 2})",
       WorkspaceFormat::Pyhf},
      {"markers are plain substrings, not keys",
       R"(["channels", "measurements"])", WorkspaceFormat::Pyhf},
      {"one pyhf marker only, no fallback match", R"({"channels": []})", WorkspaceFormat::Unknown},
      // Fallback cases (no quoted marker pair in the prefix).
      {"escaped key is invisible to the quick test but seen by the fallback",
       R"({"\u0063hannels": [], "measurements": []})", WorkspaceFormat::Pyhf},
      {"escaped schema identifier",
       R"({"schema_version": "\u006borvalis_simplified_likelihood_v0"})",
       WorkspaceFormat::Simplified},
      {"identifier in other letter case", R"({"schema_version": "Korvalis_simplified_likelihood_v0"})",
       WorkspaceFormat::Unknown},
      {"schema_version as a number", R"({"schema_version": 3})", WorkspaceFormat::Unknown},
      {"hs3 distributions with escaped metadata version",
       R"({"distributions": [], "metadata": {"hs3_\u0076ersion": 1}})", WorkspaceFormat::Hs3},
      {"hs3_version at top level does not count in the fallback",
       R"({"distributions": [], "hs3_\u0076ersion": 1})", WorkspaceFormat::Unknown},
      {"metadata not an object", R"({"distributions": [], "metadata": [{"hs3_\u0076ersion": 1}]})",
       WorkspaceFormat::Unknown},
      {"hs3_version nested deeper inside metadata does not count",
       R"({"distributions": [], "metadata": {"x": {"hs3_\u0076ersion": 1}}})", WorkspaceFormat::Unknown},
      {"failed hs3 fallback goes on to pyhf keys",
       R"({"distributions": [], "metadata": {}, "\u0063hannels": 1, "measurements": 2})",
       WorkspaceFormat::Pyhf},
      {"failed hs3 fallback goes on to schema_version",
       R"({"distributions": [], "metadata": 1, "schema_version": "korvalis_simplified_likelihood_v0"})",
       WorkspaceFormat::Simplified},
      {"duplicate metadata keeps the last value",
       R"({"distributions": [], "metadata": {"hs3_\u0076ersion": 1}, "metadata": {}})",
       WorkspaceFormat::Unknown},
      {"duplicate schema_version keeps the last value",
       R"({"schema_version": "korvalis_simplified_likelihood_v0", "schema_version": "x"})",
       WorkspaceFormat::Simplified},  // the quick test sees the identifier first
      {"duplicate schema_version, fallback, last value wins",
       R"({"schema_version": "\u006borvalis_simplified_likelihood_v0", "schema_version": "x"})",
       WorkspaceFormat::Unknown},
      {"valid keys but trailing garbage", R"({"\u0063hannels": 1, "measurements": 2} x)",
       WorkspaceFormat::Unknown},
      {"byte order mark before a pyhf object found by the fallback",
       "\xEF\xBB\xBF{\"\\u0063hannels\": 1, \"measurements\": 2}", WorkspaceFormat::Unknown},
      {"number out of range fails the parse", R"({"\u0063hannels": 1e400, "measurements": 2})",
       WorkspaceFormat::Unknown},
      // Keys past the first 2000 bytes.
      {"hs3 version past the prefix",
       "{\"distributions\": [], " + pad + "\"metadata\": {\"hs3_version\": \"0.2\"}}", WorkspaceFormat::Hs3},
      {"pyhf keys past the prefix", "{" + pad + "\"channels\": [], \"measurements\": []}",
       WorkspaceFormat::Pyhf},
      {"simplified identifier past the prefix",
       "{" + pad + "\"schema_version\": \"korvalis_simplified_likelihood_v0\"}", WorkspaceFormat::Simplified},
      {"simplified in prefix, pyhf keys later: simplified",
       "{\"schema_version\": \"korvalis_simplified_likelihood_v0\", " + pad +
           "\"channels\": [], \"measurements\": []}",
       WorkspaceFormat::Simplified},
      {"no rule fires in the prefix: pyhf keys beat schema_version",
       "{" + pad + "\"schema_version\": \"korvalis_simplified_likelihood_v0\", \"channels\": [], \"measurements\": []}",
       WorkspaceFormat::Pyhf},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_format(c.text), c.expected) << c.what;
  }
}

TEST(DetectFormat, NestingLimitOfTheGenericValue) {
  auto nested = [](int levels) {
    std::string inner(static_cast<std::size_t>(levels - 1), '[');
    inner += std::string(static_cast<std::size_t>(levels - 1), ']');
    return "{\"deep\": " + inner + ", \"schema_version\": \"\\u006borvalis_simplified_likelihood_v0\"}";
  };
  // 127 levels counting the outer object are read; the 128th fails the parse.
  EXPECT_EQ(detect_format(nested(127)), WorkspaceFormat::Simplified);
  EXPECT_EQ(detect_format(nested(128)), WorkspaceFormat::Unknown);
}

TEST(DetectFormat, PrefixStopsAtCharacterBoundary) {
  // "é" is two bytes; put one across offset 2000 so the prefix stops at 1999.
  std::string head = "{\"pad\": \"" + std::string(1999 - 9, 'x');
  ASSERT_EQ(head.size(), 1999u);
  std::string text = head + "\xC3\xA9" + "\"}";
  EXPECT_EQ(detection_prefix_length(text), 1999u);
  // A four-byte character ending at 2001 cuts the prefix back to 1998.
  std::string head4(1998, ' ');
  std::string text4 = head4 + "\xF0\x9F\x98\x80" + "x";
  EXPECT_EQ(detection_prefix_length(text4), 1998u);
  EXPECT_EQ(detection_prefix_length("short"), 5u);
  EXPECT_EQ(detection_prefix_length(std::string(2000, 'a')), 2000u);
  EXPECT_EQ(detection_prefix_length(std::string(2001, 'a')), 2000u);

  // A marker that would end inside the cut character is not seen by the quick test;
  // here the fallback then finds nothing, since the text is not JSON.
  std::string marker = "\"channels\"\"measurements\"";
  std::string cut = std::string(2000 - marker.size() + 1, ' ') + marker + "\xC3\xA9";
  // The final quote of "measurements" stands at offset 2000, past the prefix.
  EXPECT_EQ(detect_format(cut), WorkspaceFormat::Unknown);
  std::string whole = std::string(2000 - marker.size(), ' ') + marker + "\xC3\xA9";
  EXPECT_EQ(detect_format(whole), WorkspaceFormat::Pyhf);
  // Offset 2000 is the second byte of "é": the prefix stops before the é, and the
  // marker ending at offset 1999 is still seen.
  std::string boundary = std::string(2000 - marker.size() - 1, ' ') + marker + "\xC3\xA9" + "tail";
  EXPECT_EQ(detection_prefix_length(boundary), 1999u);
  EXPECT_EQ(detect_format(boundary), WorkspaceFormat::Pyhf);
}

}  // namespace
