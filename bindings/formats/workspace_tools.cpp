// Workspace tools on pyhf JSON text: audit, prune, rename, canonical sort and digest,
// combination, patch sets, and the two simple models.
#include <expected>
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
#include "interrupt.hpp"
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

// Takes pyhf JSON text or number sequences from Python and returns new documents, digests, XML
// files or an audit. Arguments are converted under the interpreter lock, copied or moved into a
// lambda, and handed to a detached worker that parses, works and writes the result as plain C++
// data; Python objects are made again once it returns. Tools that yield one text share
// made_off_lock, with edited on top of it for prune and rename. Refusals come back as strings and
// are raised as ValueError, while patching, XML export and audit also carry core errors, raised
// with a prefix of their own.
nb::str to_py(const std::string& text) { return nb::str(text.data(), text.size()); }

// A str argument read in place as UTF-8 (the interpreter keeps the bytes with the object,
// which the caller's arguments hold for the whole call); anything else is refused as the
// kit refuses it.
std::string_view text_arg(nb::handle obj, std::string_view arg) {
  // arg_str is called for its error alone, so that the refusal reads the same as for other string
  // arguments.
  if (!PyUnicode_Check(obj.ptr())) (void)arg_str(obj, arg);  // raises the TypeError
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) throw nb::python_error();  // a lone surrogate: UnicodeEncodeError
  // The view borrows the str object's own buffer and must not outlive it. A worker can go on after
  // Ctrl-C has ended the call, so callers build a std::string from the view for the lambda. The
  // explicit size keeps text after an embedded NUL.
  return {data, static_cast<std::size_t>(size)};
}

// A document made from the caller's input, or the text of the ValueError that refuses it.
using Made = std::expected<std::string, std::string>;

// The workspace record read from `text`, or "<prefix><reader message>" (off the lock).
std::expected<pyhf::Workspace, std::string> workspace_of(std::string_view text, std::string_view prefix) {
  // The prefix goes before whatever the reader reports and lets a caller with two documents say
  // which one was refused.
  auto ws = pyhf::parse_workspace_json(text);
  if (!ws) return std::unexpected(std::string(prefix) + ws.error().display());
  // The reader's error type differs from the string used here, so the value is wrapped anew; the
  // move spares a copy of the whole workspace.
  return std::move(*ws);
}

// Runs make() without the lock (reading, building and writing a document takes seconds at
// millions of bins and none of it looks for a cancel: a worker of its own that Ctrl-C leaves
// behind), then returns its document or raises its refusal. make owns what it reads.
template <class F>
nb::str made_off_lock(F make) {
  // The refusal stays a string until this thread has the lock again, since a Python exception
  // cannot be raised without it.
  const Made made = run_detached(std::move(make));
  if (!made) raise_value_error(made.error());
  return to_py(*made);
}

// The workspace of `text` changed by edit (a workspace, or the text that refuses the edit),
// written out; all of it off the lock.
template <class Edit>
nb::str edited(std::string_view text, Edit edit) {
  // Text and edit are both stored in the lambda, so neither depends on the caller's frame.
  return made_off_lock([text = std::string(text), edit = std::move(edit)]() -> Made {
    auto ws = workspace_of(text, "Invalid JSON: ");
    if (!ws) return std::unexpected(std::move(ws.error()));
    // edit returns a new workspace or a refusal, and nothing is written unless both the parse and
    // the edit succeed.
    auto changed = edit(*ws);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return changed->to_pretty_json();
  });
}

// A rename map: None gives an empty map; otherwise a dict of str to str.
pyhf::RenameMap arg_rename_map(nb::handle obj, std::string_view arg) {
  pyhf::RenameMap out;
  if (obj.is_none()) return out;
  // Other mapping types are refused too: PyDict_Next below works on real dicts and their
  // subclasses only.
  if (!PyDict_Check(obj.ptr())) {
    raise_arg_type_error(arg, std::string("expected dict, got ") + Py_TYPE(obj.ptr())->tp_name);
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next lends its references, so key and value are turned into std::string within the same
  // turn and neither pointer is kept.
  while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
    // Converted in a statement of its own, so a bad key is reported before a bad value; as two
    // arguments of one call their order would be unspecified.
    std::string old_name = arg_str(key, arg);
    out.insert_or_assign(std::move(old_name), arg_str(value, arg));
  }
  return out;
}

// Argument types are checked here in parameter order, before any JSON is parsed: a wrong type in
// channels is reported even when the workspace text is malformed too. Selections left out arrive
// as empty lists.
nb::str workspace_prune(nb::handle workspace_obj, nb::handle channels_obj, nb::handle samples_obj,
                        nb::handle modifiers_obj, nb::handle measurements_obj) {
  const std::string_view text = text_arg(workspace_obj, "workspace_json");
  const auto channels = arg_str_seq(channels_obj, "channels");
  const auto samples = arg_str_seq(samples_obj, "samples");
  const auto modifiers = arg_str_seq(modifiers_obj, "modifiers");
  const auto measurements = arg_str_seq(measurements_obj, "measurements");
  // Captures by value on purpose: the lambda moves on to the worker, where references to these
  // locals would dangle once Ctrl-C unwinds this frame.
  return edited(text,
                [=](const pyhf::Workspace& ws) { return pyhf::prune(ws, channels, samples, modifiers, measurements); });
}

// Follows the same route as workspace_prune, but with maps from old to new name: {"SR": "SR1"} for
// channels asks for SR to become SR1. An argument of None and an empty dict come to the same empty
// map.
nb::str workspace_rename(nb::handle workspace_obj, nb::handle channels_obj, nb::handle samples_obj,
                         nb::handle modifiers_obj, nb::handle measurements_obj) {
  const std::string_view text = text_arg(workspace_obj, "workspace_json");
  const auto channels = arg_rename_map(channels_obj, "channels");
  const auto samples = arg_rename_map(samples_obj, "samples");
  const auto modifiers = arg_rename_map(modifiers_obj, "modifiers");
  const auto measurements = arg_rename_map(measurements_obj, "measurements");
  // By value here as well, since the maps must live as long as the worker.
  return edited(text,
                [=](const pyhf::Workspace& ws) { return pyhf::rename(ws, channels, samples, modifiers, measurements); });
}

// The digest is computed from the parsed workspace, not from the text, so white space between JSON
// tokens does not affect it.
nb::str workspace_digest(nb::handle workspace_obj) {
  const std::string_view text = text_arg(workspace_obj, "workspace_json");
  return made_off_lock([text = std::string(text)]() -> Made {
    auto ws = workspace_of(text, "Invalid JSON: ");
    if (!ws) return std::unexpected(std::move(ws.error()));
    return pyhf::digest(*ws);
  });
}

// The result is written afresh from the sorted record, so the layout of the input text is not
// kept.
nb::str workspace_sorted(nb::handle workspace_obj) {
  const std::string_view text = text_arg(workspace_obj, "workspace_json");
  return made_off_lock([text = std::string(text)]() -> Made {
    auto ws = workspace_of(text, "Invalid JSON: ");
    if (!ws) return std::unexpected(std::move(ws.error()));
    return pyhf::sorted(*ws).to_pretty_json();
  });
}

nb::str workspace_combine(nb::handle first_obj, nb::handle second_obj, nb::handle join_obj) {
  const std::string_view first_text = text_arg(first_obj, "workspace_json_1");
  const std::string_view second_text = text_arg(second_obj, "workspace_json_2");
  const std::string join_text = arg_str(join_obj, "join");
  // Looked up now but tested only in the worker, after both documents are parsed. join_text goes
  // along because the refusal quotes it.
  const auto join = pyhf::join_mode_from_name(join_text);
  // A refused document is reported before a refused join mode.
  return made_off_lock([first = std::string(first_text), second = std::string(second_text), join,
                        join_text]() -> Made {
    // The left document is read first and a refusal ends the work: if both are malformed, only the
    // "Invalid JSON (ws1): " error is reported.
    auto left = workspace_of(first, "Invalid JSON (ws1): ");
    if (!left) return std::unexpected(std::move(left.error()));
    auto right = workspace_of(second, "Invalid JSON (ws2): ");
    if (!right) return std::unexpected(std::move(right.error()));
    // Reached only with two readable workspaces. A join of "inner" with a malformed second
    // document thus reports ws2; with two good documents it reports the unknown mode. The test
    // also guards *join below.
    if (!join) {
      return std::unexpected("Unknown join mode '" + join_text +
                             "'. Use 'none', 'outer', 'left_outer', or 'right_outer'.");
    }
    // A refusal by combine itself is passed on with no prefix.
    auto combined = pyhf::combine(*left, *right, *join);
    if (!combined) return std::unexpected(std::move(combined.error()));
    return combined->to_pretty_json();
  });
}

nb::str apply_patchset(nb::handle workspace_obj, nb::handle patchset_obj, nb::handle name_obj) {
  const std::string_view workspace_text = text_arg(workspace_obj, "workspace_json");
  const std::string_view patchset_text = text_arg(patchset_obj, "patchset_json");
  const std::optional<std::string> patch_name = arg_opt_str(name_obj, "patch_name");
  // Refusals of the documents are ValueErrors of their reader's text; a patch that does not
  // apply is an error of the core.
  struct Patched {
    // One member counts per outcome: text on success, refused when either document cannot be read,
    // failed when the patch cannot be applied. The two kinds of failure are kept apart because
    // they are raised by different functions.
    std::string text;
    std::string refused;
    std::optional<kr::Error> failed;
  };
  Patched out = run_detached([workspace = std::string(workspace_text), patches = std::string(patchset_text),
                              patch_name]() -> Patched {
    // The base is read as a plain JSON value, not through workspace_of, because the patch is
    // applied to the document tree. Its refusal therefore carries no "Invalid JSON: " prefix.
    auto document = kr::translate::json::read_document<kr::translate::json::Value>(workspace);
    if (!document) return {{}, document.error().display(), std::nullopt};
    auto patchset = pyhf::parse_patchset_json(patches);
    if (!patchset) return {{}, patchset.error().display(), std::nullopt};
    // patch_name is handed over as it came, so a missing name is left for the patch set to deal
    // with.
    auto patched = patchset->apply_to_value(*document, patch_name);
    if (!patched) return {{}, {}, std::move(patched.error())};
    kr::translate::json::Writer writer(true);
    writer.value(*patched);
    return {writer.text(), {}, std::nullopt};
  });
  if (out.failed) raise_core_error("apply_patchset failed: ", *out.failed);
  // An empty string stands for "not refused", so a reader's message must have text in it to count
  // as a refusal.
  if (!out.refused.empty()) raise_value_error(out.refused);
  return to_py(out.text);
}

nb::list workspace_to_xml(nb::handle workspace_obj, nb::handle prefix_obj) {
  const std::string_view text = text_arg(workspace_obj, "workspace_json");
  const std::string prefix = arg_str(prefix_obj, "output_prefix");
  struct Exported {
    // A workspace that cannot be read is told here as text; an error of the export itself travels
    // inside files.
    std::string refused;
    kr::Result<std::vector<std::pair<std::string, std::string>>> files;
  };
  auto exported = run_detached([text = std::string(text), prefix]() -> Exported {
    auto ws = workspace_of(text, "Invalid JSON: ");
    // files is left at its default here and says nothing of the refusal, which is why refused has
    // to be tested first after the worker returns.
    if (!ws) return {std::move(ws.error()), {}};
    return {{}, pyhf::workspace_to_xml(*ws, prefix)};
  });
  if (!exported.refused.empty()) raise_value_error(exported.refused);
  auto& files = exported.files;
  if (!files) raise_core_error("workspace_to_xml failed: ", files.error());
  nb::list out;
  // The pairs keep the order in which the export lists them, with the file name first and its XML
  // second.
  for (const auto& [name, xml] : *files) out.append(nb::make_tuple(to_py(name), to_py(xml)));
  return out;
}

// Unlike the workspace tools above, this one does not parse the text itself: the audit takes the
// raw string, so malformed JSON also comes back as an audit error and is raised with the
// "workspace_audit failed: " prefix.
nb::object workspace_audit(nb::handle json_obj) {
  const std::string_view text = text_arg(json_obj, "json_str");
  auto audited = run_detached([text = std::string(text)]() -> kr::Result<nlohmann::json> {
    auto artifact = kr::translate::audit::audit_workspace_json(text);
    if (!artifact) return fail(std::move(artifact.error()));
    // The worker stops at a C++ JSON tree, because building Python objects needs the lock;
    // json_value_to_py does that part after the return.
    return kr::translate::audit::workspace_audit_artifact_to_json(*artifact);
  });
  if (!audited) raise_core_error("workspace_audit failed: ", audited.error());
  return json_value_to_py(*audited);
}

// The four sequences are copied under the lock, so the worker reads no caller's list. Their
// lengths are not compared here; what correlated_background refuses comes back as text and becomes
// a ValueError.
nb::str simplemodel_correlated(nb::handle signal_obj, nb::handle bkg_obj, nb::handle up_obj, nb::handle down_obj) {
  auto signal = arg_f64_seq(signal_obj, "signal");
  auto bkg = arg_f64_seq(bkg_obj, "bkg");
  auto bkg_up = arg_f64_seq(up_obj, "bkg_up");
  auto bkg_down = arg_f64_seq(down_obj, "bkg_down");
  // The locals are not used again, so they are moved into the lambda instead of being copied a
  // second time.
  return made_off_lock([signal = std::move(signal), bkg = std::move(bkg), bkg_up = std::move(bkg_up),
                        bkg_down = std::move(bkg_down)]() -> Made {
    auto ws = pyhf::correlated_background(signal, bkg, bkg_up, bkg_down);
    if (!ws) return std::unexpected(std::move(ws.error()));
    return ws->to_pretty_json();
  });
}

// Same route as simplemodel_correlated, with a single uncertainty sequence in place of the up and
// down pair.
nb::str simplemodel_uncorrelated(nb::handle signal_obj, nb::handle bkg_obj, nb::handle unc_obj) {
  auto signal = arg_f64_seq(signal_obj, "signal");
  auto bkg = arg_f64_seq(bkg_obj, "bkg");
  auto bkg_uncertainty = arg_f64_seq(unc_obj, "bkg_uncertainty");
  return made_off_lock([signal = std::move(signal), bkg = std::move(bkg),
                        bkg_uncertainty = std::move(bkg_uncertainty)]() -> Made {
    auto ws = pyhf::uncorrelated_background(signal, bkg, bkg_uncertainty);
    if (!ws) return std::unexpected(std::move(ws.error()));
    return ws->to_pretty_json();
  });
}

}  // namespace

void register_workspace_tools(nb::module_& m) {
  // A tuple cannot be changed, so one empty object can serve as the default of all four selections
  // and of every call.
  const nb::tuple empty;
  m.def("workspace_audit", &workspace_audit, param("json_str"),
        nb::sig("def workspace_audit(json_str: str) -> dict"),
        "Audit a pyhf or simplified-likelihood workspace JSON string.\n\n"
        "HS3 is rejected explicitly.");
  // The params are matched to the C++ parameters by position, so their order must follow
  // workspace_prune's. The "..." in the signature is display text; the real default is the empty
  // tuple.
  m.def("workspace_prune", &workspace_prune, param("workspace_json"), nb::kw_only(),
        param("channels") = empty, param("samples") = empty, param("modifiers") = empty,
        param("measurements") = empty,
        nb::sig("def workspace_prune(workspace_json: str, *, channels: Sequence[str] = ..., "
                "samples: Sequence[str] = ..., modifiers: Sequence[str] = ..., "
                "measurements: Sequence[str] = ...) -> str"),
        "Remove channels, samples, modifiers, and/or measurements from a pyhf workspace.");
  // None is the default here because arg_rename_map takes it for an empty map; an empty tuple
  // would be refused as not a dict.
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
  // The default "none" goes through the same name lookup as a mode given by the caller.
  m.def("workspace_combine", &workspace_combine, param("workspace_json_1"), param("workspace_json_2"),
        nb::kw_only(), param("join") = "none",
        nb::sig("def workspace_combine(workspace_json_1: str, workspace_json_2: str, *, join: str = 'none') -> str"),
        "Combine two pyhf workspace JSON strings into one.\n\n"
        "Join modes:\n"
        "- \"none\": fail if the workspaces share a channel name.\n"
        "- \"outer\": accept a shared channel only when both copies are identical.\n"
        "- \"left_outer\": keep the left copy of a shared channel.\n"
        "- \"right_outer\": keep the right copy of a shared channel.");
  // output_prefix is not keyword-only, so callers may pass it as the second positional argument.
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
  // Up comes before down, as in the C++ parameters. Both are plain float sequences, so a swap of
  // the two would raise no type error.
  m.def("simplemodel_correlated", &simplemodel_correlated, param("signal"), param("bkg"), param("bkg_up"),
        param("bkg_down"),
        nb::sig("def simplemodel_correlated(signal: Sequence[float], bkg: Sequence[float], "
                "bkg_up: Sequence[float], bkg_down: Sequence[float]) -> str"),
        "Build a workspace with correlated background uncertainties (histosys).\n\n"
        "Mirrors `pyhf.simplemodels.correlated_background()`.");
}

}  // namespace kr::py
