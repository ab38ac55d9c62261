/*
 * Plain value types for the parsed artifacts, with the read_artifact specialisations declared so
 * that callers use the definitions in the source file.
 */
#pragma once
// The unfolding artifacts: an unfolded spectrum with its bins, and a response matrix.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "viz/artifact.hpp"

namespace kr::viz::unfolding {

struct UnfoldedBin {
  double centre = 0.0;
  double low = 0.0;
  double high = 0.0;
  double value = 0.0;
  double error_total = 0.0;
  double error_stat = 0.0;
  double error_syst = 0.0;
  // Empty is distinct from a truth value of 0.0, which a plain double could not express.
  std::optional<double> truth;
};

struct UnfoldedSpectrumArtifact {
  std::string observable_label;
  std::string y_label;
  std::vector<UnfoldedBin> bins;
  // The type does not tie the length of this or the vectors below to bins.size().
  std::vector<double> bin_edges;
  std::vector<double> values;
  std::vector<double> errors_total;
  std::vector<double> truth_values;
  std::string method;
  std::uint32_t n_iterations = 0;
};

struct ResponseMatrixArtifact {
  std::string observable_label;
  std::vector<double> reco_bin_edges;
  std::vector<double> truth_bin_edges;
  // Nothing in the type makes the rows equally long or matches them to the edge vectors.
  std::vector<std::vector<double>> matrix;  // by rows
  bool normalised = false;
  std::vector<double> purity;
  std::vector<double> stability;
};

}  // namespace kr::viz::unfolding

namespace kr::viz {
template <>
translate::json::ReadResult<unfolding::UnfoldedSpectrumArtifact> read_artifact(std::string_view text);
template <>
translate::json::ReadResult<unfolding::ResponseMatrixArtifact> read_artifact(std::string_view text);
}  // namespace kr::viz
