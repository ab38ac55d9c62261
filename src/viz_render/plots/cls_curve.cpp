/*
 * Draws the CLs scan as one SVG panel: scan values map to x and CLs values to y on a log axis, and
 * the picture is layered from back to front. The checks come first, since the bands index four
 * expected curves against the scan; then the axes fix the plot area that each mapping uses. The
 * lambdas `ys` and `points` both send values through `floored`, so no curve hands zero, a negative
 * or NaN to the log mapping. The data layers are drawn inside a clip, the legend after it.
 */
#include "viz_render/plots/cls_curve.hpp"

#include <algorithm>
#include <vector>

#include "core/try.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/number_label.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::cls_curve {

namespace {
// Lies a decade below the 0.001 the axis is asked to start from, so a floored value stays finite
// on the log scale: 0 becomes 1e-4, while 0.05 is kept.
constexpr double kClsFloor = 1e-4;

// CLs values are drawn no lower than the floor; NaN is drawn at the floor too.
double floored(double cls) { return cls >= kClsFloor ? cls : kClsFloor; }
}  // namespace

RenderResult<std::string> render(const viz::cls::ClsCurveArtifact& a, const VizConfig& style) {
  if (a.mu_values.empty()) return placeholder_svg("No CLs data");
  // The bands close over the scanned values; curves shorter than the scan cannot close them.
  for (const std::size_t k : {0, 1, 3, 4})
    if (a.cls_exp[k].size() < a.mu_values.size())
      return render_error(RenderErrorKind::Layout, "cls: expected curve " + std::to_string(k) + " has " +
                                                       std::to_string(a.cls_exp[k].size()) + " values for " +
                                                       std::to_string(a.mu_values.size()) + " scan points");
  auto canvas = Canvas::create(style.figure.width, style.figure.height);
  KR_TRY(canvas);
  // The range comes from the first and last scan values alone, so the scan has to be ordered for
  // the points between them to fall inside.
  Axis x_axis = Axis::auto_linear(a.mu_values.front(), a.mu_values.back(), 6);
  x_axis.label = "\xCE\xBC";
  Axis y_axis = Axis::auto_log(0.001, 1.0);
  y_axis.label = "CL\xE2\x82\x9B";
  const PlotArea area = single_panel_area(*canvas, x_axis, y_axis, style);
  draw_experiment_header(*canvas, area, style);
  draw_axes(*canvas, area, x_axis, y_axis, style);
  canvas->push_clip(area.x, area.y, area.w, area.h);
  std::vector<double> xs;
  xs.reserve(a.mu_values.size());
  // A cancel leaves the curves short; the render reports it at its end.
  for (std::size_t i = 0; i < a.mu_values.size() && !cancel_poll(i); ++i) xs.push_back(map_x(area, x_axis, a.mu_values[i]));
  auto ys = [&](const std::vector<double>& cls) {
    std::vector<double> out;
    out.reserve(cls.size());
    for (std::size_t i = 0; i < cls.size() && !cancel_poll(i); ++i) out.push_back(map_y(area, y_axis, floored(cls[i])));
    return out;
  };
  // Cuts to the shorter of curve and scan, which is why the median and the observed curve need no
  // length check above: 8 values on a 10-point scan draw 8 points.
  auto points = [&](const std::vector<double>& cls) {
    std::vector<Point> out;
    const std::size_t n = std::min(cls.size(), xs.size());
    for (std::size_t i = 0; i < n && !cancel_poll(i); ++i) out.emplace_back(xs[i], map_y(area, y_axis, floored(cls[i])));
    return out;
  };
  // Curves 0 and 4 bound the outer band, 1 and 3 the inner one, and 2 is the median. The wider
  // band goes first, because later shapes cover earlier ones.
  canvas->fill_between(xs, ys(a.cls_exp[4]), ys(a.cls_exp[0]),
                       ShapeStyle{style.colors.band_2sigma.with_alpha(0.5), std::nullopt, 1.0, 1.0});
  canvas->fill_between(xs, ys(a.cls_exp[3]), ys(a.cls_exp[1]),
                       ShapeStyle{style.colors.band_1sigma.with_alpha(0.5), std::nullopt, 1.0, 1.0});
  canvas->polyline(points(a.cls_exp[2]), LineStyle{std::string("6 3"), style.colors.expected, 1.2});
  canvas->polyline(points(a.cls_obs), LineStyle{std::nullopt, style.colors.observed, 1.5});
  const Color alpha_color{200, 60, 60, 1.0};
  const double y = map_y(area, y_axis, a.alpha);
  canvas->push(svg::Line{LineStyle{std::string("4 2"), alpha_color, 0.8}, area.x, y, area.x + area.w, y});
  canvas->push(text("\xCE\xB1 = " + figure_plain(a.alpha), area.x + area.w - 4.0, y - 4.0,
                    0.8 * style.font.tick_size, alpha_color, TextAnchor::End));
  canvas->pop_clip();
  // Drawn after the clip is popped, so the plot area's edge does not cut it.
  draw_legend(*canvas, area,
              {{"Observed", LegendEntry::Line{style.colors.observed, std::nullopt}},
               {"Expected", LegendEntry::Line{style.colors.expected, std::string("6 3")}},
               {"\xC2\xB1" "1\xCF\x83", LegendEntry::Box{style.colors.band_1sigma}},
               {"\xC2\xB1" "2\xCF\x83", LegendEntry::Box{style.colors.band_2sigma}}},
              style.font.size);
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::cls_curve
