/*
 * Compares the signal and background shapes of the first channel as overlaid translucent
 * histograms. List lengths are checked before a canvas is made, so the drawing loop can index
 * freely. Both shapes share the bin edges and one y scale, whose maximum is found before the axes
 * and the area are laid out. The separation value is printed as the artifact gives it, not
 * computed here.
 */
#include "viz_render/plots/separation.hpp"

#include <cmath>

#include "core/try.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/number_label.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::separation {

RenderResult<std::string> render(const viz::separation::SeparationArtifact& a, const VizConfig& style) {
  if (a.channels.empty() || a.channels.front().signal_shape.empty()) return placeholder_svg("No separation data");
  const auto& ch = a.channels.front();
  const std::size_t n = ch.signal_shape.size();
  // n bins have n + 1 edges: 3 signal bins need 4 edges and 3 background values. Longer lists
  // pass, and only the first n bins are drawn.
  if (ch.bin_edges.size() < n + 1 || ch.background_shape.size() < n)
    return render_error(RenderErrorKind::Layout, "separation: " + std::to_string(n) + " signal bins need " +
                                                     std::to_string(n + 1) + " edges and " + std::to_string(n) +
                                                     " background values, got " + std::to_string(ch.bin_edges.size()) +
                                                     " and " + std::to_string(ch.background_shape.size()));
  auto canvas = Canvas::create(style.figure.width, style.figure.height);
  KR_TRY(canvas);
  const Axis x_axis = Axis::auto_linear(ch.bin_edges.front(), ch.bin_edges.back(), 6);
  double m = 0.0;
  for (const double v : ch.signal_shape) m = std::fmax(m, v);
  for (const double v : ch.background_shape) m = std::fmax(m, v);
  // The factor 1.2 leaves headroom above the tallest bar, where the separation text and the legend
  // can go.
  Axis y_axis = Axis::auto_linear(0.0, 1.2 * m, 5);
  y_axis.label = "Normalised";
  const PlotArea area = single_panel_area(*canvas, x_axis, y_axis, style);
  draw_experiment_header(*canvas, area, style);
  draw_axes(*canvas, area, x_axis, y_axis, style);
  canvas->push_clip(area.x, area.y, area.w, area.h);
  const double y0 = map_y(area, y_axis, 0.0);
  // The list order is the paint order: background lies over signal, and the fill of 0.3 lets the
  // signal show through.
  for (const auto& [shape, colour] : {std::pair{&ch.signal_shape, style.colors.expected},
                                      std::pair{&ch.background_shape, style.colors.signal}}) {
    for (std::size_t i = 0; i < n; ++i) {
      const double x = map_x(area, x_axis, ch.bin_edges[i]);
      const double y = map_y(area, y_axis, (*shape)[i]);
      // Pixel y grows downwards, so y is the top of the bar and y0 - y its height: a baseline at
      // 300 and a top at 180 give 120.
      canvas->push(svg::Rect{ShapeStyle{colour.with_alpha(0.3), colour, 1.0, 1.0}, x, y,
                             map_x(area, x_axis, ch.bin_edges[i + 1]) - x, y0 - y});
    }
  }
  canvas->pop_clip();
  canvas->push(text(ch.channel_name + ": sep = " + figure_fixed(ch.separation, 4), area.x + 5.0,
                    area.y + 14.0, style.font.size, kBlack, TextAnchor::Start));
  draw_legend(*canvas, area,
              {{"Signal", LegendEntry::Box{style.colors.expected}},
               {"Background", LegendEntry::Box{style.colors.signal}}},
              style.font.size);
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::separation
