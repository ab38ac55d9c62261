/*
 * Overlays histogram templates and, when there is one, their interpolated shape as step lines. All
 * of them share the artifact's bin edges and one y scale taken from the largest content, so the
 * maximum must be known before the axes and the area are built. step_outline turns bin contents
 * into pixel corners, and render strokes these and collects a legend entry for each line as it
 * goes.
 */
#include "viz_render/plots/morphing.hpp"

#include <algorithm>
#include <cmath>

#include "core/try.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/number_label.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::morphing {

std::vector<Point> step_outline(const std::vector<double>& edges, const std::vector<double>& values,
                                const Axis& x_axis, const Axis& y_axis, const PlotArea& area) {
  // With no edges the unsigned subtraction would wrap round, hence the need for two edges, which
  // render checks first. Values past the last bin are ignored.
  const std::size_t n = std::min(values.size(), edges.size() - 1);
  std::vector<Point> out;
  out.reserve(2 * n);
  for (std::size_t j = 0; j < n; ++j) {
    const double y = map_y(area, y_axis, values[j]);
    // Two points per bin make the polyline draw the riser at a shared edge: edges 0, 1, 3 with
    // values 5, 2 give (0,5), (1,5), (1,2), (3,2) before mapping.
    out.emplace_back(map_x(area, x_axis, edges[j]), y);
    out.emplace_back(map_x(area, x_axis, edges[j + 1]), y);
  }
  return out;
}

RenderResult<std::string> render(const viz::morphing::MorphingArtifact& a, const VizConfig& style) {
  if (a.bin_edges.size() < 2) return placeholder_svg("No morphing data");
  auto canvas = Canvas::create(style.figure.width, style.figure.height);
  KR_TRY(canvas);
  // Starting at zero matches the axis floor, and fmax passes over NaN contents.
  double m = 0.0;
  for (const auto& t : a.templates)
    for (const double v : t.bin_contents) m = std::fmax(m, v);
  for (const double v : a.interpolated) m = std::fmax(m, v);
  Axis x_axis = Axis::auto_linear(a.bin_edges.front(), a.bin_edges.back(), 6);
  x_axis.label = a.observable_label;
  Axis y_axis = Axis::auto_linear(0.0, 1.2 * m, 5);
  y_axis.label = "Events";
  const PlotArea area = single_panel_area(*canvas, x_axis, y_axis, style);
  draw_experiment_header(*canvas, area, style);
  draw_axes(*canvas, area, x_axis, y_axis, style);
  canvas->push_clip(area.x, area.y, area.w, area.h);
  const std::vector<Color> palette = palette_colors(style.palette);
  std::vector<LegendEntry> legend;
  for (std::size_t i = 0; i < a.templates.size(); ++i) {
    // Colours repeat once there are more templates than palette entries; the palette must not be
    // empty.
    const Color c = palette[i % palette.size()];
    canvas->polyline(step_outline(a.bin_edges, a.templates[i].bin_contents, x_axis, y_axis, area),
                     LineStyle{std::nullopt, c, 1.0});
    legend.push_back({a.templates[i].label, LegendEntry::Line{c, std::nullopt}});
  }
  // Drawn after the templates so that the dashed line stays visible on top of them.
  if (!a.interpolated.empty()) {
    canvas->polyline(step_outline(a.bin_edges, a.interpolated, x_axis, y_axis, area),
                     LineStyle{std::string("6 3"), style.colors.observed, 1.5});
    legend.push_back({"Interp. (" + a.parameter_label + " = " + figure_fixed(a.target_value, 2) + ")",
                      LegendEntry::Line{style.colors.observed, std::string("6 3")}});
  }
  canvas->pop_clip();
  draw_legend(*canvas, area, legend, style.font.size);
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::morphing
