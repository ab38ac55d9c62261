/*
 * Shapes text with HarfBuzz and finds combining marks that the font left without a position, then
 * works out shifts that centre them above their base. Shaping and placing run in font units, and
 * the result is scaled to the text size at the end. The fonts are built once and shared by later
 * calls.
 */
#include "viz_render/shaping.hpp"

#include <hb-ot.h>

#include <array>

#include "platform/cancel.hpp"

namespace kr::viz_render {

// Walks the glyphs with a running pen and writes the new offsets into the buffer as well as
// returning them. The font's scale must equal its units per em, as the gap of a twentieth of an em
// is in those units.
std::vector<MarkMove> place_unattached_marks(hb_font_t* font, hb_buffer_t* buffer) {
  std::vector<MarkMove> moves;
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
  hb_face_t* face = hb_font_get_face(font);
  const hb_position_t gap = static_cast<hb_position_t>(hb_face_get_upem(face) / 20);
  bool have_base = false;
  hb_position_t base_centre = 0;  // ink centre of the current base, from the run's start
  hb_position_t top = 0;          // top of the base's ink, or of its last placed mark
  hb_position_t pen = 0;
  for (unsigned i = 0; i < count; ++i) {
    const hb_codepoint_t glyph = info[i].codepoint;
    hb_glyph_extents_t ext{};
    // HarfBuzz measures height downwards from the top bearing, so a glyph with ink has a negative
    // height.
    const bool inked = hb_font_get_glyph_extents(font, glyph, &ext) && ext.width > 0 && ext.height < 0;
    const bool mark = hb_ot_layout_get_glyph_class(face, glyph) == HB_OT_LAYOUT_GLYPH_CLASS_MARK;
    if (!mark) {
      // After a base without ink, such as a space, marks are left where they are.
      have_base = inked;
      if (inked) {
        base_centre = pen + pos[i].x_offset + ext.x_bearing + ext.width / 2;
        // A nonzero offset on a mark means the font has already placed it, and it is left alone.
        top = pos[i].y_offset + ext.y_bearing;
      }
    } else if (have_base && inked && pos[i].x_offset == 0 && pos[i].y_offset == 0) {
      const hb_position_t centre = pen + ext.x_bearing + ext.width / 2;
      const hb_position_t bottom = ext.y_bearing + ext.height;
      // With the base's top at 1500, a gap of 102 and the mark's bottom at 1200, the mark rises by
      // 402.
      const MarkMove move{i, base_centre - centre, top + gap - bottom};
      pos[i].x_offset = move.dx;
      pos[i].y_offset = move.dy;
      // The next mark stacks on this one instead of on the base.
      top = ext.y_bearing + move.dy;
      moves.push_back(move);
    }
    pen += pos[i].x_advance;
  }
  return moves;
}

hb_font_t* shaping_font(FontFace face) {
  // Built on first use and kept for the whole run, so callers must not destroy the font they get.
  static const std::array<hb_font_t*, 3> fonts = [] {
    std::array<hb_font_t*, 3> out{};
    for (FontFace f : kFontFaces) {
      const auto data = font_file(f);
      hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(data.data()),
                                       static_cast<unsigned>(data.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
      hb_face_t* hb_face = hb_face_create(blob, 0);
      hb_font_t* font = hb_font_create(hb_face);
      const auto upem = static_cast<int>(hb_face_get_upem(hb_face));
      hb_font_set_scale(font, upem, upem);
      hb_font_make_immutable(font);
      // The font holds its own reference to the face, and the face to the blob, so these can be
      // released.
      hb_face_destroy(hb_face);
      hb_blob_destroy(blob);
      out[static_cast<std::size_t>(f)] = font;
    }
    return out;
  }();
  return fonts[static_cast<std::size_t>(face)];
}

std::vector<TextMarkShift> unattached_mark_shifts(FontFace face, std::string_view text, double size) {
  std::vector<TextMarkShift> out;
  // A cancelled figure is dropped: nothing to shape.
  if (text.empty() || kr::platform::cancel::cancelled()) return out;
  hb_font_t* font = shaping_font(face);
  hb_buffer_t* buf = hb_buffer_create();
  // One cluster per character, so that a mark's cluster is its own byte offset.
  hb_buffer_set_cluster_level(buf, HB_BUFFER_CLUSTER_LEVEL_CHARACTERS);
  hb_buffer_add_utf8(buf, text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
  hb_buffer_guess_segment_properties(buf);
  hb_shape(font, buf, nullptr, 0);
  const auto moves = place_unattached_marks(font, buf);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
  const double scale = size / static_cast<double>(hb_face_get_upem(hb_font_get_face(font)));
  for (const MarkMove& m : moves) {
    // The vertical shift changes sign because font units grow upwards and the canvas downwards.
    out.push_back({info[m.glyph].cluster, m.dx * scale, -m.dy * scale});
  }
  hb_buffer_destroy(buf);
  return out;
}

}  // namespace kr::viz_render
