#pragma once
// The summary artifact: several results for the parameter of interest, one row each.

#include <string>
#include <vector>

#include "translate/json/reader.hpp"
#include "viz/artifact.hpp"

namespace kr::viz::summary {

struct SummaryMeta {
  std::string tool;
  std::string tool_version;
  translate::json::U128 created_unix_ms = 0;
  std::string poi_name;
};

struct SummaryEntry {
  std::string label;
  double mu_hat = 0.0;
  double sigma = 0.0;
  double nll = 0.0;
  bool converged = false;
};

struct SummaryArtifact {
  std::string schema_version;
  SummaryMeta meta;
  std::vector<SummaryEntry> entries;
};

}  // namespace kr::viz::summary

namespace kr::viz {
template <>
translate::json::ReadResult<summary::SummaryArtifact> read_artifact(std::string_view text);
}  // namespace kr::viz
