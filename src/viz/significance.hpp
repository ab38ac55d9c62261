/*
 * Defines a significance scan as point records plus flat value lists, and declares its reader.
 */
#pragma once
// The significance-scan artifact: observed and expected local significance over a scan.

#include <string>
#include <vector>

#include "translate/json/reader.hpp"
#include "viz/artifact.hpp"

namespace kr::viz::significance {

struct SignificanceScanPoint {
  double scan_value = 0.0;
  double p0 = 0.0;
  double z_obs = 0.0;
  double z_exp = 0.0;
  double mu_hat = 0.0;
  double q0 = 0.0;
};

struct SignificanceScanArtifact {
  std::string scan_label;
  std::vector<SignificanceScanPoint> points;
  // From here on, four lists give point members by position, so that scan_values[i] goes with
  // z_obs_values[i].
  std::vector<double> scan_values;
  std::vector<double> p0_values;
  std::vector<double> z_obs_values;
  std::vector<double> z_exp_values;
  // A position and not a scan value; the number itself is in the wrapper's value member.
  translate::json::Usize best_index;
  double best_z_obs = 0.0;
};

}  // namespace kr::viz::significance

namespace kr::viz {
template <>
translate::json::ReadResult<significance::SignificanceScanArtifact> read_artifact(std::string_view text);
}  // namespace kr::viz
