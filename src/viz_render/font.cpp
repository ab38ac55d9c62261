#include "viz_render/font.hpp"

#include <openssl/evp.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_TRUETYPE_TABLES_H

namespace kr::viz_render {

struct FontHandle::Impl {
  FT_Library library = nullptr;
  std::array<FT_Face, 3> faces{};
  // Typographic ascender and descender when the face asks for them, else hhea's.
  std::array<float, 3> ascender{};
  std::array<float, 3> descender{};

  ~Impl() {
    for (FT_Face f : faces) {
      if (f) FT_Done_Face(f);
    }
    if (library) FT_Done_FreeType(library);
  }
};

FontHandle::FontHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FontHandle::FontHandle(FontHandle&&) noexcept = default;
FontHandle& FontHandle::operator=(FontHandle&&) noexcept = default;
FontHandle::~FontHandle() = default;

RenderResult<FontHandle> FontHandle::embedded() {
  auto impl = std::make_unique<Impl>();
  if (FT_Init_FreeType(&impl->library) != 0) return render_error(RenderErrorKind::Font, "InvalidFont");
  for (FontFace face : kFontFaces) {
    const auto i = static_cast<std::size_t>(face);
    const auto data = font_file(face);
    FT_Face f = nullptr;
    if (FT_New_Memory_Face(impl->library, data.data(), static_cast<FT_Long>(data.size()), 0, &f) != 0) {
      return render_error(RenderErrorKind::Font, "InvalidFont");
    }
    impl->faces[i] = f;
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2));
    const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(f, FT_SFNT_HHEA));
    if (!hhea) return render_error(RenderErrorKind::Font, "InvalidFont");
    if (os2 && os2->version != 0xFFFF && (os2->fsSelection & (1u << 7))) {
      impl->ascender[i] = static_cast<float>(os2->sTypoAscender);
      impl->descender[i] = static_cast<float>(os2->sTypoDescender);
    } else {
      impl->ascender[i] = static_cast<float>(hhea->Ascender);
      impl->descender[i] = static_cast<float>(hhea->Descender);
    }
  }
  return FontHandle(std::move(impl));
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(pos);
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  if (len == 0 || pos + static_cast<std::size_t>(len) > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const unsigned char b = byte(pos + static_cast<std::size_t>(k));
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += static_cast<std::size_t>(len);
  return cp;
}

TextMetrics FontHandle::measure_text(FontFace which, std::string_view text, double size) const {
  const auto i = static_cast<std::size_t>(which);
  FT_Face face = impl_->faces[i];
  const float asc = impl_->ascender[i];
  const float desc = impl_->descender[i];
  const float s = static_cast<float>(size) / (asc - desc);
  const bool kerning = FT_HAS_KERNING(face);
  float width = 0.0f;
  FT_UInt previous = 0;
  bool first = true;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = next_code_point(text, pos);
    const FT_UInt glyph = FT_Get_Char_Index(face, cp);
    if (!first && kerning) {
      FT_Vector k{};
      if (FT_Get_Kerning(face, previous, glyph, FT_KERNING_UNSCALED, &k) == 0) {
        width += s * static_cast<float>(k.x);
      }
    }
    FT_Fixed advance = 0;
    if (static_cast<FT_Long>(glyph) < face->num_glyphs &&
        FT_Get_Advance(face, glyph, FT_LOAD_NO_SCALE, &advance) != 0) {
      advance = 0;
    }
    width += s * static_cast<float>(advance);
    previous = glyph;
    first = false;
  }
  return TextMetrics{static_cast<double>(width), static_cast<double>(asc * s - desc * s),
                     static_cast<double>(asc * s)};
}

namespace {

std::string base64(std::span<const unsigned char> data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string svg_font_style() {
  struct Rule {
    FontFace face;
    const char* weight;
    const char* style;
  };
  static constexpr Rule kRules[] = {
      {FontFace::Regular, "400", "normal"}, {FontFace::Bold, "700", "normal"}, {FontFace::Italic, "400", "italic"}};
  std::string out = "<style>";
  for (const Rule& rule : kRules) {
    out += "\n@font-face {\n  font-family: 'Inter';\n  font-weight: ";
    out += rule.weight;
    out += ";\n  font-style: ";
    out += rule.style;
    out += ";\n  src: url('data:font/ttf;base64,";
    out += base64(font_file(rule.face));
    out += "') format('truetype');\n}";
  }
  out += "\n</style>";
  return out;
}

}  // namespace kr::viz_render
