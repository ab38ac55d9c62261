#pragma once
// The correlation artifact: a matrix of correlations between named parameters.

#include <optional>
#include <string>
#include <vector>

#include "translate/json/reader.hpp"
#include "viz/artifact.hpp"

namespace kr::viz::corr {

struct CorrParityMode {
  translate::json::Usize threads;
  bool stable_ordering = false;
};

struct CorrMeta {
  std::string tool;
  std::string tool_version;
  translate::json::U128 created_unix_ms = 0;
  CorrParityMode parity_mode;
};

struct CorrArtifact {
  std::string schema_version;
  CorrMeta meta;
  std::vector<std::string> parameter_names;
  std::vector<std::vector<double>> corr;  // by rows
  std::optional<std::vector<std::vector<double>>> covariance;
};

}  // namespace kr::viz::corr

namespace kr::viz {
template <>
translate::json::ReadResult<corr::CorrArtifact> read_artifact(std::string_view text);
}  // namespace kr::viz
