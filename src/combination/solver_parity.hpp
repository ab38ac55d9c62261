#pragma once
// Solver parity: two scenario-study reports, or two calibration-campaign reports, of the
// same input solved by two solvers (stored earlier, or run here one after the other) are
// compared into a parity report (the gaps of every fit, and of every calibration, with
// their largest values); a parity report is condensed into a digest that ranks and labels
// each scenario. Every document renders as Markdown.
//
// Rankings use the report toolkit (report_rank.hpp): a rank is the 1-based position, so
// repeated scenario names are ranked by position.

#include <cstdint>
#include <string>
#include <vector>

#include "combination/driver.hpp"
#include "combination/solver_parity_records.hpp"
#include "core/error.hpp"

namespace kr::combination {

// The labels are copied into `lhs_solver` and `rhs_solver` unchecked.
Result<MeasurementCombinationScenarioStudySolverParityReport> compare_measurement_combination_scenario_study_reports(
    const MeasurementCombinationScenarioStudyReport& lhs, const MeasurementCombinationScenarioStudyReport& rhs,
    const std::string& lhs_label, const std::string& rhs_label);
// Runs the scenario study with the lhs solver, then (only if that succeeded) with the rhs
// solver, and compares the two reports labelled with the solvers' names.
Result<MeasurementCombinationScenarioStudySolverParityReport> compare_measurement_combination_scenario_study_solvers(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationScenarioStudySpec& study, double ci_level,
    MeasurementCombineSolver lhs_solver, MeasurementCombineSolver rhs_solver);
Result<std::string> render_measurement_combination_scenario_study_solver_parity_markdown(
    const MeasurementCombinationScenarioStudySolverParityReport& report);
Result<MeasurementCombinationScenarioStudySolverParityDigest>
summarize_measurement_combination_scenario_study_solver_parity(
    const MeasurementCombinationScenarioStudySolverParityReport& report);
Result<std::string> render_measurement_combination_scenario_study_solver_parity_digest_markdown(
    const MeasurementCombinationScenarioStudySolverParityDigest& digest);

Result<MeasurementCombinationCalibrationCampaignSolverParityReport>
compare_measurement_combination_calibration_campaign_reports(
    const MeasurementCombinationCalibrationCampaignReport& lhs, const MeasurementCombinationCalibrationCampaignReport& rhs,
    const std::string& lhs_label, const std::string& rhs_label);
// The campaign run twice, lhs solver first, and compared as above.
Result<MeasurementCombinationCalibrationCampaignSolverParityReport>
compare_measurement_combination_calibration_campaign_solvers(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationScenarioStudySpec& study, double ci_level,
    MeasurementCombineSolver lhs_solver, MeasurementCombineSolver rhs_solver, std::uint64_t n_toys,
    const std::vector<std::uint64_t>& seeds);
Result<std::string> render_measurement_combination_calibration_campaign_solver_parity_markdown(
    const MeasurementCombinationCalibrationCampaignSolverParityReport& report);
Result<MeasurementCombinationCalibrationCampaignSolverParityDigest>
summarize_measurement_combination_calibration_campaign_solver_parity(
    const MeasurementCombinationCalibrationCampaignSolverParityReport& report);
Result<std::string> render_measurement_combination_calibration_campaign_solver_parity_digest_markdown(
    const MeasurementCombinationCalibrationCampaignSolverParityDigest& digest);

}  // namespace kr::combination
