/*
 * Checks the SVG text and the element list that a Canvas produces. Tests fill a canvas with shapes
 * or drawing helpers, then look at it through elements() and defs(), through write for the text of
 * one element, or through finish_svg for the whole document. The order of calls matters in several
 * of them: a bar may join the path drawn before it, and an element lands in whichever clip is open
 * at the time. Two tests also load the document with pugixml, which shows that it parses as XML
 * and not just that parts of the text match.
 */
#include "viz_render/canvas.hpp"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace kr::viz_render;

// The default size serves the tests whose expected values do not depend on the page size.
Canvas make(double w = 100, double h = 50) {
  auto c = Canvas::create(w, h);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Starts from an empty string, so the result is the text of this one element with its final
// newline.
std::string write(const SvgElement& e) {
  std::string out;
  render_element(out, e);
  return out;
}

// Equals #1d4ed8 (0x1d = 29, 0x4e = 78, 0xd8 = 216). The alpha of 1.0 is what gives the hex form
// in the expected texts; the case with alpha 0.55 is written as rgba().
const Color kBlue{29, 78, 216, 1.0};

TEST(VizCanvas, EmptyDocument) {
  const std::string svg = make(100, 50).finish_svg();
  const std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"50\" viewBox=\"0 0 100 50\" "
                           "font-family=\"Inter, sans-serif\">\n";
  // Has to be an ASSERT: the next check takes the text after the head, and substr throws when the
  // document is shorter than that.
  ASSERT_EQ(svg.substr(0, head.size()), head);
  // No text, no font.
  EXPECT_EQ(svg.substr(head.size()), "<rect x=\"0\" y=\"0\" width=\"100\" height=\"50\" fill=\"white\" />\n</svg>\n");
  EXPECT_EQ(svg.find("<defs>"), std::string::npos);
  // Non-integral sizes in the shortest form.
  EXPECT_NE(make(518.4, 302.4).finish_svg().find("width=\"518.4\" height=\"302.4\" viewBox=\"0 0 518.4 302.4\""),
            std::string::npos);
}

// Compares whole texts, so attribute order, spacing and number of decimals are all fixed here. An
// option that is not set leaves no attribute: the circle has a stroke width of 3 but no stroke
// colour, and gets no stroke-width. A missing fill is the exception and is written as fill="none".
TEST(VizCanvas, ElementTexts) {
  struct Case {
    SvgElement element;
    const char* want;
  };
  // The value 2.005 lies just below itself in binary and prints as 2.00; the font size 12.25 is an
  // exact tie and goes to the even digit, 12.2. An opacity of 0.99995 counts as opaque and is left
  // out, while 0.999 is written. A closed polyline turns into a polygon and drops its dash
  // pattern. In text, double quotes are escaped and apostrophes are not.
  const Case cases[] = {
      {svg::Rect{ShapeStyle{kBlue, std::nullopt, 0, 1.0}, 1, 2.005, -3, 12.5},
       "<rect x=\"1.00\" y=\"2.00\" width=\"-3.00\" height=\"12.50\" fill=\"#1d4ed8\" />\n"},
      {svg::Rect{ShapeStyle{kBlue.with_alpha(0.55), kBlue, 0.5, 0.99995}, 0, 0, 1, 1},
       "<rect x=\"0.00\" y=\"0.00\" width=\"1.00\" height=\"1.00\" fill=\"rgba(29,78,216,0.550)\" stroke=\"#1d4ed8\" "
       "stroke-width=\"0.50\" />\n"},
      {svg::Circle{ShapeStyle{std::nullopt, std::nullopt, 3, 0.999}, 1, 2, 3},
       "<circle cx=\"1.00\" cy=\"2.00\" r=\"3.00\" fill=\"none\" opacity=\"0.999\" />\n"},
      {svg::Line{LineStyle{std::string("4,3"), kBlue, 1.5}, 0, 1, 2, 3},
       "<line x1=\"0.00\" y1=\"1.00\" x2=\"2.00\" y2=\"3.00\" stroke=\"#1d4ed8\" stroke-width=\"1.50\" "
       "stroke-dasharray=\"4,3\" />\n"},
      {svg::Polyline{{{1, 2}, {3, 4}}, LineStyle{std::string("2 2"), kBlue, 1}, false},
       "<polyline points=\"1.00,2.00 3.00,4.00\" fill=\"none\" stroke=\"#1d4ed8\" stroke-width=\"1.00\" "
       "stroke-dasharray=\"2 2\" />\n"},
      {svg::Polyline{{{1, 2}, {3, 4}}, LineStyle{std::string("2 2"), kBlue, 1}, true},
       "<polygon points=\"1.00,2.00 3.00,4.00\" fill=\"none\" stroke=\"#1d4ed8\" stroke-width=\"1.00\" />\n"},
      {svg::Polyline{{}, LineStyle{std::nullopt, kBlue, 1}, false},
       "<polyline points=\"\" fill=\"none\" stroke=\"#1d4ed8\" stroke-width=\"1.00\" />\n"},
      {svg::Path{ShapeStyle{kBlue, std::nullopt, 0, 1}, "M0,0 L1,1Z"},
       "<path d=\"M0,0 L1,1Z\" fill=\"#1d4ed8\" />\n"},
      {svg::Text{-90.0, "a<b & \"c\" 'd'", kBlue, 11, TextAnchor::Middle, TextBaseline::Auto, true, true, 12, 150},
       "<text x=\"12.00\" y=\"150.00\" font-size=\"11.0\" fill=\"#1d4ed8\" "
       "text-anchor=\"middle\" font-weight=\"bold\" font-style=\"italic\" "
       "transform=\"rotate(-90.0,12.00,150.00)\">a&lt;b &amp; &quot;c&quot; 'd'</text>\n"},
      {svg::Text{std::nullopt, "x", kBlue, 12.25, TextAnchor::Start, TextBaseline::Hanging, false, false, 0, 0},
       "<text x=\"0.00\" y=\"0.00\" font-size=\"12.2\" fill=\"#1d4ed8\" "
       "dominant-baseline=\"hanging\">x</text>\n"},
      {svg::Group{{svg::Raw{"<x/>"}}, std::string("translate(1,2)"), std::string("clip0")},
       "<g transform=\"translate(1,2)\" clip-path=\"url(#clip0)\">\n<x/>\n</g>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(write(c.element), c.want);
}

TEST(VizCanvas, ControlCharactersInTextsBecomeReplacementCharacters) {
  // The literals are split after each hex escape because "\x01b" would read b as a further hex
  // digit. EF BF BF encodes U+FFFF, which XML does not allow, and the final C3 starts a two-byte
  // character that never ends.
  const std::string text = std::string("a\x01" "b\x1f" "c\td\ne") + "\xEF\xBF\xBF" + "\xC3";
  const std::string out = write(svg::Text{std::nullopt, text, kBlue, 10, TextAnchor::Start, TextBaseline::Auto,
                                          false, false, 0, 0});
  // EF BF BD is U+FFFD. Each of the four bad characters becomes exactly one of them, while tab and
  // newline stay, as XML permits both.
  EXPECT_NE(out.find(">a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\td\ne\xEF\xBF\xBD\xEF\xBF\xBD</text>"), std::string::npos)
      << out;
  auto canvas = make();
  // The explicit length of 8 keeps the zero byte and the text after it; built from the pointer
  // alone, the string would end at "nul".
  canvas.push(svg::Text{std::nullopt, std::string("nul\0here", 8), kBlue, 10, TextAnchor::Start,
                        TextBaseline::Auto, false, false, 0, 0});
  pugi::xml_document doc;
  // load_string reads up to the first zero byte, so a zero left in the output would cut off the
  // closing tags and fail the parse.
  EXPECT_TRUE(doc.load_string(canvas.finish_svg().c_str()));
}

TEST(VizCanvas, Markers) {
  auto c = make();
  // The three calls give the three looks of a marker: plain fill, fill with a 0.5 outline in the
  // same colour, and white fill with a 1.0 outline.
  c.marker(MarkerStyle{kBlue, 3, 3, false}, 1, 2);
  c.marker(MarkerStyle{kBlue, 3, 0, true}, 1, 2);
  c.marker(MarkerStyle{kBlue, 3, 0, false}, 1, 2);
  ASSERT_EQ(c.elements().size(), 3u);
  EXPECT_EQ(write(c.elements()[0]), "<circle cx=\"1.00\" cy=\"2.00\" r=\"3.00\" fill=\"#1d4ed8\" />\n");
  EXPECT_EQ(write(c.elements()[1]),
            "<circle cx=\"1.00\" cy=\"2.00\" r=\"3.00\" fill=\"#1d4ed8\" stroke=\"#1d4ed8\" stroke-width=\"0.50\" />\n");
  EXPECT_EQ(write(c.elements()[2]),
            "<circle cx=\"1.00\" cy=\"2.00\" r=\"3.00\" fill=\"#ffffff\" stroke=\"#1d4ed8\" stroke-width=\"1.00\" />\n");
}

TEST(VizCanvas, ErrorBarsAndBands) {
  // The dash matters: dashed bars are pushed as separate lines, which this test can index, whereas
  // solid ones are gathered into paths.
  const LineStyle s{std::string("1 1"), kBlue, 1};
  auto c = make();
  // A cap size of 0 draws the stem alone, so one element.
  c.error_bar(s, 5, 1, 9, 0);
  EXPECT_EQ(c.elements().size(), 1u);
  // Adds a stem and two caps as elements 1 to 3. The cap size is the full length, centred on the
  // bar: 5 - 3/2 = 3.5 to 5 + 3/2 = 6.5.
  c.error_bar(s, 5, 1, 9, 3);
  ASSERT_EQ(c.elements().size(), 4u);
  const auto& cap = std::get<svg::Line>(c.elements()[2].value);
  EXPECT_EQ(std::make_tuple(cap.x1, cap.y1, cap.x2, cap.y2), std::make_tuple(3.5, 1.0, 6.5, 1.0));
  EXPECT_EQ(cap.style.dash, "1 1");
  // Adds elements 4 to 6; the last is the cap at the far end, x = 9, running from 5 - 1 to 5 + 1
  // in y.
  c.error_bar_h(s, 1, 9, 5, 2);
  const auto& hcap = std::get<svg::Line>(c.elements()[6].value);
  EXPECT_EQ(std::make_tuple(hcap.x1, hcap.y1, hcap.x2, hcap.y2), std::make_tuple(9.0, 4.0, 9.0, 6.0));

  auto b = make();
  // One point spans no area, so nothing is pushed.
  b.fill_between({10}, {8}, {5}, ShapeStyle{});
  EXPECT_TRUE(b.elements().empty());
  b.fill_between({10, 20}, {8, 9}, {5, 6}, ShapeStyle{kBlue, std::nullopt, 0, 1});
  ASSERT_EQ(b.elements().size(), 1u);
  // The outline runs forward along the second y list (5, 6) and returns along the first (9, 8)
  // before it closes.
  EXPECT_EQ(std::get<svg::Path>(b.elements()[0].value).d, "M10.00,5.00 L20.00,6.00 L20.00,9.00 L10.00,8.00Z");
  // A short y list closes the area over the common length.
  b.fill_between({10, 20, 30}, {8, 9}, {5, 6, 7}, ShapeStyle{});
  EXPECT_EQ(std::get<svg::Path>(b.elements()[1].value).d, "M10.00,5.00 L20.00,6.00 L20.00,9.00 L10.00,8.00Z");
}

TEST(VizCanvas, SolidErrorBarsInOneStyleShareAPath) {
  const LineStyle s{std::nullopt, kBlue, 1};
  auto c = make();
  c.error_bar_h(s, 1, 9, 5, 2);
  c.error_bar(s, 4, 1, 7.25, 3);
  c.error_bar_h(LineStyle{std::nullopt, kBlue, 2}, 1, 9, 5, 2);  // another width: a path of its own
  c.error_bar_h(s, 1, std::nan(""), 5, 2);                       // a gap: the lines that are numbers
  // Four bars leave three elements: the first two share a path, the wider one has its own, and the
  // bar with a NaN end keeps just its cap at x = 1, as a Line.
  ASSERT_EQ(c.elements().size(), 3u);
  const auto& bars = std::get<svg::Path>(c.elements()[0].value);
  // Stem first, then the two caps, for each bar in drawing order. The vertical bar at x = 4 with
  // cap 3 gives M4 1V7.25 and caps from 2.5 to 5.5. Numbers here take the short form, not two
  // decimals.
  EXPECT_EQ(bars.d, "M1 5H9M1 4V6M9 4V6M4 1V7.25M2.5 1H5.5M2.5 7.25H5.5");
  EXPECT_EQ(bars.style.stroke, kBlue);
  EXPECT_FALSE(bars.style.fill);
  EXPECT_EQ(std::get<svg::Path>(c.elements()[1].value).d, "M1 5H9M1 4V6M9 4V6");
  EXPECT_EQ(std::get<svg::Line>(c.elements()[2].value).x1, 1.0);  // the cap at the end that is a number
  // Bars inside a clip opened after them start a path of their own.
  auto d = make();
  d.error_bar_h(s, 1, 9, 5, 2);
  d.push_clip(0, 0, 10, 10);
  d.error_bar_h(s, 1, 9, 5, 2);
  d.pop_clip();
  ASSERT_EQ(d.elements().size(), 2u);
  EXPECT_EQ(std::get<svg::Path>(d.elements()[0].value).d, "M1 5H9M1 4V6M9 4V6");
  EXPECT_EQ(std::get<svg::Group>(d.elements()[1].value).children.size(), 1u);
}

TEST(VizCanvas, FontsLeftOutWhileAskedOnThisThread) {
  auto c = make();
  c.push(svg::Text{std::nullopt, "x", kBlue, 10, TextAnchor::Start, TextBaseline::Auto, false, false, 0, 10});
  EXPECT_NE(c.finish_svg().find("@font-face"), std::string::npos);
  {
    // Needs a name: the effect lasts as long as the object, and an unnamed temporary would be gone
    // before finish_svg runs. After the block the same canvas embeds its font again.
    const SvgFontsLeftOut no_fonts;
    EXPECT_EQ(c.finish_svg().find("<style>"), std::string::npos);
  }
  EXPECT_NE(c.finish_svg().find("@font-face"), std::string::npos);
}

TEST(VizCanvas, HatchAndClipDefinitions) {
  auto c = make();
  // The two calls differ only in spacing. Each adds its own definition, even under the same id.
  c.hatch_rect("h", kBlue, 1, 2, 14, 8, 4);
  c.hatch_rect("h", kBlue, 1, 2, 14, 8, 4.5);
  EXPECT_EQ(c.push_clip(0, 0, 10, 20), "clip0");
  EXPECT_EQ(c.push_clip(1, 1, 10, 20), "clip1");
  c.pop_clip();
  c.pop_clip();
  c.pop_clip();  // nothing left: no effect
  // Numbering goes on after the pops, so an id is not given out twice on one canvas.
  EXPECT_EQ(c.push_clip(0, 0, 1, 1), "clip2");
  ASSERT_EQ(c.defs().size(), 5u);
  EXPECT_EQ(c.defs()[0],
            "<pattern id=\"h\" patternUnits=\"userSpaceOnUse\" width=\"4\" height=\"4\" patternTransform=\"rotate(45)\">"
            "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"4\" stroke=\"#1d4ed8\" stroke-width=\"0.8\"/></pattern>");
  EXPECT_NE(c.defs()[1].find("width=\"4.5\""), std::string::npos);
  EXPECT_EQ(c.defs()[2], "<clipPath id=\"clip0\"><rect x=\"0.00\" y=\"0.00\" width=\"10.00\" height=\"20.00\" /></clipPath>");
  // Two rects per hatch, one with no fill and one with the pattern. The clips add nothing here
  // because nothing was drawn inside them.
  ASSERT_EQ(c.elements().size(), 4u);
  EXPECT_EQ(write(c.elements()[0]), "<rect x=\"1.00\" y=\"2.00\" width=\"14.00\" height=\"8.00\" fill=\"none\" />\n");
  EXPECT_EQ(write(c.elements()[1]), "<rect x=\"1.00\" y=\"2.00\" width=\"14.00\" height=\"8.00\" fill=\"url(#h)\" />\n");
  // The clip2 clip is still open at this point, and the document is complete all the same.
  const std::string svg = c.finish_svg();
  EXPECT_NE(svg.find("\">\n<defs>\n<pattern id=\"h\""), std::string::npos);
  EXPECT_NE(svg.find("</clipPath>\n</defs>\n<rect x=\"0\""), std::string::npos);
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(svg.c_str()));
}

TEST(VizCanvas, ClipHoldsWhatIsDrawnInsideIt) {
  auto c = make();
  c.hatch_rect("h", kBlue, 1, 2, 14, 8, 4);
  const std::string outer = c.push_clip(0, 0, 10, 20);
  c.push(svg::Line{LineStyle{std::nullopt, kBlue, 1.0}, 0, 0, 100, 100});
  const std::string inner = c.push_clip(2, 2, 5, 5);
  c.push(svg::Line{LineStyle{std::nullopt, kBlue, 1.0}, 0, 100, 100, 0});
  c.pop_clip();
  c.pop_clip();
  c.push(svg::Line{LineStyle{std::nullopt, kBlue, 1.0}, 5, 5, 6, 6});
  ASSERT_EQ(c.elements().size(), 4u);  // two hatch rects, the outer group, the last line
  const auto* group = std::get_if<svg::Group>(&c.elements()[2].value);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->clip_path, outer);
  // Children keep drawing order: the first line, then the inner clip as a group within the group.
  ASSERT_EQ(group->children.size(), 2u);
  const auto* nested = std::get_if<svg::Group>(&group->children[1].value);
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->clip_path, inner);
  EXPECT_EQ(nested->children.size(), 1u);
  EXPECT_NE(write(c.elements()[2]).find("<g clip-path=\"url(#clip0)\">"), std::string::npos);
}

TEST(VizCanvas, NumberFormats) {
  EXPECT_EQ(fmt2(0.125), "0.12");  // ties to even on the exact binary value
  EXPECT_EQ(fmt2(0.375), "0.38");
  EXPECT_EQ(fmt2(2.675), "2.67");  // 2.67499999... in binary
  // fmt2 keeps the sign of a value that rounds to zero, while fmt_trim below gives a plain 0.
  EXPECT_EQ(fmt2(-0.001), "-0.00");
  EXPECT_EQ(fmt_trim(45.0), "45");
  EXPECT_EQ(fmt_trim(43.5), "43.5");
  EXPECT_EQ(fmt_trim(2.675), "2.67");
  EXPECT_EQ(fmt_trim(-0.001), "0");
  EXPECT_EQ(fmt_trim(-1.25), "-1.25");
  EXPECT_EQ(fmt2(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(fmt_short(518.4), "518.4");
  EXPECT_EQ(fmt_short(800.0), "800");
  // fmt_short writes large values out in full, with no exponent.
  EXPECT_EQ(fmt_short(1e21), "1000000000000000000000");
}

}  // namespace
