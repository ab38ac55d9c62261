// Writing the workspace records as pyhf JSON, pretty or compact, in the records' key order.
#include <type_traits>

#include "translate/json/writer.hpp"
#include "translate/pyhf/workspace.hpp"

namespace kr::translate::pyhf {

namespace {

using json::Writer;

// An absent value becomes null, so the "data" key written just before always gets a value.
void write_stored(Writer& w, const std::optional<json::Value>& data) {
  if (data) {
    w.value(*data);
  } else {
    w.null();
  }
}

void write_modifier(Writer& w, const Modifier& m) {
  // An Unknown modifier is written back as the JSON it holds, with no wrapping. Returning here
  // also matters for the code below, which dereferences modifier_name without a check and so needs
  // a tagged kind.
  if (const auto* unknown = std::get_if<Unknown>(&m)) {
    w.value(unknown->value);
    return;
  }
  w.begin_object();
  w.key("type");
  w.string(modifier_type_name(m));
  w.key("name");
  w.string(*modifier_name(m));
  w.key("data");
  std::visit(
      [&w](const auto& alt) {
        using T = std::decay_t<decltype(alt)>;
        // These kinds keep their data as optional JSON and write it back as it was stored; the
        // others have typed data and spell out their own layout.
        constexpr bool stored = std::is_same_v<T, NormFactor> || std::is_same_v<T, ShapeFactor> ||
                                std::is_same_v<T, Lumi>;
        // The chain has no final else. Unknown matches no branch but has already returned above; a
        // new tagged kind needs a branch of its own, or its "data" key is left without a value.
        if constexpr (stored) {
          write_stored(w, alt.data);
        } else if constexpr (std::is_same_v<T, NormSys>) {
          w.begin_object();
          w.key("hi");
          w.number(alt.data.hi);
          w.key("lo");
          w.number(alt.data.lo);
          w.end_object();
        } else if constexpr (std::is_same_v<T, HistoSys>) {
          w.begin_object();
          w.key("hi_data");
          w.numbers(alt.data.hi_data);
          w.key("lo_data");
          w.numbers(alt.data.lo_data);
          w.end_object();
        } else if constexpr (std::is_same_v<T, ShapeSys> || std::is_same_v<T, StatError>) {
          w.numbers(alt.data);
        } else if constexpr (std::is_same_v<T, TemplateMorphing>) {
          w.begin_object();
          w.key("coefficients");
          w.begin_array();
          // Each row is written as an array of its own, so the coefficients become an array of
          // arrays.
          for (const auto& row : alt.data.coefficients) w.numbers(row);
          w.end_array();
          w.end_object();
        }
      },
      m);
  w.end_object();
}

// combine compares shared channels by this text, so a key added, dropped or reordered here also
// changes what counts as an equal channel.
void write_channel(Writer& w, const Channel& c) {
  w.begin_object();
  w.key("name");
  w.string(c.name);
  w.key("samples");
  w.begin_array();
  for (const Sample& s : c.samples) {
    w.begin_object();
    w.key("name");
    w.string(s.name);
    w.key("data");
    w.numbers(s.data);
    w.key("modifiers");
    w.begin_array();
    for (const Modifier& m : s.modifiers) write_modifier(w, m);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Empty lists are left out instead of being written as [], while "fixed" is written either way. A
// parameter with nothing else set gives {"name":"mu","fixed":false} in compact form.
void write_parameter(Writer& w, const ParameterConfig& p) {
  w.begin_object();
  w.key("name");
  w.string(p.name);
  if (!p.inits.empty()) {
    w.key("inits");
    w.numbers(p.inits);
  }
  if (!p.bounds.empty()) {
    w.key("bounds");
    w.begin_array();
    for (const auto& pair : p.bounds) {
      w.begin_array();
      w.number(pair[0]);
      w.number(pair[1]);
      w.end_array();
    }
    w.end_array();
  }
  w.key("fixed");
  w.boolean(p.fixed);
  if (!p.auxdata.empty()) {
    w.key("auxdata");
    w.numbers(p.auxdata);
  }
  if (!p.sigmas.empty()) {
    w.key("sigmas");
    w.numbers(p.sigmas);
  }
  if (p.constraint) {
    w.key("constraint");
    w.begin_object();
    w.key("type");
    w.string(p.constraint->type);
    // The test is for presence, not value, so an uncertainty of zero is still written.
    if (p.constraint->rel_uncertainty) {
      w.key("rel_uncertainty");
      w.number(*p.constraint->rel_uncertainty);
    }
    w.end_object();
  }
  w.end_object();
}

// The three lists are written even when empty, unlike the optional lists of a parameter, and a
// missing version is written as null, so the four top-level keys are present in every output.
void write_workspace(Writer& w, const Workspace& ws) {
  w.begin_object();
  w.key("channels");
  w.begin_array();
  for (const Channel& c : ws.channels) write_channel(w, c);
  w.end_array();
  w.key("observations");
  w.begin_array();
  for (const Observation& o : ws.observations) {
    w.begin_object();
    w.key("name");
    w.string(o.name);
    w.key("data");
    w.numbers(o.data);
    w.end_object();
  }
  w.end_array();
  w.key("measurements");
  w.begin_array();
  for (const Measurement& m : ws.measurements) {
    w.begin_object();
    w.key("name");
    w.string(m.name);
    w.key("config");
    w.begin_object();
    w.key("poi");
    w.string(m.config.poi);
    w.key("parameters");
    w.begin_array();
    for (const ParameterConfig& p : m.config.parameters) write_parameter(w, p);
    w.end_array();
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.key("version");
  if (ws.version) {
    w.string(*ws.version);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace

std::string Workspace::to_pretty_json() const {
  Writer w(true);
  write_workspace(w, *this);
  // The text is taken only after write_workspace has closed every object and array it opened.
  return w.take();
}

std::string Workspace::to_compact_json() const {
  Writer w(false);
  write_workspace(w, *this);
  return w.take();
}

// Uses the same write_channel as the whole workspace, so a channel reads the same alone as inside
// a compact workspace.
std::string Channel::to_compact_json() const {
  Writer w(false);
  write_channel(w, *this);
  return w.take();
}

}  // namespace kr::translate::pyhf
