// Reading pyhf JSON text into the workspace records.
#include "translate/pyhf/workspace_json.hpp"

namespace kr::translate::json {

using namespace kr::translate::pyhf;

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
