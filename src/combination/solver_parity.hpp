#pragma once
// Solver parity from stored reports: two scenario-study reports, or two calibration-campaign
// reports, of the same input solved by two solvers are compared into a parity report (the
// gaps of every fit, and of every calibration, with their largest values); a parity report
// is condensed into a digest that ranks and labels each scenario. Every document renders
// as Markdown.
//
// Rankings use the report toolkit (report_rank.hpp): a rank is the 1-based position, so
// repeated scenario names are ranked by position.

#include <string>

#include "combination/solver_parity_records.hpp"
#include "core/error.hpp"

namespace kr::combination {

// The labels are copied into `lhs_solver` and `rhs_solver` unchecked.
Result<MeasurementCombinationScenarioStudySolverParityReport> compare_measurement_combination_scenario_study_reports(
    const scenario_input::Report& lhs,
                                                            const scenario_input::Report& rhs,
                                                            const std::string& lhs_label,
                                                            const std::string& rhs_label);
Result<std::string> render_measurement_combination_scenario_study_solver_parity_markdown(
    const MeasurementCombinationScenarioStudySolverParityReport& report);
Result<MeasurementCombinationScenarioStudySolverParityDigest>
summarize_measurement_combination_scenario_study_solver_parity(
    const MeasurementCombinationScenarioStudySolverParityReport& report);
Result<std::string> render_measurement_combination_scenario_study_solver_parity_digest_markdown(
    const MeasurementCombinationScenarioStudySolverParityDigest& digest);

Result<MeasurementCombinationCalibrationCampaignSolverParityReport>
compare_measurement_combination_calibration_campaign_reports(
    const campaign_input::Report& lhs,
                                                      const campaign_input::Report& rhs, const std::string& lhs_label,
                                                      const std::string& rhs_label);
Result<std::string> render_measurement_combination_calibration_campaign_solver_parity_markdown(
    const MeasurementCombinationCalibrationCampaignSolverParityReport& report);
Result<MeasurementCombinationCalibrationCampaignSolverParityDigest>
summarize_measurement_combination_calibration_campaign_solver_parity(
    const MeasurementCombinationCalibrationCampaignSolverParityReport& report);
Result<std::string> render_measurement_combination_calibration_campaign_solver_parity_digest_markdown(
    const MeasurementCombinationCalibrationCampaignSolverParityDigest& digest);

}  // namespace kr::combination
