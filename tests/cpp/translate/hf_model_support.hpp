#pragma once
// Test helpers for the binned model: workspace records from JSON and model building.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "models/histfactory/model.hpp"
#include "translate/pyhf/model_build.hpp"
#include "translate/pyhf/workspace.hpp"

namespace kr::test::hf {

namespace pyhf = kr::translate::pyhf;
namespace hf = kr::models::histfactory;

// A workspace record from a JSON document, through the workspace reader.
inline pyhf::Workspace workspace_from_json(const nlohmann::json& j) {
  auto ws = pyhf::parse_workspace_json(j.dump());
  if (!ws) {
    ADD_FAILURE() << "workspace does not read: " << ws.error().message;
    return {};
  }
  return std::move(*ws);
}

inline kr::Result<hf::HistFactoryModel> build(const nlohmann::json& j,
                                                hf::NormSysInterpCode ns = hf::NormSysInterpCode::Code4,
                                                hf::HistoSysInterpCode hs = hf::HistoSysInterpCode::Code4p) {
  return kr::translate::pyhf::model_from_workspace(workspace_from_json(j), ns, hs);
}

// |a - b| <= rtol * max(|a|, |b|), equal values (infinities) included.
inline bool rel_close(double a, double b, double rtol) {
  if (a == b) return true;
  return std::abs(a - b) <= rtol * std::max(std::abs(a), std::abs(b));
}

}  // namespace kr::test::hf
