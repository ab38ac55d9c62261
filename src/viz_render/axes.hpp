#pragma once
// Plot axes: tick choice for a value range, the value mapping, and the drawing of a plot
// area's frame, grid, ticks, tick labels and titles.

#include <cstddef>
#include <string>
#include <vector>

#include "viz_render/canvas.hpp"
#include "viz_render/config.hpp"

namespace kr::viz_render {

// A rectangle of the page: top-left corner, width and height.
struct PlotArea {
  double x = 0, y = 0, w = 0, h = 0;
  double right() const { return x + w; }
  double bottom() const { return y + h; }
};

struct Axis {
  std::string label;
  std::vector<double> ticks;
  std::vector<std::string> tick_labels;
  std::vector<double> minor_ticks;
  double min = 0.0;
  double max = 1.0;
  bool log = false;

  // About `target` nicely spaced major ticks (1, 2 or 5 times a power of ten) over the
  // range snapped outward to the step, with five minor intervals per step.
  static Axis auto_linear(double lo, double hi, std::size_t target);
  // One major tick per decade and minor ticks at 2..9 times each decade near the data.
  static Axis auto_log(double lo, double hi);

  // Fraction of the way from min to max (logarithmic on a log axis).
  double fraction(double v) const;
};

void draw_frame(Canvas& canvas, const PlotArea& area);
void draw_axes(Canvas& canvas, const PlotArea& area, const Axis& x_axis, const Axis& y_axis,
               const VizConfig& style);

}  // namespace kr::viz_render
