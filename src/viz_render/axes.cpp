#include "viz_render/axes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "viz_render/number_label.hpp"

namespace kr::viz_render {

namespace {

// Beyond this many ticks asked for, an axis gets no more.
constexpr std::size_t kMaxTarget = 10000;

// Repeated addition from `start` while the value stays <= limit. Stops when an addition
// no longer moves the value (a step below the spacing of doubles there) and after
// `cap` values, so a range that is tiny beside its magnitude ends at once.
std::vector<double> accumulate_ticks(double start, double step, double limit, std::size_t cap) {
  std::vector<double> out;
  double v = start;
  while (v <= limit && out.size() < cap) {
    out.push_back(v);
    const double next = v + step;
    if (!(next > v)) break;
    v = next;
  }
  return out;
}

std::int32_t saturating_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

Axis Axis::auto_linear(double lo, double hi, std::size_t target) {
  Axis axis;
  const double d = hi - lo;
  double step = 1.0;
  const std::size_t n = target >= 3 ? target : 2;
  // A range that doubles cannot split into steps (below 1e-15 of its magnitude, or near the
  // smallest doubles) is widened by 1 either side; a range that is merely small keeps its
  // own scale (data between 1e-300 and 3e-300 were drawn on -1 .. 1).
  if (!(std::fabs(d) >= 1e-15 * std::fmax(std::fabs(lo), std::fabs(hi))) || std::fabs(d) < 1e-300) {
    axis.min = lo - 1.0;
    axis.max = hi + 1.0;
  } else {
    const double raw = d / static_cast<double>(n - 1);
    const double mag = std::pow(10.0, std::floor(std::log10(std::fabs(raw))));
    const double f = raw / mag;
    const double factor = f <= 1.5 ? 1.0 : f <= 3.5 ? 2.0 : f <= 7.5 ? 5.0 : 10.0;
    step = mag * factor;
    axis.min = std::floor(lo / step) * step;
    axis.max = std::ceil(hi / step) * step;
  }
  // A nice step over the snapped range gives at most 1.5 (n - 1) + 3 ticks; the caps
  // only bite where doubles can no longer tell the ticks apart.
  const std::size_t major_cap = 2 * std::min<std::size_t>(n, kMaxTarget) + 8;
  const double eps = 0.01 * step;
  if (axis.min <= axis.max + eps) axis.ticks = accumulate_ticks(axis.min, step, axis.max + eps, major_cap);
  axis.tick_labels = linear_tick_labels(axis.ticks, step);
  const double mstep = step / 5.0;
  const double tau = 0.01 * mstep;
  if (axis.max + tau >= axis.min) {
    for (double c : accumulate_ticks(axis.min, mstep, axis.max + tau, 5 * major_cap + 1)) {
      const bool on_major =
          std::any_of(axis.ticks.begin(), axis.ticks.end(), [&](double t) { return std::fabs(c - t) < tau; });
      if (!on_major) axis.minor_ticks.push_back(c);
    }
  }
  return axis;
}

Axis Axis::auto_log(double lo, double hi) {
  Axis axis;
  axis.log = true;
  const std::int32_t e_lo = saturating_i32(std::floor(std::log10(std::fmax(lo, 1e-20))));
  const std::int32_t e_hi = saturating_i32(std::ceil(std::log10(std::fmax(hi, 1e-20))));
  axis.min = std::pow(10.0, e_lo);
  axis.max = std::pow(10.0, e_hi);
  // Decades beyond the range of doubles give ticks of 0 or inf; they are not walked, so
  // an infinite end costs nothing.
  const std::int32_t first = std::max(e_lo, -400);
  const std::int32_t last = std::min(e_hi, 400);
  for (std::int32_t e = first; e <= last; ++e) {
    axis.ticks.push_back(std::pow(10.0, e));
    axis.tick_labels.push_back(power_of_ten(e));
    const double decade = std::pow(10.0, e - 1);
    for (int u = 2; u <= 9; ++u) {
      const double v = u * decade;
      if (lo / 2.0 < v && v < 2.0 * hi) axis.minor_ticks.push_back(v);
    }
  }
  return axis;
}

double Axis::fraction(double v) const {
  if (!log) return (v - min) / (max - min);
  const auto ln = [](double a) { return std::log(std::fmax(a, 1e-20)); };
  return (ln(v) - ln(min)) / (ln(max) - ln(min));
}

namespace {

const Color kBlack{0, 0, 0, 1.0};

void line(Canvas& canvas, double x1, double y1, double x2, double y2, double width) {
  canvas.push(svg::Line{LineStyle{std::nullopt, kBlack, width}, x1, y1, x2, y2});
}

void text(Canvas& canvas, const std::string& s, double x, double y, double size, TextAnchor anchor,
          TextBaseline baseline, std::optional<double> rotation = std::nullopt) {
  canvas.push(svg::Text{rotation, s, kBlack, size, anchor, baseline, false, false, x, y});
}

}  // namespace

void draw_frame(Canvas& canvas, const PlotArea& a) {
  line(canvas, a.x, a.y, a.right(), a.y, 0.8);
  line(canvas, a.x, a.bottom(), a.right(), a.bottom(), 0.8);
  line(canvas, a.x, a.y, a.x, a.bottom(), 0.8);
  line(canvas, a.right(), a.y, a.right(), a.bottom(), 0.8);
}

void draw_axes(Canvas& canvas, const PlotArea& a, const Axis& xa, const Axis& ya, const VizConfig& style) {
  const double L = style.axes.tick_length;
  const double m = style.axes.minor_tick_length;
  const bool inward = style.axes.tick_direction == "in";
  const double dir = inward ? -1.0 : 1.0;  // +1 points away from the area below it
  const double B = a.bottom();
  const double R = a.right();
  const LineStyle grid{std::string("3 3"), style.grid.color.with_alpha(style.grid.alpha), 0.5};

  draw_frame(canvas, a);
  // Below the frame, the x tick labels clear the box of a y tick label centred on the
  // frame's bottom corner (inward ticks put both against the frame).
  const TextMetrics tick_box = canvas.font().measure_text(FontFace::Regular, "0", style.font.tick_size);
  const double x_label_y = inward ? B + tick_box.height / 2.0 + 0.2 * tick_box.ascent + 0.5 : B + L + 3;
  for (std::size_t i = 0; i < xa.ticks.size(); ++i) {
    const double px = a.x + xa.fraction(xa.ticks[i]) * a.w;
    if (px < a.x - 0.5 || px > R + 0.5) continue;
    if (style.grid.show) canvas.push(svg::Line{grid, px, a.y, px, B});
    line(canvas, px, B, px, B + dir * L, 0.6);
    if (style.axes.show_top_ticks) line(canvas, px, a.y, px, a.y - dir * L, 0.6);
    if (i < xa.tick_labels.size()) {
      text(canvas, xa.tick_labels[i], px, x_label_y, style.font.tick_size, TextAnchor::Middle, TextBaseline::Hanging);
    }
  }
  for (double v : xa.minor_ticks) {
    const double px = a.x + xa.fraction(v) * a.w;
    if (px < a.x - 0.5 || px > R + 0.5) continue;
    line(canvas, px, B, px, B + dir * m, 0.4);
  }
  double widest_y_label = 0.0;
  for (std::size_t i = 0; i < ya.ticks.size(); ++i) {
    const double py = B + ya.fraction(ya.ticks[i]) * (a.y - B);
    if (py < a.y - 0.5 || py > B + 0.5) continue;
    if (i < ya.tick_labels.size()) {
      widest_y_label = std::fmax(
          widest_y_label, canvas.font().measure_text(FontFace::Regular, ya.tick_labels[i], style.font.tick_size).width);
    }
    if (style.grid.show) canvas.push(svg::Line{grid, a.x, py, R, py});
    line(canvas, a.x, py, a.x - dir * L, py, 0.6);
    if (style.axes.show_right_ticks) line(canvas, R, py, R + dir * L, py, 0.6);
    if (i < ya.tick_labels.size()) {
      text(canvas, ya.tick_labels[i], inward ? a.x - 4 : a.x - L - 4, py, style.font.tick_size, TextAnchor::End,
           TextBaseline::Central);
    }
  }
  for (double v : ya.minor_ticks) {
    const double py = B + ya.fraction(v) * (a.y - B);
    if (py < a.y - 0.5 || py > B + 0.5) continue;
    line(canvas, a.x, py, a.x - dir * m, py, 0.4);
  }
  if (!xa.label.empty()) {
    const double y = x_label_y - 3 + style.font.tick_size + 14;
    text(canvas, xa.label, a.x + a.w / 2, y, style.font.label_size, TextAnchor::Middle, TextBaseline::Auto);
  }
  if (!ya.label.empty()) {
    // Turned upright, the title's baseline runs a gap to the left of the widest tick label.
    const double x = (inward ? a.x - 4 : a.x - L - 4) - widest_y_label - 6.0;
    text(canvas, ya.label, x, a.y + a.h / 2, style.font.label_size, TextAnchor::Middle, TextBaseline::Auto, -90.0);
  }
}

}  // namespace kr::viz_render
