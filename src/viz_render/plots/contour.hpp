#pragma once
#include <string>

#include "viz/contour.hpp"
#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render::plots::contour {
// The confidence contours, each labelled at its first point, and the best-fit marker.
RenderResult<std::string> render(const viz::contour::ContourArtifact& artifact, const VizConfig& style);
}
