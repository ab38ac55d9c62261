/*
 * Turns hexadecimal colour texts into Color records and back into SVG attribute text, and supplies
 * the colours for categories and for signed values. Color::parse reads the text pair by pair
 * through channel(), and palette_colors sends its constant texts through that same parser on each
 * call. Nothing here keeps mutable state, so the functions can be called in any order.
 */
#include "viz_render/color.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/number_text.hpp"

namespace kr::viz_render {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unsigned hexadecimal number of two characters, "+" allowed in front; else 0.
std::uint8_t channel(char a, char b) {
  const int hi = hex_digit(a);
  const int lo = hex_digit(b);
  // The sign is tested before `hi`, since hex_digit('+') is -1 and the next line would turn the
  // pair into 0. "+a" gives 10.
  if (a == '+') return lo < 0 ? 0 : static_cast<std::uint8_t>(lo);
  if (hi < 0 || lo < 0) return 0;
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

}  // namespace

std::optional<Color> Color::parse(std::string_view text) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() < 6) return std::nullopt;
  // Bytes from 0x80 up belong to multi-byte UTF-8 characters. Only the six that are used get this
  // test.
  for (std::size_t i = 0; i < 6; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return std::nullopt;
  }
  return Color{channel(text[0], text[1]), channel(text[2], text[3]), channel(text[4], text[5]), 1.0};
}

Color Color::hex(std::string_view text) { return parse(text).value_or(Color{}); }

void append_color_text(std::string& out, const Color& c) {
  char buf[64];
  if (std::fabs(c.alpha - 1.0) < 1e-6) {
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
    out += buf;
    return;
  }
  std::snprintf(buf, sizeof buf, "rgba(%u,%u,%u,", c.r, c.g, c.b);
  out += buf;
  out += kr::platform::fixed_float(c.alpha, 3);
  out += ')';
}

std::string color_text(const Color& c) {
  std::string out;
  append_color_text(out, c);
  return out;
}

std::vector<Color> palette_colors(std::string_view name) {
  static constexpr std::string_view kTableau[] = {"#4e79a7", "#f28e2b", "#e15759", "#76b7b2", "#59a14f",
                                                  "#edc948", "#b07aa1", "#ff9da7", "#9c755f", "#bab0ab"};
  static constexpr std::string_view kAtlas[] = {"#0072b2", "#d55e00", "#56b4e9", "#e69f00",
                                                "#f0e442", "#009e73", "#cc79a7"};
  static constexpr std::string_view kCms[] = {"#5790fc", "#f89c20", "#e42536", "#964a8b", "#9c9ca1", "#7a21dd"};
  static constexpr std::string_view kDefault[] = {"#4C78A8", "#F58518", "#54A24B", "#E45756", "#72B7B2",
                                                  "#EECA3B", "#B279A2", "#FF9DA6", "#9D755D", "#BAB0AC"};
  auto build = [](const auto& texts) {
    std::vector<Color> out;
    for (std::string_view t : texts) out.push_back(Color::hex(t));
    return out;
  };
  if (name == "tableau10") return build(kTableau);
  if (name == "atlas_zelq") return build(kAtlas);
  if (name == "cms_darnick6") return build(kCms);
  return build(kDefault);
}

// White is blended towards one end colour by the distance from zero. For -0.5 the end is the blue
// one and t is 0.5, so red is round(127.5 + 16.5) = 144, green round(178.5) = 179 and blue
// round(213.5) = 214. A NaN becomes -1 in fmax, which returns its other argument.
Color rdbu_r(double value) {
  const double v = std::fmin(std::fmax(value, -1.0), 1.0);
  const bool negative = v < 0.0;
  const double t = negative ? -v : v;
  const Color end = negative ? Color{0x21, 0x66, 0xac, 1.0} : Color{0xb2, 0x18, 0x2b, 1.0};
  auto blend = [t](std::uint8_t e) {
    const double x = std::round((1.0 - t) * 255.0 + t * static_cast<double>(e));
    return static_cast<std::uint8_t>(std::fmin(std::fmax(x, 0.0), 255.0));
  };
  return Color{blend(end.r), blend(end.g), blend(end.b), (1.0 - t) * 1.0 + t * 1.0};
}

}  // namespace kr::viz_render
