/*
 * Draws each gamma entry as a horizontal error bar with a marker and returns the SVG text. The
 * label column is measured first, because its width fixes where the plot area starts and how wide
 * it is. Band, centre line, bars and markers go inside a clip; names, tick numbers and the frame
 * follow after it is popped. Pixel positions come straight from the area's centre and width,
 * without an Axis.
 */
#include "viz_render/plots/gammas.hpp"

#include <algorithm>
#include <vector>

#include "core/try.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/number_label.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::gammas {

RenderResult<std::string> render(const viz::gammas::GammasArtifact& a, const VizConfig& style) {
  const auto& entries = a.entries;
  if (entries.empty()) return placeholder_svg("No gamma entries");
  const double rows_h = 18.0 * static_cast<double>(entries.size());
  // The floor of 230 applies up to 7 entries: 7 rows of 18 give 226, 8 give 244.
  auto canvas = Canvas::create(style.figure.width, std::max(100.0 + rows_h, 230.0));
  KR_TRY(canvas);
  const double label_size = 0.9 * style.font.tick_size;
  std::vector<std::string_view> all;
  for (const auto& e : entries) all.push_back(e.name);
  const auto names = row_labels(*canvas, all, label_size);
  const double w = widest(*canvas, names, label_size);
  const PlotArea area{w + 25.0, 35.0, style.figure.width - w - 40.0, rows_h};
  draw_experiment_header(*canvas, area, style);
  // The width p spans one unit of gamma with 1.0 at cx. With p = 400, a value of 1.1 and a sigma
  // of 0.2 give a bar from cx - 40 to cx + 120.
  const double p = area.w;
  const double cx = area.x + p / 2.0;
  canvas->push_clip(area.x, area.y, area.w, area.h);
  // A quarter of the width on either side of the centre covers 0.75 to 1.25.
  canvas->push(svg::Rect{ShapeStyle{style.colors.band_1sigma.with_alpha(0.3), std::nullopt, 1.0, 1.0}, cx - p / 4.0,
                         35.0, p / 2.0, rows_h});
  canvas->push(svg::Line{LineStyle{std::string("6 3"), Color{150, 150, 150, 1.0}, 0.6}, cx, 35.0, cx, rows_h + 35.0});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const double y = (static_cast<double>(i) + 0.5) * 18.0 + 35.0;
    const double v = entries[i].postfit_value;
    const double s = entries[i].postfit_sigma;
    canvas->error_bar_h(LineStyle{std::nullopt, style.colors.expected, 1.0}, cx + p * (v - s - 1.0),
                        cx + p * (v + s - 1.0), y, 3.0);
    canvas->marker(MarkerStyle{style.colors.expected, 2.0, 0, true}, cx + p * (v - 1.0), y);
  }
  canvas->pop_clip();
  // Names end left of the area, so the clip would hide them if it were still pushed.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    canvas->push(text(names[i], area.x - 4.0, (static_cast<double>(i) + 0.5) * 18.0 + 35.0, label_size, kBlack,
                      TextAnchor::End, TextBaseline::Central));
  }
  for (const double value : {0.5, 0.75, 1.0, 1.25, 1.5}) {
    const double x = cx + p * (value - 1.0);
    if (x >= area.x && x <= area.x + p)
      canvas->push(text(figure_fixed(value, 2), x, rows_h + 35.0 + 12.0, style.font.tick_size, kBlack,
                        TextAnchor::Middle));
  }
  canvas->push(text("\xCE\xB3", cx, rows_h + 35.0 + 26.0, style.font.label_size, kBlack, TextAnchor::Middle));
  draw_frame(*canvas, area);
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::gammas
