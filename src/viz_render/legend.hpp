#pragma once
// The legend box of a plot area and the experiment header line above it.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "viz_render/axes.hpp"

namespace kr::viz_render {

struct LegendEntry {
  struct Line {
    Color color;
    std::optional<std::string> dash;
  };
  struct Marker {
    Color color;
  };
  struct Hatch {
    Color color;
  };
  struct Box {
    Color color;
  };
  std::string label;
  std::variant<Line, Marker, Hatch, Box> swatch;
};

// A box in the top-right corner inside the area, one row per entry in list order.
void draw_legend(Canvas& canvas, const PlotArea& area, const std::vector<LegendEntry>& entries, double size);

// Experiment name (bold), status (italic) and, flush right, the energy and luminosity
// above the area; nothing when the experiment name is empty.
void draw_experiment_header(Canvas& canvas, const PlotArea& area, const VizConfig& style);

}  // namespace kr::viz_render
