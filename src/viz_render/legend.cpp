#include "viz_render/legend.hpp"

#include <cmath>

#include "platform/number_text.hpp"

namespace kr::viz_render {

namespace {

const Color kBlack{0, 0, 0, 1.0};

svg::Text plain_text(std::string s, double x, double y, double size, TextAnchor anchor, TextBaseline baseline) {
  return svg::Text{std::nullopt, std::move(s), kBlack, size, anchor, baseline, false, false, x, y};
}

}  // namespace

void draw_legend(Canvas& canvas, const PlotArea& area, const std::vector<LegendEntry>& entries, double size) {
  if (entries.empty()) return;
  const double s = 0.85 * size;
  // A label no wider than keeps the box inside the area.
  std::vector<std::string> labels;
  double wmax = 0.0;
  for (const LegendEntry& e : entries) {
    labels.push_back(canvas.font().elide(FontFace::Regular, e.label, s, std::fmax(area.w - 37.0, 20.0)));
    wmax = std::fmax(wmax, canvas.font().measure_text(FontFace::Regular, labels.back(), s).width);
  }
  const double r = size + 4;
  const double W = wmax + 32;
  const double H = static_cast<double>(entries.size()) * r + 12;
  const double bx = area.x + area.w - W - 5;
  const double by = area.y + 5;
  canvas.push(svg::Rect{ShapeStyle{Color{255, 255, 255, 0.9}, std::nullopt, 0.0, 1.0}, bx, by, W, H});
  for (std::size_t j = 0; j < entries.size(); ++j) {
    const LegendEntry& e = entries[j];
    const double u = by + 6 + static_cast<double>(j) * r + r / 2;
    const double sx = bx + 6;
    const double q = size - 2;
    if (const auto* l = std::get_if<LegendEntry::Line>(&e.swatch)) {
      canvas.push(svg::Line{LineStyle{l->dash, l->color, 1.5}, sx, u, sx + 14, u});
    } else if (const auto* mk = std::get_if<LegendEntry::Marker>(&e.swatch)) {
      canvas.marker(MarkerStyle{mk->color, 3.0, 0, true}, sx + 7, u);
    } else if (const auto* h = std::get_if<LegendEntry::Hatch>(&e.swatch)) {
      canvas.hatch_rect("legend_hatch_" + std::to_string(j), h->color, sx, u - q / 2, 14, q, 4);
    } else if (const auto* b = std::get_if<LegendEntry::Box>(&e.swatch)) {
      canvas.push(svg::Rect{ShapeStyle{b->color, std::nullopt, 0.0, 1.0}, sx, u - q / 2, 14, q});
    }
    canvas.push(plain_text(labels[j], sx + 20, u, s, TextAnchor::Start, TextBaseline::Central));
  }
}

void draw_experiment_header(Canvas& canvas, const PlotArea& area, const VizConfig& style) {
  const ExperimentConfig& ex = style.experiment;
  if (ex.name.empty()) return;
  const double s1 = 1.3 * style.font.label_size;
  const double x0 = area.x + 0.02 * area.w;
  const double y = area.y - 6;
  svg::Text name = plain_text(ex.name, x0, y, s1, TextAnchor::Start, TextBaseline::Auto);
  name.bold = true;
  canvas.push(std::move(name));
  const double w1 = canvas.font().measure_text(FontFace::Bold, ex.name, s1).width;
  double left_end = x0 + w1;
  if (!ex.status.empty()) {
    svg::Text status = plain_text(ex.status, x0 + w1 + 5, y, 0.85 * s1, TextAnchor::Start, TextBaseline::Auto);
    status.italic = true;
    left_end += 5 + canvas.font().measure_text(FontFace::Italic, ex.status, 0.85 * s1).width;
    canvas.push(std::move(status));
  }
  std::string right;
  if (ex.sqrt_s_tev > 0) right = "\u221As = " + kr::platform::plain_float(ex.sqrt_s_tev) + " TeV";
  if (ex.lumi_fb_inv > 0) {
    if (!right.empty()) right += ", ";
    right += kr::platform::plain_float(ex.lumi_fb_inv) + " fb\u207B\u00B9";
  }
  if (!right.empty()) {
    // Beside the title when both fit with a gap between them, else on a line of its own
    // above the title.
    const double w2 = canvas.font().measure_text(FontFace::Regular, right, style.font.tick_size).width;
    const double right_y = area.x + area.w - w2 >= left_end + 8.0 ? y : y - 1.15 * s1;
    svg::Text line = plain_text(std::move(right), area.x + area.w, right_y, style.font.tick_size, TextAnchor::End,
                                TextBaseline::Auto);
    line.color = Color{0x50, 0x50, 0x50, 1.0};
    canvas.push(std::move(line));
  }
}

}  // namespace kr::viz_render
