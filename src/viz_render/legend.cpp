#include "viz_render/legend.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "viz_render/number_label.hpp"

namespace kr::viz_render {

namespace {

const Color kBlack{0, 0, 0, 1.0};

svg::Text plain_text(std::string s, double x, double y, double size, TextAnchor anchor, TextBaseline baseline) {
  return svg::Text{std::nullopt, std::move(s), kBlack, size, anchor, baseline, false, false, x, y};
}

struct Box {
  double x0, y0, x1, y1;
  bool contains(double x, double y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
  bool overlaps(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

// Whether the segment from a to b crosses the box (Liang-Barsky clipping).
bool crosses(const Box& box, Point a, Point b) {
  double t0 = 0.0, t1 = 1.0;
  const double dx = b.first - a.first, dy = b.second - a.second;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {a.first - box.x0, box.x1 - a.first, a.second - box.y0, box.y1 - a.second};
  for (int k = 0; k < 4; ++k) {
    if (p[k] == 0.0) {
      if (q[k] < 0.0) return false;
    } else {
      const double t = q[k] / p[k];
      if (p[k] < 0.0) {
        t0 = std::fmax(t0, t);
      } else {
        t1 = std::fmin(t1, t);
      }
      if (t0 > t1) return false;
    }
  }
  return true;
}

// The data drawn so far, as matplotlib's "best" legend placement weighs it: the
// vertices and segments of lines and shapes and the boxes of bars, everything inside the
// canvas's clipped groups (the plot areas), and the boxes of the texts of the page.
struct DrawnData {
  std::vector<std::vector<Point>> runs;  // polylines; a marker is a run of one point
  std::vector<Box> boxes;
  std::vector<Box> texts;
};

void collect(const SvgElement& e, DrawnData& out, bool in_clip) {
  if (const auto* g = std::get_if<svg::Group>(&e.value)) {
    for (const SvgElement& c : g->children) collect(c, out, in_clip || g->clip_path.has_value());
    return;
  }
  if (!in_clip) return;
  if (const auto* l = std::get_if<svg::Line>(&e.value)) {
    out.runs.push_back({{l->x1, l->y1}, {l->x2, l->y2}});
  } else if (const auto* pl = std::get_if<svg::Polyline>(&e.value)) {
    out.runs.push_back(pl->points);
  } else if (const auto* pg = std::get_if<svg::Polygon>(&e.value)) {
    out.runs.push_back(pg->points);
    if (!pg->points.empty()) out.runs.back().push_back(pg->points.front());
  } else if (const auto* c = std::get_if<svg::Circle>(&e.value)) {
    out.runs.push_back({{c->cx, c->cy}});
  } else if (const auto* r = std::get_if<svg::Rect>(&e.value)) {
    if (r->style.fill || r->style.stroke) out.boxes.push_back({r->x, r->y, r->x + r->width, r->y + r->height});
  } else if (const auto* path = std::get_if<svg::Path>(&e.value)) {
    // Straight-line paths (filled bands): their vertices in order.
    if (path->d.find_first_of("CcQqAaHhVv") != std::string::npos) return;
    std::vector<Point> run;
    const char* p = path->d.c_str();
    while (*p && !cancel_poll(run.size())) {
      while (*p && !(std::isdigit(static_cast<unsigned char>(*p)) || *p == '-' || *p == '.')) ++p;
      if (!*p) break;
      char* end = nullptr;
      const double x = std::strtod(p, &end);
      p = end;
      while (*p == ',' || *p == ' ') ++p;
      const double y = std::strtod(p, &end);
      if (end == p) break;
      p = end;
      run.emplace_back(x, y);
    }
    out.runs.push_back(std::move(run));
  }
}

DrawnData drawn_data(const Canvas& canvas) {
  DrawnData out;
  for (const SvgElement& e : canvas.elements()) {
    collect(e, out, false);
    if (const auto* t = std::get_if<svg::Text>(&e.value); t && !t->rotation) {
      const FontFace face = t->bold ? FontFace::Bold : t->italic ? FontFace::Italic : FontFace::Regular;
      const TextMetrics m = canvas.font().measure_text(face, t->text, t->size);
      const double x0 = t->anchor == TextAnchor::Start ? t->x : t->anchor == TextAnchor::Middle ? t->x - m.width / 2
                                                                                               : t->x - m.width;
      const double top = t->baseline == TextBaseline::Central ? t->y - m.height / 2
                         : t->baseline == TextBaseline::Hanging ? t->y
                                                                : t->y - m.ascent;
      out.texts.push_back({x0, top, x0 + m.width, top + m.height});
    }
  }
  return out;
}

// How much of the data a legend box would cover: the vertices inside it, the segments
// crossing it and the bars under it; a text under it outweighs any amount of data.
double badness(const DrawnData& data, const Box& box) {
  // A cancel leaves the count short; the render reports it at its end.
  double n = 0.0;
  for (const auto& run : data.runs) {
    for (std::size_t k = 0; k < run.size() && !cancel_poll(k); ++k) {
      n += box.contains(run[k].first, run[k].second) ? 1.0 : 0.0;
    }
    for (std::size_t k = 1; k < run.size() && !cancel_poll(k); ++k) n += crosses(box, run[k - 1], run[k]) ? 1.0 : 0.0;
  }
  for (const Box& b : data.boxes) n += box.overlaps(b) ? 1.0 : 0.0;
  for (const Box& t : data.texts) n += box.overlaps(t) ? 1e6 : 0.0;
  return n;
}

}  // namespace

void draw_legend(Canvas& canvas, const PlotArea& area, const std::vector<LegendEntry>& entries, double size) {
  if (entries.empty()) return;
  const double s = 0.85 * size;
  // A label no wider than keeps the box inside the area.
  std::vector<std::string> labels;
  double wmax = 0.0;
  for (const LegendEntry& e : entries) {
    if (cancel_poll(labels.size())) return;  // a cancelled figure is dropped
    labels.push_back(canvas.font().elide(FontFace::Regular, e.label, s, std::fmax(area.w - 37.0, 20.0)));
    wmax = std::fmax(wmax, canvas.font().measure_text(FontFace::Regular, labels.back(), s).width);
  }
  const double r = size + 4;
  const double W = wmax + 32;
  const double H = static_cast<double>(entries.size()) * r + 12;
  // matplotlib's "best": of its nine places, in its order (upper right first), the one
  // that covers the least.
  const double left = area.x + 5, right = area.x + area.w - W - 5, centre_x = area.x + (area.w - W) / 2;
  const double upper = area.y + 5, lower = area.y + area.h - H - 5, centre_y = area.y + (area.h - H) / 2;
  const Point places[] = {{right, upper},  {left, upper},     {left, lower},
                          {right, lower},  {right, centre_y}, {left, centre_y},
                          {centre_x, lower}, {centre_x, upper}, {centre_x, centre_y}};
  const DrawnData data = drawn_data(canvas);
  double bx = right, by = upper;
  double best = std::numeric_limits<double>::infinity();
  for (const Point& place : places) {
    const double b = badness(data, Box{place.first, place.second, place.first + W, place.second + H});
    if (b < best) {
      best = b;
      bx = place.first, by = place.second;
    }
  }
  canvas.push(svg::Rect{ShapeStyle{Color{255, 255, 255, 0.9}, std::nullopt, 0.0, 1.0}, bx, by, W, H});
  for (std::size_t j = 0; j < entries.size() && !cancel_poll(j); ++j) {
    const LegendEntry& e = entries[j];
    const double u = by + 6 + static_cast<double>(j) * r + r / 2;
    const double sx = bx + 6;
    const double q = size - 2;
    if (const auto* l = std::get_if<LegendEntry::Line>(&e.swatch)) {
      canvas.push(svg::Line{LineStyle{l->dash, l->color, 1.5}, sx, u, sx + 14, u});
    } else if (const auto* mk = std::get_if<LegendEntry::Marker>(&e.swatch)) {
      canvas.marker(MarkerStyle{mk->color, 3.0, 0, true}, sx + 7, u);
    } else if (const auto* h = std::get_if<LegendEntry::Hatch>(&e.swatch)) {
      canvas.hatch_rect("legend_hatch_" + std::to_string(j), h->color, sx, u - q / 2, 14, q, 4);
    } else if (const auto* b = std::get_if<LegendEntry::Box>(&e.swatch)) {
      canvas.push(svg::Rect{ShapeStyle{b->color, std::nullopt, 0.0, 1.0}, sx, u - q / 2, 14, q});
    }
    canvas.push(plain_text(labels[j], sx + 20, u, s, TextAnchor::Start, TextBaseline::Central));
  }
}

void draw_experiment_header(Canvas& canvas, const PlotArea& area, const VizConfig& style) {
  const ExperimentConfig& ex = style.experiment;
  if (ex.name.empty()) return;
  const double s1 = 1.3 * style.font.label_size;
  const double x0 = area.x + 0.02 * area.w;
  const double y = area.y - 6;
  svg::Text name = plain_text(ex.name, x0, y, s1, TextAnchor::Start, TextBaseline::Auto);
  name.bold = true;
  canvas.push(std::move(name));
  const double w1 = canvas.font().measure_text(FontFace::Bold, ex.name, s1).width;
  double left_end = x0 + w1;
  if (!ex.status.empty()) {
    svg::Text status = plain_text(ex.status, x0 + w1 + 5, y, 0.85 * s1, TextAnchor::Start, TextBaseline::Auto);
    status.italic = true;
    left_end += 5 + canvas.font().measure_text(FontFace::Italic, ex.status, 0.85 * s1).width;
    canvas.push(std::move(status));
  }
  std::string right;
  if (ex.sqrt_s_tev > 0) right = "\u221As = " + figure_plain(ex.sqrt_s_tev) + " TeV";
  if (ex.lumi_fb_inv > 0) {
    if (!right.empty()) right += ", ";
    right += figure_plain(ex.lumi_fb_inv) + " fb\u207B\u00B9";
  }
  if (!right.empty()) {
    // Beside the title when both fit with a gap between them, else on a line of its own
    // above the title.
    const double w2 = canvas.font().measure_text(FontFace::Regular, right, style.font.tick_size).width;
    const double right_y = area.x + area.w - w2 >= left_end + 8.0 ? y : y - 1.15 * s1;
    svg::Text line = plain_text(std::move(right), area.x + area.w, right_y, style.font.tick_size, TextAnchor::End,
                                TextBaseline::Auto);
    line.color = Color{0x50, 0x50, 0x50, 1.0};
    canvas.push(std::move(line));
  }
}

}  // namespace kr::viz_render
