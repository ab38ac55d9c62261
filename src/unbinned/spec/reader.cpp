// Record declarations of the unbinned specification for the typed reader, and the entry
// that reads a specification file.
#include <string>
#include <utility>

#include "platform/regular_file.hpp"
#include "translate/json/reader.hpp"
#include "translate/json/yaml_scalar.hpp"
#include "unbinned/spec/spec.hpp"
#include "unbinned/spec/yaml_document.hpp"

namespace kr::unbinned::spec {

using json::Content;
using json::ContentContext;

namespace {
// A closed set of names read as a unit variant from a buffered value: a text, or a map
// with one entry whose key is the name (or its index) and whose value is null or {}.
bool read_unit_variant(ContentContext& c, const Content& v, const std::string_view* names, std::size_t count,
                       std::size_t& index) {
  // A plain text is the name itself. Numbers, lists and a bare null fall through both branches to
  // the "string or map" error.
  if (v.kind == Content::Kind::String) return json::match_name(c, v.text, names, count, index);
  if (v.kind == Content::Kind::Map) {
    // The single entry carries both the choice (its key) and the payload (its value), so an empty
    // map and a map of two entries are refused with the same message.
    if (v.members.size() != 1) return c.fail("invalid value: map, expected map with a single key");
    const json::ContentMember& m = v.members.front();
    // With a key node the key is judged as a value of its own, and only an unsigned integer
    // passes, as the variant's index. Without one, the key's text is matched against the names.
    if (m.value.key_node) {
      const Content& k = *m.value.key_node;
      if (k.kind != Content::Kind::Number || k.number.kind != json::Number::Kind::U64)
        return c.fail(json::invalid_type_message(json::describe(k), "variant identifier"));
      // The range check comes before the narrowing cast and protects the callers, which turn the
      // index into an enum value without looking again. With two names, 0 and 1 pass and 2 fails
      // with "expected variant index 0 <= i < 2".
      if (k.number.u >= count)
        return c.fail("invalid value: " + json::describe_number(k.number) + ", expected variant index 0 <= i < " +
                      std::to_string(count));
      index = static_cast<std::size_t>(k.number.u);
    } else if (!json::match_name(c, m.key, names, count, index)) {
      return false;
    }
    // The names carry no data, so the payload may only be null or an empty map: {root: null} and
    // {root: {}} both choose root, while {root: 1} fails with an "expected unit" kind of error.
    const bool unit = m.value.kind == Content::Kind::Null || (m.value.kind == Content::Kind::Map && m.value.members.empty());
    if (!unit) {
      c.fail(json::invalid_type_message(json::describe(m.value), "unit"));
      return c.within(m.key, m.value);
    }
    return true;
  }
  return c.fail(json::invalid_type_message(json::describe(v), "string or map"));
}

// The position in this list is the meaning: read_value below takes 0 as Root and everything else
// as Parquet. A third name added here would read as Parquet until that mapping is extended as
// well.
constexpr std::array<std::string_view, 2> kFormatNames = {"root", "parquet"};
// As with the formats, the position decides: 0 becomes Code0 and 1 becomes Code4p.
constexpr std::array<std::string_view, 2> kInterpNames = {"code0", "code4p"};
}  // namespace

// A data format: in a document the text "root" or "parquet", or the local tag !root or
// !parquet on an empty value; in a tagged record's values also a one-entry map.
bool read_value(ContentContext& c, const Content& v, DataFormat& out) {
  std::size_t index = 0;
  // The context says which form the value has. Straight from a document, a format is a scalar or a
  // local tag and a map is refused; from a tagged record's buffered values it goes through
  // read_unit_variant, which also takes the one-entry map.
  if (c.document) {
    // The tag is looked at before the scalar text. A bare !root has an empty text, so taking the
    // scalar branch first would try to match "" instead of the tag.
    if (v.tag == Content::Tag::Local) {
      if (!json::match_name(c, v.local_tag, kFormatNames.data(), kFormatNames.size(), index)) return false;
      // The tag has already named the format, so nothing may follow it but an empty or null plain
      // scalar. A quoted empty text, as in !root "", is a real string and is refused because its
      // style is not Plain.
      const bool unit = v.style == Content::Style::Plain && (v.text.empty() || json::yaml::is_null(v.text));
      if (!unit) return c.fail(json::invalid_type_message(json::describe(v), "unit"));
    } else if (v.is_yaml_scalar()) {
      // The scalar's text is matched without a look at its kind, so an integer is no index here,
      // unlike the integer key in read_unit_variant.
      if (!json::match_name(c, v.text, kFormatNames.data(), kFormatNames.size(), index)) return false;
    } else {
      return c.fail(json::invalid_type_message(json::describe(v), "a YAML tag starting with '!'"));
    }
  } else if (!read_unit_variant(c, v, kFormatNames.data(), kFormatNames.size(), index)) {
    return false;
  }
  // Each failing branch has returned by now, so `index` is 0 or 1, and `out` is written only on
  // success.
  out = index == 0 ? DataFormat::Root : DataFormat::Parquet;
  return true;
}

// Closed sets of this document are read from YAML only.
bool read_value(json::TextSource& s, DataFormat&) { return s.fail("data formats are read from YAML documents"); }
// This overload fails for each input and leaves the value alone; interpolation codes come in
// through the Content overload below.
bool read_value(json::TextSource& s, HistoSysInterpCodeSpec&) {
  return s.fail("interpolation codes are read from YAML documents");
}

// Unlike the data format, this makes no difference between a document and buffered values: both
// accept the text or a one-entry map, and a local tag is not consulted. A failure leaves `out` at
// the record's default.
bool read_value(ContentContext& c, const Content& v, HistoSysInterpCodeSpec& out) {
  std::size_t index = 0;
  if (!read_unit_variant(c, v, kInterpNames.data(), kInterpNames.size(), index)) return false;
  out = index == 0 ? HistoSysInterpCodeSpec::Code0 : HistoSysInterpCodeSpec::Code4p;
  return true;
}

namespace {
// The record type that a pointer to member belongs to. It lets the field readers below take the
// pointer as their one template argument and still name the object they write to.
template <auto Member>
using record_of = json::detail::record_of<Member>;

// Fills the JSON text slot of a FieldSpec for fields with a reader of their own. It fails without
// touching the record, so such fields can be filled only through the Content slot.
template <class T>
bool no_json_text(json::TextSource& s, T&) {
  return s.fail("this record is read from YAML documents only");
}

// A path text: any text ("path string" otherwise).
template <auto Member>
bool read_path(ContentContext& c, const Content& v, record_of<Member>& obj) {
  // In a document a scalar of another kind still counts as a path, so a file named by digits alone
  // needs no quotes. Outside a document the value must already be a string. The text is stored as
  // it stands, with no check that the file exists.
  if ((c.document && v.is_yaml_scalar()) || v.kind == Content::Kind::String) {
    obj.*Member = v.text;
    return true;
  }
  return c.fail(json::invalid_type_message(json::describe(v), "path string"));
}

// An optional event count: null gives none, else a non-negative integer.
template <auto Member>
bool read_count(ContentContext& c, const Content& v, record_of<Member>& obj) {
  // An explicit null resets the member to no count, the same state that a left-out key gives.
  if (v.kind == Content::Kind::Null) {
    obj.*Member = std::nullopt;
    return true;
  }
  // Only the unsigned kind is stored: 500 gives 500. A signed one such as -5 is a number of the
  // wrong range and gets "invalid value ... expected usize"; other kinds, such as a text, get the
  // type error at the end.
  if (v.kind == Content::Kind::Number && v.number.kind == json::Number::Kind::U64) {
    obj.*Member = v.number.u;
    return true;
  }
  if (v.kind == Content::Kind::Number && v.number.kind == json::Number::Kind::I64)
    return c.fail("invalid value: " + json::describe_number(v.number) + ", expected usize");
  return c.fail(json::invalid_type_message(json::describe(v), "usize"));
}

// Builds the table entry for a mandatory path; `true` marks the key as required. Going through
// read_path instead of the general string reader is what gives the "path string" wording in
// errors.
template <auto Member>
constexpr json::FieldSpec<record_of<Member>> path_field(std::string_view key) {
  return {key, true, &no_json_text<record_of<Member>>, &read_path<Member>};
}
// The counterpart for event counts, with `false` because the key may be left out.
template <auto Member>
constexpr json::FieldSpec<record_of<Member>> count_field(std::string_view key) {
  return {key, false, &no_json_text<record_of<Member>>, &read_count<Member>};
}

// Reads the alternative `index` of a variant from a tagged body.
template <std::size_t I, class Variant>
bool read_one(ContentContext& c, const Content& body, Variant& out) {
  using json::read_value;
  // Value-initialised, so keys the document leaves out keep the defaults of the record's own
  // initialisers. Reading into a local also means that a body failing halfway leaves `out` as it
  // was.
  std::variant_alternative_t<I, Variant> alt{};
  if (!read_value(c, body, alt)) return false;
  // Chosen by position and not by type, so the active alternative is exactly the one the tag
  // selected.
  out.template emplace<I>(std::move(alt));
  return true;
}

template <class Variant, std::size_t... I>
bool read_alternative_of(ContentContext& c, std::size_t index, const Content& body, Variant& out,
                         std::index_sequence<I...>) {
  // `ok` holds the result of the read, while the `true` after the comma only stops the fold once
  // the index has matched, even if the read failed. For index 2, I = 0 and 1 compare false, I = 2
  // reads, and later ones are not evaluated. An index beyond the variant gives false with no error
  // recorded, so callers must pass one in range.
  bool ok = false;
  (void)((index == I && (ok = read_one<I>(c, body, out), true)) || ...);
  return ok;
}

// The sequence comes from the variant's own size, so a new alternative is dispatched without a
// change here; its tag name in the matching TaggedTraits still has to be added at the same
// position.
template <class Variant>
bool read_variant(ContentContext& c, std::size_t index, const Content& body, Variant& out) {
  return read_alternative_of(c, index, body, out, std::make_index_sequence<std::variant_size_v<Variant>>{});
}
}  // namespace

}  // namespace kr::unbinned::spec

namespace kr::translate::json {

namespace us = kr::unbinned::spec;
using us::path_field;
using us::count_field;

// Only `file` is mandatory. The reader does not insist on `tree` even for ROOT data; that rule
// sits in DataSpec::tree_name(), which fails when the name is asked for.
template <>
struct RecordTraits<us::DataSpec> {
  static constexpr std::string_view type_text = "struct DataSpec";
  static constexpr std::array fields = {
      path_field<&us::DataSpec::file>("file"),         defaulted<&us::DataSpec::tree>("tree"),
      defaulted<&us::DataSpec::channel>("channel"),   defaulted<&us::DataSpec::selection>("selection"),
      defaulted<&us::DataSpec::weight>("weight"),     defaulted<&us::DataSpec::format>("format")};
};

// An entry with just param, up and down is complete: the other keys then keep the record's
// defaults, Code0 for `interp` and true for both apply flags.
template <>
struct RecordTraits<us::WeightSystematicSpec> {
  using R = us::WeightSystematicSpec;
  static constexpr std::string_view type_text = "struct WeightSystematicSpec";
  static constexpr std::array fields = {required<&R::param>("param"),
                                        required<&R::up>("up"),
                                        required<&R::down>("down"),
                                        defaulted<&R::interp>("interp"),
                                        defaulted<&R::apply_to_shape>("apply_to_shape"),
                                        defaulted<&R::apply_to_yield>("apply_to_yield")};
};

template <>
struct RecordTraits<us::HorizontalSystematicSpec> {
  using R = us::HorizontalSystematicSpec;
  static constexpr std::string_view type_text = "struct HorizontalSystematicSpec";
  static constexpr std::array fields = {required<&R::param>("param"), required<&R::up>("up"),
                                        required<&R::down>("down"), defaulted<&R::interp>("interp")};
};

// --- pdfs ----------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 7> kParametricTypeTexts = {
    "struct variant PdfSpec::Gaussian",    "struct variant PdfSpec::CrystalBall",
    "struct variant PdfSpec::DoubleCrystalBall", "struct variant PdfSpec::Exponential",
    "struct variant PdfSpec::Argus",       "struct variant PdfSpec::Voigtian",
    "struct variant PdfSpec::Chebyshev"};

// One specialisation serves the seven kinds that share their keys. K also indexes
// kParametricTypeTexts, so that list must follow the numbers in PdfSpec's aliases:
// ParametricPdf<1> is CrystalBall and takes text 1.
template <int K>
struct RecordTraits<us::ParametricPdf<K>> {
  using R = us::ParametricPdf<K>;
  static constexpr std::string_view type_text = kParametricTypeTexts[K];
  static constexpr std::array fields = {required<&R::observable>("observable"), required<&R::params>("params")};
};

// The table settles keys and value types only. Whether the numbers of edges and contents fit
// together is not compared here.
template <>
struct RecordTraits<us::PdfSpec::Histogram> {
  using R = us::PdfSpec::Histogram;
  static constexpr std::string_view type_text = "struct variant PdfSpec::Histogram";
  static constexpr std::array fields = {required<&R::observable>("observable"), required<&R::bin_edges>("bin_edges"),
                                        required<&R::bin_content>("bin_content"),
                                        defaulted<&R::pseudo_count>("pseudo_count")};
};

// `source` is a nested DataSpec read by the same table as a channel's data. Left out, `max_events`
// stays without a count and both systematics lists stay empty.
template <>
struct RecordTraits<us::PdfSpec::HistogramFromTree> {
  using R = us::PdfSpec::HistogramFromTree;
  static constexpr std::string_view type_text = "struct variant PdfSpec::HistogramFromTree";
  static constexpr std::array fields = {required<&R::observable>("observable"),
                                        required<&R::bin_edges>("bin_edges"),
                                        defaulted<&R::pseudo_count>("pseudo_count"),
                                        required<&R::source>("source"),
                                        count_field<&R::max_events>("max_events"),
                                        defaulted<&R::weight_systematics>("weight_systematics"),
                                        defaulted<&R::horizontal_systematics>("horizontal_systematics")};
};

// `weights` is an optional list, so a left-out key can be told from a list that was written.
// `bandwidth` is required, so the record's 0.0 is no usable default for a document.
template <>
struct RecordTraits<us::PdfSpec::Kde> {
  using R = us::PdfSpec::Kde;
  static constexpr std::string_view type_text = "struct variant PdfSpec::Kde";
  static constexpr std::array fields = {required<&R::observable>("observable"), required<&R::bandwidth>("bandwidth"),
                                        required<&R::centers>("centers"), defaulted<&R::weights>("weights")};
};

template <>
struct RecordTraits<us::PdfSpec::Spline> {
  using R = us::PdfSpec::Spline;
  static constexpr std::string_view type_text = "struct variant PdfSpec::Spline";
  static constexpr std::array fields = {required<&R::observable>("observable"), required<&R::knots_x>("knots_x"),
                                        required<&R::knots_y>("knots_y")};
};

// Each component is a full PdfSpec with its own `type` tag, so reading recurses and a product may
// hold further products.
template <>
struct RecordTraits<us::PdfSpec::Product> {
  using R = us::PdfSpec::Product;
  static constexpr std::string_view type_text = "struct variant PdfSpec::Product";
  static constexpr std::array fields = {required<&R::components>("components")};
};

template <>
struct RecordTraits<us::PdfSpec::KdeFromTree> {
  using R = us::PdfSpec::KdeFromTree;
  static constexpr std::string_view type_text = "struct variant PdfSpec::KdeFromTree";
  static constexpr std::array fields = {required<&R::observable>("observable"),
                                        required<&R::bandwidth>("bandwidth"),
                                        required<&R::source>("source"),
                                        count_field<&R::max_events>("max_events"),
                                        defaulted<&R::weight_systematics>("weight_systematics"),
                                        defaulted<&R::horizontal_systematics>("horizontal_systematics")};
};

// The manifest is kept as the text that was written; it is neither opened nor resolved against the
// specification's folder at this stage.
template <>
struct RecordTraits<us::PdfSpec::Flow> {
  using R = us::PdfSpec::Flow;
  static constexpr std::string_view type_text = "struct variant PdfSpec::Flow";
  static constexpr std::array fields = {path_field<&R::manifest>("manifest")};
};

template <>
struct RecordTraits<us::PdfSpec::ConditionalFlow> {
  using R = us::PdfSpec::ConditionalFlow;
  static constexpr std::string_view type_text = "struct variant PdfSpec::ConditionalFlow";
  static constexpr std::array fields = {path_field<&R::manifest>("manifest"),
                                        required<&R::context_params>("context_params")};
};

template <>
struct RecordTraits<us::PdfSpec::DcrSurrogate> {
  using R = us::PdfSpec::DcrSurrogate;
  static constexpr std::string_view type_text = "struct variant PdfSpec::DcrSurrogate";
  static constexpr std::array fields = {path_field<&R::manifest>("manifest"),
                                        required<&R::systematics>("systematics")};
};

template <>
struct TaggedTraits<us::PdfSpec> {
  static constexpr std::string_view type_text = "internally tagged enum PdfSpec";
  static constexpr std::string_view tag = "type";
  // The order must be that of PdfSpec::Kind, because the matched position goes unchanged to
  // read_variant: "histogram" is at 7 and fills the eighth alternative, Histogram. Two names
  // swapped here would read a body with another kind's table.
  static constexpr std::array<std::string_view, 16> names = {
      "gaussian",  "crystal_ball", "double_crystal_ball", "exponential", "argus",         "voigtian",
      "chebyshev", "histogram",    "histogram_from_tree", "kde",         "spline",        "product",
      "kde_from_tree", "flow",     "conditional_flow",    "dcr_surrogate"};
  // The number of alternatives an integer tag can choose from. It equals the number of names here,
  // but not for the rate modifiers below.
  static constexpr std::size_t index_count = 16;
  static bool read_alternative(ContentContext& c, std::size_t index, const Content& body, us::PdfSpec& out) {
    return us::read_variant(c, index, body, out.kind);
  }
};

// --- yields, modifiers, constraints -------------------------------------------------------

template <>
struct RecordTraits<us::RateModifierSpec::NormSys> {
  using R = us::RateModifierSpec::NormSys;
  static constexpr std::string_view type_text = "struct variant RateModifierSpec::NormSys";
  static constexpr std::array fields = {required<&R::param>("param"), required<&R::lo>("lo"),
                                        required<&R::hi>("hi")};
};

// `interp_code` is read as an ordinary optional text and not as HistoSysInterpCodeSpec, so this
// table does not limit it to the known codes.
template <>
struct RecordTraits<us::RateModifierSpec::WeightSys> {
  using R = us::RateModifierSpec::WeightSys;
  static constexpr std::string_view type_text = "struct variant RateModifierSpec::WeightSys";
  static constexpr std::array fields = {required<&R::param>("param"), required<&R::lo>("lo"),
                                        required<&R::hi>("hi"), defaulted<&R::interp_code>("interp_code")};
};

template <>
struct TaggedTraits<us::RateModifierSpec> {
  static constexpr std::string_view type_text = "internally tagged enum RateModifierSpec";
  static constexpr std::string_view tag = "type";
  // Spellings stand in pairs, in the order of the variant, so halving the position gives the
  // alternative: "normsys" at 1 gives 0, NormSys, and "weightsys" at 3 gives 1, WeightSys. A name
  // added without its partner would shift all that follow.
  static constexpr std::array<std::string_view, 4> names = {"norm_sys", "normsys", "weight_sys", "weightsys"};
  // Integer tags count alternatives and not spellings, so the limit is 2 and not 4. Tag 1 means
  // WeightSys; halved like a name's position it would wrongly become NormSys.
  static constexpr std::size_t index_count = 2;
  // Two spellings per alternative; an integer tag counts alternatives.
  static std::size_t alternative(std::size_t index, bool by_position) { return by_position ? index : index / 2; }
  static bool read_alternative(ContentContext& c, std::size_t index, const Content& body, us::RateModifierSpec& out) {
    return us::read_variant(c, index, body, out.kind);
  }
};

template <>
struct RecordTraits<us::YieldSpec::Fixed> {
  using R = us::YieldSpec::Fixed;
  static constexpr std::string_view type_text = "struct variant YieldSpec::Fixed";
  static constexpr std::array fields = {required<&R::value>("value"), defaulted<&R::modifiers>("modifiers")};
};

// `name` is only text at this point; no lookup among the model's parameters takes place while
// reading.
template <>
struct RecordTraits<us::YieldSpec::Parameter> {
  using R = us::YieldSpec::Parameter;
  static constexpr std::string_view type_text = "struct variant YieldSpec::Parameter";
  static constexpr std::array fields = {required<&R::name>("name"), defaulted<&R::modifiers>("modifiers")};
};

template <>
struct RecordTraits<us::YieldSpec::Scaled> {
  using R = us::YieldSpec::Scaled;
  static constexpr std::string_view type_text = "struct variant YieldSpec::Scaled";
  static constexpr std::array fields = {required<&R::base_yield>("base_yield"), required<&R::scale>("scale"),
                                        defaulted<&R::modifiers>("modifiers")};
};

template <>
struct TaggedTraits<us::YieldSpec> {
  static constexpr std::string_view type_text = "internally tagged enum YieldSpec";
  static constexpr std::string_view tag = "type";
  // Same order as YieldSpec::Kind, so "scaled" at 2 fills Scaled.
  static constexpr std::array<std::string_view, 3> names = {"fixed", "parameter", "scaled"};
  static constexpr std::size_t index_count = 3;
  static bool read_alternative(ContentContext& c, std::size_t index, const Content& body, us::YieldSpec& out) {
    return us::read_variant(c, index, body, out.kind);
  }
};

template <>
struct RecordTraits<us::ConstraintSpec::Gaussian> {
  using R = us::ConstraintSpec::Gaussian;
  static constexpr std::string_view type_text = "struct variant ConstraintSpec::Gaussian";
  static constexpr std::array fields = {required<&R::mean>("mean"), required<&R::sigma>("sigma")};
};

template <>
struct TaggedTraits<us::ConstraintSpec> {
  static constexpr std::string_view type_text = "internally tagged enum ConstraintSpec";
  static constexpr std::string_view tag = "type";
  // Even with a single kind the constraint is a tagged record, which leaves room for others: a new
  // name here goes with a new alternative in ConstraintSpec::Kind and a larger index_count.
  static constexpr std::array<std::string_view, 1> names = {"gaussian"};
  static constexpr std::size_t index_count = 1;
  static bool read_alternative(ContentContext& c, std::size_t index, const Content& body, us::ConstraintSpec& out) {
    return us::read_variant(c, index, body, out.kind);
  }
};

// --- document frame -------------------------------------------------------------------------

template <>
struct RecordTraits<us::ParameterSpec> {
  using R = us::ParameterSpec;
  static constexpr std::string_view type_text = "struct ParameterSpec";
  // `bounds` is an array of exactly two numbers; their order, and whether `init` lies between
  // them, is not examined here. Without a `constraint` key the optional stays empty.
  static constexpr std::array fields = {required<&R::name>("name"), required<&R::init>("init"),
                                        required<&R::bounds>("bounds"), defaulted<&R::constraint>("constraint")};
};

template <>
struct RecordTraits<us::ModelSpec> {
  using R = us::ModelSpec;
  static constexpr std::string_view type_text = "struct ModelSpec";
  static constexpr std::array fields = {defaulted<&R::poi>("poi"), required<&R::parameters>("parameters")};
};

template <>
struct RecordTraits<us::ObservableSpecV0> {
  using R = us::ObservableSpecV0;
  static constexpr std::string_view type_text = "struct ObservableSpecV0";
  static constexpr std::array fields = {required<&R::name>("name"), defaulted<&R::expr>("expr"),
                                        required<&R::bounds>("bounds")};
};

template <>
struct RecordTraits<us::ProcessSpec> {
  using R = us::ProcessSpec;
  static constexpr std::string_view type_text = "struct ProcessSpec";
  static constexpr std::array fields = {required<&R::name>("name"), required<&R::pdf>("pdf"),
                                        required<&R::yield>("yield")};
};

template <>
struct RecordTraits<us::ChannelSpec> {
  using R = us::ChannelSpec;
  static constexpr std::string_view type_text = "struct ChannelSpec";
  // A channel takes part in the fit unless the document says otherwise, since a left-out
  // `include_in_fit` keeps the record's true.
  static constexpr std::array fields = {required<&R::name>("name"), defaulted<&R::include_in_fit>("include_in_fit"),
                                        required<&R::data>("data"), required<&R::observables>("observables"),
                                        required<&R::processes>("processes")};
};

template <>
struct RecordTraits<us::UnbinnedSpecV0> {
  using R = us::UnbinnedSpecV0;
  static constexpr std::string_view type_text = "struct UnbinnedSpecV0";
  // `$schema` is the one key here that differs from its member's name. `schema_version` is taken
  // as any text; read_unbinned_spec compares it afterwards.
  static constexpr std::array fields = {defaulted<&R::schema>("$schema"),
                                        required<&R::schema_version>("schema_version"),
                                        required<&R::model>("model"), required<&R::channels>("channels")};
};

}  // namespace kr::translate::json

namespace kr::unbinned::spec {

namespace {
// The whole file, or the reason it cannot be read; an error of the system in the form
// "{text} (os error {n})".
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  // Stays 0 unless the platform call reports a system error. That tells the two failures apart:
  // with code 2 the message ends in "(os error 2)", while a failure without a code is returned as
  // it came.
  int os_error = 0;
  auto bytes = platform::read_regular_file(path.native(), kYamlTextCopies, &os_error);
  if (!bytes && os_error != 0) return std::unexpected(bytes.error() + " (os error " + std::to_string(os_error) + ")");
  return bytes;
}
}  // namespace

// Reads one record on its own, which need not be a whole document. For an UnbinnedSpecV0 it does
// not compare the schema version.
template <class T>
json::ReadResult<T> read_record_text(std::string_view text) {
  return read_yaml_document<T>(text);
}

// The template's body is in this source file, so other sources can link only to the types
// instantiated here. A further record type needs a line of its own.
template json::ReadResult<UnbinnedSpecV0> read_record_text(std::string_view);
template json::ReadResult<ModelSpec> read_record_text(std::string_view);
template json::ReadResult<ParameterSpec> read_record_text(std::string_view);
template json::ReadResult<ChannelSpec> read_record_text(std::string_view);
template json::ReadResult<ObservableSpecV0> read_record_text(std::string_view);
template json::ReadResult<ProcessSpec> read_record_text(std::string_view);
template json::ReadResult<DataSpec> read_record_text(std::string_view);
template json::ReadResult<PdfSpec> read_record_text(std::string_view);
template json::ReadResult<YieldSpec> read_record_text(std::string_view);
template json::ReadResult<ConstraintSpec> read_record_text(std::string_view);

// Parses without judging the version: a document with another schema_version succeeds here and is
// turned down only by read_unbinned_spec.
json::ReadResult<UnbinnedSpecV0> read_unbinned_spec_text(std::string_view text) {
  return read_yaml_document<UnbinnedSpecV0>(text);
}

// Works in three steps, each with its own error: read the bytes, parse them, compare the version.
// Only the first two errors carry a cause.
std::expected<UnbinnedSpecV0, ChainedError> read_unbinned_spec(const std::filesystem::path& path) {
  const std::string shown = path.string();
  std::expected<std::string, std::string> bytes = read_file(path);
  // wrap() keeps the reason out of `message`, so a caller showing only that sees "failed to read"
  // and the path; the system's text comes with chain().
  if (!bytes) return std::unexpected(ChainedError::wrap("failed to read " + shown, ChainedError{bytes.error(), nullptr}));
  json::ReadResult<UnbinnedSpecV0> spec = read_unbinned_spec_text(*bytes);
  if (!spec) {
    const json::ReadError& e = spec.error();
    // The position goes on the cause, as it belongs to the reader's error; the outer error keeps 0
    // for line and column. Code that wants the place must look at `cause`.
    ChainedError cause{e.display(), nullptr, e.line, e.column};
    // Here explain() is used, so the parser's text is already part of the outer `message`.
    return std::unexpected(ChainedError::explain("failed to parse unbinned spec (YAML/JSON) from " + shown, std::move(cause)));
  }
  // Compared only after the whole document has been parsed, so a file of another version whose
  // keys do not fit these records is reported as a parse error instead.
  if (spec->schema_version != kUnbinnedSchemaVersion)
    return std::unexpected(ChainedError{"unsupported schema_version: " + spec->schema_version + " (expected " +
                                        std::string(kUnbinnedSchemaVersion) + ")", nullptr});
  // `spec` is a result object of another type than the return value, so the document is moved out
  // of it explicitly; returning *spec alone would copy all channels and lists.
  return std::move(*spec);
}

}  // namespace kr::unbinned::spec
