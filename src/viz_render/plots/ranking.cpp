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
  if (style.ranking.top_n && *style.ranking.top_n < n) n = static_cast<std::size_t>(*style.ranking.top_n);
  const struct {
    const char* name;
    std::size_t size;
  } lists[] = {{"delta_mu_up", a.delta_mu_up.size()},
               {"delta_mu_down", a.delta_mu_down.size()},
               {"pull", a.pull.size()},
               {"constraint", a.constraint.size()}};
  for (const auto& l : lists)
    if (l.size < n)
      return render_error(RenderErrorKind::Layout, std::string("ranking: `") + l.name + "` has " +
                                                       std::to_string(l.size) + " values for " + std::to_string(n) +
                                                       " rows");
  const double rows_h = 20.0 * static_cast<double>(n);
  const double height = std::max(110.0 + rows_h, 280.0);
  auto canvas = Canvas::create(style.figure.width, height);
  KR_TRY(canvas);
  const double w = widest(*canvas, std::span(a.names.data(), n), style.font.tick_size);
  const double g = n == 0 ? 25.0 : 10.0 + w + 15.0;
  const double o = style.figure.width - g - 15.0;
  const PlotArea impact{g, 35.0, 0.65 * o, rows_h};
  const PlotArea pulls{g + 0.65 * o + 8.0, 35.0, o - 0.65 * o - 8.0, rows_h};
  draw_experiment_header(*canvas, impact, style);
  double m = 0.0;
  for (std::size_t i = 0; i < n; ++i) m = std::fmax(m, std::fmax(std::fabs(a.delta_mu_up[i]), std::fabs(a.delta_mu_down[i])));
  const double cx = impact.x + impact.w / 2.0;
  const double s = impact.w / (std::max(m, 0.01) * 2.0 * 1.15);
  const ShapeStyle up_style{style.colors.expected.with_alpha(0.7), std::nullopt, 1.0, 1.0};
  const ShapeStyle down_style{style.colors.signal.with_alpha(0.7), std::nullopt, 1.0, 1.0};
  const LineStyle zero_style{std::string("6 3"), Color{100, 100, 100, 1.0}, 0.5};
  auto row_y = [](std::size_t i) { return (static_cast<double>(i) + 0.5) * 20.0 + 35.0; };
  for (std::size_t i = 0; i < n; ++i) {
    const double y = row_y(i);
    canvas->push(text(a.names[i], g - 5.0, y, style.font.tick_size, kBlack, TextAnchor::End, TextBaseline::Central));
    const double up = s * a.delta_mu_up[i];
    if (std::fabs(up) > 0.01)
      canvas->push(svg::Rect{up_style, a.delta_mu_up[i] >= 0.0 ? cx : cx - std::fabs(up), y - 4.4, std::fabs(up), 4.4});
    const double down = s * a.delta_mu_down[i];
    if (std::fabs(down) > 0.01)
      canvas->push(svg::Rect{down_style, a.delta_mu_down[i] >= 0.0 ? cx : cx - std::fabs(down), y, std::fabs(down), 4.4});
  }
  canvas->push(svg::Line{zero_style, cx, 35.0, cx, 35.0 + rows_h});
  draw_frame(*canvas, impact);
  canvas->push(text("\xCE\x94" + style.ranking.poi_label, cx, 35.0 + rows_h + 14.0, style.font.tick_size, kBlack,
                    TextAnchor::Middle));
  const double cx2 = pulls.x + pulls.w / 2.0;
  const double u = pulls.w / 4.0;
  canvas->push(svg::Rect{ShapeStyle{style.colors.band_1sigma.with_alpha(0.3), std::nullopt, 1.0, 1.0}, cx2 - u, 35.0,
                         2.0 * u, rows_h});
  canvas->push(svg::Line{zero_style, cx2, 35.0, cx2, 35.0 + rows_h});
  for (std::size_t i = 0; i < n; ++i) {
    const double y = row_y(i);
    canvas->error_bar_h(LineStyle{std::nullopt, kBlack, 1.0}, cx2 + u * (a.pull[i] - a.constraint[i]),
                        cx2 + u * (a.pull[i] + a.constraint[i]), y, 3.0);
    canvas->marker(MarkerStyle{kBlack, 2.5, 0, true}, cx2 + u * a.pull[i], y);
  }
  draw_frame(*canvas, pulls);
  canvas->push(text("(\xCE\xB8\xCC\x82 \xE2\x88\x92 \xCE\xB8\xE2\x82\x80) / \xCE\x94\xCE\xB8", cx2, 35.0 + rows_h + 14.0,
                    style.font.tick_size, kBlack, TextAnchor::Middle));
  const double legend_size = 0.9 * style.font.tick_size;
  canvas->push(svg::Rect{up_style, g, height - 24.0, 10.0, 8.0});
  canvas->push(text("+1\xCF\x83 post-fit impact", g + 14.0, height - 20.0, legend_size, kBlack, TextAnchor::Start,
                    TextBaseline::Central));
  canvas->push(svg::Rect{down_style, g + 130.0, height - 24.0, 10.0, 8.0});
  canvas->push(text("\xE2\x88\x92" "1\xCF\x83 post-fit impact", g + 144.0, height - 20.0, legend_size, kBlack,
                    TextAnchor::Start, TextBaseline::Central));
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::ranking
