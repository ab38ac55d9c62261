#pragma once
#include <string>

#include "viz/gammas.hpp"
#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render::plots::gammas {
// One row per gamma parameter: post-fit value and uncertainty on an axis from 0.5 to 1.5.
RenderResult<std::string> render(const viz::gammas::GammasArtifact& artifact, const VizConfig& style);
}
