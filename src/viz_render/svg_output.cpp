// Draws the SVG documents of the canvas with cairo: the element subset the canvas
// writes (rect, line, polyline, polygon, path, circle, text, g, hatch patterns and clip
// paths), text shaped with HarfBuzz and drawn with the embedded Inter faces only.

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <ft2build.h>
#include FT_FREETYPE_H

#include <libdeflate.h>
#include <pugixml.hpp>
#include <zlib.h>

#include "platform/cancel.hpp"
#include "platform/pool.hpp"
#include "viz_render/canvas.hpp"
#include "viz_render/font.hpp"
#include "viz_render/render.hpp"
#include "viz_render/shaping.hpp"

namespace kr::viz_render {

namespace {

constexpr double kUnitsPerEm = 2048.0;
constexpr double kAscender = 1984.0 / kUnitsPerEm;
constexpr double kDescender = 494.0 / kUnitsPerEm;

// One embedded face for cairo (through FreeType) and for HarfBuzz. The FreeType face
// and its library are released by cairo when it drops the font face.
struct DrawFace {
  cairo_font_face_t* cairo_face = nullptr;
  hb_font_t* hb_font = nullptr;

  DrawFace() = default;
  DrawFace(const DrawFace&) = delete;
  DrawFace& operator=(const DrawFace&) = delete;
  ~DrawFace() {
    if (cairo_face) cairo_font_face_destroy(cairo_face);
    if (hb_font) hb_font_destroy(hb_font);
  }
};

struct FtOwner {
  FT_Library library;
  FT_Face face;
};

const cairo_user_data_key_t kFtOwnerKey{};

void release_ft(void* p) {
  auto* owner = static_cast<FtOwner*>(p);
  FT_Done_Face(owner->face);
  FT_Done_FreeType(owner->library);
  delete owner;
}

bool load_face(FontFace which, DrawFace& out) {
  const auto data = font_file(which);
  auto owner = std::make_unique<FtOwner>();
  if (FT_Init_FreeType(&owner->library) != 0) return false;
  if (FT_New_Memory_Face(owner->library, data.data(), static_cast<FT_Long>(data.size()), 0, &owner->face) != 0) {
    FT_Done_FreeType(owner->library);
    return false;
  }
  out.cairo_face = cairo_ft_font_face_create_for_ft_face(owner->face, 0);
  if (cairo_font_face_set_user_data(out.cairo_face, &kFtOwnerKey, owner.get(), release_ft) != CAIRO_STATUS_SUCCESS) {
    release_ft(owner.release());
    return false;
  }
  owner.release();
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(data.data()), static_cast<unsigned>(data.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  out.hb_font = hb_font_create(face);
  hb_font_set_scale(out.hb_font, static_cast<int>(kUnitsPerEm), static_cast<int>(kUnitsPerEm));
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return true;
}

struct Paint {
  enum class Kind { None, Color, Pattern } kind = Kind::None;
  double r = 0, g = 0, b = 0, a = 1;
  std::string pattern_id;
};

std::vector<double> numbers(const char* text) {
  std::vector<double> out;
  const char* p = text;
  while (*p) {
    // A cancel leaves the list short; svg_to_png and svg_to_pdf report it.
    if (cancel_poll(out.size())) break;
    while (*p == ' ' || *p == ',' || *p == '\n' || *p == '\t' || *p == '\r') ++p;
    if (!*p) break;
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p) break;
    out.push_back(v);
    p = end;
  }
  return out;
}

int hex2(const char* s) {
  auto d = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  return d(s[0]) * 16 + d(s[1]);
}

std::optional<Paint> parse_paint(const char* text) {
  Paint p;
  const std::string s = text;
  if (s == "none") return p;
  if (s.rfind("url(#", 0) == 0 && s.back() == ')') {
    p.kind = Paint::Kind::Pattern;
    p.pattern_id = s.substr(5, s.size() - 6);
    return p;
  }
  p.kind = Paint::Kind::Color;
  if (s == "white") {
    p.r = p.g = p.b = 1.0;
  } else if (s == "black") {
  } else if (s.size() == 7 && s[0] == '#') {
    p.r = hex2(s.c_str() + 1) / 255.0;
    p.g = hex2(s.c_str() + 3) / 255.0;
    p.b = hex2(s.c_str() + 5) / 255.0;
  } else if (s.rfind("rgba(", 0) == 0) {
    const auto v = numbers(s.c_str() + 5);
    if (v.size() < 4) return std::nullopt;
    p.r = v[0] / 255.0, p.g = v[1] / 255.0, p.b = v[2] / 255.0, p.a = v[3];
  } else {
    return std::nullopt;
  }
  return p;
}

double attr_num(const pugi::xml_node& n, const char* name, double fallback = 0.0) {
  const pugi::xml_attribute a = n.attribute(name);
  if (!a) return fallback;
  return std::strtod(a.value(), nullptr);
}

class Drawer {
 public:
  Drawer(cairo_t* cr, std::map<std::string, pugi::xml_node> defs, const std::array<DrawFace, 3>& faces)
      : cr_(cr),
        defs_(std::move(defs)),
        faces_(faces),
        keeps_text_(cairo_surface_has_show_text_glyphs(cairo_get_target(cr)) != 0) {}

  void children(const pugi::xml_node& parent) {
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
    } else {
      for (pugi::xml_node n : parent.children()) element(n);
    }
    --depth_;
  }

  // Groups nested deeper than kMaxDepth are not drawn and make the conversion fail.
  bool too_deep() const { return too_deep_; }

 private:
  static constexpr int kMaxDepth = 256;

  void element(const pugi::xml_node& n) {
    if (n.type() != pugi::node_element) return;
    const std::string name = n.name();
    if (name == "defs" || name == "style" || name == "clipPath" || name == "pattern") return;
    // A cancelled drawing stops at the next element; svg_to_png and svg_to_pdf report it.
    if (kr::platform::cancel::cancelled()) return;
    const double opacity = attr_num(n, "opacity", 1.0);
    const bool group = opacity < 1.0;
    cairo_save(cr_);
    if (const char* t = n.attribute("transform").value(); *t) apply_transform(t);
    if (const char* c = n.attribute("clip-path").value(); *c) apply_clip(c);
    if (group) cairo_push_group(cr_);
    if (name == "g") {
      children(n);
    } else if (name == "rect") {
      cairo_rectangle(cr_, attr_num(n, "x"), attr_num(n, "y"), attr_num(n, "width"), attr_num(n, "height"));
      fill_and_stroke(n, true);
    } else if (name == "circle") {
      cairo_new_path(cr_);
      cairo_arc(cr_, attr_num(n, "cx"), attr_num(n, "cy"), attr_num(n, "r"), 0, 2 * std::numbers::pi);
      cairo_close_path(cr_);
      fill_and_stroke(n, true);
    } else if (name == "line") {
      cairo_move_to(cr_, attr_num(n, "x1"), attr_num(n, "y1"));
      cairo_line_to(cr_, attr_num(n, "x2"), attr_num(n, "y2"));
      fill_and_stroke(n, false);
    } else if (name == "polyline" || name == "polygon") {
      const auto v = numbers(n.attribute("points").value());
      cairo_new_path(cr_);
      for (std::size_t i = 0; i + 1 < v.size() && !cancel_poll(i / 2); i += 2) {
        if (i == 0) {
          cairo_move_to(cr_, v[i], v[i + 1]);
        } else {
          cairo_line_to(cr_, v[i], v[i + 1]);
        }
      }
      if (name == "polygon") cairo_close_path(cr_);
      fill_and_stroke(n, true);
    } else if (name == "path") {
      path_data(n.attribute("d").value());
      fill_and_stroke(n, true);
    } else if (name == "text") {
      text(n);
    }
    if (group) {
      cairo_pop_group_to_source(cr_);
      cairo_paint_with_alpha(cr_, std::fmax(opacity, 0.0));
    }
    cairo_restore(cr_);
  }

  void apply_transform(const char* t) {
    const std::string s = t;
    const auto open = s.find('(');
    if (open == std::string::npos) return;
    const std::string fn = s.substr(0, open);
    const auto v = numbers(s.c_str() + open + 1);
    if (fn == "rotate" && !v.empty()) {
      const double cx = v.size() >= 3 ? v[1] : 0.0;
      const double cy = v.size() >= 3 ? v[2] : 0.0;
      cairo_translate(cr_, cx, cy);
      cairo_rotate(cr_, v[0] * std::numbers::pi / 180.0);
      cairo_translate(cr_, -cx, -cy);
    } else if (fn == "translate" && !v.empty()) {
      cairo_translate(cr_, v[0], v.size() > 1 ? v[1] : 0.0);
    } else if (fn == "scale" && !v.empty()) {
      cairo_scale(cr_, v[0], v.size() > 1 ? v[1] : v[0]);
    } else if (fn == "matrix" && v.size() == 6) {
      cairo_matrix_t m;
      cairo_matrix_init(&m, v[0], v[1], v[2], v[3], v[4], v[5]);
      cairo_transform(cr_, &m);
    }
  }

  void apply_clip(const char* c) {
    const auto p = parse_paint(c);
    if (!p || p->kind != Paint::Kind::Pattern) return;
    const auto it = defs_.find(p->pattern_id);
    if (it == defs_.end()) return;
    cairo_new_path(cr_);
    for (pugi::xml_node r : it->second.children("rect")) {
      cairo_rectangle(cr_, attr_num(r, "x"), attr_num(r, "y"), attr_num(r, "width"), attr_num(r, "height"));
    }
    cairo_clip(cr_);
  }

  void set_color(const Paint& p) { cairo_set_source_rgba(cr_, p.r, p.g, p.b, p.a); }

  // Fills the current path (when fillable) and strokes it, as the element's attributes
  // say; a shape without a fill attribute is filled black.
  void fill_and_stroke(const pugi::xml_node& n, bool fillable) {
    std::optional<Paint> fill;
    if (fillable) {
      const char* f = n.attribute("fill").value();
      fill = *f ? parse_paint(f) : Paint{Paint::Kind::Color};
    }
    std::optional<Paint> stroke;
    if (const char* s = n.attribute("stroke").value(); *s) stroke = parse_paint(s);
    if (fill && fill->kind == Paint::Kind::Color) {
      set_color(*fill);
      cairo_fill_preserve(cr_);
    } else if (fill && fill->kind == Paint::Kind::Pattern) {
      hatch(*fill);
    }
    if (stroke && stroke->kind == Paint::Kind::Color) {
      set_color(*stroke);
      cairo_set_line_width(cr_, attr_num(n, "stroke-width", 1.0));
      cairo_set_miter_limit(cr_, 4.0);
      const auto dash = numbers(n.attribute("stroke-dasharray").value());
      cairo_set_dash(cr_, dash.data(), static_cast<int>(dash.size()), 0.0);
      cairo_stroke_preserve(cr_);
    }
    cairo_new_path(cr_);
  }

  // A hatch pattern: lines along the rotated tile's y axis, one per tile, each the part
  // of the tile's edge line that lies inside the tile.
  void hatch(const Paint& p) {
    const auto it = defs_.find(p.pattern_id);
    if (it == defs_.end()) return;
    const pugi::xml_node pat = it->second;
    const double spacing = attr_num(pat, "width");
    const pugi::xml_node line = pat.child("line");
    const auto color = parse_paint(line.attribute("stroke").value());
    if (!(spacing > 0) || !color) return;
    const double half = attr_num(line, "stroke-width", 1.0) / 2.0;
    double x1, y1, x2, y2;
    cairo_save(cr_);
    cairo_clip_preserve(cr_);
    cairo_rotate(cr_, std::numbers::pi / 4.0);
    // Only the visible part of the area is hatched (the clip includes the surface).
    cairo_clip_extents(cr_, &x1, &y1, &x2, &y2);
    cairo_new_path(cr_);
    const double first = std::floor(x1 / spacing) - 1;
    const double count = std::ceil((x2 - x1) / spacing) + 3;
    for (double k = 0; k < std::fmin(count, 1e5); k += 1.0) {
      cairo_rectangle(cr_, (first + k) * spacing, y1, half, y2 - y1);
    }
    set_color(*color);
    cairo_fill(cr_);
    cairo_restore(cr_);
  }

  void path_data(const char* d) {
    cairo_new_path(cr_);
    const char* p = d;
    char cmd = 0;
    double cx = 0, cy = 0, sx = 0, sy = 0;
    auto skip = [&] {
      while (*p == ' ' || *p == ',' || *p == '\n' || *p == '\t' || *p == '\r') ++p;
    };
    auto num = [&](double& out) {
      skip();
      char* end = nullptr;
      out = std::strtod(p, &end);
      if (end == p) return false;
      p = end;
      return true;
    };
    for (std::uint64_t step = 0;; ++step) {
      if (cancel_poll(step)) break;
      skip();
      if (!*p) break;
      if (std::strchr("MmLlHhVvCcQqAaZz", *p)) {
        cmd = *p++;
      } else if (!cmd) {
        break;
      }
      const bool rel = cmd >= 'a';
      const double ox = rel ? cx : 0.0;
      const double oy = rel ? cy : 0.0;
      double v[7];
      switch (cmd | 0x20) {
        case 'z':
          cairo_close_path(cr_);
          cx = sx, cy = sy;
          cmd = 0;
          continue;
        case 'm':
          if (!num(v[0]) || !num(v[1])) return;
          cx = ox + v[0], cy = oy + v[1], sx = cx, sy = cy;
          cairo_move_to(cr_, cx, cy);
          cmd = rel ? 'l' : 'L';
          break;
        case 'l':
          if (!num(v[0]) || !num(v[1])) return;
          cx = ox + v[0], cy = oy + v[1];
          cairo_line_to(cr_, cx, cy);
          break;
        case 'h':
          if (!num(v[0])) return;
          cx = ox + v[0];
          cairo_line_to(cr_, cx, cy);
          break;
        case 'v':
          if (!num(v[0])) return;
          cy = oy + v[0];
          cairo_line_to(cr_, cx, cy);
          break;
        case 'c':
          for (int i = 0; i < 6; ++i) {
            if (!num(v[i])) return;
          }
          cairo_curve_to(cr_, ox + v[0], oy + v[1], ox + v[2], oy + v[3], ox + v[4], oy + v[5]);
          cx = ox + v[4], cy = oy + v[5];
          break;
        case 'q': {
          for (int i = 0; i < 4; ++i) {
            if (!num(v[i])) return;
          }
          const double qx = ox + v[0], qy = oy + v[1], ex = ox + v[2], ey = oy + v[3];
          cairo_curve_to(cr_, cx + 2.0 / 3.0 * (qx - cx), cy + 2.0 / 3.0 * (qy - cy), ex + 2.0 / 3.0 * (qx - ex),
                         ey + 2.0 / 3.0 * (qy - ey), ex, ey);
          cx = ex, cy = ey;
          break;
        }
        case 'a':
          for (int i = 0; i < 7; ++i) {
            if (!num(v[i])) return;
          }
          arc(v[0], v[1], v[2], v[3] != 0.0, v[4] != 0.0, ox + v[5], oy + v[6], cx, cy);
          cx = ox + v[5], cy = oy + v[6];
          break;
        default: return;
      }
    }
  }

  // An elliptical arc from (x0, y0) to (x, y) in SVG's endpoint form.
  void arc(double rx, double ry, double angle, bool large, bool sweep, double x, double y, double x0, double y0) {
    rx = std::fabs(rx), ry = std::fabs(ry);
    if (rx == 0 || ry == 0 || (x == x0 && y == y0)) {
      cairo_line_to(cr_, x, y);
      return;
    }
    const double phi = angle * std::numbers::pi / 180.0;
    const double c = std::cos(phi), s = std::sin(phi);
    const double dx = (x0 - x) / 2, dy = (y0 - y) / 2;
    const double x1 = c * dx + s * dy, y1 = -s * dx + c * dy;
    const double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
    if (lambda > 1) rx *= std::sqrt(lambda), ry *= std::sqrt(lambda);
    const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
    const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
    double k = std::sqrt(std::fmax(num / den, 0.0));
    if (large == sweep) k = -k;
    const double cxp = k * rx * y1 / ry, cyp = -k * ry * x1 / rx;
    const double ccx = c * cxp - s * cyp + (x0 + x) / 2, ccy = s * cxp + c * cyp + (y0 + y) / 2;
    const double t1 = std::atan2((y1 - cyp) / ry, (x1 - cxp) / rx);
    double dt = std::atan2((-y1 - cyp) / ry, (-x1 - cxp) / rx) - t1;
    if (sweep && dt < 0) dt += 2 * std::numbers::pi;
    if (!sweep && dt > 0) dt -= 2 * std::numbers::pi;
    cairo_save(cr_);
    cairo_translate(cr_, ccx, ccy);
    cairo_rotate(cr_, phi);
    cairo_scale(cr_, rx, ry);
    if (sweep) {
      cairo_arc(cr_, 0, 0, 1, t1, t1 + dt);
    } else {
      cairo_arc_negative(cr_, 0, 0, 1, t1, t1 + dt);
    }
    cairo_restore(cr_);
  }

  static std::string collapse_space(const std::string& s) {
    std::string out;
    bool space = false;
    for (char c : s) {
      if (c == '\n' || c == '\r') continue;
      if (c == ' ' || c == '\t') {
        space = true;
        continue;
      }
      if (space && !out.empty()) out += ' ';
      space = false;
      out += c;
    }
    return out;
  }

  void text(const pugi::xml_node& n) {
    // The text of the element and of its <tspan>s in order; the tspans' shifts are the
    // ones place_unattached_marks makes below.
    std::string raw;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) raw += c.value();
      if (c.type() == pugi::node_element && std::strcmp(c.name(), "tspan") == 0) raw += c.text().get();
    }
    const std::string content = collapse_space(raw);
    if (content.empty()) return;
    const double size = attr_num(n, "font-size", 16.0);
    const bool bold = std::strcmp(n.attribute("font-weight").value(), "bold") == 0;
    const bool italic = std::strcmp(n.attribute("font-style").value(), "italic") == 0;
    const DrawFace& face = faces_[bold ? 1 : italic ? 2 : 0];
    const char* fill_text = n.attribute("fill").value();
    const auto fill = *fill_text ? parse_paint(fill_text) : Paint{Paint::Kind::Color};
    if (!fill || fill->kind != Paint::Kind::Color) return;

    hb_buffer_t* buf = hb_buffer_create();
    hb_buffer_add_utf8(buf, content.data(), static_cast<int>(content.size()), 0, static_cast<int>(content.size()));
    hb_buffer_guess_segment_properties(buf);
    hb_shape(face.hb_font, buf, nullptr, 0);
    place_unattached_marks(face.hb_font, buf);
    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
    const double scale = size / kUnitsPerEm;
    double advance = 0;
    for (unsigned i = 0; i < count; ++i) advance += pos[i].x_advance * scale;

    double x = attr_num(n, "x");
    double y = attr_num(n, "y");
    const std::string anchor = n.attribute("text-anchor").value();
    if (anchor == "middle") x -= advance / 2;
    if (anchor == "end") x -= advance;
    const std::string baseline = n.attribute("dominant-baseline").value();
    if (baseline == "central") y += (kAscender - kDescender) / 2 * size;
    if (baseline == "hanging") y += kHangingFraction * kAscender * size;

    std::vector<cairo_glyph_t> glyphs(count);
    double pen = x;
    for (unsigned i = 0; i < count; ++i) {
      glyphs[i].index = info[i].codepoint;
      glyphs[i].x = pen + pos[i].x_offset * scale;
      glyphs[i].y = y - pos[i].y_offset * scale;
      pen += pos[i].x_advance * scale;
    }
    // The text beside its glyphs, cluster by cluster, so that PDF readers extract the
    // characters themselves (a glyph's own Unicode mapping is ambiguous for some glyphs).
    std::vector<cairo_text_cluster_t> clusters;
    for (unsigned i = 0; keeps_text_ && i < count;) {
      unsigned j = i;
      while (j < count && info[j].cluster == info[i].cluster) ++j;
      const unsigned end = j < count ? info[j].cluster : static_cast<unsigned>(content.size());
      clusters.push_back({static_cast<int>(end - info[i].cluster), static_cast<int>(j - i)});
      i = j;
    }
    // Only a surface that keeps text (PDF) takes the clusters.
    const bool in_order = (count == 0 || info[0].cluster == 0) && keeps_text_;
    hb_buffer_destroy(buf);
    cairo_set_font_face(cr_, face.cairo_face);
    cairo_set_font_size(cr_, size);
    set_color(*fill);
    if (in_order) {
      cairo_show_text_glyphs(cr_, content.data(), static_cast<int>(content.size()), glyphs.data(),
                             static_cast<int>(glyphs.size()), clusters.data(), static_cast<int>(clusters.size()),
                             cairo_text_cluster_flags_t{});
    } else {
      cairo_show_glyphs(cr_, glyphs.data(), static_cast<int>(glyphs.size()));
    }
  }

  static constexpr double kHangingFraction = 0.8;

  cairo_t* cr_;
  std::map<std::string, pugi::xml_node> defs_;
  const std::array<DrawFace, 3>& faces_;
  int depth_ = 0;
  bool too_deep_ = false;
  bool keeps_text_;
};

struct Document {
  pugi::xml_document xml;
  pugi::xml_node root;
  double width = 0;
  double height = 0;
  std::map<std::string, pugi::xml_node> defs;
};

// Parses the document and reads its size and definitions; the error text otherwise.
std::optional<std::string> load(std::string_view svg, Document& doc) {
  const pugi::xml_parse_result parsed = doc.xml.load_buffer(svg.data(), svg.size());
  if (!parsed) {
    return "SVG data parsing failed cause " + std::string(parsed.description()) + " at offset " +
           std::to_string(parsed.offset);
  }
  doc.root = doc.xml.child("svg");
  doc.width = attr_num(doc.root, "width");
  doc.height = attr_num(doc.root, "height");
  if (!doc.root || !(doc.width > 0) || !(doc.height > 0) || !std::isfinite(doc.width) ||
      !std::isfinite(doc.height)) {
    return std::string("SVG has an invalid size");
  }
  for (pugi::xml_node defs : doc.root.children("defs")) {
    for (pugi::xml_node d : defs.children()) {
      if (const char* id = d.attribute("id").value(); *id) doc.defs[id] = d;
    }
  }
  return std::nullopt;
}

// The three faces for drawing, loaded once for the process (null when one does not load):
// cairo keeps the glyphs it has drawn with a face, so each later figure reuses them. Cairo
// guards its FreeType faces with locks of its own, and HarfBuzz shapes with an immutable
// font from any thread. They live until the process ends.
const std::array<DrawFace, 3>* shared_faces() {
  static const std::array<DrawFace, 3>* const faces = []() -> const std::array<DrawFace, 3>* {
    auto loaded = std::make_unique<std::array<DrawFace, 3>>();
    for (FontFace f : kFontFaces) {
      DrawFace& face = (*loaded)[static_cast<std::size_t>(f)];
      if (!load_face(f, face)) return nullptr;
      hb_font_make_immutable(face.hb_font);
    }
    return loaded.release();
  }();
  return faces;
}

constexpr const char* kTooDeep = "The SVG's nesting depth is too high.";

// Draws the document; false when it nests too deeply to be drawn whole.
bool draw(cairo_t* cr, const Document& doc, const std::array<DrawFace, 3>& faces) {
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
  Drawer drawer(cr, doc.defs, faces);
  drawer.children(doc.root);
  return !drawer.too_deep();
}

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void png_chunk(std::string& out, const char* type, const std::string& data) {
  auto be32 = [&out](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.append(type, 4);
  out += data;
  be32(static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start))));
}

// Memory a thread keeps between figures for one use (a pixmap strip, the filtered rows,
// a compressor's output): fresh blocks of a figure's size cost more in page faults than
// drawing into them. Blocks beyond kKeptScratchBytes are let go after the figure.
constexpr std::size_t kKeptScratchBytes = std::size_t{8} << 20;

class Scratch {
 public:
  // At least `n` bytes (contents undefined); null when they cannot be had.
  unsigned char* get(std::size_t n) {
    if (n > size_) {
      data_.reset(new (std::nothrow) unsigned char[n]);
      size_ = data_ ? n : 0;
    }
    return data_.get();
  }
  void trim() {
    if (size_ > kKeptScratchBytes) {
      data_.reset();
      size_ = 0;
    }
  }

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0;
};

// Writes the image as a PNG of 8-bit RGBA samples (cairo's own writer drops the alpha
// channel of an opaque image), with its resolution in a pHYs chunk so that documents
// size it as drawn. Rows use the Sub filter. The image is drawn and compressed in strips
// of rows, so a tall figure needs memory for one strip only.
//
// Compression takes most of the time, so each strip is cut into pieces of about
// kPieceBytes, compressed side by side on the worker pool, each piece ending on a byte
// boundary (a sync flush) so that the pieces joined in order are one deflate stream. The
// cuts depend on the row length only: the same image gives the same bytes whatever the
// number of threads. zlib's fastest level: twice as fast as the default for about a
// quarter more bytes (figures are flat colours, which the Sub filter makes runs of
// zeros); run-length matching alone is faster still but packs a figure three to five
// times worse, and libdeflate's fastest level (Debian 12's) packs smaller but takes half
// as long again. The zlib header and Adler-32 trailer are our own, the checksum from
// libdeflate's vectorised sum (several times faster than zlib's).
class PngWriter {
 public:
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 18;

  PngWriter(std::uint32_t width, std::uint32_t height, std::uint32_t dpi)
      : width_(width), row_bytes_(1 + 4 * static_cast<std::size_t>(width)) {
    std::string ihdr;
    be32(ihdr, width);
    be32(ihdr, height);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, deflate, adaptive filters, no interlace
    out_ = "\x89PNG\r\n\x1a\n";
    png_chunk(out_, "IHDR", ihdr);
    std::string phys;
    const auto per_metre = static_cast<std::uint32_t>(std::lround(static_cast<double>(dpi) / 0.0254));
    be32(phys, per_metre);
    be32(phys, per_metre);
    phys += '\x01';  // unit: metre
    png_chunk(out_, "pHYs", phys);
    packed_ = std::string("\x78\x01", 2);  // deflate, 32 KiB window, fastest level
  }

  // Appends the rows of a surface of the writer's width.
  bool add_rows(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    const auto h = static_cast<std::size_t>(cairo_image_surface_get_height(surface));
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    thread_local Scratch rows_scratch;
    const std::size_t rows_size = h * row_bytes_;
    unsigned char* rows = rows_scratch.get(rows_size);
    if (rows == nullptr) return false;
    for (std::size_t y = 0; y < h; ++y) {
      const auto* px = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      unsigned char* row = rows + y * row_bytes_;
      row[0] = 1;  // the Sub filter
      // Cairo's pixels are premultiplied; those of a figure on its white page are all
      // opaque, where the samples are the pixel's own: the row is filtered as it is read,
      // and again from unpremultiplied samples should a pixel not be opaque.
      if (!opaque_sub_filtered(px, row + 1)) sub_filtered(px, row + 1, 0, unpremultiplied);
    }
    adler_ = libdeflate_adler32(adler_, rows, rows_size);
    const std::size_t piece_rows = std::max<std::size_t>(1, kPieceBytes / row_bytes_);
    const std::size_t pieces = (h + piece_rows - 1) / piece_rows;
    auto packed = kr::platform::parallel_map(pieces, [&](std::size_t i) -> std::optional<std::string> {
      const std::size_t first = i * piece_rows;
      const std::size_t n = std::min(piece_rows, h - first);
      return deflate_piece(rows + first * row_bytes_, n * row_bytes_);
    });
    rows_scratch.trim();
    if (!packed) return false;
    for (const std::optional<std::string>& piece : *packed) {
      if (!piece) return false;
      packed_ += *piece;
    }
    return true;
  }

  std::string finish() {
    packed_ += std::string("\x03\x00", 2);  // an empty final block (fixed codes)
    be32(packed_, adler_);
    png_chunk(out_, "IDAT", packed_);
    png_chunk(out_, "IEND", "");
    return std::move(out_);
  }

 private:
  static void be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  }

  // An opaque pixel's samples, R, G, B, A in memory order.
  static std::uint32_t opaque_samples(std::uint32_t p) {
    return ((p >> 16) & 0xFFu) | (p & 0xFF00FF00u) | ((p & 0xFFu) << 16);
  }

  // sub_filtered with the samples of opaque pixels, four pixels at a time where SSE2 is
  // there (a byte-wise difference is the filter itself). Whether every pixel is opaque.
  bool opaque_sub_filtered(const std::uint32_t* px, unsigned char* out) const {
    std::uint32_t x = 0;
    bool opaque = true;
#if defined(__SSE2__)
    if (width_ >= 5) {
      const __m128i green_alpha = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
      const __m128i low = _mm_set1_epi32(0xFF);
      const auto samples = [&](__m128i p) {
        return _mm_or_si128(_mm_or_si128(_mm_and_si128(p, green_alpha), _mm_and_si128(_mm_srli_epi32(p, 16), low)),
                            _mm_slli_epi32(_mm_and_si128(p, low), 16));
      };
      __m128i all = _mm_set1_epi32(-1);
      const std::uint32_t first = opaque_samples(px[0]);
      std::memcpy(out, &first, 4);
      for (x = 1; x + 4 <= width_; x += 4) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + x));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + x - 1));
        all = _mm_and_si128(all, p);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * static_cast<std::size_t>(x)),
                         _mm_sub_epi8(samples(p), samples(before)));
      }
      const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
      opaque = _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(all, alpha), alpha)) == 0xFFFF;
    }
#endif
    return sub_filtered(px, out, x, opaque_samples) && opaque;
  }

  // Writes pixels `from` onwards of the row `px` as R, G, B, A samples (`samples` gives
  // them, in memory order) under the Sub filter: each byte less the same sample of the
  // pixel before, four bytes at a time (the borrow of each byte kept from the next).
  // Whether every pixel written is opaque.
  template <class Samples>
  bool sub_filtered(const std::uint32_t* px, unsigned char* out, std::uint32_t from, Samples samples) const {
    static_assert(std::endian::native == std::endian::little, "samples are packed in little-endian order");
    std::uint32_t all_alpha = 0xFF000000u;
    std::uint32_t before = from > 0 ? samples(px[from - 1]) : 0;
    for (std::uint32_t x = from; x < width_; ++x) {
      const std::uint32_t p = px[x];
      all_alpha &= p;
      const std::uint32_t a = samples(p);
      const std::uint32_t d = ((a | 0x80808080u) - (before & 0x7F7F7F7Fu)) ^ ((a ^ ~before) & 0x80808080u);
      std::memcpy(out + 4 * static_cast<std::size_t>(x), &d, 4);
      before = a;
    }
    return all_alpha == 0xFF000000u;
  }

  // A premultiplied ARGB pixel as R, G, B, A bytes in memory order.
  static std::uint32_t unpremultiplied(std::uint32_t p) {
    const unsigned a = p >> 24;
    unsigned char rgba[4] = {0, 0, 0, static_cast<unsigned char>(a)};
    if (a != 0) {
      for (int c = 0; c < 3; ++c) {
        const unsigned v = (p >> (16 - 8 * c)) & 0xFF;
        rgba[c] = static_cast<unsigned char>((v * 255 + a / 2) / a);
      }
    }
    std::uint32_t out;
    std::memcpy(&out, rgba, 4);
    return out;
  }

  // A compressor kept by each thread between pieces and figures, reset for each piece
  // (the same output as a fresh one).
  struct PieceDeflater {
    z_stream stream{};
    bool ready = false;
    Scratch out;
    PieceDeflater() = default;
    PieceDeflater(const PieceDeflater&) = delete;
    PieceDeflater& operator=(const PieceDeflater&) = delete;
    ~PieceDeflater() {
      if (ready) deflateEnd(&stream);
    }
  };

  // `n` bytes as raw deflate blocks, none final, ending on a byte boundary.
  static std::optional<std::string> deflate_piece(const unsigned char* in, std::size_t n) {
    thread_local PieceDeflater d;
    if (!d.ready) {
      if (deflateInit2(&d.stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
      d.ready = true;
    } else if (deflateReset(&d.stream) != Z_OK) {
      return std::nullopt;
    }
    const std::size_t bound = deflateBound(&d.stream, static_cast<uLong>(n)) + 64;
    unsigned char* out = d.out.get(bound);
    if (out == nullptr) return std::nullopt;
    d.stream.next_in = const_cast<Bytef*>(in);
    d.stream.avail_in = static_cast<uInt>(n);
    d.stream.next_out = out;
    d.stream.avail_out = static_cast<uInt>(bound);
    const int rc = deflate(&d.stream, Z_SYNC_FLUSH);
    const bool ok = rc == Z_OK && d.stream.avail_in == 0 && d.stream.avail_out > 0;
    std::optional<std::string> piece;
    if (ok) piece.emplace(reinterpret_cast<const char*>(out), bound - d.stream.avail_out);
    d.out.trim();
    return piece;
  }

  std::uint32_t width_;
  std::size_t row_bytes_;
  std::string out_;
  std::string packed_;
  std::uint32_t adler_ = 1;          // Adler-32 of the rows so far
};

std::uint32_t pixels(double extent, float scale) {
  const float v = static_cast<float>(extent) * scale;
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967295.0f) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Beyond this a raster is refused rather than drawn: 2^28 pixels (1 GiB of samples for
// a reader of the finished image; we hold one strip at a time), enough for a pulls plot
// of 1000 rows at 220 dpi; the default figure reaches it at about 2980 dpi. The height may
// exceed cairo's side limit (32767), since the image is drawn in strips; the width may not.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;
constexpr std::uint32_t kMaxSide = std::uint32_t{1} << 20;
constexpr std::uint32_t kMaxWidth = 32767;
constexpr std::uint64_t kStripPixels = std::uint64_t{1} << 22;

// The creation date of PDF output in ISO 8601 form, from SOURCE_DATE_EPOCH (seconds)
// when it holds a valid number, else 1970-01-01T00:00:00Z.
std::string pdf_date() {
  std::int64_t epoch = 0;
  if (const char* env = std::getenv("SOURCE_DATE_EPOCH")) {
    char* end = nullptr;
    const long long v = std::strtoll(env, &end, 10);
    if (end != env && *end == '\0' && v >= 0 && v < 253402300800LL) epoch = v;
  }
  const std::int64_t days = epoch / 86400;
  const std::int64_t secs = epoch % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf;
}

}  // namespace

bool png_fits(double width, double height, std::uint32_t dpi) {
  const float s = static_cast<float>(dpi) / 72.0f;
  const std::uint32_t w = pixels(width, s);
  const std::uint32_t h = pixels(height, s);
  return w != 0 && h != 0 && w <= kMaxWidth && h <= kMaxSide && std::uint64_t{w} * h <= kMaxPixels;
}

RenderResult<std::string> svg_to_png(std::string_view svg, std::uint32_t dpi) {
  Document doc;
  if (auto err = load(svg, doc)) return render_error(RenderErrorKind::Png, *err);
  if (!png_fits(doc.width, doc.height, dpi)) return render_error(RenderErrorKind::Png, kPixmapRefused);
  const float s = static_cast<float>(dpi) / 72.0f;
  const std::uint32_t w = pixels(doc.width, s);
  const std::uint32_t h = pixels(doc.height, s);
  const std::array<DrawFace, 3>* faces = shared_faces();
  if (!faces) return render_error(RenderErrorKind::Png, "failed to load the embedded fonts");
  const auto strip = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(kStripPixels / w, 1, 32767));
  PngWriter writer(w, h, dpi);
  std::string error;
  for (std::uint32_t top = 0; top < h && error.empty(); top += strip) {
    if (kr::platform::cancel::cancelled()) return render_error(RenderErrorKind::Cancelled, "");
    const std::uint32_t rows = std::min(strip, h - top);
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(w));
    thread_local Scratch pixmap;
    unsigned char* pixels_data = stride > 0 ? pixmap.get(static_cast<std::size_t>(stride) * rows) : nullptr;
    if (pixels_data == nullptr) return render_error(RenderErrorKind::Png, kPixmapRefused);
    cairo_surface_t* surface = cairo_image_surface_create_for_data(pixels_data, CAIRO_FORMAT_ARGB32,
                                                                   static_cast<int>(w), static_cast<int>(rows), stride);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      pixmap.trim();
      return render_error(RenderErrorKind::Png, kPixmapRefused);
    }
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_translate(cr, 0, -static_cast<double>(top));
    cairo_scale(cr, s, s);
    const bool drawn = draw(cr, doc, *faces);
    const cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (!drawn) {
      error = kTooDeep;
    } else if (status != CAIRO_STATUS_SUCCESS) {
      error = cairo_status_to_string(status);
    } else if (!writer.add_rows(surface)) {
      error = "deflate failed";
    }
    cairo_surface_destroy(surface);
    pixmap.trim();
  }
  if (!error.empty()) return render_error(RenderErrorKind::Png, error);
  if (kr::platform::cancel::cancelled()) return render_error(RenderErrorKind::Cancelled, "");
  return writer.finish();
}

RenderResult<std::string> svg_to_pdf(std::string_view svg) {
  Document doc;
  if (auto err = load(svg, doc)) return render_error(RenderErrorKind::Pdf, *err);
  const std::array<DrawFace, 3>* faces = shared_faces();
  if (!faces) return render_error(RenderErrorKind::Pdf, "An error occurred while subsetting a font.");
  std::string out;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_bytes, &out, doc.width, doc.height);
  // The same figure gives the same bytes: the creation date is SOURCE_DATE_EPOCH's when
  // set, else the start of the epoch, never the clock's.
  const std::string date = pdf_date();
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, date.c_str());
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_MOD_DATE, date.c_str());
  cairo_t* cr = cairo_create(surface);
  const bool drawn = draw(cr, doc, *faces);
  cairo_show_page(cr);
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (kr::platform::cancel::cancelled()) return render_error(RenderErrorKind::Cancelled, "");
  if (!drawn) return render_error(RenderErrorKind::Pdf, kTooDeep);
  if (status != CAIRO_STATUS_SUCCESS) return render_error(RenderErrorKind::Pdf, cairo_status_to_string(status));
  return out;
}

}  // namespace kr::viz_render
