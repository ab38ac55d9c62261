/*
 * Checks the experiment header drawn above the plot area and the legend box drawn inside its top
 * right corner. Both are drawn on a real canvas and then read back as elements, so the tests
 * compare positions and sizes rather than SVG text. Expected widths come from the canvas's own
 * font, which keeps them in step with the drawing code.
 */
#include "viz_render/legend.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

namespace {

using namespace kr::viz_render;

// Left 50, top 40, width 400, height 200, so the right edge that the header and legend align to is
// x = 450.
const PlotArea kArea{50, 40, 400, 200};

// Keeps drawing order and looks only at top-level elements, not inside groups. It returns copies
// because the Variants test passes a temporary canvas, which need not live on while the loop runs.
std::vector<svg::Text> texts(const Canvas& c) {
  std::vector<svg::Text> out;
  for (const SvgElement& e : c.elements()) {
    if (const auto* t = std::get_if<svg::Text>(&e.value)) out.push_back(*t);
  }
  return out;
}

Canvas header(const VizConfig& style) {
  auto c = Canvas::create(500, 300);
  draw_experiment_header(*c, kArea, style);
  return std::move(*c);
}

TEST(VizHeader, DefaultTheme) {
  const VizConfig style = korvalis2026();
  const Canvas c = header(style);
  const auto t = texts(c);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].text, "KORVALIS");
  EXPECT_TRUE(t[0].bold);
  EXPECT_DOUBLE_EQ(t[0].size, 14.3);
  // That is x = 58, 2% of the width in from the left edge, and y = 34, 6 above the area's top.
  EXPECT_EQ(std::make_tuple(t[0].x, t[0].y), std::make_tuple(50 + 0.02 * 400, 34.0));
  EXPECT_EQ(t[1].text, "Internal");
  EXPECT_TRUE(t[1].italic);
  // Measured at the product 1.3 * 11.0 because the check that follows is exact: the status starts
  // 5 after the end of the name.
  const double w1 = c.font().measure_text(FontFace::Bold, "KORVALIS", 1.3 * 11.0).width;
  EXPECT_EQ(t[1].x, 50 + 0.02 * 400 + w1 + 5);
  EXPECT_EQ(t[2].text, "\u221As = 13.6 TeV, 140 fb\u207B\u00B9");
  EXPECT_EQ(t[2].anchor, TextAnchor::End);
  EXPECT_EQ(t[2].color, Color::hex("#505050"));
  EXPECT_EQ(t[2].x, 450.0);
  std::string out;
  render_element(out, t[1]);
  EXPECT_NE(out.find("font-size=\"12.2\""), std::string::npos);
}

TEST(VizHeader, Variants) {
  struct Case {
    const char* name;
    const char* status;
    double sqrt_s, lumi;
    std::vector<std::string> want;
  };
  const double nan = std::nan("");
  // An empty name suppresses the whole header, status and numbers included. Otherwise each part
  // drops out alone: an empty status, or an energy or luminosity that is zero, negative or NaN.
  // With both numbers gone, the text on the right is not drawn at all.
  const std::vector<Case> cases = {
      {"", "Internal", 13.6, 140, {}},
      {"X", "", 13.6, 140, {"X", "\u221As = 13.6 TeV, 140 fb\u207B\u00B9"}},
      {"X", "S", 0, 140, {"X", "S", "140 fb\u207B\u00B9"}},
      {"X", "S", 13, -1, {"X", "S", "\u221As = 13 TeV"}},
      {"X", "S", 13.0001, nan, {"X", "S", "\u221As = 13.0001 TeV"}},
      {"X", "S", nan, 0, {"X", "S"}},
  };
  for (const Case& c : cases) {
    VizConfig style = korvalis2026();
    style.experiment = ExperimentConfig{c.name, c.status, c.sqrt_s, c.lumi};
    std::vector<std::string> got;
    for (const auto& t : texts(header(style))) got.push_back(t.text);
    EXPECT_EQ(got, c.want) << c.name << "/" << c.status << "/" << c.sqrt_s;
  }
}

TEST(VizLegend, BoxAndRows) {
  auto c = Canvas::create(500, 300);
  // With no entries not even the background box is drawn.
  draw_legend(*c, kArea, {}, 10);
  EXPECT_TRUE(c->elements().empty());
  draw_legend(*c, kArea,
              {{"", LegendEntry::Hatch{Color::hex("#ff0000")}},
               {"", LegendEntry::Line{Color::hex("#00ff00"), std::nullopt}},
               {"", LegendEntry::Hatch{Color::hex("#0000ff")}},
               {"", LegendEntry::Line{Color::hex("#000000"), std::string("6 3")}},
               {"", LegendEntry::Marker{Color::hex("#123456")}},
               {"", LegendEntry::Box{Color::hex("#abcdef")}}},
              10);
  const auto& box = std::get<svg::Rect>(c->elements()[0].value);
  // 26 up to the label plus 6 after it.
  EXPECT_EQ(box.width, 32.0);  // empty labels
  // Six rows of 14 plus 6 above and below, 96 in all.
  EXPECT_EQ(box.height, 6 * 14 + 12.0);
  EXPECT_EQ(box.x, 50 + 400 - 32 - 5.0);
  EXPECT_EQ(box.y, 45.0);
  EXPECT_EQ(box.style.fill, Color(255, 255, 255, 0.9));
  ASSERT_EQ(c->defs().size(), 2u);
  // The number in the id is the row of the entry, not a count of hatches: the line in row 1 makes
  // the second hatch number 2.
  EXPECT_EQ(c->defs()[0].find("<pattern id=\"legend_hatch_0\""), 0u);
  EXPECT_EQ(c->defs()[1].find("<pattern id=\"legend_hatch_2\""), 0u);
  std::vector<svg::Line> lines;
  for (const SvgElement& e : c->elements()) {
    if (const auto* l = std::get_if<svg::Line>(&e.value)) lines.push_back(*l);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FALSE(lines[0].style.dash.has_value());
  EXPECT_EQ(lines[1].style.dash, "6 3");
  // The middle of row 3: box top 45, padding 6, three rows of 14, then half a row, which gives
  // 100.
  EXPECT_EQ(lines[1].y1, 45 + 6 + 3 * 14 + 7.0);
  const auto t = texts(*c);
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0].baseline, TextBaseline::Central);
  EXPECT_DOUBLE_EQ(t[0].size, 8.5);
  EXPECT_EQ(t[0].x, box.x + 26);
}

TEST(VizLegend, SizedToTheLongestLabel) {
  auto c = Canvas::create(500, 300);
  draw_legend(*c, kArea, {{"Observed", LegendEntry::Marker{Color{}}}, {"Expected (median)", LegendEntry::Box{Color{}}}},
              10);
  const auto& box = std::get<svg::Rect>(c->elements()[0].value);
  // The widest label sets the width for all rows, measured at 8.5, the size the labels are drawn
  // in.
  EXPECT_EQ(box.width, c->font().measure_text(FontFace::Regular, "Expected (median)", 8.5).width + 32);
  EXPECT_EQ(box.height, 2 * 14 + 12.0);
}

}  // namespace
