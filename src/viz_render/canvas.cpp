/*
 * Collects drawing elements in a Canvas and writes them out as SVG text. Most drawing calls go
 * through push, which drops or splits shapes with non-finite coordinates before they reach
 * elements_; capped error bars and clip groups change that list directly. finish_svg writes the
 * header, font style, definitions and background, then each element through render_element, which
 * calls itself again for the children of a group. An open clip is remembered as an index into
 * elements_, so push_clip and pop_clip must bracket the drawing they enclose. Once a figure is
 * cancelled, loops and writes stop early and the output is left short.
 */
#include "viz_render/canvas.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <type_traits>

#include "core/try.hpp"
#include "platform/number_text.hpp"
#include "viz_render/render.hpp"
#include "viz_render/shaping.hpp"

namespace kr::viz_render {

using kr::platform::fixed_float;

std::string fmt2(double v) { return fixed_float(v, 2); }
std::string fmt_short(double v) { return kr::platform::plain_float(v); }

// Shortest form of a two-decimal number: "12.50" becomes "12.5", "3.00" becomes "3", and a tiny
// negative value that rounds to "-0.00" ends as "0".
std::string fmt_trim(double v) {
  std::string s = fixed_float(v, 2);
  // Only text with a point is trimmed: the point stops the loop, and the zeros of a whole number
  // such as "100" are never touched.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s == "-0" ? "0" : s;
}

namespace {

std::string fmt1(double v) { return fixed_float(v, 1); }
std::string fmt3(double v) { return fixed_float(v, 3); }

// The value is written without escaping, so it must already be fit for a double-quoted attribute.
void attr(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
}

// Writes no leading space, unlike attr, so the callers end their tag name with one.
void write_points(std::string& out, const std::vector<Point>& points) {
  out += "points=\"";
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (cancel_poll(i)) break;
    if (i) out += ' ';
    out += fmt2(points[i].first);
    out += ',';
    out += fmt2(points[i].second);
  }
  out += '"';
}

const char* anchor_text(TextAnchor a) {
  switch (a) {
    case TextAnchor::Start: return "start";
    case TextAnchor::Middle: return "middle";
    case TextAnchor::End: return "end";
  }
  // Reached only for a value that is none of the enumerators; start is also SVG's own default.
  return "start";
}

const char* baseline_text(TextBaseline b) {
  switch (b) {
    case TextBaseline::Auto: return "auto";
    case TextBaseline::Central: return "central";
    case TextBaseline::Hanging: return "hanging";
  }
  return "auto";
}

// Visitor for the variant in SvgElement. std::visit needs a call operator for each alternative, so
// a new kind of element must get one here.
struct ElementWriter {
  std::string& out;

  void operator()(const svg::Rect& e) const {
    out += "<rect";
    attr(out, "x", fmt2(e.x));
    attr(out, "y", fmt2(e.y));
    attr(out, "width", fmt2(e.width));
    attr(out, "height", fmt2(e.height));
    write_style_attrs(out, e.style);
    out += " />\n";
  }
  void operator()(const svg::Line& e) const {
    out += "<line";
    attr(out, "x1", fmt2(e.x1));
    attr(out, "y1", fmt2(e.y1));
    attr(out, "x2", fmt2(e.x2));
    attr(out, "y2", fmt2(e.y2));
    write_line_attrs(out, e.style);
    out += " />\n";
  }
  void operator()(const svg::Polyline& e) const {
    // An SVG polygon joins its last point to its first by itself, so the first point need not be
    // repeated. The empty fill leaves only the outline.
    if (e.closed) {
      out += "<polygon ";
      write_points(out, e.points);
      write_style_attrs(out, ShapeStyle{std::nullopt, e.style.color, e.style.width, 1.0});
    } else {
      out += "<polyline ";
      write_points(out, e.points);
      // SVG fills a polyline with black unless told otherwise, and write_line_attrs writes no
      // fill.
      out += " fill=\"none\"";
      write_line_attrs(out, e.style);
    }
    out += " />\n";
  }
  void operator()(const svg::Polygon& e) const {
    out += "<polygon ";
    write_points(out, e.points);
    write_style_attrs(out, e.style);
    out += " />\n";
  }
  void operator()(const svg::Text& e) const {
    out += "<text";
    attr(out, "x", fmt2(e.x));
    attr(out, "y", fmt2(e.y));
    // The font family is the document's; the initial anchor and baseline are left unsaid.
    attr(out, "font-size", fmt1(e.size));
    attr(out, "fill", color_text(e.color));
    if (e.anchor != TextAnchor::Start) attr(out, "text-anchor", anchor_text(e.anchor));
    if (e.baseline != TextBaseline::Auto) attr(out, "dominant-baseline", baseline_text(e.baseline));
    if (e.bold) out += " font-weight=\"bold\"";
    if (e.italic) out += " font-style=\"italic\"";
    if (e.rotation) {
      // The turn is about the text's own anchor point, so rotation does not move that point.
      attr(out, "transform", "rotate(" + fmt1(*e.rotation) + "," + fmt2(e.x) + "," + fmt2(e.y) + ")");
    }
    out += '>';
    // A combining mark the font leaves beside its letter goes in its own <tspan>, moved
    // over the letter, the text after it moved back: viewers draw it where we do.
    const FontFace face = e.bold ? FontFace::Bold : e.italic ? FontFace::Italic : FontFace::Regular;
    // Bytes of the text already written. The loop writes the plain stretch before each mark, then
    // the mark, and moves this on.
    std::size_t done = 0;
    bool open = false;  // a <tspan> moving the text back after a mark
    // For a letter in byte 0, its two-byte mark at byte 1 and an "x" at byte 3: the letter is
    // written plain, bytes 1 to 2 go in a <tspan> with dx and dy, and "x" goes in a second one
    // with both negated. The second is needed because a dx or dy in SVG also shifts the text that
    // follows.
    for (const TextMarkShift& m : unattached_mark_shifts(face, e.text, e.size)) {
      // A mark before done would make the unsigned length m.byte - done wrap round; one at or past
      // the end has no character to move.
      if (m.byte < done || m.byte >= e.text.size()) continue;
      std::size_t end = m.byte;
      next_code_point(e.text, end);
      append_escaped_text(out, std::string_view(e.text).substr(done, m.byte - done));
      if (open) out += "</tspan>";
      out += "<tspan";
      attr(out, "dx", fmt2(m.dx));
      attr(out, "dy", fmt2(m.dy));
      out += '>';
      append_escaped_text(out, std::string_view(e.text).substr(m.byte, end - m.byte));
      out += "</tspan>";
      done = end;
      // After a mark at the very end nothing is left to move back, so no empty <tspan> is opened.
      open = done < e.text.size();
      if (open) {
        out += "<tspan";
        attr(out, "dx", fmt2(-m.dx));
        attr(out, "dy", fmt2(-m.dy));
        out += '>';
      }
    }
    append_escaped_text(out, std::string_view(e.text).substr(done));
    if (open) out += "</tspan>";
    out += "</text>\n";
  }
  void operator()(const svg::Path& e) const {
    out += "<path";
    attr(out, "d", e.d);
    write_style_attrs(out, e.style);
    out += " />\n";
  }
  void operator()(const svg::Circle& e) const {
    out += "<circle";
    attr(out, "cx", fmt2(e.cx));
    attr(out, "cy", fmt2(e.cy));
    attr(out, "r", fmt2(e.r));
    write_style_attrs(out, e.style);
    out += " />\n";
  }
  void operator()(const svg::Group& e) const {
    out += "<g";
    if (e.transform) attr(out, "transform", *e.transform);
    // clip_path holds the bare id, as returned by push_clip; the reference syntax is added here.
    if (e.clip_path) attr(out, "clip-path", "url(#" + *e.clip_path + ")");
    out += ">\n";
    for (const SvgElement& child : e.children) render_element(out, child);
    out += "</g>\n";
  }
  // Raw text goes out unescaped, so whoever builds it must supply well-formed markup.
  void operator()(const svg::Raw& e) const {
    out += e.text;
    out += '\n';
  }
};

}  // namespace

// Makes text fit for XML content and for quoted attributes. Characters with a meaning in markup
// become entities, and what XML cannot carry becomes U+FFFD, so one bad byte does not make the
// whole document unreadable.
void append_escaped_text(std::string& out, std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      ++pos;
      switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\t':
        case '\n':
        case '\r': out += c; break;
        default:
          // XML 1.0 allows no control characters below 0x20 but tab, line feed and carriage
          // return, not even as entities.
          if (byte < 0x20) {
            out += "\xEF\xBF\xBD";
          } else {
            out += c;
          }
      }
      continue;
    }
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    // U+FFFD itself takes three bytes in UTF-8, so that result after three bytes is copied as a
    // real character, and after any other length is treated as a decoding failure.
    if (cp == 0xFFFE || cp == 0xFFFF || (cp == 0xFFFD && pos - start != 3)) {
      out += "\xEF\xBF\xBD";  // not a character XML can carry, or ill-formed UTF-8
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
}

void write_style_attrs(std::string& out, const ShapeStyle& style) {
  if (style.fill) {
    attr(out, "fill", color_text(*style.fill));
  } else {
    // Has to be said, since SVG's default fill is black; a missing stroke needs no word because
    // its default is none.
    out += " fill=\"none\"";
  }
  if (style.stroke) {
    attr(out, "stroke", color_text(*style.stroke));
    attr(out, "stroke-width", fmt2(style.stroke_width));
  }
  // Full opacity is SVG's default and is left out: 0.99995 writes nothing, 0.5 writes "0.500".
  if (std::fabs(style.opacity - 1.0) > 1e-4) attr(out, "opacity", fmt3(style.opacity));
}

void write_line_attrs(std::string& out, const LineStyle& style) {
  attr(out, "stroke", color_text(style.color));
  attr(out, "stroke-width", fmt2(style.width));
  if (style.dash) attr(out, "stroke-dasharray", *style.dash);
}

void render_element(std::string& out, const SvgElement& element) {
  // A cancelled figure is left short (the band paths alone are tens of megabytes to copy).
  if (kr::platform::cancel::cancelled()) return;
  std::visit(ElementWriter{out}, element.value);
}

Canvas::Canvas(FontHandle font, double width, double height)
    : font_(std::move(font)), width_(width), height_(height) {}

namespace {
// Empty means that Canvas::create makes no PNG size check. Being per thread, a limit does not
// affect figures drawn on other threads.
thread_local std::optional<std::uint32_t> png_dpi;
}  // namespace

// The former value is kept and put back by the destructor, so limits can nest as long as they end
// in reverse order.
PngCanvasLimit::PngCanvasLimit(std::uint32_t dpi) : previous_(png_dpi) { png_dpi = dpi; }
PngCanvasLimit::~PngCanvasLimit() { png_dpi = previous_; }

// The size check comes before the font is fetched, so a page too large for the PNG fails early.
RenderResult<Canvas> Canvas::create(double width, double height) {
  // The SVG states the size in its shortest text, which reads back to the same double.
  if (png_dpi && !png_fits(width, height, *png_dpi)) return render_error(RenderErrorKind::Png, kPixmapRefused);
  auto font = FontHandle::embedded();
  KR_TRY(font);
  return Canvas(std::move(*font), width, height);
}

namespace {

bool finite(std::initializer_list<double> values) {
  for (const double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

bool finite_points(const std::vector<Point>& points) {
  for (const Point& p : points) {
    if (!finite({p.first, p.second})) return false;
  }
  return true;
}

}  // namespace

// Entry point for elements that may hold non-finite numbers. A polyline is split at its bad points
// and keeps the good stretches; the other kinds checked here are dropped whole.
void Canvas::push(SvgElement element) {
  // A cancelled figure is dropped: its elements are not kept.
  if (kr::platform::cancel::cancelled()) return;
  bool keep = true;
  if (auto* pl = std::get_if<svg::Polyline>(&element.value); pl && !finite_points(pl->points)) {
    std::vector<Point> run;
    const auto flush = [&] {
      // A run of one point has no line to draw and vanishes. Pieces are stored as open, since
      // closing one would draw an edge across the gap. Points 0, 1, NaN, 3, 4, 5 give two
      // polylines, of two and three points.
      if (run.size() >= 2) elements_.push_back(svg::Polyline{run, pl->style, false});
      run.clear();
    };
    for (std::size_t i = 0; i < pl->points.size() && !cancel_poll(i); ++i) {
      if (const Point& p = pl->points[i]; finite({p.first, p.second})) {
        run.push_back(p);
      } else {
        flush();
      }
    }
    // The last run has no bad point after it to end it.
    flush();
    return;
  }
  // Kinds not named in the chain, such as Path and Raw, carry ready-made text and are kept
  // unchecked.
  std::visit(
      [&keep](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, svg::Rect>) {
          keep = finite({e.x, e.y, e.width, e.height});
        } else if constexpr (std::is_same_v<T, svg::Line>) {
          keep = finite({e.x1, e.y1, e.x2, e.y2});
        } else if constexpr (std::is_same_v<T, svg::Polygon>) {
          keep = finite_points(e.points);
        } else if constexpr (std::is_same_v<T, svg::Text>) {
          keep = finite({e.x, e.y, e.size}) && (!e.rotation || std::isfinite(*e.rotation));
        } else if constexpr (std::is_same_v<T, svg::Circle>) {
          keep = finite({e.cx, e.cy, e.r});
        }
      },
      element.value);
  if (keep) elements_.push_back(std::move(element));
}

void Canvas::polyline(const std::vector<Point>& points, const LineStyle& style) {
  // A curve of one point (a scan of one value) has no line to draw: it is a dot in the
  // line's colour, so that the figure does not look empty.
  if (points.size() == 1) {
    // The dot grows with the line but never falls below radius 2: width 1 gives 2, width 2 gives
    // 3.
    const double r = std::fmax(1.5 * style.width, 2.0);
    push(svg::Circle{ShapeStyle{style.color, std::nullopt, 0.0, 1.0}, points[0].first, points[0].second, r});
    return;
  }
  push(svg::Polyline{points, style, false});
}

void Canvas::polygon(const std::vector<Point>& points, const ShapeStyle& style) {
  push(svg::Polygon{style, points});
}

// Each marker is a circle; shape and filled only choose its paint, and filled counts only for
// shape 0. The hollow form is filled with opaque white, so it hides the lines beneath it.
void Canvas::marker(const MarkerStyle& style, double cx, double cy) {
  ShapeStyle paint;
  if (style.shape != 0) {
    paint = ShapeStyle{style.color, std::nullopt, 0.0, 1.0};
  } else if (style.filled) {
    paint = ShapeStyle{style.color, style.color, 0.5, 1.0};
  } else {
    paint = ShapeStyle{Color{255, 255, 255, 1.0}, style.color, 1.0, 1.0};
  }
  push(svg::Circle{paint, cx, cy, style.radius});
}

// An error bar with its caps as path data ("M x y1 V y2 M ... H ..."), when it is solid and
// every coordinate is a number; the lines one by one otherwise (a gap where one is not).
// Bars drawn one after another in one style share one path.
bool Canvas::capped_bar_path(const LineStyle& style, bool vertical, double at, double from, double to, double cap) {
  // False tells the caller to push separate lines; true means there is nothing left to do, also
  // for a cancelled figure. Writing the test as !(cap > 0.0) catches a NaN cap as well.
  if (!(cap > 0.0) || style.dash || !finite({at, from, to, cap})) return false;
  // A cancelled figure is dropped: no path text for it.
  if (kr::platform::cancel::cancelled()) return true;
  const double h = cap / 2.0;
  // along runs in the direction of the bar, across at right angles to it, so one piece of code
  // serves both orientations.
  const auto point = [vertical](double along, double across) {
    return vertical ? "M" + fmt_trim(across) + " " + fmt_trim(along) : "M" + fmt_trim(along) + " " + fmt_trim(across);
  };
  // The bar, then a cap across it at each end.
  std::string d = point(from, at) + (vertical ? 'V' : 'H') + fmt_trim(to);
  // A vertical bar at 10 from 20 to 40 with cap 4 gives "M10 20V40M8 20H12M8 40H12".
  for (const double end : {from, to}) d += point(end, at - h) + (vertical ? 'H' : 'V') + fmt_trim(at + h);
  const ShapeStyle paint{std::nullopt, style.color, style.width, 1.0};
  auto* last = elements_.empty() ? nullptr : std::get_if<svg::Path>(&elements_.back().value);
  // The index on the clip stack is the size of elements_ when the clip was opened. If it equals
  // the present size, the last element lies outside the clip, and adding to it would draw this bar
  // unclipped.
  const bool inside_open_clip = clip_stack_.empty() || clip_stack_.back().second < elements_.size();
  // Only the last element is considered, so a bar is never painted beneath something drawn before
  // it.
  if (last && last->error_bars && inside_open_clip && last->style.stroke == paint.stroke &&
      last->style.stroke_width == paint.stroke_width) {
    last->d += d;
  } else {
    elements_.push_back(svg::Path{paint, std::move(d), true});
  }
  return true;
}

// In the fallback push judges each line alone: with y2 NaN the bar and its cap at y2 are dropped,
// while the cap at y1 stays.
void Canvas::error_bar(const LineStyle& style, double x, double y1, double y2, double cap) {
  if (capped_bar_path(style, true, x, y1, y2, cap)) return;
  push(svg::Line{style, x, y1, x, y2});
  if (cap > 0.0) {
    const double h = cap / 2.0;
    push(svg::Line{style, x - h, y1, x + h, y1});
    push(svg::Line{style, x - h, y2, x + h, y2});
  }
}

void Canvas::error_bar_h(const LineStyle& style, double x1, double x2, double y, double cap) {
  // Here y is the fixed position and x1 to x2 the extent, the reverse of the vertical case.
  if (capped_bar_path(style, false, y, x1, x2, cap)) return;
  push(svg::Line{style, x1, y, x2, y});
  if (cap > 0.0) {
    const double h = cap / 2.0;
    push(svg::Line{style, x1, y - h, x1, y + h});
    push(svg::Line{style, x2, y - h, x2, y + h});
  }
}

void Canvas::fill_between(const std::vector<double>& xs, const std::vector<double>& ys_back,
                          const std::vector<double>& ys_out, const ShapeStyle& style) {
  // Surplus values in a longer vector are ignored, which keeps all three indexings in range.
  const std::size_t n = std::min({xs.size(), ys_back.size(), ys_out.size()});
  // One area per run of finite points: a non-finite value leaves a gap.
  std::size_t start = 0;
  // end runs up to n itself, so that the last run is closed by the same code as one ended by a
  // gap. With five points and a NaN at index 2, the runs are 0 to 1 and 3 to 4; a run of one point
  // has no area and is skipped.
  for (std::size_t end = 0; end <= n; ++end) {
    if (end < n && finite({xs[end], ys_back[end], ys_out[end]})) continue;
    if (end - start >= 2) {
      std::string d = "M" + fmt2(xs[start]) + "," + fmt2(ys_out[start]);
      for (std::size_t i = start + 1; i < end && !cancel_poll(i); ++i) d += " L" + fmt2(xs[i]) + "," + fmt2(ys_out[i]);
      // The way back goes from end - 1 down to start, closing the outline. The decrement inside
      // the test lets the unsigned index reach 0 without wrapping.
      for (std::size_t i = end; i-- > start && !cancel_poll(i);) d += " L" + fmt2(xs[i]) + "," + fmt2(ys_back[i]);
      d += "Z";
      push(svg::Path{style, std::move(d)});
    }
    start = end + 1;
  }
}

void Canvas::hatch_rect(const std::string& id, const Color& color, double x, double y, double width,
                        double height, double spacing) {
  const std::string s = fmt_short(spacing);
  // The tile holds one line along its left edge and repeats every spacing units, so the turned
  // lines lie that far apart. The id must be unique within the document.
  defs_.push_back("<pattern id=\"" + id + "\" patternUnits=\"userSpaceOnUse\" width=\"" + s + "\" height=\"" + s +
                  "\" patternTransform=\"rotate(45)\"><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"" + s + "\" stroke=\"" +
                  color_text(color) + "\" stroke-width=\"0.8\"/></pattern>");
  push(svg::Rect{ShapeStyle{std::nullopt, std::nullopt, 0.0, 1.0}, x, y, width, height});
  // ShapeStyle can hold only a colour as fill, so the reference to the pattern is written as raw
  // markup.
  push(svg::Raw{"<rect x=\"" + fmt2(x) + "\" y=\"" + fmt2(y) + "\" width=\"" + fmt2(width) + "\" height=\"" +
                fmt2(height) + "\" fill=\"url(#" + id + ")\" />"});
}

std::string Canvas::push_clip(double x, double y, double width, double height) {
  std::string id = "clip" + std::to_string(clip_counter_);
  // The counter never goes back, not even in pop_clip, so no two clips of a canvas share an id.
  ++clip_counter_;
  defs_.push_back("<clipPath id=\"" + id + "\"><rect x=\"" + fmt2(x) + "\" y=\"" + fmt2(y) + "\" width=\"" +
                  fmt2(width) + "\" height=\"" + fmt2(height) + "\" /></clipPath>");
  // Elements from this index on belong to the clip until pop_clip wraps them in a group.
  clip_stack_.emplace_back(id, elements_.size());
  return id;
}

void Canvas::pop_clip() {
  // A pop without a matching push does nothing.
  if (clip_stack_.empty()) return;
  auto [id, first] = std::move(clip_stack_.back());
  clip_stack_.pop_back();
  if (first == elements_.size()) return;  // nothing drawn inside
  // A cancelled figure is dropped: its elements are not moved into the group (millions of
  // them take a second).
  if (kr::platform::cancel::cancelled()) return;
  svg::Group group;
  group.clip_path = std::move(id);
  // With 5 elements at push_clip and 8 now, elements 5 to 7 become children of one group and the
  // list shrinks to 6. An inner clip, popped first, ends up as a child group of the outer one.
  group.children.assign(std::make_move_iterator(elements_.begin() + static_cast<std::ptrdiff_t>(first)),
                        std::make_move_iterator(elements_.end()));
  elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(first), elements_.end());
  elements_.push_back(std::move(group));
}

namespace {
// A count and not a flag, so that nested SvgFontsLeftOut objects keep fonts out until the last one
// on this thread is gone.
thread_local int fonts_left_out = 0;
}  // namespace

SvgFontsLeftOut::SvgFontsLeftOut() { ++fonts_left_out; }
SvgFontsLeftOut::~SvgFontsLeftOut() { --fonts_left_out; }

// Does not close clips: elements of one still open are written without their clipping group, so
// pop_clip must come first.
std::string Canvas::finish_svg() const {
  std::string out;
  out.reserve(32 * 1024);
  const std::string w = fmt_short(width_);
  const std::string h = fmt_short(height_);
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w +
         " " + h + "\" font-family=\"Inter, sans-serif\">\n";
  // The characters drawn in each face, for the fonts embedded.
  std::array<std::string, 3> used;
  // The lambda receives itself as an argument because it has no name to call itself by; the
  // recursion finds text inside clip groups.
  const auto gather = [&used](const auto& self, const std::vector<SvgElement>& elements) -> void {
    for (const SvgElement& e : elements) {
      if (const auto* t = std::get_if<svg::Text>(&e.value)) {
        // Bold wins over italic here as in the writer of text elements. The two must agree, or
        // characters would be gathered for a face other than the one used to place marks.
        used[static_cast<std::size_t>(t->bold ? FontFace::Bold : t->italic ? FontFace::Italic : FontFace::Regular)] +=
            t->text;
      } else if (const auto* g = std::get_if<svg::Group>(&e.value)) {
        self(self, g->children);
      }
    }
  };
  if (fonts_left_out == 0) gather(gather, elements_);
  if (std::string style = svg_font_style(used); !style.empty()) {
    out += style;
    out += '\n';
  }
  if (!defs_.empty()) {
    out += "<defs>\n";
    for (const std::string& d : defs_) {
      out += d;
      out += '\n';
    }
    out += "</defs>\n";
  }
  // SVG paints in document order, so the white page has to come before the elements.
  out += "<rect x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + h + "\" fill=\"white\" />\n";
  for (const SvgElement& e : elements_) render_element(out, e);
  out += "</svg>\n";
  return out;
}

}  // namespace kr::viz_render
