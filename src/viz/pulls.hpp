/*
 * Defines the rows of a pulls plot and the metadata around them, and declares the reader that
 * fills them from JSON text.
 */
#pragma once
// The pulls artifact: one row per fitted parameter with its pull and post-fit constraint.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "translate/json/reader.hpp"

#include "viz/artifact.hpp"

namespace kr::viz::pulls {

struct PullsParityMode {
  // A wrapper type whose number sits in its value member, unlike the plain std::uint64_t used in
  // distributions::ParityMode.
  translate::json::Usize threads;
  bool stable_ordering = false;
};

struct PullsMeta {
  std::string tool;
  std::string tool_version;
  translate::json::U128 created_unix_ms = 0;
  PullsParityMode parity_mode;
};

struct PullEntry {
  std::string name;
  std::string kind;
  std::optional<std::string> group;
  // These four are optional one by one, so a centre can be present without its sigma. Code that
  // needs a pair has to check both.
  std::optional<double> prefit_center;
  std::optional<double> prefit_sigma;
  std::optional<double> postfit_center;
  std::optional<double> postfit_sigma;
  double pull = 0.0;
  double constraint = 0.0;
};

struct PullsArtifact {
  std::string schema_version;
  PullsMeta meta;
  std::optional<std::string> ordering_policy;
  std::vector<PullEntry> entries;
};

}  // namespace kr::viz::pulls

namespace kr::viz {
template <>
translate::json::ReadResult<pulls::PullsArtifact> read_artifact(std::string_view text);
}  // namespace kr::viz
