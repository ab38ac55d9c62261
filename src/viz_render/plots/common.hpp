#pragma once
// Pieces shared by the plot renderers: the placeholder document of an empty artifact,
// the layout of the single-panel plots and the value mapping onto a plot area.

#include <string>
#include <string_view>
#include <vector>

#include "viz_render/axes.hpp"
#include "viz_render/canvas.hpp"
#include "viz_render/config.hpp"

namespace kr::viz_render::plots {

// A 100 x 50 document whose one text, at (10, 30), names what is missing.
std::string placeholder_svg(std::string_view message);

// Plot area of a single-panel plot: room for the y tick labels and both axis titles
// on the left and below, for the experiment header above.
PlotArea single_panel_area(const Canvas& canvas, const Axis& x_axis, const Axis& y_axis, const VizConfig& style);

// Side margins that keep every x tick label, centred on its tick, on the canvas: at least
// `left` and `right`, widened where the first or the last label would reach past the edge.
struct SideMargins {
  double left, right;
};
SideMargins x_label_margins(const Canvas& canvas, const Axis& x_axis, double left, double right, double size);

inline double map_x(const PlotArea& area, const Axis& axis, double v) { return area.x + axis.fraction(v) * area.w; }
inline double map_y(const PlotArea& area, const Axis& axis, double v) {
  return area.y + area.h - axis.fraction(v) * area.h;
}

// Regular-face width of the widest of `texts` at `size` (0 for none).
template <class Range>
double widest(const Canvas& canvas, const Range& texts, double size) {
  double w = 0.0;
  for (const auto& t : texts) {
    const double tw = canvas.font().measure_text(FontFace::Regular, t, size).width;
    if (tw > w) w = tw;
  }
  return w;
}

// Row labels (parameter and entry names) at `size`, each elided to a share of the figure
// width so that a long name leaves room for the panels.
template <class Range>
std::vector<std::string> row_labels(const Canvas& canvas, const Range& names, double size) {
  std::vector<std::string> out;
  for (const auto& name : names) out.push_back(canvas.font().elide(FontFace::Regular, name, size, 0.35 * canvas.width()));
  return out;
}

inline svg::Text text(std::string s, double x, double y, double size, Color color, TextAnchor anchor,
                      TextBaseline baseline = TextBaseline::Auto) {
  return svg::Text{std::nullopt, std::move(s), color, size, anchor, baseline, false, false, x, y};
}

inline constexpr Color kBlack{0, 0, 0, 1.0};

}  // namespace kr::viz_render::plots
