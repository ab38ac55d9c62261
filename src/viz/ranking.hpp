#pragma once
// The ranking artifact: five parallel lists, one element per nuisance parameter in
// display order (top row first).

#include <string>
#include <vector>

#include "viz/artifact.hpp"

namespace kr::viz::ranking {

struct RankingArtifact {
  std::vector<std::string> names;
  std::vector<double> delta_mu_up;
  std::vector<double> delta_mu_down;
  std::vector<double> pull;
  std::vector<double> constraint;
};

}  // namespace kr::viz::ranking

namespace kr::viz {
template <>
translate::json::ReadResult<ranking::RankingArtifact> read_artifact(std::string_view text);
}  // namespace kr::viz
