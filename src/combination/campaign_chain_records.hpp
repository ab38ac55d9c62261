/*
 * Holds each document of the chain as a self-contained value: strings, numbers, vectors and nested
 * records rather than pointers into the record it was made from. The six derived documents share
 * one shape, with schema and stability text, a vector of rows and an aggregate over them; the
 * brief and later ones add the poi list, and the family matrix and later ones add pairwise
 * relations. Rows refer to each other by name or label text, not by index. Nothing here computes
 * or checks, so whichever step fills a record must keep its counts, lists and flags in agreement.
 */
#pragma once
// The documents a calibration campaign is condensed into, step by step: campaign summary
// (digest), brief, family report, family matrix, portfolio report and portfolio
// stability report. Plain data; their JSON forms live in campaign_chain_documents.cpp.
//
// The campaign report itself is read here through `campaign_input`: the records of the
// stored report as the summary step reads them (every field required).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "combination/records.hpp"

namespace kr::combination {

// These are pointers to text: compare one with a `std::string` field, which compares characters,
// and not with another `const char*`, which compares addresses. Since each step checks the schema
// of its inputs, editing a string makes documents stored with the old text stop matching.
inline constexpr const char* kCampaignSchema = "korvalis_measurement_combination_calibration_campaign_v0";
// The schema text says "summary" while the record type says Digest; both mean the same document.
inline constexpr const char* kCampaignSummarySchema =
    "korvalis_measurement_combination_calibration_campaign_summary_v0";
inline constexpr const char* kCampaignBriefSchema = "korvalis_measurement_combination_calibration_campaign_brief_v0";
inline constexpr const char* kCampaignFamilyReportSchema =
    "korvalis_measurement_combination_calibration_campaign_family_report_v0";
inline constexpr const char* kCampaignFamilyMatrixSchema =
    "korvalis_measurement_combination_calibration_campaign_family_matrix_v0";
inline constexpr const char* kCampaignPortfolioSchema =
    "korvalis_measurement_combination_calibration_campaign_portfolio_v0";
inline constexpr const char* kCampaignPortfolioStabilitySchema =
    "korvalis_measurement_combination_calibration_campaign_portfolio_stability_v0";

namespace campaign_input {

struct Assignment {
  std::string systematic;
  double value = 0.0;
};

// The long run of doubles makes positional initialization risky: two swapped values still compile.
// Assign by member name.
struct CalibrationStudySummary {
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

// Kept beside the scenario's fit and calibration, not computed from them on access, so changing
// either leaves these numbers as they were.
struct Comparison {
  double fit_sigma_ratio_to_baseline = 0.0;
  double fit_interval_width_ratio_to_baseline = 0.0;
  double calibration_min_mean_sigma_star_to_sigma_ratio = 0.0;
  double calibration_max_mean_sigma_star_to_sigma_ratio = 0.0;
  double calibration_max_abs_ratio_delta_from_reference = 0.0;
  double calibration_min_sigma_star_ge_sigma_fraction = 0.0;
  double bartlett_improves_mean_q_fraction = 0.0;
};

struct Scenario {
  std::string name;
  std::vector<Assignment> assignments;
  // Same type as `Report::baseline`, so a scenario's fit can be set against the baseline field by
  // field.
  MeasurementCombinationResult fit;
  CalibrationStudySummary calibration;
  Comparison comparison;
};

struct Aggregate {
  std::uint64_t n_scenarios = 0;
  // Both flags start false, so a default-constructed aggregate doesn't claim convergence or
  // coverage.
  bool all_converged = false;
  bool all_calibration_sigma_star_ge_sigma_fraction_ge_0_99 = false;
  double max_fit_sigma_ratio_to_baseline = 0.0;
  double min_fit_sigma_ratio_to_baseline = 0.0;
  double max_calibration_mean_sigma_star_to_sigma_ratio = 0.0;
  double min_calibration_mean_sigma_star_to_sigma_ratio = 0.0;
  // A name, not an index. Scenario names may repeat, so a lookup by this text can match more than
  // one scenario.
  std::string widest_fit_interval_scenario;
  std::string highest_calibration_sigma_ratio_scenario;
};

// The array form of a document has no keys, so position alone identifies a field there. When a
// member is added, removed or moved, check the JSON code as well.
struct Report {
  std::string schema_version;
  std::string poi;
  double ci_level = 0.0;
  std::uint64_t n_toys = 0;
  // Full 64-bit integers: above 2^53 a double can't hold every value, so passing a seed through
  // floating point could change it.
  std::vector<std::uint64_t> seeds;
  std::string stability;
  MeasurementCombinationResult baseline;
  std::vector<Scenario> scenarios;
  Aggregate aggregate;
};

}  // namespace campaign_input

// ---- campaign summary (digest) --------------------------------------------------------

struct MeasurementCombinationCalibrationCampaignDigestSummary {
  std::uint64_t n_scenarios = 0;
  std::uint64_t n_calibration_neutral_scenarios = 0;
  double max_fit_sigma_ratio_to_baseline = 0.0;
  double max_calibration_mean_sigma_star_to_sigma_ratio = 0.0;
  // A separate list from the count above; adding a name here doesn't change that count.
  std::vector<std::string> near_neutral_calibration_scenarios;
};

struct MeasurementCombinationCalibrationCampaignDigestScenario {
  std::string name;
  // Only the number of assignments is kept. Their values have no field in the digest, so code that
  // needs them must go back to the campaign report.
  std::uint64_t n_assignments = 0;
  // Ranks count from 1, so the default 0 means not yet ranked. Ties still take separate ranks:
  // 1.3, 1.1 and 1.3 give the two 1.3 rows ranks 1 and 2, and the 1.1 row rank 3.
  std::uint64_t fit_rank_by_sigma = 0;
  std::uint64_t calibration_rank_by_sigma_ratio = 0;
  double fit_sigma_ratio_to_baseline = 0.0;
  double fit_sigma_delta_from_baseline = 0.0;
  double fit_interval_width_ratio_to_baseline = 0.0;
  // The digest row carries a center and a span where the report's comparison carries a minimum and
  // a maximum, so the two pairs aren't interchangeable.
  double calibration_mean_sigma_star_to_sigma_ratio_center = 0.0;
  double calibration_mean_sigma_star_to_sigma_ratio_span = 0.0;
  double calibration_min_sigma_star_ge_sigma_fraction = 0.0;
  double bartlett_improves_mean_q_fraction = 0.0;
  std::vector<std::string> supported_systematics;
  std::string label;
};

struct MeasurementCombinationCalibrationCampaignDigest {
  std::string schema_version;
  std::string source_schema_version;
  std::string poi;
  double ci_level = 0.0;
  std::string stability;
  double baseline_mu_hat = 0.0;
  double baseline_sigma = 0.0;
  std::string dominant_fit_scenario;
  std::string dominant_calibration_scenario;
  MeasurementCombinationCalibrationCampaignDigestSummary aggregate;
  std::vector<MeasurementCombinationCalibrationCampaignDigestScenario> scenarios;
};

// ---- brief ----------------------------------------------------------------------------

struct MeasurementCombinationCalibrationCampaignBriefEntry {
  // A digest has no label field of its own; the label comes from the `Labelled` pair that brings
  // it in.
  std::string label;
  // One plain string, because a digest has exactly one poi. Different pois can first meet in the
  // brief, which therefore has a list and an optional shared value.
  std::string poi;
  std::string dominant_fit_scenario;
  std::string dominant_calibration_scenario;
  double max_fit_sigma_ratio_to_baseline = 0.0;
  double max_calibration_mean_sigma_star_to_sigma_ratio = 0.0;
  // Stored beside the list it counts, so both must be set together.
  std::uint64_t n_near_neutral_calibration_scenarios = 0;
  std::vector<std::string> near_neutral_calibration_scenarios;
};

struct MeasurementCombinationCalibrationCampaignBriefSummary {
  std::uint64_t n_artifacts = 0;
  std::vector<std::string> labels;
  std::string highest_fit_inflation_label;
  std::string highest_calibration_inflation_label;
  std::vector<std::string> labels_with_near_neutral_calibration;
};

struct MeasurementCombinationCalibrationCampaignBrief {
  std::string schema_version;
  std::string source_schema_version;
  std::string stability;
  // No value is different from an empty string, so test `has_value()` before reading it. This is
  // the one field a stored document may omit.
  std::optional<std::string> shared_poi;
  std::vector<std::string> pois;
  std::vector<MeasurementCombinationCalibrationCampaignBriefEntry> entries;
  MeasurementCombinationCalibrationCampaignBriefSummary aggregate;
};

// ---- family report --------------------------------------------------------------------

struct MeasurementCombinationCalibrationCampaignFamilyReportEntry {
  std::string label;
  std::optional<std::string> shared_poi;
  std::vector<std::string> pois;
  std::uint64_t n_artifacts = 0;
  std::vector<std::string> artifact_labels;
  std::string highest_fit_inflation_artifact;
  // Forms a pair with the artifact name above; replacing one without the other would credit the
  // value to the wrong artifact.
  double highest_fit_inflation_value = 0.0;
  std::string highest_calibration_inflation_artifact;
  double highest_calibration_inflation_value = 0.0;
  std::vector<std::string> labels_with_near_neutral_calibration;
  // A stored flag that isn't refreshed when `pois` changes.
  bool has_mixed_pois = false;
};

struct MeasurementCombinationCalibrationCampaignFamilyReportSummary {
  std::uint64_t n_families = 0;
  std::uint64_t n_total_artifacts = 0;
  std::vector<std::string> family_labels;
  std::string family_with_highest_fit_inflation;
  std::string family_with_highest_calibration_inflation;
  std::vector<std::string> families_with_mixed_pois;
  std::vector<std::string> families_with_near_neutral_calibration;
};

struct MeasurementCombinationCalibrationCampaignFamilyReport {
  std::string schema_version;
  std::string source_schema_version;
  std::string stability;
  std::optional<std::string> shared_poi;
  std::vector<std::string> pois;
  std::vector<MeasurementCombinationCalibrationCampaignFamilyReportEntry> families;
  MeasurementCombinationCalibrationCampaignFamilyReportSummary aggregate;
};

// ---- family matrix --------------------------------------------------------------------

struct MeasurementCombinationCalibrationCampaignFamilyMatrixEntry {
  std::string label;
  double highest_fit_inflation_value = 0.0;
  double highest_calibration_inflation_value = 0.0;
  // The family report entry has no such field, so the score first appears at this step. Under the
  // total order used for ranking, a positive NaN sorts above infinity and would come first.
  double joint_severity_score = 0.0;
  // The three ranks are independent: a family can be 1 by fit and 3 by calibration. 0 is the unset
  // value here too.
  std::uint64_t fit_rank = 0;
  std::uint64_t calibration_rank = 0;
  std::uint64_t joint_rank = 0;
  std::uint64_t n_artifacts = 0;
  bool has_mixed_pois = false;
};

// The pairwise relation of the family matrix and of the portfolio report (same fields).
struct MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation {
  std::string lhs;
  std::string rhs;
  // The differences are signed, so exchanging lhs and rhs means negating all three and revisiting
  // the dominance texts. Two equal infinities subtract to NaN, not 0.
  double lhs_fit_minus_rhs = 0.0;
  double lhs_calibration_minus_rhs = 0.0;
  double lhs_joint_minus_rhs = 0.0;
  std::string fit_dominance;
  std::string calibration_dominance;
  std::string joint_dominance;
  bool same_poi_coverage = false;
};

struct MeasurementCombinationCalibrationCampaignFamilyMatrixSummary {
  std::uint64_t n_families = 0;
  // Labels only, without scores. Families with the same label look identical in these lists, so
  // use the rank fields to tell them apart.
  std::vector<std::string> fit_order;
  std::vector<std::string> calibration_order;
  std::vector<std::string> joint_order;
  std::string family_with_highest_joint_severity;
  std::vector<std::string> families_with_mixed_pois;
};

struct MeasurementCombinationCalibrationCampaignFamilyMatrix {
  std::string schema_version;
  std::string source_schema_version;
  std::string stability;
  std::optional<std::string> shared_poi;
  std::vector<std::string> pois;
  std::vector<MeasurementCombinationCalibrationCampaignFamilyMatrixEntry> families;
  std::vector<MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation> pairwise;
  MeasurementCombinationCalibrationCampaignFamilyMatrixSummary aggregate;
};

// ---- portfolio report -----------------------------------------------------------------

struct MeasurementCombinationCalibrationCampaignPortfolioEntry {
  std::string label;
  std::optional<std::string> shared_poi;
  std::vector<std::string> pois;
  std::uint64_t n_families = 0;
  // One leader per matrix, whereas the portfolio summary names separate leaders for fit,
  // calibration and joint severity.
  std::string family_leader;
  double max_fit_inflation = 0.0;
  double max_calibration_inflation = 0.0;
  double max_joint_severity = 0.0;
  std::vector<std::string> fit_order;
  std::vector<std::string> calibration_order;
  std::vector<std::string> joint_order;
  bool has_mixed_pois = false;
};

// The portfolio's pairwise relation: the family matrix's fields under its own type name.
struct MeasurementCombinationCalibrationCampaignPortfolioPairwiseRelation
    : MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation {};

struct MeasurementCombinationCalibrationCampaignPortfolioSummary {
  std::uint64_t n_portfolios = 0;
  std::vector<std::string> portfolio_labels;
  std::string portfolio_with_highest_fit_inflation;
  std::string portfolio_with_highest_calibration_inflation;
  std::string portfolio_with_highest_joint_severity;
  std::vector<std::string> portfolios_with_mixed_pois;
};

struct MeasurementCombinationCalibrationCampaignPortfolioReport {
  std::string schema_version;
  std::string source_schema_version;
  std::string stability;
  std::optional<std::string> shared_poi;
  std::vector<std::string> pois;
  std::vector<MeasurementCombinationCalibrationCampaignPortfolioEntry> entries;
  // Elements bind to a reference to the family relation, but this vector doesn't convert to a
  // vector of that base type, so code shared by both should be a template or take one relation at
  // a time.
  std::vector<MeasurementCombinationCalibrationCampaignPortfolioPairwiseRelation> pairwise;
  MeasurementCombinationCalibrationCampaignPortfolioSummary aggregate;
};

// ---- portfolio stability --------------------------------------------------------------

struct MeasurementCombinationCalibrationCampaignPortfolioStabilityRun {
  std::string label;
  std::optional<std::string> shared_poi;
  std::vector<std::string> pois;
  std::uint64_t n_portfolios = 0;
  std::string fit_leader;
  std::string calibration_leader;
  std::string joint_leader;
  // The portfolio summary carries leaders but no ordered lists, so these three can't be copied
  // from it.
  std::vector<std::string> fit_order;
  std::vector<std::string> calibration_order;
  std::vector<std::string> joint_order;
  bool has_mixed_pois = false;
};

// Holds only yes/no agreement between two runs, with no sizes of differences. Equal orders imply
// equal first elements, but equal leaders say nothing about the rest: a, b, c and a, c, b share a
// leader and differ in order.
struct MeasurementCombinationCalibrationCampaignPortfolioStabilityPairwiseRelation {
  std::string lhs;
  std::string rhs;
  bool same_poi_coverage = false;
  bool same_portfolio_labels = false;
  bool same_fit_leader = false;
  bool same_calibration_leader = false;
  bool same_joint_leader = false;
  bool same_fit_order = false;
  bool same_calibration_order = false;
  bool same_joint_order = false;
};

struct MeasurementCombinationCalibrationCampaignPortfolioStabilitySummary {
  std::uint64_t n_runs = 0;
  std::vector<std::string> run_labels;
  std::string reference_run;
  // Unlike the other flags in these records, these start true, which suits clearing one on a
  // mismatch. A summary that was never filled in therefore reads as fully stable.
  bool stable_fit_leader = true;
  bool stable_calibration_leader = true;
  bool stable_joint_leader = true;
  bool stable_fit_order = true;
  bool stable_calibration_order = true;
  bool stable_joint_order = true;
  std::vector<std::string> runs_with_mixed_pois;
};

struct MeasurementCombinationCalibrationCampaignPortfolioStabilityReport {
  std::string schema_version;
  std::string source_schema_version;
  std::string stability;
  std::optional<std::string> shared_poi;
  std::vector<std::string> pois;
  std::vector<MeasurementCombinationCalibrationCampaignPortfolioStabilityRun> runs;
  std::vector<MeasurementCombinationCalibrationCampaignPortfolioStabilityPairwiseRelation> pairwise;
  MeasurementCombinationCalibrationCampaignPortfolioStabilitySummary aggregate;
};

// A labelled input of the joining steps: (label, record) in the caller's order.
template <class T>
using Labelled = std::vector<std::pair<std::string, T>>;

}  // namespace kr::combination
