#pragma once
// The morphing artifact: binned templates of one observable at several values of a
// morphing parameter, and the distribution interpolated at a target value.

#include <string>
#include <vector>

#include "viz/artifact.hpp"

namespace kr::viz::morphing {

struct MorphingTemplate {
  double parameter_value = 0.0;
  std::vector<double> bin_contents;
  std::string label;
};

struct MorphingArtifact {
  std::string parameter_label;
  std::string observable_label;
  std::vector<double> bin_edges;
  std::vector<MorphingTemplate> templates;
  std::vector<double> interpolated;
  double target_value = 0.0;
  std::string method;
};

}  // namespace kr::viz::morphing

namespace kr::viz {
template <>
translate::json::ReadResult<morphing::MorphingArtifact> read_artifact(std::string_view text);
}  // namespace kr::viz
