/*
 * Draws a correlation matrix as a coloured grid with row and column labels, a colour bar and, for
 * small matrices, the numbers in the cells. The canvas size follows from the content: text is
 * measured on a probe canvas first, and the real canvas is created from the resulting width and
 * height. Cells are merged into runs and collected per colour, which keeps the document small,
 * then written as one scaled group. Text, bar and border are pushed after the cells so that they
 * lie on top.
 */
#include "viz_render/plots/corr.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "core/try.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/number_label.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::corr {

RenderResult<std::string> render(const viz::corr::CorrArtifact& a, const VizConfig& style) {
  const std::size_t n = a.parameter_names.size();
  if (n == 0) return placeholder_svg("No correlation data");
  // Both checks must pass before any drawing, as the loops below index the full n x n square
  // without looking at sizes. Extra rows or columns are accepted and ignored.
  if (a.corr.size() < n)
    return render_error(RenderErrorKind::Layout, "corr: " + std::to_string(a.corr.size()) + " rows for " +
                                                     std::to_string(n) + " parameters");
  for (std::size_t i = 0; i < n; ++i)
    if (a.corr[i].size() < n)
      return render_error(RenderErrorKind::Layout, "corr: row " + std::to_string(i) + " has " +
                                                       std::to_string(a.corr[i].size()) + " values for " +
                                                       std::to_string(n) + " parameters");
  const double c = n <= 20 ? 22.0 : 14.0;
  const double label_size = 0.85 * style.font.tick_size;
  const double top = style.font.label_size * 1.3 + 24.0;
  // The canvas width depends on text widths, and measuring needs a canvas's font, so this
  // throwaway one supplies it.
  auto probe = Canvas::create(1.0, 1.0);
  KR_TRY(probe);
  std::vector<std::string> names;
  for (const auto& name : a.parameter_names) {
    names.push_back(probe->font().elide(FontFace::Regular, name, label_size, 0.35 * style.figure.width));
  }
  // Room for the row labels on the left and for the column labels, turned by 45 degrees
  // and hanging from their columns, below the matrix.
  const double label_w = widest(*probe, names, label_size);
  const double x0 = label_w + 12.0;
  const double side = static_cast<double>(n) * c;
  // Text of width w turned by 45 degrees reaches w·√2/2 down: a 100-point label needs about 71,
  // plus its own height and a margin.
  const double below = label_w * std::numbers::sqrt2 / 2.0 + label_size + 10.0;
  const std::vector<std::string> bar_labels = {"+1.0", "0.0", "\xE2\x88\x92" "1.0"};
  // The 10 is the gap between matrix and bar; the 23 is the 20 of the bar and 3 up to its labels.
  // The same offsets return in `bar_x` and `label_x` and have to change together.
  double width = x0 + side + 10.0 + 23.0 + widest(*probe, bar_labels, label_size) + 8.0;
  const ExperimentConfig& ex = style.experiment;
  if (!ex.name.empty()) {
    const double s1 = 1.3 * style.font.label_size;
    const double title = probe->font().measure_text(FontFace::Bold, ex.name, s1).width +
                         (ex.status.empty() ? 0.0 : 5.0 + probe->font().measure_text(FontFace::Italic, ex.status,
                                                                                       0.85 * s1).width);
    // With few parameters the header can be wider than the matrix, so the canvas grows to hold it.
    width = std::max(width, x0 + 0.02 * side + title + 8.0);
  }
  auto canvas = Canvas::create(width, top + side + below);
  KR_TRY(canvas);
  draw_experiment_header(*canvas, PlotArea{x0, top, side, side}, style);
  // Cell values in the largest size up to 8 pt at which "-0.00" fills at most 85 % of a cell.
  const double value_w = canvas->font().measure_text(FontFace::Regular, "-0.00", 1.0).width;
  // Width is measured at size 1 and scales with size: if "-0.00" measured 2.5, a 22-point cell
  // would give 0.85 · 22 / 2.5 = 7.48.
  const double value_size = std::min(8.0, 0.85 * c / value_w);
  // The cells, one path per colour in a group whose unit is the cell: "M j i h k v 1 h -k z"
  // is the run of k cells of that colour from row i, column j (adjacent cells of one colour
  // drawn as one rectangle; what is drawn is the same as cell by cell).
  const auto cell_colour = [&a](std::size_t i, std::size_t j) {
    const double v = a.corr[i][j];
    // Values outside -1 to 1 take the colour of the nearer end; NaN takes that of -1.
    return rdbu_r(std::isnan(v) ? -1.0 : std::fmin(std::fmax(v, -1.0), 1.0));
  };
  std::vector<std::pair<Color, std::string>> runs;  // by colour, in order of first use
  std::map<std::uint32_t, std::size_t> run_of;       // opaque colour (0xRRGGBB) to its entry
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n;) {
      const Color colour = cell_colour(i, j);
      // Extends the run while the colour stays equal. Since k starts at 1, `j += k` always
      // advances. A row coloured A A B adds "M0 0h2v1h-2z" to A's path and "M2 0h1v1h-1z" to B's.
      std::size_t k = 1;
      while (j + k < n && cell_colour(i, j + k) == colour) ++k;
      const std::uint32_t key = std::uint32_t{colour.r} << 16 | std::uint32_t{colour.g} << 8 | colour.b;
      // The index offered is the size before the append, so it is exactly the slot the new entry
      // gets. A colour seen earlier keeps its old slot and its path grows.
      const auto [it, added] = run_of.try_emplace(key, runs.size());
      if (added) runs.emplace_back(colour, std::string());
      std::string& d = runs[it->second].second;
      const std::string kt = std::to_string(k);
      d += 'M' + std::to_string(j) + ' ' + std::to_string(i) + 'h' + kt + "v1h-" + kt + 'z';
      j += k;
    }
  }
  svg::Group cells;
  // Scales by the cell size and shifts to the matrix corner: with c = 22, the cell in row 1,
  // column 2 starts at x0 + 44, top + 22. The path data can therefore stay in small integers.
  cells.transform = "matrix(" + fmt_short(c) + ",0,0," + fmt_short(c) + "," + fmt_short(x0) + "," +
                    fmt_short(top) + ")";
  for (auto& [colour, d] : runs) cells.children.push_back(svg::Path{ShapeStyle{colour, std::nullopt, 1.0, 1.0}, d});
  canvas->push(std::move(cells));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double v = a.corr[i][j];
      const double x = x0 + static_cast<double>(j) * c;
      const double y = top + static_cast<double>(i) * c;
      if (n <= 20) {
        canvas->push(text(figure_fixed(v, 2), x + c / 2.0, y + c / 2.0, value_size,
                          std::fabs(v) > 0.6 ? Color{255, 255, 255, 1.0} : kBlack, TextAnchor::Middle,
                          TextBaseline::Central));
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    canvas->push(text(names[i], x0 - 4.0, top + (static_cast<double>(i) + 0.5) * c, label_size, kBlack,
                      TextAnchor::End, TextBaseline::Central));
  for (std::size_t i = 0; i < n; ++i) {
    svg::Text label = text(names[i], x0 + (static_cast<double>(i) + 0.5) * c, top + side + 4.0, label_size, kBlack,
                           TextAnchor::End, TextBaseline::Hanging);
    // The text ends at its anchor under the column centre, so the turn makes it run up towards
    // that column from the lower left.
    label.rotation = -45.0;
    canvas->push(std::move(label));
  }
  const double bar_x = x0 + side + 10.0;
  const double h = side / 50.0;
  // Fifty strips run from 1.0 at k = 0 to -1.0 at k = 49, top to bottom. Each is 0.5 taller than
  // its step, so that no seam shows between neighbours.
  for (int k = 0; k < 50; ++k)
    canvas->push(svg::Rect{ShapeStyle{rdbu_r(1.0 - 2.0 * k / 49.0), std::nullopt, 1.0, 1.0}, bar_x, top + k * h, 20.0,
                           h + 0.5});
  const double label_x = bar_x + 23.0;
  canvas->push(text("+1.0", label_x, top, label_size, kBlack, TextAnchor::Start, TextBaseline::Central));
  canvas->push(text("0.0", label_x, top + side / 2.0, label_size, kBlack, TextAnchor::Start, TextBaseline::Central));
  canvas->push(text("\xE2\x88\x92" "1.0", label_x, top + side, label_size, kBlack, TextAnchor::Start,
                    TextBaseline::Central));
  const LineStyle border{std::nullopt, kBlack, 0.5};
  // The frame comes after the cells, which would otherwise cover the inner half of its lines.
  canvas->push(svg::Line{border, x0, top, x0 + side, top});
  canvas->push(svg::Line{border, x0, top + side, x0 + side, top + side});
  canvas->push(svg::Line{border, x0, top, x0, top + side});
  canvas->push(svg::Line{border, x0 + side, top, x0 + side, top + side});
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::corr
