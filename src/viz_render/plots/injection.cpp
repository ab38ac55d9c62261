/*
 * Plots fitted signal strength against injected strength and returns the SVG text. The finite
 * injected values set one padded range, which both axes share, and the panel area is then laid out
 * from those axes. The diagonal, the linearity line and the points are drawn inside the clip in
 * that order, so the points lie on top. The fit is not computed here: its slope and intercept come
 * from the artifact.
 */
#include "viz_render/plots/injection.hpp"

#include <cmath>
#include <limits>

#include "core/try.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/number_label.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::injection {

RenderResult<std::string> render(const viz::injection::InjectionArtifact& a, const VizConfig& style) {
  if (a.points.empty()) return placeholder_svg("No injection data");
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  // The limits start inverted, so with no finite value lo stays above hi and the check after the
  // loop catches it.
  for (const double v : a.mu_injected_values) {
    if (!std::isfinite(v)) continue;
    lo = std::fmin(lo, v);
    hi = std::fmax(hi, v);
  }
  if (!(lo <= hi))
    return render_error(RenderErrorKind::Layout, "injection: `mu_injected_values` holds no finite value");
  auto canvas = Canvas::create(style.figure.width, style.figure.height);
  KR_TRY(canvas);
  // The floor of 0.1 on the span keeps a usable range when all injected values agree: a lone 1.0
  // gives 0.99 to 1.01, while 0 to 2 gives -0.2 to 2.2.
  const double pad = 0.1 * std::fmax(hi - lo, 0.1);
  Axis x_axis = Axis::auto_linear(lo - pad, hi + pad, 6);
  Axis y_axis = Axis::auto_linear(lo - pad, hi + pad, 6);
  x_axis.label = a.poi_label + " (injected)";
  y_axis.label = a.poi_label + " (fitted)";
  const PlotArea area = single_panel_area(*canvas, x_axis, y_axis, style);
  draw_experiment_header(*canvas, area, style);
  draw_axes(*canvas, area, x_axis, y_axis, style);
  canvas->push_clip(area.x, area.y, area.w, area.h);
  const double x0 = x_axis.min;
  const double x1 = x_axis.max;
  const Color diagonal{180, 180, 180, 1.0};
  canvas->push(svg::Line{LineStyle{std::string("6 3"), diagonal, 0.8}, map_x(area, x_axis, x0), map_y(area, y_axis, x0),
                         map_x(area, x_axis, x1), map_y(area, y_axis, x1)});
  // Two end points are enough for a straight line. With slope 1.02 and intercept -0.01, x from 0
  // to 2 runs from -0.01 to 2.03.
  canvas->push(svg::Line{LineStyle{std::nullopt, style.colors.expected, 1.2}, map_x(area, x_axis, x0),
                         map_y(area, y_axis, a.linearity_slope * x0 + a.linearity_intercept), map_x(area, x_axis, x1),
                         map_y(area, y_axis, a.linearity_slope * x1 + a.linearity_intercept)});
  // Fitted means play no part in the axis range, so a point or error bar beyond it is cut by the
  // clip.
  for (const auto& p : a.points) {
    const double x = map_x(area, x_axis, p.mu_injected);
    canvas->error_bar(LineStyle{std::nullopt, style.colors.observed, 1.0}, x,
                      map_y(area, y_axis, p.mu_hat_mean - p.mu_hat_std),
                      map_y(area, y_axis, p.mu_hat_mean + p.mu_hat_std), 3.0);
    canvas->marker(MarkerStyle{style.colors.observed, 3.0, 0, true}, x, map_y(area, y_axis, p.mu_hat_mean));
  }
  canvas->pop_clip();
  canvas->push(text("slope = " + figure_fixed(a.linearity_slope, 4) +
                        ", intercept = " + figure_fixed(a.linearity_intercept, 4),
                    area.x + 5.0, area.y + 14.0, 0.9 * style.font.tick_size, kBlack, TextAnchor::Start));
  draw_legend(*canvas, area,
              {{"Data", LegendEntry::Marker{style.colors.observed}},
               {"Fit", LegendEntry::Line{style.colors.expected, std::nullopt}},
               {"y = x", LegendEntry::Line{diagonal, std::string("6 3")}}},
              style.font.size);
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::injection
