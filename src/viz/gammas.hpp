/*
 * Defines the value types for the gamma parameters, with one GammaEntry per parameter, and
 * declares the reader that fills them.
 */
#pragma once
// The gammas artifact: pre-fit and post-fit values of the per-bin gamma parameters.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "translate/json/reader.hpp"
#include "viz/artifact.hpp"

namespace kr::viz::gammas {

struct GammasMeta {
  std::string tool;
  std::string tool_version;
  translate::json::U128 created_unix_ms = 0;
  // Comes from a key of its own and is not computed from entries.size().
  std::uint64_t n_gamma_params = 0;
};

struct GammaEntry {
  std::string name;
  std::optional<std::string> channel;
  // Zero is a possible index, so absence is told by has_value() and not by comparing with 0.
  std::optional<std::uint64_t> bin_index;
  double prefit_value = 0.0;
  double prefit_sigma = 0.0;
  double postfit_value = 0.0;
  double postfit_sigma = 0.0;
};

struct GammasArtifact {
  std::string schema_version;
  GammasMeta meta;
  std::vector<GammaEntry> entries;
};

}  // namespace kr::viz::gammas

namespace kr::viz {
template <>
translate::json::ReadResult<gammas::GammasArtifact> read_artifact(std::string_view text);
}  // namespace kr::viz
