#include "viz_render/plots/summary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/try.hpp"
#include "platform/number_text.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::summary {

RenderResult<std::string> render(const viz::summary::SummaryArtifact& a, const VizConfig& style) {
  const auto& entries = a.entries;
  if (entries.empty()) return placeholder_svg("No summary data");
  const double rows_h = 28.0 * static_cast<double>(entries.size());
  auto canvas = Canvas::create(style.figure.width, std::max(100.0 + rows_h, 200.0));
  KR_TRY(canvas);
  std::vector<std::string_view> labels;
  for (const auto& e : entries) labels.push_back(e.label);
  const double w = widest(*canvas, labels, style.font.tick_size);
  const PlotArea area{w + 25.0, 35.0, style.figure.width - w - 40.0, rows_h};
  draw_experiment_header(*canvas, area, style);
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (const auto& e : entries) {
    lo = std::fmin(lo, e.mu_hat - 2.0 * e.sigma);
    hi = std::fmax(hi, e.mu_hat + 2.0 * e.sigma);
  }
  const double pad = 0.15 * std::fmax(hi - lo, 0.1);
  const double x_lo = lo - pad;
  const double x_hi = hi + pad;
  auto pos = [&](double v) { return area.x + (v - x_lo) / (x_hi - x_lo) * area.w; };
  const std::vector<Color> palette = palette_colors(style.palette);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const double y = 35.0 + 28.0 * (static_cast<double>(i) + 0.5);
    const Color c = palette[i % palette.size()];
    canvas->push(text(e.label, area.x - 5.0, y, style.font.tick_size, kBlack, TextAnchor::End, TextBaseline::Central));
    canvas->error_bar_h(LineStyle{std::nullopt, c, 1.5}, pos(e.mu_hat - e.sigma), pos(e.mu_hat + e.sigma), y, 6.0);
    canvas->marker(MarkerStyle{c, 3.5, 0, true}, pos(e.mu_hat), y);
    canvas->push(text(platform::fixed_float(e.mu_hat, 3) + " \xC2\xB1 " + platform::fixed_float(e.sigma, 3),
                      pos(e.mu_hat + e.sigma) + 6.0, y, 0.85 * style.font.tick_size, Color{100, 100, 100, 1.0},
                      TextAnchor::Start, TextBaseline::Central));
  }
  canvas->push(text(a.meta.poi_name, area.x + area.w / 2.0, rows_h + 35.0 + 20.0, style.font.label_size, kBlack,
                    TextAnchor::Middle));
  draw_frame(*canvas, area);
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::summary
