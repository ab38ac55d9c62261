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
// The stability of a result whose fit did not converge.
inline constexpr const char* kUnconverged = "unconverged";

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

// ---- Studies: toy calibrations, scenario studies and calibration campaigns ----

inline constexpr const char* kCalibrationSchema = "korvalis_measurement_combination_calibration_v0";
inline constexpr const char* kCalibrationStudySchema = "korvalis_measurement_combination_calibration_study_v0";
// The smallest error_on_error above 0: the penalty 1 / (2 eps^2) of a smaller one overflows
// (near 1e-154) and every solver then returns a wrong optimum; 0 keeps the size fixed.
inline constexpr double kMinErrorOnError = 1e-100;
inline constexpr const char* kMinErrorOnErrorText = "0 or >= 1e-100";
// The largest |value| of a measurement or of a systematic's magnitude, and its square for a
// statistical covariance entry: products of two such numbers, summed over every systematic,
// stay far from overflow (a magnitude of 1.4e154 squares to infinity and the covariance of
// its systematic was refused as not positive semidefinite).
inline constexpr double kMaxInputMagnitude = 1e150;
inline constexpr double kMaxInputCovariance = 1e300;
inline constexpr const char* kMaxInputMagnitudeText = "1e150";
inline constexpr const char* kMaxInputCovarianceText = "1e300";
// The smallest total variance of a measurement that has any error at all (its statistical
// variance plus its systematics' squared magnitudes): the mirror of the largest, so that the
// precision 1/variance and its sums stay finite (a whole specification scaled to 1e-154, a
// variance near 1e-308, summed its precision to infinity and was refused naming nothing).
inline constexpr double kMinTotalVariance = 1e-300;
inline constexpr const char* kMinTotalVarianceText = "0 or >= 1e-300";

inline constexpr const char* kScenariosSchema = "korvalis_measurement_combination_scenarios_v0";
inline constexpr const char* kScenarioStudySchema = "korvalis_measurement_combination_scenario_study_v0";
inline constexpr const char* kCalibrationCampaignSchema = "korvalis_measurement_combination_calibration_campaign_v0";
inline constexpr const char* kResearchGrade = "research-grade";

struct ScenarioErrorOnErrorAssignment {
  std::string systematic;
  double value = 0.0;
};

// One scenario of a scenario study: the error_on_error of the named systematics; every
// systematic it does not name is exactly known in the scenario.
struct MeasurementCombinationScenarioSpec {
  std::string name;
  std::vector<ScenarioErrorOnErrorAssignment> error_on_error;
};

struct MeasurementCombinationScenarioStudySpec {
  std::string schema_version;
  std::vector<MeasurementCombinationScenarioSpec> scenarios;
};

struct MeasurementCombinationScenarioComparison {
  double mu_shift_from_baseline = 0.0;
  double abs_mu_shift_from_baseline = 0.0;
  double sigma_ratio_to_baseline = 0.0;
  double interval_width_ratio_to_baseline = 0.0;
  double chi2_delta_from_baseline = 0.0;
  std::optional<double> max_perturbative_condition;
  bool all_perturbative_within_threshold = true;
  std::vector<std::string> supported_systematics;
};

struct MeasurementCombinationScenarioResult {
  std::string name;
  std::vector<ScenarioErrorOnErrorAssignment> assignments;
  MeasurementCombinationResult result;
  MeasurementCombinationScenarioComparison comparison;
};

// Over the scenarios only; a name is "" when no value qualified.
struct MeasurementCombinationScenarioStudySummary {
  std::uint64_t n_scenarios = 0;
  bool all_converged = true;
  bool all_perturbative_within_threshold = true;
  double min_sigma_ratio_to_baseline = 0.0;
  double max_sigma_ratio_to_baseline = 0.0;
  std::string largest_abs_mu_shift_scenario;
  double largest_abs_mu_shift = 0.0;
  std::string widest_interval_scenario;
  double widest_interval_ratio_to_baseline = 0.0;
  std::uint64_t max_supported_systematics = 0;
};

struct MeasurementCombinationScenarioStudyReport {
  std::string schema_version;
  std::string poi;
  double ci_level = 0.0;
  std::string stability;
  MeasurementCombinationResult baseline;
  std::vector<MeasurementCombinationScenarioResult> scenarios;
  MeasurementCombinationScenarioStudySummary aggregate;
};

struct MeasurementCombinationCalibrationSummary {
  std::uint64_t df = 0;
  double mean_q = 0.0;
  double mean_q_star = 0.0;
  double sd_q = 0.0;
  double sd_q_star = 0.0;
  double sem_q = 0.0;
  double sem_q_star = 0.0;
  double mean_q_abs_error_to_df = 0.0;
  double mean_q_star_abs_error_to_df = 0.0;
  bool bartlett_improves_mean_q = false;
  double mean_sigma = 0.0;
  double mean_sigma_star = 0.0;
  double mean_sigma_star_to_sigma_ratio = 0.0;
  double sigma_star_ge_sigma_fraction = 0.0;
  std::string toy_generation_method;
};

struct MeasurementCombinationCalibrationReport {
  std::string schema_version;
  std::string poi;
  double ci_level = 0.0;
  std::uint64_t n_toys = 0;
  std::uint64_t seed = 0;
  std::string stability;
  MeasurementCombinationResult reference;
  MeasurementCombinationCalibrationSummary summary;
};

struct MeasurementCombinationCalibrationSeedReport {
  std::uint64_t seed = 0;
  MeasurementCombinationCalibrationSummary summary;
};

struct MeasurementCombinationCalibrationStudySummary {
  std::uint64_t n_runs = 0;
  double bartlett_improves_mean_q_fraction = 0.0;
  double mean_of_mean_q = 0.0;
  double mean_of_mean_q_star = 0.0;
  double mean_of_mean_sigma = 0.0;
  double mean_of_mean_sigma_star = 0.0;
  double min_mean_sigma = 0.0;
  double max_mean_sigma = 0.0;
  double min_mean_sigma_star = 0.0;
  double max_mean_sigma_star = 0.0;
  double min_mean_sigma_star_to_sigma_ratio = 0.0;
  double max_mean_sigma_star_to_sigma_ratio = 0.0;
  double max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference = 0.0;
  double min_sigma_star_ge_sigma_fraction = 0.0;
  double max_sigma_star_ge_sigma_fraction = 0.0;
  std::string toy_generation_method;
};

struct MeasurementCombinationCalibrationStudyReport {
  std::string schema_version;
  std::string poi;
  double ci_level = 0.0;
  std::uint64_t n_toys = 0;
  std::vector<std::uint64_t> seeds;
  std::string stability;
  MeasurementCombinationResult reference;
  std::vector<MeasurementCombinationCalibrationSeedReport> per_seed;
  MeasurementCombinationCalibrationStudySummary aggregate;
};

struct MeasurementCombinationCalibrationCampaignComparison {
  double fit_sigma_ratio_to_baseline = 0.0;
  double fit_interval_width_ratio_to_baseline = 0.0;
  double calibration_min_mean_sigma_star_to_sigma_ratio = 0.0;
  double calibration_max_mean_sigma_star_to_sigma_ratio = 0.0;
  double calibration_max_abs_ratio_delta_from_reference = 0.0;
  double calibration_min_sigma_star_ge_sigma_fraction = 0.0;
  double bartlett_improves_mean_q_fraction = 0.0;
};

struct MeasurementCombinationCalibrationCampaignScenario {
  std::string name;
  std::vector<ScenarioErrorOnErrorAssignment> assignments;
  MeasurementCombinationResult fit;
  MeasurementCombinationCalibrationStudySummary calibration;
  MeasurementCombinationCalibrationCampaignComparison comparison;
};

// Over the scenarios only; a name is "" when no value qualified.
struct MeasurementCombinationCalibrationCampaignSummary {
  std::uint64_t n_scenarios = 0;
  bool all_converged = true;
  bool all_calibration_sigma_star_ge_sigma_fraction_ge_0_99 = true;
  double max_fit_sigma_ratio_to_baseline = 0.0;
  double min_fit_sigma_ratio_to_baseline = 0.0;
  double max_calibration_mean_sigma_star_to_sigma_ratio = 0.0;
  double min_calibration_mean_sigma_star_to_sigma_ratio = 0.0;
  std::string widest_fit_interval_scenario;
  std::string highest_calibration_sigma_ratio_scenario;
};

struct MeasurementCombinationCalibrationCampaignReport {
  std::string schema_version;
  std::string poi;
  double ci_level = 0.0;
  std::uint64_t n_toys = 0;
  std::vector<std::uint64_t> seeds;
  std::string stability;
  MeasurementCombinationResult baseline;
  std::vector<MeasurementCombinationCalibrationCampaignScenario> scenarios;
  MeasurementCombinationCalibrationCampaignSummary aggregate;
};

}  // namespace kr::combination
