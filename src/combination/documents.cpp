/*
 * Maps the records of a combination to and from their documents. Two descriptions per record make
 * this work: a RecordTraits field table that drives reading, and a put overload that drives
 * writing, with keys spelled alike and in the same order. read_combination_document sets up a
 * TextSource, fills a record through its table and demands that the text ends there, while
 * write_combination_document runs put on a Writer and takes its text. Nested records go through
 * their own table and overload. The manifest has a separate validate step for its content, and
 * explicit instantiations at the end make the two templates linkable from elsewhere.
 */
#include "combination/documents.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "combination/record_fields.hpp"
#include "translate/json/reader.hpp"
#include "translate/simplified/validate.hpp"
#include "unbinned/spec/yaml_document.hpp"
#include "translate/json/writer.hpp"

namespace kr::translate::json {

namespace {

namespace kc = kr::combination;

using combination_fields::usize_field;

}  // namespace

// These specialisations must be declared before anything instantiates reading for their record, so
// they stand ahead of the read functions, and the tables of nested records stand above the tables
// that use them.
template <>
struct RecordTraits<kc::MeasurementInput> {
  static constexpr std::string_view type_text = "struct MeasurementInput";
  // The element type of the array is deduced, which compiles only if all initializers have one
  // type. Every helper used in such a table (required, defaulted, optional_field, usize_field)
  // therefore has to return the same descriptor type.
  static constexpr std::array fields = {required<&kc::MeasurementInput::name>("name"),
                                        required<&kc::MeasurementInput::value>("value")};
};

template <>
struct RecordTraits<kc::SystematicSource> {
  static constexpr std::string_view type_text = "struct SystematicSource";
  // The last two fields are defaulted: the record is value-initialized before reading, so a field
  // the reader leaves alone keeps its member's initial value. The order of the entries matches the
  // order in which put writes the keys.
  static constexpr std::array fields = {
      required<&kc::SystematicSource::name>("name"), required<&kc::SystematicSource::magnitudes>("magnitudes"),
      required<&kc::SystematicSource::corr>("corr"),
      defaulted<&kc::SystematicSource::error_on_error>("error_on_error"),
      defaulted<&kc::SystematicSource::aux_mean>("aux_mean")};
};

template <>
struct RecordTraits<kc::MeasurementCombinationSpec> {
  static constexpr std::string_view type_text = "struct MeasurementCombinationSpec";
  // Here poi is required, unlike in the manifest, where it is defaulted. systematics is defaulted,
  // so a specification with none can be described by its measurements and stat_covariance alone.
  static constexpr std::array fields = {
      required<&kc::MeasurementCombinationSpec::schema_version>("schema_version"),
      required<&kc::MeasurementCombinationSpec::poi>("poi"),
      required<&kc::MeasurementCombinationSpec::measurements>("measurements"),
      required<&kc::MeasurementCombinationSpec::stat_covariance>("stat_covariance"),
      defaulted<&kc::MeasurementCombinationSpec::systematics>("systematics")};
};

template <>
struct RecordTraits<kc::MeasurementCombinationManifest> {
  static constexpr std::string_view type_text = "struct MeasurementCombinationManifest";
  // poi keeps the record's initial "mu" when the reader does not set it. The two optional tables
  // are std::optional members, so "not given" stays distinct from "given but blank", a difference
  // that validate relies on.
  static constexpr std::array fields = {
      required<&kc::MeasurementCombinationManifest::schema_version>("schema_version"),
      defaulted<&kc::MeasurementCombinationManifest::poi>("poi"),
      required<&kc::MeasurementCombinationManifest::measurements_table>("measurements_table"),
      required<&kc::MeasurementCombinationManifest::stat_covariance_table>("stat_covariance_table"),
      optional_field<&kc::MeasurementCombinationManifest::systematics_table>("systematics_table"),
      optional_field<&kc::MeasurementCombinationManifest::correlations_table>("correlations_table")};
};

template <>
struct RecordTraits<kc::ConfidenceInterval> {
  static constexpr std::string_view type_text = "struct ConfidenceInterval";
  static constexpr std::array fields = {
      required<&kc::ConfidenceInterval::ci_level>("ci_level"), required<&kc::ConfidenceInterval::lower>("lower"),
      required<&kc::ConfidenceInterval::upper>("upper"), required<&kc::ConfidenceInterval::sigma>("sigma")};
};

template <>
struct RecordTraits<kc::GoodnessOfFit> {
  static constexpr std::string_view type_text = "struct GoodnessOfFit";
  // df goes through usize_field and is written with unsigned_integer; the counts in the other
  // records follow the same pairing. A new count needs both sides changed together.
  static constexpr std::array fields = {
      required<&kc::GoodnessOfFit::chi2>("chi2"), usize_field<&kc::GoodnessOfFit::df>("df"),
      optional_field<&kc::GoodnessOfFit::p_value>("p_value"), required<&kc::GoodnessOfFit::method>("method")};
};

template <>
struct RecordTraits<kc::OptimizerDiagnostics> {
  static constexpr std::string_view type_text = "struct OptimizerDiagnostics";
  static constexpr std::array fields = {required<&kc::OptimizerDiagnostics::method>("method"),
                                        usize_field<&kc::OptimizerDiagnostics::n_iter>("n_iter"),
                                        usize_field<&kc::OptimizerDiagnostics::n_fev>("n_fev"),
                                        usize_field<&kc::OptimizerDiagnostics::n_gev>("n_gev"),
                                        required<&kc::OptimizerDiagnostics::message>("message")};
};

template <>
struct RecordTraits<kc::PerturbativeValidityDiagnostics> {
  static constexpr std::string_view type_text = "struct PerturbativeValidityDiagnostics";
  static constexpr std::array fields = {
      required<&kc::PerturbativeValidityDiagnostics::threshold>("threshold"),
      required<&kc::PerturbativeValidityDiagnostics::systematic_names>("systematic_names"),
      required<&kc::PerturbativeValidityDiagnostics::condition_values>("condition_values"),
      required<&kc::PerturbativeValidityDiagnostics::within_threshold>("within_threshold")};
};

template <>
struct RecordTraits<kc::BartlettDiagnostics> {
  using B = kc::BartlettDiagnostics;
  static constexpr std::string_view type_text = "struct BartlettDiagnostics";
  // The optional fields hold values that may be absent from a result, so a reader of the record
  // must test them before use. The names, flags and lists that are required have to be present
  // even when supported is false.
  static constexpr std::array fields = {
      required<&B::supported>("supported"),
      required<&B::method>("method"),
      optional_field<&B::unsupported_reason>("unsupported_reason"),
      required<&B::supported_systematics>("supported_systematics"),
      optional_field<&B::b_mu_theta>("b_mu_theta"),
      optional_field<&B::b_tilde_theta>("b_tilde_theta"),
      optional_field<&B::b_mu>("b_mu"),
      optional_field<&B::b_q>("b_q"),
      optional_field<&B::w_mu_scale>("w_mu_scale"),
      optional_field<&B::q_scale>("q_scale"),
      optional_field<&B::q_star>("q_star"),
      optional_field<&B::p_value_star>("p_value_star"),
      optional_field<&B::sigma_scale>("sigma_scale"),
      optional_field<&B::sigma_star>("sigma_star"),
      required<&B::sigma2_unbiased_estimates>("sigma2_unbiased_estimates")};
};

template <>
struct RecordTraits<kc::ResearchDiagnostics> {
  using D = kc::ResearchDiagnostics;
  static constexpr std::string_view type_text = "struct ResearchDiagnostics";
  // requested_solver and effective_solver are optional strings, yet they are listed as defaulted
  // and not as optional_field. This goes with the flag that put passes for them, so change the two
  // places together.
  static constexpr std::array fields = {
      required<&D::input_schema_version>("input_schema_version"),
      usize_field<&D::n_measurements>("n_measurements"),
      usize_field<&D::n_systematics>("n_systematics"),
      required<&D::requested_error_on_error>("requested_error_on_error"),
      required<&D::supports_error_on_error>("supports_error_on_error"),
      defaulted<&D::requested_solver>("requested_solver"),
      defaulted<&D::effective_solver>("effective_solver"),
      required<&D::corr_regularization_deltas>("corr_regularization_deltas"),
      required<&D::profiled_variance_scales>("profiled_variance_scales"),
      required<&D::theta_l2_norms>("theta_l2_norms"),
      required<&D::perturbative_validity>("perturbative_validity"),
      required<&D::bartlett>("bartlett")};
};

template <>
struct RecordTraits<kc::MeasurementCombinationResult> {
  using R = kc::MeasurementCombinationResult;
  static constexpr std::string_view type_text = "struct MeasurementCombinationResult";
  // confidence_interval, goodness_of_fit, optimizer and diagnostics are records themselves, and
  // diagnostics nests two more. All of them are required, so a result document without one of
  // these objects is refused as a whole.
  static constexpr std::array fields = {
      required<&R::schema_version>("schema_version"), required<&R::poi>("poi"),
      required<&R::mu_hat>("mu_hat"), required<&R::confidence_interval>("confidence_interval"),
      required<&R::goodness_of_fit>("goodness_of_fit"), required<&R::converged>("converged"),
      required<&R::stability>("stability"), required<&R::optimizer>("optimizer"),
      required<&R::diagnostics>("diagnostics")};
};

}  // namespace kr::translate::json

namespace kr::combination {

namespace {

using translate::json::Writer;

// The put overloads below are ordinary functions that call each other, so one for a nested record
// must be declared above the one that uses it.
void put(Writer& w, const MeasurementInput& m) {
  w.begin_object();
  w.key("name");
  w.string(m.name);
  w.key("value");
  w.number(m.value);
  w.end_object();
}

// Rows are written as they are, with no check that they have equal length or form a square. For
// example {{4, 1}, {1, 9}} becomes an array holding two arrays of two numbers, and no rows at all
// give an empty array.
void put_rows(Writer& w, const Rows& rows) {
  w.begin_array();
  for (const auto& row : rows) w.numbers(row);
  w.end_array();
}

void put_strings(Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

void put(Writer& w, const SystematicSource& s) {
  w.begin_object();
  w.key("name");
  w.string(s.name);
  w.key("magnitudes");
  w.numbers(s.magnitudes);
  w.key("corr");
  put_rows(w, s.corr);
  // This and aux_mean are written even at their default values, so a document that left them out
  // gains both keys after being read and written again.
  w.key("error_on_error");
  w.number(s.error_on_error);
  w.key("aux_mean");
  w.number(s.aux_mean);
  w.end_object();
}

void put(Writer& w, const MeasurementCombinationSpec& spec) {
  w.begin_object();
  w.key("schema_version");
  w.string(spec.schema_version);
  w.key("poi");
  w.string(spec.poi);
  w.key("measurements");
  w.begin_array();
  for (const auto& m : spec.measurements) put(w, m);
  w.end_array();
  w.key("stat_covariance");
  put_rows(w, spec.stat_covariance);
  // The key is written for an empty list too, and the loop then adds nothing between the brackets.
  w.key("systematics");
  w.begin_array();
  for (const auto& s : spec.systematics) put(w, s);
  w.end_array();
  w.end_object();
}

void put(Writer& w, const MeasurementCombinationManifest& m) {
  w.begin_object();
  w.key("schema_version");
  w.string(m.schema_version);
  w.key("poi");
  w.string(m.poi);
  w.key("measurements_table");
  w.string(m.measurements_table);
  w.key("stat_covariance_table");
  w.string(m.stat_covariance_table);
  // The optional_ calls take the key as an argument, so no w.key call may come before them. The
  // flag is false here and for unsupported_reason, the strings whose table entries are
  // optional_field.
  w.optional_string("systematics_table", m.systematics_table, false);
  w.optional_string("correlations_table", m.correlations_table, false);
  w.end_object();
}

void put(Writer& w, const ConfidenceInterval& ci) {
  w.begin_object();
  w.key("ci_level");
  w.number(ci.ci_level);
  w.key("lower");
  w.number(ci.lower);
  w.key("upper");
  w.number(ci.upper);
  w.key("sigma");
  w.number(ci.sigma);
  w.end_object();
}

void put(Writer& w, const GoodnessOfFit& g) {
  w.begin_object();
  w.key("chi2");
  w.number(g.chi2);
  w.key("df");
  w.unsigned_integer(g.df);
  // The optional is handed over whole instead of being dereferenced, which keeps an absent p_value
  // from being read as a number.
  w.optional_number("p_value", g.p_value);
  w.key("method");
  w.string(g.method);
  w.end_object();
}

void put(Writer& w, const OptimizerDiagnostics& o) {
  w.begin_object();
  w.key("method");
  w.string(o.method);
  w.key("n_iter");
  w.unsigned_integer(o.n_iter);
  w.key("n_fev");
  w.unsigned_integer(o.n_fev);
  w.key("n_gev");
  w.unsigned_integer(o.n_gev);
  w.key("message");
  w.string(o.message);
  w.end_object();
}

void put(Writer& w, const PerturbativeValidityDiagnostics& p) {
  w.begin_object();
  w.key("threshold");
  w.number(p.threshold);
  w.key("systematic_names");
  put_strings(w, p.systematic_names);
  w.key("condition_values");
  w.numbers(p.condition_values);
  w.key("within_threshold");
  w.begin_array();
  // The flags are emitted one by one through boolean, because the list calls above handle only
  // strings and numbers.
  for (bool b : p.within_threshold) w.boolean(b);
  w.end_array();
  w.end_object();
}

void put(Writer& w, const BartlettDiagnostics& b) {
  w.begin_object();
  w.key("supported");
  w.boolean(b.supported);
  w.key("method");
  w.string(b.method);
  w.optional_string("unsupported_reason", b.unsupported_reason, false);
  w.key("supported_systematics");
  put_strings(w, b.supported_systematics);
  w.optional_number("b_mu_theta", b.b_mu_theta);
  w.optional_number("b_tilde_theta", b.b_tilde_theta);
  w.optional_number("b_mu", b.b_mu);
  w.optional_number("b_q", b.b_q);
  w.optional_number("w_mu_scale", b.w_mu_scale);
  w.optional_number("q_scale", b.q_scale);
  w.optional_number("q_star", b.q_star);
  w.optional_number("p_value_star", b.p_value_star);
  w.optional_number("sigma_scale", b.sigma_scale);
  w.optional_number("sigma_star", b.sigma_star);
  w.key("sigma2_unbiased_estimates");
  w.numbers(b.sigma2_unbiased_estimates);
  w.end_object();
}

void put(Writer& w, const ResearchDiagnostics& d) {
  w.begin_object();
  w.key("input_schema_version");
  w.string(d.input_schema_version);
  w.key("n_measurements");
  w.unsigned_integer(d.n_measurements);
  w.key("n_systematics");
  w.unsigned_integer(d.n_systematics);
  w.key("requested_error_on_error");
  w.boolean(d.requested_error_on_error);
  w.key("supports_error_on_error");
  w.boolean(d.supports_error_on_error);
  // The two solver names pass true where the other optional strings pass false, in step with their
  // defaulted entries in the field table.
  w.optional_string("requested_solver", d.requested_solver, true);
  w.optional_string("effective_solver", d.effective_solver, true);
  w.key("corr_regularization_deltas");
  w.numbers(d.corr_regularization_deltas);
  w.key("profiled_variance_scales");
  w.numbers(d.profiled_variance_scales);
  w.key("theta_l2_norms");
  w.numbers(d.theta_l2_norms);
  w.key("perturbative_validity");
  // This resolves to the overload for the nested record, which opens and closes its own object.
  // The key must already be written, as put never writes a key for the value as a whole.
  put(w, d.perturbative_validity);
  w.key("bartlett");
  put(w, d.bartlett);
  w.end_object();
}

void put(Writer& w, const MeasurementCombinationResult& r) {
  w.begin_object();
  w.key("schema_version");
  w.string(r.schema_version);
  w.key("poi");
  w.string(r.poi);
  w.key("mu_hat");
  w.number(r.mu_hat);
  w.key("confidence_interval");
  put(w, r.confidence_interval);
  w.key("goodness_of_fit");
  put(w, r.goodness_of_fit);
  w.key("converged");
  w.boolean(r.converged);
  w.key("stability");
  w.string(r.stability);
  w.key("optimizer");
  put(w, r.optimizer);
  w.key("diagnostics");
  put(w, r.diagnostics);
  w.end_object();
}

}  // namespace

// Checks run in a fixed order and the first failure is the one reported. read_combination_document
// does not itself call this, so checking the content is a step of its own after reading.
Result<void> MeasurementCombinationManifest::validate() const {
  using translate::simplified::is_blank;
  using translate::simplified::trim_white_space;
  auto invalid = [](std::string m) { return fail(Error::validation(std::move(m))); };
  // Trimming applies only to the comparison: a schema_version with white space around the right
  // text passes, and the stored string keeps that white space.
  if (trim_white_space(schema_version) != kManifestSchema) {
    return invalid(std::string("schema_version must be '") + kManifestSchema + "'");
  }
  if (is_blank(poi)) return invalid("poi must be non-empty");
  if (is_blank(measurements_table)) return invalid("measurements_table must be non-empty");
  if (is_blank(stat_covariance_table)) return invalid("stat_covariance_table must be non-empty");
  // An absent table passes, while one that is present but blank is refused. The presence test must
  // come first, since dereferencing an empty optional is undefined. The two optional tables are
  // checked independently of each other.
  if (systematics_table && is_blank(*systematics_table)) {
    return invalid("systematics_table must be non-empty when provided");
  }
  if (correlations_table && is_blank(*correlations_table)) {
    return invalid("correlations_table must be non-empty when provided");
  }
  return {};
}

template <class T>
translate::json::ReadResult<T> read_combination_document(std::string_view text) {
  translate::json::TextSource s(text);
  // Both settings belong to the source and must be made before read_value, which consumes the text
  // under them.
  s.accept_non_finite_text();
  s.describe_floats_as_written();
  T out{};
  // finish runs only after a successful read, so the error taken is the one from the first step
  // that failed. A partly filled record is dropped with it.
  if (!read_value(s, out) || !s.finish()) return std::unexpected(s.take_error());
  return out;
}

// Leaves the source's settings alone, so the caller must have made the two calls of
// read_combination_document on it for the same float rules to hold. finish is not called, since
// the enclosing document goes on after this value. On false, the error remains in the source for
// the caller to take, and out may be partly filled.
bool read_nested_result(translate::json::TextSource& s, MeasurementCombinationResult& out) {
  return read_value(s, out);
}

translate::json::ReadResult<MeasurementCombinationManifest> read_manifest_yaml(std::string_view text) {
  return unbinned::spec::read_yaml_document<MeasurementCombinationManifest>(text);
}

// Gives other code access to put, which is local to this translation unit. The caller's Writer
// must be ready for a value, with the key already written inside an object, and must have its
// non-finite setting made beforehand.
void write_result_value(Writer& w, const MeasurementCombinationResult& result) { put(w, result); }

// The put overloads have to be declared above this template: they sit in an unnamed namespace,
// which argument-dependent lookup does not search, so only ordinary lookup from here finds them.
template <class T>
std::string write_combination_document(const T& record) {
  Writer w(true);
  // Must precede put, because the numbers are turned into text while the record is walked.
  w.set_non_finite_text(true);
  put(w, record);
  return w.take();
}

// The header declares both templates without bodies, so other translation units can link only
// against the types instantiated here.
#define KR_COMBINATION_DOCUMENT(T)                                                            \
  template translate::json::ReadResult<T> read_combination_document<T>(std::string_view text); \
  template std::string write_combination_document<T>(const T& record);

// A new record needs three things: a RecordTraits table, a put overload and a line in this list.
// Without the line, its use elsewhere compiles but fails to link.
KR_COMBINATION_DOCUMENT(MeasurementInput)
KR_COMBINATION_DOCUMENT(SystematicSource)
KR_COMBINATION_DOCUMENT(MeasurementCombinationSpec)
KR_COMBINATION_DOCUMENT(MeasurementCombinationManifest)
KR_COMBINATION_DOCUMENT(ConfidenceInterval)
KR_COMBINATION_DOCUMENT(GoodnessOfFit)
KR_COMBINATION_DOCUMENT(OptimizerDiagnostics)
KR_COMBINATION_DOCUMENT(PerturbativeValidityDiagnostics)
KR_COMBINATION_DOCUMENT(BartlettDiagnostics)
KR_COMBINATION_DOCUMENT(ResearchDiagnostics)
KR_COMBINATION_DOCUMENT(MeasurementCombinationResult)

#undef KR_COMBINATION_DOCUMENT

}  // namespace kr::combination
