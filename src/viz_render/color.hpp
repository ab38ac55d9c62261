#pragma once
// Colours: the record, colour texts, the categorical palettes and the diverging map.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr::viz_render {

struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  double alpha = 1.0;

  // Opaque colour of "#rrggbb" or "rrggbb": a pair that is not a hexadecimal number
  // (an optional "+" before the digits is allowed) gives 0, characters after the
  // sixth are ignored. Nothing for a text with fewer than six one-byte characters
  // after the optional "#".
  static std::optional<Color> parse(std::string_view text);
  // parse() for texts known to be well formed (built-in themes and palettes); black
  // for a text parse() refuses.
  static Color hex(std::string_view text);

  Color with_alpha(double a) const { return Color{r, g, b, a}; }
  bool operator==(const Color&) const = default;
};

// The colour as an SVG attribute value: "#rrggbb" when opaque (within 1e-6),
// otherwise "rgba(r,g,b,a.aaa)".
std::string color_text(const Color& c);
void append_color_text(std::string& out, const Color& c);

// The named categorical palette ("tableau10", "atlas_zelq", "cms_darnick6", compared
// exactly); any other name gives the default ten-colour palette.
std::vector<Color> palette_colors(std::string_view name);

// Diverging map over [-1, 1]: blue through white to red.
Color rdbu_r(double value);

}  // namespace kr::viz_render
