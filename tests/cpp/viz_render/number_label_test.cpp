#include "viz_render/number_label.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace kr::viz_render;

const std::string kTimes = "\u00D7";

// Characters of a UTF-8 text.
std::size_t characters(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Table cells and annotations near 1e300 ran to hundreds of digits (301 for a data count
// of 1e300, 23 for a yield of 1.25e22, 302 for 3e-300) and off the canvas.
TEST(VizNumberLabel, FixedAndPlainValuesInFigures) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    int digits;  // fraction digits of figure_fixed
    std::string fixed, plain;
  };
  const Case cases[] = {
      // Ordinary values as before.
      {20.5, 1, "20.5", "20.5"},
      {0.125, 2, "0.12", "0.125"},
      {-0.0004, 3, "-0.000", "-0.0004"},
      {1234567.25, 1, "1234567.2", "1234567.25"},
      {9999999999999998.0, 1, "9999999999999998.0", "9999999999999998"},
      {0.0, 2, "0.00", "0"},
      // Past 1e16 the decimals are noise: the shortest digits, exponent form.
      {1e16, 1, "1" + kTimes + "10\u00B9\u2076", "1" + kTimes + "10\u00B9\u2076"},
      {1.25e22, 1, "1.25" + kTimes + "10\u00B2\u00B2", "1.25" + kTimes + "10\u00B2\u00B2"},
      {-4e299, 3, "-4" + kTimes + "10\u00B2\u2079\u2079", "-4" + kTimes + "10\u00B2\u2079\u2079"},
      {1e300, 1, "1" + kTimes + "10\u00B3\u2070\u2070", "1" + kTimes + "10\u00B3\u2070\u2070"},
      // Tiny values: fixed decimals are already short; the plain style needs the exponent.
      {3e-300, 1, "0.0", "3" + kTimes + "10\u207B\u00B3\u2070\u2070"},
      {1.5e-5, 4, "0.0000", "1.5" + kTimes + "10\u207B\u2075"},
      {1e-4, 4, "0.0001", "0.0001"},
      {kInf, 1, "inf", "inf"},
      {-kInf, 1, "-inf", "-inf"},
      {std::nan(""), 1, "NaN", "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(figure_fixed(c.v, c.digits), c.fixed) << c.v;
    EXPECT_EQ(figure_plain(c.v), c.plain) << c.v;
  }
  // Every finite double's text stays short: 17 digits, the sign, the point and "×10⁻³⁰⁸" at
  // most (and the fixed decimals below 1e16).
  for (int e = -308; e <= 308; ++e) {
    for (const double m : {-1.2345678901234567, 9.5}) {
      const double v = m * std::pow(10.0, e);
      EXPECT_LE(characters(figure_fixed(v, 4)), 26u) << v;
      EXPECT_LE(characters(figure_plain(v)), 26u) << v;
    }
  }
}

TEST(VizNumberLabel, TickLabelsWithoutAStep) {
  for (const double step : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_EQ(linear_tick_labels({0.5, 1e300}, step),
              (std::vector<std::string>{"0.5", "1" + kTimes + "10\u00B3\u2070\u2070"}));
  }
  EXPECT_TRUE(linear_tick_labels({}, 1.0).empty());
}

TEST(VizNumberLabel, PowersOfTen) {
  EXPECT_EQ(power_of_ten(0), "10\u2070");
  EXPECT_EQ(power_of_ten(-12), "10\u207B\u00B9\u00B2");
  EXPECT_EQ(power_of_ten(308), "10\u00B3\u2070\u2078");
}

}  // namespace
