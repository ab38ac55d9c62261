#include "viz_render/font.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kr::viz_render;

const FontHandle& fonts() {
  static const FontHandle handle = std::move(*FontHandle::embedded());
  return handle;
}

// Font units to points: Inter has 2048 units per em.
double scale(double size) { return size / 2048.0; }

TEST(VizFont, MeasureText) {
  const FontHandle& f = fonts();
  const TextMetrics empty = f.measure_text(FontFace::Regular, "", 10);
  EXPECT_EQ(empty.width, 0.0);
  EXPECT_DOUBLE_EQ(empty.height, (1984.0 + 494.0) * scale(10));
  EXPECT_DOUBLE_EQ(empty.ascent, 1984.0 * scale(10));

  EXPECT_DOUBLE_EQ(f.measure_text(FontFace::Regular, "A", 10).width, 1413.0 * scale(10));
  // Pair kerning from the font's GPOS table: "AV" is 140 units narrower than its advances
  // (the Python tests read the adjustment from the table with fontTools).
  EXPECT_DOUBLE_EQ(f.measure_text(FontFace::Regular, "AV", 10).width, (2 * 1413.0 - 140.0) * scale(10));
  // A combining mark adds no width to its base letter.
  EXPECT_DOUBLE_EQ(f.measure_text(FontFace::Regular, "\xCE\xB8\xCC\x82", 10).width,
                   f.measure_text(FontFace::Regular, "\xCE\xB8", 10).width);
  // Characters outside the faces measure as the missing glyph (1344 units).
  const double missing = 1344.0 * scale(10);
  EXPECT_DOUBLE_EQ(f.measure_text(FontFace::Regular, "\xE6\xBC\xA2", 10).width, missing);
  EXPECT_DOUBLE_EQ(f.measure_text(FontFace::Regular, "\xF0\x9F\x98\x80", 10).width, missing);
  // The faces differ: bold is wider.
  EXPECT_GT(f.measure_text(FontFace::Bold, "KORVALIS", 14.3).width,
            f.measure_text(FontFace::Regular, "KORVALIS", 14.3).width);
}

TEST(VizFont, StyleBlock) {
  EXPECT_EQ(svg_font_style({"", "", ""}), "");
  const std::string style = svg_font_style({"Fit \xCE\xBC = 1.2", "", "Internal"});
  EXPECT_EQ(style.rfind("<style>\n@font-face {\n  font-family: 'Inter';\n  font-weight: 400;\n  font-style: normal;\n"
                        "  src: url('data:font/ttf;base64,AAEAAA",
                        0),
            0u);
  EXPECT_TRUE(style.ends_with("') format('truetype');\n}\n</style>"));
  std::vector<std::string> order;
  for (std::size_t at = style.find("font-weight: "); at != std::string::npos; at = style.find("font-weight: ", at + 1)) {
    const std::size_t st = style.find("font-style: ", at);
    order.push_back(style.substr(at + 13, 3) + " " + style.substr(st + 12, style.find(';', st) - st - 12));
  }
  // Only the faces used, in the order regular, bold, italic.
  EXPECT_EQ(order, (std::vector<std::string>{"400 normal", "400 italic"}));
  // Standard alphabet with padding, no line breaks inside the data, and a small part of
  // the whole face.
  const std::size_t b = style.find("base64,") + 7;
  const std::string data = style.substr(b, style.find('\'', b) - b);
  EXPECT_EQ(data.size() % 4, 0u);
  EXPECT_EQ(data.find('\n'), std::string::npos);
  EXPECT_LT(data.size(), font_file(FontFace::Regular).size() / 5);
}

}  // namespace
