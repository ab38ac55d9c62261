#pragma once
#include <string>

#include "viz/summary.hpp"
#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render::plots::summary {
// One row per result: label, +-1 sigma bar, marker and "mu ± sigma" text.
RenderResult<std::string> render(const viz::summary::SummaryArtifact& artifact, const VizConfig& style);
}
