#pragma once
// The embedded faces as parsed fonts, text measurement, and the font style block of
// the SVG documents.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "viz_render/error.hpp"
#include "viz_render/font_data.hpp"

namespace kr::viz_render {

struct TextMetrics {
  double width = 0.0;
  double height = 0.0;
  double ascent = 0.0;
};

// The three faces (regular, bold, italic) parsed once for the process and shared by every
// handle, for measuring texts (shaping with a parsed font is safe from any thread).
class FontHandle {
 public:
  // Fails with the Font error "InvalidFont" when a face does not parse.
  static RenderResult<FontHandle> embedded();

  FontHandle(FontHandle&&) noexcept;
  FontHandle& operator=(FontHandle&&) noexcept;
  ~FontHandle();

  // Width of `text` at `size` points (the em size): the advances of the shaped glyph run
  // (kerning and marks from the font's tables) scaled by size / units per em; height and
  // ascent from the typographic ascender and descender on the same scale. A character the
  // face does not map counts as the missing glyph.
  TextMetrics measure_text(FontFace face, std::string_view text, double size) const;

  // `text` when it measures at most `max_width`; else its longest prefix (whole
  // characters) that fits with an ellipsis after it, the ellipsis alone at the least.
  std::string elide(FontFace face, std::string_view text, double size, double max_width) const;

 private:
  struct Impl;
  explicit FontHandle(std::shared_ptr<const Impl> impl);
  static std::unique_ptr<Impl> parse_faces();
  std::shared_ptr<const Impl> impl_;
};

// The <style> block with one @font-face rule per face that `texts` uses (the text drawn
// in the regular, bold and italic face), each face cut down to the glyphs those texts
// need (HarfBuzz's subsetter keeps the layout tables, so shaping is unchanged) as a
// base64 data URL (the whole face should the subsetter fail); empty when no face is used.
std::string svg_font_style(const std::array<std::string, 3>& texts);

// Decodes the next Unicode scalar value of UTF-8 text at `pos` and advances `pos`; an
// ill-formed sequence gives U+FFFD and skips one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

}  // namespace kr::viz_render
