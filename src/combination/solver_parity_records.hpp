/*
 * Gives the shapes that solver parity moves through: one stored report per solver goes in, a
 * parity report pairs them scenario by scenario, and a digest restates that report with ranks and
 * labels. Parity reports and digests carry poi, ci_level, both solver names and the baseline gaps
 * themselves, so each can be read without the document it came from. Scenarios are referred to by
 * name, not by index. The structs enforce nothing: the code that fills them has to keep counts,
 * lists and maxima in agreement.
 */
#pragma once
// Solver-parity documents: two stored scenario-study reports, or two stored campaign
// reports, compared into a parity report, and each parity report condensed into a
// ranked digest. Plain data; their JSON forms live in report_documents.cpp.
//
// The stored scenario-study report is read here through `scenario_input` (every field
// required, as the comparison reads it).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "combination/campaign_chain_records.hpp"
#include "combination/records.hpp"

namespace kr::combination {

// These tags are const char*, so == between two of them compares addresses. Compare against a
// std::string, such as a schema_version field, to compare the text.
inline constexpr const char* kScenarioParitySchema = "korvalis_measurement_combination_scenario_study_solver_parity_v0";
inline constexpr const char* kScenarioParityDigestSchema =
    "korvalis_measurement_combination_scenario_study_solver_parity_digest_v0";
inline constexpr const char* kCampaignParitySchema =
    "korvalis_measurement_combination_calibration_campaign_solver_parity_v0";
inline constexpr const char* kCampaignParityDigestSchema =
    "korvalis_measurement_combination_calibration_campaign_solver_parity_digest_v0";

namespace scenario_input {

// Field for field, the names are the keys that study_documents.cpp writes for a scenario's
// comparison. Renaming one means changing both sides, and reports already stored keep the old key.
struct Comparison {
  double mu_shift_from_baseline = 0.0;
  double abs_mu_shift_from_baseline = 0.0;
  double sigma_ratio_to_baseline = 0.0;
  double interval_width_ratio_to_baseline = 0.0;
  double chi2_delta_from_baseline = 0.0;
  // Empty means that there is no condition to report, which is different from a condition of 0.0.
  std::optional<double> max_perturbative_condition;
  bool all_perturbative_within_threshold = false;
  std::vector<std::string> supported_systematics;
};

struct ScenarioResult {
  std::string name;
  std::vector<campaign_input::Assignment> assignments;
  MeasurementCombinationResult result;
  Comparison comparison;
};

// The extremes are stored as a value plus the name of the scenario that has it; the sigma ratios
// are the exception and come without a name.
struct Summary {
  std::uint64_t n_scenarios = 0;
  bool all_converged = false;
  bool all_perturbative_within_threshold = false;
  double min_sigma_ratio_to_baseline = 0.0;
  double max_sigma_ratio_to_baseline = 0.0;
  std::string largest_abs_mu_shift_scenario;
  double largest_abs_mu_shift = 0.0;
  std::string widest_interval_scenario;
  double widest_interval_ratio_to_baseline = 0.0;
  std::uint64_t max_supported_systematics = 0;
};

struct Report {
  std::string schema_version;
  std::string poi;
  double ci_level = 0.0;
  std::string stability;
  MeasurementCombinationResult baseline;
  std::vector<ScenarioResult> scenarios;
  Summary aggregate;
};

}  // namespace scenario_input

// The two solvers' fits of the baseline (and, with other keys, of a scenario) compared.
struct MeasurementCombinationSolverParityBaseline {
  std::string lhs_optimizer_method;
  std::string rhs_optimizer_method;
  // Gaps are kept as magnitudes, so they do not tell which solver gave the larger value. With mu
  // at 1.2 on one side and 1.5 on the other, the gap is 0.3 whichever side is lhs.
  double mu_abs_diff = 0.0;
  double sigma_abs_diff = 0.0;
  double sigma_rel_diff = 0.0;
  double chi2_abs_diff = 0.0;
  // Empty says there is no gap to give; 0.0 says that the two values agree. Test has_value()
  // before using it.
  std::optional<double> q_star_abs_diff;
};

// ---- scenario-study parity ------------------------------------------------------------

struct MeasurementCombinationScenarioSolverParityEntry {
  std::string name;
  std::vector<campaign_input::Assignment> assignments;
  std::string lhs_optimizer_method;
  std::string rhs_optimizer_method;
  double mu_abs_diff = 0.0;
  double sigma_abs_diff = 0.0;
  double sigma_rel_diff = 0.0;
  double chi2_abs_diff = 0.0;
  std::optional<double> q_star_abs_diff;
  // The verdict is stored beside both lists, so a reader of the report can see which systematics
  // differ. The digest keeps only the verdict.
  bool same_supported_systematics = false;
  std::vector<std::string> lhs_supported_systematics;
  std::vector<std::string> rhs_supported_systematics;
  // Kept per solver because the digest merges the pair into both_perturbative_within_threshold.
  // With true on the left and false on the right, only this entry still shows which side failed.
  bool lhs_all_perturbative_within_threshold = false;
  bool rhs_all_perturbative_within_threshold = false;
};

// Each maximum has its own scenario name, since the maxima are independent. With mu gaps 0.1 and
// 0.3 and relative sigma gaps 0.05 and 0.02, the second scenario is named for mu and the first for
// sigma.
struct MeasurementCombinationScenarioSolverParitySummary {
  std::uint64_t n_scenarios = 0;
  double max_mu_abs_diff = 0.0;
  std::string max_mu_abs_diff_scenario;
  double max_sigma_rel_diff = 0.0;
  std::string max_sigma_rel_diff_scenario;
  // A plain double, unlike the optional in the entries, so 0.0 alone cannot tell equal values from
  // values that were absent throughout.
  double max_q_star_abs_diff = 0.0;
  std::string max_q_star_abs_diff_scenario;
  bool all_scenarios_converged = false;
};

struct MeasurementCombinationScenarioStudySolverParityReport {
  std::string schema_version;
  std::string poi;
  double ci_level = 0.0;
  std::string lhs_solver;
  std::string rhs_solver;
  std::string stability;
  MeasurementCombinationSolverParityBaseline baseline;
  std::vector<MeasurementCombinationScenarioSolverParityEntry> scenarios;
  MeasurementCombinationScenarioSolverParitySummary aggregate;
};

struct MeasurementCombinationScenarioStudySolverParityDigestSummary {
  std::uint64_t n_scenarios = 0;
  double max_mu_abs_diff = 0.0;
  double max_sigma_rel_diff = 0.0;
  double max_q_star_abs_diff = 0.0;
  // Each count stands beside the list of names it belongs to; a change that adds to one has to
  // update the other.
  std::uint64_t n_supported_systematics_mismatch_scenarios = 0;
  std::uint64_t n_perturbative_overlap_failure_scenarios = 0;
  std::vector<std::string> supported_systematics_mismatch_scenarios;
  std::vector<std::string> perturbative_overlap_failure_scenarios;
};

struct MeasurementCombinationScenarioStudySolverParityDigestEntry {
  std::string name;
  std::uint64_t n_assignments = 0;
  // Ranks are positions counted from 1, so the default 0 is outside the valid range and marks an
  // entry not yet ranked. Each gap is ranked separately: a scenario may be 1 for mu and 3 for
  // sigma.
  std::uint64_t mu_gap_rank = 0;
  std::uint64_t sigma_gap_rank = 0;
  std::uint64_t q_star_gap_rank = 0;
  double mu_abs_diff = 0.0;
  double sigma_rel_diff = 0.0;
  // May be empty although q_star_gap_rank is always a number, so look here before reading that
  // rank as a real gap.
  std::optional<double> q_star_abs_diff;
  bool same_supported_systematics = false;
  bool both_perturbative_within_threshold = false;
  std::string label;
};

struct MeasurementCombinationScenarioStudySolverParityDigest {
  std::string schema_version;
  // Tag of the parity report that was condensed, while schema_version is the tag of the digest
  // itself.
  std::string source_schema_version;
  std::string poi;
  double ci_level = 0.0;
  std::string lhs_solver;
  std::string rhs_solver;
  std::string stability;
  MeasurementCombinationSolverParityBaseline baseline;
  // Names alone are ambiguous when two scenarios share one; the ranks in the entries tell them
  // apart.
  std::string dominant_mu_gap_scenario;
  std::string dominant_sigma_gap_scenario;
  std::string dominant_q_star_gap_scenario;
  MeasurementCombinationScenarioStudySolverParityDigestSummary aggregate;
  std::vector<MeasurementCombinationScenarioStudySolverParityDigestEntry> scenarios;
};

// ---- calibration-campaign parity ------------------------------------------------------

struct MeasurementCombinationCalibrationCampaignSolverParityEntry {
  std::string name;
  std::vector<campaign_input::Assignment> assignments;
  std::string lhs_fit_optimizer_method;
  std::string rhs_fit_optimizer_method;
  // The fit_ prefix separates gaps between the two fits from the gaps between the two calibrations
  // that follow.
  double fit_mu_abs_diff = 0.0;
  double fit_sigma_abs_diff = 0.0;
  double fit_sigma_rel_diff = 0.0;
  std::optional<double> fit_q_star_abs_diff;
  double mean_sigma_star_to_sigma_ratio_center_abs_diff = 0.0;
  double sigma_star_ge_sigma_fraction_abs_diff = 0.0;
  double bartlett_improves_mean_q_fraction_abs_diff = 0.0;
  std::string lhs_toy_generation_method;
  std::string rhs_toy_generation_method;
};

struct MeasurementCombinationCalibrationCampaignSolverParitySummary {
  std::uint64_t n_scenarios = 0;
  double max_fit_mu_abs_diff = 0.0;
  std::string max_fit_mu_abs_diff_scenario;
  double max_fit_sigma_rel_diff = 0.0;
  std::string max_fit_sigma_rel_diff_scenario;
  double max_fit_q_star_abs_diff = 0.0;
  std::string max_fit_q_star_abs_diff_scenario;
  // Refers to the entries' mean_sigma_star_to_sigma_ratio_center_abs_diff under a shorter name,
  // which the digest uses too.
  double max_calibration_ratio_center_abs_diff = 0.0;
  std::string max_calibration_ratio_center_abs_diff_scenario;
  bool all_scenarios_converged = false;
};

struct MeasurementCombinationCalibrationCampaignSolverParityReport {
  std::string schema_version;
  std::string poi;
  double ci_level = 0.0;
  // One toy count and one seed list serve both solvers, so the report has no place for two
  // campaigns run with different settings.
  std::uint64_t n_toys = 0;
  std::vector<std::uint64_t> seeds;
  std::string lhs_solver;
  std::string rhs_solver;
  std::string stability;
  MeasurementCombinationSolverParityBaseline baseline;
  std::vector<MeasurementCombinationCalibrationCampaignSolverParityEntry> scenarios;
  MeasurementCombinationCalibrationCampaignSolverParitySummary aggregate;
};

struct MeasurementCombinationCalibrationCampaignSolverParityDigestSummary {
  std::uint64_t n_scenarios = 0;
  double max_fit_mu_abs_diff = 0.0;
  double max_fit_sigma_rel_diff = 0.0;
  double max_fit_q_star_abs_diff = 0.0;
  double max_calibration_ratio_center_abs_diff = 0.0;
  // Differing generation methods matter when reading calibration gaps, because the toys themselves
  // then come from different procedures.
  std::uint64_t n_toy_generation_method_mismatch_scenarios = 0;
  std::vector<std::string> toy_generation_method_mismatch_scenarios;
};

struct MeasurementCombinationCalibrationCampaignSolverParityDigestEntry {
  std::string name;
  std::uint64_t n_assignments = 0;
  // The fit gets a single rank here, although the entry holds several fit gaps; the scenario-study
  // digest ranks mu, sigma and q_star one by one.
  std::uint64_t fit_gap_rank = 0;
  std::uint64_t calibration_gap_rank = 0;
  double fit_mu_abs_diff = 0.0;
  double fit_sigma_rel_diff = 0.0;
  std::optional<double> fit_q_star_abs_diff;
  double calibration_ratio_center_abs_diff = 0.0;
  double sigma_star_ge_sigma_fraction_abs_diff = 0.0;
  double bartlett_improves_mean_q_fraction_abs_diff = 0.0;
  bool same_toy_generation_method = false;
  std::string label;
};

struct MeasurementCombinationCalibrationCampaignSolverParityDigest {
  std::string schema_version;
  std::string source_schema_version;
  std::string poi;
  double ci_level = 0.0;
  std::string lhs_solver;
  std::string rhs_solver;
  std::string stability;
  std::uint64_t n_toys = 0;
  std::vector<std::uint64_t> seeds;
  MeasurementCombinationSolverParityBaseline baseline;
  std::string dominant_fit_gap_scenario;
  std::string dominant_calibration_gap_scenario;
  MeasurementCombinationCalibrationCampaignSolverParityDigestSummary aggregate;
  std::vector<MeasurementCombinationCalibrationCampaignSolverParityDigestEntry> scenarios;
};

}  // namespace kr::combination
