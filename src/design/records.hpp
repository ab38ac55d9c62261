/*
 * Defines plain value structs with no methods or checks: a design spec and observed data go in,
 * and analysis, operating-characteristics, predictive, sensitivity and report documents come out.
 * Larger documents hold smaller ones by value, so a DesignReport owns a full copy of what it
 * describes. Templates take a family tag F and reach the differing parts through F::Prior,
 * F::ArmSummary and similar aliases. Declaration order matters, because the specs are complete
 * types before the family traits are defined. Numeric fields start at zero, so an unfilled field
 * looks like a real zero.
 */
#pragma once
// Records of the two-arm Bayesian trial designs: specifications, observed data, campaigns
// and every result document, for the beta-binomial and the normal-normal family. Records
// shared in shape by both families are templates over the family; the family traits
// (BetaBinomialFamily, NormalNormalFamily) name each family's own records and texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr::design {

// Declared early because the specs use the families as template arguments, while the traits
// defined at the end alias those same specs. Up to that point a family is an incomplete type, and
// code instantiated earlier must not look inside it.
struct BetaBinomialFamily;
struct NormalNormalFamily;

// A count that reading errors call "usize" (the replicate count).
struct ReplicateCount {
  // There is no conversion to or from a plain integer, so code must go through value or brace
  // initialisation.
  std::uint64_t value = 0;
};

// A beta distribution needs both shapes above zero, so the default-constructed prior is not a
// usable one.
struct BetaPrior {
  double alpha = 0.0;
  double beta = 0.0;
};
struct NormalPrior {
  double mean = 0.0;
  double sd = 0.0;
};
// With the sampling standard deviations known, a sample mean and an arm size are all the conjugate
// normal update needs from an arm. That is why the observed data of this family has no spread.
struct NormalNormalLikelihood {
  double known_sd_control = 0.0;
  double known_sd_treatment = 0.0;
};
struct BetaBinomialScenario {
  std::string id;
  double p_control = 0.0;
  double p_treatment = 0.0;
};
struct NormalNormalScenario {
  std::string id;
  double mean_control = 0.0;
  double mean_treatment = 0.0;
};
// Successes only: the arm sizes that turn them into proportions are in Look, so neither record is
// enough alone. With n_control 40, 12 control successes mean 28 failures.
struct BetaBinomialObservedData {
  std::string look_id;
  std::uint64_t control_successes = 0;
  std::uint64_t treatment_successes = 0;
};
struct NormalNormalObservedData {
  std::string look_id;
  double control_sample_mean = 0.0;
  double treatment_sample_mean = 0.0;
};

// Maps a family to its scenario record without opening the family. SimulationConfig is
// instantiated inside the specs, where F is still incomplete and F::Scenario would not compile.
// The primary template has no definition, so a family without a specialization fails at compile
// time.
template <class F>
struct ScenarioOf;
template <>
struct ScenarioOf<BetaBinomialFamily> {
  using type = BetaBinomialScenario;
};
template <>
struct ScenarioOf<NormalNormalFamily> {
  using type = NormalNormalScenario;
};

// F appears in no field; it only makes the two families' looks distinct types, so one cannot be
// passed for the other by mistake.
template <class F>
struct Look {
  std::string id;
  std::uint64_t n_control = 0;
  std::uint64_t n_treatment = 0;
};
template <class F>
struct DecisionRule {
  double posterior_probability_threshold = 0.0;
  double treatment_effect_margin = 0.0;
};
template <class F>
struct DecisionRules {
  DecisionRule<F> success;
  DecisionRule<F> futility;
};
template <class F>
struct AnalysisConfig {
  double credible_interval_level = 0.0;
};
template <class F>
struct SimulationConfig {
  ReplicateCount n_replicates;
  std::uint64_t seed = 0;
  // Goes through ScenarioOf rather than F::Scenario; see the reason there before simplifying it.
  std::vector<typename ScenarioOf<F>::type> scenarios;
};

struct BetaBinomialDesignSpec {
  std::string schema_version;
  std::string design_id;
  BetaPrior control_prior;
  BetaPrior treatment_prior;
  std::vector<Look<BetaBinomialFamily>> looks;
  DecisionRules<BetaBinomialFamily> decision_rules;
  AnalysisConfig<BetaBinomialFamily> analysis;
  // Empty means the design has no simulation section, which differs from a present section with
  // zero replicates and no scenarios. Test it before reading.
  std::optional<SimulationConfig<BetaBinomialFamily>> simulation;
};
struct NormalNormalDesignSpec {
  std::string schema_version;
  std::string design_id;
  NormalPrior control_prior;
  NormalPrior treatment_prior;
  NormalNormalLikelihood likelihood;
  std::vector<Look<NormalNormalFamily>> looks;
  DecisionRules<NormalNormalFamily> decision_rules;
  AnalysisConfig<NormalNormalFamily> analysis;
  std::optional<SimulationConfig<NormalNormalFamily>> simulation;
};

// Analysis summaries.
struct BetaPosteriorSummary {
  // By conjugacy a Beta(1, 1) prior with 12 successes in 40 gives Beta(13, 29), whose mean is
  // 13/42, about 0.31. The mean is stored beside the shapes, and nothing here keeps them in step.
  double alpha = 0.0;
  double beta = 0.0;
  double mean = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
};
struct NormalPosteriorSummary {
  double posterior_mean = 0.0;
  double posterior_sd = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
};
struct BetaBinomialEffectDifferenceSummary {
  double margin = 0.0;
  double posterior_mean = 0.0;
  double posterior_probability_gt_margin = 0.0;
};
// The difference of two independent normals is itself normal, so a standard deviation describes it
// fully; a difference of two betas has no such simple form.
struct NormalNormalEffectDifferenceSummary {
  double margin = 0.0;
  double posterior_mean = 0.0;
  double posterior_sd = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  double posterior_probability_gt_margin = 0.0;
};

// Continue is zero and also the default in the records below. Reordering the enumerators changes
// their numeric values.
enum class RecommendedAction : std::uint8_t { Continue, StopForSuccess, StopForFutility };

template <class F>
struct PosteriorSummary {
  typename F::ArmSummary control;
  typename F::ArmSummary treatment;
  typename F::EffectSummary effect_difference;
};
template <class F>
struct DecisionSummary {
  // The type does not stop both flags from being true; recommended_action holds the single
  // outcome. One probability and one margin are recorded beside both thresholds.
  bool success = false;
  bool futility = false;
  RecommendedAction recommended_action = RecommendedAction::Continue;
  double posterior_probability_gt_margin = 0.0;
  double success_threshold = 0.0;
  double futility_threshold = 0.0;
  double margin = 0.0;
};
template <class F>
struct AnalysisResult {
  std::string schema_version;
  std::string stability;
  std::string design_id;
  Look<F> look;
  typename F::Observed observed;
  PosteriorSummary<F> posterior;
  DecisionSummary<F> decision;
};

// Operating characteristics. The scenario's two parameters are p_control / p_treatment
// (beta-binomial) or mean_control / mean_treatment (normal-normal).
template <class F>
struct LookOperatingCharacteristics {
  std::string look_id;
  double stop_probability = 0.0;
  double success_probability = 0.0;
  double futility_probability = 0.0;
};
template <class F>
struct ScenarioOperatingCharacteristics {
  std::string scenario_id;
  double control = 0.0;
  double treatment = 0.0;
  double success_rate = 0.0;
  double futility_rate = 0.0;
  double no_decision_rate = 0.0;
  // An expectation, hence a double although arm sizes are integers: equal odds of stopping at 100
  // and 201 subjects give 150.5.
  double expected_total_sample_size = 0.0;
  std::vector<LookOperatingCharacteristics<F>> look_summaries;
};
template <class F>
struct OperatingCharacteristicsResult {
  std::string schema_version;
  std::string stability;
  std::string design_id;
  ReplicateCount n_replicates;
  std::uint64_t seed = 0;
  std::vector<ScenarioOperatingCharacteristics<F>> scenarios;
};

// Posterior-predictive projection.
template <class F>
struct PredictiveLookSummary {
  std::string look_id;
  double conditional_stop_probability = 0.0;
  double conditional_success_probability = 0.0;
  double conditional_futility_probability = 0.0;
};
template <class F>
struct PosteriorPredictiveResult {
  std::string schema_version;
  std::string stability;
  std::string design_id;
  AnalysisResult<F> current_analysis;
  ReplicateCount n_replicates;
  std::uint64_t seed = 0;
  double current_total_sample_size = 0.0;
  double expected_total_sample_size = 0.0;
  double expected_remaining_sample_size = 0.0;
  double eventual_success_probability = 0.0;
  double eventual_futility_probability = 0.0;
  double eventual_no_decision_probability = 0.0;
  std::vector<PredictiveLookSummary<F>> future_look_summaries;
};

// Prior sensitivity.
template <class F>
struct PriorSensitivityVariant {
  std::string id;
  typename F::Prior control_prior;
  typename F::Prior treatment_prior;
};
template <class F>
struct PriorSensitivityCampaign {
  // Carries no design id, so a campaign is not tied to one design; the report names the design it
  // was run on.
  std::string schema_version;
  std::vector<PriorSensitivityVariant<F>> variants;
};
template <class F>
struct PriorSensitivityVariantResult {
  std::string variant_id;
  bool is_baseline = false;
  typename F::Prior control_prior;
  typename F::Prior treatment_prior;
  double posterior_mean = 0.0;
  double posterior_probability_gt_margin = 0.0;
  RecommendedAction recommended_action = RecommendedAction::Continue;
  double eventual_success_probability = 0.0;
  double eventual_futility_probability = 0.0;
  double eventual_no_decision_probability = 0.0;
  double expected_total_sample_size = 0.0;
  double expected_remaining_sample_size = 0.0;
  std::vector<PredictiveLookSummary<F>> future_look_summaries;
  // The deltas cover three measures, whose absolute values are also in this record. The futility,
  // no-decision and remaining-size figures have no delta.
  double posterior_probability_delta_vs_baseline = 0.0;
  double eventual_success_probability_delta_vs_baseline = 0.0;
  double expected_total_sample_size_delta_vs_baseline = 0.0;
};
template <class F>
struct PriorSensitivityReport {
  std::string schema_version;
  std::string stability;
  std::string design_id;
  // Look and data are stored once for the whole report, while the priors are repeated in each
  // variant's result.
  Look<F> look;
  typename F::Observed observed;
  ReplicateCount n_replicates;
  std::uint64_t seed = 0;
  std::vector<PriorSensitivityVariantResult<F>> variants;
};

// Design report.
struct BayesianDesignReportProvenance {
  std::string software_name;
  std::string software_version;
  std::string design_schema_version;
  std::string analysis_schema_version;
  std::string operating_characteristics_schema_version;
  std::string posterior_predictive_schema_version;
  std::string prior_sensitivity_campaign_schema_version;
  std::string prior_sensitivity_report_schema_version;
  std::uint64_t simulation_seed = 0;
  // A plain integer, unlike the ReplicateCount used in the result records, so copying from them
  // needs its value member.
  std::uint64_t n_replicates = 0;
};
template <class F>
struct DesignReport {
  std::string schema_version;
  std::string stability;
  std::string design_family;
  typename F::Spec design_spec;
  // posterior_predictive holds an AnalysisResult too, and the seed and replicate count also recur
  // across the sections. The type does not enforce agreement, so whoever fills the report must
  // keep the copies equal.
  AnalysisResult<F> current_analysis;
  OperatingCharacteristicsResult<F> operating_characteristics;
  PosteriorPredictiveResult<F> posterior_predictive;
  PriorSensitivityReport<F> prior_sensitivity;
  BayesianDesignReportProvenance provenance;
};

// Family traits: each family's records, identifiers and texts.
struct BetaBinomialFamily {
  using Prior = BetaPrior;
  using Spec = BetaBinomialDesignSpec;
  using Observed = BetaBinomialObservedData;
  using Scenario = BetaBinomialScenario;
  using ArmSummary = BetaPosteriorSummary;
  using EffectSummary = BetaBinomialEffectDifferenceSummary;

  // The identifier form has an underscore and kWords a hyphen; they are not interchangeable in
  // comparisons.
  static constexpr std::string_view kFamily = "beta_binomial";
  static constexpr std::string_view kWords = "beta-binomial";
  static constexpr std::string_view kDesignSchema = "korvalis_beta_binomial_design_v0";
  static constexpr std::string_view kAnalysisSchema = "korvalis_beta_binomial_design_analysis_v0";
  static constexpr std::string_view kOcSchema = "korvalis_beta_binomial_operating_characteristics_v0";
  static constexpr std::string_view kPredictiveSchema = "korvalis_beta_binomial_posterior_predictive_v0";
  static constexpr std::string_view kCampaignSchema = "korvalis_beta_binomial_prior_sensitivity_campaign_v0";
  static constexpr std::string_view kSensitivitySchema = "korvalis_beta_binomial_prior_sensitivity_report_v0";
  static constexpr std::string_view kReportSchema = "korvalis_beta_binomial_design_report_v0";
};
// Must offer the same member names as the other family, since the templates look them up by name.
// Scenario has to match the ScenarioOf specialization, as the type is named in both places.
struct NormalNormalFamily {
  using Prior = NormalPrior;
  using Spec = NormalNormalDesignSpec;
  using Observed = NormalNormalObservedData;
  using Scenario = NormalNormalScenario;
  using ArmSummary = NormalPosteriorSummary;
  using EffectSummary = NormalNormalEffectDifferenceSummary;

  static constexpr std::string_view kFamily = "normal_normal";
  static constexpr std::string_view kWords = "normal-normal";
  // Schema strings differ by family and by document kind, so one string identifies both.
  static constexpr std::string_view kDesignSchema = "korvalis_normal_normal_design_v0";
  static constexpr std::string_view kAnalysisSchema = "korvalis_normal_normal_design_analysis_v0";
  static constexpr std::string_view kOcSchema = "korvalis_normal_normal_operating_characteristics_v0";
  static constexpr std::string_view kPredictiveSchema = "korvalis_normal_normal_posterior_predictive_v0";
  static constexpr std::string_view kCampaignSchema = "korvalis_normal_normal_prior_sensitivity_campaign_v0";
  static constexpr std::string_view kSensitivitySchema = "korvalis_normal_normal_prior_sensitivity_report_v0";
  static constexpr std::string_view kReportSchema = "korvalis_normal_normal_design_report_v0";
};

}  // namespace kr::design
