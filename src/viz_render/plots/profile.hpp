#pragma once
#include <string>

#include "viz/profile.hpp"
#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render::plots::profile {
// 2 delta NLL against the scanned values, the 1 and 2 sigma levels and the best fit.
RenderResult<std::string> render(const viz::profile::ProfileCurveArtifact& artifact, const VizConfig& style);
}
