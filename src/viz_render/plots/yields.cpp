/*
 * Lays out a table of postfit yields on a canvas sized from its numbers of channels and samples.
 * The distinct sample names are collected first, as they fix the row count and with it all
 * heights. Header, sample rows, total and data are then placed by fixed steps of 90 across and 18
 * down. The sample, total and data cells share the same column positions, so their right edges
 * line up.
 */
#include "viz_render/plots/yields.hpp"

#include <algorithm>
#include <vector>

#include "core/try.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/number_label.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::yields {

RenderResult<std::string> render(const viz::yields::YieldsArtifact& a, const VizConfig& style) {
  const auto& channels = a.channels;
  if (channels.empty()) return placeholder_svg("No yields data");
  // The views point into the artifact's strings, which outlive this function. A name is added
  // once, however many channels have it.
  std::vector<std::string_view> rows;
  for (const auto& ch : channels)
    for (const auto& s : ch.samples)
      if (std::find(rows.begin(), rows.end(), s.name) == rows.end()) rows.push_back(s.name);
  const double c = static_cast<double>(channels.size());
  const double e = static_cast<double>(rows.size());
  const double width = std::max(90.0 * c + 150.0, 300.0);
  // Rows of 18 pt, each band reaching 12 pt above its baseline and 6 pt below: the text
  // sits in its band's middle. The table starts a line below the header (right under the
  // top edge without one), and the canvas ends a margin below the last row's band, however
  // few rows there are.
  const double y0 = style.experiment.name.empty() ? 22.0 : 48.0;
  // With three samples and no header, y0 is 22: the samples sit at 40, 58 and 76, the total at 94
  // and the data at 112, and the canvas is 128 high.
  const double y_data = 18.0 * (e + 2.0) + y0;
  const double height = y_data + 6.0 + 10.0;
  auto canvas = Canvas::create(width, height);
  KR_TRY(canvas);
  draw_experiment_header(*canvas, PlotArea{15.0, 35.0, width - 30.0, height - 50.0}, style);
  const double head = style.font.tick_size;
  const double body = 0.9 * style.font.tick_size;
  auto cell = [&](std::string s, double x, double y, double size, TextAnchor anchor, bool bold) {
    svg::Text t = text(std::move(s), x, y, size, kBlack, anchor);
    t.bold = bold;
    canvas->push(std::move(t));
  };
  // This is the right edge of a column: 221, 311, 401 and so on. Names are cut to 86, which leaves
  // 4 of the 90 between columns.
  auto column_x = [](std::size_t j) { return 90.0 * static_cast<double>(j) + 221.0; };
  cell("Sample", 15.0, y0, head, TextAnchor::Start, true);
  // Names cut to their columns, set flush right over the column's numbers.
  for (std::size_t j = 0; j < channels.size(); ++j)
    cell(canvas->font().elide(FontFace::Bold, channels[j].channel_name, head, 86.0), column_x(j), y0, head,
         TextAnchor::End, true);
  // The rules end 4 past the last column's right edge; with one channel that is 225 against 221.
  // The row bands, starting at 15, end there too.
  const double rule_end = 90.0 * c + 135.0;
  canvas->push(svg::Line{LineStyle{std::nullopt, Color{200, 200, 200, 1.0}, 0.5}, 15.0, y0 + 6.0, rule_end,
                         y0 + 6.0});
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const double y = 18.0 * (static_cast<double>(k) + 1.0) + y0;
    if (k % 2 == 0)
      canvas->push(svg::Rect{ShapeStyle{Color{248, 248, 250, 1.0}, std::nullopt, 1.0, 1.0}, 15.0, y - 12.0,
                             90.0 * c + 120.0, 18.0});
    cell(canvas->font().elide(FontFace::Regular, rows[k], body, 145.0), 17.0, y, body, TextAnchor::Start, false);
    for (std::size_t j = 0; j < channels.size(); ++j) {
      const auto& samples = channels[j].samples;
      // Samples are matched by name, so channels may list them in different orders. A channel
      // without the sample shows a dash rather than a zero, and if a name repeats within a channel
      // the first one counts.
      const auto it = std::find_if(samples.begin(), samples.end(), [&](const auto& s) { return s.name == rows[k]; });
      cell(it == samples.end() ? "\xE2\x80\x94" : figure_fixed(it->postfit, 1), column_x(j), y, body,
           TextAnchor::End, false);
    }
  }
  const double y_total = 18.0 * (e + 1.0) + y0;
  canvas->push(svg::Line{LineStyle{std::nullopt, Color{150, 150, 150, 1.0}, 0.5}, 15.0, y_total - 12.0, rule_end,
                         y_total - 12.0});
  cell("Total MC", 17.0, y_total, body, TextAnchor::Start, true);
  for (std::size_t j = 0; j < channels.size(); ++j)
    cell(figure_fixed(channels[j].total_postfit, 1), column_x(j), y_total, body, TextAnchor::End, true);
  cell("Data", 17.0, y_data, body, TextAnchor::Start, true);
  for (std::size_t j = 0; j < channels.size(); ++j) {
    // A missing blinding flag counts as not blinded, and the number is then shown.
    if (channels[j].data_is_blinded.value_or(false))
      cell("BLIND", column_x(j), y_data, body, TextAnchor::End, false);
    else
      cell(figure_plain(channels[j].data), column_x(j), y_data, body, TextAnchor::End, true);
  }
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::yields
