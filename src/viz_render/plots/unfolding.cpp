/*
 * Draws two figures: an unfolded spectrum with error bars over truth bars, and a response matrix
 * as a shaded grid with a colour bar. Both check the array sizes before drawing, because the
 * drawing loops index without further tests. The spectrum works in axis coordinates on a canvas of
 * the configured size. The matrix goes the other way: it fixes the cell size first and derives the
 * canvas size from the cells and the measured text.
 */
#include "viz_render/plots/unfolding.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/try.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/number_label.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::unfolding {

namespace {
constexpr std::string_view kEmpty = "No unfolding data";

// Blends one colour channel from white at t = 0 to c at t = 1, rounded and clamped to a byte. With
// t = 0.5 and c = 55 it gives 127.5 + 27.5 = 155.
std::uint8_t mix_channel(double t, std::uint8_t c) {
  return static_cast<std::uint8_t>(std::fmin(std::fmax(std::round((1.0 - t) * 255.0 + t * c), 0.0), 255.0));
}
}  // namespace

RenderResult<std::string> render(const viz::unfolding::UnfoldedSpectrumArtifact& a, const VizConfig& style) {
  if (a.values.empty()) return placeholder_svg(kEmpty);
  // Truth bars are drawn for the values both arrays have, so a spectrum without truth gets none
  // and needs no edges.
  const std::size_t n_truth = std::min(a.values.size(), a.truth_values.size());
  if (a.bins.size() < a.values.size())
    return render_error(RenderErrorKind::Layout, "unfolding: " + std::to_string(a.bins.size()) + " bins for " +
                                                     std::to_string(a.values.size()) + " values");
  // Bar k spans edges k and k + 1, so n bars need n + 1 edges.
  if (n_truth > 0 && a.bin_edges.size() < n_truth + 1)
    return render_error(RenderErrorKind::Layout, "unfolding: " + std::to_string(a.bin_edges.size()) +
                                                     " edges for " + std::to_string(n_truth) + " truth bars");
  auto canvas = Canvas::create(style.figure.width, style.figure.height);
  KR_TRY(canvas);
  double top = 0.0;
  const std::size_t n = std::min(a.values.size(), a.errors_total.size());
  for (std::size_t i = 0; i < n; ++i) top = std::fmax(top, a.values[i] + a.errors_total[i]);
  // Edges can be empty here when there are no truth bars; the axis then falls back to 0 to 1.
  Axis x_axis = a.bin_edges.empty() ? Axis::auto_linear(0.0, 1.0, 6)
                                    : Axis::auto_linear(a.bin_edges.front(), a.bin_edges.back(), 6);
  x_axis.label = a.observable_label;
  // The axis ends 30 percent above the highest value plus error: a highest point of 100 gives a
  // range up to 130.
  Axis y_axis = Axis::auto_linear(0.0, 1.3 * top, 5);
  y_axis.label = a.y_label;
  const PlotArea area = single_panel_area(*canvas, x_axis, y_axis, style);
  draw_experiment_header(*canvas, area, style);
  draw_axes(*canvas, area, x_axis, y_axis, style);
  canvas->push_clip(area.x, area.y, area.w, area.h);
  const double y0 = map_y(area, y_axis, 0.0);
  for (std::size_t k = 0; k < n_truth; ++k) {
    const double x = map_x(area, x_axis, a.bin_edges[k]);
    const double y = map_y(area, y_axis, a.truth_values[k]);
    // The rectangle starts at the bar's top and reaches down to the zero line, since y grows
    // downwards on the canvas.
    canvas->push(svg::Rect{ShapeStyle{style.colors.expected.with_alpha(0.2), style.colors.expected, 1.0, 1.0}, x, y,
                           map_x(area, x_axis, a.bin_edges[k + 1]) - x, y0 - y});
  }
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    const auto& b = a.bins[i];
    // The point sits at the middle of its bin's own limits, not of the edges used for the truth
    // bars.
    const double x = map_x(area, x_axis, (b.low + b.high) / 2.0);
    canvas->error_bar(LineStyle{std::nullopt, style.colors.observed, 1.0}, x,
                      map_y(area, y_axis, b.value - b.error_total), map_y(area, y_axis, b.value + b.error_total), 3.0);
    canvas->marker(MarkerStyle{style.colors.observed, 2.5, 0, true}, x, map_y(area, y_axis, b.value));
  }
  canvas->pop_clip();
  std::vector<LegendEntry> legend{{"Unfolded", LegendEntry::Marker{style.colors.observed}}};
  if (!a.truth_values.empty()) legend.push_back({"Truth", LegendEntry::Box{style.colors.expected}});
  draw_legend(*canvas, area, legend, style.font.size);
  return canvas->finish_svg();
}

// Lays out the grid from the cell size outwards: cells, number labels, colour bar, then the canvas
// that holds them. Row 0 is drawn at the top and column 0 at the left. The first row sets the
// column count; values past it in a longer row are not drawn, but they still count for the colour
// scale.
RenderResult<std::string> render_matrix(const viz::unfolding::ResponseMatrixArtifact& a, const VizConfig& style) {
  const auto& matrix = a.matrix;
  if (matrix.empty()) return placeholder_svg(kEmpty);
  const std::size_t rows = matrix.size();
  const std::size_t cols = matrix.front().size();
  for (std::size_t r = 0; r < rows; ++r)
    if (matrix[r].size() < cols)
      return render_error(RenderErrorKind::Layout, "response_matrix: row " + std::to_string(r) + " has " +
                                                       std::to_string(matrix[r].size()) + " values for " +
                                                       std::to_string(cols) + " columns");
  const std::size_t d = std::max(rows, cols);
  // Cells of 22 points (14 past 20 bins), larger for a few bins so that the matrix is
  // not smaller than its header.
  const double s = std::fmin(60.0, std::fmax(d <= 20 ? 22.0 : 14.0, 220.0 / static_cast<double>(d)));
  const double w = static_cast<double>(cols) * s;
  const double h = static_cast<double>(rows) * s;
  const double tick = style.font.tick_size;
  // The canvas size depends on text widths, and measuring needs a canvas's font, so a small canvas
  // is created just for that. The font reference belongs to it, so it must outlive the measuring.
  auto probe = Canvas::create(1.0, 1.0);
  KR_TRY(probe);
  const FontHandle& font = probe->font();
  // Bin numbers from 1, every `step`-th where the numbers would crowd their cells.
  const double number_w = font.measure_text(FontFace::Regular, std::to_string(d), tick).width;
  // A number 12 wide needs 16 with its gap; in cells of 14 that gives ceil(16 / 14) = 2, so
  // columns 1, 3, 5 and so on are numbered. The step is at least 1, which the label loops need to
  // advance.
  const std::size_t col_step = static_cast<std::size_t>(std::ceil((number_w + 4.0) / s));
  const std::size_t row_step = static_cast<std::size_t>(std::ceil((tick + 2.0) / s));
  double m = 0.0;
  for (const auto& row : matrix)
    for (const double v : row)
      if (std::isfinite(v)) m = std::fmax(m, v);
  // The maximum divides the cell values later, so a matrix with no positive finite entry still
  // gets a small positive one.
  m = std::fmax(m, 1e-10);
  // The colour bar's scale: 0 to the largest entry.
  Axis bar_axis = Axis::auto_linear(0.0, m, 5);
  // The ends are set back to exactly 0 and the maximum so that ticks match the shades. Ticks
  // beyond the maximum may remain in the list, so the width measurement here and the drawing below
  // skip them with the same small tolerance.
  bar_axis.min = 0.0;
  bar_axis.max = m;
  double bar_label_w = 0.0;
  for (std::size_t k = 0; k < bar_axis.ticks.size(); ++k) {
    if (bar_axis.ticks[k] <= m * (1.0 + 1e-9)) {
      bar_label_w = std::fmax(bar_label_w, font.measure_text(FontFace::Regular, bar_axis.tick_labels[k], tick).width);
    }
  }
  const double x0 = 16.0 + style.font.label_size + 6.0 + number_w + 4.0;
  const double top = 35.0;
  const double bar_x = x0 + w + 12.0;
  const double bar_w = 12.0;
  auto canvas = Canvas::create(std::ceil(bar_x + bar_w + 4.0 + bar_label_w + 12.0),
                               std::ceil(top + h + 3.0 + tick + 8.0 + style.font.label_size + 12.0));
  KR_TRY(canvas);
  draw_experiment_header(*canvas, PlotArea{x0, top, bar_x + bar_w - x0, h}, style);
  const Color base = style.colors.expected;
  auto shade = [&](double t) {
    return Color{mix_channel(t, base.r), mix_channel(t, base.g), mix_channel(t, base.b), (1.0 - t) + t * base.alpha};
  };
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const double v = matrix[r][c];
      // NaN is shaded as zero, negative entries are held at white and an infinite one at the full
      // colour.
      const double t = std::isnan(v) ? 0.0 : std::fmin(std::fmax(v / m, 0.0), 1.0);
      const double x = x0 + static_cast<double>(c) * s;
      const double y = top + static_cast<double>(r) * s;
      canvas->push(svg::Rect{ShapeStyle{shade(t), std::nullopt, 1.0, 1.0}, x, y, s, s});
      // Numbers are written in the cells up to 15 bins, in white once the shade is past halfway so
      // that they stay readable.
      if (d <= 15)
        canvas->push(text(figure_fixed(v, 2), x + s / 2.0, y + s / 2.0, 7.0,
                          t > 0.5 ? Color{255, 255, 255, 1.0} : kBlack, TextAnchor::Middle, TextBaseline::Central));
    }
  }
  draw_frame(*canvas, PlotArea{x0, top, w, h});
  const Color grey{80, 80, 80, 1.0};
  for (std::size_t c = 0; c < cols; c += col_step) {
    canvas->push(text(std::to_string(c + 1), x0 + (static_cast<double>(c) + 0.5) * s, top + h + 3.0, tick, grey,
                      TextAnchor::Middle, TextBaseline::Hanging));
  }
  for (std::size_t r = 0; r < rows; r += row_step) {
    canvas->push(text(std::to_string(r + 1), x0 - 4.0, top + (static_cast<double>(r) + 0.5) * s, tick, grey,
                      TextAnchor::End, TextBaseline::Central));
  }
  // The colour bar: the shades from 0 (bottom) to the largest entry (top), with its scale.
  constexpr int kShades = 48;
  for (int k = 0; k < kShades; ++k) {
    const double y = top + h * (1.0 - static_cast<double>(k + 1) / kShades);
    // Step 0 is at the bottom with shade 0, and step 47 at the top with shade 47 / 47 = 1. The
    // extra 0.2 of height makes neighbouring strips overlap, so no seam shows between them.
    canvas->push(svg::Rect{ShapeStyle{shade(k / (kShades - 1.0)), std::nullopt, 1.0, 1.0}, bar_x, y, bar_w,
                           h / kShades + 0.2});
  }
  draw_frame(*canvas, PlotArea{bar_x, top, bar_w, h});
  for (std::size_t k = 0; k < bar_axis.ticks.size(); ++k) {
    const double v = bar_axis.ticks[k];
    if (v > m * (1.0 + 1e-9)) continue;
    const double y = top + h * (1.0 - v / m);
    canvas->push(svg::Line{LineStyle{std::nullopt, kBlack, 0.6}, bar_x + bar_w, y, bar_x + bar_w + 3.0, y});
    canvas->push(text(bar_axis.tick_labels[k], bar_x + bar_w + 4.0, y, tick, kBlack, TextAnchor::Start,
                      TextBaseline::Central));
  }
  canvas->push(text("Truth bin", x0 + w / 2.0, top + h + 3.0 + tick + 8.0 + style.font.label_size, style.font.label_size,
                    kBlack, TextAnchor::Middle));
  svg::Text reco = text("Reco bin", 16.0 + style.font.label_size, top + h / 2.0, style.font.label_size, kBlack,
                        TextAnchor::Middle);
  reco.rotation = -90.0;
  canvas->push(std::move(reco));
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::unfolding
