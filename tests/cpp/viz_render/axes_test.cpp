#include "viz_render/axes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace kr::viz_render;
using Strings = std::vector<std::string>;

TEST(VizAxes, LinearTickTables) {
  struct Case {
    double lo, hi;
    std::size_t target;
    double min, max;
    Strings labels;
  };
  const Case cases[] = {
      {0, 1, 6, 0, 1, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
      {0, 100, 5, 0, 100, {"0", "20", "40", "60", "80", "100"}},
      {-2.5, 7.3, 6, -4, 8, {"-4", "-2", "0", "2", "4", "6", "8"}},
      {0, 0.037, 5, 0, 0.04, {"0.00", "0.01", "0.02", "0.03", "0.04"}},
      {0.8, 1.2, 3, 0.8, 1.2000000000000002, {"0.8", "1.0", "1.2"}},
      {3, 3, 6, 2, 4, {"2", "3", "4"}},
      {0.5, 0.5, 6, -0.5, 1.5, {"0", "0", "1"}},  // integer labels truncate
      // Targets 0, 1 and 2 ask for one interval over the range.
      {0, 10, 0, 0, 10, {"0", "10"}},
      {0, 10, 2, 0, 10, {"0", "10"}},
      {0, 10, 1, 0, 10, {"0", "10"}},
  };
  for (const Case& c : cases) {
    const Axis a = Axis::auto_linear(c.lo, c.hi, c.target);
    EXPECT_EQ(a.tick_labels, c.labels) << c.lo << " " << c.hi << " " << c.target;
    EXPECT_EQ(a.min, c.min) << c.lo << " " << c.hi;
    EXPECT_EQ(a.max, c.max) << c.lo << " " << c.hi;
    EXPECT_EQ(a.ticks.size(), a.tick_labels.size());
    EXPECT_FALSE(a.log);
    EXPECT_TRUE(a.label.empty());
  }
}

// Labels of axes that run to 1e19 and 1e300 saturated at 9223372036854775807 (every label
// the same past 2^63), and fine or huge steps printed hundreds of digits; past seven digits
// the labels take the exponent form, exact to the step.
TEST(VizAxes, LinearLabelsOfHugeAndTinyValues) {
  struct Case {
    double lo, hi;
    std::size_t target;
    Strings labels;
  };
  const std::string x = "\u00D7";
  const Case cases[] = {
      {0, 1e19, 6, {"0", "2" + x + "10\u00B9\u2078", "4" + x + "10\u00B9\u2078", "6" + x + "10\u00B9\u2078",
                    "8" + x + "10\u00B9\u2078", "1" + x + "10\u00B9\u2079"}},
      {0, 2e19, 5, {"0", "5" + x + "10\u00B9\u2078", "1" + x + "10\u00B9\u2079", "1.5" + x + "10\u00B9\u2079",
                    "2" + x + "10\u00B9\u2079"}},
      {-1e300, 1e300, 5, {"-1" + x + "10\u00B3\u2070\u2070", "-5" + x + "10\u00B2\u2079\u2079", "0",
                          "5" + x + "10\u00B2\u2079\u2079", "1" + x + "10\u00B3\u2070\u2070"}},
      // Digits down to the step, trailing zeros dropped.
      {9.8e18, 1.02e19, 3, {"9.8" + x + "10\u00B9\u2078", "1" + x + "10\u00B9\u2079", "1.02" + x + "10\u00B9\u2079"}},
      {0, 1e7, 6, {"0", "2" + x + "10\u2076", "4" + x + "10\u2076", "6" + x + "10\u2076", "8" + x + "10\u2076",
                   "1" + x + "10\u2077"}},
      {0, 4e-7, 5, {"0", "1" + x + "10\u207B\u2077", "2" + x + "10\u207B\u2077", "3" + x + "10\u207B\u2077",
                    "4" + x + "10\u207B\u2077"}},
      // Small ranges keep their scale.
      {1e-300, 3e-300, 3, {"1" + x + "10\u207B\u00B3\u2070\u2070", "2" + x + "10\u207B\u00B3\u2070\u2070",
                           "3" + x + "10\u207B\u00B3\u2070\u2070"}},
      {0, 1e-16, 3, {"0", "5" + x + "10\u207B\u00B9\u2077", "1" + x + "10\u207B\u00B9\u2076"}},
      // One tick where doubles cannot tell the range's ends apart.
      {1e300, 1e300, 6, {"1" + x + "10\u00B3\u2070\u2070"}},
      // Seven digits stay positional, and so do labels whose exponent form is no shorter.
      {0, 1e6, 6, {"0", "200000", "400000", "600000", "800000", "1000000"}},
      {0, 4.9e-6, 6, {"0.000000", "0.000001", "0.000002", "0.000003", "0.000004", "0.000005"}},
      {12345000, 12346000, 6, {"12345000", "12345200", "12345400", "12345600", "12345800", "12346000"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Axis::auto_linear(c.lo, c.hi, c.target).tick_labels, c.labels) << c.lo << " " << c.hi;
  }
}

// Over magnitudes from 1e-300 to 1e300: every label short, distinct from its neighbours, and
// exact to the step (read back within a hundredth of a step of its tick).
TEST(VizAxes, LinearLabelsReadBackAtEveryMagnitude) {
  const std::vector<std::pair<std::string, std::string>> kSuper = {
      {"\u2070", "0"}, {"\u00B9", "1"}, {"\u00B2", "2"}, {"\u00B3", "3"}, {"\u2074", "4"}, {"\u2075", "5"},
      {"\u2076", "6"}, {"\u2077", "7"}, {"\u2078", "8"}, {"\u2079", "9"}, {"\u207B", "-"}};
  auto read_back = [&](std::string s) {
    const std::size_t times = s.find("\u00D7");
    if (times == std::string::npos) return std::stod(s);
    std::string e = s.substr(times + std::string("\u00D7").size() + 2);  // past "×10"
    for (const auto& [sup, plain] : kSuper) {
      for (std::size_t at; (at = e.find(sup)) != std::string::npos;) e.replace(at, sup.size(), plain);
    }
    return std::stod(s.substr(0, times) + "e" + e);
  };
  for (int e = -300; e <= 300; e += 7) {
    for (const double span : {1.0, 3.7, 0.013}) {
      for (const double offset : {0.0, -0.5, 20.0}) {
        const double lo = offset * std::pow(10.0, e);
        const double hi = lo + span * std::pow(10.0, e);
        const Axis a = Axis::auto_linear(lo, hi, 6);
        ASSERT_GE(a.ticks.size(), 2u) << lo << " " << hi;
        const double step = a.ticks[1] - a.ticks[0];
        for (std::size_t i = 0; i < a.ticks.size(); ++i) {
          const std::string& label = a.tick_labels[i];
          EXPECT_LE(label.size(), 30u) << label;
          EXPECT_NEAR(read_back(label), a.ticks[i], 0.01 * step) << label << " for " << a.ticks[i];
          if (i > 0) EXPECT_NE(label, a.tick_labels[i - 1]) << lo << " " << hi;
        }
      }
    }
  }
}

TEST(VizAxes, LinearMinorTicksAndRepeatedAddition) {
  const Axis a = Axis::auto_linear(0, 1, 6);
  // Repeated addition: the fourth tick is 0.6000000000000001, still labelled 0.6.
  EXPECT_EQ(a.ticks[3], 0.2 + 0.2 + 0.2);
  ASSERT_EQ(a.minor_ticks.size(), 20u);
  EXPECT_NEAR(a.minor_ticks[0], 0.04, 1e-15);
  EXPECT_NEAR(a.minor_ticks[3], 0.16, 1e-15);
  EXPECT_NEAR(a.minor_ticks[4], 0.24, 1e-15);
  for (double m : a.minor_ticks) {
    for (double t : a.ticks) EXPECT_GT(std::fabs(m - t), 0.01 * 0.04);
  }
}

TEST(VizAxes, LinearEndsOnRangesTooFineForDoubles) {
  // Ranges whose step is below the spacing of doubles at their magnitude used to add
  // the step forever; each now returns at once with a bounded tick list.
  const auto start = std::chrono::steady_clock::now();
  struct Case {
    double lo, hi;
    std::size_t target = 6;
  };
  // The last two ask for steps far below the spacing of doubles over ranges of 4e-15 and
  // 2e-14 of their magnitude.
  const Case cases[] = {{1.7e9, 1.7e9 + 1e-6},  {1e15, 1e15 + 0.5},      {-4e14, -4e14 + 0.01},
                        {1e300, 1e300 * (1 + 4e-16)}, {1e15, 1e15 + 4, 10000}, {1e300, 1e300 * (1 + 2e-14), 10000}};
  for (const Case& c : cases) {
    const Axis a = Axis::auto_linear(c.lo, c.hi, c.target);
    EXPECT_LE(a.ticks.size(), 2 * c.target + 8) << c.lo;
    EXPECT_LE(a.minor_ticks.size(), 10 * c.target + 40) << c.lo;
    EXPECT_FALSE(a.ticks.empty()) << c.lo;
    for (std::size_t i = 1; i < a.ticks.size(); ++i) EXPECT_GT(a.ticks[i], a.ticks[i - 1]);
  }
  // Non-finite ends give no ticks instead of a loop.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(Axis::auto_linear(0, inf, 6).ticks.empty());
  EXPECT_TRUE(Axis::auto_linear(std::nan(""), 1, 6).ticks.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(VizAxes, LogTicks) {
  const Axis a = Axis::auto_log(0.002, 50);
  EXPECT_TRUE(a.log);
  EXPECT_EQ(a.min, 0.001);
  EXPECT_EQ(a.max, 100);
  EXPECT_EQ(a.tick_labels, (Strings{"10\u207B\u00B3", "10\u207B\u00B2", "10\u207B\u00B9", "10\u2070", "10\u00B9",
                                    "10\u00B2"}));
  ASSERT_EQ(a.minor_ticks.size(), 40u);
  EXPECT_NEAR(a.minor_ticks.front(), 0.002, 1e-18);
  EXPECT_NEAR(a.minor_ticks.back(), 90, 1e-12);

  const Axis z = Axis::auto_log(0, 10);  // lo clamps to 1e-20
  EXPECT_EQ(z.ticks.size(), 22u);
  EXPECT_EQ(z.tick_labels.front(), "10\u207B\u00B2\u2070");
  EXPECT_EQ(Axis::auto_log(1, 1e12).tick_labels.back(), "10\u00B9\u00B2");

  const Axis r = Axis::auto_log(100, 1);
  EXPECT_TRUE(r.ticks.empty());
  EXPECT_EQ(r.min, 100);
  EXPECT_EQ(r.max, 1);
  // An infinite end does not walk two billion decades.
  const Axis big = Axis::auto_log(1, std::numeric_limits<double>::infinity());
  EXPECT_LE(big.ticks.size(), 800u);
  EXPECT_EQ(big.max, std::numeric_limits<double>::infinity());
}

TEST(VizAxes, ValueMapping) {
  Axis lin = Axis::auto_linear(0, 100, 5);
  EXPECT_DOUBLE_EQ(lin.fraction(25), 0.25);
  Axis lg = Axis::auto_log(1, 100);
  EXPECT_DOUBLE_EQ(lg.fraction(10), 0.5);
  EXPECT_DOUBLE_EQ(lg.fraction(-5), lg.fraction(1e-20));
}

struct Drawn {
  std::vector<svg::Line> lines;
  std::vector<svg::Text> texts;
};

Drawn draw(const Axis& x, const Axis& y, const VizConfig& style, const PlotArea& area = {50, 20, 200, 100}) {
  auto canvas = Canvas::create(300, 200);
  draw_axes(*canvas, area, x, y, style);
  Drawn d;
  for (const SvgElement& e : canvas->elements()) {
    if (const auto* l = std::get_if<svg::Line>(&e.value)) d.lines.push_back(*l);
    if (const auto* t = std::get_if<svg::Text>(&e.value)) d.texts.push_back(*t);
  }
  EXPECT_EQ(d.lines.size() + d.texts.size(), canvas->elements().size());
  return d;
}

std::size_t dashed(const Drawn& d) {
  std::size_t n = 0;
  for (const auto& l : d.lines) n += l.style.dash.has_value();
  return n;
}

TEST(VizAxes, DrawInwardWithGrid) {
  const VizConfig style = korvalis2026();
  Axis x = Axis::auto_linear(0, 100, 5);  // 6 ticks, 20 minor
  Axis y = Axis::auto_linear(0, 1, 6);    // 6 ticks, 20 minor
  x.label = "m";
  y.label = "events";
  const Drawn d = draw(x, y, style);
  // Frame first, exactly as draw_frame.
  ASSERT_GE(d.lines.size(), 4u);
  EXPECT_EQ(std::make_tuple(d.lines[0].x1, d.lines[0].y1, d.lines[0].x2, d.lines[0].y2),
            std::make_tuple(50.0, 20.0, 250.0, 20.0));
  EXPECT_EQ(d.lines[3].x1, 250.0);
  EXPECT_EQ(d.lines[3].style.width, 0.8);
  // First x tick: grid line, bottom tick inward, top tick inward.
  EXPECT_EQ(d.lines[4].style.dash, "3 3");
  EXPECT_EQ(d.lines[4].style.color, Color::hex("#CBD5E1").with_alpha(0.55));
  EXPECT_EQ(std::make_tuple(d.lines[5].y1, d.lines[5].y2), std::make_tuple(120.0, 115.0));
  EXPECT_EQ(std::make_tuple(d.lines[6].y1, d.lines[6].y2), std::make_tuple(20.0, 25.0));
  EXPECT_EQ(dashed(d), 12u);
  EXPECT_EQ(d.lines.size(), 4 + 6 * 3 + 20 + 6 * 3 + 20u);
  ASSERT_EQ(d.texts.size(), 6 + 6 + 2u);
  EXPECT_EQ(d.texts[0].text, "0");
  // Inward ticks: the x tick labels hang below the box of a y tick label centred on the
  // bottom corner (half its height), their glyph tops 0.2 of the ascent above the hanging
  // line, and half a point between.
  const auto zero = FontHandle::embedded()->measure_text(FontFace::Regular, "0", 8.5);
  const double label_y = 120.0 + zero.height / 2.0 + 0.2 * zero.ascent + 0.5;
  EXPECT_EQ(d.texts[0].x, 50.0);
  EXPECT_DOUBLE_EQ(d.texts[0].y, label_y);
  EXPECT_EQ(d.texts[0].baseline, TextBaseline::Hanging);
  EXPECT_EQ(d.texts[6].anchor, TextAnchor::End);
  EXPECT_EQ(d.texts[6].x, 46.0);
  EXPECT_EQ(d.texts[12].text, "m");
  EXPECT_DOUBLE_EQ(d.texts[12].y, label_y - 3.0 + 8.5 + 14);
  EXPECT_EQ(d.texts[13].rotation, -90.0);
  // The upright y title sits 6 points left of the widest y tick label.
  const auto fonts = FontHandle::embedded();
  double widest = 0.0;
  for (std::size_t i = 6; i < 12; ++i) {
    widest = std::fmax(widest, fonts->measure_text(FontFace::Regular, d.texts[i].text, 8.5).width);
  }
  EXPECT_DOUBLE_EQ(d.texts[13].x, 46.0 - widest - 6.0);
  EXPECT_EQ(d.texts[13].y, 70.0);
}

TEST(VizAxes, DrawOutwardWithoutGridAndExtras) {
  VizConfig style = korvalis2026();
  style.axes.tick_direction = "IN";  // only the exact "in" points inward
  style.grid.show = false;
  style.axes.show_top_ticks = false;
  style.axes.show_right_ticks = false;
  Axis x = Axis::auto_linear(0, 100, 5);
  x.label = "m";
  x.tick_labels.resize(2);  // more ticks than labels: the rest are drawn unlabelled
  x.minor_ticks = {};
  Axis y = Axis::auto_linear(0, 1, 6);
  y.minor_ticks = {};
  const Drawn d = draw(x, y, style);
  EXPECT_EQ(dashed(d), 0u);
  EXPECT_EQ(d.lines.size(), 4 + 6 + 6u);
  EXPECT_EQ(std::make_tuple(d.lines[4].y1, d.lines[4].y2), std::make_tuple(120.0, 125.0));
  EXPECT_EQ(d.texts.size(), 2 + 6 + 1u);
  EXPECT_EQ(d.texts[0].y, 128.0);
  EXPECT_EQ(d.texts[2].x, 41.0);
  EXPECT_EQ(d.texts[8].y, 120 + 5 + 8.5 + 14);
}

TEST(VizAxes, TicksNearTheFrameEdge) {
  const VizConfig style = korvalis2026();
  Axis x;
  x.min = 0;
  x.max = 200;
  // On the edge, 0.4 units outside (drawn), 0.6 units outside (skipped).
  x.ticks = {0, -0.4, 200.4, -0.6, 200.6};
  x.tick_labels = {"a", "b", "c", "d", "e"};
  Axis y = x;
  y.ticks.clear();
  y.tick_labels.clear();
  const Drawn d = draw(x, y, style, PlotArea{0, 0, 200, 100});
  Strings labels;
  for (const auto& t : d.texts) labels.push_back(t.text);
  EXPECT_EQ(labels, (Strings{"a", "b", "c"}));
}

}  // namespace
