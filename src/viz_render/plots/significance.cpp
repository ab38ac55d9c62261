/*
 * Plots a significance scan as two curves, observed and expected, over dashed reference lines at 3
 * and 5. The axes are built first, because every later position goes through the plot area and the
 * two axis mappings. Lines and curves are drawn inside a clip to that area, and the legend is
 * added after the clip is popped.
 */
#include "viz_render/plots/significance.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/try.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::significance {

RenderResult<std::string> render(const viz::significance::SignificanceScanArtifact& a, const VizConfig& style) {
  if (a.scan_values.empty()) return placeholder_svg("No significance data");
  auto canvas = Canvas::create(style.figure.width, style.figure.height);
  KR_TRY(canvas);
  // The ends of the axis are the first and last scan values, not a computed minimum and maximum,
  // so the scan is taken to be in order.
  Axis x_axis = Axis::auto_linear(a.scan_values.front(), a.scan_values.back(), 6);
  x_axis.label = a.scan_label;
  double z = 0.0;
  for (const double v : a.z_obs_values) z = std::fmax(z, v);
  for (const double v : a.z_exp_values) z = std::fmax(z, v);
  // The top is at least 5.5 * 1.1 = 6.05, which keeps the line at 5 and its label in view for a
  // weak scan.
  Axis y_axis = Axis::auto_linear(0.0, std::fmax(z, 5.5) * 1.1, 5);
  y_axis.label = "Local significance (Z)";
  const PlotArea area = single_panel_area(*canvas, x_axis, y_axis, style);
  draw_experiment_header(*canvas, area, style);
  draw_axes(*canvas, area, x_axis, y_axis, style);
  canvas->push_clip(area.x, area.y, area.w, area.h);
  const Color level_color{180, 80, 80, 1.0};
  const struct {
    double level;
    const char* label;
  } levels[] = {{3.0, "3\xCF\x83"}, {5.0, "5\xCF\x83"}};
  for (const auto& l : levels) {
    const double y = map_y(area, y_axis, l.level);
    canvas->push(svg::Line{LineStyle{std::string("6 3"), level_color, 0.7}, area.x, y, area.x + area.w, y});
    canvas->push(text(l.label, area.x + area.w - 4.0, y - 4.0, 0.8 * style.font.tick_size, level_color,
                      TextAnchor::End));
  }
  // A curve stops at the shorter of the two arrays, so a missing or short Z list gives fewer
  // points instead of reading past the end.
  auto curve = [&](const std::vector<double>& zs) {
    std::vector<Point> out;
    const std::size_t n = std::min(zs.size(), a.scan_values.size());
    for (std::size_t i = 0; i < n; ++i)
      out.emplace_back(map_x(area, x_axis, a.scan_values[i]), map_y(area, y_axis, zs[i]));
    return out;
  };
  canvas->polyline(curve(a.z_obs_values), LineStyle{std::nullopt, style.colors.observed, 1.5});
  canvas->polyline(curve(a.z_exp_values), LineStyle{std::string("6 3"), style.colors.expected, 1.2});
  canvas->pop_clip();
  draw_legend(*canvas, area,
              {{"Z observed", LegendEntry::Line{style.colors.observed, std::nullopt}},
               {"Z expected", LegendEntry::Line{style.colors.expected, std::string("6 3")}}},
              style.font.size);
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::significance
