#pragma once
#include <string>

#include "viz/yields.hpp"
#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render::plots::yields {
// A table: one column per channel, one row per distinct sample name (first appearance
// first), then the "Total MC" and "Data" rows.
RenderResult<std::string> render(const viz::yields::YieldsArtifact& artifact, const VizConfig& style);
}
