/*
 * Tells the typed JSON reader, at compile time, which members each workspace record has and which
 * of them may be absent. Each RecordTraits specialisation ties JSON keys to struct members, and
 * nested lists are read through the declaration of their element type, from the workspace down to
 * the modifier data. Modifiers are the exception, with read_value overloads of their own, because
 * an element that fits no kind must be kept and not refused. The specialisations have to be
 * visible before a reader for these types is instantiated, so include this header first.
 */
#pragma once
// How the workspace records are read by the typed JSON reader: their record declarations
// and the modifier readers. Include this where a document embeds workspace records;
// parse_workspace_json (workspace.hpp) reads a whole workspace text.

#include "translate/json/reader.hpp"
#include "translate/pyhf/workspace.hpp"

namespace kr::translate::json {

// A modifier element: one of the eight tagged kinds, else Unknown holding the element.
bool read_value(TextSource& s, pyhf::Modifier& out);
// The same reading for an element already held as Content and not taken from the text source.
bool read_value(ContentContext& c, const Content& v, pyhf::Modifier& out);

// The three lists must be present, though a list may be empty; only the version can be left out.
// Field order matters in all these declarations, since a record may also be given as a JSON array,
// whose elements are matched by position.
template <>
struct RecordTraits<pyhf::Workspace> {
  using R = pyhf::Workspace;
  static constexpr std::string_view type_text = "struct Workspace";
  static constexpr std::array fields = {required<&R::channels>("channels"),
                                        required<&R::observations>("observations"),
                                        required<&R::measurements>("measurements"),
                                        defaulted<&R::version>("version")};
};

template <>
struct RecordTraits<pyhf::Channel> {
  using R = pyhf::Channel;
  static constexpr std::string_view type_text = "struct Channel";
  static constexpr std::array fields = {required<&R::name>("name"), required<&R::samples>("samples")};
};

// "modifiers" is required even for a sample that has none, which is written with an empty list.
// Its elements go through the Modifier overloads above.
template <>
struct RecordTraits<pyhf::Sample> {
  using R = pyhf::Sample;
  static constexpr std::string_view type_text = "struct Sample";
  static constexpr std::array fields = {required<&R::name>("name"), required<&R::data>("data"),
                                        required<&R::modifiers>("modifiers")};
};

// Only the shape is checked here. Whether the name belongs to a channel, or the bin counts agree,
// is not compared while reading.
template <>
struct RecordTraits<pyhf::Observation> {
  using R = pyhf::Observation;
  static constexpr std::string_view type_text = "struct Observation";
  static constexpr std::array fields = {required<&R::name>("name"), required<&R::data>("data")};
};

template <>
struct RecordTraits<pyhf::Measurement> {
  using R = pyhf::Measurement;
  static constexpr std::string_view type_text = "struct Measurement";
  static constexpr std::array fields = {required<&R::name>("name"), required<&R::config>("config")};
};

// A measurement must name its parameter of interest, but needs no parameter settings; without them
// the list stays empty.
template <>
struct RecordTraits<pyhf::MeasurementConfig> {
  using R = pyhf::MeasurementConfig;
  static constexpr std::string_view type_text = "struct MeasurementConfig";
  static constexpr std::array fields = {required<&R::poi>("poi"), defaulted<&R::parameters>("parameters")};
};

// Only the name is required. Absent members keep the defaults of the struct: empty lists, false
// for `fixed` and no constraint, so after reading an absent list looks the same as an empty one.
template <>
struct RecordTraits<pyhf::ParameterConfig> {
  using R = pyhf::ParameterConfig;
  static constexpr std::string_view type_text = "struct ParameterConfig";
  static constexpr std::array fields = {required<&R::name>("name"),         defaulted<&R::inits>("inits"),
                                        defaulted<&R::bounds>("bounds"),     defaulted<&R::fixed>("fixed"),
                                        defaulted<&R::auxdata>("auxdata"),   defaulted<&R::sigmas>("sigmas"),
                                        defaulted<&R::constraint>("constraint")};
};

// `rel_uncertainty` stays without a value when absent, which keeps it distinct from a given 0.
template <>
struct RecordTraits<pyhf::ConstraintSpec> {
  using R = pyhf::ConstraintSpec;
  static constexpr std::string_view type_text = "struct ConstraintSpec";
  static constexpr std::array fields = {required<&R::type>("type"),
                                        defaulted<&R::rel_uncertainty>("rel_uncertainty")};
};

// Modifier data records and the bodies of the eight tagged kinds.
template <>
struct RecordTraits<pyhf::NormSysData> {
  using R = pyhf::NormSysData;
  static constexpr std::string_view type_text = "struct NormSysData";
  static constexpr std::array fields = {required<&R::hi>("hi"), required<&R::lo>("lo")};
};

// The two lists are read independently; their lengths are not compared here.
template <>
struct RecordTraits<pyhf::HistoSysData> {
  using R = pyhf::HistoSysData;
  static constexpr std::string_view type_text = "struct HistoSysData";
  static constexpr std::array fields = {required<&R::hi_data>("hi_data"), required<&R::lo_data>("lo_data")};
};

template <>
struct RecordTraits<pyhf::TemplateMorphingData> {
  using R = pyhf::TemplateMorphingData;
  static constexpr std::string_view type_text = "struct TemplateMorphingData";
  static constexpr std::array fields = {required<&R::coefficients>("coefficients")};
};

// Declares the body of one tagged kind. `presence` is the name of the field helper for "data",
// either required or defaulted, and #Kind puts the kind's name into the type text, as in "struct
// variant Modifier::NormSys". The expansion ends in a semicolon, so the uses below have none.
#define KR_MODIFIER_BODY(Kind, presence)                                                   \
  template <>                                                                              \
  struct RecordTraits<pyhf::Kind> {                                                        \
    using R = pyhf::Kind;                                                                  \
    static constexpr std::string_view type_text = "struct variant Modifier::" #Kind;       \
    static constexpr std::array fields = {required<&R::name>("name"), presence<&R::data>("data")}; \
  };
// Kinds whose `data` is an optional JSON value use defaulted; those with numeric data use
// required. A normsys without "data" thus does not read as NormSys, and the element is kept as
// Unknown. A new kind needs a line here, and its place in the variant must agree with
// kModifierTypeNames.
KR_MODIFIER_BODY(NormFactor, defaulted)
KR_MODIFIER_BODY(NormSys, required)
KR_MODIFIER_BODY(HistoSys, required)
KR_MODIFIER_BODY(ShapeSys, required)
KR_MODIFIER_BODY(ShapeFactor, defaulted)
KR_MODIFIER_BODY(StatError, required)
KR_MODIFIER_BODY(Lumi, defaulted)
KR_MODIFIER_BODY(TemplateMorphing, required)
#undef KR_MODIFIER_BODY

}  // namespace kr::translate::json
