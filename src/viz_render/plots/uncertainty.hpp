#pragma once
#include <string>

#include "viz/uncertainty.hpp"
#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render::plots::uncertainty {
// One bar per group as long as its absolute impact, then the "Total" row.
RenderResult<std::string> render(const viz::uncertainty::UncertaintyBreakdownArtifact& artifact,
                                 const VizConfig& style);
}
