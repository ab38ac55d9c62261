#include "viz_render/plots/pie.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "core/try.hpp"
#include "platform/number_text.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/number_label.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::pie {

RenderResult<std::string> render(const viz::pie::PieArtifact& a, const VizConfig& style) {
  if (a.channels.empty() || a.channels.front().slices.empty()) return placeholder_svg("No pie data");
  const auto& channel = a.channels.front();
  // A fraction so large that its angle is not a finite number has no wedge to draw.
  for (const auto& s : channel.slices)
    if (!std::isfinite(s.fraction * 2.0 * std::numbers::pi))
      return render_error(RenderErrorKind::Layout, "pie: slice `" + s.sample_name + "` has fraction " +
                                                       platform::sci_float(s.fraction) + ", beyond any angle");
  const double width = style.figure.width;
  const double height = style.figure.height;
  auto canvas = Canvas::create(width, height);
  KR_TRY(canvas);
  draw_experiment_header(*canvas, PlotArea{15.0, 35.0, width - 30.0, height - 50.0}, style);
  const std::vector<Color> palette = palette_colors(style.palette);
  // Below the header: the channel's title, then the pie with room for its wedge labels
  // above and below; a legend of every slice (small ones have no wedge label) on the right.
  const double label_size = 0.85 * style.font.tick_size;
  const double title_y = 35.0 + style.font.label_size;
  const double pie_top = title_y + 8.0 + 14.0 + label_size;
  const double pie_bottom = height - 8.0 - 14.0 - label_size;
  std::vector<std::string> labels;
  // (A cancelled figure is dropped: its labels are left empty.)
  for (const auto& s : channel.slices)
    labels.push_back(kr::platform::cancel::cancelled()
                         ? std::string()
                         : s.sample_name + " (" + figure_fixed(s.fraction * 100.0, 1) + "%)");
  const double label_w = widest(*canvas, labels, label_size);
  const double legend_w = widest(*canvas, labels, 0.85 * style.font.size) + 42.0;
  const double r = std::fmax(10.0, std::min(0.5 * (pie_bottom - pie_top),
                                            0.5 * (width - 30.0 - legend_w) - 14.0 - label_w));
  const double cx = 15.0 + label_w + 14.0 + r;
  const double cy = 0.5 * (pie_top + pie_bottom);
  double start = -std::numbers::pi / 2.0;
  std::size_t colour = 0;
  for (const auto& s : channel.slices) {
    if (cancel_poll(static_cast<std::size_t>(&s - channel.slices.data()))) break;
    const double sweep = s.fraction * 2.0 * std::numbers::pi;
    // One arc step per 0.02 radians, at least 10; a fraction far beyond 1 (the artifact
    // does not bound it) would otherwise ask for billions of points.
    const auto n = static_cast<std::size_t>(std::fmin(std::fmax(sweep / 0.02, 10.0), kMaxArcSteps));
    std::vector<Point> points;
    points.reserve(n + 2);
    points.emplace_back(cx, cy);
    for (std::size_t k = 0; k <= n; ++k) {
      const double theta = start + static_cast<double>(k) * sweep / static_cast<double>(n);
      points.emplace_back(cx + r * std::cos(theta), cy + r * std::sin(theta));
    }
    canvas->polygon(points, ShapeStyle{palette[colour], std::nullopt, 1.0, 1.0});
    colour = (colour + 1) % palette.size();
    if (s.fraction > 0.03) {
      const double m = start + sweep / 2.0;
      const double c = std::cos(m);
      const TextAnchor anchor = c > 0.1 ? TextAnchor::Start : c < -0.1 ? TextAnchor::End : TextAnchor::Middle;
      canvas->push(text(labels[static_cast<std::size_t>(&s - channel.slices.data())], cx + (r + 14.0) * c,
                        cy + (r + 14.0) * std::sin(m), label_size, kBlack, anchor, TextBaseline::Central));
    }
    start += sweep;
  }
  svg::Text title = text(channel.channel_name, cx, title_y, style.font.label_size, kBlack, TextAnchor::Middle);
  title.bold = true;
  canvas->push(std::move(title));
  std::vector<LegendEntry> legend;
  for (std::size_t k = 0; k < labels.size(); ++k) legend.push_back({labels[k], LegendEntry::Box{palette[k % palette.size()]}});
  draw_legend(*canvas, PlotArea{width - 15.0 - legend_w, title_y - 8.0, legend_w, pie_bottom - title_y}, legend,
              style.font.size);
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::pie
