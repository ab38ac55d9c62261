// Reading pyhf JSON text into the workspace records.
#include "translate/json/reader.hpp"
#include "translate/pyhf/workspace.hpp"

namespace kr::translate::json {

using namespace kr::translate::pyhf;

bool read_value(TextSource& s, Modifier& out);
bool read_value(ContentContext& c, const Content& v, Modifier& out);

template <>
struct RecordTraits<Workspace> {
  static constexpr std::string_view type_text = "struct Workspace";
  static constexpr std::array fields = {required<&Workspace::channels>("channels"),
                                        required<&Workspace::observations>("observations"),
                                        required<&Workspace::measurements>("measurements"),
                                        defaulted<&Workspace::version>("version")};
};

template <>
struct RecordTraits<Channel> {
  static constexpr std::string_view type_text = "struct Channel";
  static constexpr std::array fields = {required<&Channel::name>("name"), required<&Channel::samples>("samples")};
};

template <>
struct RecordTraits<Sample> {
  static constexpr std::string_view type_text = "struct Sample";
  static constexpr std::array fields = {required<&Sample::name>("name"), required<&Sample::data>("data"),
                                        required<&Sample::modifiers>("modifiers")};
};

template <>
struct RecordTraits<Observation> {
  static constexpr std::string_view type_text = "struct Observation";
  static constexpr std::array fields = {required<&Observation::name>("name"),
                                        required<&Observation::data>("data")};
};

template <>
struct RecordTraits<Measurement> {
  static constexpr std::string_view type_text = "struct Measurement";
  static constexpr std::array fields = {required<&Measurement::name>("name"),
                                        required<&Measurement::config>("config")};
};

template <>
struct RecordTraits<MeasurementConfig> {
  static constexpr std::string_view type_text = "struct MeasurementConfig";
  static constexpr std::array fields = {required<&MeasurementConfig::poi>("poi"),
                                        defaulted<&MeasurementConfig::parameters>("parameters")};
};

template <>
struct RecordTraits<ParameterConfig> {
  static constexpr std::string_view type_text = "struct ParameterConfig";
  static constexpr std::array fields = {
      required<&ParameterConfig::name>("name"),       defaulted<&ParameterConfig::inits>("inits"),
      defaulted<&ParameterConfig::bounds>("bounds"),  defaulted<&ParameterConfig::fixed>("fixed"),
      defaulted<&ParameterConfig::auxdata>("auxdata"), defaulted<&ParameterConfig::sigmas>("sigmas"),
      defaulted<&ParameterConfig::constraint>("constraint")};
};

template <>
struct RecordTraits<ConstraintSpec> {
  static constexpr std::string_view type_text = "struct ConstraintSpec";
  static constexpr std::array fields = {required<&ConstraintSpec::type>("type"),
                                        defaulted<&ConstraintSpec::rel_uncertainty>("rel_uncertainty")};
};

// Modifier data records and the bodies of the eight tagged kinds.
template <>
struct RecordTraits<NormSysData> {
  static constexpr std::string_view type_text = "struct NormSysData";
  static constexpr std::array fields = {required<&NormSysData::hi>("hi"), required<&NormSysData::lo>("lo")};
};

template <>
struct RecordTraits<HistoSysData> {
  static constexpr std::string_view type_text = "struct HistoSysData";
  static constexpr std::array fields = {required<&HistoSysData::hi_data>("hi_data"),
                                        required<&HistoSysData::lo_data>("lo_data")};
};

template <>
struct RecordTraits<TemplateMorphingData> {
  static constexpr std::string_view type_text = "struct TemplateMorphingData";
  static constexpr std::array fields = {required<&TemplateMorphingData::coefficients>("coefficients")};
};

#define KR_MODIFIER_BODY(Kind, presence)                                                          \
  template <>                                                                                     \
  struct RecordTraits<Kind> {                                                                     \
    static constexpr std::string_view type_text = "struct variant Modifier::" #Kind;              \
    static constexpr std::array fields = {required<&Kind::name>("name"), presence<&Kind::data>("data")}; \
  };
KR_MODIFIER_BODY(NormFactor, defaulted)
KR_MODIFIER_BODY(NormSys, required)
KR_MODIFIER_BODY(HistoSys, required)
KR_MODIFIER_BODY(ShapeSys, required)
KR_MODIFIER_BODY(ShapeFactor, defaulted)
KR_MODIFIER_BODY(StatError, required)
KR_MODIFIER_BODY(Lumi, defaulted)
KR_MODIFIER_BODY(TemplateMorphing, required)
#undef KR_MODIFIER_BODY

namespace {

template <class Alt>
bool read_alternative(ContentContext& c, const Content& body, Modifier& out) {
  Alt alt{};
  if (!read_value(c, body, alt)) return false;
  out = std::move(alt);
  return true;
}

// The element as one of the eight tagged kinds, or false.
bool read_tagged_modifier(const Content& element, Modifier& out) {
  ContentContext c;
  std::size_t index = 0;
  Content body;
  if (!read_tagged(c, element, "internally tagged enum Modifier", "type", kModifierTypeNames.data(),
                   kModifierTypeNames.size(), true, index, body))
    return false;
  switch (index) {
    case 0: return read_alternative<NormFactor>(c, body, out);
    case 1: return read_alternative<NormSys>(c, body, out);
    case 2: return read_alternative<HistoSys>(c, body, out);
    case 3: return read_alternative<ShapeSys>(c, body, out);
    case 4: return read_alternative<ShapeFactor>(c, body, out);
    case 5: return read_alternative<StatError>(c, body, out);
    case 6: return read_alternative<Lumi>(c, body, out);
    case 7: return read_alternative<TemplateMorphing>(c, body, out);
    default: return false;
  }
}

}  // namespace

// A modifier element is held whole first; an element that does not read as a tagged kind
// becomes an Unknown modifier. Only the JSON text itself can fail here.
bool read_value(TextSource& s, Modifier& out) {
  Content element;
  if (!s.parse_content(element)) return false;
  if (!read_tagged_modifier(element, out)) out = Unknown{to_value(element)};
  return true;
}

bool read_value(ContentContext&, const Content& v, Modifier& out) {
  if (!read_tagged_modifier(v, out)) out = Unknown{to_value(v)};
  return true;
}

}  // namespace kr::translate::json

namespace kr::translate::pyhf {

json::ReadResult<Workspace> parse_workspace_json(std::string_view text) {
  return json::read_document<Workspace>(text);
}

}  // namespace kr::translate::pyhf
