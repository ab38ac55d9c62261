/*
 * Maps the design documents to and from JSON, driven by one compile-time table per record that
 * pairs JSON keys with members. On reading, read_json hands the text to the shared JSON reader,
 * which reaches the tables through the RecordTraits specialization further down. On writing,
 * write_json walks the same tables itself through the write_value and write_field overloads, so a
 * changed key or field order takes effect in both directions at once. The two entry points are
 * templates defined here and not in their header, so callers can link only against the explicit
 * instantiations at the end.
 */
#include "design/io.hpp"

#include <array>
#include <cstddef>
#include <tuple>

#include "translate/json/reader.hpp"
#include "translate/json/writer.hpp"

namespace kr::design {

namespace json = kr::translate::json;

// Goes through json::Usize, so a replicate count accepts exactly what the reader accepts for that
// type. The result is stored only after a successful read; on failure out keeps its old value and
// the caller sees false.
bool read_value(json::TextSource& s, ReplicateCount& out) {
  json::Usize v;
  if (!json::read_value(s, v)) return false;
  out.value = v.value;
  return true;
}
// The same conversion for a value the reader already holds as Content instead of raw text. Keep it
// in step with the overload above, or the same count could be accepted on one path and refused on
// the other.
bool read_value(json::ContentContext& c, const json::Content& v, ReplicateCount& out) {
  json::Usize u;
  if (!json::read_value(c, v, u)) return false;
  out.value = u.value;
  return true;
}

namespace {

// One declaration per record serves reading and writing: its type text, whether it
// refuses unknown keys, and its fields in declared order.
template <auto M>
struct Req {
  // The JSON key, a view of a string literal in the tables below, so it never dangles. The member
  // itself is not stored: it is the template argument M, which is why entries of one table have
  // different types and need a tuple.
  std::string_view key;
};
// Differs from Req on reading only, where spec_of turns it into json::optional_field instead of
// json::required. On writing the two are treated alike, so the key of an empty optional still
// appears.
template <auto M>
struct Opt {
  std::string_view key;
};

// Declared but not defined for the general case. Naming Shape<T>::fields for a type without a
// table is therefore a substitution failure, which is what the Shaped concept tests.
template <class T>
struct Shape;

// Defines the table of one plain record. The field list is variadic because its entries are
// separated by commas, and its order is the order in which keys are written. The refuse argument
// says whether an unknown key in this record is an error.
#define KR_SHAPE(T, text, refuse, ...)                        \
  template <>                                                 \
  struct Shape<T> {                                           \
    static constexpr std::string_view type_text = text;       \
    static constexpr bool refuse_unknown_keys = refuse;       \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };
// Here T is a class template, and the macro defines its table for both families from one field
// list. The alias R lets that list name members without naming a family, so it fits only records
// whose keys are the same in both. Adjacent literals are joined for the type text: "Look" becomes
// "struct BetaBinomialLook" and "struct NormalNormalLook", so text is passed without the word
// struct.
#define KR_SHAPE_F(T, text, refuse, ...)                      \
  template <>                                                 \
  struct Shape<T<BetaBinomialFamily>> {                       \
    using R = T<BetaBinomialFamily>;                          \
    static constexpr std::string_view type_text = "struct BetaBinomial" text; \
    static constexpr bool refuse_unknown_keys = refuse;       \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };                                                          \
  template <>                                                 \
  struct Shape<T<NormalNormalFamily>> {                       \
    using R = T<NormalNormalFamily>;                          \
    static constexpr std::string_view type_text = "struct NormalNormal" text; \
    static constexpr bool refuse_unknown_keys = refuse;       \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };

// The quoted keys are the document format, so renaming a member only touches its Req, while
// renaming a key changes which documents can be read. The tables may stand in any order among
// themselves, but each must come before the first use of Shaped on its type, since a
// specialization added after that point is ill-formed.
KR_SHAPE(BetaPrior, "struct BetaPrior", true, Req<&BetaPrior::alpha>{"alpha"}, Req<&BetaPrior::beta>{"beta"})
KR_SHAPE(NormalPrior, "struct NormalPrior", true, Req<&NormalPrior::mean>{"mean"}, Req<&NormalPrior::sd>{"sd"})
KR_SHAPE(NormalNormalLikelihood, "struct NormalNormalLikelihood", true,
         Req<&NormalNormalLikelihood::known_sd_control>{"known_sd_control"},
         Req<&NormalNormalLikelihood::known_sd_treatment>{"known_sd_treatment"})
KR_SHAPE(BetaBinomialScenario, "struct BetaBinomialScenario", true, Req<&BetaBinomialScenario::id>{"id"},
         Req<&BetaBinomialScenario::p_control>{"p_control"}, Req<&BetaBinomialScenario::p_treatment>{"p_treatment"})
KR_SHAPE(NormalNormalScenario, "struct NormalNormalScenario", true, Req<&NormalNormalScenario::id>{"id"},
         Req<&NormalNormalScenario::mean_control>{"mean_control"},
         Req<&NormalNormalScenario::mean_treatment>{"mean_treatment"})
KR_SHAPE(BetaBinomialObservedData, "struct BetaBinomialObservedData", true,
         Req<&BetaBinomialObservedData::look_id>{"look_id"},
         Req<&BetaBinomialObservedData::control_successes>{"control_successes"},
         Req<&BetaBinomialObservedData::treatment_successes>{"treatment_successes"})
KR_SHAPE(NormalNormalObservedData, "struct NormalNormalObservedData", true,
         Req<&NormalNormalObservedData::look_id>{"look_id"},
         Req<&NormalNormalObservedData::control_sample_mean>{"control_sample_mean"},
         Req<&NormalNormalObservedData::treatment_sample_mean>{"treatment_sample_mean"})
KR_SHAPE_F(Look, "Look", true, Req<&R::id>{"id"}, Req<&R::n_control>{"n_control"},
           Req<&R::n_treatment>{"n_treatment"})
KR_SHAPE_F(DecisionRule, "DecisionRule", true,
           Req<&R::posterior_probability_threshold>{"posterior_probability_threshold"},
           Req<&R::treatment_effect_margin>{"treatment_effect_margin"})
KR_SHAPE_F(DecisionRules, "DecisionRules", true, Req<&R::success>{"success"}, Req<&R::futility>{"futility"})
KR_SHAPE_F(AnalysisConfig, "AnalysisConfig", true, Req<&R::credible_interval_level>{"credible_interval_level"})
KR_SHAPE_F(SimulationConfig, "SimulationConfig", true, Req<&R::n_replicates>{"n_replicates"},
           Req<&R::seed>{"seed"}, Req<&R::scenarios>{"scenarios"})
KR_SHAPE(BetaBinomialDesignSpec, "struct BetaBinomialDesignSpec", true,
         Req<&BetaBinomialDesignSpec::schema_version>{"schema_version"},
         Req<&BetaBinomialDesignSpec::design_id>{"design_id"},
         Req<&BetaBinomialDesignSpec::control_prior>{"control_prior"},
         Req<&BetaBinomialDesignSpec::treatment_prior>{"treatment_prior"},
         Req<&BetaBinomialDesignSpec::looks>{"looks"}, Req<&BetaBinomialDesignSpec::decision_rules>{"decision_rules"},
         Req<&BetaBinomialDesignSpec::analysis>{"analysis"}, Opt<&BetaBinomialDesignSpec::simulation>{"simulation"})
KR_SHAPE(NormalNormalDesignSpec, "struct NormalNormalDesignSpec", true,
         Req<&NormalNormalDesignSpec::schema_version>{"schema_version"},
         Req<&NormalNormalDesignSpec::design_id>{"design_id"},
         Req<&NormalNormalDesignSpec::control_prior>{"control_prior"},
         Req<&NormalNormalDesignSpec::treatment_prior>{"treatment_prior"},
         Req<&NormalNormalDesignSpec::likelihood>{"likelihood"}, Req<&NormalNormalDesignSpec::looks>{"looks"},
         Req<&NormalNormalDesignSpec::decision_rules>{"decision_rules"},
         Req<&NormalNormalDesignSpec::analysis>{"analysis"}, Opt<&NormalNormalDesignSpec::simulation>{"simulation"})

// Result records (skip unknown keys when read back inside a report).
KR_SHAPE(BetaPosteriorSummary, "struct BetaPosteriorSummary", false, Req<&BetaPosteriorSummary::alpha>{"alpha"},
         Req<&BetaPosteriorSummary::beta>{"beta"}, Req<&BetaPosteriorSummary::mean>{"mean"},
         Req<&BetaPosteriorSummary::ci_lower>{"ci_lower"}, Req<&BetaPosteriorSummary::ci_upper>{"ci_upper"})
KR_SHAPE(NormalPosteriorSummary, "struct NormalPosteriorSummary", false,
         Req<&NormalPosteriorSummary::posterior_mean>{"posterior_mean"},
         Req<&NormalPosteriorSummary::posterior_sd>{"posterior_sd"},
         Req<&NormalPosteriorSummary::ci_lower>{"ci_lower"}, Req<&NormalPosteriorSummary::ci_upper>{"ci_upper"})
KR_SHAPE(BetaBinomialEffectDifferenceSummary, "struct BetaBinomialEffectDifferenceSummary", false,
         Req<&BetaBinomialEffectDifferenceSummary::margin>{"margin"},
         Req<&BetaBinomialEffectDifferenceSummary::posterior_mean>{"posterior_mean"},
         Req<&BetaBinomialEffectDifferenceSummary::posterior_probability_gt_margin>{"posterior_probability_gt_margin"})
KR_SHAPE(NormalNormalEffectDifferenceSummary, "struct NormalNormalEffectDifferenceSummary", false,
         Req<&NormalNormalEffectDifferenceSummary::margin>{"margin"},
         Req<&NormalNormalEffectDifferenceSummary::posterior_mean>{"posterior_mean"},
         Req<&NormalNormalEffectDifferenceSummary::posterior_sd>{"posterior_sd"},
         Req<&NormalNormalEffectDifferenceSummary::ci_lower>{"ci_lower"},
         Req<&NormalNormalEffectDifferenceSummary::ci_upper>{"ci_upper"},
         Req<&NormalNormalEffectDifferenceSummary::posterior_probability_gt_margin>{"posterior_probability_gt_margin"})
KR_SHAPE_F(PosteriorSummary, "PosteriorSummary", false, Req<&R::control>{"control"},
           Req<&R::treatment>{"treatment"}, Req<&R::effect_difference>{"effect_difference"})
KR_SHAPE_F(DecisionSummary, "DecisionSummary", false, Req<&R::success>{"success"}, Req<&R::futility>{"futility"},
           Req<&R::recommended_action>{"recommended_action"},
           Req<&R::posterior_probability_gt_margin>{"posterior_probability_gt_margin"},
           Req<&R::success_threshold>{"success_threshold"}, Req<&R::futility_threshold>{"futility_threshold"},
           Req<&R::margin>{"margin"})
KR_SHAPE_F(AnalysisResult, "DesignAnalysisResult", false, Req<&R::schema_version>{"schema_version"},
           Req<&R::stability>{"stability"}, Req<&R::design_id>{"design_id"}, Req<&R::look>{"look"},
           Req<&R::observed>{"observed"}, Req<&R::posterior>{"posterior"}, Req<&R::decision>{"decision"})
KR_SHAPE_F(LookOperatingCharacteristics, "LookOperatingCharacteristics", false, Req<&R::look_id>{"look_id"},
           Req<&R::stop_probability>{"stop_probability"}, Req<&R::success_probability>{"success_probability"},
           Req<&R::futility_probability>{"futility_probability"})
template <>
struct Shape<ScenarioOperatingCharacteristics<BetaBinomialFamily>> {
  using R = ScenarioOperatingCharacteristics<BetaBinomialFamily>;
  // Spelled out instead of using KR_SHAPE_F because two keys depend on the family: the shared
  // members control and treatment are p_control and p_treatment here, but mean_control and
  // mean_treatment for the normal family.
  static constexpr std::string_view type_text = "struct BetaBinomialScenarioOperatingCharacteristics";
  static constexpr bool refuse_unknown_keys = false;
  static constexpr auto fields = std::make_tuple(
      Req<&R::scenario_id>{"scenario_id"}, Req<&R::control>{"p_control"}, Req<&R::treatment>{"p_treatment"},
      Req<&R::success_rate>{"success_rate"}, Req<&R::futility_rate>{"futility_rate"},
      Req<&R::no_decision_rate>{"no_decision_rate"}, Req<&R::expected_total_sample_size>{"expected_total_sample_size"},
      Req<&R::look_summaries>{"look_summaries"});
};
// Matches the table above except for the type text and the two arm keys. Both describe the same
// class template, so a field added to one table belongs in the other as well.
template <>
struct Shape<ScenarioOperatingCharacteristics<NormalNormalFamily>> {
  using R = ScenarioOperatingCharacteristics<NormalNormalFamily>;
  static constexpr std::string_view type_text = "struct NormalNormalScenarioOperatingCharacteristics";
  static constexpr bool refuse_unknown_keys = false;
  static constexpr auto fields = std::make_tuple(
      Req<&R::scenario_id>{"scenario_id"}, Req<&R::control>{"mean_control"}, Req<&R::treatment>{"mean_treatment"},
      Req<&R::success_rate>{"success_rate"}, Req<&R::futility_rate>{"futility_rate"},
      Req<&R::no_decision_rate>{"no_decision_rate"}, Req<&R::expected_total_sample_size>{"expected_total_sample_size"},
      Req<&R::look_summaries>{"look_summaries"});
};
// The type text need not follow the C++ name: PredictiveLookSummary, for example, becomes "struct
// BetaBinomialPosteriorPredictiveLookSummary" in its beta-binomial form.
KR_SHAPE_F(OperatingCharacteristicsResult, "OperatingCharacteristicsResult", false,
           Req<&R::schema_version>{"schema_version"}, Req<&R::stability>{"stability"},
           Req<&R::design_id>{"design_id"}, Req<&R::n_replicates>{"n_replicates"}, Req<&R::seed>{"seed"},
           Req<&R::scenarios>{"scenarios"})
KR_SHAPE_F(PredictiveLookSummary, "PosteriorPredictiveLookSummary", false, Req<&R::look_id>{"look_id"},
           Req<&R::conditional_stop_probability>{"conditional_stop_probability"},
           Req<&R::conditional_success_probability>{"conditional_success_probability"},
           Req<&R::conditional_futility_probability>{"conditional_futility_probability"})
KR_SHAPE_F(PosteriorPredictiveResult, "PosteriorPredictiveResult", false, Req<&R::schema_version>{"schema_version"},
           Req<&R::stability>{"stability"}, Req<&R::design_id>{"design_id"},
           Req<&R::current_analysis>{"current_analysis"}, Req<&R::n_replicates>{"n_replicates"},
           Req<&R::seed>{"seed"}, Req<&R::current_total_sample_size>{"current_total_sample_size"},
           Req<&R::expected_total_sample_size>{"expected_total_sample_size"},
           Req<&R::expected_remaining_sample_size>{"expected_remaining_sample_size"},
           Req<&R::eventual_success_probability>{"eventual_success_probability"},
           Req<&R::eventual_futility_probability>{"eventual_futility_probability"},
           Req<&R::eventual_no_decision_probability>{"eventual_no_decision_probability"},
           Req<&R::future_look_summaries>{"future_look_summaries"})
KR_SHAPE_F(PriorSensitivityVariant, "PriorSensitivityVariant", true, Req<&R::id>{"id"},
           Req<&R::control_prior>{"control_prior"}, Req<&R::treatment_prior>{"treatment_prior"})
KR_SHAPE_F(PriorSensitivityCampaign, "PriorSensitivityCampaign", true, Req<&R::schema_version>{"schema_version"},
           Req<&R::variants>{"variants"})
KR_SHAPE_F(PriorSensitivityVariantResult, "PriorSensitivityVariantResult", false, Req<&R::variant_id>{"variant_id"},
           Req<&R::is_baseline>{"is_baseline"}, Req<&R::control_prior>{"control_prior"},
           Req<&R::treatment_prior>{"treatment_prior"}, Req<&R::posterior_mean>{"posterior_mean"},
           Req<&R::posterior_probability_gt_margin>{"posterior_probability_gt_margin"},
           Req<&R::recommended_action>{"recommended_action"},
           Req<&R::eventual_success_probability>{"eventual_success_probability"},
           Req<&R::eventual_futility_probability>{"eventual_futility_probability"},
           Req<&R::eventual_no_decision_probability>{"eventual_no_decision_probability"},
           Req<&R::expected_total_sample_size>{"expected_total_sample_size"},
           Req<&R::expected_remaining_sample_size>{"expected_remaining_sample_size"},
           Req<&R::future_look_summaries>{"future_look_summaries"},
           Req<&R::posterior_probability_delta_vs_baseline>{"posterior_probability_delta_vs_baseline"},
           Req<&R::eventual_success_probability_delta_vs_baseline>{"eventual_success_probability_delta_vs_baseline"},
           Req<&R::expected_total_sample_size_delta_vs_baseline>{"expected_total_sample_size_delta_vs_baseline"})
KR_SHAPE_F(PriorSensitivityReport, "PriorSensitivityReport", false, Req<&R::schema_version>{"schema_version"},
           Req<&R::stability>{"stability"}, Req<&R::design_id>{"design_id"}, Req<&R::look>{"look"},
           Req<&R::observed>{"observed"}, Req<&R::n_replicates>{"n_replicates"}, Req<&R::seed>{"seed"},
           Req<&R::variants>{"variants"})
KR_SHAPE(BayesianDesignReportProvenance, "struct BayesianDesignReportProvenance", true,
         Req<&BayesianDesignReportProvenance::software_name>{"software_name"},
         Req<&BayesianDesignReportProvenance::software_version>{"software_version"},
         Req<&BayesianDesignReportProvenance::design_schema_version>{"design_schema_version"},
         Req<&BayesianDesignReportProvenance::analysis_schema_version>{"analysis_schema_version"},
         Req<&BayesianDesignReportProvenance::operating_characteristics_schema_version>{
             "operating_characteristics_schema_version"},
         Req<&BayesianDesignReportProvenance::posterior_predictive_schema_version>{
             "posterior_predictive_schema_version"},
         Req<&BayesianDesignReportProvenance::prior_sensitivity_campaign_schema_version>{
             "prior_sensitivity_campaign_schema_version"},
         Req<&BayesianDesignReportProvenance::prior_sensitivity_report_schema_version>{
             "prior_sensitivity_report_schema_version"},
         Req<&BayesianDesignReportProvenance::simulation_seed>{"simulation_seed"},
         Req<&BayesianDesignReportProvenance::n_replicates>{"n_replicates"})
KR_SHAPE_F(DesignReport, "DesignReport", true, Req<&R::schema_version>{"schema_version"},
           Req<&R::stability>{"stability"}, Req<&R::design_family>{"design_family"},
           Req<&R::design_spec>{"design_spec"}, Req<&R::current_analysis>{"current_analysis"},
           Req<&R::operating_characteristics>{"operating_characteristics"},
           Req<&R::posterior_predictive>{"posterior_predictive"}, Req<&R::prior_sensitivity>{"prior_sensitivity"},
           Req<&R::provenance>{"provenance"})

#undef KR_SHAPE
#undef KR_SHAPE_F

template <class T>
concept Shaped = requires { Shape<T>::fields; };

// Turns a table entry into the reader's field description. Overloading on Req and Opt is what
// decides between a required and an optional key, so a table needs no separate flag.
template <auto M>
constexpr auto spec_of(Req<M> f) {
  return json::required<M>(f.key);
}
// Chosen for the Opt entries, which in these tables are the simulation blocks of the two design
// specifications.
template <auto M>
constexpr auto spec_of(Opt<M> f) {
  return json::optional_field<M>(f.key);
}

}  // namespace

}  // namespace kr::design

namespace kr::translate::json {

// Gives the reader its traits for every type that has a table, so a new record needs a table and
// nothing more here. The design namespace is closed and reopened around this block because a
// specialization has to be declared in a namespace enclosing its primary template. Shaped has
// internal linkage, so the mapping exists only within this translation unit.
template <class T>
  requires kr::design::Shaped<T>
struct RecordTraits<T> {
  static constexpr std::string_view type_text = kr::design::Shape<T>::type_text;
  // Applies to one record and is not inherited by nested ones. In a design report, an extra key at
  // the top level is refused, one directly inside current_analysis is skipped, and one inside
  // current_analysis.look is refused again, because Look has its own setting of true.
  static constexpr bool refuse_unknown_keys = kr::design::Shape<T>::refuse_unknown_keys;
  // Expands the tuple of differently typed entries into an array of one element type, at compile
  // time and in table order. For BetaPrior this gives an array of two, alpha first and beta
  // second.
  static constexpr auto fields = std::apply(
      [](auto... f) { return std::array<FieldSpec<T>, sizeof...(f)>{kr::design::spec_of(f)...}; },
      kr::design::Shape<T>::fields);
};

// Maps the action to its JSON name by position, so the order of names must equal the numeric order
// of the RecommendedAction enumerators. Reading casts an index to the enumerator and writing casts
// the enumerator to an index; reordering either side alone would silently swap actions. The
// Markdown renderer spells the same three names separately.
template <>
struct NameTraits<kr::design::RecommendedAction> {
  static constexpr std::array<std::string_view, 3> names = {"continue", "stop_for_success", "stop_for_futility"};
  // Expects an index into names, that is 0 to 2; the cast itself checks nothing.
  static kr::design::RecommendedAction from_index(std::size_t i) {
    return static_cast<kr::design::RecommendedAction>(i);
  }
};

}  // namespace kr::translate::json

namespace kr::design {

namespace {

// The scalar overloads are picked by the static type of the member. A member of a new type needs
// an overload here or a table above, otherwise its record does not compile or converts to one of
// these types.
void write_value(json::Writer& w, const std::string& v) { w.string(v); }
void write_value(json::Writer& w, double v) { w.number(v); }
void write_value(json::Writer& w, std::uint64_t v) { w.unsigned_integer(v); }
// Written as a bare integer rather than an object, which mirrors how read_value reads it at the
// top.
void write_value(json::Writer& w, ReplicateCount v) { w.unsigned_integer(v.value); }
// Needs its own overload, since a bool would otherwise convert equally well to double and to
// std::uint64_t and the call would be ambiguous. A string literal passed directly would also land
// here, as its pointer converts to bool before std::string is considered.
void write_value(json::Writer& w, bool v) { w.boolean(v); }
// Uses the enumerator's numeric value as the index into the same names array the reader uses, so
// the value must be one of the three declared actions.
void write_value(json::Writer& w, RecommendedAction v) {
  w.string(json::NameTraits<RecommendedAction>::names[static_cast<std::size_t>(v)]);
}
// These three are declared before they are defined because they call one another: a report holds a
// vector of scenarios, and a scenario holds a vector of looks. Without the declarations, the
// vector body could not find the record overload that follows it.
template <class T>
void write_value(json::Writer& w, const std::vector<T>& v);
template <class T>
void write_value(json::Writer& w, const std::optional<T>& v);
template <Shaped T>
void write_value(json::Writer& w, const T& v);

// Elements keep their stored order, and an empty vector still yields an array, not null.
template <class T>
void write_value(json::Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const T& item : v) write_value(w, item);
  w.end_array();
}
// An empty optional has to produce a value, because write_field has already emitted the key by the
// time this runs.
template <class T>
void write_value(json::Writer& w, const std::optional<T>& v) {
  if (v)
    write_value(w, *v);
  else
    w.null();
}
// M is deduced from the entry's type, and the type of rec.*M then selects the write_value
// overload, which may recurse into another record.
template <auto M, class T>
void write_field(json::Writer& w, const Req<M>& f, const T& rec) {
  w.key(f.key);
  write_value(w, rec.*M);
}
// Has no test for an absent value: a specification without a simulation is written with
// "simulation" set to null, not with the key left out.
template <auto M, class T>
void write_field(json::Writer& w, const Opt<M>& f, const T& rec) {
  w.key(f.key);
  write_value(w, rec.*M);
}
// The fold over the comma operator runs left to right, which guarantees that keys come out in
// table order. The Shaped constraint keeps this template from competing with the scalar, vector
// and optional overloads.
template <Shaped T>
void write_value(json::Writer& w, const T& v) {
  w.begin_object();
  std::apply([&](const auto&... f) { (write_field(w, f, v), ...); }, Shape<T>::fields);
  w.end_object();
}

}  // namespace

namespace {

// Lets read_json tell a design report from the input documents at compile time; the partial
// specialization below makes it true for a report of either family.
template <class T>
constexpr bool kIsReport = false;
template <class F>
constexpr bool kIsReport<DesignReport<F>> = true;

}  // namespace

// Checks the form of the document only. Rules on values, such as a probability lying in [0,1],
// belong to the engine's validation, so a successful read does not mean the specification is
// usable.
template <class T>
std::expected<T, std::string> read_json(std::string_view text) {
  // Both settings on the source below have to be made before read_value starts to consume text.
  json::TextSource s(text);
  // Skipped values count towards the nesting limit, so no text can nest without bound.
  s.count_skipped_depth();
  // A report reads back whatever its writer wrote, non-finite numbers (null) included.
  if constexpr (kIsReport<T>) s.accept_null_as_nan();
  // Filled in place while reading, so after a failure it may be half filled; it is then dropped
  // and only the error is returned. The short-circuit means finish runs only once a value has been
  // read, so the message describes the first failure.
  T out{};
  if (!json::read_value(s, out) || !s.finish()) return std::unexpected(s.take_error().display());
  return out;
}

template <class T>
std::string write_json(const T& document) {
  // The argument selects the indented form that the header promises.
  json::Writer w(true);
  write_value(w, document);
  return w.take();
}

// Lists the combinations that exist for a family: specification, observed data and campaign are
// only read, the four result documents are only written, and the design report goes both ways. Any
// other use of the two templates compiles in the caller but fails to link until a line is added
// here.
#define KR_DESIGN_IO(F)                                                                              \
  template std::expected<F::Spec, std::string> read_json<F::Spec>(std::string_view);                 \
  template std::expected<F::Observed, std::string> read_json<F::Observed>(std::string_view);         \
  template std::expected<PriorSensitivityCampaign<F>, std::string> read_json<PriorSensitivityCampaign<F>>( \
      std::string_view);                                                                             \
  template std::expected<DesignReport<F>, std::string> read_json<DesignReport<F>>(std::string_view); \
  template std::string write_json<AnalysisResult<F>>(const AnalysisResult<F>&);                      \
  template std::string write_json<OperatingCharacteristicsResult<F>>(const OperatingCharacteristicsResult<F>&); \
  template std::string write_json<PosteriorPredictiveResult<F>>(const PosteriorPredictiveResult<F>&); \
  template std::string write_json<PriorSensitivityReport<F>>(const PriorSensitivityReport<F>&);      \
  template std::string write_json<DesignReport<F>>(const DesignReport<F>&);

// Has to follow the definitions of both templates and of RecordTraits, because instantiation needs
// their bodies. It also pulls in the nested records, so one that lacks a table shows up as a
// compile error from here.
KR_DESIGN_IO(BetaBinomialFamily)
KR_DESIGN_IO(NormalNormalFamily)
#undef KR_DESIGN_IO

}  // namespace kr::design
