#include "viz_render/plots/common.hpp"

#include <algorithm>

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
  const double w = std::max(canvas.width() - left - 15.0, 50.0);
  const double h = std::max(canvas.height() - top - bottom, 50.0);
  return PlotArea{left, top, w, h};
}

}  // namespace kr::viz_render::plots
