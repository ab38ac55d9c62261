#include "viz_render/plots/common.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace kr::viz_render::plots {

std::string placeholder_svg(std::string_view message) {
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"50\"><text x=\"10\" y=\"30\">";
  append_escaped_text(out, message);
  out += "</text></svg>";
  return out;
}

PlotArea single_panel_area(const Canvas& canvas, const Axis& x_axis, const Axis& y_axis, const VizConfig& style) {
  double left = 8.0 + (y_axis.tick_labels.empty() ? 23.0 : widest(canvas, y_axis.tick_labels, style.font.tick_size)) +
                15.0;
  if (!y_axis.label.empty()) left += style.font.label_size + 6.0;
  const double top = style.experiment.name.empty() ? 12.0 : style.font.label_size * 1.3 + 20.0;
  double bottom = 6.0 + style.font.tick_size + 15.0;
  if (!x_axis.label.empty()) bottom += style.font.label_size + 6.0;
  const SideMargins m = x_label_margins(canvas, x_axis, left, 15.0, style.font.tick_size);
  const double w = std::max(canvas.width() - m.left - m.right, 50.0);
  const double h = std::max(canvas.height() - top - bottom, 50.0);
  return PlotArea{m.left, top, w, h};
}

SideMargins x_label_margins(const Canvas& canvas, const Axis& x_axis, double left, double right, double size) {
  constexpr double kGap = 2.0;  // between a label and the canvas edge
  const double cw = canvas.width();
  std::vector<std::pair<double, double>> labels;  // (fraction along the axis, half width)
  for (std::size_t i = 0; i < x_axis.ticks.size() && i < x_axis.tick_labels.size(); ++i) {
    const double f = x_axis.fraction(x_axis.ticks[i]);
    if (!(f >= -1e-3 && f <= 1.0 + 1e-3)) continue;  // not drawn
    labels.emplace_back(std::fmin(std::fmax(f, 0.0), 1.0),
                        canvas.font().measure_text(FontFace::Regular, x_axis.tick_labels[i], size).width / 2.0);
  }
  // A label at fraction f sits at left + f (cw - left - right). Widening one side moves the
  // labels on the other, so a second pass settles them. The plot keeps 50 points of width
  // (a label wider than a narrow figure stays cut, as it was).
  const double left0 = left;
  const double right0 = right;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [f, half] : labels) {
      if (f > 0.0) right = std::fmax(right, (cw - left) - (cw - left - kGap - half) / f);
      if (f < 1.0) left = std::fmax(left, (kGap + half - f * (cw - right)) / (1.0 - f));
    }
  }
  left = std::fmin(left, std::fmax(left0, cw - right0 - 50.0));
  right = std::fmin(right, std::fmax(right0, cw - left - 50.0));
  return {left, right};
}

}  // namespace kr::viz_render::plots
