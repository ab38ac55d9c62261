#pragma once
#include <string>

#include "viz/significance.hpp"
#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render::plots::significance {
// Observed (solid) and expected (dashed) local significance against the scanned value,
// with the 3 and 5 sigma lines.
RenderResult<std::string> render(const viz::significance::SignificanceScanArtifact& artifact, const VizConfig& style);
}
