// One RecordTraits and one writer per record of the campaign chain and of the solver-parity
// documents, fields in declaration order.
#include "combination/report_documents.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "combination/documents.hpp"
#include "combination/record_fields.hpp"
#include "platform/cancel.hpp"
#include "translate/json/reader.hpp"
#include "translate/json/writer.hpp"

namespace kr::translate::json {

namespace {

namespace kc = kr::combination;

// Counts of these records are named "usize" in messages.
template <auto Member>
constexpr FieldSpec<detail::record_of<Member>> count(std::string_view key) {
  // The member pointer is a template argument, so the record type comes from record_of and a table
  // entry names just the member and its key. The tables below use it for n_ and rank members; a
  // list of integers such as seeds goes through required instead.
  return combination_fields::usize_field<Member>(key);
}

// While a stored report is read lean: the scratch record its fits are read into.
thread_local kc::MeasurementCombinationResult* t_lean_fit = nullptr;

// Moves what the summaries and the solver comparisons read of a stored fit out of the
// scratch record it was read into, and leaves the scratch ready for the next fit: its
// sequences (read_value appends to them) emptied with their room kept, and q* reset (an
// optional field, which the next fit may leave out). Other fields are always replaced.
void take_lean(kc::MeasurementCombinationResult& scratch, kc::MeasurementCombinationResult& to) {
  // Fields that this function does not name keep what the destination already held, which in a
  // fresh record is the default. After a lean read a fit's poi, stability and p_value are
  // therefore empty even when the stored report has them, so code that starts to use another field
  // of a stored fit must first have it copied here.
  to.mu_hat = scratch.mu_hat;
  to.confidence_interval = scratch.confidence_interval;
  to.goodness_of_fit.chi2 = scratch.goodness_of_fit.chi2;
  to.converged = scratch.converged;
  to.optimizer.method = scratch.optimizer.method;
  auto& d = scratch.diagnostics;
  // The value is copied out before the reset below; the other way round the fit would lose it. It
  // is the one optional handed over, so without the reset a fit that has no q* would show the q*
  // of the fit read before it.
  to.diagnostics.bartlett.q_star = d.bartlett.q_star;
  d.bartlett.q_star.reset();
  // The swap hands over the names without copying their strings. The scratch receives the
  // destination's former list in exchange, so the clear that follows is still needed in case that
  // list was not empty.
  to.diagnostics.bartlett.supported_systematics.swap(d.bartlett.supported_systematics);
  d.bartlett.supported_systematics.clear();
  // The lists from here down are not handed over, but they must still be emptied. Without that,
  // three values of one fit followed by three of the next would stand as six in the scratch, and
  // it would grow with the number of scenarios. A new vector member of the diagnostics needs its
  // own clear here.
  d.bartlett.sigma2_unbiased_estimates.clear();
  d.corr_regularization_deltas.clear();
  d.profiled_variance_scales.clear();
  d.theta_l2_norms.clear();
  d.perturbative_validity.systematic_names.clear();
  d.perturbative_validity.condition_values.clear();
  d.perturbative_validity.within_threshold.clear();
}

// Fits embedded in the stored reports, read by the combination result's own reader (whole,
// or into the scratch record when read lean).
template <auto Member>
bool read_fit_text(TextSource& s, detail::record_of<Member>& obj) {
  // The mode comes from a thread-local pointer because a field reader has a fixed signature with
  // no room for an extra argument. Null means the fit is read whole, straight into the member.
  kc::MeasurementCombinationResult* scratch = t_lean_fit;
  if (scratch == nullptr) return kc::read_nested_result(s, obj.*Member);
  // On failure the scratch may be half filled and is left so: take_lean is skipped, the false ends
  // the read of the whole document, and the scratch goes away with read_stored_report_lean.
  if (!kc::read_nested_result(s, *scratch)) return false;
  take_lean(*scratch, obj.*Member);
  return true;
}
// The field table takes one reader for JSON text and one for Content, so this function has to
// exist even though a fit has no Content form. It fails the read instead of leaving the member at
// its defaults, which could pass for a fitted result.
template <auto Member>
bool read_fit_content(ContentContext& c, const Content&, detail::record_of<Member>&) {
  return c.fail("a combination result is read from JSON text only");
}
// Use this for a member of type MeasurementCombinationResult in a stored report. A fit listed with
// required instead would miss the switch to the scratch record, so a lean read would keep it
// whole.
template <auto Member>
constexpr FieldSpec<detail::record_of<Member>> fit(std::string_view key) {
  return {key, true, &read_fit_text<Member>, &read_fit_content<Member>};
}

// The entries of a report, one per scenario: most of the document, read with room
// reserved after the first.
template <auto Member>
bool read_entries_text(TextSource& s, detail::record_of<Member>& obj) {
  // The sequence reader is chosen for its room handling alone; the elements are read into the
  // member itself, and a failure is passed on as false.
  return read_long_sequence(s, obj.*Member);
}
// The Content route uses the ordinary sequence reader and knows nothing of the head-only flag. The
// digest rows share this function, so the flag has an effect on text input only.
template <auto Member>
bool read_entries_content(ContentContext& c, const Content& v, detail::record_of<Member>& obj) {
  return read_value(c, v, obj.*Member);
}
// Meant for the one long list of a document. Shorter lists, such as names or assignments, are
// listed with required in the tables below.
template <auto Member>
constexpr FieldSpec<detail::record_of<Member>> entries(std::string_view key) {
  return {key, true, &read_entries_text<Member>, &read_entries_content<Member>};
}

// Set while a campaign summary is read for a brief, which reads none of its rows: the rows
// are then checked one by one in a scratch row and dropped.
thread_local bool t_check_digest_rows_only = false;

// Both modes read the rows through the same field table, so a malformed row fails a brief just as
// it fails a full read of the digest. The difference is whether the rows are kept.
template <auto Member>
bool read_digest_rows_text(TextSource& s, detail::record_of<Member>& obj) {
  if (!t_check_digest_rows_only) return read_long_sequence(s, obj.*Member);
  // One row is reused for the whole list, so memory does not grow with the number of scenarios,
  // and the digest's own scenarios member stays as it was, which is empty for a fresh record.
  kc::MeasurementCombinationCalibrationCampaignDigestScenario scratch;
  // The callback empties the list between rows because the sequence reader appends: two rows with
  // two names each would otherwise leave four names in the second. The other fields of a row are
  // replaced when the next one is read. A further list added to the row type must be cleared here
  // too.
  return check_sequence(s, scratch, [](kc::MeasurementCombinationCalibrationCampaignDigestScenario& row) {
    row.supported_systematics.clear();
  });
}
// The text reader honours the head-only flag, while the Content reader is the one that the entries
// helper uses.
template <auto Member>
constexpr FieldSpec<detail::record_of<Member>> digest_rows(std::string_view key) {
  return {key, true, &read_digest_rows_text<Member>, &read_entries_content<Member>};
}

}  // namespace


// Read as the "calibration" member of a campaign scenario. In this table, as in those below, a
// record comes before the records that contain it, because an explicit specialization must be
// declared before a use that would instantiate the general template. Keep that order when adding a
// record.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationStudySummary> {
  using R = kc::MeasurementCombinationCalibrationStudySummary;
  // This is hand-written text, not derived from the type, so renaming a record means changing it
  // here as well; the compiler will not notice a mismatch. The same holds for the type_text of the
  // tables below.
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationStudySummary";
  // The array's element type and length are deduced from the initializers, so the helpers must all
  // return a FieldSpec of the same record. Listing a member of another record by mistake fails to
  // compile, whereas a member left out compiles and is simply not known to the reader.
  static constexpr std::array fields = {
      count<&R::n_runs>("n_runs"),
      required<&R::bartlett_improves_mean_q_fraction>("bartlett_improves_mean_q_fraction"),
      required<&R::mean_of_mean_q>("mean_of_mean_q"),
      required<&R::mean_of_mean_q_star>("mean_of_mean_q_star"),
      required<&R::mean_of_mean_sigma>("mean_of_mean_sigma"),
      required<&R::mean_of_mean_sigma_star>("mean_of_mean_sigma_star"),
      required<&R::min_mean_sigma>("min_mean_sigma"),
      required<&R::max_mean_sigma>("max_mean_sigma"),
      required<&R::min_mean_sigma_star>("min_mean_sigma_star"),
      required<&R::max_mean_sigma_star>("max_mean_sigma_star"),
      required<&R::min_mean_sigma_star_to_sigma_ratio>("min_mean_sigma_star_to_sigma_ratio"),
      required<&R::max_mean_sigma_star_to_sigma_ratio>("max_mean_sigma_star_to_sigma_ratio"),
      required<&R::max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference>("max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference"),
      required<&R::min_sigma_star_ge_sigma_fraction>("min_sigma_star_ge_sigma_fraction"),
      required<&R::max_sigma_star_ge_sigma_fraction>("max_sigma_star_ge_sigma_fraction"),
      required<&R::toy_generation_method>("toy_generation_method")};
};

// The members are all doubles, so two swapped keys would still compile and would exchange the
// values unnoticed. Check the key against the member by eye when editing such a table.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignComparison> {
  using R = kc::MeasurementCombinationCalibrationCampaignComparison;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignComparison";
  static constexpr std::array fields = {
      required<&R::fit_sigma_ratio_to_baseline>("fit_sigma_ratio_to_baseline"),
      required<&R::fit_interval_width_ratio_to_baseline>("fit_interval_width_ratio_to_baseline"),
      required<&R::calibration_min_mean_sigma_star_to_sigma_ratio>("calibration_min_mean_sigma_star_to_sigma_ratio"),
      required<&R::calibration_max_mean_sigma_star_to_sigma_ratio>("calibration_max_mean_sigma_star_to_sigma_ratio"),
      required<&R::calibration_max_abs_ratio_delta_from_reference>("calibration_max_abs_ratio_delta_from_reference"),
      required<&R::calibration_min_sigma_star_ge_sigma_fraction>("calibration_min_sigma_star_ge_sigma_fraction"),
      required<&R::bartlett_improves_mean_q_fraction>("bartlett_improves_mean_q_fraction")};
};

// The name fit appears twice in one entry with two meanings: the helper template that chooses
// between a whole and a lean read, and the member R::fit that receives the result. The calibration
// and comparison members are read in full in both modes.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignScenario> {
  using R = kc::MeasurementCombinationCalibrationCampaignScenario;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignScenario";
  static constexpr std::array fields = {
      required<&R::name>("name"),
      required<&R::assignments>("assignments"),
      fit<&R::fit>("fit"),
      required<&R::calibration>("calibration"),
      required<&R::comparison>("comparison")};
};

// The two scenario names are required although they may be the empty string when no value
// qualified. An empty name and a missing key are thus different things: the first is a valid
// summary, the second is not.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignSummary> {
  using R = kc::MeasurementCombinationCalibrationCampaignSummary;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignSummary";
  static constexpr std::array fields = {
      count<&R::n_scenarios>("n_scenarios"),
      required<&R::all_converged>("all_converged"),
      required<&R::all_calibration_sigma_star_ge_sigma_fraction_ge_0_99>("all_calibration_sigma_star_ge_sigma_fraction_ge_0_99"),
      required<&R::max_fit_sigma_ratio_to_baseline>("max_fit_sigma_ratio_to_baseline"),
      required<&R::min_fit_sigma_ratio_to_baseline>("min_fit_sigma_ratio_to_baseline"),
      required<&R::max_calibration_mean_sigma_star_to_sigma_ratio>("max_calibration_mean_sigma_star_to_sigma_ratio"),
      required<&R::min_calibration_mean_sigma_star_to_sigma_ratio>("min_calibration_mean_sigma_star_to_sigma_ratio"),
      required<&R::widest_fit_interval_scenario>("widest_fit_interval_scenario"),
      required<&R::highest_calibration_sigma_ratio_scenario>("highest_calibration_sigma_ratio_scenario")};
};

// The stored campaign report holds fits in two places, the baseline here and one inside each
// scenario, and both go through the fit helper. A lean read therefore reduces them alike, which
// keeps baseline and scenario comparable. The toy count, the seeds and the aggregate are kept in
// either mode.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignReport> {
  using R = kc::MeasurementCombinationCalibrationCampaignReport;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignReport";
  static constexpr std::array fields = {
      required<&R::schema_version>("schema_version"),
      required<&R::poi>("poi"),
      required<&R::ci_level>("ci_level"),
      count<&R::n_toys>("n_toys"),
      required<&R::seeds>("seeds"),
      required<&R::stability>("stability"),
      fit<&R::baseline>("baseline"),
      entries<&R::scenarios>("scenarios"),
      required<&R::aggregate>("aggregate")};
};

// These totals are stored values. Reading does not recompute them from the scenario rows, so they
// remain usable when read_digest_head has dropped the rows.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignDigestSummary> {
  using R = kc::MeasurementCombinationCalibrationCampaignDigestSummary;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignDigestSummary";
  static constexpr std::array fields = {
      count<&R::n_scenarios>("n_scenarios"),
      count<&R::n_calibration_neutral_scenarios>("n_calibration_neutral_scenarios"),
      required<&R::max_fit_sigma_ratio_to_baseline>("max_fit_sigma_ratio_to_baseline"),
      required<&R::max_calibration_mean_sigma_star_to_sigma_ratio>("max_calibration_mean_sigma_star_to_sigma_ratio"),
      required<&R::near_neutral_calibration_scenarios>("near_neutral_calibration_scenarios")};
};

// One row of a digest. The supported_systematics list is the member that the head-only read has to
// empty between rows, so a change to the lists of this record has to be matched in
// read_digest_rows_text.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignDigestScenario> {
  using R = kc::MeasurementCombinationCalibrationCampaignDigestScenario;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignDigestScenario";
  static constexpr std::array fields = {
      required<&R::name>("name"),
      count<&R::n_assignments>("n_assignments"),
      count<&R::fit_rank_by_sigma>("fit_rank_by_sigma"),
      count<&R::calibration_rank_by_sigma_ratio>("calibration_rank_by_sigma_ratio"),
      required<&R::fit_sigma_ratio_to_baseline>("fit_sigma_ratio_to_baseline"),
      required<&R::fit_sigma_delta_from_baseline>("fit_sigma_delta_from_baseline"),
      required<&R::fit_interval_width_ratio_to_baseline>("fit_interval_width_ratio_to_baseline"),
      required<&R::calibration_mean_sigma_star_to_sigma_ratio_center>("calibration_mean_sigma_star_to_sigma_ratio_center"),
      required<&R::calibration_mean_sigma_star_to_sigma_ratio_span>("calibration_mean_sigma_star_to_sigma_ratio_span"),
      required<&R::calibration_min_sigma_star_ge_sigma_fraction>("calibration_min_sigma_star_ge_sigma_fraction"),
      required<&R::bartlett_improves_mean_q_fraction>("bartlett_improves_mean_q_fraction"),
      required<&R::supported_systematics>("supported_systematics"),
      required<&R::label>("label")};
};

// The baseline is stored as two plain numbers, not as an embedded fit, so a lean read has nothing
// to reduce in this record. Its long list goes through digest_rows, which makes it the record
// whose rows can be checked and dropped.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignDigest> {
  using R = kc::MeasurementCombinationCalibrationCampaignDigest;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignDigest";
  static constexpr std::array fields = {
      required<&R::schema_version>("schema_version"),
      required<&R::source_schema_version>("source_schema_version"),
      required<&R::poi>("poi"),
      required<&R::ci_level>("ci_level"),
      required<&R::stability>("stability"),
      required<&R::baseline_mu_hat>("baseline_mu_hat"),
      required<&R::baseline_sigma>("baseline_sigma"),
      required<&R::dominant_fit_scenario>("dominant_fit_scenario"),
      required<&R::dominant_calibration_scenario>("dominant_calibration_scenario"),
      required<&R::aggregate>("aggregate"),
      digest_rows<&R::scenarios>("scenarios")};
};

// The count and the list of near-neutral scenarios are separate fields, and the table does not
// compare the count with the length of the list. Code that builds an entry has to keep them in
// step.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignBriefEntry> {
  using R = kc::MeasurementCombinationCalibrationCampaignBriefEntry;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignBriefEntry";
  static constexpr std::array fields = {
      required<&R::label>("label"),
      required<&R::poi>("poi"),
      required<&R::dominant_fit_scenario>("dominant_fit_scenario"),
      required<&R::dominant_calibration_scenario>("dominant_calibration_scenario"),
      required<&R::max_fit_sigma_ratio_to_baseline>("max_fit_sigma_ratio_to_baseline"),
      required<&R::max_calibration_mean_sigma_star_to_sigma_ratio>("max_calibration_mean_sigma_star_to_sigma_ratio"),
      count<&R::n_near_neutral_calibration_scenarios>("n_near_neutral_calibration_scenarios"),
      required<&R::near_neutral_calibration_scenarios>("near_neutral_calibration_scenarios")};
};

// The labels here refer to the entries of the same brief by name, not by position, so no index has
// to be adjusted when entries are reordered.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignBriefSummary> {
  using R = kc::MeasurementCombinationCalibrationCampaignBriefSummary;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignBriefSummary";
  static constexpr std::array fields = {
      count<&R::n_artifacts>("n_artifacts"),
      required<&R::labels>("labels"),
      required<&R::highest_fit_inflation_label>("highest_fit_inflation_label"),
      required<&R::highest_calibration_inflation_label>("highest_calibration_inflation_label"),
      required<&R::labels_with_near_neutral_calibration>("labels_with_near_neutral_calibration")};
};

// The shared_poi member is optional, and the writer keeps its key and puts null when there is no
// value. The member called entries is unrelated to the entries helper above: it is listed with
// required and takes the ordinary list reader.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignBrief> {
  using R = kc::MeasurementCombinationCalibrationCampaignBrief;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignBrief";
  static constexpr std::array fields = {
      required<&R::schema_version>("schema_version"),
      required<&R::source_schema_version>("source_schema_version"),
      required<&R::stability>("stability"),
      optional_field<&R::shared_poi>("shared_poi"),
      required<&R::pois>("pois"),
      required<&R::entries>("entries"),
      required<&R::aggregate>("aggregate")};
};

// The optional shared_poi stands beside the full pois list and the has_mixed_pois flag. They are
// read as three independent fields, so nothing in this table rejects a document in which they
// disagree.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignFamilyReportEntry> {
  using R = kc::MeasurementCombinationCalibrationCampaignFamilyReportEntry;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignFamilyReportEntry";
  static constexpr std::array fields = {
      required<&R::label>("label"),
      optional_field<&R::shared_poi>("shared_poi"),
      required<&R::pois>("pois"),
      count<&R::n_artifacts>("n_artifacts"),
      required<&R::artifact_labels>("artifact_labels"),
      required<&R::highest_fit_inflation_artifact>("highest_fit_inflation_artifact"),
      required<&R::highest_fit_inflation_value>("highest_fit_inflation_value"),
      required<&R::highest_calibration_inflation_artifact>("highest_calibration_inflation_artifact"),
      required<&R::highest_calibration_inflation_value>("highest_calibration_inflation_value"),
      required<&R::labels_with_near_neutral_calibration>("labels_with_near_neutral_calibration"),
      required<&R::has_mixed_pois>("has_mixed_pois")};
};

// Two counts head this record, one of families and one of artifacts. The leaders are stored as
// labels, to be looked up among the families of the report.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignFamilyReportSummary> {
  using R = kc::MeasurementCombinationCalibrationCampaignFamilyReportSummary;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignFamilyReportSummary";
  static constexpr std::array fields = {
      count<&R::n_families>("n_families"),
      count<&R::n_total_artifacts>("n_total_artifacts"),
      required<&R::family_labels>("family_labels"),
      required<&R::family_with_highest_fit_inflation>("family_with_highest_fit_inflation"),
      required<&R::family_with_highest_calibration_inflation>("family_with_highest_calibration_inflation"),
      required<&R::families_with_mixed_pois>("families_with_mixed_pois"),
      required<&R::families_with_near_neutral_calibration>("families_with_near_neutral_calibration")};
};

// The source_schema_version is kept beside the record's own schema_version. Both are read as
// ordinary text; the reader does not compare them with a schema constant, so a document of another
// kind is refused here only if its fields do not fit.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignFamilyReport> {
  using R = kc::MeasurementCombinationCalibrationCampaignFamilyReport;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignFamilyReport";
  static constexpr std::array fields = {
      required<&R::schema_version>("schema_version"),
      required<&R::source_schema_version>("source_schema_version"),
      required<&R::stability>("stability"),
      optional_field<&R::shared_poi>("shared_poi"),
      required<&R::pois>("pois"),
      required<&R::families>("families"),
      required<&R::aggregate>("aggregate")};
};

// The three ranks use count and the score and inflation values use required. Ranks are stored, not
// worked out from the order of the rows, so a reader may not assume that the rows are sorted by
// one of them.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignFamilyMatrixEntry> {
  using R = kc::MeasurementCombinationCalibrationCampaignFamilyMatrixEntry;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignFamilyMatrixEntry";
  static constexpr std::array fields = {
      required<&R::label>("label"),
      required<&R::highest_fit_inflation_value>("highest_fit_inflation_value"),
      required<&R::highest_calibration_inflation_value>("highest_calibration_inflation_value"),
      required<&R::joint_severity_score>("joint_severity_score"),
      count<&R::fit_rank>("fit_rank"),
      count<&R::calibration_rank>("calibration_rank"),
      count<&R::joint_rank>("joint_rank"),
      count<&R::n_artifacts>("n_artifacts"),
      required<&R::has_mixed_pois>("has_mixed_pois")};
};

// A relation names its two sides by label, and the differences are signed as lhs minus rhs.
// Exchanging the labels without negating the three differences and revising the three dominance
// fields would make the record contradict itself.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation> {
  using R = kc::MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation";
  static constexpr std::array fields = {
      required<&R::lhs>("lhs"),
      required<&R::rhs>("rhs"),
      required<&R::lhs_fit_minus_rhs>("lhs_fit_minus_rhs"),
      required<&R::lhs_calibration_minus_rhs>("lhs_calibration_minus_rhs"),
      required<&R::lhs_joint_minus_rhs>("lhs_joint_minus_rhs"),
      required<&R::fit_dominance>("fit_dominance"),
      required<&R::calibration_dominance>("calibration_dominance"),
      required<&R::joint_dominance>("joint_dominance"),
      required<&R::same_poi_coverage>("same_poi_coverage")};
};

// A separate type with its own text in messages, but with the field entries borrowed from the
// family relation. This works because those entries take a family relation by reference, to which
// a portfolio relation must bind. The writer also has no overload of its own for this type and
// relies on the same conversion.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignPortfolioPairwiseRelation> {
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignPortfolioPairwiseRelation";
  // The length is spelled out and must equal the number of entries in the family table, nine at
  // present. Adding a field there makes this line fail to compile until the number is raised,
  // since arrays of different length do not convert. The family specialization has to stand above
  // this one.
  static constexpr std::array<FieldSpec<kc::MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation>, 9> fields =
      RecordTraits<kc::MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation>::fields;
};

// The three orders are lists of family labels, stored apart from the ranks in the matrix rows. A
// change in how families are ranked has to reach both places, as the reader does not cross-check
// them.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignFamilyMatrixSummary> {
  using R = kc::MeasurementCombinationCalibrationCampaignFamilyMatrixSummary;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignFamilyMatrixSummary";
  static constexpr std::array fields = {
      count<&R::n_families>("n_families"),
      required<&R::fit_order>("fit_order"),
      required<&R::calibration_order>("calibration_order"),
      required<&R::joint_order>("joint_order"),
      required<&R::family_with_highest_joint_severity>("family_with_highest_joint_severity"),
      required<&R::families_with_mixed_pois>("families_with_mixed_pois")};
};

// Besides the families this record carries the pairwise list. The presence of a member named
// pairwise is what write_report_document tests to size its buffer, so renaming the member would
// silently turn that reservation off.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignFamilyMatrix> {
  using R = kc::MeasurementCombinationCalibrationCampaignFamilyMatrix;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignFamilyMatrix";
  static constexpr std::array fields = {
      required<&R::schema_version>("schema_version"),
      required<&R::source_schema_version>("source_schema_version"),
      required<&R::stability>("stability"),
      optional_field<&R::shared_poi>("shared_poi"),
      required<&R::pois>("pois"),
      required<&R::families>("families"),
      required<&R::pairwise>("pairwise"),
      required<&R::aggregate>("aggregate")};
};

// One portfolio condensed to a leader, three maxima and three orders. The orders list families,
// whereas the orders of a stability run further down list portfolios, although the keys are the
// same.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignPortfolioEntry> {
  using R = kc::MeasurementCombinationCalibrationCampaignPortfolioEntry;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignPortfolioEntry";
  static constexpr std::array fields = {
      required<&R::label>("label"),
      optional_field<&R::shared_poi>("shared_poi"),
      required<&R::pois>("pois"),
      count<&R::n_families>("n_families"),
      required<&R::family_leader>("family_leader"),
      required<&R::max_fit_inflation>("max_fit_inflation"),
      required<&R::max_calibration_inflation>("max_calibration_inflation"),
      required<&R::max_joint_severity>("max_joint_severity"),
      required<&R::fit_order>("fit_order"),
      required<&R::calibration_order>("calibration_order"),
      required<&R::joint_order>("joint_order"),
      required<&R::has_mixed_pois>("has_mixed_pois")};
};

// The leading portfolios are given by label and their values are not repeated here; the values are
// found in the entries of the same report.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignPortfolioSummary> {
  using R = kc::MeasurementCombinationCalibrationCampaignPortfolioSummary;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignPortfolioSummary";
  static constexpr std::array fields = {
      count<&R::n_portfolios>("n_portfolios"),
      required<&R::portfolio_labels>("portfolio_labels"),
      required<&R::portfolio_with_highest_fit_inflation>("portfolio_with_highest_fit_inflation"),
      required<&R::portfolio_with_highest_calibration_inflation>("portfolio_with_highest_calibration_inflation"),
      required<&R::portfolio_with_highest_joint_severity>("portfolio_with_highest_joint_severity"),
      required<&R::portfolios_with_mixed_pois>("portfolios_with_mixed_pois")};
};

// It has the same outline as the family matrix, but its rows are under "entries" instead of
// "families". The two documents are therefore not interchangeable: a matrix read as a portfolio
// report lacks a required key.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignPortfolioReport> {
  using R = kc::MeasurementCombinationCalibrationCampaignPortfolioReport;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignPortfolioReport";
  static constexpr std::array fields = {
      required<&R::schema_version>("schema_version"),
      required<&R::source_schema_version>("source_schema_version"),
      required<&R::stability>("stability"),
      optional_field<&R::shared_poi>("shared_poi"),
      required<&R::pois>("pois"),
      required<&R::entries>("entries"),
      required<&R::pairwise>("pairwise"),
      required<&R::aggregate>("aggregate")};
};

// A run keeps the leaders and orders of its portfolios but not their inflation values. Two runs
// can thus be compared by who leads and in what order, not by how large the effect was.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignPortfolioStabilityRun> {
  using R = kc::MeasurementCombinationCalibrationCampaignPortfolioStabilityRun;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignPortfolioStabilityRun";
  static constexpr std::array fields = {
      required<&R::label>("label"),
      optional_field<&R::shared_poi>("shared_poi"),
      required<&R::pois>("pois"),
      count<&R::n_portfolios>("n_portfolios"),
      required<&R::fit_leader>("fit_leader"),
      required<&R::calibration_leader>("calibration_leader"),
      required<&R::joint_leader>("joint_leader"),
      required<&R::fit_order>("fit_order"),
      required<&R::calibration_order>("calibration_order"),
      required<&R::joint_order>("joint_order"),
      required<&R::has_mixed_pois>("has_mixed_pois")};
};

// The relation records agreement, not differences, so apart from the two labels it is the same
// when the sides are exchanged. Leader and order are separate fields because two runs can share a
// leader and still differ further down the order.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignPortfolioStabilityPairwiseRelation> {
  using R = kc::MeasurementCombinationCalibrationCampaignPortfolioStabilityPairwiseRelation;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignPortfolioStabilityPairwiseRelation";
  static constexpr std::array fields = {
      required<&R::lhs>("lhs"),
      required<&R::rhs>("rhs"),
      required<&R::same_poi_coverage>("same_poi_coverage"),
      required<&R::same_portfolio_labels>("same_portfolio_labels"),
      required<&R::same_fit_leader>("same_fit_leader"),
      required<&R::same_calibration_leader>("same_calibration_leader"),
      required<&R::same_joint_leader>("same_joint_leader"),
      required<&R::same_fit_order>("same_fit_order"),
      required<&R::same_calibration_order>("same_calibration_order"),
      required<&R::same_joint_order>("same_joint_order")};
};

// The stable_ members speak for the whole set of runs, while the pairwise relations speak for two
// runs at a time. The reference_run is a label and refers to a name in run_labels.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignPortfolioStabilitySummary> {
  using R = kc::MeasurementCombinationCalibrationCampaignPortfolioStabilitySummary;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignPortfolioStabilitySummary";
  static constexpr std::array fields = {
      count<&R::n_runs>("n_runs"),
      required<&R::run_labels>("run_labels"),
      required<&R::reference_run>("reference_run"),
      required<&R::stable_fit_leader>("stable_fit_leader"),
      required<&R::stable_calibration_leader>("stable_calibration_leader"),
      required<&R::stable_joint_leader>("stable_joint_leader"),
      required<&R::stable_fit_order>("stable_fit_order"),
      required<&R::stable_calibration_order>("stable_calibration_order"),
      required<&R::stable_joint_order>("stable_joint_order"),
      required<&R::runs_with_mixed_pois>("runs_with_mixed_pois")};
};

// The last record of the campaign chain. The record's own stability member is text that other
// report documents carry too; it is unrelated to the stable_ members of the aggregate.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignPortfolioStabilityReport> {
  using R = kc::MeasurementCombinationCalibrationCampaignPortfolioStabilityReport;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignPortfolioStabilityReport";
  static constexpr std::array fields = {
      required<&R::schema_version>("schema_version"),
      required<&R::source_schema_version>("source_schema_version"),
      required<&R::stability>("stability"),
      optional_field<&R::shared_poi>("shared_poi"),
      required<&R::pois>("pois"),
      required<&R::runs>("runs"),
      required<&R::pairwise>("pairwise"),
      required<&R::aggregate>("aggregate")};
};

// The whole comparison is kept in a lean read. That matters for all_perturbative_within_threshold:
// take_lean drops the threshold vectors of the fit, so after such a read this flag is where the
// verdict remains. The largest condition is optional because a scenario may have none.
template <>
struct RecordTraits<kc::MeasurementCombinationScenarioComparison> {
  using R = kc::MeasurementCombinationScenarioComparison;
  static constexpr std::string_view type_text = "struct MeasurementCombinationScenarioComparison";
  static constexpr std::array fields = {
      required<&R::mu_shift_from_baseline>("mu_shift_from_baseline"),
      required<&R::abs_mu_shift_from_baseline>("abs_mu_shift_from_baseline"),
      required<&R::sigma_ratio_to_baseline>("sigma_ratio_to_baseline"),
      required<&R::interval_width_ratio_to_baseline>("interval_width_ratio_to_baseline"),
      required<&R::chi2_delta_from_baseline>("chi2_delta_from_baseline"),
      optional_field<&R::max_perturbative_condition>("max_perturbative_condition"),
      required<&R::all_perturbative_within_threshold>("all_perturbative_within_threshold"),
      required<&R::supported_systematics>("supported_systematics")};
};

// The embedded fit is called result here and fit in a campaign scenario, but both use the same
// helper and are reduced in the same way by a lean read.
template <>
struct RecordTraits<kc::MeasurementCombinationScenarioResult> {
  using R = kc::MeasurementCombinationScenarioResult;
  static constexpr std::string_view type_text = "struct MeasurementCombinationScenarioResult";
  static constexpr std::array fields = {
      required<&R::name>("name"),
      required<&R::assignments>("assignments"),
      fit<&R::result>("result"),
      required<&R::comparison>("comparison")};
};

// The max_supported_systematics member is an unsigned count and so uses the count helper, unlike
// the other max_ and min_ members, which are doubles.
template <>
struct RecordTraits<kc::MeasurementCombinationScenarioStudySummary> {
  using R = kc::MeasurementCombinationScenarioStudySummary;
  static constexpr std::string_view type_text = "struct MeasurementCombinationScenarioStudySummary";
  static constexpr std::array fields = {
      count<&R::n_scenarios>("n_scenarios"),
      required<&R::all_converged>("all_converged"),
      required<&R::all_perturbative_within_threshold>("all_perturbative_within_threshold"),
      required<&R::min_sigma_ratio_to_baseline>("min_sigma_ratio_to_baseline"),
      required<&R::max_sigma_ratio_to_baseline>("max_sigma_ratio_to_baseline"),
      required<&R::largest_abs_mu_shift_scenario>("largest_abs_mu_shift_scenario"),
      required<&R::largest_abs_mu_shift>("largest_abs_mu_shift"),
      required<&R::widest_interval_scenario>("widest_interval_scenario"),
      required<&R::widest_interval_ratio_to_baseline>("widest_interval_ratio_to_baseline"),
      count<&R::max_supported_systematics>("max_supported_systematics")};
};

// The counterpart of the campaign report for a plain scenario study, without toys or seeds. It too
// has a baseline fit and one fit per scenario, which is why it is the second type for which a lean
// read exists.
template <>
struct RecordTraits<kc::MeasurementCombinationScenarioStudyReport> {
  using R = kc::MeasurementCombinationScenarioStudyReport;
  static constexpr std::string_view type_text = "struct MeasurementCombinationScenarioStudyReport";
  static constexpr std::array fields = {
      required<&R::schema_version>("schema_version"),
      required<&R::poi>("poi"),
      required<&R::ci_level>("ci_level"),
      required<&R::stability>("stability"),
      fit<&R::baseline>("baseline"),
      entries<&R::scenarios>("scenarios"),
      required<&R::aggregate>("aggregate")};
};

// Holds differences between two solvers for the baseline, not the two fits themselves. It is
// therefore listed with required in the parity reports and is not touched by a lean read. The q*
// difference is optional, as q* itself is optional in a fit.
template <>
struct RecordTraits<kc::MeasurementCombinationSolverParityBaseline> {
  using R = kc::MeasurementCombinationSolverParityBaseline;
  static constexpr std::string_view type_text = "struct MeasurementCombinationSolverParityBaseline";
  static constexpr std::array fields = {
      required<&R::lhs_optimizer_method>("lhs_optimizer_method"),
      required<&R::rhs_optimizer_method>("rhs_optimizer_method"),
      required<&R::mu_abs_diff>("mu_abs_diff"),
      required<&R::sigma_abs_diff>("sigma_abs_diff"),
      required<&R::sigma_rel_diff>("sigma_rel_diff"),
      required<&R::chi2_abs_diff>("chi2_abs_diff"),
      optional_field<&R::q_star_abs_diff>("q_star_abs_diff")};
};

// Both lists of supported systematics are kept next to the flag that tells whether they agree, so
// a mismatch can be explained from the entry alone. The perturbative flags are likewise stored per
// side.
template <>
struct RecordTraits<kc::MeasurementCombinationScenarioSolverParityEntry> {
  using R = kc::MeasurementCombinationScenarioSolverParityEntry;
  static constexpr std::string_view type_text = "struct MeasurementCombinationScenarioSolverParityEntry";
  static constexpr std::array fields = {
      required<&R::name>("name"),
      required<&R::assignments>("assignments"),
      required<&R::lhs_optimizer_method>("lhs_optimizer_method"),
      required<&R::rhs_optimizer_method>("rhs_optimizer_method"),
      required<&R::mu_abs_diff>("mu_abs_diff"),
      required<&R::sigma_abs_diff>("sigma_abs_diff"),
      required<&R::sigma_rel_diff>("sigma_rel_diff"),
      required<&R::chi2_abs_diff>("chi2_abs_diff"),
      optional_field<&R::q_star_abs_diff>("q_star_abs_diff"),
      required<&R::same_supported_systematics>("same_supported_systematics"),
      required<&R::lhs_supported_systematics>("lhs_supported_systematics"),
      required<&R::rhs_supported_systematics>("rhs_supported_systematics"),
      required<&R::lhs_all_perturbative_within_threshold>("lhs_all_perturbative_within_threshold"),
      required<&R::rhs_all_perturbative_within_threshold>("rhs_all_perturbative_within_threshold")};
};

// The largest q* difference is required here although the difference is optional in an entry. A
// summary over scenarios without q* must still carry a number under this key.
template <>
struct RecordTraits<kc::MeasurementCombinationScenarioSolverParitySummary> {
  using R = kc::MeasurementCombinationScenarioSolverParitySummary;
  static constexpr std::string_view type_text = "struct MeasurementCombinationScenarioSolverParitySummary";
  static constexpr std::array fields = {
      count<&R::n_scenarios>("n_scenarios"),
      required<&R::max_mu_abs_diff>("max_mu_abs_diff"),
      required<&R::max_mu_abs_diff_scenario>("max_mu_abs_diff_scenario"),
      required<&R::max_sigma_rel_diff>("max_sigma_rel_diff"),
      required<&R::max_sigma_rel_diff_scenario>("max_sigma_rel_diff_scenario"),
      required<&R::max_q_star_abs_diff>("max_q_star_abs_diff"),
      required<&R::max_q_star_abs_diff_scenario>("max_q_star_abs_diff_scenario"),
      required<&R::all_scenarios_converged>("all_scenarios_converged")};
};

// The two solvers are named once at the top. The lhs_ and rhs_ prefixes of the entries and of the
// baseline refer to these two names, so exchanging the names means exchanging the prefixed members
// too.
template <>
struct RecordTraits<kc::MeasurementCombinationScenarioStudySolverParityReport> {
  using R = kc::MeasurementCombinationScenarioStudySolverParityReport;
  static constexpr std::string_view type_text = "struct MeasurementCombinationScenarioStudySolverParityReport";
  static constexpr std::array fields = {
      required<&R::schema_version>("schema_version"),
      required<&R::poi>("poi"),
      required<&R::ci_level>("ci_level"),
      required<&R::lhs_solver>("lhs_solver"),
      required<&R::rhs_solver>("rhs_solver"),
      required<&R::stability>("stability"),
      required<&R::baseline>("baseline"),
      entries<&R::scenarios>("scenarios"),
      required<&R::aggregate>("aggregate")};
};

// Each of the two kinds of problem scenario has a count and a list of names, stored independently.
// The largest differences are given without the scenario name, which the digest holds in its
// dominant_ members.
template <>
struct RecordTraits<kc::MeasurementCombinationScenarioStudySolverParityDigestSummary> {
  using R = kc::MeasurementCombinationScenarioStudySolverParityDigestSummary;
  static constexpr std::string_view type_text = "struct MeasurementCombinationScenarioStudySolverParityDigestSummary";
  static constexpr std::array fields = {
      count<&R::n_scenarios>("n_scenarios"),
      required<&R::max_mu_abs_diff>("max_mu_abs_diff"),
      required<&R::max_sigma_rel_diff>("max_sigma_rel_diff"),
      required<&R::max_q_star_abs_diff>("max_q_star_abs_diff"),
      count<&R::n_supported_systematics_mismatch_scenarios>("n_supported_systematics_mismatch_scenarios"),
      count<&R::n_perturbative_overlap_failure_scenarios>("n_perturbative_overlap_failure_scenarios"),
      required<&R::supported_systematics_mismatch_scenarios>("supported_systematics_mismatch_scenarios"),
      required<&R::perturbative_overlap_failure_scenarios>("perturbative_overlap_failure_scenarios")};
};

// The q_star_gap_rank is a required count even where q_star_abs_diff is left out, so an entry
// without a q* difference still has to be given a rank. The flag
// both_perturbative_within_threshold replaces the two per-side flags of the full report.
template <>
struct RecordTraits<kc::MeasurementCombinationScenarioStudySolverParityDigestEntry> {
  using R = kc::MeasurementCombinationScenarioStudySolverParityDigestEntry;
  static constexpr std::string_view type_text = "struct MeasurementCombinationScenarioStudySolverParityDigestEntry";
  static constexpr std::array fields = {
      required<&R::name>("name"),
      count<&R::n_assignments>("n_assignments"),
      count<&R::mu_gap_rank>("mu_gap_rank"),
      count<&R::sigma_gap_rank>("sigma_gap_rank"),
      count<&R::q_star_gap_rank>("q_star_gap_rank"),
      required<&R::mu_abs_diff>("mu_abs_diff"),
      required<&R::sigma_rel_diff>("sigma_rel_diff"),
      optional_field<&R::q_star_abs_diff>("q_star_abs_diff"),
      required<&R::same_supported_systematics>("same_supported_systematics"),
      required<&R::both_perturbative_within_threshold>("both_perturbative_within_threshold"),
      required<&R::label>("label")};
};

// Here the long list stands last, after the aggregate, while the full parity report has the
// aggregate last. The writer follows the same order, so a change of position has to be made in
// both.
template <>
struct RecordTraits<kc::MeasurementCombinationScenarioStudySolverParityDigest> {
  using R = kc::MeasurementCombinationScenarioStudySolverParityDigest;
  static constexpr std::string_view type_text = "struct MeasurementCombinationScenarioStudySolverParityDigest";
  static constexpr std::array fields = {
      required<&R::schema_version>("schema_version"),
      required<&R::source_schema_version>("source_schema_version"),
      required<&R::poi>("poi"),
      required<&R::ci_level>("ci_level"),
      required<&R::lhs_solver>("lhs_solver"),
      required<&R::rhs_solver>("rhs_solver"),
      required<&R::stability>("stability"),
      required<&R::baseline>("baseline"),
      required<&R::dominant_mu_gap_scenario>("dominant_mu_gap_scenario"),
      required<&R::dominant_sigma_gap_scenario>("dominant_sigma_gap_scenario"),
      required<&R::dominant_q_star_gap_scenario>("dominant_q_star_gap_scenario"),
      required<&R::aggregate>("aggregate"),
      entries<&R::scenarios>("scenarios")};
};

// Compares the fits of two solvers and also their toy calibrations, hence the two toy generation
// methods. Unlike the entry of the plain scenario parity report it has no chi2 difference.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignSolverParityEntry> {
  using R = kc::MeasurementCombinationCalibrationCampaignSolverParityEntry;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignSolverParityEntry";
  static constexpr std::array fields = {
      required<&R::name>("name"),
      required<&R::assignments>("assignments"),
      required<&R::lhs_fit_optimizer_method>("lhs_fit_optimizer_method"),
      required<&R::rhs_fit_optimizer_method>("rhs_fit_optimizer_method"),
      required<&R::fit_mu_abs_diff>("fit_mu_abs_diff"),
      required<&R::fit_sigma_abs_diff>("fit_sigma_abs_diff"),
      required<&R::fit_sigma_rel_diff>("fit_sigma_rel_diff"),
      optional_field<&R::fit_q_star_abs_diff>("fit_q_star_abs_diff"),
      required<&R::mean_sigma_star_to_sigma_ratio_center_abs_diff>("mean_sigma_star_to_sigma_ratio_center_abs_diff"),
      required<&R::sigma_star_ge_sigma_fraction_abs_diff>("sigma_star_ge_sigma_fraction_abs_diff"),
      required<&R::bartlett_improves_mean_q_fraction_abs_diff>("bartlett_improves_mean_q_fraction_abs_diff"),
      required<&R::lhs_toy_generation_method>("lhs_toy_generation_method"),
      required<&R::rhs_toy_generation_method>("rhs_toy_generation_method")};
};

// The largest differences are paired with the scenario in which they occur, three pairs for the
// fit and one for the calibration. A pair has to be updated together, since nothing in the table
// ties the name to the number.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignSolverParitySummary> {
  using R = kc::MeasurementCombinationCalibrationCampaignSolverParitySummary;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignSolverParitySummary";
  static constexpr std::array fields = {
      count<&R::n_scenarios>("n_scenarios"),
      required<&R::max_fit_mu_abs_diff>("max_fit_mu_abs_diff"),
      required<&R::max_fit_mu_abs_diff_scenario>("max_fit_mu_abs_diff_scenario"),
      required<&R::max_fit_sigma_rel_diff>("max_fit_sigma_rel_diff"),
      required<&R::max_fit_sigma_rel_diff_scenario>("max_fit_sigma_rel_diff_scenario"),
      required<&R::max_fit_q_star_abs_diff>("max_fit_q_star_abs_diff"),
      required<&R::max_fit_q_star_abs_diff_scenario>("max_fit_q_star_abs_diff_scenario"),
      required<&R::max_calibration_ratio_center_abs_diff>("max_calibration_ratio_center_abs_diff"),
      required<&R::max_calibration_ratio_center_abs_diff_scenario>("max_calibration_ratio_center_abs_diff_scenario"),
      required<&R::all_scenarios_converged>("all_scenarios_converged")};
};

// The toy count and the seeds sit between the level and the solver names in this report. In the
// digest made for the same comparison they follow the stability member instead.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignSolverParityReport> {
  using R = kc::MeasurementCombinationCalibrationCampaignSolverParityReport;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignSolverParityReport";
  static constexpr std::array fields = {
      required<&R::schema_version>("schema_version"),
      required<&R::poi>("poi"),
      required<&R::ci_level>("ci_level"),
      count<&R::n_toys>("n_toys"),
      required<&R::seeds>("seeds"),
      required<&R::lhs_solver>("lhs_solver"),
      required<&R::rhs_solver>("rhs_solver"),
      required<&R::stability>("stability"),
      required<&R::baseline>("baseline"),
      entries<&R::scenarios>("scenarios"),
      required<&R::aggregate>("aggregate")};
};

// The largest differences are repeated from the full report without their scenarios. A mismatch of
// the toy generation method is reported by count and by name, because calibrations made by
// different methods are not directly comparable.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignSolverParityDigestSummary> {
  using R = kc::MeasurementCombinationCalibrationCampaignSolverParityDigestSummary;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignSolverParityDigestSummary";
  static constexpr std::array fields = {
      count<&R::n_scenarios>("n_scenarios"),
      required<&R::max_fit_mu_abs_diff>("max_fit_mu_abs_diff"),
      required<&R::max_fit_sigma_rel_diff>("max_fit_sigma_rel_diff"),
      required<&R::max_fit_q_star_abs_diff>("max_fit_q_star_abs_diff"),
      required<&R::max_calibration_ratio_center_abs_diff>("max_calibration_ratio_center_abs_diff"),
      count<&R::n_toy_generation_method_mismatch_scenarios>("n_toy_generation_method_mismatch_scenarios"),
      required<&R::toy_generation_method_mismatch_scenarios>("toy_generation_method_mismatch_scenarios")};
};

// The key calibration_ratio_center_abs_diff is shorter than the one in the full entry,
// mean_sigma_star_to_sigma_ratio_center_abs_diff. A full entry therefore cannot be read as a
// digest entry, even where the numbers correspond.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignSolverParityDigestEntry> {
  using R = kc::MeasurementCombinationCalibrationCampaignSolverParityDigestEntry;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignSolverParityDigestEntry";
  static constexpr std::array fields = {
      required<&R::name>("name"),
      count<&R::n_assignments>("n_assignments"),
      count<&R::fit_gap_rank>("fit_gap_rank"),
      count<&R::calibration_gap_rank>("calibration_gap_rank"),
      required<&R::fit_mu_abs_diff>("fit_mu_abs_diff"),
      required<&R::fit_sigma_rel_diff>("fit_sigma_rel_diff"),
      optional_field<&R::fit_q_star_abs_diff>("fit_q_star_abs_diff"),
      required<&R::calibration_ratio_center_abs_diff>("calibration_ratio_center_abs_diff"),
      required<&R::sigma_star_ge_sigma_fraction_abs_diff>("sigma_star_ge_sigma_fraction_abs_diff"),
      required<&R::bartlett_improves_mean_q_fraction_abs_diff>("bartlett_improves_mean_q_fraction_abs_diff"),
      required<&R::same_toy_generation_method>("same_toy_generation_method"),
      required<&R::label>("label")};
};

// Unlike the digest of the plain scenario comparison this one has two dominant scenarios, one for
// the fit and one for the calibration, and no separate one for q*.
template <>
struct RecordTraits<kc::MeasurementCombinationCalibrationCampaignSolverParityDigest> {
  using R = kc::MeasurementCombinationCalibrationCampaignSolverParityDigest;
  static constexpr std::string_view type_text = "struct MeasurementCombinationCalibrationCampaignSolverParityDigest";
  static constexpr std::array fields = {
      required<&R::schema_version>("schema_version"),
      required<&R::source_schema_version>("source_schema_version"),
      required<&R::poi>("poi"),
      required<&R::ci_level>("ci_level"),
      required<&R::lhs_solver>("lhs_solver"),
      required<&R::rhs_solver>("rhs_solver"),
      required<&R::stability>("stability"),
      count<&R::n_toys>("n_toys"),
      required<&R::seeds>("seeds"),
      required<&R::baseline>("baseline"),
      required<&R::dominant_fit_gap_scenario>("dominant_fit_gap_scenario"),
      required<&R::dominant_calibration_gap_scenario>("dominant_calibration_gap_scenario"),
      required<&R::aggregate>("aggregate"),
      entries<&R::scenarios>("scenarios")};
};

}  // namespace kr::translate::json

namespace kr::combination {

namespace {

using translate::json::Writer;

// The overload is picked from the static type of the member. A string literal would choose the
// bool overload, because a pointer converts to bool by a built-in conversion and to std::string by
// a user-defined one, so pass a std::string.
void put_value(Writer& w, const std::string& v) { w.string(v); }
void put_value(Writer& w, double v) { w.number(v); }
void put_value(Writer& w, bool v) { w.boolean(v); }
// Integer members have to be std::uint64_t to land here. A plain int would be ambiguous between
// the double, bool and unsigned overloads and would not compile.
void put_value(Writer& w, std::uint64_t v) { w.unsigned_integer(v); }
// An empty optional becomes null and not a missing key, because put_member has already written the
// key by the time this runs. The set of keys of a record is thus the same for all its values.
void put_value(Writer& w, const std::optional<double>& v) {
  if (v) {
    w.number(*v);
  } else {
    w.null();
  }
}
// The text counterpart of the optional number above. An empty string is written as a string and
// stays distinct from no value.
void put_value(Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}
// Declared ahead of its body because lists and records call each other: a record writes its lists
// through this template, and the template writes the records that the list holds.
template <class T>
void put_value(Writer& w, const std::vector<T>& items);

// These declarations have to stand above the bodies of the templates below. A call inside a
// template finds ordinary names that are visible at its definition, and argument-dependent lookup
// does not reach into the unnamed namespace. A new record that is used as a member or a list
// element needs a declaration here.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignDigestSummary& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignDigestScenario& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignDigest& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignBriefEntry& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignBriefSummary& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignBrief& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignFamilyReportEntry& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignFamilyReportSummary& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignFamilyReport& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignFamilyMatrixEntry& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignFamilyMatrixSummary& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignFamilyMatrix& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignPortfolioEntry& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignPortfolioSummary& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignPortfolioReport& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignPortfolioStabilityRun& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignPortfolioStabilityPairwiseRelation& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignPortfolioStabilitySummary& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignPortfolioStabilityReport& r);

// The second group serves the solver-parity documents. The assignment comes first since it is
// shared by the entries of both parity reports.
void put_value(Writer& w, const ScenarioErrorOnErrorAssignment& r);
void put_value(Writer& w, const MeasurementCombinationSolverParityBaseline& r);
void put_value(Writer& w, const MeasurementCombinationScenarioSolverParityEntry& r);
void put_value(Writer& w, const MeasurementCombinationScenarioSolverParitySummary& r);
void put_value(Writer& w, const MeasurementCombinationScenarioStudySolverParityReport& r);
void put_value(Writer& w, const MeasurementCombinationScenarioStudySolverParityDigestSummary& r);
void put_value(Writer& w, const MeasurementCombinationScenarioStudySolverParityDigestEntry& r);
void put_value(Writer& w, const MeasurementCombinationScenarioStudySolverParityDigest& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignSolverParityEntry& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignSolverParitySummary& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignSolverParityReport& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignSolverParityDigestSummary& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignSolverParityDigestEntry& r);
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignSolverParityDigest& r);

// While write_report_document_or_cancel writes: whether the cancel flag is polled, and
// whether a cancel was seen (every list then ends at once; the text is dropped).
thread_local bool t_poll_cancel = false;
// Once set it stays set for the rest of the document, so lists that are begun later end at once as
// well. It is thread-local like the polling switch, so a cancelled write on one thread does not
// shorten a document being written on another.
thread_local bool t_cut_short = false;

template <class T>
void put_value(Writer& w, const std::vector<T>& items) {
  w.begin_array();
  // The counter belongs to this one list and starts again at zero for the next, so many short
  // lists do not add up to a poll.
  std::size_t i = 0;
  for (const auto& item : items) {
    // The flag is looked at on items 1024, 2048 and so on, which keeps the poll cheap; a list of
    // 1023 items does not poll. With polling off the first test fails and the counter does not
    // even move. If a cancel is seen on item 1024, that item is not written and the list ends
    // after 1023.
    if (t_poll_cancel && (++i & 1023) == 0 && platform::cancel::cancelled()) t_cut_short = true;
    // A separate test, because the flag may have been set by a list nested in an earlier item or
    // by an earlier list of the document. It is checked whether or not polling is on, which is why
    // the flag must be reset after a cancelled write.
    if (t_cut_short) break;
    put_value(w, item);
  }
  // Reached after a cut as well, so the writer's open and close calls stay balanced and the
  // enclosing objects can be finished normally.
  w.end_array();
}

// Keeps key and value together in the right order. The key is not checked against the field tables
// above, so a misspelt key shows up only when the written document is read back.
template <class T>
void put_member(Writer& w, std::string_view key, const T& value) {
  w.key(key);
  put_value(w, value);
}

// The order of these calls is the order in the output, and it matches the field table of the
// record. Nothing enforces this in the writers, so a new member has to be added to the record, the
// table and the writer.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignDigestSummary& r) {
  w.begin_object();
  put_member(w, "n_scenarios", r.n_scenarios);
  put_member(w, "n_calibration_neutral_scenarios", r.n_calibration_neutral_scenarios);
  put_member(w, "max_fit_sigma_ratio_to_baseline", r.max_fit_sigma_ratio_to_baseline);
  put_member(w, "max_calibration_mean_sigma_star_to_sigma_ratio", r.max_calibration_mean_sigma_star_to_sigma_ratio);
  put_member(w, "near_neutral_calibration_scenarios", r.near_neutral_calibration_scenarios);
  w.end_object();
}

// One such row is written per scenario, thirteen keys in all. The buffer estimate in
// write_report_document assumes that a row stays well under 1 KiB, so think of that estimate when
// adding members.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignDigestScenario& r) {
  w.begin_object();
  put_member(w, "name", r.name);
  put_member(w, "n_assignments", r.n_assignments);
  put_member(w, "fit_rank_by_sigma", r.fit_rank_by_sigma);
  put_member(w, "calibration_rank_by_sigma_ratio", r.calibration_rank_by_sigma_ratio);
  put_member(w, "fit_sigma_ratio_to_baseline", r.fit_sigma_ratio_to_baseline);
  put_member(w, "fit_sigma_delta_from_baseline", r.fit_sigma_delta_from_baseline);
  put_member(w, "fit_interval_width_ratio_to_baseline", r.fit_interval_width_ratio_to_baseline);
  put_member(w, "calibration_mean_sigma_star_to_sigma_ratio_center", r.calibration_mean_sigma_star_to_sigma_ratio_center);
  put_member(w, "calibration_mean_sigma_star_to_sigma_ratio_span", r.calibration_mean_sigma_star_to_sigma_ratio_span);
  put_member(w, "calibration_min_sigma_star_ge_sigma_fraction", r.calibration_min_sigma_star_ge_sigma_fraction);
  put_member(w, "bartlett_improves_mean_q_fraction", r.bartlett_improves_mean_q_fraction);
  put_member(w, "supported_systematics", r.supported_systematics);
  put_member(w, "label", r.label);
  w.end_object();
}

// The rows come last, after the totals. If this record was obtained from read_digest_head, its
// scenarios are empty and would be written as an empty array, while the aggregate would still give
// the stored counts.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignDigest& r) {
  w.begin_object();
  put_member(w, "schema_version", r.schema_version);
  put_member(w, "source_schema_version", r.source_schema_version);
  put_member(w, "poi", r.poi);
  put_member(w, "ci_level", r.ci_level);
  put_member(w, "stability", r.stability);
  put_member(w, "baseline_mu_hat", r.baseline_mu_hat);
  put_member(w, "baseline_sigma", r.baseline_sigma);
  put_member(w, "dominant_fit_scenario", r.dominant_fit_scenario);
  put_member(w, "dominant_calibration_scenario", r.dominant_calibration_scenario);
  put_member(w, "aggregate", r.aggregate);
  put_member(w, "scenarios", r.scenarios);
  w.end_object();
}

// The count is written as stored and not taken from the list beside it, so whoever fills the entry
// has to set both.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignBriefEntry& r) {
  w.begin_object();
  put_member(w, "label", r.label);
  put_member(w, "poi", r.poi);
  put_member(w, "dominant_fit_scenario", r.dominant_fit_scenario);
  put_member(w, "dominant_calibration_scenario", r.dominant_calibration_scenario);
  put_member(w, "max_fit_sigma_ratio_to_baseline", r.max_fit_sigma_ratio_to_baseline);
  put_member(w, "max_calibration_mean_sigma_star_to_sigma_ratio", r.max_calibration_mean_sigma_star_to_sigma_ratio);
  put_member(w, "n_near_neutral_calibration_scenarios", r.n_near_neutral_calibration_scenarios);
  put_member(w, "near_neutral_calibration_scenarios", r.near_neutral_calibration_scenarios);
  w.end_object();
}

// An empty list of labels is written as an empty array, not left out, because the list writer
// emits the brackets even when it has no items.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignBriefSummary& r) {
  w.begin_object();
  put_member(w, "n_artifacts", r.n_artifacts);
  put_member(w, "labels", r.labels);
  put_member(w, "highest_fit_inflation_label", r.highest_fit_inflation_label);
  put_member(w, "highest_calibration_inflation_label", r.highest_calibration_inflation_label);
  put_member(w, "labels_with_near_neutral_calibration", r.labels_with_near_neutral_calibration);
  w.end_object();
}

// When the artifacts have no common parameter, shared_poi appears as null while pois still gives
// the list. This document has neither a scenarios nor a pairwise member, so it is written without
// reserving room.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignBrief& r) {
  w.begin_object();
  put_member(w, "schema_version", r.schema_version);
  put_member(w, "source_schema_version", r.source_schema_version);
  put_member(w, "stability", r.stability);
  put_member(w, "shared_poi", r.shared_poi);
  put_member(w, "pois", r.pois);
  put_member(w, "entries", r.entries);
  put_member(w, "aggregate", r.aggregate);
  w.end_object();
}

// The name of the leading artifact and its value are written as neighbours for the fit and again
// for the calibration. They are separate members and have to be set together by the code that
// fills them.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignFamilyReportEntry& r) {
  w.begin_object();
  put_member(w, "label", r.label);
  put_member(w, "shared_poi", r.shared_poi);
  put_member(w, "pois", r.pois);
  put_member(w, "n_artifacts", r.n_artifacts);
  put_member(w, "artifact_labels", r.artifact_labels);
  put_member(w, "highest_fit_inflation_artifact", r.highest_fit_inflation_artifact);
  put_member(w, "highest_fit_inflation_value", r.highest_fit_inflation_value);
  put_member(w, "highest_calibration_inflation_artifact", r.highest_calibration_inflation_artifact);
  put_member(w, "highest_calibration_inflation_value", r.highest_calibration_inflation_value);
  put_member(w, "labels_with_near_neutral_calibration", r.labels_with_near_neutral_calibration);
  put_member(w, "has_mixed_pois", r.has_mixed_pois);
  w.end_object();
}

// The total of artifacts is written as stored; it is not summed here from the families.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignFamilyReportSummary& r) {
  w.begin_object();
  put_member(w, "n_families", r.n_families);
  put_member(w, "n_total_artifacts", r.n_total_artifacts);
  put_member(w, "family_labels", r.family_labels);
  put_member(w, "family_with_highest_fit_inflation", r.family_with_highest_fit_inflation);
  put_member(w, "family_with_highest_calibration_inflation", r.family_with_highest_calibration_inflation);
  put_member(w, "families_with_mixed_pois", r.families_with_mixed_pois);
  put_member(w, "families_with_near_neutral_calibration", r.families_with_near_neutral_calibration);
  w.end_object();
}

// The families are nested objects written through the list template, which finds the overload for
// their type through the declarations above.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignFamilyReport& r) {
  w.begin_object();
  put_member(w, "schema_version", r.schema_version);
  put_member(w, "source_schema_version", r.source_schema_version);
  put_member(w, "stability", r.stability);
  put_member(w, "shared_poi", r.shared_poi);
  put_member(w, "pois", r.pois);
  put_member(w, "families", r.families);
  put_member(w, "aggregate", r.aggregate);
  w.end_object();
}

// The ranks go out as unsigned integers and the score as a number. The position of a row in the
// array is that of the stored list; the writer does not sort by rank.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignFamilyMatrixEntry& r) {
  w.begin_object();
  put_member(w, "label", r.label);
  put_member(w, "highest_fit_inflation_value", r.highest_fit_inflation_value);
  put_member(w, "highest_calibration_inflation_value", r.highest_calibration_inflation_value);
  put_member(w, "joint_severity_score", r.joint_severity_score);
  put_member(w, "fit_rank", r.fit_rank);
  put_member(w, "calibration_rank", r.calibration_rank);
  put_member(w, "joint_rank", r.joint_rank);
  put_member(w, "n_artifacts", r.n_artifacts);
  put_member(w, "has_mixed_pois", r.has_mixed_pois);
  w.end_object();
}

// The same nine keys as in the field table. This is the object that the estimate of 448 bytes plus
// the two labels refers to; a longer object would only make the reservation too small.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation& r) {
  w.begin_object();
  put_member(w, "lhs", r.lhs);
  put_member(w, "rhs", r.rhs);
  put_member(w, "lhs_fit_minus_rhs", r.lhs_fit_minus_rhs);
  put_member(w, "lhs_calibration_minus_rhs", r.lhs_calibration_minus_rhs);
  put_member(w, "lhs_joint_minus_rhs", r.lhs_joint_minus_rhs);
  put_member(w, "fit_dominance", r.fit_dominance);
  put_member(w, "calibration_dominance", r.calibration_dominance);
  put_member(w, "joint_dominance", r.joint_dominance);
  put_member(w, "same_poi_coverage", r.same_poi_coverage);
  w.end_object();
}

// The three orders are arrays in which position carries the meaning, and the list writer keeps the
// stored sequence.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignFamilyMatrixSummary& r) {
  w.begin_object();
  put_member(w, "n_families", r.n_families);
  put_member(w, "fit_order", r.fit_order);
  put_member(w, "calibration_order", r.calibration_order);
  put_member(w, "joint_order", r.joint_order);
  put_member(w, "family_with_highest_joint_severity", r.family_with_highest_joint_severity);
  put_member(w, "families_with_mixed_pois", r.families_with_mixed_pois);
  w.end_object();
}

// The families are written before the pairwise list. If a cancel is seen while the families are
// being written, the pairwise list is still opened but comes out empty.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignFamilyMatrix& r) {
  w.begin_object();
  put_member(w, "schema_version", r.schema_version);
  put_member(w, "source_schema_version", r.source_schema_version);
  put_member(w, "stability", r.stability);
  put_member(w, "shared_poi", r.shared_poi);
  put_member(w, "pois", r.pois);
  put_member(w, "families", r.families);
  put_member(w, "pairwise", r.pairwise);
  put_member(w, "aggregate", r.aggregate);
  w.end_object();
}

// The three order lists sit inside each entry, so one portfolio may contribute far more text than
// its scalar members suggest. No room is reserved for entries, only for the pairwise list of the
// report.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignPortfolioEntry& r) {
  w.begin_object();
  put_member(w, "label", r.label);
  put_member(w, "shared_poi", r.shared_poi);
  put_member(w, "pois", r.pois);
  put_member(w, "n_families", r.n_families);
  put_member(w, "family_leader", r.family_leader);
  put_member(w, "max_fit_inflation", r.max_fit_inflation);
  put_member(w, "max_calibration_inflation", r.max_calibration_inflation);
  put_member(w, "max_joint_severity", r.max_joint_severity);
  put_member(w, "fit_order", r.fit_order);
  put_member(w, "calibration_order", r.calibration_order);
  put_member(w, "joint_order", r.joint_order);
  put_member(w, "has_mixed_pois", r.has_mixed_pois);
  w.end_object();
}

// A portfolio leads by label here, and the label is repeated as text, so it has to be spelled as
// in portfolio_labels to be found again.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignPortfolioSummary& r) {
  w.begin_object();
  put_member(w, "n_portfolios", r.n_portfolios);
  put_member(w, "portfolio_labels", r.portfolio_labels);
  put_member(w, "portfolio_with_highest_fit_inflation", r.portfolio_with_highest_fit_inflation);
  put_member(w, "portfolio_with_highest_calibration_inflation", r.portfolio_with_highest_calibration_inflation);
  put_member(w, "portfolio_with_highest_joint_severity", r.portfolio_with_highest_joint_severity);
  put_member(w, "portfolios_with_mixed_pois", r.portfolios_with_mixed_pois);
  w.end_object();
}

// The pairwise list is the long one: it relates portfolios two at a time and so tends to outgrow
// the entries. For that reason the report has a form that can be cancelled while it is written.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignPortfolioReport& r) {
  w.begin_object();
  put_member(w, "schema_version", r.schema_version);
  put_member(w, "source_schema_version", r.source_schema_version);
  put_member(w, "stability", r.stability);
  put_member(w, "shared_poi", r.shared_poi);
  put_member(w, "pois", r.pois);
  put_member(w, "entries", r.entries);
  put_member(w, "pairwise", r.pairwise);
  put_member(w, "aggregate", r.aggregate);
  w.end_object();
}

// The orders hold portfolio labels, so a run repeats the label of a portfolio once per order as
// well as in the leader members where it leads.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignPortfolioStabilityRun& r) {
  w.begin_object();
  put_member(w, "label", r.label);
  put_member(w, "shared_poi", r.shared_poi);
  put_member(w, "pois", r.pois);
  put_member(w, "n_portfolios", r.n_portfolios);
  put_member(w, "fit_leader", r.fit_leader);
  put_member(w, "calibration_leader", r.calibration_leader);
  put_member(w, "joint_leader", r.joint_leader);
  put_member(w, "fit_order", r.fit_order);
  put_member(w, "calibration_order", r.calibration_order);
  put_member(w, "joint_order", r.joint_order);
  put_member(w, "has_mixed_pois", r.has_mixed_pois);
  w.end_object();
}

// Eight agreement members follow the two labels. The buffer estimate treats this object like the
// other pairwise relations, through its lhs and rhs members, so these two must keep their names
// and a size() function.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignPortfolioStabilityPairwiseRelation& r) {
  w.begin_object();
  put_member(w, "lhs", r.lhs);
  put_member(w, "rhs", r.rhs);
  put_member(w, "same_poi_coverage", r.same_poi_coverage);
  put_member(w, "same_portfolio_labels", r.same_portfolio_labels);
  put_member(w, "same_fit_leader", r.same_fit_leader);
  put_member(w, "same_calibration_leader", r.same_calibration_leader);
  put_member(w, "same_joint_leader", r.same_joint_leader);
  put_member(w, "same_fit_order", r.same_fit_order);
  put_member(w, "same_calibration_order", r.same_calibration_order);
  put_member(w, "same_joint_order", r.same_joint_order);
  w.end_object();
}

// The run_labels array fixes the names that reference_run and runs_with_mixed_pois refer to. They
// are written as text, with no check that the names occur in it.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignPortfolioStabilitySummary& r) {
  w.begin_object();
  put_member(w, "n_runs", r.n_runs);
  put_member(w, "run_labels", r.run_labels);
  put_member(w, "reference_run", r.reference_run);
  put_member(w, "stable_fit_leader", r.stable_fit_leader);
  put_member(w, "stable_calibration_leader", r.stable_calibration_leader);
  put_member(w, "stable_joint_leader", r.stable_joint_leader);
  put_member(w, "stable_fit_order", r.stable_fit_order);
  put_member(w, "stable_calibration_order", r.stable_calibration_order);
  put_member(w, "stable_joint_order", r.stable_joint_order);
  put_member(w, "runs_with_mixed_pois", r.runs_with_mixed_pois);
  w.end_object();
}

// The runs play the part that families have in the matrix and entries in the portfolio report. The
// remaining outline is the same, including the pairwise list that makes room reservation and
// cancelling worthwhile.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignPortfolioStabilityReport& r) {
  w.begin_object();
  put_member(w, "schema_version", r.schema_version);
  put_member(w, "source_schema_version", r.source_schema_version);
  put_member(w, "stability", r.stability);
  put_member(w, "shared_poi", r.shared_poi);
  put_member(w, "pois", r.pois);
  put_member(w, "runs", r.runs);
  put_member(w, "pairwise", r.pairwise);
  put_member(w, "aggregate", r.aggregate);
  w.end_object();
}

// An assignment is an object with a name and a value, and a list of them is an array rather than
// one object keyed by name. The stored order, and a name given twice, therefore survive writing.
void put_value(Writer& w, const ScenarioErrorOnErrorAssignment& r) {
  w.begin_object();
  put_member(w, "systematic", r.systematic);
  put_member(w, "value", r.value);
  w.end_object();
}

// The q* difference is written as null when it is not set, so a reader can tell no comparison from
// a difference of zero.
void put_value(Writer& w, const MeasurementCombinationSolverParityBaseline& r) {
  w.begin_object();
  put_member(w, "lhs_optimizer_method", r.lhs_optimizer_method);
  put_member(w, "rhs_optimizer_method", r.rhs_optimizer_method);
  put_member(w, "mu_abs_diff", r.mu_abs_diff);
  put_member(w, "sigma_abs_diff", r.sigma_abs_diff);
  put_member(w, "sigma_rel_diff", r.sigma_rel_diff);
  put_member(w, "chi2_abs_diff", r.chi2_abs_diff);
  put_member(w, "q_star_abs_diff", r.q_star_abs_diff);
  w.end_object();
}

// The assignments are written through the list template with the small object above. A scenario
// that names no systematic gives an empty array, which is the case where the sizes of all
// systematics are held fixed.
void put_value(Writer& w, const MeasurementCombinationScenarioSolverParityEntry& r) {
  w.begin_object();
  put_member(w, "name", r.name);
  put_member(w, "assignments", r.assignments);
  put_member(w, "lhs_optimizer_method", r.lhs_optimizer_method);
  put_member(w, "rhs_optimizer_method", r.rhs_optimizer_method);
  put_member(w, "mu_abs_diff", r.mu_abs_diff);
  put_member(w, "sigma_abs_diff", r.sigma_abs_diff);
  put_member(w, "sigma_rel_diff", r.sigma_rel_diff);
  put_member(w, "chi2_abs_diff", r.chi2_abs_diff);
  put_member(w, "q_star_abs_diff", r.q_star_abs_diff);
  put_member(w, "same_supported_systematics", r.same_supported_systematics);
  put_member(w, "lhs_supported_systematics", r.lhs_supported_systematics);
  put_member(w, "rhs_supported_systematics", r.rhs_supported_systematics);
  put_member(w, "lhs_all_perturbative_within_threshold", r.lhs_all_perturbative_within_threshold);
  put_member(w, "rhs_all_perturbative_within_threshold", r.rhs_all_perturbative_within_threshold);
  w.end_object();
}

// The scenario names may be empty strings; they are written as such and not turned into null,
// since they are plain strings and not optionals.
void put_value(Writer& w, const MeasurementCombinationScenarioSolverParitySummary& r) {
  w.begin_object();
  put_member(w, "n_scenarios", r.n_scenarios);
  put_member(w, "max_mu_abs_diff", r.max_mu_abs_diff);
  put_member(w, "max_mu_abs_diff_scenario", r.max_mu_abs_diff_scenario);
  put_member(w, "max_sigma_rel_diff", r.max_sigma_rel_diff);
  put_member(w, "max_sigma_rel_diff_scenario", r.max_sigma_rel_diff_scenario);
  put_member(w, "max_q_star_abs_diff", r.max_q_star_abs_diff);
  put_member(w, "max_q_star_abs_diff_scenario", r.max_q_star_abs_diff_scenario);
  put_member(w, "all_scenarios_converged", r.all_scenarios_converged);
  w.end_object();
}

// The baseline is written as a nested object with the same difference keys as an entry, but
// without name, assignments or the per-side flags.
void put_value(Writer& w, const MeasurementCombinationScenarioStudySolverParityReport& r) {
  w.begin_object();
  put_member(w, "schema_version", r.schema_version);
  put_member(w, "poi", r.poi);
  put_member(w, "ci_level", r.ci_level);
  put_member(w, "lhs_solver", r.lhs_solver);
  put_member(w, "rhs_solver", r.rhs_solver);
  put_member(w, "stability", r.stability);
  put_member(w, "baseline", r.baseline);
  put_member(w, "scenarios", r.scenarios);
  put_member(w, "aggregate", r.aggregate);
  w.end_object();
}

// The counts come before the two lists of names, so the totals can be read without passing the
// lists. Both are taken from the record as they are.
void put_value(Writer& w, const MeasurementCombinationScenarioStudySolverParityDigestSummary& r) {
  w.begin_object();
  put_member(w, "n_scenarios", r.n_scenarios);
  put_member(w, "max_mu_abs_diff", r.max_mu_abs_diff);
  put_member(w, "max_sigma_rel_diff", r.max_sigma_rel_diff);
  put_member(w, "max_q_star_abs_diff", r.max_q_star_abs_diff);
  put_member(w, "n_supported_systematics_mismatch_scenarios", r.n_supported_systematics_mismatch_scenarios);
  put_member(w, "n_perturbative_overlap_failure_scenarios", r.n_perturbative_overlap_failure_scenarios);
  put_member(w, "supported_systematics_mismatch_scenarios", r.supported_systematics_mismatch_scenarios);
  put_member(w, "perturbative_overlap_failure_scenarios", r.perturbative_overlap_failure_scenarios);
  w.end_object();
}

// The rank for q* is written even beside a null difference, so a consumer should look at the
// difference before giving the rank a meaning.
void put_value(Writer& w, const MeasurementCombinationScenarioStudySolverParityDigestEntry& r) {
  w.begin_object();
  put_member(w, "name", r.name);
  put_member(w, "n_assignments", r.n_assignments);
  put_member(w, "mu_gap_rank", r.mu_gap_rank);
  put_member(w, "sigma_gap_rank", r.sigma_gap_rank);
  put_member(w, "q_star_gap_rank", r.q_star_gap_rank);
  put_member(w, "mu_abs_diff", r.mu_abs_diff);
  put_member(w, "sigma_rel_diff", r.sigma_rel_diff);
  put_member(w, "q_star_abs_diff", r.q_star_abs_diff);
  put_member(w, "same_supported_systematics", r.same_supported_systematics);
  put_member(w, "both_perturbative_within_threshold", r.both_perturbative_within_threshold);
  put_member(w, "label", r.label);
  w.end_object();
}

// Three dominant scenarios are named between the baseline and the aggregate. They are labels that
// refer to the name member of the rows written last.
void put_value(Writer& w, const MeasurementCombinationScenarioStudySolverParityDigest& r) {
  w.begin_object();
  put_member(w, "schema_version", r.schema_version);
  put_member(w, "source_schema_version", r.source_schema_version);
  put_member(w, "poi", r.poi);
  put_member(w, "ci_level", r.ci_level);
  put_member(w, "lhs_solver", r.lhs_solver);
  put_member(w, "rhs_solver", r.rhs_solver);
  put_member(w, "stability", r.stability);
  put_member(w, "baseline", r.baseline);
  put_member(w, "dominant_mu_gap_scenario", r.dominant_mu_gap_scenario);
  put_member(w, "dominant_sigma_gap_scenario", r.dominant_sigma_gap_scenario);
  put_member(w, "dominant_q_star_gap_scenario", r.dominant_q_star_gap_scenario);
  put_member(w, "aggregate", r.aggregate);
  put_member(w, "scenarios", r.scenarios);
  w.end_object();
}

// Fit members carry the fit_ prefix in this record because it also holds calibration differences.
// The plain scenario entry uses the same ideas without the prefix, so the two kinds of entry
// cannot be read for one another.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignSolverParityEntry& r) {
  w.begin_object();
  put_member(w, "name", r.name);
  put_member(w, "assignments", r.assignments);
  put_member(w, "lhs_fit_optimizer_method", r.lhs_fit_optimizer_method);
  put_member(w, "rhs_fit_optimizer_method", r.rhs_fit_optimizer_method);
  put_member(w, "fit_mu_abs_diff", r.fit_mu_abs_diff);
  put_member(w, "fit_sigma_abs_diff", r.fit_sigma_abs_diff);
  put_member(w, "fit_sigma_rel_diff", r.fit_sigma_rel_diff);
  put_member(w, "fit_q_star_abs_diff", r.fit_q_star_abs_diff);
  put_member(w, "mean_sigma_star_to_sigma_ratio_center_abs_diff", r.mean_sigma_star_to_sigma_ratio_center_abs_diff);
  put_member(w, "sigma_star_ge_sigma_fraction_abs_diff", r.sigma_star_ge_sigma_fraction_abs_diff);
  put_member(w, "bartlett_improves_mean_q_fraction_abs_diff", r.bartlett_improves_mean_q_fraction_abs_diff);
  put_member(w, "lhs_toy_generation_method", r.lhs_toy_generation_method);
  put_member(w, "rhs_toy_generation_method", r.rhs_toy_generation_method);
  w.end_object();
}

// The convergence flag closes the object. It covers the set of scenarios as a whole; this summary
// does not say which scenario failed.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignSolverParitySummary& r) {
  w.begin_object();
  put_member(w, "n_scenarios", r.n_scenarios);
  put_member(w, "max_fit_mu_abs_diff", r.max_fit_mu_abs_diff);
  put_member(w, "max_fit_mu_abs_diff_scenario", r.max_fit_mu_abs_diff_scenario);
  put_member(w, "max_fit_sigma_rel_diff", r.max_fit_sigma_rel_diff);
  put_member(w, "max_fit_sigma_rel_diff_scenario", r.max_fit_sigma_rel_diff_scenario);
  put_member(w, "max_fit_q_star_abs_diff", r.max_fit_q_star_abs_diff);
  put_member(w, "max_fit_q_star_abs_diff_scenario", r.max_fit_q_star_abs_diff_scenario);
  put_member(w, "max_calibration_ratio_center_abs_diff", r.max_calibration_ratio_center_abs_diff);
  put_member(w, "max_calibration_ratio_center_abs_diff_scenario", r.max_calibration_ratio_center_abs_diff_scenario);
  put_member(w, "all_scenarios_converged", r.all_scenarios_converged);
  w.end_object();
}

// The seeds are written as an array of unsigned integers and not as floating-point numbers, so
// large 64-bit seeds keep all their digits in the text.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignSolverParityReport& r) {
  w.begin_object();
  put_member(w, "schema_version", r.schema_version);
  put_member(w, "poi", r.poi);
  put_member(w, "ci_level", r.ci_level);
  put_member(w, "n_toys", r.n_toys);
  put_member(w, "seeds", r.seeds);
  put_member(w, "lhs_solver", r.lhs_solver);
  put_member(w, "rhs_solver", r.rhs_solver);
  put_member(w, "stability", r.stability);
  put_member(w, "baseline", r.baseline);
  put_member(w, "scenarios", r.scenarios);
  put_member(w, "aggregate", r.aggregate);
  w.end_object();
}

// Seven members, with the list of mismatching scenarios last. When the two solvers used the same
// method throughout, a count of 0 goes with an empty array.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignSolverParityDigestSummary& r) {
  w.begin_object();
  put_member(w, "n_scenarios", r.n_scenarios);
  put_member(w, "max_fit_mu_abs_diff", r.max_fit_mu_abs_diff);
  put_member(w, "max_fit_sigma_rel_diff", r.max_fit_sigma_rel_diff);
  put_member(w, "max_fit_q_star_abs_diff", r.max_fit_q_star_abs_diff);
  put_member(w, "max_calibration_ratio_center_abs_diff", r.max_calibration_ratio_center_abs_diff);
  put_member(w, "n_toy_generation_method_mismatch_scenarios", r.n_toy_generation_method_mismatch_scenarios);
  put_member(w, "toy_generation_method_mismatch_scenarios", r.toy_generation_method_mismatch_scenarios);
  w.end_object();
}

// The digest replaces the two toy generation methods of the full entry with one flag. To learn
// which methods differed, the full report is needed.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignSolverParityDigestEntry& r) {
  w.begin_object();
  put_member(w, "name", r.name);
  put_member(w, "n_assignments", r.n_assignments);
  put_member(w, "fit_gap_rank", r.fit_gap_rank);
  put_member(w, "calibration_gap_rank", r.calibration_gap_rank);
  put_member(w, "fit_mu_abs_diff", r.fit_mu_abs_diff);
  put_member(w, "fit_sigma_rel_diff", r.fit_sigma_rel_diff);
  put_member(w, "fit_q_star_abs_diff", r.fit_q_star_abs_diff);
  put_member(w, "calibration_ratio_center_abs_diff", r.calibration_ratio_center_abs_diff);
  put_member(w, "sigma_star_ge_sigma_fraction_abs_diff", r.sigma_star_ge_sigma_fraction_abs_diff);
  put_member(w, "bartlett_improves_mean_q_fraction_abs_diff", r.bartlett_improves_mean_q_fraction_abs_diff);
  put_member(w, "same_toy_generation_method", r.same_toy_generation_method);
  put_member(w, "label", r.label);
  w.end_object();
}

// The toy count and the seeds are written after the stability text, as in the field table of this
// digest, and not in the position that they have in the full parity report.
void put_value(Writer& w, const MeasurementCombinationCalibrationCampaignSolverParityDigest& r) {
  w.begin_object();
  put_member(w, "schema_version", r.schema_version);
  put_member(w, "source_schema_version", r.source_schema_version);
  put_member(w, "poi", r.poi);
  put_member(w, "ci_level", r.ci_level);
  put_member(w, "lhs_solver", r.lhs_solver);
  put_member(w, "rhs_solver", r.rhs_solver);
  put_member(w, "stability", r.stability);
  put_member(w, "n_toys", r.n_toys);
  put_member(w, "seeds", r.seeds);
  put_member(w, "baseline", r.baseline);
  put_member(w, "dominant_fit_gap_scenario", r.dominant_fit_gap_scenario);
  put_member(w, "dominant_calibration_gap_scenario", r.dominant_calibration_gap_scenario);
  put_member(w, "aggregate", r.aggregate);
  put_member(w, "scenarios", r.scenarios);
  w.end_object();
}
}  // namespace

// The common reader for the report types, where the field table of T does the work. Both source
// settings must be made before read_value starts, since they govern how the numbers are read and
// described. The text is only viewed, so it has to stay alive until the call returns.
template <class T>
translate::json::ReadResult<T> read_report_document(std::string_view text) {
  translate::json::TextSource s(text);
  // The counterpart of set_non_finite_text in the writer. Without it a document written here that
  // contains an infinite or undefined number could not be read back.
  s.accept_non_finite_text();
  s.describe_floats_as_written();
  // Value-initialization gives optional members an empty state and lists no elements before
  // reading. Lists are filled by appending, so they must start out empty.
  T out{};
  // The call to finish is made only if the record itself was read. A failure of either step ends
  // in the same error path, and the partly filled record is dropped, so the caller gets a complete
  // record or an error.
  if (!read_value(s, out) || !s.finish()) return std::unexpected(s.take_error());
  return out;
}

// Works for the report types with embedded fits; the rest of the document is read in full. The
// scratch record lives on this stack frame and is shared by the baseline and all scenarios, so one
// fit's worth of diagnostics is held at a time.
template <class T>
translate::json::ReadResult<T> read_stored_report_lean(std::string_view text) {
  MeasurementCombinationResult scratch;
  // The guard sets the pointer for the length of this call and clears it on every way out,
  // including an exception. It is declared after the scratch and so is destroyed before it, which
  // means the pointer does not outlive the record. It resets to null, not to an earlier value, so
  // lean reads must not be nested.
  struct Lean {
    explicit Lean(MeasurementCombinationResult* fit) { translate::json::t_lean_fit = fit; }
    ~Lean() { translate::json::t_lean_fit = nullptr; }
  } lean(&scratch);
  // The ordinary reader is used unchanged; the fit readers notice the mode by themselves. The
  // returned value is built before the guard is destroyed, and it holds nothing that refers to the
  // scratch, since take_lean copies or swaps values out.
  return read_report_document<T>(text);
}

// Gives the digest with everything but its rows. The scenarios list comes back empty, so use
// aggregate.n_scenarios for the number and not the size of the list. The rows are still parsed, so
// an invalid row makes this call fail.
translate::json::ReadResult<MeasurementCombinationCalibrationCampaignDigest> read_digest_head(std::string_view text) {
  struct HeadOnly {
    // Set and cleared by a guard for the same reason as the lean pointer: if the flag remained set
    // after a failed read, the next full read of a digest on this thread would lose its rows
    // without an error.
    HeadOnly() { translate::json::t_check_digest_rows_only = true; }
    ~HeadOnly() { translate::json::t_check_digest_rows_only = false; }
  } head_only;
  return read_report_document<MeasurementCombinationCalibrationCampaignDigest>(text);
}

// Builds the whole document in memory and returns it. The two size tests are made at compile time
// from the member names scenarios and pairwise, so a record with neither, such as the brief,
// reserves nothing and the code for the missing member is not compiled.
template <class T>
std::string write_report_document(const T& record) {
  Writer w(true);
  // Has to be set before the first value is written. It lets a non-finite number pass into the
  // document in a form that read_report_document is set to accept.
  w.set_non_finite_text(true);
  // A document with one entry per scenario writes well under 1 KiB per entry, a pairwise
  // relation well under 448 bytes besides its two labels; room for that up front spares the
  // copies of a growing buffer (gigabytes for the pairwise lists of thousands of entries;
  // pages never written are never touched).
  if constexpr (requires { record.scenarios.size(); }) w.reserve(4096 + 1024 * record.scenarios.size());
  // The labels are added one by one because their length is free, while the rest of a relation has
  // a bounded size. Two relations with labels of 10 and 12 and of 5 and 5 bytes give 4096 + 470 +
  // 458 = 5024 bytes. The sum costs one pass over the list, little beside writing it.
  if constexpr (requires { record.pairwise.size(); }) {
    std::size_t bytes = 4096;
    for (const auto& rel : record.pairwise) bytes += 448 + rel.lhs.size() + rel.rhs.size();
    w.reserve(bytes);
  }
  // Overload resolution starts the recursion here: the record's writer calls put_member, which
  // calls put_value for the member, down to the plain values.
  put_value(w, record);
  return w.take();
}

// The same document as write_report_document gives, but the write can be stopped from outside. On
// an error the text argument has been overwritten with a shortened document and must not be used.
template <class T>
Result<void> write_report_document_or_cancel(const T& record, std::string& text) {
  // Polling is on for this call alone, so the plain writer does not react to a cancel. The
  // destructor also clears t_cut_short: were it left set, the next document written on this thread
  // would have its lists cut short even with polling off.
  struct Polling {
    Polling() { t_poll_cancel = true; }
    ~Polling() {
      t_poll_cancel = false;
      t_cut_short = false;
    }
  } polling;
  // A cut write still returns normally with balanced brackets, so nothing in the text tells that
  // it is incomplete. The flag is the only sign of it.
  text = write_report_document(record);
  // The flag is tested while the guard is still alive, before its destructor resets it. A cancel
  // that arrives after the last poll is not seen here, and the finished document is returned as a
  // success.
  if (t_cut_short) return fail(platform::cancel::cancelled_error());
  return {};
}

// The templates are defined in this source file, so a type can be used elsewhere only if it is
// instantiated here; another type would fail at link time. The two stored reports are instantiated
// for reading but not for writing.
template translate::json::ReadResult<MeasurementCombinationCalibrationCampaignReport> read_report_document(std::string_view);
template translate::json::ReadResult<MeasurementCombinationScenarioStudyReport> read_report_document(std::string_view);
// The lean reader is instantiated for the two records that contain embedded fits. For a record
// without a fit field it would give the same result as the ordinary reader.
template translate::json::ReadResult<MeasurementCombinationCalibrationCampaignReport> read_stored_report_lean(
    std::string_view);
template translate::json::ReadResult<MeasurementCombinationScenarioStudyReport> read_stored_report_lean(
    std::string_view);
// Spells out the reader and the writer together, so a document type listed below can be both
// written and read back. The macro is undefined after the list to keep its name out of the code
// that follows.
#define KR_REPORT_DOCUMENT(T)                                                               \
  template translate::json::ReadResult<T> read_report_document<T>(std::string_view text); \
  template std::string write_report_document<T>(const T& record);

// A new document needs a line in this list besides its field table and its writer. Nested records
// such as entries and summaries need none, since they are reached through the document that holds
// them.
KR_REPORT_DOCUMENT(MeasurementCombinationCalibrationCampaignDigest)
KR_REPORT_DOCUMENT(MeasurementCombinationCalibrationCampaignBrief)
KR_REPORT_DOCUMENT(MeasurementCombinationCalibrationCampaignFamilyReport)
KR_REPORT_DOCUMENT(MeasurementCombinationCalibrationCampaignFamilyMatrix)
KR_REPORT_DOCUMENT(MeasurementCombinationCalibrationCampaignPortfolioReport)
KR_REPORT_DOCUMENT(MeasurementCombinationCalibrationCampaignPortfolioStabilityReport)
KR_REPORT_DOCUMENT(MeasurementCombinationScenarioStudySolverParityReport)
KR_REPORT_DOCUMENT(MeasurementCombinationScenarioStudySolverParityDigest)
KR_REPORT_DOCUMENT(MeasurementCombinationCalibrationCampaignSolverParityReport)
KR_REPORT_DOCUMENT(MeasurementCombinationCalibrationCampaignSolverParityDigest)

#undef KR_REPORT_DOCUMENT

template Result<void> write_report_document_or_cancel(const MeasurementCombinationCalibrationCampaignFamilyMatrix&,
                                                      std::string&);
// The form that can be cancelled exists for the three documents with a pairwise list, whose length
// makes the write slow enough to be worth stopping. Another document needs its own instantiation
// here, and it will notice a cancel only if one of its lists reaches 1024 items.
template Result<void> write_report_document_or_cancel(const MeasurementCombinationCalibrationCampaignPortfolioReport&,
                                                      std::string&);
template Result<void> write_report_document_or_cancel(
    const MeasurementCombinationCalibrationCampaignPortfolioStabilityReport&, std::string&);

}  // namespace kr::combination
