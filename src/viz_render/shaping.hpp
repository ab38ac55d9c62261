#pragma once
// Placement of combining marks the font does not position: shared by the measure, the
// SVG writer and the PNG/PDF drawer so that all three put a mark in the same place.

#include <hb.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "viz_render/font_data.hpp"

namespace kr::viz_render {

// A mark moved by place_unattached_marks: its glyph index in the buffer and the shift
// applied, in the font's units (y up).
struct MarkMove {
  unsigned glyph = 0;
  hb_position_t dx = 0;
  hb_position_t dy = 0;
};

// After hb_shape: every glyph of the GDEF mark class that the font left where it was
// (zero offsets, as when the face has no anchor for its base) is centred over the ink
// box of the base before it and set above the base's top (above the previous mark's
// top when a base carries several), a small gap between. Returns the moves made.
std::vector<MarkMove> place_unattached_marks(hb_font_t* font, hb_buffer_t* buffer);

// The embedded face for shaping at one unit per font unit, shared and immutable.
hb_font_t* shaping_font(FontFace face);

// The shift of each unattached mark of `text` at `size` points, in points with y down:
// the byte offset of the mark's character in `text` and its dx, dy.
struct TextMarkShift {
  std::size_t byte = 0;
  double dx = 0.0;
  double dy = 0.0;
};
std::vector<TextMarkShift> unattached_mark_shifts(FontFace face, std::string_view text, double size);

}  // namespace kr::viz_render
