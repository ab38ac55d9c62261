#pragma once
#include <string>

#include "viz/corr.hpp"
#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render::plots::corr {
// The n x n grid of cells coloured on the diverging map, labels left and (slanted) below,
// a colour bar, and the values in the cells up to 20 parameters. A matrix with fewer
// than n rows or a row shorter than n is a Layout error.
RenderResult<std::string> render(const viz::corr::CorrArtifact& artifact, const VizConfig& style);
}
