#pragma once
#include <string>

#include "viz/unfolding.hpp"
#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render::plots::unfolding {
// Unfolded points with their total uncertainty over the translucent truth bars. Fewer
// bins than values, or fewer edges than truth bars need, is a Layout error.
RenderResult<std::string> render(const viz::unfolding::UnfoldedSpectrumArtifact& artifact, const VizConfig& style);
// The response matrix as cells shaded from white to the expected colour; a row shorter
// than the first is a Layout error.
RenderResult<std::string> render_matrix(const viz::unfolding::ResponseMatrixArtifact& artifact,
                                        const VizConfig& style);
}  // namespace kr::viz_render::plots::unfolding
