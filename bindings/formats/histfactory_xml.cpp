// HistFactory XML exports: the model from a combination file (HistFactoryModel.from_xml,
// from_histfactory) and the bin edges of every channel.
#include <string>
#include <utility>

#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "errors.hpp"
#include "histfactory_model.hpp"
#include "registry.hpp"
#include "translate/histfactory/builder.hpp"
#include "models/histfactory/model.hpp"
#include "translate/pyhf/model_build.hpp"

namespace nb = nanobind;

namespace kr::py {

nb::object histfactory_from_xml(nb::handle xml_path) {
  const std::string path = arg_path(xml_path, "xml_path");
  auto ws = kr::translate::histfactory::from_xml_with_basedir(path);
  if (!ws) raise_core_error("Failed to parse HistFactory XML: ", ws.error());
  using kr::models::histfactory::HistFactoryModel;
  auto model = kr::translate::pyhf::model_from_workspace(*ws, kr::models::histfactory::NormSysInterpCode::Code4,
                                                     kr::models::histfactory::HistoSysInterpCode::Code4p);
  if (!model) raise_core_error("Failed to create model: ", model.error());
  return histfactory_model_to_py(std::move(*model));
}

namespace {

nb::dict bin_edges_by_channel(nb::handle xml_path) {
  const std::string path = arg_path(xml_path, "xml_path");
  auto edges = kr::translate::histfactory::bin_edges_by_channel_from_xml_with_basedir(path);
  if (!edges) raise_core_error("Failed to extract bin edges: ", edges.error());
  nb::dict out;
  for (auto& [name, values] : *edges) {
    nb::list list;
    for (double v : values) list.append(nb::float_(v));
    out[nb::str(name.data(), name.size())] = list;
  }
  return out;
}

#ifdef KR_PY_TEST_HOOKS
// The workspace read from an export, as pretty pyhf JSON (tests compare it with pyhf).
nb::str xml_workspace_json(nb::handle xml_path) {
  const std::string path = arg_path(xml_path, "xml_path");
  auto ws = kr::translate::histfactory::from_xml_with_basedir(path);
  if (!ws) raise_core_error("Failed to parse HistFactory XML: ", ws.error());
  const std::string text = ws->to_pretty_json();
  return nb::str(text.data(), text.size());
}
#endif

}  // namespace

void register_histfactory_xml(nb::module_& m) {
  m.def("from_histfactory", &histfactory_from_xml, param("xml_path"),
        nb::sig("def from_histfactory(xml_path: str | PathLike[str]) -> HistFactoryModel"),
        "Convenience wrapper: create model from HistFactory XML (combination.xml + ROOT files).");
  m.def("histfactory_bin_edges_by_channel", &bin_edges_by_channel, param("xml_path"),
        nb::sig("def histfactory_bin_edges_by_channel(xml_path: str | PathLike[str]) -> dict[str, list[float]]"),
        "Extract per-channel bin edges from a HistFactory export (`combination.xml` + ROOT files).\n\n"
        "Uses each channel's `data` histogram as the canonical binning source.");
#ifdef KR_PY_TEST_HOOKS
  m.def("_histfactory_xml_workspace", &xml_workspace_json, param("xml_path"));
#endif
}

}  // namespace kr::py
