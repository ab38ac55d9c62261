/*
 * Draws a likelihood scan as a curve, with two horizontal level lines and a vertical line at the
 * best-fit value. The axes come from the scan itself, and the area is laid out from the axes.
 * Everything after the axes is drawn inside the clip, the level and best-fit texts included, so
 * whatever falls outside the panel is cut off.
 */
#include "viz_render/plots/profile.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/try.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/number_label.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::profile {

RenderResult<std::string> render(const viz::profile::ProfileCurveArtifact& a, const VizConfig& style) {
  if (a.mu_values.empty()) return placeholder_svg("No profile data");
  auto canvas = Canvas::create(style.figure.width, style.figure.height);
  KR_TRY(canvas);
  // The range is read from the first and last value, so the scan has to be in order.
  Axis x_axis = Axis::auto_linear(a.mu_values.front(), a.mu_values.back(), 6);
  x_axis.label = "\xCE\xBC";
  double m = 0.0;
  for (const double v : a.twice_delta_nll) m = std::fmax(m, v);
  // The top is held between 4 and 10 before the axis is built: a maximum of 2.5 gives 4, which
  // keeps the 3.84 level in view, and 25 gives 10, with the steep ends of the curve clipped.
  Axis y_axis = Axis::auto_linear(0.0, std::fmin(std::fmax(m, 4.0), 10.0), 5);
  y_axis.label = "2\xCE\x94NLL";
  const PlotArea area = single_panel_area(*canvas, x_axis, y_axis, style);
  draw_experiment_header(*canvas, area, style);
  draw_axes(*canvas, area, x_axis, y_axis, style);
  canvas->push_clip(area.x, area.y, area.w, area.h);
  std::vector<Point> curve;
  // Only pairs present in both lists are plotted; a longer list loses its tail.
  const std::size_t n = std::min(a.mu_values.size(), a.twice_delta_nll.size());
  for (std::size_t i = 0; i < n; ++i)
    curve.emplace_back(map_x(area, x_axis, a.mu_values[i]), map_y(area, y_axis, a.twice_delta_nll[i]));
  canvas->polyline(curve, LineStyle{std::nullopt, style.colors.observed, 1.5});
  const Color level_color{180, 80, 80, 1.0};
  const double label_size = 0.85 * style.font.tick_size;
  const struct {
    double level;
    const char* label;
  } levels[] = {{1.0, "1\xCF\x83"}, {3.84, "2\xCF\x83"}};
  for (const auto& l : levels) {
    const double y = map_y(area, y_axis, l.level);
    canvas->push(svg::Line{LineStyle{std::string("6 3"), level_color, 0.8}, area.x, y, area.x + area.w, y});
    canvas->push(text(l.label, area.x + area.w - 4.0, y - 3.0, label_size, level_color, TextAnchor::End));
  }
  // The line spans the full height at mu_hat, which need not be one of the scanned values.
  const double x = map_x(area, x_axis, a.mu_hat);
  canvas->push(svg::Line{LineStyle{std::string("6 3"), style.colors.expected, 0.8}, x, area.y, x, area.y + area.h});
  canvas->push(text("\xCE\xBC\xCC\x82 = " + figure_fixed(a.mu_hat, 3), x + 3.0, area.y + 12.0, label_size,
                    style.colors.expected, TextAnchor::Start));
  canvas->pop_clip();
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::profile
