#pragma once
// The profile curve artifact: a profile-likelihood scan of the parameter of interest with
// its plot-ready value lists.

#include <cstdint>
#include <vector>

#include "translate/json/reader.hpp"

#include "viz/artifact.hpp"

namespace kr::inference::profile_likelihood {
struct ProfileLikelihoodScan;
}

namespace kr::viz::profile {

struct ProfileCurvePoint {
  double mu = 0.0;
  double q_mu = 0.0;
  double nll_mu = 0.0;
  bool converged = false;
  std::uint64_t n_iter = 0;
};

struct ProfileCurveArtifact {
  translate::json::Usize poi_index;
  double mu_hat = 0.0;
  double nll_hat = 0.0;
  std::vector<ProfileCurvePoint> points;
  std::vector<double> mu_values;
  std::vector<double> q_mu_values;
  std::vector<double> twice_delta_nll;  // 2 * (nll_mu - nll_hat), negative where a fixed fit ended lower

  // Consumes the scan: points in scan order, per-point diagnostics dropped.
  static ProfileCurveArtifact from_scan(inference::profile_likelihood::ProfileLikelihoodScan scan);
};

}  // namespace kr::viz::profile

namespace kr::viz {
template <>
translate::json::ReadResult<profile::ProfileCurveArtifact> read_artifact(std::string_view text);
}  // namespace kr::viz
