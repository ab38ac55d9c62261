/*
 * Fits the combination input once as given and once per scenario variant, then condenses how far
 * each variant moves from the unchanged fit. The study checks its document first, fits the
 * baseline and reduces it to four plain numbers, which the scenario builds running through
 * parallel_slots read but never change. Each build rewrites a copy of the spec, fits it and fills
 * a comparison. One pass over the finished comparisons finds the extremes, and only then are the
 * baseline and the results moved into the report. An error at any step ends the study without a
 * report.
 */
#include "combination/scenario_study.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "combination/fork_join.hpp"
#include "translate/simplified/validate.hpp"

namespace kr::combination {

namespace {

// Smallest divisor of the sigma and width ratios, so a baseline with zero sigma or zero width
// causes no division by zero.
constexpr double kFloor = 1e-12;

Error invalid(std::string message) { return Error::validation(std::move(message)); }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

double ratio_to_floored(double x, double scale) noexcept { return x / (scale > kFloor ? scale : kFloor); }

Result<MeasurementCombinationSpec> apply_scenario_to_spec(const MeasurementCombinationSpec& spec,
                                                          const MeasurementCombinationScenarioSpec& scenario) {
  MeasurementCombinationSpec out = spec;
  // Clearing comes before assigning, so no value of the input leaks into the variant: with a = 0.3
  // and b = 0.2 in the input and a scenario that sets only b to 0.5, the fit sees a = 0 and b =
  // 0.5.
  for (SystematicSource& s : out.systematics) s.error_on_error = 0.0;
  for (const ScenarioErrorOnErrorAssignment& a : scenario.error_on_error) {
    bool found = false;
    for (SystematicSource& s : out.systematics) {
      if (s.name == a.systematic) {
        s.error_on_error = a.value;
        found = true;
        break;
      }
    }
    // Needed although the study validates names beforehand, because this function can also be
    // called without validate_scenario_study.
    if (!found) {
      return fail(invalid("scenario " + quoted(scenario.name) + " references unknown systematic " +
                          quoted(a.systematic)));
    }
  }
  return out;
}

ScenarioBaseline scenario_baseline(const MeasurementCombinationResult& baseline) {
  const ConfidenceInterval& ci = baseline.confidence_interval;
  // Sigma is floored here while the width stays raw; the width meets the same floor later, inside
  // ratio_to_floored.
  const double sigma = ci.sigma > kFloor ? ci.sigma : kFloor;
  return {baseline.goodness_of_fit.chi2, baseline.mu_hat, ci.upper - ci.lower, sigma};
}

Result<MeasurementCombinationScenarioResult> build_measurement_combination_scenario_result(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationScenarioSpec& scenario,
    MeasurementCombineSolver solver, const ScenarioBaseline& baseline, double ci_level) {
  auto variant = apply_scenario_to_spec(spec, scenario);
  if (!variant) return fail(std::move(variant.error()));
  auto result = combine_measurements_with_solver(*variant, solver, ci_level);
  if (!result) return fail(std::move(result.error()));
  MeasurementCombinationScenarioComparison c;
  const ConfidenceInterval& ci = result->confidence_interval;
  // Signed, scenario minus baseline: positive when the scenario pulls mu_hat upwards.
  c.mu_shift_from_baseline = result->mu_hat - baseline.mu_hat;
  c.abs_mu_shift_from_baseline = std::abs(c.mu_shift_from_baseline);
  c.sigma_ratio_to_baseline = ratio_to_floored(ci.sigma, baseline.sigma);
  c.interval_width_ratio_to_baseline = ratio_to_floored(ci.upper - ci.lower, baseline.width);
  c.chi2_delta_from_baseline = result->goodness_of_fit.chi2 - baseline.chi2;
  const PerturbativeValidityDiagnostics& validity = result->diagnostics.perturbative_validity;
  for (double v : validity.condition_values) {
    // An empty or NaN maximum gives way to whatever comes next, while a later NaN fails v > max.
    // The values NaN, 0.2, NaN, 0.1 therefore end at 0.2, and NaN survives only when all values
    // are NaN.
    if (!c.max_perturbative_condition || std::isnan(*c.max_perturbative_condition) ||
        v > *c.max_perturbative_condition) {
      c.max_perturbative_condition = v;
    }
  }
  for (bool within : validity.within_threshold) c.all_perturbative_within_threshold &= within;
  c.supported_systematics = result->diagnostics.bartlett.supported_systematics;
  return MeasurementCombinationScenarioResult{scenario.name, scenario.error_on_error, std::move(*result),
                                              std::move(c)};
}

Result<void> validate_scenario_study(const MeasurementCombinationSpec& spec,
                                     const MeasurementCombinationScenarioStudySpec& study) {
  if (study.schema_version != kScenariosSchema) {
    return fail(invalid("unsupported scenario study schema_version " + quoted(study.schema_version)));
  }
  if (study.scenarios.empty()) return fail(invalid("scenario study requires at least one scenario"));
  std::set<std::string, std::less<>> known;
  for (const SystematicSource& s : spec.systematics) known.insert(s.name);
  std::set<std::string, std::less<>> names;
  for (const MeasurementCombinationScenarioSpec& scenario : study.scenarios) {
    if (translate::simplified::is_blank(scenario.name)) {
      return fail(invalid("scenario study contains an empty scenario name"));
    }
    // Names must be unique because the summary and the parity reports identify a scenario by its
    // name alone.
    if (!names.insert(scenario.name).second) return fail(invalid("duplicate scenario name " + quoted(scenario.name)));
    std::set<std::string, std::less<>> assigned;
    for (const ScenarioErrorOnErrorAssignment& a : scenario.error_on_error) {
      const std::string where = "scenario " + quoted(scenario.name);
      if (a.value < 0.0) {
        return fail(invalid(where + " has negative error_on_error for systematic " + quoted(a.systematic)));
      }
      // Exactly zero passes and has the same effect as leaving the systematic out; only values
      // between zero and kMinErrorOnError are refused here.
      if (a.value > 0.0 && a.value < kMinErrorOnError) {
        return fail(invalid(where + " error_on_error for systematic " + quoted(a.systematic) + " must be " +
                            kMinErrorOnErrorText));
      }
      if (!known.contains(a.systematic)) {
        return fail(invalid(where + " references unknown systematic " + quoted(a.systematic)));
      }
      if (!assigned.insert(a.systematic).second) {
        return fail(invalid(where + " contains duplicate systematic assignment " + quoted(a.systematic)));
      }
    }
  }
  return {};
}

Result<MeasurementCombinationScenarioStudyReport> study_measurement_combination_scenarios_with_solver(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationScenarioStudySpec& study,
    MeasurementCombineSolver solver, double ci_level) {
  // Runs before any fit, so a malformed study costs no solver time.
  if (auto ok = validate_scenario_study(spec, study); !ok) return fail(std::move(ok.error()));
  auto baseline = combine_measurements_with_solver(spec, solver, ci_level);
  if (!baseline) return fail(std::move(baseline.error()));
  // Copied numbers, so the scenario builds do not depend on the baseline result, which is moved
  // into the report at the end.
  const ScenarioBaseline figures = scenario_baseline(*baseline);
  auto results = parallel_slots<MeasurementCombinationScenarioResult>(
      study.scenarios.size(),
      [&](std::size_t j) {
        return build_measurement_combination_scenario_result(spec, study.scenarios[j], solver, figures, ci_level);
      },
      "scenarios");
  if (!results) return fail(std::move(results.error()));

  constexpr double kInf = std::numeric_limits<double>::infinity();
  MeasurementCombinationScenarioStudySummary agg;
  agg.n_scenarios = results->size();
  // Infinite starting points let the first comparable ratio replace them. A NaN ratio fails both
  // tests below and leaves the extremes as they are.
  agg.min_sigma_ratio_to_baseline = kInf;
  agg.max_sigma_ratio_to_baseline = -kInf;
  agg.largest_abs_mu_shift = -kInf;
  agg.widest_interval_ratio_to_baseline = -kInf;
  for (const MeasurementCombinationScenarioResult& s : *results) {
    const MeasurementCombinationScenarioComparison& c = s.comparison;
    agg.all_converged = agg.all_converged && s.result.converged;
    agg.all_perturbative_within_threshold = agg.all_perturbative_within_threshold && c.all_perturbative_within_threshold;
    if (c.sigma_ratio_to_baseline < agg.min_sigma_ratio_to_baseline) {
      agg.min_sigma_ratio_to_baseline = c.sigma_ratio_to_baseline;
    }
    if (c.sigma_ratio_to_baseline > agg.max_sigma_ratio_to_baseline) {
      agg.max_sigma_ratio_to_baseline = c.sigma_ratio_to_baseline;
    }
    // Strictly greater, so among equal shifts the earliest scenario in the results keeps its name
    // in the summary; the widest interval below follows the same rule.
    if (c.abs_mu_shift_from_baseline > agg.largest_abs_mu_shift) {
      agg.largest_abs_mu_shift = c.abs_mu_shift_from_baseline;
      agg.largest_abs_mu_shift_scenario = s.name;
    }
    if (c.interval_width_ratio_to_baseline > agg.widest_interval_ratio_to_baseline) {
      agg.widest_interval_ratio_to_baseline = c.interval_width_ratio_to_baseline;
      agg.widest_interval_scenario = s.name;
    }
    if (c.supported_systematics.size() > agg.max_supported_systematics) {
      agg.max_supported_systematics = c.supported_systematics.size();
    }
  }

  MeasurementCombinationScenarioStudyReport report;
  report.schema_version = kScenarioStudySchema;
  report.poi = spec.poi;
  report.ci_level = ci_level;
  report.stability = kResearchGrade;
  // The moves come last because the summary loop reads the results in place.
  report.baseline = std::move(*baseline);
  report.scenarios = std::move(*results);
  report.aggregate = std::move(agg);
  return report;
}

}  // namespace kr::combination
