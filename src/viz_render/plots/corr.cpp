#include "viz_render/plots/corr.hpp"

#include <algorithm>
#include <cmath>

#include "core/try.hpp"
#include "platform/number_text.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::corr {

RenderResult<std::string> render(const viz::corr::CorrArtifact& a, const VizConfig& style) {
  const auto& names = a.parameter_names;
  const std::size_t n = names.size();
  if (n == 0) return placeholder_svg("No correlation data");
  if (a.corr.size() < n)
    return render_error(RenderErrorKind::Layout, "corr: " + std::to_string(a.corr.size()) + " rows for " +
                                                     std::to_string(n) + " parameters");
  for (std::size_t i = 0; i < n; ++i)
    if (a.corr[i].size() < n)
      return render_error(RenderErrorKind::Layout, "corr: row " + std::to_string(i) + " has " +
                                                       std::to_string(a.corr[i].size()) + " values for " +
                                                       std::to_string(n) + " parameters");
  const double c = n <= 20 ? 22.0 : 14.0;
  std::size_t longest = 0;
  for (const auto& name : names) longest = std::max(longest, name.size());
  const double room = std::min(180.0, static_cast<double>(longest) * style.font.tick_size * 0.5);
  const double side = static_cast<double>(n) * c;
  const double x0 = room + 10.0;
  auto canvas = Canvas::create(side + room + 70.0, side + room + 55.0);
  KR_TRY(canvas);
  draw_experiment_header(*canvas, PlotArea{x0, 35.0, side, side}, style);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double v = a.corr[i][j];
      const double t = std::isnan(v) ? -1.0 : std::fmin(std::fmax(v, -1.0), 1.0);
      const double x = x0 + static_cast<double>(j) * c;
      const double y = 35.0 + static_cast<double>(i) * c;
      canvas->push(svg::Rect{ShapeStyle{rdbu_r(t), std::nullopt, 1.0, 1.0}, x, y, c, c});
      if (n <= 20)
        canvas->push(text(platform::fixed_float(v, 2), x + 11.0, y + 11.0, 8.0,
                          std::fabs(v) > 0.6 ? Color{255, 255, 255, 1.0} : kBlack, TextAnchor::Middle,
                          TextBaseline::Central));
    }
  }
  const double label_size = 0.85 * style.font.tick_size;
  for (std::size_t i = 0; i < n; ++i)
    canvas->push(text(names[i], x0 - 4.0, 35.0 + (static_cast<double>(i) + 0.5) * c, label_size, kBlack,
                      TextAnchor::End, TextBaseline::Central));
  for (std::size_t i = 0; i < n; ++i) {
    svg::Text label = text(names[i], x0 + (static_cast<double>(i) + 0.5) * c, 35.0 + side + 4.0, label_size, kBlack,
                           TextAnchor::End, TextBaseline::Central);
    label.rotation = 45.0;
    canvas->push(std::move(label));
  }
  const double bar_x = x0 + side + 10.0;
  const double h = side / 50.0;
  for (int k = 0; k < 50; ++k)
    canvas->push(svg::Rect{ShapeStyle{rdbu_r(1.0 - 2.0 * k / 49.0), std::nullopt, 1.0, 1.0}, bar_x, 35.0 + k * h, 20.0,
                           h + 0.5});
  const double label_x = bar_x + 23.0;
  canvas->push(text("+1.0", label_x, 35.0, label_size, kBlack, TextAnchor::Start, TextBaseline::Central));
  canvas->push(text("0.0", label_x, 35.0 + side / 2.0, label_size, kBlack, TextAnchor::Start, TextBaseline::Central));
  canvas->push(text("\xE2\x88\x92" "1.0", label_x, 35.0 + side, label_size, kBlack, TextAnchor::Start,
                    TextBaseline::Central));
  const LineStyle border{std::nullopt, kBlack, 0.5};
  canvas->push(svg::Line{border, x0, 35.0, x0 + side, 35.0});
  canvas->push(svg::Line{border, x0, 35.0 + side, x0 + side, 35.0 + side});
  canvas->push(svg::Line{border, x0, 35.0, x0, 35.0 + side});
  canvas->push(svg::Line{border, x0 + side, 35.0, x0 + side, 35.0 + side});
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::corr
