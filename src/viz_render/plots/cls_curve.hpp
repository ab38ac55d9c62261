#pragma once
#include <string>

#include "viz/cls.hpp"
#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render::plots::cls_curve {
// Observed and expected CLs over the scanned values on a log CLs axis, with the +-1 and
// +-2 sigma expected bands and the line at alpha.
RenderResult<std::string> render(const viz::cls::ClsCurveArtifact& artifact, const VizConfig& style);
}
