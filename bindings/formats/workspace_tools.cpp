// Workspace tools on pyhf JSON text: audit, prune, rename, canonical sort and digest,
// combination, patch sets, and the two simple models.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

#include "convert.hpp"
#include "convert_json.hpp"
#include "errors.hpp"
#include "registry.hpp"
#include "translate/json/reader.hpp"
#include "translate/json/writer.hpp"
#include "translate/pyhf/digest.hpp"
#include "translate/pyhf/patchset.hpp"
#include "translate/pyhf/simplemodels.hpp"
#include "translate/pyhf/workspace.hpp"
#include "translate/pyhf/workspace_ops.hpp"
#include "translate/audit/workspace_audit.hpp"
#include "translate/pyhf/xml_export.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace pyhf = kr::translate::pyhf;

nb::str to_py(const std::string& text) { return nb::str(text.data(), text.size()); }

// A str argument read in place as UTF-8 (the interpreter keeps the bytes with the object,
// which the caller's arguments hold for the whole call); anything else is refused as the
// kit refuses it.
std::string_view text_arg(nb::handle obj, std::string_view arg) {
  if (!PyUnicode_Check(obj.ptr())) (void)arg_str(obj, arg);  // raises the TypeError
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) throw nb::python_error();  // a lone surrogate: UnicodeEncodeError
  return {data, static_cast<std::size_t>(size)};
}

// The workspace record read from `text`, or ValueError "<prefix><reader message>".
pyhf::Workspace read_workspace(std::string_view text, std::string_view prefix) {
  auto ws = pyhf::parse_workspace_json(text);
  if (!ws) raise_value_error(std::string(prefix) + ws.error().display());
  return std::move(*ws);
}

// A rename map: None gives an empty map; otherwise a dict of str to str.
pyhf::RenameMap arg_rename_map(nb::handle obj, std::string_view arg) {
  pyhf::RenameMap out;
  if (obj.is_none()) return out;
  if (!PyDict_Check(obj.ptr())) {
    raise_arg_type_error(arg, std::string("expected dict, got ") + Py_TYPE(obj.ptr())->tp_name);
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
    std::string old_name = arg_str(key, arg);
    out.insert_or_assign(std::move(old_name), arg_str(value, arg));
  }
  return out;
}

nb::str workspace_prune(nb::handle workspace_obj, nb::handle channels_obj, nb::handle samples_obj,
                        nb::handle modifiers_obj, nb::handle measurements_obj) {
  const std::string_view text = text_arg(workspace_obj, "workspace_json");
  const auto channels = arg_str_seq(channels_obj, "channels");
  const auto samples = arg_str_seq(samples_obj, "samples");
  const auto modifiers = arg_str_seq(modifiers_obj, "modifiers");
  const auto measurements = arg_str_seq(measurements_obj, "measurements");
  const pyhf::Workspace ws = read_workspace(text, "Invalid JSON: ");
  auto pruned = pyhf::prune(ws, channels, samples, modifiers, measurements);
  if (!pruned) raise_value_error(pruned.error());
  return to_py(pruned->to_pretty_json());
}

nb::str workspace_rename(nb::handle workspace_obj, nb::handle channels_obj, nb::handle samples_obj,
                         nb::handle modifiers_obj, nb::handle measurements_obj) {
  const std::string_view text = text_arg(workspace_obj, "workspace_json");
  const auto channels = arg_rename_map(channels_obj, "channels");
  const auto samples = arg_rename_map(samples_obj, "samples");
  const auto modifiers = arg_rename_map(modifiers_obj, "modifiers");
  const auto measurements = arg_rename_map(measurements_obj, "measurements");
  const pyhf::Workspace ws = read_workspace(text, "Invalid JSON: ");
  auto renamed = pyhf::rename(ws, channels, samples, modifiers, measurements);
  if (!renamed) raise_value_error(renamed.error());
  return to_py(renamed->to_pretty_json());
}

nb::str workspace_digest(nb::handle workspace_obj) {
  const std::string_view text = text_arg(workspace_obj, "workspace_json");
  return to_py(pyhf::digest(read_workspace(text, "Invalid JSON: ")));
}

nb::str workspace_sorted(nb::handle workspace_obj) {
  const std::string_view text = text_arg(workspace_obj, "workspace_json");
  return to_py(pyhf::sorted(read_workspace(text, "Invalid JSON: ")).to_pretty_json());
}

nb::str workspace_combine(nb::handle first_obj, nb::handle second_obj, nb::handle join_obj) {
  const std::string_view first_text = text_arg(first_obj, "workspace_json_1");
  const std::string_view second_text = text_arg(second_obj, "workspace_json_2");
  const std::string join_text = arg_str(join_obj, "join");
  const pyhf::Workspace left = read_workspace(first_text, "Invalid JSON (ws1): ");
  const pyhf::Workspace right = read_workspace(second_text, "Invalid JSON (ws2): ");
  const auto join = pyhf::join_mode_from_name(join_text);
  if (!join) {
    raise_value_error("Unknown join mode '" + join_text +
                      "'. Use 'none', 'outer', 'left_outer', or 'right_outer'.");
  }
  auto combined = pyhf::combine(left, right, *join);
  if (!combined) raise_value_error(combined.error());
  return to_py(combined->to_pretty_json());
}

nb::str apply_patchset(nb::handle workspace_obj, nb::handle patchset_obj, nb::handle name_obj) {
  const std::string_view workspace_text = text_arg(workspace_obj, "workspace_json");
  const std::string_view patchset_text = text_arg(patchset_obj, "patchset_json");
  const std::optional<std::string> patch_name = arg_opt_str(name_obj, "patch_name");
  auto document = kr::translate::json::read_document<kr::translate::json::Value>(workspace_text);
  if (!document) raise_value_error(document.error().display());
  auto patchset = pyhf::parse_patchset_json(patchset_text);
  if (!patchset) raise_value_error(patchset.error().display());
  auto patched = patchset->apply_to_value(*document, patch_name);
  if (!patched) raise_core_error("apply_patchset failed: ", patched.error());
  kr::translate::json::Writer writer(true);
  writer.value(*patched);
  return to_py(writer.text());
}

nb::list workspace_to_xml(nb::handle workspace_obj, nb::handle prefix_obj) {
  const std::string_view text = text_arg(workspace_obj, "workspace_json");
  const std::string prefix = arg_str(prefix_obj, "output_prefix");
  const pyhf::Workspace ws = read_workspace(text, "Invalid JSON: ");
  auto files = pyhf::workspace_to_xml(ws, prefix);
  if (!files) raise_core_error("workspace_to_xml failed: ", files.error());
  nb::list out;
  for (const auto& [name, xml] : *files) out.append(nb::make_tuple(to_py(name), to_py(xml)));
  return out;
}

nb::object workspace_audit(nb::handle json_obj) {
  const std::string_view text = text_arg(json_obj, "json_str");
  auto artifact = kr::translate::audit::audit_workspace_json(text);
  if (!artifact) raise_core_error("workspace_audit failed: ", artifact.error());
  return json_value_to_py(kr::translate::audit::workspace_audit_artifact_to_json(*artifact));
}

nb::str simplemodel_correlated(nb::handle signal_obj, nb::handle bkg_obj, nb::handle up_obj, nb::handle down_obj) {
  const auto signal = arg_f64_seq(signal_obj, "signal");
  const auto bkg = arg_f64_seq(bkg_obj, "bkg");
  const auto bkg_up = arg_f64_seq(up_obj, "bkg_up");
  const auto bkg_down = arg_f64_seq(down_obj, "bkg_down");
  auto ws = pyhf::correlated_background(signal, bkg, bkg_up, bkg_down);
  if (!ws) raise_value_error(ws.error());
  return to_py(ws->to_pretty_json());
}

nb::str simplemodel_uncorrelated(nb::handle signal_obj, nb::handle bkg_obj, nb::handle unc_obj) {
  const auto signal = arg_f64_seq(signal_obj, "signal");
  const auto bkg = arg_f64_seq(bkg_obj, "bkg");
  const auto bkg_uncertainty = arg_f64_seq(unc_obj, "bkg_uncertainty");
  auto ws = pyhf::uncorrelated_background(signal, bkg, bkg_uncertainty);
  if (!ws) raise_value_error(ws.error());
  return to_py(ws->to_pretty_json());
}

}  // namespace

void register_workspace_tools(nb::module_& m) {
  const nb::tuple empty;
  m.def("workspace_audit", &workspace_audit, param("json_str"),
        nb::sig("def workspace_audit(json_str: str) -> dict"),
        "Audit a pyhf or simplified-likelihood workspace JSON string.\n\n"
        "HS3 is rejected explicitly.");
  m.def("workspace_prune", &workspace_prune, param("workspace_json"), nb::kw_only(),
        param("channels") = empty, param("samples") = empty, param("modifiers") = empty,
        param("measurements") = empty,
        nb::sig("def workspace_prune(workspace_json: str, *, channels: Sequence[str] = ..., "
                "samples: Sequence[str] = ..., modifiers: Sequence[str] = ..., "
                "measurements: Sequence[str] = ...) -> str"),
        "Remove channels, samples, modifiers, and/or measurements from a pyhf workspace.");
  m.def("workspace_rename", &workspace_rename, param("workspace_json"), nb::kw_only(),
        param("channels") = nb::none(), param("samples") = nb::none(), param("modifiers") = nb::none(),
        param("measurements") = nb::none(),
        nb::sig("def workspace_rename(workspace_json: str, *, channels: dict[str, str] | None = None, "
                "samples: dict[str, str] | None = None, modifiers: dict[str, str] | None = None, "
                "measurements: dict[str, str] | None = None) -> str"),
        "Rename channels, samples, modifiers, and/or measurements in a pyhf workspace.");
  m.def("workspace_digest", &workspace_digest, param("workspace_json"),
        nb::sig("def workspace_digest(workspace_json: str) -> str"),
        "Compute SHA-256 digest of the canonical (sorted) workspace.");
  m.def("workspace_sorted", &workspace_sorted, param("workspace_json"),
        nb::sig("def workspace_sorted(workspace_json: str) -> str"),
        "Return a workspace with all components in canonical (sorted) order.");
  m.def("workspace_combine", &workspace_combine, param("workspace_json_1"), param("workspace_json_2"),
        nb::kw_only(), param("join") = "none",
        nb::sig("def workspace_combine(workspace_json_1: str, workspace_json_2: str, *, join: str = 'none') -> str"),
        "Combine two pyhf workspace JSON strings into one.\n\n"
        "Join modes:\n"
        "- \"none\": fail if the workspaces share a channel name.\n"
        "- \"outer\": accept a shared channel only when both copies are identical.\n"
        "- \"left_outer\": keep the left copy of a shared channel.\n"
        "- \"right_outer\": keep the right copy of a shared channel.");
  m.def("workspace_to_xml", &workspace_to_xml, param("workspace_json"), param("output_prefix") = "output",
        nb::sig("def workspace_to_xml(workspace_json: str, output_prefix: str = 'output') -> list[tuple[str, str]]"),
        "Export a pyhf workspace to HistFactory XML format.\n\n"
        "Returns a list of `(filename, xml_content)` tuples.");
  m.def("apply_patchset", &apply_patchset, param("workspace_json"), param("patchset_json"), nb::kw_only(),
        param("patch_name") = nb::none(),
        nb::sig("def apply_patchset(workspace_json: str, patchset_json: str, *, patch_name: str | None = None) -> str"),
        "Apply a pyhf PatchSet (HEPData) to a base workspace JSON string.\n\n"
        "Returns the patched workspace as a pretty JSON string.");
  m.def("simplemodel_uncorrelated", &simplemodel_uncorrelated, param("signal"), param("bkg"),
        param("bkg_uncertainty"),
        nb::sig("def simplemodel_uncorrelated(signal: Sequence[float], bkg: Sequence[float], "
                "bkg_uncertainty: Sequence[float]) -> str"),
        "Build a workspace with uncorrelated background uncertainties (shapesys).\n\n"
        "Mirrors `pyhf.simplemodels.uncorrelated_background()`.");
  m.def("simplemodel_correlated", &simplemodel_correlated, param("signal"), param("bkg"), param("bkg_up"),
        param("bkg_down"),
        nb::sig("def simplemodel_correlated(signal: Sequence[float], bkg: Sequence[float], "
                "bkg_up: Sequence[float], bkg_down: Sequence[float]) -> str"),
        "Build a workspace with correlated background uncertainties (histosys).\n\n"
        "Mirrors `pyhf.simplemodels.correlated_background()`.");
}

}  // namespace kr::py
