/*
 * Checks how a YAML style is laid over the default theme to give a VizConfig, and which texts are
 * refused. Accepted styles go through ok and refused ones through err, so each test deals with
 * either a config or a message. Together the tables fix the reading rules: unknown keys are
 * skipped, but a known key with a value of the wrong type, or given twice in one section, is an
 * error.
 */
#include "viz_render/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

using namespace kr::viz_render;

// On failure this records the YAML with its message and returns an empty config, so the other
// cases in a table still run.
VizConfig ok(const std::string& yaml) {
  auto r = resolve_config(yaml);
  EXPECT_TRUE(r.has_value()) << yaml << "\n-> " << (r ? "" : r.error().display());
  return r ? *r : VizConfig{};
}

// When the YAML is accepted by mistake, the empty string returned makes the caller's search for a
// message fail too, and no error is read from a result that has none. Refusals must be of kind
// Config, whatever the reason.
std::string err(const std::string& yaml) {
  auto r = resolve_config(yaml);
  EXPECT_FALSE(r.has_value()) << yaml;
  if (r) return "";
  EXPECT_EQ(r.error().kind, RenderErrorKind::Config);
  return r.error().display();
}

// Compares selected fields, not the whole config. A change to one that is not listed, such as
// pulls.max_nps, does not show here, so a test that depends on such a field has to check it
// directly.
bool is_default(const VizConfig& c) {
  const VizConfig d = korvalis2026();
  return c.theme == d.theme && c.figure.width == d.figure.width && c.font.tick_size == d.font.tick_size &&
         c.axes.tick_direction == d.axes.tick_direction && c.grid.color == d.grid.color &&
         c.experiment.name == d.experiment.name && c.colors.signal == d.colors.signal && c.palette == d.palette &&
         c.output.dpi == d.output.dpi && c.distributions.ratio_y_range == d.distributions.ratio_y_range &&
         c.ranking.poi_label == d.ranking.poi_label && !c.ranking.top_n && c.corr.cmap == d.corr.cmap &&
         c.sample_colors.empty() && c.channels.empty();
}

TEST(VizConfig, DefaultTheme) {
  const VizConfig d = korvalis2026();
  EXPECT_EQ(d.theme, "korvalis2026");
  EXPECT_EQ(d.figure.width, 518.4);
  EXPECT_EQ(d.figure.height, 302.4);
  EXPECT_EQ(d.grid.color, (Color{0xCB, 0xD5, 0xE1, 1.0}));
  // Greek small mu, U+03BC. The micro sign U+00B5 looks alike but would not compare equal.
  EXPECT_EQ(d.ranking.poi_label, "\u03BC");
  EXPECT_EQ(d.output.dpi, 220u);
  EXPECT_EQ(d.palette, "hep2026");
  // No style at all gives the same result as an empty one.
  EXPECT_TRUE(is_default(*resolve_config(std::nullopt)));
}

TEST(VizConfig, EmptyStylesGiveTheDefaultTheme) {
  // A section with nothing after its colon counts as empty and keeps its defaults. That differs
  // from an explicit null: "figure: ~" is refused in the Errors test.
  for (const char* text : {"", "   \n", "# only a comment\n", "---\n", "---", "unknown: [1, {a: b}]\n",
                           "grid:\n", "grid: {}\n", "grid: {colour: red, nested: {a: [1, 2]}}\n", "figure:\n"}) {
    EXPECT_TRUE(is_default(ok(text))) << text;
  }
}

TEST(VizConfig, KeysLaidOverTheTheme) {
  struct Case {
    const char* yaml;
    std::function<bool(const VizConfig&)> check;
  };
  // The theme key is just stored: any name keeps the default sizes. Plain 2026 is accepted where a
  // string is expected, and a misspelt key such as widht is ignored. Integers may be hexadecimal
  // (0x12C = 256 + 32 + 12 = 300), binary (0b11 = 3) or carry a plus sign, and 4294967295 is the
  // largest value a u32 holds. In sample_colors, a map with free keys, a repeated key is allowed
  // and the last one wins.
  const Case cases[] = {
      {"theme: anything\n", [](const VizConfig& c) { return c.theme == "anything" && c.figure.width == 518.4; }},
      {"theme: 2026\n", [](const VizConfig& c) { return c.theme == "2026"; }},
      {"figure: {width: 800}\n", [](const VizConfig& c) { return c.figure.width == 800 && c.figure.height == 302.4; }},
      {"figure: {widht: 1}\n", [](const VizConfig& c) { return c.figure.width == 518.4; }},
      {"font:\n  size: 12\n", [](const VizConfig& c) { return c.font.size == 12 && c.font.label_size == 11; }},
      {"axes: {tick_direction: out}\ncolors: {signal: '#ff0000'}\n",
       [](const VizConfig& c) {
         // Setting one key in a section leaves its neighbours, and the other colours, at the
         // theme's values.
         return c.axes.tick_direction == "out" && c.axes.tick_length == 5 && c.axes.show_top_ticks &&
                c.colors.signal == Color{255, 0, 0, 1.0} && c.colors.observed == Color::hex("#111827");
       }},
      {"axes: {show_top_ticks: False, show_right_ticks: FALSE}\n",
       [](const VizConfig& c) { return !c.axes.show_top_ticks && !c.axes.show_right_ticks; }},
      {"grid: {color: zzzzzz}\n", [](const VizConfig& c) { return c.grid.color == Color{0, 0, 0, 1.0}; }},
      {"experiment:\n  name: 2026\n  status:\n",
       [](const VizConfig& c) { return c.experiment.name == "2026" && c.experiment.status.empty(); }},
      {"experiment: {sqrt_s_tev: .inf, lumi_fb_inv: -.Inf}\n",
       [](const VizConfig& c) { return std::isinf(c.experiment.sqrt_s_tev) && c.experiment.lumi_fb_inv < 0; }},
      {"experiment: {sqrt_s_tev: .nan, lumi_fb_inv: 1e3}\n",
       [](const VizConfig& c) { return std::isnan(c.experiment.sqrt_s_tev) && c.experiment.lumi_fb_inv == 1000; }},
      {"experiment:\n  sqrt_s_tev: !!float |\n    7.5\n", [](const VizConfig& c) { return c.experiment.sqrt_s_tev == 7.5; }},
      {"palette: cms_darnick6\n", [](const VizConfig& c) { return c.palette == "cms_darnick6"; }},
      {"output: {dpi: 0x12C}\n", [](const VizConfig& c) { return c.output.dpi == 300; }},
      {"output: {dpi: +300, format: png}\n", [](const VizConfig& c) { return c.output.dpi == 300 && c.output.format == "png"; }},
      {"output: {dpi: 4294967295}\n", [](const VizConfig& c) { return c.output.dpi == 4294967295u; }},
      {"ranking: {top_n: ~}\n", [](const VizConfig& c) { return !c.ranking.top_n; }},
      {"ranking: {top_n: null, poi_label: r}\n", [](const VizConfig& c) { return !c.ranking.top_n && c.ranking.poi_label == "r"; }},
      {"ranking:\n  top_n:\n", [](const VizConfig& c) { return !c.ranking.top_n; }},
      {"ranking: {top_n: 5}\npulls: {max_nps: 0b11}\n",
       [](const VizConfig& c) { return c.ranking.top_n == 5u && c.pulls.max_nps == 3u; }},
      {"distributions: {ratio_y_range: [0.8, 1.2], show_mc_band: false}\n",
       [](const VizConfig& c) {
         return c.distributions.ratio_y_range == std::make_pair(0.8, 1.2) && !c.distributions.show_mc_band;
       }},
      {"sample_colors: {ttbar: '#ff0000', ttbar: '#00ff00'}\n",
       [](const VizConfig& c) { return c.sample_colors.size() == 1 && c.sample_colors.at("ttbar") == Color{0, 255, 0, 1.0}; }},
      {"channels:\n  SR: {blinded: true}\n  CR:\n",
       [](const VizConfig& c) { return c.channels.at("SR").blinded && !c.channels.at("CR").blinded; }},
      {"anchor: &a {width: 640}\nfigure: *a\n", [](const VizConfig& c) { return c.figure.width == 640; }},
      {"corr: {order: x, cmap: y}\n", [](const VizConfig& c) { return c.corr.order == "x" && c.corr.cmap == "y"; }},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.check(ok(c.yaml))) << c.yaml;
}

TEST(VizConfig, Errors) {
  struct Case {
    const char* yaml;
    const char* want;  // a part of the message
  };
  // Quoting decides the type: '400' and 'true' are strings and are not converted. Number forms
  // depend on the field: 0x10 is refused for a float although dpi takes hexadecimal, and infinity
  // needs its leading dot. A leading zero (0300) is refused for dpi. 4294967296 is one above the
  // u32 range, and the 20-digit number is refused as well. Column 17 in the width case is the
  // opening quote of '400', counted from 1. The last two cases check only the prefix.
  const Case cases[] = {
      {"null\n", "config error: invalid type: unit value, expected struct VizConfig"},
      {"[]\n", "invalid type: sequence, expected struct VizConfig"},
      {"figure: ~\n", "invalid type: unit value, expected struct FigureConfig"},
      {"figure: ''\n", "invalid type: string \"\", expected struct FigureConfig"},
      {"figure: 3\n", "invalid type: integer `3`, expected struct FigureConfig"},
      {"axes: {}\naxes: {}\n", "duplicate field `axes`"},
      {"axes: {tick_length: 1, tick_length: 2}\n", "duplicate field `tick_length`"},
      {"figure: {width: 1, width: 2}\n", "duplicate field `width`"},
      {"ranking: {top_n: null, top_n: 5}\n", "duplicate field `top_n`"},
      {"figure: {width: '400'}\n", "figure.width: invalid type: string \"400\", expected f64 at line 1 column 17"},
      {"figure: {width: inf}\n", "expected f64"},
      {"figure: {width: 1e999}\n", "expected f64"},
      {"figure: {width: 0x10}\n", "expected f64"},
      {"output: {dpi: 0300}\n", "expected u32"},
      {"output: {dpi: -1}\n", "invalid value: integer `-1`, expected u32"},
      {"output: {dpi: 300.0}\n", "invalid type: floating point `300`, expected u32"},
      {"output: {dpi: 0x+12}\n", "expected u32"},
      {"output: {dpi: 4294967296}\n", "invalid value: integer `4294967296`, expected u32"},
      {"output: {dpi: 99999999999999999999}\n", "expected u32"},
      {"output: {dpi: '300'}\n", "expected u32"},
      {"axes: {show_top_ticks: yes}\n", "invalid type: string \"yes\", expected a boolean"},
      {"axes: {show_top_ticks: 'true'}\n", "expected a boolean"},
      {"ranking: {top_n: -1}\n", "invalid value: integer `-1`, expected usize"},
      {"ranking: {top_n: '5'}\n", "expected usize"},
      {"experiment: {name: [a]}\n", "invalid type: sequence, expected a string"},
      {"distributions: {ratio_y_range: [1]}\n", "invalid length 1, expected an array of length 2"},
      {"distributions: {ratio_y_range: [1, 2, 3]}\n", "invalid length 3, expected sequence of 2 elements"},
      {"distributions:\n  ratio_y_range:\n", "invalid length 0, expected an array of length 2"},
      {"distributions: {ratio_y_range: 1}\n", "expected an array of length 2"},
      {"distributions: {ratio_y_range: [a, 1]}\n", "expected f64"},
      {"sample_colors: [a]\n", "invalid type: sequence, expected a map"},
      {"sample_colors: {ttbar: '#ff0'}\n", "sample_colors.ttbar: invalid value: string \"#ff0\""},
      {"channels: {SR: 1}\n", "expected struct ChannelConfig"},
      {"figure: {[a]: 1}\n", "expected field identifier"},
      {"a: 1\n---\nb: 2\n", "deserializing from YAML containing more than one document is not supported"},
      {"figure: {width: 1\n", "config error: "},
      {"a: *missing\n", "config error: "},
  };
  for (const Case& c : cases) {
    const std::string got = err(c.yaml);
    // Searches for a part of the message, so a case can leave out the path before it or the
    // position after it.
    EXPECT_NE(got.find(c.want), std::string::npos) << c.yaml << "\n-> " << got;
  }
}

TEST(VizConfig, NestingLimit) {
  // The top mapping is one level, so levels - 1 sequences are opened: nested(3) gives "x: [[]]".
  auto nested = [](int levels) { return "x: " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "\n"; };
  EXPECT_TRUE(is_default(ok(nested(128))));  // the top mapping and 127 sequences
  // One level past the limit. The key x is unknown and its value is not used, yet its depth still
  // counts.
  EXPECT_NE(err(nested(129)).find("recursion limit exceeded at line 1 column"), std::string::npos);
  // Far deeper input has to end in the same ordinary error, not in a recursion that exhausts the
  // stack.
  EXPECT_NE(err(nested(1000000)).find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
