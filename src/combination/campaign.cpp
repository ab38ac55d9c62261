/*
 * Runs the scenario study once, then calibrates each scenario's changed input with toys over
 * several seeds and compares the outcome with the baseline fit. The runner takes the baseline's
 * width and floored sigma from the study's report and hands them to one builder task per scenario.
 * Each task pairs the fit already in the study with a new toy study. The runner aggregates after
 * the parallel step has returned, and before the scenario list is moved into the report. The first
 * error met at a stage ends the run.
 */
#include "combination/campaign.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "combination/calibration.hpp"
#include "combination/fork_join.hpp"

namespace kr::combination {

Result<MeasurementCombinationCalibrationCampaignScenario> build_measurement_combination_calibration_campaign_scenario(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationScenarioSpec& scenario,
    const MeasurementCombinationScenarioResult& scenario_result, double baseline_width, double baseline_sigma,
    double ci_level, MeasurementCombineSolver solver, std::uint64_t n_toys, const std::vector<std::uint64_t>& seeds) {
  // The toys must be drawn from the input as this scenario changes it, so the calibration gets the
  // variant and not the original spec.
  auto variant = apply_scenario_to_spec(spec, scenario);
  if (!variant) return fail(std::move(variant.error()));
  auto study = calibrate_measurements_toys_study_with_solver(*variant, solver, n_toys, seeds, ci_level);
  if (!study) return fail(std::move(study.error()));
  const MeasurementCombinationCalibrationStudySummary& cal = study->aggregate;
  const ConfidenceInterval& ci = scenario_result.result.confidence_interval;
  MeasurementCombinationCalibrationCampaignComparison c;
  // These two ratios come from the fit the study already made, with no new fit for them. An upper
  // minus lower of 2.4 against a baseline width of 2.0 gives 1.2.
  c.fit_sigma_ratio_to_baseline = ratio_to_floored(ci.sigma, baseline_sigma);
  c.fit_interval_width_ratio_to_baseline = ratio_to_floored(ci.upper - ci.lower, baseline_width);
  c.calibration_min_mean_sigma_star_to_sigma_ratio = cal.min_mean_sigma_star_to_sigma_ratio;
  c.calibration_max_mean_sigma_star_to_sigma_ratio = cal.max_mean_sigma_star_to_sigma_ratio;
  c.calibration_max_abs_ratio_delta_from_reference = cal.max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference;
  c.calibration_min_sigma_star_ge_sigma_fraction = cal.min_sigma_star_ge_sigma_fraction;
  c.bartlett_improves_mean_q_fraction = cal.bartlett_improves_mean_q_fraction;
  // The comparison holds copies of the study's numbers by now. The aggregate, which cal refers to,
  // can therefore be moved out here, but cal must not be read afterwards.
  return MeasurementCombinationCalibrationCampaignScenario{scenario.name, scenario.error_on_error,
                                                            scenario_result.result, std::move(study->aggregate), c};
}

MeasurementCombinationCalibrationCampaignSummary summarize_calibration_campaign(
    const std::vector<MeasurementCombinationCalibrationCampaignScenario>& scenarios, std::uint64_t n_scenarios) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  MeasurementCombinationCalibrationCampaignSummary agg;
  agg.n_scenarios = n_scenarios;
  // Each extreme starts at the opposite infinity, so the first ordinary ratio replaces it. With no
  // scenarios the infinities stay in the result, and a NaN ratio fails each comparison and changes
  // nothing.
  agg.max_fit_sigma_ratio_to_baseline = -kInf;
  agg.min_fit_sigma_ratio_to_baseline = kInf;
  agg.max_calibration_mean_sigma_star_to_sigma_ratio = -kInf;
  agg.min_calibration_mean_sigma_star_to_sigma_ratio = kInf;
  double widest = -kInf, highest = -kInf;
  for (const auto& s : scenarios) {
    const MeasurementCombinationCalibrationCampaignComparison& c = s.comparison;
    agg.all_converged = agg.all_converged && s.fit.converged;
    // A NaN fraction fails the comparison, so it counts as false.
    agg.all_calibration_sigma_star_ge_sigma_fraction_ge_0_99 =
        agg.all_calibration_sigma_star_ge_sigma_fraction_ge_0_99 &&
        c.calibration_min_sigma_star_ge_sigma_fraction >= 0.99;
    const double fit = c.fit_sigma_ratio_to_baseline;
    if (fit > agg.max_fit_sigma_ratio_to_baseline) agg.max_fit_sigma_ratio_to_baseline = fit;
    if (fit < agg.min_fit_sigma_ratio_to_baseline) agg.min_fit_sigma_ratio_to_baseline = fit;
    const double hi = c.calibration_max_mean_sigma_star_to_sigma_ratio;
    const double lo = c.calibration_min_mean_sigma_star_to_sigma_ratio;
    if (hi > agg.max_calibration_mean_sigma_star_to_sigma_ratio) agg.max_calibration_mean_sigma_star_to_sigma_ratio = hi;
    if (lo < agg.min_calibration_mean_sigma_star_to_sigma_ratio) agg.min_calibration_mean_sigma_star_to_sigma_ratio = lo;
    // The strict comparison keeps the earlier scenario on a tie: widths 1.1, 1.3, 1.3 name the
    // second one.
    if (c.fit_interval_width_ratio_to_baseline > widest) {
      widest = c.fit_interval_width_ratio_to_baseline;
      agg.widest_fit_interval_scenario = s.name;
    }
    if (hi > highest) {
      highest = hi;
      agg.highest_calibration_sigma_ratio_scenario = s.name;
    }
  }
  return agg;
}

Result<MeasurementCombinationCalibrationCampaignReport> run_measurement_combination_calibration_campaign_with_solver(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationScenarioStudySpec& study, double ci_level,
    MeasurementCombineSolver solver, std::uint64_t n_toys, const std::vector<std::uint64_t>& seeds) {
  // Checked before the scenario study, so that a call without seeds fails before a fit is paid
  // for.
  if (seeds.empty()) return fail(Error::validation("calibration campaign requires at least one seed"));
  auto report = study_measurement_combination_scenarios_with_solver(spec, study, solver, ci_level);
  if (!report) return fail(std::move(report.error()));
  const ConfidenceInterval& b = report->baseline.confidence_interval;
  const double width = b.upper - b.lower;
  // A sigma at or below 1e-12 becomes 1e-12, and so does a NaN, because it fails the comparison.
  // The width is passed on unfloored, since the builder floors it in its ratio.
  const double sigma = b.sigma > 1e-12 ? b.sigma : 1e-12;
  // Specs and results are paired by position, so the shorter list bounds the index.
  const std::size_t pairs = std::min(study.scenarios.size(), report->scenarios.size());
  auto scenarios = parallel_slots<MeasurementCombinationCalibrationCampaignScenario>(
      pairs,
      [&](std::size_t i) {
        return build_measurement_combination_calibration_campaign_scenario(
            spec, study.scenarios[i], report->scenarios[i], width, sigma, ci_level, solver, n_toys, seeds);
      },
      "scenarios");
  if (!scenarios) return fail(std::move(scenarios.error()));
  MeasurementCombinationCalibrationCampaignReport out;
  out.schema_version = kCalibrationCampaignSchema;
  out.poi = spec.poi;
  out.ci_level = ci_level;
  out.n_toys = n_toys;
  out.seeds = seeds;
  out.stability = kResearchGrade;
  // The count is the number of scenarios asked for, not of those paired. This must come before the
  // move of the scenario list below.
  out.aggregate = summarize_calibration_campaign(*scenarios, study.scenarios.size());
  out.baseline = std::move(report->baseline);
  out.scenarios = std::move(*scenarios);
  return out;
}

}  // namespace kr::combination
