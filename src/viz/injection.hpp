#pragma once
// The signal-injection artifact: mean and spread of the fitted parameter of interest
// over toys at each injected value, with the straight-line fit through the means.

#include <cstdint>
#include <string>
#include <vector>

#include "viz/artifact.hpp"

namespace kr::viz::injection {

struct InjectionPoint {
  double mu_injected = 0.0;
  double mu_hat_mean = 0.0;
  double mu_hat_std = 0.0;
  double mu_hat_median = 0.0;
  double pull_mean = 0.0;
  double pull_std = 0.0;
  std::uint32_t n_toys = 0;
  std::uint32_t n_converged = 0;
};

struct InjectionArtifact {
  std::string poi_label;
  std::vector<InjectionPoint> points;
  std::vector<double> mu_injected_values;
  std::vector<double> mu_hat_mean_values;
  std::vector<double> mu_hat_std_values;
  double linearity_slope = 0.0;
  double linearity_intercept = 0.0;
};

}  // namespace kr::viz::injection

namespace kr::viz {
template <>
translate::json::ReadResult<injection::InjectionArtifact> read_artifact(std::string_view text);
}  // namespace kr::viz
