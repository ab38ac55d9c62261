#pragma once
#include <string>

#include "viz/pulls.hpp"
#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render::plots::pulls {
// One row per entry: label, bar from 0 to the pull, constraint error bar and marker,
// over the +-1 and +-2 sigma bands of an axis from -3 to +3.
RenderResult<std::string> render(const viz::pulls::PullsArtifact& artifact, const VizConfig& style);
}
