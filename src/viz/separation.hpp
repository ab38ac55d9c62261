#pragma once
// The separation artifact: per channel the normalised signal and background shapes and
// their separation.

#include <string>
#include <vector>

#include "viz/artifact.hpp"

namespace kr::viz::separation {

struct SeparationChannelArtifact {
  std::string channel_name;
  std::vector<double> bin_edges;
  std::vector<double> signal_shape;
  std::vector<double> background_shape;
  double separation = 0.0;
};

struct SeparationArtifact {
  std::string schema_version;
  std::vector<SeparationChannelArtifact> channels;
};

}  // namespace kr::viz::separation

namespace kr::viz {
template <>
translate::json::ReadResult<separation::SeparationArtifact> read_artifact(std::string_view text);
}  // namespace kr::viz
