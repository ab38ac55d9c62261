#pragma once
// Test helpers for the binned model: workspace records from JSON and model building.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "translate/pyhf/model.hpp"
#include "translate/pyhf/workspace.hpp"

namespace kr::test::hf {

namespace pyhf = kr::translate::pyhf;

// A workspace record from a JSON document in pyhf's layout (modifiers of the eight
// kinds; anything else becomes an Unknown modifier holding the element).
inline pyhf::Workspace workspace_from_json(const nlohmann::json& j) {
  pyhf::Workspace ws;
  auto nums = [](const nlohmann::json& a) {
    std::vector<double> v;
    for (const auto& e : a) v.push_back(e.get<double>());
    return v;
  };
  for (const auto& c : j.at("channels")) {
    pyhf::Channel ch{c.at("name").get<std::string>(), {}};
    for (const auto& s : c.at("samples")) {
      pyhf::Sample smp{s.at("name").get<std::string>(), nums(s.at("data")), {}};
      for (const auto& m : s.at("modifiers")) {
        const bool ok = m.is_object() && m.contains("type") && m["type"].is_string() && m.contains("name");
        const std::string type = ok ? m["type"].get<std::string>() : "";
        const std::string name = ok ? m["name"].get<std::string>() : "";
        if (type == "normfactor") {
          smp.modifiers.push_back(pyhf::NormFactor{name, std::nullopt});
        } else if (type == "normsys") {
          smp.modifiers.push_back(pyhf::NormSys{name, {m["data"]["hi"].get<double>(), m["data"]["lo"].get<double>()}});
        } else if (type == "histosys") {
          smp.modifiers.push_back(pyhf::HistoSys{name, {nums(m["data"]["hi_data"]), nums(m["data"]["lo_data"])}});
        } else if (type == "shapesys") {
          smp.modifiers.push_back(pyhf::ShapeSys{name, nums(m["data"])});
        } else if (type == "shapefactor") {
          smp.modifiers.push_back(pyhf::ShapeFactor{name, std::nullopt});
        } else if (type == "staterror") {
          smp.modifiers.push_back(pyhf::StatError{name, nums(m["data"])});
        } else if (type == "lumi") {
          smp.modifiers.push_back(pyhf::Lumi{name, std::nullopt});
        } else if (type == "template_morphing") {
          pyhf::TemplateMorphingData d;
          for (const auto& row : m["data"]["coefficients"]) d.coefficients.push_back(nums(row));
          smp.modifiers.push_back(pyhf::TemplateMorphing{name, d});
        } else {
          smp.modifiers.push_back(pyhf::Unknown{m});
        }
      }
      ch.samples.push_back(std::move(smp));
    }
    ws.channels.push_back(std::move(ch));
  }
  for (const auto& o : j.at("observations"))
    ws.observations.push_back({o.at("name").get<std::string>(), nums(o.at("data"))});
  if (j.contains("measurements")) {
    for (const auto& m : j["measurements"]) {
      pyhf::Measurement meas;
      meas.name = m.value("name", "");
      meas.config.poi = m.at("config").at("poi").get<std::string>();
      for (const auto& p : m["config"].value("parameters", nlohmann::json::array())) {
        pyhf::ParameterConfig pc;
        pc.name = p.at("name").get<std::string>();
        if (p.contains("inits")) pc.inits = nums(p["inits"]);
        if (p.contains("bounds"))
          for (const auto& b : p["bounds"]) pc.bounds.push_back({b[0].get<double>(), b[1].get<double>()});
        pc.fixed = p.value("fixed", false);
        if (p.contains("auxdata")) pc.auxdata = nums(p["auxdata"]);
        if (p.contains("sigmas")) pc.sigmas = nums(p["sigmas"]);
        if (p.contains("constraint") && !p["constraint"].is_null()) {
          pyhf::ConstraintSpec cs;
          cs.type = p["constraint"].at("type").get<std::string>();
          if (p["constraint"].contains("rel_uncertainty") && !p["constraint"]["rel_uncertainty"].is_null())
            cs.rel_uncertainty = p["constraint"]["rel_uncertainty"].get<double>();
          pc.constraint = cs;
        }
        meas.config.parameters.push_back(std::move(pc));
      }
      ws.measurements.push_back(std::move(meas));
    }
  }
  return ws;
}

inline kr::Result<pyhf::HistFactoryModel> build(const nlohmann::json& j,
                                                pyhf::NormSysInterpCode ns = pyhf::NormSysInterpCode::Code4,
                                                pyhf::HistoSysInterpCode hs = pyhf::HistoSysInterpCode::Code4p) {
  return pyhf::HistFactoryModel::from_workspace_impl(workspace_from_json(j), ns, hs);
}

// |a - b| <= rtol * max(|a|, |b|), equal values (infinities) included.
inline bool rel_close(double a, double b, double rtol) {
  if (a == b) return true;
  return std::abs(a - b) <= rtol * std::max(std::abs(a), std::abs(b));
}

}  // namespace kr::test::hf
