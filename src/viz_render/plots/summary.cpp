/*
 * Draws a row for each entry: its label, a one-sigma bar with a marker, and the value as text.
 * Label widths and the x range are measured first, since the margins and so the plot area depend
 * on them. The rows then share one mapping from value to x, and the axes are drawn last, over the
 * rows.
 */
#include "viz_render/plots/summary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/try.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/number_label.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::summary {

RenderResult<std::string> render(const viz::summary::SummaryArtifact& a, const VizConfig& style) {
  const auto& entries = a.entries;
  if (entries.empty()) return placeholder_svg("No summary data");
  // The canvas height grows with the entries, 28 per row, so three entries give a plot area 84
  // high.
  const double rows_h = 28.0 * static_cast<double>(entries.size());
  // Below the rows: the tick labels and the title.
  auto canvas = Canvas::create(style.figure.width,
                               35.0 + rows_h + style.axes.tick_length + style.font.tick_size + 14.0 + 14.0);
  KR_TRY(canvas);
  std::vector<std::string_view> names;
  for (const auto& e : entries) names.push_back(e.label);
  const auto labels = row_labels(*canvas, names, style.font.tick_size);
  const double w = widest(*canvas, labels, style.font.tick_size);
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  // The range covers two sigma on both sides of each entry, though the bars reach one. An entry of
  // 1.0 with sigma 0.5 gives 0 to 2, which the padding below widens to -0.3 to 2.3.
  for (const auto& e : entries) {
    lo = std::fmin(lo, e.mu_hat - 2.0 * e.sigma);
    hi = std::fmax(hi, e.mu_hat + 2.0 * e.sigma);
  }
  // The floor of 0.1 keeps the range from collapsing when the entries share one value and have
  // zero sigma: the padding is then 0.015 per side.
  const double pad = 0.15 * std::fmax(hi - lo, 0.1);
  const double x_lo = lo - pad;
  const double x_hi = hi + pad;
  // Ticks at round values inside the padded range, which stays as it is.
  Axis x_axis = Axis::auto_linear(x_lo, x_hi, 6);
  x_axis.min = x_lo;
  x_axis.max = x_hi;
  x_axis.label = a.meta.poi_name;
  const SideMargins margins = x_label_margins(*canvas, x_axis, w + 25.0, 15.0, style.font.tick_size);
  const PlotArea area{margins.left, 35.0, style.figure.width - margins.left - margins.right, rows_h};
  draw_experiment_header(*canvas, area, style);
  // The grid is turned off on a copy, so the caller's style stays unchanged.
  VizConfig axes_style = style;
  axes_style.grid.show = false;
  auto pos = [&](double v) { return map_x(area, x_axis, v); };
  const std::vector<Color> palette = palette_colors(style.palette);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const double y = 35.0 + 28.0 * (static_cast<double>(i) + 0.5);
    const Color c = palette[i % palette.size()];
    canvas->push(text(labels[i], area.x - 5.0, y, style.font.tick_size, kBlack, TextAnchor::End, TextBaseline::Central));
    canvas->error_bar_h(LineStyle{std::nullopt, c, 1.5}, pos(e.mu_hat - e.sigma), pos(e.mu_hat + e.sigma), y, 6.0);
    canvas->marker(MarkerStyle{c, 3.5, 0, true}, pos(e.mu_hat), y);
    // The value beside the bar's right end, or beside its left end when it would cross
    // the frame there.
    std::string value = figure_fixed(e.mu_hat, 3) + " \xC2\xB1 " + figure_fixed(e.sigma, 3);
    const double value_size = 0.85 * style.font.tick_size;
    const double value_w = canvas->font().measure_text(FontFace::Regular, value, value_size).width;
    // The text starts 6 past the bar and must end 2 before the frame to stay on the right.
    const bool right = pos(e.mu_hat + e.sigma) + 6.0 + value_w <= area.right() - 2.0;
    canvas->push(text(std::move(value), right ? pos(e.mu_hat + e.sigma) + 6.0 : pos(e.mu_hat - e.sigma) - 6.0, y,
                      value_size, Color{100, 100, 100, 1.0}, right ? TextAnchor::Start : TextAnchor::End,
                      TextBaseline::Central));
  }
  draw_axes(*canvas, area, x_axis, Axis{}, axes_style);
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::summary
