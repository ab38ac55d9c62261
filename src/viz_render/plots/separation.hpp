#pragma once
#include <string>

#include "viz/separation.hpp"
#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render::plots::separation {
// The first channel's signal and background shapes as two overlaid histograms. Fewer
// than n + 1 edges or n background values (n signal bins) is a Layout error.
RenderResult<std::string> render(const viz::separation::SeparationArtifact& artifact, const VizConfig& style);
}
