#pragma once
#include <string>

#include "viz/distributions.hpp"
#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render::plots::distributions {
// The first channel: samples stacked bin by bin, the hatched post-fit band, data points
// (or "BLINDED"), and the Data / MC ratio panel. Per-bin lists shorter than the data
// are a Layout error.
RenderResult<std::string> render(const viz::distributions::DistributionsArtifact& artifact, const VizConfig& style);
}
