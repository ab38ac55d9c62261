#pragma once
// The retained drawing surface of one figure and the writer of its SVG document.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/cancel.hpp"
#include "viz_render/color.hpp"
#include "viz_render/error.hpp"
#include "viz_render/font.hpp"

namespace kr::viz_render {

using Point = std::pair<double, double>;

// Whether a cancel (Ctrl-C) has been asked for, looked at on every 4096th step `i` of a long
// loop over points or numbers: one relaxed load now and then. A cancelled figure is left
// short, and the render reports the cancel at its end.
inline bool cancel_poll(std::size_t i) { return (i & 4095) == 4095 && kr::platform::cancel::cancelled(); }

struct ShapeStyle {
  std::optional<Color> fill;
  std::optional<Color> stroke;
  double stroke_width = 0.0;
  double opacity = 1.0;
};

struct LineStyle {
  std::optional<std::string> dash;
  Color color;
  double width = 1.0;
};

struct MarkerStyle {
  Color color;
  double radius = 3.0;
  std::uint8_t shape = 0;  // 0: outlined circle; anything else: solid dot
  bool filled = true;      // consulted for shape 0 only
};

enum class TextAnchor : std::uint8_t { Start, Middle, End };
enum class TextBaseline : std::uint8_t { Auto, Central, Hanging };

struct SvgElement;

namespace svg {
struct Rect {
  ShapeStyle style;
  double x = 0, y = 0, width = 0, height = 0;
};
struct Line {
  LineStyle style;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
struct Polyline {
  std::vector<Point> points;
  LineStyle style;
  bool closed = false;
};
struct Polygon {
  ShapeStyle style;
  std::vector<Point> points;
};
struct Text {
  std::optional<double> rotation;
  std::string text;
  Color color;
  double size = 10.0;
  TextAnchor anchor = TextAnchor::Start;
  TextBaseline baseline = TextBaseline::Auto;
  bool bold = false;
  bool italic = false;
  double x = 0, y = 0;
};
struct Path {
  ShapeStyle style;
  std::string d;
  bool error_bars = false;  // capped error bars only (more may be appended to `d`)
};
struct Circle {
  ShapeStyle style;
  double cx = 0, cy = 0, r = 0;
};
struct Group {
  std::vector<SvgElement> children;
  std::optional<std::string> transform;
  std::optional<std::string> clip_path;
};
struct Raw {
  std::string text;
};
}  // namespace svg

struct SvgElement {
  std::variant<svg::Rect, svg::Line, svg::Polyline, svg::Polygon, svg::Text, svg::Path, svg::Circle, svg::Group,
               svg::Raw>
      value;
  template <class T>
  SvgElement(T element) : value(std::move(element)) {}
};

// While one lives on a thread, the SVG documents finished there embed no fonts: for a
// figure drawn to PNG or PDF by our own drawing, which sets text in the faces it holds.
class SvgFontsLeftOut {
 public:
  SvgFontsLeftOut();
  ~SvgFontsLeftOut();
  SvgFontsLeftOut(const SvgFontsLeftOut&) = delete;
  SvgFontsLeftOut& operator=(const SvgFontsLeftOut&) = delete;
};

// While one lives on a thread, the figures drawn there go to a PNG at `dpi`: a canvas larger
// than that raster may be is refused when it is made, before anything is drawn on it (a
// pulls plot of a million rows took seconds to draw before svg_to_png refused it).
class PngCanvasLimit {
 public:
  explicit PngCanvasLimit(std::uint32_t dpi);
  ~PngCanvasLimit();
  PngCanvasLimit(const PngCanvasLimit&) = delete;
  PngCanvasLimit& operator=(const PngCanvasLimit&) = delete;

 private:
  std::optional<std::uint32_t> previous_;
};

class Canvas {
 public:
  // Loads the embedded faces; fails with the Font error "InvalidFont", and under a
  // PngCanvasLimit with the PNG error svg_to_png gives for a raster beyond its limits.
  static RenderResult<Canvas> create(double width, double height);

  double width() const { return width_; }
  double height() const { return height_; }
  const FontHandle& font() const { return font_; }
  const std::vector<SvgElement>& elements() const { return elements_; }
  const std::vector<std::string>& defs() const { return defs_; }

  // Adds an element. A coordinate or size that is not a finite number (data of NaN or
  // infinity) leaves a gap: a line or polyline is broken there (runs of two points or more
  // are kept), any other element is left out.
  void push(SvgElement element);
  // A polyline; one point alone is drawn as a dot in the line's colour.
  void polyline(const std::vector<Point>& points, const LineStyle& style);
  void polygon(const std::vector<Point>& points, const ShapeStyle& style);
  void marker(const MarkerStyle& style, double cx, double cy);
  void error_bar(const LineStyle& style, double x, double y1, double y2, double cap);
  void error_bar_h(const LineStyle& style, double x1, double x2, double y, double cap);
  // The closed area between ys_out (forwards) and ys_back (backwards) over xs; drawn
  // over the common length of the three lists, nothing with fewer than 2 points.
  void fill_between(const std::vector<double>& xs, const std::vector<double>& ys_back,
                    const std::vector<double>& ys_out, const ShapeStyle& style);
  void hatch_rect(const std::string& id, const Color& color, double x, double y, double width, double height,
                  double spacing);
  // Everything pushed until the matching pop_clip is drawn inside the rectangle (one
  // clipped group); returns the clip path's id.
  std::string push_clip(double x, double y, double width, double height);
  void pop_clip();

  std::string finish_svg() const;

 private:
  Canvas(FontHandle font, double width, double height);
  bool capped_bar_path(const LineStyle& style, bool vertical, double at, double from, double to, double cap);

  FontHandle font_;
  std::vector<SvgElement> elements_;
  std::vector<std::string> defs_;
  // Open clips: the clip path's id and the first element drawn inside it.
  std::vector<std::pair<std::string, std::size_t>> clip_stack_;
  double width_;
  double height_;
  std::uint64_t clip_counter_ = 0;
};

// The writers behind Canvas::finish_svg; each appends to `out`.
void render_element(std::string& out, const SvgElement& element);
void write_style_attrs(std::string& out, const ShapeStyle& style);
void write_line_attrs(std::string& out, const LineStyle& style);

// Number texts of the SVG attributes: fixed with two decimals, and the shortest form
// that reads back (no exponent, no trailing ".0").
std::string fmt2(double v);
std::string fmt_short(double v);
// Two decimals at most, without trailing zeros ("45", "43.5", "-0.25").
std::string fmt_trim(double v);
// Text content escaped for SVG; control characters that XML cannot carry become U+FFFD.
void append_escaped_text(std::string& out, std::string_view text);

}  // namespace kr::viz_render
