/*
 * Checks how doubles are turned into text in the JSON, plain, debug, scientific and fixed styles.
 * Tables of values with their expected text pin the layout rules, mainly where a style switches to
 * an exponent, rounds, or meets a signed zero or a non-finite value. The JSON style is also run
 * over a fixed pseudo-random sample of a million doubles, which goes through two scratch files to
 * a Python script that judges the texts.
 */
#include "platform/number_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "support/test_paths.hpp"

namespace {

using kr::platform::debug_float;
using kr::platform::fixed_float;
using kr::platform::json_number;
using kr::platform::plain_float;
using kr::platform::sci_float;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// This is 2^-1074, about 4.94e-324; the single digit 5 is enough to read it back, hence "5e-324"
// in the tables.
constexpr double kMinSub = std::numeric_limits<double>::denorm_min();
constexpr double kMax = std::numeric_limits<double>::max();

struct Case {
  double value;
  const char* text;
};

// Decimal exponents from -5 to 15 are written positionally and keep a ".0" on whole numbers;
// outside that range an exponent with an explicit sign is used. NaN and the infinities become
// null, since JSON has no numbers for them.
TEST(NumberText, JsonLayout) {
  const Case cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.001, "0.001"},
      {0.00001, "0.00001"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.25e16, "1.25e+16"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {kMinSub, "5e-324"},
      {kMax, "1.7976931348623157e+308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012345.6, "123456789012345.6"},
      {9999999999999998.0, "9999999999999998.0"},  // exponent 15: still positional
      {1e100, "1e+100"},
      {-1.5e-300, "-1.5e-300"},
      {9.999999999999999e-6, "9.999999999999999e-6"},
      {5e-324 * 3, "1.5e-323"},
  };
  // The texts are compared, not the values, because -0.0 == 0.0 would hide a lost sign.
  for (const auto& c : cases) EXPECT_EQ(json_number(c.value), c.text) << c.text;

  // The append form must keep what the string already holds.
  std::string out = "[";
  kr::platform::append_json_number(out, 2.0);
  EXPECT_EQ(out, "[2.0");
}

TEST(NumberText, PlainStyleNeverUsesAnExponent) {
  const Case cases[] = {
      {1.0, "1"},       {-1.0, "-1"},  {0.1, "0.1"},     {1e-7, "0.0000001"},
      {0.0, "0"},       {-0.0, "-0"},  {-2.5, "-2.5"},   {kNaN, "NaN"},
      {kInf, "inf"},    {-kInf, "-inf"},
      {1e16, "10000000000000000"},
      {1.5e20, "150000000000000000000"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_float(c.value), c.text) << c.text;
  // The smallest subnormal: 323 zeros after the point, then the digit 5.
  EXPECT_EQ(plain_float(kMinSub), "0." + std::string(323, '0') + "5");
  // The largest double is about 1.8e308, so it has 309 digits before the point, and no point
  // follows.
  EXPECT_EQ(plain_float(kMax).size(), 309u);
}

// Unlike the JSON style, 0.00001 already takes an exponent here, and a positive exponent has no
// plus sign.
TEST(NumberText, DebugStyleSwitchesToExponentOutside1em4To1e16) {
  const Case cases[] = {
      {1.0, "1.0"},        {0.25, "0.25"},          {-0.0, "-0.0"},     {0.0, "0.0"},
      {10.0, "10.0"},      {0.0001, "0.0001"},      {0.00001, "1e-5"},  {1.5e-5, "1.5e-5"},
      {1e16, "1e16"},      {9999999999999998.0, "9999999999999998.0"},
      {1.5e300, "1.5e300"}, {kNaN, "NaN"},          {kInf, "inf"},      {-kInf, "-inf"},
      {-3.0, "-3.0"},      {kMinSub, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_float(c.value), c.text) << c.text;
  EXPECT_EQ(kr::platform::debug_pair(0.0, 10.0), "(0.0, 10.0)");
  EXPECT_EQ(kr::platform::debug_pair(-kInf, 1e-5), "(-inf, 1e-5)");
}

TEST(NumberText, ScientificStyles) {
  const Case shortest[] = {
      {1e-10, "1e-10"}, {2.5e-13, "2.5e-13"}, {-3.7e-2, "-3.7e-2"}, {2.5e9, "2.5e9"},
      {1.0, "1e0"},     {0.0, "0e0"},         {-0.0, "-0e0"},       {kNaN, "NaN"},
      {kInf, "inf"},    {123.0, "1.23e2"},
  };
  for (const auto& c : shortest) EXPECT_EQ(sci_float(c.value), c.text) << c.text;

  struct PrecCase {
    double value;
    int digits;
    const char* text;
  };
  // The second argument counts digits after the point. 9.96 with one digit rounds up to 10.0, so
  // the mantissa goes back to 1.0 and the exponent rises to 1. 0.125 is exact in binary, so 1.25
  // is a true tie and goes to the even digit, 1.2.
  const PrecCase fixed_mantissa[] = {
      {2.5e9, 1, "2.5e9"},       {1e12, 1, "1.0e12"},       {3.7e10, 1, "3.7e10"},
      {1.5e9, 1, "1.5e9"},       {0.5, 6, "5.000000e-1"},   {10.0, 6, "1.000000e1"},
      {1.0, 6, "1.000000e0"},    {9.96, 1, "1.0e1"},        {0.125, 1, "1.2e-1"},
      {-1e-300, 2, "-1.00e-300"}, {kNaN, 1, "NaN"},         {-kInf, 1, "-inf"},
      {0.0, 1, "0.0e0"},
  };
  for (const auto& c : fixed_mantissa) EXPECT_EQ(sci_float(c.value, c.digits), c.text) << c.text;
}

TEST(NumberText, FixedStyle) {
  struct PrecCase {
    double value;
    int digits;
    const char* text;
  };
  // 0.0625 and 2.5 are exact ties and round to even, giving 0.062 and 2; zero digits also drops
  // the point. A negative value that rounds to zero keeps its sign.
  const PrecCase cases[] = {
      {1.5, 6, "1.500000"},   {0.1234567, 6, "0.123457"}, {-0.0, 6, "-0.000000"},
      {0.95, 3, "0.950"},     {123.4567, 3, "123.457"},   {0.0625, 3, "0.062"},
      {-0.0004, 3, "-0.000"}, {kNaN, 3, "NaN"},           {kInf, 3, "inf"},
      {-kInf, 3, "-inf"},     {2.5, 0, "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_float(c.value, c.digits), c.text) << c.text;
  // 1e20 is exactly representable as a double, so all its digits are known.
  EXPECT_EQ(fixed_float(1e20, 6), "100000000000000000000.000000");
}

// Deterministic 64-bit source for the sample (independent of the library's own streams).
struct SplitMix64 {
  std::uint64_t s;
  std::uint64_t next() {
    // The state moves on by a constant modulo 2^64; unsigned wraparound is defined, so a given
    // seed yields the same sequence on every platform.
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

// One million doubles: raw bit patterns, decimal-looking values, subnormals, powers of
// ten with their neighbours, and values around the two layout boundaries.
std::vector<double> json_sample() {
  std::vector<double> v;
  v.reserve(1'000'000);
  SplitMix64 g{20260101};
  // One pattern in 2048 has an all-ones exponent field, so about 195 of these are NaN or infinite
  // and exercise the null output.
  for (int i = 0; i < 400'000; ++i) v.push_back(std::bit_cast<double>(g.next()));
  for (int i = 0; i < 300'000; ++i) {
    // d.ddd...e k with 1 to 17 significant digits, read by strtod.
    const int n_digits = 1 + static_cast<int>(g.next() % 17);
    std::string text;
    for (int k = 0; k < n_digits; ++k) text += static_cast<char>('0' + g.next() % 10);
    // A nonzero first digit keeps the text a normalised mantissa; digits 314 with exponent -5
    // become "3.14e-5".
    if (text[0] == '0') text[0] = '1';
    const int exp = static_cast<int>(g.next() % 80) - 40;
    text.insert(1, ".");
    text += "e" + std::to_string(exp);
    double x = std::strtod(text.c_str(), nullptr);
    v.push_back((g.next() & 1) ? -x : x);
  }
  for (int i = 0; i < 50'000; ++i) {
    // The mask keeps the sign and the 52 fraction bits, which leaves subnormals and, rarely, a
    // signed zero.
    std::uint64_t bits = g.next() & 0x800FFFFFFFFFFFFFULL;  // exponent field zero
    v.push_back(std::bit_cast<double>(bits));
  }
  // The range overshoots the doubles on both sides: 1e-330 reads as 0 and 1e310 as infinity. The
  // 641 steps add 2564 values.
  for (int k = -330; k <= 310; ++k) {
    double p = std::strtod(("1e" + std::to_string(k)).c_str(), nullptr);
    v.push_back(p);
    v.push_back(std::nextafter(p, 0.0));
    v.push_back(std::nextafter(p, kInf));
    v.push_back(-p);
  }
  // Filling up to a total, not by a count, keeps the sample size exact whatever the loops above
  // added.
  while (v.size() < 900'000) {
    // Uniform in the decades around 1e-6..1e-4 and 1e14..1e17.
    const double u = static_cast<double>(g.next() >> 11) * 0x1p-53;
    const bool low = g.next() & 1;
    const double lo_exp = low ? -7.0 : 14.0;
    // The exponent, not the value, is uniform: u = 0.5 gives 10^-5.5 or 10^15.5, close to the
    // layout changes at 1e-5 and 1e16.
    v.push_back(std::pow(10.0, lo_exp + 3.0 * u));
  }
  while (v.size() < 1'000'000) {
    // Whole numbers and short fractions.
    const auto n = static_cast<std::int64_t>(g.next() % 2'000'000) - 1'000'000;
    // Dividing by a power of two from 1 to 128 is exact, so 5 over 8 is precisely 0.625.
    v.push_back(static_cast<double>(n) / static_cast<double>(1 << (g.next() % 8)));
  }
  return v;
}

TEST(NumberText, JsonNumberMatchesPythonReprOnAMillionDoubles) {
  const auto dir = kr::test::scratch_dir("json_number_oracle");
  const auto values_path = dir / "values.bin";
  const auto texts_path = dir / "texts.txt";
  const std::vector<double> values = json_sample();
  ASSERT_EQ(values.size(), 1'000'000u);
  {
    static_assert(std::endian::native == std::endian::little);
    // Raw bytes hand over the exact doubles, with no decimal conversion that could itself round.
    // The enclosing block closes the file before Python opens it.
    std::ofstream out(values_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * sizeof(double)));
  }
  {
    // Line i belongs to value i. Binary mode keeps the newline a single byte on every platform.
    std::ofstream out(texts_path, std::ios::binary);
    std::string line;
    for (double x : values) {
      line.clear();
      kr::platform::append_json_number(line, x);
      line += '\n';
      out << line;
    }
  }
  const std::string script =
      std::string(KR_TEST_SOURCE_DIR) + "/tests/cpp/platform/json_number_oracle.py";
  // The script finds the two paths as its first and second arguments. Raw triple-quoted strings
  // keep backslashes in a path from being read as escapes.
  const std::string code = "import runpy, sys\nsys.argv = ['oracle', r'''" + values_path.string() +
                           "''', r'''" + texts_path.string() + "''']\nrunpy.run_path(r'''" + script +
                           "''', run_name='__main__')\n";
  EXPECT_EQ(kr::test::run_python(code), 0) << "see the oracle's output above";
}

}  // namespace
