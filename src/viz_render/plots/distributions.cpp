/*
 * Draws the first channel as two stacked panels on one x range: the samples piled up with the
 * uncertainty band and data above, the data-to-prediction ratio below. `short_list` runs before
 * any drawing, since the bin loops index their lists unchecked. The axes are built next, because
 * their label widths decide the margins and so the panel areas. Each panel is then drawn inside
 * its own clip, back to front, with `Panel` turning values into canvas positions. Blinding
 * withholds the data points in both panels.
 */
#include "viz_render/plots/distributions.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/try.hpp"
#include "viz_render/legend.hpp"
#include "viz_render/plots/common.hpp"

namespace kr::viz_render::plots::distributions {

namespace {

using viz::distributions::BandEnvelope;
using viz::distributions::DistributionsChannelArtifact;

// Every list the drawing indexes by bin must cover the bins of the data.
std::optional<std::string> short_list(const DistributionsChannelArtifact& ch) {
  // The data decides the number of bins; the other lists may be longer but not shorter.
  const std::size_t n = ch.data_y.size();
  auto check = [&](const char* name, std::size_t size, std::size_t need) -> std::optional<std::string> {
    if (size >= need) return std::nullopt;
    return std::string("distributions: `") + name + "` has " + std::to_string(size) + " values for " +
           std::to_string(need);
  };
  // Bins share their edges, so n bins need n + 1 of them: 10 bins, 11 edges.
  std::optional<std::string> bad = check("bin_edges", ch.bin_edges.size(), n + 1);
  const struct {
    const char* name;
    std::size_t size;
  } lists[] = {{"data_yerr_lo", ch.data_yerr_lo.size()},   {"data_yerr_hi", ch.data_yerr_hi.size()},
               {"ratio_y", ch.ratio_y.size()},             {"ratio_yerr_lo", ch.ratio_yerr_lo.size()},
               {"ratio_yerr_hi", ch.ratio_yerr_hi.size()}};
  // The tests on `bad` keep the first failure, so the message names the earliest short list in
  // this order.
  for (const auto& l : lists)
    if (!bad) bad = check(l.name, l.size, n);
  for (const auto& s : ch.samples)
    if (!bad) bad = check("postfit_y", s.postfit_y.size(), n);
  // Both bands are optional; an absent one passes, a present one needs both its lists.
  for (const auto* band : {&ch.mc_band_postfit, &ch.ratio_band}) {
    if (!bad && *band) bad = check("lo", (*band)->lo.size(), n);
    if (!bad && *band) bad = check("hi", (*band)->hi.size(), n);
  }
  return bad;
}

// Linear mapping from axis values to canvas positions for one panel. The axes are held by
// reference, so they must outlive the panel and be final before it is used. With x from 0 to 10 on
// an area starting at 50 and 200 wide, 2.5 maps to 100. The y mapping is measured up from the
// bottom, as canvas y grows downwards. An axis with equal ends would divide by zero.
struct Panel {
  PlotArea area;
  const Axis& x;
  const Axis& y;
  double px(double v) const { return area.x + area.w * (v - x.min) / (x.max - x.min); }
  double py(double v) const { return area.bottom() - area.h * (v - y.min) / (y.max - y.min); }
};

}  // namespace

RenderResult<std::string> render(const viz::distributions::DistributionsArtifact& a, const VizConfig& style) {
  if (a.channels.empty() || a.channels.front().data_y.empty()) return placeholder_svg("No distribution data");
  const DistributionsChannelArtifact& ch = a.channels.front();
  if (auto bad = short_list(ch)) return render_error(RenderErrorKind::Layout, *bad);
  const std::size_t n = ch.data_y.size();
  const double width = style.figure.width;
  const double height = 1.3 * style.figure.height;
  auto canvas = Canvas::create(width, height);
  KR_TRY(canvas);
  const std::vector<Color> palette = palette_colors(style.palette);
  const double xmin = ch.bin_edges.front();
  const double xmax = ch.bin_edges.back();
  double ymax = 0.0;
  // `fmax` passes over NaN, so a bin without a number does not spoil the range.
  for (const double v : ch.data_y) ymax = std::fmax(ymax, v);
  for (const double v : ch.total_postfit_y) ymax = std::fmax(ymax, v);
  // The x range is the binning itself; the main panel shares the ratio panel's tick labels.
  Axis x_ratio = Axis::auto_linear(xmin, xmax, 6);
  std::erase_if(x_ratio.minor_ticks, [&](double v) { return v < xmin || v > xmax; });
  // Runs backwards so that erasing an entry does not shift those still to be visited. Tick and
  // label go together, because they are paired by index.
  for (std::size_t i = x_ratio.ticks.size(); i-- > 0;) {
    if (x_ratio.ticks[i] < xmin || x_ratio.ticks[i] > xmax) {
      x_ratio.ticks.erase(x_ratio.ticks.begin() + static_cast<std::ptrdiff_t>(i));
      if (i < x_ratio.tick_labels.size())
        x_ratio.tick_labels.erase(x_ratio.tick_labels.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // Replaces the limits chosen by `auto_linear`, so the first and last bins touch the panel's
  // sides. The ticks outside had to go first, or they would lie beyond the area.
  x_ratio.min = xmin;
  x_ratio.max = xmax;
  // Copied before the title is set below: the main panel keeps the same ticks but has neither
  // labels nor a title.
  Axis x_main = x_ratio;
  x_main.tick_labels.clear();
  // The shared x axis is titled under the ratio panel, with the observable's name where
  // the artifact carries one.
  x_ratio.label = ch.observable_label && !ch.observable_label->empty() ? *ch.observable_label : "Observable";
  // Leaves 30 % of headroom above the tallest bin: a maximum of 100 asks for an axis up to 130.
  Axis y_main = Axis::auto_linear(0.0, 1.3 * ymax, 5);
  y_main.label = "Events";
  // The main panel's label at its foot would touch the ratio panel's top label.
  if (!y_main.ticks.empty() && !y_main.tick_labels.empty() && y_main.ticks.front() <= y_main.min) {
    // Emptied rather than erased, so the remaining labels stay matched to their ticks.
    y_main.tick_labels.front().clear();
  }
  Axis y_ratio = Axis::auto_linear(style.distributions.ratio_y_range.first, style.distributions.ratio_y_range.second, 3);
  y_ratio.label = "Data / MC";
  const double w = widest(*canvas, y_main.tick_labels, style.font.tick_size);
  const double top = style.experiment.name.empty() ? 12.0 : 1.3 * style.font.label_size + 20.0;
  const SideMargins margins = x_label_margins(*canvas, x_ratio, 8.0 + w + 15.0 + style.font.label_size + 6.0, 15.0,
                                             style.font.tick_size);
  const double left = margins.left;
  const double avail = height - top - (style.font.tick_size + style.font.label_size + 20.0);
  const double hr = 0.25 * avail;
  // The ratio panel takes a quarter of the height and 4 is the gap: 404 available gives 101 for
  // the ratio and 299 for the main panel.
  const double hm = avail - hr - 4.0;
  const double plot_w = width - left - margins.right;
  const Panel main{PlotArea{left, top, plot_w, hm}, x_main, y_main};
  const Panel ratio{PlotArea{left, top + hm + 4.0, plot_w, hr}, x_ratio, y_ratio};

  draw_experiment_header(*canvas, main.area, style);
  draw_axes(*canvas, main.area, x_main, y_main, style);
  canvas->push_clip(main.area.x, main.area.y, main.area.w, main.area.h);
  // Running top of the stack per bin. With samples of 3 and 2 in a bin, the first rectangle spans
  // 0 to 3 and the second 3 to 5. The sums are updated after a sample's rectangles are drawn, as
  // those start from the old values.
  std::vector<double> base(n, 0.0);
  std::vector<LegendEntry> legend;
  for (std::size_t k = 0; k < ch.samples.size(); ++k) {
    // Samples beyond the end of the palette share one grey.
    const Color c = k < palette.size() ? palette[k] : Color::hex("#888888");
    const auto& y = ch.samples[k].postfit_y;
    for (std::size_t b = 0; b < n; ++b) {
      const double x0 = main.px(ch.bin_edges[b]);
      const double top_y = main.py(base[b] + y[b]);
      canvas->push(svg::Rect{ShapeStyle{c, std::nullopt, 1.0, 1.0}, x0, top_y, main.px(ch.bin_edges[b + 1]) - x0,
                             main.py(base[b]) - top_y});
    }
    for (std::size_t b = 0; b < n; ++b) base[b] += y[b];
    legend.push_back({ch.samples[k].name, LegendEntry::Box{c}});
  }
  if (style.distributions.show_mc_band && ch.mc_band_postfit) {
    const BandEnvelope& band = *ch.mc_band_postfit;
    const Color grey{100, 100, 100, 1.0};
    bool hatch_defined = false;
    // (A cancelled figure is dropped: no more text for its hatched bins.)
    for (std::size_t b = 0; b < n && !cancel_poll(b); ++b) {
      const double x0 = main.px(ch.bin_edges[b]);
      const double x1 = main.px(ch.bin_edges[b + 1]);
      const double yt = main.py(band.hi[b]);
      const double yb = main.py(band.lo[b]);
      // One NaN or infinity among the four makes the sum non-finite, so a single test covers them
      // all.
      if (!std::isfinite(x0 + x1 + yt + yb)) continue;  // a gap where the band is not a number
      canvas->push(svg::Rect{ShapeStyle{Color{0, 0, 0, 0.08}, std::nullopt, 1.0, 1.0}, x0, yt, x1 - x0, yb - yt});
      // The first bin drawn sets up the hatch under its id, and later bins refer to it by that id.
      // The flag is set here and not at b = 0, since leading bins may be skipped as gaps.
      if (!hatch_defined) {
        hatch_defined = true;
        canvas->hatch_rect("mc_band_hatch", grey, x0, yt, x1 - x0, yb - yt, 4.0);
      } else {
        canvas->push(svg::Rect{ShapeStyle{std::nullopt, std::nullopt, 0.0, 1.0}, x0, yt, x1 - x0, yb - yt});
        canvas->push(svg::Raw{"<rect x=\"" + fmt2(x0) + "\" y=\"" + fmt2(yt) + "\" width=\"" + fmt2(x1 - x0) +
                              "\" height=\"" + fmt2(yb - yt) + "\" fill=\"url(#mc_band_hatch)\" />"});
      }
    }
  }
  // A missing flag counts as not blinded.
  const bool blinded = ch.data_is_blinded.value_or(false);
  const Color observed = style.colors.observed;
  if (!blinded) {
    for (std::size_t b = 0; b < n; ++b) {
      // Points sit at the bin centre: edges 20 and 30 give 25.
      const double xc = main.px((ch.bin_edges[b] + ch.bin_edges[b + 1]) / 2.0);
      const double v = ch.data_y[b];
      canvas->error_bar(LineStyle{std::nullopt, observed, 1.0}, xc, main.py(v - ch.data_yerr_lo[b]),
                        main.py(v + ch.data_yerr_hi[b]), 0.0);
      canvas->marker(MarkerStyle{observed, 2.5, 0, true}, xc, main.py(v));
    }
  } else {
    svg::Text mark = text("BLINDED", left + plot_w / 2.0, top + hm / 2.0, 2.0 * style.font.label_size,
                          Color{200, 200, 200, 1.0}, TextAnchor::Middle, TextBaseline::Central);
    mark.bold = true;
    canvas->push(std::move(mark));
  }
  canvas->pop_clip();

  // The main clip has been popped by now; clips left nested would confine the ratio panel to the
  // main one.
  draw_axes(*canvas, ratio.area, x_ratio, y_ratio, style);
  canvas->push_clip(ratio.area.x, ratio.area.y, ratio.area.w, ratio.area.h);
  // Reference line where data and prediction agree, placed before the band and points so that they
  // lie over it.
  const double r1 = ratio.py(1.0);
  canvas->push(svg::Line{LineStyle{std::string("6 3"), Color{150, 150, 150, 1.0}, 0.6}, left, r1, left + plot_w, r1});
  if (ch.ratio_band) {
    for (std::size_t b = 0; b < n; ++b) {
      const double x0 = ratio.px(ch.bin_edges[b]);
      const double yt = ratio.py(ch.ratio_band->hi[b]);
      canvas->push(svg::Rect{ShapeStyle{Color{0, 0, 0, 0.1}, std::nullopt, 1.0, 1.0}, x0, yt,
                             ratio.px(ch.bin_edges[b + 1]) - x0, ratio.py(ch.ratio_band->lo[b]) - yt});
    }
  }
  if (!blinded) {
    for (std::size_t b = 0; b < n; ++b) {
      const double xc = ratio.px((ch.bin_edges[b] + ch.bin_edges[b + 1]) / 2.0);
      const double r = ch.ratio_y[b];
      canvas->error_bar(LineStyle{std::nullopt, observed, 0.8}, xc, ratio.py(r - ch.ratio_yerr_lo[b]),
                        ratio.py(r + ch.ratio_yerr_hi[b]), 0.0);
      canvas->marker(MarkerStyle{observed, 2.0, 0, true}, xc, ratio.py(r));
    }
  }
  canvas->pop_clip();
  // Name and legend come after the last clip is popped and thus on top of both panels.
  svg::Text label = text(ch.channel_name, left + 5.0, top + 14.0, style.font.size, kBlack, TextAnchor::Start);
  label.bold = true;
  canvas->push(std::move(label));
  legend.push_back({"Data", LegendEntry::Marker{observed}});
  draw_legend(*canvas, main.area, legend, style.font.size);
  return canvas->finish_svg();
}

}  // namespace kr::viz_render::plots::distributions
