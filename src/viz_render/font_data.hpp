#pragma once
// The three Inter faces carried by the program (built from the variable Inter fonts
// at build time, see cmake/build_inter_fonts.py).

#include <cstdint>
#include <span>

namespace kr::viz_render {

enum class FontFace : std::uint8_t { Regular = 0, Bold = 1, Italic = 2 };

inline constexpr FontFace kFontFaces[] = {FontFace::Regular, FontFace::Bold, FontFace::Italic};

// The TrueType file of a face.
std::span<const unsigned char> font_file(FontFace face);

}  // namespace kr::viz_render
