/*
 * Flattens a workspace record into the plain structs the model builder reads, so that the builder
 * needs neither the modifier variant nor the JSON type. The walk goes from channels to samples to
 * modifiers, where each variant alternative becomes a kind tag plus the fields that kind uses,
 * then on to observations and the measurement. Numeric arrays are mostly passed as pointers into
 * the record, and nothing is checked for length or matched by name here.
 */
#include "translate/pyhf/model_workspace_access.hpp"

#include <type_traits>

#include <nlohmann/json.hpp>

#include "translate/pyhf/workspace.hpp"

namespace kr::translate::pyhf {

namespace access {

namespace {

// A text member ("type", "name") of an unknown modifier element: the member's text when
// the element is an object holding it as a text, else "?".
std::string unknown_member(const json::Value& v, const char* key) {
  const auto& j = v.get();
  if (j.is_object()) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return "?";
}

ModifierView modifier_view(const Modifier& m) {
  ModifierView v;
  std::visit(
      [&](const auto& alt) {
        using T = std::decay_t<decltype(alt)>;
        // Unknown is split off first because it is read through its raw JSON value, while the
        // other alternatives are read through a name member. An alternative added to the variant
        // without a branch below would still compile if it has a name, and would come out as
        // Kind::Unknown with an empty unknown_type instead of "?".
        if constexpr (std::is_same_v<T, Unknown>) {
          v.kind = Kind::Unknown;
          v.unknown_type = unknown_member(alt.value, "type");
          v.unknown_name = unknown_member(alt.value, "name");
        } else {
          v.name = alt.name;
          if constexpr (std::is_same_v<T, NormFactor>) {
            v.kind = Kind::NormFactor;
          } else if constexpr (std::is_same_v<T, NormSys>) {
            v.kind = Kind::NormSys;
            v.hi = alt.data.hi;
            v.lo = alt.data.lo;
          } else if constexpr (std::is_same_v<T, HistoSys>) {
            v.kind = Kind::HistoSys;
            v.hi_data = &alt.data.hi_data;
            v.lo_data = &alt.data.lo_data;
          } else if constexpr (std::is_same_v<T, ShapeSys>) {
            v.kind = Kind::ShapeSys;
            v.values = &alt.data;
          } else if constexpr (std::is_same_v<T, ShapeFactor>) {
            v.kind = Kind::ShapeFactor;
          } else if constexpr (std::is_same_v<T, StatError>) {
            v.kind = Kind::StatError;
            v.values = &alt.data;
          } else if constexpr (std::is_same_v<T, Lumi>) {
            v.kind = Kind::Lumi;
          } else if constexpr (std::is_same_v<T, TemplateMorphing>) {
            v.kind = Kind::TemplateMorphing;
            v.coefficients = &alt.data.coefficients;
          }
        }
      },
      m);
  return v;
}

}  // namespace

WorkspaceView view_of(const Workspace& ws) {
  WorkspaceView out;
  out.channels.reserve(ws.channels.size());
  for (const auto& c : ws.channels) {
    ChannelView cv{c.name, {}};
    cv.samples.reserve(c.samples.size());
    for (const auto& s : c.samples) {
      SampleView sv{s.name, &s.data, {}};
      sv.modifiers.reserve(s.modifiers.size());
      // The loops bind by reference because the views keep addresses of the elements; iterating
      // over copies would leave those pointers dangling.
      for (const auto& m : s.modifiers) sv.modifiers.push_back(modifier_view(m));
      cv.samples.push_back(std::move(sv));
    }
    out.channels.push_back(std::move(cv));
  }
  for (const auto& o : ws.observations) out.observations.push_back({o.name, &o.data});
  // With no measurements the optional stays empty, which differs from a measurement without
  // parameters.
  if (!ws.measurements.empty()) {
    const auto& cfg = ws.measurements.front().config;
    MeasurementView mv{cfg.poi, {}};
    for (const auto& p : cfg.parameters) {
      ParameterConfigView pv;
      pv.name = p.name;
      // This pointer is set even when the list is empty, so a reader has to test the size, not
      // null.
      pv.inits = &p.inits;
      pv.bounds = p.bounds;
      pv.fixed = p.fixed;
      pv.auxdata = &p.auxdata;
      pv.sigmas = &p.sigmas;
      if (p.constraint) pv.constraint = ConstraintView{p.constraint->type, p.constraint->rel_uncertainty};
      mv.parameters.push_back(std::move(pv));
    }
    out.measurement = std::move(mv);
  }
  return out;
}

}  // namespace access

}  // namespace kr::translate::pyhf
