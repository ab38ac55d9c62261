#pragma once
#include <string>

#include "viz/ranking.hpp"
#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render::plots::ranking {
// Impact panel (up and down bars per row) beside the pull panel, rows in artifact order,
// the first ranking.top_n of them when that is set. Number lists shorter than the drawn
// rows are a Layout error.
RenderResult<std::string> render(const viz::ranking::RankingArtifact& artifact, const VizConfig& style);
}
