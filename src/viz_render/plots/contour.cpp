/*
 * Draws two-parameter contours as coloured polylines over linear axes, each with its label, and
 * puts the best-fit marker on top. The axes come from the ends of the grid values, and the area
 * derived from them feeds the mapping of contours and marker alike.
 */
#include "viz_render/plots/contour.hpp"

#include <algorithm>
#include <vector>

#include "core/try.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::contour {

RenderResult<std::string> render(const viz::contour::ContourArtifact& a, const VizConfig& style) {
  if (a.contours.empty() && a.grid_points.empty()) return placeholder_svg("No contour data");
  auto canvas = Canvas::create(style.figure.width, style.figure.height);
  KR_TRY(canvas);
  auto axis = [](const std::vector<double>& values, const std::string& label) {
    // Takes the first and last values as the range, so they must be ordered; an empty list falls
    // back to 0 to 1.
    Axis out = values.empty() ? Axis::auto_linear(0.0, 1.0, 6) : Axis::auto_linear(values.front(), values.back(), 6);
    out.label = label;
    return out;
  };
  const Axis x_axis = axis(a.x_values, a.x_label);
  const Axis y_axis = axis(a.y_values, a.y_label);
  const PlotArea area = single_panel_area(*canvas, x_axis, y_axis, style);
  draw_experiment_header(*canvas, area, style);
  draw_axes(*canvas, area, x_axis, y_axis, style);
  canvas->push_clip(area.x, area.y, area.w, area.h);
  const Color cycle[] = {style.colors.expected, style.colors.expected.with_alpha(0.6), style.colors.signal};
  for (std::size_t i = 0; i < a.contours.size(); ++i) {
    const auto& line = a.contours[i];
    // Coordinates pair up only as far as the shorter list reaches; a contour without a pair is
    // skipped, which keeps `points.front()` below valid.
    const std::size_t k = std::min(line.x.size(), line.y.size());
    if (k == 0) continue;
    std::vector<Point> points;
    for (std::size_t j = 0; j < k; ++j) points.emplace_back(map_x(area, x_axis, line.x[j]), map_y(area, y_axis, line.y[j]));
    // Colours repeat after three contours: the fourth takes the first colour again.
    const Color colour = cycle[i % 3];
    // A single point makes no line, but its label is still drawn.
    if (k >= 2) canvas->polyline(points, LineStyle{std::nullopt, colour, 1.5});
    canvas->push(text(line.cl_label, points.front().first + 3.0, points.front().second - 3.0,
                      0.8 * style.font.tick_size, colour, TextAnchor::Start));
  }
  canvas->marker(MarkerStyle{style.colors.observed, 4.0, 3, true}, map_x(area, x_axis, a.x_hat),
                 map_y(area, y_axis, a.y_hat));
  canvas->pop_clip();
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::contour
