#pragma once
// The records of a measurement combination: the input document a caller hands in and
// the result every solver hands back. Plain data; the JSON forms live with the documents.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kr::combination {

inline constexpr const char* kSpecSchema = "korvalis_measurement_combination_v0";
inline constexpr const char* kResultSchema = "korvalis_measurement_combination_result_v0";
inline constexpr const char* kStable = "stable";

using Rows = std::vector<std::vector<double>>;

struct MeasurementInput {
  std::string name;
  double value = 0.0;
};

struct SystematicSource {
  std::string name;
  std::vector<double> magnitudes;  // one per measurement, in measurement order
  Rows corr;                       // correlation of the effect between measurements
  double error_on_error = 0.0;     // 0 keeps the size fixed
  double aux_mean = 0.0;
};

struct MeasurementCombinationSpec {
  std::string schema_version;
  std::string poi;
  std::vector<MeasurementInput> measurements;
  Rows stat_covariance;
  std::vector<SystematicSource> systematics;

  // The entry check: nothing on success, else the first failure (Validation).
  Result<void> validate() const;
};

struct ConfidenceInterval {
  double ci_level = 0.0;
  double lower = 0.0;
  double upper = 0.0;
  double sigma = 0.0;
};

struct GoodnessOfFit {
  double chi2 = 0.0;
  std::uint64_t df = 0;
  std::optional<double> p_value;
  std::string method;
};

struct OptimizerDiagnostics {
  std::string method;
  std::uint64_t n_iter = 0;
  std::uint64_t n_fev = 0;
  std::uint64_t n_gev = 0;
  std::string message;
};

struct PerturbativeValidityDiagnostics {
  double threshold = 1.0;
  std::vector<std::string> systematic_names;
  std::vector<double> condition_values;
  std::vector<bool> within_threshold;
};

struct BartlettDiagnostics {
  bool supported = false;
  std::string method;
  std::optional<std::string> unsupported_reason;
  std::vector<std::string> supported_systematics;
  std::optional<double> b_mu_theta;
  std::optional<double> b_tilde_theta;
  std::optional<double> b_mu;
  std::optional<double> b_q;
  std::optional<double> w_mu_scale;
  std::optional<double> q_scale;
  std::optional<double> q_star;
  std::optional<double> p_value_star;
  std::optional<double> sigma_scale;
  std::optional<double> sigma_star;
  std::vector<double> sigma2_unbiased_estimates;
};

struct ResearchDiagnostics {
  std::string input_schema_version;
  std::uint64_t n_measurements = 0;
  std::uint64_t n_systematics = 0;
  bool requested_error_on_error = false;
  bool supports_error_on_error = true;
  std::optional<std::string> requested_solver;
  std::optional<std::string> effective_solver;
  std::vector<double> corr_regularization_deltas;
  std::vector<double> profiled_variance_scales;
  std::vector<double> theta_l2_norms;
  PerturbativeValidityDiagnostics perturbative_validity;
  BartlettDiagnostics bartlett;
};

struct MeasurementCombinationResult {
  std::string schema_version;
  std::string poi;
  double mu_hat = 0.0;
  ConfidenceInterval confidence_interval;
  GoodnessOfFit goodness_of_fit;
  bool converged = false;
  std::string stability;
  OptimizerDiagnostics optimizer;
  ResearchDiagnostics diagnostics;
};

}  // namespace kr::combination
