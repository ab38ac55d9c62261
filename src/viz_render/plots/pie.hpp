#pragma once
#include <string>

#include "viz/pie.hpp"
#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render::plots::pie {
// The first channel: one wedge per slice from twelve o'clock clockwise, each spanning
// its fraction of the circle. A fraction whose angle is not finite is a Layout error, and no
// wedge has more than kMaxArcSteps arc steps.
inline constexpr double kMaxArcSteps = 10000.0;
RenderResult<std::string> render(const viz::pie::PieArtifact& artifact, const VizConfig& style);
}
