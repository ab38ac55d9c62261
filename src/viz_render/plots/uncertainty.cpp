/*
 * Draws a horizontal bar chart of group impacts with a total row at the bottom. The labels are
 * measured first, because their width sets the left edge of the bars. A single scale, taken from
 * the largest absolute value, then serves all rows.
 */
#include "viz_render/plots/uncertainty.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/try.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/number_label.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::uncertainty {

RenderResult<std::string> render(const viz::uncertainty::UncertaintyBreakdownArtifact& a, const VizConfig& style) {
  const auto& groups = a.groups;
  if (groups.empty()) return placeholder_svg("No uncertainty data");
  const double n = static_cast<double>(groups.size());
  // Rows are 22 high, one per group plus the total, and the canvas is never lower than 230: two
  // groups would need 166 and get 230.
  auto canvas = Canvas::create(style.figure.width, std::max(100.0 + 22.0 * (n + 1.0), 230.0));
  KR_TRY(canvas);
  std::vector<std::string_view> all{"Total"};
  for (const auto& g : groups) all.push_back(g.name);
  const auto labels = row_labels(*canvas, all, style.font.tick_size);
  const double w = widest(*canvas, labels, style.font.tick_size);
  const PlotArea area{w + 25.0, 35.0, style.figure.width - w - 40.0, 22.0 * (n + 1.0)};
  draw_experiment_header(*canvas, area, style);
  double v = std::fabs(a.total);
  for (const auto& g : groups) v = std::fmax(v, std::fabs(g.impact));
  // The longest bar fills 1/1.2 of the width, about 83 percent, which leaves room for its number.
  // The floor of 0.001 avoids a division by zero when all the values are zero.
  const double scale = area.w / (std::fmax(v, 0.001) * 1.2);
  const std::vector<Color> palette = palette_colors(style.palette);
  auto row = [&](double i, const std::string& label, double value, const Color& fill, bool bold) {
    const double y = 35.0 + 22.0 * (i + 0.5);
    svg::Text name = text(label, area.x - 5.0, y, style.font.tick_size, kBlack, TextAnchor::End, TextBaseline::Central);
    name.bold = bold;
    canvas->push(std::move(name));
    // The bar length drops the sign, while the number beside it keeps it.
    const double bar = std::fabs(value) * scale;
    canvas->push(svg::Rect{ShapeStyle{fill, std::nullopt, 1.0, 1.0}, area.x, y - 6.6, bar, 13.2});
    svg::Text number = text(figure_fixed(value, 4), area.x + bar + 4.0, y, 0.85 * style.font.tick_size,
                            kBlack, TextAnchor::Start, TextBaseline::Central);
    number.bold = bold;
    canvas->push(std::move(number));
  };
  // Label 0 is "Total", so group i takes label i + 1.
  for (std::size_t i = 0; i < groups.size(); ++i)
    row(static_cast<double>(i), labels[i + 1], groups[i].impact, palette[i % palette.size()].with_alpha(0.8), false);
  row(n, "Total", a.total, Color{60, 60, 60, 1.0}, true);
  canvas->push(svg::Line{LineStyle{std::nullopt, Color{200, 200, 200, 1.0}, 0.5}, area.x, 35.0 + 22.0 * n,
                         area.x + area.w, 35.0 + 22.0 * n});
  draw_frame(*canvas, area);
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::uncertainty
