#pragma once
// The uncertainty-breakdown artifact: the impact of each group of uncertainties on the
// parameter of interest, and the total.

#include <string>
#include <vector>

#include "translate/json/reader.hpp"
#include "viz/artifact.hpp"

namespace kr::viz::uncertainty {

struct UncertaintyParityMode {
  translate::json::Usize threads;
  bool stable_ordering = false;
};

struct UncertaintyMeta {
  std::string tool;
  std::string tool_version;
  translate::json::U128 created_unix_ms = 0;
  UncertaintyParityMode parity_mode;
};

struct UncertaintyGroup {
  std::string name;
  double impact = 0.0;
  translate::json::Usize n_parameters;
};

struct UncertaintyBreakdownArtifact {
  std::string schema_version;
  UncertaintyMeta meta;
  std::string grouping_policy;
  std::vector<UncertaintyGroup> groups;
  double total = 0.0;
};

}  // namespace kr::viz::uncertainty

namespace kr::viz {
template <>
translate::json::ReadResult<uncertainty::UncertaintyBreakdownArtifact> read_artifact(std::string_view text);
}  // namespace kr::viz
