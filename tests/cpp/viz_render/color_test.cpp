/*
 * Checks reading colours from hex text, writing them as attribute values, looking up palettes by
 * name and mapping a value to a blue-white-red colour. Parsing is lenient about bad digits but
 * strict about length, and an unknown palette name gives the default palette rather than an error.
 */
#include "viz_render/color.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using kr::viz_render::Color;
using kr::viz_render::color_text;
using kr::viz_render::palette_colors;
using kr::viz_render::rdbu_r;

TEST(VizColor, HexTexts) {
  struct Case {
    const char* text;
    Color want;
  };
  const Case cases[] = {
      {"#1D4ED8", {29, 78, 216, 1.0}},
      {"1d4ed8", {29, 78, 216, 1.0}},
      {"#12zz56", {18, 0, 86, 1.0}},     // a non-hexadecimal pair reads 0
      {"#+f-1ab", {15, 0, 171, 1.0}},    // "+f" is 15; "-1" is not unsigned
      {"#11223344", {17, 34, 51, 1.0}},  // the alpha digits are not read
      {"zzzzzz", {0, 0, 0, 1.0}},
  };
  for (const Case& c : cases) {
    const auto got = Color::parse(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Too short, or a multi-byte character within the six: no colour.
  for (const char* bad : {"", "#", "#12345", "12\xC3\xA9" "45"}) EXPECT_FALSE(Color::parse(bad).has_value()) << bad;
}

TEST(VizColor, AttributeText) {
  EXPECT_EQ(color_text({29, 78, 216, 1.0}), "#1d4ed8");
  // An alpha this close to 1 counts as opaque; otherwise the text would be rgba() with 1.000.
  EXPECT_EQ(color_text({29, 78, 216, 1.0 - 5e-7}), "#1d4ed8");
  EXPECT_EQ(color_text({29, 78, 216, 0.55}), "rgba(29,78,216,0.550)");
  EXPECT_EQ(color_text({17, 24, 39, 0.0}), "rgba(17,24,39,0.000)");
  EXPECT_EQ(color_text({17, 24, 39, std::numeric_limits<double>::quiet_NaN()}), "rgba(17,24,39,NaN)");
}

TEST(VizColor, Palettes) {
  EXPECT_EQ(palette_colors("tableau10").size(), 10u);
  EXPECT_EQ(palette_colors("tableau10").front(), Color::hex("#4e79a7"));
  EXPECT_EQ(palette_colors("atlas_zelq").size(), 7u);
  EXPECT_EQ(palette_colors("cms_darnick6").size(), 6u);
  EXPECT_EQ(palette_colors("cms_darnick6").back(), Color::hex("#7a21dd"));
  // Exact names only; everything else, the theme's own "hep2026" included, is the default.
  for (const char* other : {"Tableau10", "CMS_DARNICK6", "hep2026", ""}) {
    const auto p = palette_colors(other);
    // Asserted before p[0] and p[9] are read, which need ten entries.
    ASSERT_EQ(p.size(), 10u) << other;
    EXPECT_EQ(p[0], Color::hex("#4C78A8")) << other;
    EXPECT_EQ(p[9], Color::hex("#BAB0AC")) << other;
  }
}

TEST(VizColor, DivergingMap) {
  struct Case {
    double v;
    Color want;
  };
  // Channels run linearly from white at 0 to the end colours, and values beyond -1 and 1 are
  // clamped. At -0.5, halfway to #2166ac (33, 102, 172), the results 144, 178.5 and 213.5 round to
  // 144, 179 and 214.
  const Case cases[] = {
      {-1.0, Color::hex("#2166ac")}, {0.0, {255, 255, 255, 1.0}},  {1.0, Color::hex("#b2182b")},
      {-0.5, {144, 179, 214, 1.0}},  {0.25, {236, 197, 202, 1.0}}, {2.0, Color::hex("#b2182b")},
      {-3.0, Color::hex("#2166ac")},
  };
  for (const Case& c : cases) EXPECT_EQ(rdbu_r(c.v), c.want) << c.v;
}

}  // namespace
