/*
 * Holds a distributions plot as plain value types that JSON text is read into. A
 * DistributionsArtifact owns its metadata and a list of channels, and a channel owns its samples,
 * bands and ratio lists by value, so copying the artifact copies all of them. The read_artifact
 * specialization at the end is the way from text to this tree.
 */
#pragma once
// The distributions artifact: per channel the observed data, the stacked samples, the
// totals with their uncertainty bands and the data-to-expectation ratio.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "translate/json/reader.hpp"
#include "viz/artifact.hpp"

namespace kr::viz::distributions {

struct ParityMode {
  std::uint64_t threads = 0;
  bool stable_ordering = false;
};

// Both hashes are optional here and the record itself is optional in DistributionsMeta, so an
// absent input and an input without hashes are different states.
struct DistributionsInputMeta {
  std::optional<std::string> workspace_sha256;
  std::optional<std::string> fit_result_sha256;
};

struct DistributionsMeta {
  std::string tool;
  std::string tool_version;
  translate::json::U128 created_unix_ms = 0;
  ParityMode parity_mode;
  std::optional<DistributionsInputMeta> input;
};

struct DistributionsSampleSeries {
  std::string name;
  std::vector<double> prefit_y;
  std::vector<double> postfit_y;
};

struct RatioPolicy {
  std::string numerator;
  std::string denominator;
  std::string zero_policy;
};

// One optional of this type carries both lists, so a channel has the pair or neither. The type
// doesn't tie their lengths together.
struct BandEnvelope {
  std::vector<double> lo;
  std::vector<double> hi;
};

struct DistributionsChannelArtifact {
  std::string channel_name;
  std::vector<double> bin_edges;
  std::vector<double> data_y;
  std::vector<double> data_yerr_lo;
  std::vector<double> data_yerr_hi;
  std::optional<std::string> data_error_model;
  // Testing the optional tells whether the flag is present, not whether it is true: a present
  // false still tests as present.
  std::optional<bool> data_is_blinded;
  std::vector<DistributionsSampleSeries> samples;
  std::optional<std::vector<std::string>> stack_order;
  std::vector<double> total_prefit_y;
  std::vector<double> total_postfit_y;
  std::optional<BandEnvelope> mc_band_prefit;
  std::optional<BandEnvelope> mc_band_postfit;
  std::optional<BandEnvelope> mc_band_postfit_stat;
  RatioPolicy ratio_policy;
  std::vector<double> ratio_y;
  std::vector<double> ratio_yerr_lo;
  std::vector<double> ratio_yerr_hi;
  std::optional<BandEnvelope> ratio_band;
  std::optional<BandEnvelope> ratio_band_stat;
  // Name of the binned observable (the x-axis title), where the model's input gives one.
  std::optional<std::string> observable_label;
};

struct DistributionsArtifact {
  std::string schema_version;
  DistributionsMeta meta;
  std::vector<DistributionsChannelArtifact> channels;
};

}  // namespace kr::viz::distributions

namespace kr::viz {
// An explicit specialization has to be declared before the first use that would instantiate the
// primary template.
template <>
translate::json::ReadResult<distributions::DistributionsArtifact> read_artifact(std::string_view text);
}  // namespace kr::viz
