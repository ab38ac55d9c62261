#pragma once
#include <string>

#include "viz/injection.hpp"
#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render::plots::injection {
// Fitted mean against injected value with the diagonal and the linearity fit. Without a
// finite injected value there is no range to draw on: a Layout error.
RenderResult<std::string> render(const viz::injection::InjectionArtifact& artifact, const VizConfig& style);
}
