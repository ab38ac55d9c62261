/*
 * Checks the text helpers and the ordering key for doubles against fixed tables of inputs and
 * expected results. Non-ASCII text is spelled as UTF-8 byte escapes, so the cases do not depend on
 * the encoding of the source. The decimal parsers return an optional, and the loops first compare
 * whether a value is present and only then the value itself.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kr::platform;

// The White_Space code points, from Python:
//   [c for c in range(0x110000) if chr(c).isspace() and c not in range(0x1C, 0x20)]
// (Python's isspace also counts the separators U+001C..U+001F, which are not White_Space).
TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
  // Kept in ascending order, because the scan below collects its matches that way and the vectors
  // are compared element by element.
  const std::vector<char32_t> expected = {0x9,    0xA,    0xB,    0xC,    0xD,    0x20,   0x85,   0xA0,   0x1680,
                                          0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                          0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::vector<char32_t> got;
  // Covers the whole code space, surrogates included, so a code point wrongly accepted shows up as
  // well as a missing one.
  for (char32_t c = 0; c < 0x110000; ++c)
    if (is_unicode_space(c)) got.push_back(c);
  EXPECT_EQ(got, expected);
}

// Upper-casing may turn one character into several: ß becomes SS and the ligature ﬃ becomes FFI.
// The literal is split after \x9F because a hex escape takes in all hex digits that follow, and
// the "e" would join it.
TEST(Text, TrimAndUpperCase) {
  EXPECT_EQ(trim_unicode("\xC2\xA0 id\t\xE3\x80\x80"), "id");
  EXPECT_EQ(trim_unicode("  "), "");
  EXPECT_EQ(trim_unicode("\xEF\xBB\xBFID"), "\xEF\xBB\xBFID");  // U+FEFF is not white space
  // Only the end is cut: the leading and inner spaces stay.
  EXPECT_EQ(trim_unicode_end("  a b \n"), "  a b");
  // Python: 'straße ǆ ς ﬃ id'.upper()
  EXPECT_EQ(to_upper_unicode("stra\xC3\x9F" "e \xC7\x86 \xCF\x82 \xEF\xAC\x83 id"), "STRASSE \xC7\x84 \xCE\xA3 FFI ID");
  EXPECT_EQ(to_upper_unicode("usubjid"), "USUBJID");
}

TEST(Text, QuotesLikeMessagesDo) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("t\tn\nr\r0\0", 8), "\"t\\tn\\nr\\r0\\0\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xC3\xA9\xEF\xBF\xBD", "\"\xC3\xA9\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.out) << c.out;
}

TEST(Text, DecimalGrammars) {
  const double inf = std::numeric_limits<double>::infinity();
  struct F {
    const char* text;
    std::optional<double> value;
  };
  // Out-of-range numbers are still numbers: 1e400 gives infinity and 1e-400 gives 0. A digit is
  // needed on at least one side of the point and after an exponent mark, and surrounding spaces
  // are not trimmed.
  const std::vector<F> floats = {
      {"1", 1.0},          {"+1.5", 1.5},        {"-.5", -0.5},     {"5.", 5.0},         {"1e+3", 1000.0},
      {"2E-2", 0.02},      {"inf", inf},         {"-Infinity", -inf}, {"1e400", inf},    {"-1e400", -inf},
      {"1e-400", 0.0},     {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {".", std::nullopt}, {"", std::nullopt},   {"e5", std::nullopt}, {"1e", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"nan(1)", std::nullopt},
      {"1_0", std::nullopt}, {"++1", std::nullopt}, {"infin", std::nullopt}, {"1.0.0", std::nullopt},
  };
  for (const auto& f : floats) {
    const auto got = parse_decimal_f64(f.text);
    // Stops the test on a mismatch, so that below a present result implies a present expected
    // value.
    ASSERT_EQ(got.has_value(), f.value.has_value()) << f.text;
    if (got) EXPECT_EQ(*got, *f.value) << f.text;
  }
  // NaN equals nothing, itself included, so these cases cannot sit in the table.
  EXPECT_TRUE(std::isnan(*parse_decimal_f64("NaN")));
  EXPECT_TRUE(std::isnan(*parse_decimal_f64("-nan")));

  struct U {
    const char* text;
    std::optional<int> value;
  };
  // Range is judged by value, not by length: "0255" fits. Unlike the floats, 256 is refused,
  // neither clamped to 255 nor wrapped to 0.
  const std::vector<U> bytes = {{"0", 0},  {"+1", 1},  {"0255", 255}, {"000", 0}, {"256", std::nullopt},
                                {"-1", std::nullopt}, {"1.0", std::nullopt}, {"++1", std::nullopt},
                                {"+", std::nullopt}, {"", std::nullopt},    {"1e2", std::nullopt}};
  for (const auto& u : bytes) {
    const auto got = parse_decimal_u8(u.text);
    ASSERT_EQ(got.has_value(), u.value.has_value()) << u.text;
    if (got) EXPECT_EQ(*got, *u.value) << u.text;
  }
}

TEST(Text, TotalOrderOfDoubles) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The key must separate what < cannot: -0.0 comes before 0.0, and a NaN lies beyond the infinity
  // of its own sign.
  const std::vector<double> ordered = {-nan, -inf, -1.0, -std::numeric_limits<double>::denorm_min(), -0.0, 0.0,
                                       std::numeric_limits<double>::denorm_min(), 2.0, inf, nan};
  // Comparing neighbours is enough, as 9 strict steps put all 10 values in order.
  for (std::size_t i = 1; i < ordered.size(); ++i)
    EXPECT_LT(total_order_key(ordered[i - 1]), total_order_key(ordered[i])) << i;
}

}  // namespace
