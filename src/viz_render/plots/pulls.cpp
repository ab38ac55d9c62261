/*
 * Draws a pull plot with one 20-pixel row per entry. Row labels are measured first and push the
 * plot area to the right; the canvas height grows with the number of rows. Inside the clip the
 * layers go from back to front: bands, zero line, pull bars, error bars, markers. Names, axis
 * numbers, title and frame are drawn after the clip is popped, since the texts lie outside the
 * area.
 */
#include "viz_render/plots/pulls.hpp"

#include <cmath>
#include <vector>

#include "core/try.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::pulls {

RenderResult<std::string> render(const viz::pulls::PullsArtifact& artifact, const VizConfig& style) {
  const auto& entries = artifact.entries;
  if (entries.empty()) return placeholder_svg("No pull entries");
  const double n = static_cast<double>(entries.size());
  const double rows_h = 20.0 * n;
  // The 80 pixels beyond the rows are 35 above, where the area starts, and 45 below for the
  // numbers and the title.
  auto canvas = Canvas::create(style.figure.width, 80.0 + rows_h);
  KR_TRY(canvas);
  std::vector<std::string_view> all;
  for (const auto& e : entries) all.push_back(e.name);
  const auto names = row_labels(*canvas, all, style.font.tick_size);
  const double w = widest(*canvas, names, style.font.tick_size);
  const PlotArea area{w + 25.0, 35.0, style.figure.width - w - 40.0, rows_h};
  draw_experiment_header(*canvas, area, style);
  const double cx = area.x + area.w / 2.0;
  // One sigma in pixels: six of them fill the width, with zero at cx. In an area 300 wide u is 50,
  // so a pull of 1.5 lies 75 right of the centre.
  const double u = area.w / 6.0;
  canvas->push_clip(area.x, area.y, area.w, area.h);
  // The wider band goes first and the inner one is painted over it; both are translucent, so their
  // colours blend within one sigma.
  canvas->push(svg::Rect{ShapeStyle{style.colors.band_2sigma.with_alpha(0.35), std::nullopt, 1.0, 1.0},
                         cx - 2.0 * u, 35.0, 4.0 * u, rows_h});
  canvas->push(svg::Rect{ShapeStyle{style.colors.band_1sigma.with_alpha(0.35), std::nullopt, 1.0, 1.0}, cx - u,
                         35.0, 2.0 * u, rows_h});
  canvas->push(svg::Line{LineStyle{std::string("6 3"), Color{100, 100, 100, 1.0}, 0.6}, cx, 35.0, cx, rows_h + 35.0});
  // Bars, then error bars, then markers: rows do not overlap, so each row is drawn in the
  // same order as row by row, and the error bars of all rows make one path.
  const auto row_y = [](std::size_t i) { return (static_cast<double>(i) + 0.5) * 20.0 + 35.0; };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const double y = row_y(i);
    const double xp = cx + u * e.pull;
    if (std::fabs(xp - cx) > 0.01) {
      const Color c = e.pull >= 0.0 ? style.colors.positive_pull : style.colors.negative_pull;
      // The rectangle starts at the smaller x so that its width is positive on both sides: with u
      // = 50 a pull of -1.5 starts at cx - 75 and is 75 wide.
      canvas->push(svg::Rect{ShapeStyle{c.with_alpha(0.7), std::nullopt, 1.0, 1.0}, std::isnan(xp) ? cx : std::fmin(xp, cx),
                             y - 6.0, std::fabs(xp - cx), 12.0});
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    canvas->error_bar_h(LineStyle{std::nullopt, kBlack, 1.0}, cx + u * (e.pull - e.constraint),
                        cx + u * (e.pull + e.constraint), row_y(i), 3.0);
  }
  for (std::size_t i = 0; i < entries.size(); ++i)
    canvas->marker(MarkerStyle{kBlack, 2.0, 0, true}, cx + u * entries[i].pull, row_y(i));
  canvas->pop_clip();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    canvas->push(text(names[i], area.x - 5.0, (static_cast<double>(i) + 0.5) * 20.0 + 35.0, style.font.tick_size,
                      kBlack, TextAnchor::End, TextBaseline::Central));
  }
  // The outermost numbers, -3 and 3, sit exactly on the left and right edges of the area.
  for (int k = -3; k <= 3; ++k)
    canvas->push(text(std::to_string(k), cx + k * u, rows_h + 35.0 + 14.0, style.font.tick_size, Color{80, 80, 80, 1.0},
                      TextAnchor::Middle));
  canvas->push(text("(\xCE\xB8\xCC\x82 \xE2\x88\x92 \xCE\xB8\xE2\x82\x80) / \xCE\x94\xCE\xB8", cx, rows_h + 35.0 + 28.0,
                    style.font.label_size, kBlack, TextAnchor::Middle));
  // Drawn last so that the bars and bands do not cover the frame.
  draw_frame(*canvas, area);
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::pulls
