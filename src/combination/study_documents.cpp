/*
 * Turns study reports into JSON text and reads the scenario-study spec from JSON. Reading is
 * driven by field tables: each RecordTraits specialisation lists a record's keys, and the reader
 * walks them. Writing is done by hand: a write_study_document overload opens the document, and
 * small put overloads, reached through member and list, write the nested records. A put writes one
 * value without a key, so its caller has to write the key first. The key names are a contract with
 * whatever reads stored reports, among them the solver-parity records.
 */
#include "combination/study_documents.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "combination/documents.hpp"
#include "translate/json/reader.hpp"
#include "translate/json/writer.hpp"

namespace kr::translate::json {

namespace kc = kr::combination;

// The specialisations have to stand before read_scenario_study_spec_document, whose read_value
// call uses them. Specialising a template after it has been implicitly instantiated is ill-formed.
template <>
struct RecordTraits<kc::ScenarioErrorOnErrorAssignment> {
  static constexpr std::string_view type_text = "struct ScenarioErrorOnErrorAssignment";
  static constexpr std::array fields = {required<&kc::ScenarioErrorOnErrorAssignment::systematic>("systematic"),
                                        required<&kc::ScenarioErrorOnErrorAssignment::value>("value")};
};

template <>
struct RecordTraits<kc::MeasurementCombinationScenarioSpec> {
  static constexpr std::string_view type_text = "struct MeasurementCombinationScenarioSpec";
  // The array's element type is deduced, which works only if all initialisers have the same type.
  // So required and defaulted must yield one common type, whatever the type of the member they
  // point to. Only error_on_error may be left out: {"name": "nominal"} is a complete scenario.
  static constexpr std::array fields = {
      required<&kc::MeasurementCombinationScenarioSpec::name>("name"),
      defaulted<&kc::MeasurementCombinationScenarioSpec::error_on_error>("error_on_error")};
};

template <>
struct RecordTraits<kc::MeasurementCombinationScenarioStudySpec> {
  static constexpr std::string_view type_text = "struct MeasurementCombinationScenarioStudySpec";
  static constexpr std::array fields = {
      required<&kc::MeasurementCombinationScenarioStudySpec::schema_version>("schema_version"),
      required<&kc::MeasurementCombinationScenarioStudySpec::scenarios>("scenarios")};
};

}  // namespace kr::translate::json

namespace kr::combination {

namespace {

using translate::json::Writer;

void number(Writer& w, std::string_view key, double v) {
  w.key(key);
  w.number(v);
}
// Integers do not go through number, because a double holds them exactly only up to 2^53: seed
// 9007199254740993 would be written as 9007199254740992.
void count(Writer& w, std::string_view key, std::uint64_t v) {
  w.key(key);
  w.unsigned_integer(v);
}
void text(Writer& w, std::string_view key, std::string_view v) {
  w.key(key);
  w.string(v);
}
// Keep this a separate name rather than an overload of text: a string literal converts to bool by
// a standard conversion, which would win over the conversion to string_view.
void flag(Writer& w, std::string_view key, bool v) {
  w.key(key);
  w.boolean(v);
}
// Order and duplicates are kept, so seeds {7, 7} give [7, 7]; an empty vector still writes its
// key, with [].
void counts(Writer& w, std::string_view key, const std::vector<std::uint64_t>& values) {
  w.key(key);
  w.begin_array();
  for (std::uint64_t v : values) w.unsigned_integer(v);
  w.end_array();
}
// Gives the shared result writer the name put, so that member can handle a fit result like the
// other records.
void put(Writer& w, const MeasurementCombinationResult& r) { write_result_value(w, r); }

// Writes its own key, unlike the put overloads, so call it directly and not through member. A
// scenario without assignments gets an empty array.
void put_assignments(Writer& w, const std::vector<ScenarioErrorOnErrorAssignment>& items) {
  w.key("assignments");
  w.begin_array();
  for (const auto& a : items) {
    w.begin_object();
    text(w, "systematic", a.systematic);
    number(w, "value", a.value);
    w.end_object();
  }
  w.end_array();
}

// Describes one calibration run. It serves both the single-seed report and each per_seed entry of
// a study, so a key added here appears in both documents.
void put(Writer& w, const MeasurementCombinationCalibrationSummary& s) {
  w.begin_object();
  count(w, "df", s.df);
  number(w, "mean_q", s.mean_q);
  number(w, "mean_q_star", s.mean_q_star);
  number(w, "sd_q", s.sd_q);
  number(w, "sd_q_star", s.sd_q_star);
  number(w, "sem_q", s.sem_q);
  number(w, "sem_q_star", s.sem_q_star);
  number(w, "mean_q_abs_error_to_df", s.mean_q_abs_error_to_df);
  number(w, "mean_q_star_abs_error_to_df", s.mean_q_star_abs_error_to_df);
  flag(w, "bartlett_improves_mean_q", s.bartlett_improves_mean_q);
  number(w, "mean_sigma", s.mean_sigma);
  number(w, "mean_sigma_star", s.mean_sigma_star);
  number(w, "mean_sigma_star_to_sigma_ratio", s.mean_sigma_star_to_sigma_ratio);
  number(w, "sigma_star_ge_sigma_fraction", s.sigma_star_ge_sigma_fraction);
  text(w, "toy_generation_method", s.toy_generation_method);
  w.end_object();
}

// Aggregates over seeds, so the per-run means turn into means of means with a minimum and maximum.
// There is room for one toy_generation_method for the whole study.
void put(Writer& w, const MeasurementCombinationCalibrationStudySummary& s) {
  w.begin_object();
  count(w, "n_runs", s.n_runs);
  number(w, "bartlett_improves_mean_q_fraction", s.bartlett_improves_mean_q_fraction);
  number(w, "mean_of_mean_q", s.mean_of_mean_q);
  number(w, "mean_of_mean_q_star", s.mean_of_mean_q_star);
  number(w, "mean_of_mean_sigma", s.mean_of_mean_sigma);
  number(w, "mean_of_mean_sigma_star", s.mean_of_mean_sigma_star);
  number(w, "min_mean_sigma", s.min_mean_sigma);
  number(w, "max_mean_sigma", s.max_mean_sigma);
  number(w, "min_mean_sigma_star", s.min_mean_sigma_star);
  number(w, "max_mean_sigma_star", s.max_mean_sigma_star);
  number(w, "min_mean_sigma_star_to_sigma_ratio", s.min_mean_sigma_star_to_sigma_ratio);
  number(w, "max_mean_sigma_star_to_sigma_ratio", s.max_mean_sigma_star_to_sigma_ratio);
  number(w, "max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference",
         s.max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference);
  number(w, "min_sigma_star_ge_sigma_fraction", s.min_sigma_star_ge_sigma_fraction);
  number(w, "max_sigma_star_ge_sigma_fraction", s.max_sigma_star_ge_sigma_fraction);
  text(w, "toy_generation_method", s.toy_generation_method);
  w.end_object();
}

// scenario_input::Comparison has a field for each of these keys and treats them as required, so
// dropping or renaming a key here breaks the solver comparison of new reports.
void put(Writer& w, const MeasurementCombinationScenarioComparison& c) {
  w.begin_object();
  number(w, "mu_shift_from_baseline", c.mu_shift_from_baseline);
  number(w, "abs_mu_shift_from_baseline", c.abs_mu_shift_from_baseline);
  number(w, "sigma_ratio_to_baseline", c.sigma_ratio_to_baseline);
  number(w, "interval_width_ratio_to_baseline", c.interval_width_ratio_to_baseline);
  number(w, "chi2_delta_from_baseline", c.chi2_delta_from_baseline);
  // optional_number takes the key together with the value, so no w.key call may come before it,
  // and it handles the empty case itself.
  w.optional_number("max_perturbative_condition", c.max_perturbative_condition);
  flag(w, "all_perturbative_within_threshold", c.all_perturbative_within_threshold);
  w.key("supported_systematics");
  w.begin_array();
  for (const auto& s : c.supported_systematics) w.string(s);
  w.end_array();
  w.end_object();
}

void put(Writer& w, const MeasurementCombinationScenarioStudySummary& s) {
  w.begin_object();
  count(w, "n_scenarios", s.n_scenarios);
  flag(w, "all_converged", s.all_converged);
  flag(w, "all_perturbative_within_threshold", s.all_perturbative_within_threshold);
  number(w, "min_sigma_ratio_to_baseline", s.min_sigma_ratio_to_baseline);
  number(w, "max_sigma_ratio_to_baseline", s.max_sigma_ratio_to_baseline);
  text(w, "largest_abs_mu_shift_scenario", s.largest_abs_mu_shift_scenario);
  number(w, "largest_abs_mu_shift", s.largest_abs_mu_shift);
  text(w, "widest_interval_scenario", s.widest_interval_scenario);
  number(w, "widest_interval_ratio_to_baseline", s.widest_interval_ratio_to_baseline);
  count(w, "max_supported_systematics", s.max_supported_systematics);
  w.end_object();
}

void put(Writer& w, const MeasurementCombinationCalibrationCampaignComparison& c) {
  w.begin_object();
  number(w, "fit_sigma_ratio_to_baseline", c.fit_sigma_ratio_to_baseline);
  number(w, "fit_interval_width_ratio_to_baseline", c.fit_interval_width_ratio_to_baseline);
  number(w, "calibration_min_mean_sigma_star_to_sigma_ratio", c.calibration_min_mean_sigma_star_to_sigma_ratio);
  number(w, "calibration_max_mean_sigma_star_to_sigma_ratio", c.calibration_max_mean_sigma_star_to_sigma_ratio);
  number(w, "calibration_max_abs_ratio_delta_from_reference", c.calibration_max_abs_ratio_delta_from_reference);
  number(w, "calibration_min_sigma_star_ge_sigma_fraction", c.calibration_min_sigma_star_ge_sigma_fraction);
  number(w, "bartlett_improves_mean_q_fraction", c.bartlett_improves_mean_q_fraction);
  w.end_object();
}

void put(Writer& w, const MeasurementCombinationCalibrationCampaignSummary& s) {
  w.begin_object();
  count(w, "n_scenarios", s.n_scenarios);
  flag(w, "all_converged", s.all_converged);
  // The 0.99 bound is part of the key. A different bound calls for a new key, or stored reports
  // would hold two meanings under one name.
  flag(w, "all_calibration_sigma_star_ge_sigma_fraction_ge_0_99",
       s.all_calibration_sigma_star_ge_sigma_fraction_ge_0_99);
  number(w, "max_fit_sigma_ratio_to_baseline", s.max_fit_sigma_ratio_to_baseline);
  number(w, "min_fit_sigma_ratio_to_baseline", s.min_fit_sigma_ratio_to_baseline);
  number(w, "max_calibration_mean_sigma_star_to_sigma_ratio", s.max_calibration_mean_sigma_star_to_sigma_ratio);
  number(w, "min_calibration_mean_sigma_star_to_sigma_ratio", s.min_calibration_mean_sigma_star_to_sigma_ratio);
  text(w, "widest_fit_interval_scenario", s.widest_fit_interval_scenario);
  text(w, "highest_calibration_sigma_ratio_scenario", s.highest_calibration_sigma_ratio_scenario);
  w.end_object();
}

// These declarations must stay above member and list. Those templates call put on a dependent
// type, and argument-dependent lookup does not search an unnamed namespace, so only overloads
// declared before the templates are found. The bodies cannot simply move up instead, since they
// call member themselves.
void put(Writer& w, const MeasurementCombinationCalibrationSeedReport& run);
void put(Writer& w, const MeasurementCombinationScenarioResult& s);
void put(Writer& w, const MeasurementCombinationCalibrationCampaignScenario& s);

// The overload of put is chosen at compile time from Record. For a new record type, declare its
// put above this point.
template <class Record>
void member(Writer& w, std::string_view key, const Record& record) {
  w.key(key);
  put(w, record);
}

// Items are written in vector order, and an empty vector gives the key with [].
template <class Item>
void list(Writer& w, std::string_view key, const std::vector<Item>& items) {
  w.key(key);
  w.begin_array();
  for (const Item& item : items) put(w, item);
  w.end_array();
}

// The seed is repeated beside its summary, so a run can be identified without matching its
// position against the report's seeds array.
void put(Writer& w, const MeasurementCombinationCalibrationSeedReport& run) {
  w.begin_object();
  count(w, "seed", run.seed);
  member(w, "summary", run.summary);
  w.end_object();
}

void put(Writer& w, const MeasurementCombinationScenarioResult& s) {
  w.begin_object();
  text(w, "name", s.name);
  put_assignments(w, s.assignments);
  member(w, "result", s.result);
  member(w, "comparison", s.comparison);
  w.end_object();
}

// Holds both sides of a campaign scenario: the fit itself and the calibration made for it,
// followed by their comparison.
void put(Writer& w, const MeasurementCombinationCalibrationCampaignScenario& s) {
  w.begin_object();
  text(w, "name", s.name);
  put_assignments(w, s.assignments);
  member(w, "fit", s.fit);
  member(w, "calibration", s.calibration);
  member(w, "comparison", s.comparison);
  w.end_object();
}

// The keys every report opens with: schema_version, poi, ci_level.
void opening(Writer& w, const std::string& schema, const std::string& poi, double ci_level) {
  text(w, "schema_version", schema);
  text(w, "poi", poi);
  number(w, "ci_level", ci_level);
}

// Supplies the outer braces and the writer settings, so body writes only members. It runs before
// this function returns, which is why the callers' lambdas may capture their report by reference.
template <class Body>
std::string document(Body&& body) {
  Writer w(true);
  // JSON has no literal for NaN or infinity, so this has to be set before body writes its first
  // number.
  w.set_non_finite_text(true);
  w.begin_object();
  body(w);
  w.end_object();
  // Take the text only after end_object, when the outer object is closed.
  return w.take();
}

}  // namespace

// Checks the shape of the document only. The value of schema_version is read but not compared with
// an expected tag here.
translate::json::ReadResult<MeasurementCombinationScenarioStudySpec> read_scenario_study_spec_document(
    std::string_view text) {
  translate::json::TextSource s(text);
  // Both options have to be set before read_value, which is the call that consumes the text.
  s.accept_non_finite_text();
  s.describe_floats_as_written();
  MeasurementCombinationScenarioStudySpec out;
  // The || stops at the first failure: finish() runs only after a successful read, so the error
  // taken belongs to the step that failed. A partly filled out is dropped.
  if (!read_value(s, out) || !s.finish()) return std::unexpected(s.take_error());
  return out;
}

// Single-run form, with seed and summary where the study form below has seeds, per_seed and
// aggregate. The overload is picked by the static type of the report.
std::string write_study_document(const MeasurementCombinationCalibrationReport& r) {
  return document([&](Writer& w) {
    opening(w, r.schema_version, r.poi, r.ci_level);
    count(w, "n_toys", r.n_toys);
    count(w, "seed", r.seed);
    text(w, "stability", r.stability);
    member(w, "reference", r.reference);
    member(w, "summary", r.summary);
  });
}

// With seeds {11, 12}, the document has "seeds": [11, 12] and normally two per_seed objects that
// state 11 and 12 again. The two lists are written independently; their lengths are not compared.
std::string write_study_document(const MeasurementCombinationCalibrationStudyReport& r) {
  return document([&](Writer& w) {
    opening(w, r.schema_version, r.poi, r.ci_level);
    count(w, "n_toys", r.n_toys);
    counts(w, "seeds", r.seeds);
    text(w, "stability", r.stability);
    member(w, "reference", r.reference);
    list(w, "per_seed", r.per_seed);
    member(w, "aggregate", r.aggregate);
  });
}

// These top-level keys match the fields of scenario_input::Report, through which a stored copy is
// read for solver parity.
std::string write_study_document(const MeasurementCombinationScenarioStudyReport& r) {
  return document([&](Writer& w) {
    opening(w, r.schema_version, r.poi, r.ci_level);
    text(w, "stability", r.stability);
    member(w, "baseline", r.baseline);
    list(w, "scenarios", r.scenarios);
    member(w, "aggregate", r.aggregate);
  });
}

// Joins the two study forms: n_toys and seeds from the calibration study, baseline and scenarios
// from the scenario study. The seeds are stated once and not per scenario.
std::string write_study_document(const MeasurementCombinationCalibrationCampaignReport& r) {
  return document([&](Writer& w) {
    opening(w, r.schema_version, r.poi, r.ci_level);
    count(w, "n_toys", r.n_toys);
    counts(w, "seeds", r.seeds);
    text(w, "stability", r.stability);
    member(w, "baseline", r.baseline);
    list(w, "scenarios", r.scenarios);
    member(w, "aggregate", r.aggregate);
  });
}

}  // namespace kr::combination
