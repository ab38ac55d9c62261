#pragma once
#include <string>
#include <vector>

#include "viz/morphing.hpp"
#include "viz_render/axes.hpp"
#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render::plots::morphing {

// Corner points of the step line of `values` over `edges`: for each bin j below
// n = min(values, edges - 1) the points (edge j, value j) and (edge j + 1, value j), in
// pixels of `area`. Needs at least two edges.
std::vector<Point> step_outline(const std::vector<double>& edges, const std::vector<double>& values,
                                const Axis& x_axis, const Axis& y_axis, const PlotArea& area);

// Every template as a step line in its palette colour, and the interpolated one dashed.
RenderResult<std::string> render(const viz::morphing::MorphingArtifact& artifact, const VizConfig& style);

}  // namespace kr::viz_render::plots::morphing
