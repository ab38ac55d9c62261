#pragma once
// Calibration campaigns: the scenario study, then for every scenario a multi-seed toy
// calibration study of the combination input as the scenario changes it, each compared with
// the baseline, and an aggregate over the scenarios.

#include <cstdint>
#include <vector>

#include "combination/driver.hpp"
#include "combination/records.hpp"
#include "combination/scenario_study.hpp"

namespace kr::combination {

// One campaign scenario; `baseline_width` as computed (floored here), `baseline_sigma`
// floored already.
Result<MeasurementCombinationCalibrationCampaignScenario> build_measurement_combination_calibration_campaign_scenario(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationScenarioSpec& scenario,
    const MeasurementCombinationScenarioResult& scenario_result, double baseline_width, double baseline_sigma,
    double ci_level, MeasurementCombineSolver solver, std::uint64_t n_toys, const std::vector<std::uint64_t>& seeds);

// The aggregate of the campaign scenarios; n_scenarios is the count of the study's scenarios.
MeasurementCombinationCalibrationCampaignSummary summarize_calibration_campaign(
    const std::vector<MeasurementCombinationCalibrationCampaignScenario>& scenarios, std::uint64_t n_scenarios);

Result<MeasurementCombinationCalibrationCampaignReport> run_measurement_combination_calibration_campaign_with_solver(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationScenarioStudySpec& study, double ci_level,
    MeasurementCombineSolver solver, std::uint64_t n_toys, const std::vector<std::uint64_t>& seeds);

}  // namespace kr::combination
