#pragma once
// The pie artifact: per channel the share of each sample in the channel's total.

#include <string>
#include <vector>

#include "viz/artifact.hpp"

namespace kr::viz::pie {

struct PieSlice {
  std::string sample_name;
  double yield_sum = 0.0;
  double fraction = 0.0;  // of the full circle
};

struct PieChannelArtifact {
  std::string channel_name;
  double total_yield = 0.0;
  std::vector<PieSlice> slices;
};

struct PieArtifact {
  std::string schema_version;
  std::vector<PieChannelArtifact> channels;
};

}  // namespace kr::viz::pie

namespace kr::viz {
template <>
translate::json::ReadResult<pie::PieArtifact> read_artifact(std::string_view text);
}  // namespace kr::viz
