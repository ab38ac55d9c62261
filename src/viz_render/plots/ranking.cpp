/*
 * Draws a two-panel ranking: impacts on the left, pulls with their constraints on the right, one
 * row per parameter. The row count is settled first, and the number lists are checked against it
 * because the drawing loops index them without further checks. The vertical layout and the label
 * width then fix the canvas and both panels. Each panel draws its axes before pushing its own clip
 * and pops the clip before anything outside it is drawn. Both take their row centres from row_y,
 * which keeps a parameter on one line across the figure.
 */
#include "viz_render/plots/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "core/try.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::ranking {

RenderResult<std::string> render(const viz::ranking::RankingArtifact& a, const VizConfig& style) {
  if (a.names.empty()) return placeholder_svg("No ranking entries");
  std::size_t n = a.names.size();
  // top_n can only lower the count; a value of 0 leaves no rows, and the figure then has axes and
  // legend alone.
  if (style.ranking.top_n && *style.ranking.top_n < n) n = static_cast<std::size_t>(*style.ranking.top_n);
  const struct {
    const char* name;
    std::size_t size;
  } lists[] = {{"delta_mu_up", a.delta_mu_up.size()},
               {"delta_mu_down", a.delta_mu_down.size()},
               {"pull", a.pull.size()},
               {"constraint", a.constraint.size()}};
  // Lists are measured against the drawn rows, not against all names: with 10 names and top_n = 5,
  // a list of 5 passes and one of 4 is an error.
  for (const auto& l : lists)
    if (l.size < n)
      return render_error(RenderErrorKind::Layout, std::string("ranking: `") + l.name + "` has " +
                                                       std::to_string(l.size) + " values for " + std::to_string(n) +
                                                       " rows");
  const double rows_h = 20.0 * static_cast<double>(n);
  const double top = 35.0;
  const double bottom = top + rows_h;
  // Below the panels: tick labels, the axis titles and the legend row.
  const double title_y = bottom + style.axes.tick_length + style.font.tick_size + 14.0;
  const double legend_y = title_y + 18.0;
  auto canvas = Canvas::create(style.figure.width, legend_y + 14.0);
  KR_TRY(canvas);
  const auto names = row_labels(*canvas, std::span(a.names.data(), n), style.font.tick_size);
  const double w = widest(*canvas, names, style.font.tick_size);
  // Without rows there is no label width to add, so a fixed margin is used.
  const double g = n == 0 ? 25.0 : 10.0 + w + 15.0;
  const double o = style.figure.width - g - 15.0;
  // A gap between the panels for the half-widths of their end tick labels.
  const double gap = 24.0;
  // The panels share what the gap leaves, 65 to 35. With o = 424 that is 260 and 140 pixels, and
  // the second panel starts 284 right of g.
  const PlotArea impact{g, top, 0.65 * (o - gap), rows_h};
  const PlotArea pulls{g + impact.w + gap, top, o - impact.w - gap, rows_h};
  draw_experiment_header(*canvas, impact, style);
  double m = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (const double v : {a.delta_mu_up[i], a.delta_mu_down[i]}) {
      // One infinite impact would otherwise stretch the axis without limit.
      if (std::isfinite(v)) m = std::fmax(m, std::fabs(v));
    }
  }
  // Symmetric scales about zero: the impacts over their largest magnitude, the pulls
  // over -2..2.
  const double lim = std::max(m, 0.01) * 1.15;
  Axis impact_axis = Axis::auto_linear(-lim, lim, 5);
  impact_axis.label = "\xCE\x94" + style.ranking.poi_label;
  Axis pull_axis = Axis::auto_linear(-2.0, 2.0, 5);
  pull_axis.label = "(\xCE\xB8\xCC\x82 \xE2\x88\x92 \xCE\xB8\xE2\x82\x80) / \xCE\x94\xCE\xB8";
  // Rows are identified by their names, not by a y scale, so a default Axis fills that argument of
  // draw_axes.
  const Axis no_rows;
  // A copy, because the grid and the right ticks are turned off for these panels alone.
  VizConfig panel_style = style;
  panel_style.grid.show = false;
  panel_style.axes.show_right_ticks = false;
  const double cx = map_x(impact, impact_axis, 0.0);
  const ShapeStyle up_style{style.colors.expected.with_alpha(0.7), std::nullopt, 1.0, 1.0};
  const ShapeStyle down_style{style.colors.signal.with_alpha(0.7), std::nullopt, 1.0, 1.0};
  const LineStyle zero_style{std::string("6 3"), Color{100, 100, 100, 1.0}, 0.5};
  auto row_y = [&](std::size_t i) { return (static_cast<double>(i) + 0.5) * 20.0 + top; };
  draw_axes(*canvas, impact, impact_axis, no_rows, panel_style);
  canvas->push_clip(impact.x, impact.y, impact.w, impact.h);
  for (std::size_t i = 0; i < n; ++i) {
    const double y = row_y(i);
    // Signed pixel distance from zero. The side a bar points to follows the sign of the value, so
    // up and down impacts of the same sign lie on the same side; the up bar fills the 4.4 pixels
    // above the row centre and the down bar the 4.4 below, so they never cover each other.
    const double up = map_x(impact, impact_axis, a.delta_mu_up[i]) - cx;
    if (std::fabs(up) > 0.01) canvas->push(svg::Rect{up_style, std::fmin(cx, cx + up), y - 4.4, std::fabs(up), 4.4});
    const double down = map_x(impact, impact_axis, a.delta_mu_down[i]) - cx;
    if (std::fabs(down) > 0.01)
      canvas->push(svg::Rect{down_style, std::fmin(cx, cx + down), y, std::fabs(down), 4.4});
  }
  canvas->push(svg::Line{zero_style, cx, top, cx, bottom});
  canvas->pop_clip();
  for (std::size_t i = 0; i < n; ++i) {
    canvas->push(text(names[i], g - 5.0, row_y(i), style.font.tick_size, kBlack, TextAnchor::End, TextBaseline::Central));
  }
  draw_axes(*canvas, pulls, pull_axis, no_rows, panel_style);
  const double cx2 = map_x(pulls, pull_axis, 0.0);
  canvas->push_clip(pulls.x, pulls.y, pulls.w, pulls.h);
  canvas->push(svg::Rect{ShapeStyle{style.colors.band_1sigma.with_alpha(0.3), std::nullopt, 1.0, 1.0},
                         map_x(pulls, pull_axis, -1.0), top, map_x(pulls, pull_axis, 1.0) - map_x(pulls, pull_axis, -1.0),
                         rows_h});
  canvas->push(svg::Line{zero_style, cx2, top, cx2, bottom});
  // Pulls or error bars that reach past the axis limits are cut at the panel edge.
  for (std::size_t i = 0; i < n; ++i) {
    const double y = row_y(i);
    canvas->error_bar_h(LineStyle{std::nullopt, kBlack, 1.0}, map_x(pulls, pull_axis, a.pull[i] - a.constraint[i]),
                        map_x(pulls, pull_axis, a.pull[i] + a.constraint[i]), y, 3.0);
    canvas->marker(MarkerStyle{kBlack, 2.5, 0, true}, map_x(pulls, pull_axis, a.pull[i]), y);
  }
  canvas->pop_clip();
  // The legend row under the titles, each entry after the measured width of the one before.
  const double legend_size = 0.9 * style.font.tick_size;
  double lx = g;
  // Pointers to the styles of the bars, so that the swatches keep the same colours.
  const std::pair<const ShapeStyle*, const char*> entries[] = {
      {&up_style, "+1\xCF\x83 post-fit impact"}, {&down_style, "\xE2\x88\x92" "1\xCF\x83 post-fit impact"}};
  for (const auto& [shape, label] : entries) {
    canvas->push(svg::Rect{*shape, lx, legend_y - 4.0, 10.0, 8.0});
    canvas->push(text(label, lx + 14.0, legend_y, legend_size, kBlack, TextAnchor::Start, TextBaseline::Central));
    // Swatch and space take 14, and 16 separates the entries: a label 100 wide moves the next
    // swatch 130 to the right.
    lx += 14.0 + canvas->font().measure_text(FontFace::Regular, label, legend_size).width + 16.0;
  }
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::ranking
