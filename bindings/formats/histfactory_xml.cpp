// HistFactory XML exports: the model from a combination file (HistFactoryModel.from_xml,
// from_histfactory) and the bin edges of every channel.
#include <string>
#include <utility>

#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "errors.hpp"
#include "histfactory_model.hpp"
#include "interrupt.hpp"
#include "registry.hpp"
#include "translate/histfactory/builder.hpp"
#include "models/histfactory/model.hpp"
#include "translate/pyhf/model_build.hpp"

namespace nb = nanobind;

namespace kr::py {

// The documents, histograms and model are read and built off the lock on a worker that a
// Ctrl-C leaves behind; the reading and building look for the cancel as they go, so that
// worker stops soon after.
nb::object histfactory_from_xml(nb::handle xml_path) {
  return built_off_lock([path = arg_path(xml_path, "xml_path")] {
    auto ws = kr::translate::histfactory::from_xml_with_basedir(path);
    if (!ws) return failed("Failed to parse HistFactory XML: ", std::move(ws.error()));
    auto model = kr::translate::pyhf::model_from_workspace(*ws, kr::models::histfactory::NormSysInterpCode::Code4,
                                                           kr::models::histfactory::HistoSysInterpCode::Code4p);
    if (!model) return failed("Failed to create model: ", std::move(model.error()));
    return Built{std::move(*model), {}, {}, std::nullopt};
  });
}

namespace {

nb::dict bin_edges_by_channel(nb::handle xml_path) {
  auto edges = run_detached([path = arg_path(xml_path, "xml_path")] {
    return kr::translate::histfactory::bin_edges_by_channel_from_xml_with_basedir(path);
  });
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
        "Convenience wrapper: create model from HistFactory XML (combination.xml + ROOT files)."
        "\n\nRelative paths in the documents are looked for from the working folder, as hist2workspace "
        "reads them, then from the combination file's folder. An element the HistFactory schema does "
        "not have is refused, naming the element and its file.");
  m.def("histfactory_bin_edges_by_channel", &bin_edges_by_channel, param("xml_path"),
        nb::sig("def histfactory_bin_edges_by_channel(xml_path: str | PathLike[str]) -> dict[str, list[float]]"),
        "Extract per-channel bin edges from a HistFactory export (`combination.xml` + ROOT files).\n\n"
        "Uses each channel's `data` histogram as the canonical binning source. Paths resolve as in "
        "`from_histfactory`.");
#ifdef KR_PY_TEST_HOOKS
  m.def("_histfactory_xml_workspace", &xml_workspace_json, param("xml_path"));
#endif
}

}  // namespace kr::py
