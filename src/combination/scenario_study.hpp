#pragma once
// Scenario studies: the combination of the unchanged combination input (the baseline) and of
// every scenario variant, where a scenario sets the error_on_error of the systematics it
// names and leaves every other systematic exactly known, each compared with the baseline.

#include "combination/driver.hpp"
#include "combination/records.hpp"

namespace kr::combination {

// A copy of the combination input with every error_on_error at 0, then the scenario's values.
Result<MeasurementCombinationSpec> apply_scenario_to_spec(const MeasurementCombinationSpec& spec,
                                                          const MeasurementCombinationScenarioSpec& scenario);

// The four figures of the baseline every scenario is compared with.
struct ScenarioBaseline {
  double chi2 = 0.0;
  double mu_hat = 0.0;
  double width = 0.0;  // upper - lower, not floored
  double sigma = 0.0;  // floored at 1e-12 (NaN too)
};
ScenarioBaseline scenario_baseline(const MeasurementCombinationResult& baseline);

// x / floor, the floor being `scale` when it exceeds 1e-12, else 1e-12 (NaN too).
double ratio_to_floored(double x, double scale) noexcept;

Result<MeasurementCombinationScenarioResult> build_measurement_combination_scenario_result(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationScenarioSpec& scenario,
    MeasurementCombineSolver solver, const ScenarioBaseline& baseline, double ci_level);

// The checks of a scenario-study document against a combination input, in
// order; nothing is combined.
Result<void> validate_scenario_study(const MeasurementCombinationSpec& spec,
                                     const MeasurementCombinationScenarioStudySpec& study);

Result<MeasurementCombinationScenarioStudyReport> study_measurement_combination_scenarios_with_solver(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationScenarioStudySpec& study,
    MeasurementCombineSolver solver, double ci_level);

}  // namespace kr::combination
