#include "viz_render/font.hpp"

#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>
#include <openssl/evp.h>

#include <optional>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_TRUETYPE_TABLES_H

#include "platform/cancel.hpp"

namespace kr::viz_render {

struct FontHandle::Impl {
  FT_Library library = nullptr;
  std::array<FT_Face, 3> faces{};
  // The same faces for shaping, at a scale of one unit per font unit.
  std::array<hb_font_t*, 3> shapers{};
  std::array<double, 3> units_per_em{};
  // Typographic ascender and descender when the face asks for them, else hhea's.
  std::array<double, 3> ascender{};
  std::array<double, 3> descender{};

  ~Impl() {
    for (hb_font_t* f : shapers) {
      if (f) hb_font_destroy(f);
    }
    for (FT_Face f : faces) {
      if (f) FT_Done_Face(f);
    }
    if (library) FT_Done_FreeType(library);
  }
};

FontHandle::FontHandle(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
FontHandle::FontHandle(FontHandle&&) noexcept = default;
FontHandle& FontHandle::operator=(FontHandle&&) noexcept = default;
FontHandle::~FontHandle() = default;

// Parses the three faces; null when one does not parse.
std::unique_ptr<FontHandle::Impl> FontHandle::parse_faces() {
  auto impl = std::make_unique<Impl>();
  if (FT_Init_FreeType(&impl->library) != 0) return nullptr;
  for (FontFace face : kFontFaces) {
    const auto i = static_cast<std::size_t>(face);
    const auto data = font_file(face);
    FT_Face f = nullptr;
    if (FT_New_Memory_Face(impl->library, data.data(), static_cast<FT_Long>(data.size()), 0, &f) != 0) {
      return nullptr;
    }
    impl->faces[i] = f;
    if (f->units_per_EM == 0) return nullptr;
    impl->units_per_em[i] = static_cast<double>(f->units_per_EM);
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(data.data()), static_cast<unsigned>(data.size()),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* hb_face = hb_face_create(blob, 0);
    impl->shapers[i] = hb_font_create(hb_face);
    hb_font_set_scale(impl->shapers[i], f->units_per_EM, f->units_per_EM);
    hb_font_make_immutable(impl->shapers[i]);
    hb_face_destroy(hb_face);
    hb_blob_destroy(blob);
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2));
    const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(f, FT_SFNT_HHEA));
    if (!hhea) return nullptr;
    if (os2 && os2->version != 0xFFFF && (os2->fsSelection & (1u << 7))) {
      impl->ascender[i] = static_cast<double>(os2->sTypoAscender);
      impl->descender[i] = static_cast<double>(os2->sTypoDescender);
    } else {
      impl->ascender[i] = static_cast<double>(hhea->Ascender);
      impl->descender[i] = static_cast<double>(hhea->Descender);
    }
  }
  return impl;
}

RenderResult<FontHandle> FontHandle::embedded() {
  static const std::shared_ptr<const Impl> shared = parse_faces();
  if (!shared) return render_error(RenderErrorKind::Font, "InvalidFont");
  return FontHandle(shared);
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
  const double s = size / impl_->units_per_em[i];
  double width = 0.0;
  // A cancelled figure is dropped: its texts are not shaped (a figure of a million labels
  // spends most of its time here).
  if (!text.empty() && !kr::platform::cancel::cancelled()) {
    // Shaped as the renderers draw it: kerning and mark positioning from the font's own
    // tables, combining marks on their base letters.
    hb_buffer_t* buf = hb_buffer_create();
    hb_buffer_add_utf8(buf, text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
    hb_buffer_guess_segment_properties(buf);
    hb_shape(impl_->shapers[i], buf, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
    std::int64_t units = 0;
    for (unsigned k = 0; k < count; ++k) units += pos[k].x_advance;
    hb_buffer_destroy(buf);
    width = s * static_cast<double>(units);
  }
  const double asc = impl_->ascender[i] * s;
  const double desc = impl_->descender[i] * s;
  return TextMetrics{width, asc - desc, asc};
}

std::string FontHandle::elide(FontFace face, std::string_view text, double size, double max_width) const {
  if (measure_text(face, text, size).width <= max_width) return std::string(text);
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  // The character boundaries, then the longest prefix that fits (widths grow with the
  // prefix but for kerning, so a bisection over the boundaries).
  std::vector<std::size_t> ends;
  for (std::size_t pos = 0; pos < text.size();) {
    next_code_point(text, pos);
    ends.push_back(pos);
  }
  std::size_t lo = 0, hi = ends.size();  // prefixes of lo characters fit; of hi do not
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    std::string candidate(text.substr(0, ends[mid - 1]));
    candidate += kEllipsis;
    if (measure_text(face, candidate, size).width <= max_width) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  std::string out(text.substr(0, lo == 0 ? 0 : ends[lo - 1]));
  // No space left dangling before the ellipsis.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out += kEllipsis;
  return out;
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

namespace {

// The face cut down to the characters of `text` (and what the font's substitutions reach
// from them); the bytes of the smaller font, or nothing on failure.
std::optional<std::string> subset_face(FontFace which, std::string_view text) {
  const auto data = font_file(which);
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(data.data()), static_cast<unsigned>(data.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_blob_destroy(blob);
  hb_subset_input_t* input = hb_subset_input_create_or_fail();
  std::optional<std::string> out;
  if (input) {
    hb_set_t* unicodes = hb_subset_input_unicode_set(input);
    for (std::size_t pos = 0; pos < text.size();) hb_set_add(unicodes, next_code_point(text, pos));
    // HarfBuzz's default feature list: the features a reader applies when it shapes the
    // text (kerning, ligatures, contextual alternates, marks, ...), as our measure does.
    // Stylistic sets, alternates and figure styles are left out: kept, they would pull
    // hundreds of glyphs no figure draws into every face embedded.
    if (hb_face_t* sub = hb_subset_or_fail(face, input)) {
      hb_blob_t* bytes = hb_face_reference_blob(sub);
      unsigned length = 0;
      const char* p = hb_blob_get_data(bytes, &length);
      if (p && length > 0) out = std::string(p, length);
      hb_blob_destroy(bytes);
      hb_face_destroy(sub);
    }
    hb_subset_input_destroy(input);
  }
  hb_face_destroy(face);
  return out;
}

}  // namespace

std::string svg_font_style(const std::array<std::string, 3>& texts) {
  struct Rule {
    FontFace face;
    const char* weight;
    const char* style;
  };
  static constexpr Rule kRules[] = {
      {FontFace::Regular, "400", "normal"}, {FontFace::Bold, "700", "normal"}, {FontFace::Italic, "400", "italic"}};
  std::string out;
  for (const Rule& rule : kRules) {
    const std::string& text = texts[static_cast<std::size_t>(rule.face)];
    if (text.empty()) continue;
    const auto subset = subset_face(rule.face, text);
    const auto whole = font_file(rule.face);
    const std::span<const unsigned char> font =
        subset ? std::span(reinterpret_cast<const unsigned char*>(subset->data()), subset->size()) : whole;
    out += out.empty() ? "<style>" : "";
    out += "\n@font-face {\n  font-family: 'Inter';\n  font-weight: ";
    out += rule.weight;
    out += ";\n  font-style: ";
    out += rule.style;
    out += ";\n  src: url('data:font/ttf;base64,";
    out += base64(font);
    out += "') format('truetype');\n}";
  }
  if (!out.empty()) out += "\n</style>";
  return out;
}

}  // namespace kr::viz_render
