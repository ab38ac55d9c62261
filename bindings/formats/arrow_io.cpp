// Arrow IPC and Parquet functions: models from yields and modifiers tables, and a model's
// expected yields and parameters as Arrow IPC streams.

#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "borrow.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "histfactory_model.hpp"
#include "registry.hpp"
#include "translate/arrow/export.hpp"
#include "translate/arrow/ingest.hpp"
#include "translate/arrow/parquet.hpp"
#include "translate/pyhf/model_build.hpp"

namespace kr::py {
namespace {

namespace ka = kr::translate::arrow;
using kr::models::histfactory::HistFactoryModel;
using kr::models::histfactory::HistoSysInterpCode;
using kr::models::histfactory::NormSysInterpCode;
using kr::translate::pyhf::Workspace;

// None gives nullopt, while an empty dict gives a present but empty map, so the ingest code can
// tell "not supplied" from "supplied with no channels". For example, {"SR": [5, 7]} becomes one
// entry, "SR" with the values 5.0 and 7.0.
std::optional<std::map<std::string, std::vector<double>>> arg_observations(nb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  if (!PyDict_Check(obj.ptr())) raise_arg_type_error("observations", "expected dict or None, got " + py_type_name(obj));
  std::map<std::string, std::vector<double>> out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next hands out borrowed references, so nothing is released here, and pos must start at
  // 0 and be left to the call to advance. The dict's order is lost, since the map sorts by channel
  // name.
  while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
    std::string name = arg_str(nb::handle(key), "observations");
    // A bad key or value is reported against "observations" as a whole, not against the channel it
    // belongs to.
    out[name] = arg_f64_seq(nb::handle(value), "observations");
  }
  return out;
}

// Shared by all three readers, so poi and observations are checked the same way in each. poi is
// converted first, and its error wins when both are bad.
ka::ArrowIngestConfig ingest_config(nb::handle poi, nb::handle observations) {
  ka::ArrowIngestConfig config;
  config.poi = arg_str(poi, "poi");
  config.measurement_name = "NormalMeasurement";
  config.observations = arg_observations(observations);
  return config;
}

// A yields table names no modifiers of its own, so its POI may scale nothing: it is kept.
nb::object model_from(const Workspace& ws) {
  // The interpolation codes are fixed here for every reader: Code4 for normsys and Code4p for
  // histosys modifiers. Python callers have no argument to change them.
  auto model = kr::translate::pyhf::model_from_workspace(ws, NormSysInterpCode::Code4, HistoSysInterpCode::Code4p,
                                                         kr::translate::pyhf::UnusedPoi::keep);
  // The next line dereferences model, so this call has to leave by throwing.
  if (!model) raise_core_error("Model construction failed: ", model.error());
  return histfactory_model_to_py(std::move(*model));
}

// Only bytes and its subclasses pass the check; a bytearray or memoryview raises TypeError. The
// type is checked before poi and observations are looked at.
nb::object from_arrow_ipc(nb::handle ipc_bytes, nb::handle poi, nb::handle observations) {
  if (!PyBytes_Check(ipc_bytes.ptr())) {
    raise_arg_type_error("ipc_bytes", "expected bytes, got " + py_type_name(ipc_bytes));
  }
  auto config = ingest_config(poi, observations);
  // The macros do no type checking and rely on the test above. The span views the object's own
  // buffer without a copy, which holds because bytes are immutable and the caller's argument stays
  // alive during the call. The length comes from the object, so zero bytes inside the stream do
  // not cut it short.
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(ipc_bytes.ptr()));
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(ipc_bytes.ptr()));
  auto ws = ka::from_arrow_ipc(std::span<const std::uint8_t>(data, size), config);
  if (!ws) raise_value_error("Arrow ingest failed: " + ws.error().text());
  return model_from(*ws);
}

// A failed read names the argument that held the file: "Parquet ingest failed: path '/x': IO
// error: Is a directory". `args` pairs each argument's name with its path.
[[noreturn]] void raise_parquet_error(const ka::ParquetError& error,
                                      std::initializer_list<std::pair<const char*, const std::string*>> args) {
  std::string message = "Parquet ingest failed: ";
  for (const auto& [name, path] : args) {
    // Errors of kind Ingest get no path prefix. For the others the first exact match wins: with
    // yields "/a", modifiers "/b" and an error on "/b", the first pair is skipped and the text
    // begins "Parquet ingest failed: modifiers_path '/b': ". If both arguments hold the same path,
    // yields_path is named.
    if (error.kind() != ka::ParquetError::Kind::Ingest && error.path() == *path) {
      message += std::string(name) + " '" + *path + "': ";
      break;
    }
  }
  raise_value_error(message + error.text());
}

nb::object from_parquet(nb::handle path, nb::handle poi, nb::handle observations) {
  std::string p = arg_path(path, "path");
  auto config = ingest_config(poi, observations);
  auto ws = ka::from_parquet(p, config);
  // raise_parquet_error never returns, which is what makes the dereference below valid. The pair
  // only points at p, a local that outlives the call.
  if (!ws) raise_parquet_error(ws.error(), {{"path", &p}});
  return model_from(*ws);
}

nb::object from_parquet_with_modifiers(nb::handle yields_path, nb::handle modifiers_path, nb::handle poi,
                                       nb::handle observations) {
  // Both paths are converted before any file is read, so a wrong type in the second one is
  // reported without touching the first file.
  std::string y = arg_path(yields_path, "yields_path");
  std::string m = arg_path(modifiers_path, "modifiers_path");
  auto config = ingest_config(poi, observations);
  auto ws = ka::from_parquet_with_modifiers(y, m, config);
  if (!ws) raise_parquet_error(ws.error(), {{"yields_path", &y}, {"modifiers_path", &m}});
  return model_from(*ws);
}

// The Python object gets its own copy of the data, so the vector may be destroyed as soon as the
// caller returns.
nb::bytes to_bytes(const std::vector<std::uint8_t>& data) {
  return nb::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

nb::bytes to_arrow_yields_ipc(nb::handle model, nb::handle params) {
  PyHistFactoryModel& hf = arg_histfactory_model(model);
  std::optional<std::vector<double>> given;
  // Python arguments are converted before the borrow is taken, so a bad params raises without
  // holding the model.
  if (!params.is_none()) given = arg_f64_seq(params, "params");
  // Held until the function exits, by return or by exception, so reading the initial values,
  // checking them and exporting all happen under one borrow.
  const SharedBorrow borrow(hf.borrow);
  const std::vector<double> values = given ? std::move(*given) : hf.model.parameter_init();
  // The check runs on whichever vector was chosen, the caller's or the model's initial values,
  // before any yields are computed.
  if (auto ok = hf.model.check_parameters_not_nan(values); !ok)
    raise_value_error("Arrow export failed: " + ok.error().message());
  auto bytes = ka::yields_to_ipc(hf.model, values);
  if (!bytes) raise_value_error("Arrow export failed: " + bytes.error().text());
  return to_bytes(*bytes);
}

nb::bytes to_arrow_params_ipc(nb::handle model, nb::handle params) {
  PyHistFactoryModel& hf = arg_histfactory_model(model);
  std::optional<std::vector<double>> given;
  if (!params.is_none()) given = arg_f64_seq(params, "params");
  const SharedBorrow borrow(hf.borrow);
  // None is passed on as nullopt, leaving the default to the exporter instead of filling in
  // parameter_init as the yields export does. An empty list is not None: it arrives as a span of
  // length zero. The span views given, which outlives the call.
  auto bytes = given ? ka::parameters_to_ipc(hf.model, std::span<const double>(*given))
                     : ka::parameters_to_ipc(hf.model, std::nullopt);
  if (!bytes) raise_value_error("Arrow export failed: " + bytes.error().text());
  return to_bytes(*bytes);
}

// A macro rather than a constant, because the docstrings below join it to their neighbours by
// literal concatenation. It ends without a newline, so text that follows must bring its own.
#define KR_YIELDS_COLUMNS                                                                             \
  "Yields table columns: channel (Utf8), sample (Utf8), yields (List<Float64>), optional stat_error " \
  "(List<Float64>)."

}  // namespace

// Each default is written twice, in param(...) and in the nb::sig text. The first sets the
// behaviour and the second is only what Python displays, so change them together.
void register_arrow_io(nb::module_& m) {
  m.def("from_parquet", &from_parquet, param("path"), param("poi") = "mu", param("observations") = nb::none(),
        nb::sig("def from_parquet(path: str | PathLike[str], poi: str = 'mu', observations: dict | None = None) "
                "-> HistFactoryModel"),
        "Create a HistFactoryModel from a Parquet file.\n\n" KR_YIELDS_COLUMNS);
  m.def("from_parquet_with_modifiers", &from_parquet_with_modifiers, param("yields_path"), param("modifiers_path"),
        param("poi") = "mu", param("observations") = nb::none(),
        nb::sig("def from_parquet_with_modifiers(yields_path: str | PathLike[str], modifiers_path: str | PathLike[str], "
                "poi: str = 'mu', observations: dict | None = None) -> HistFactoryModel"),
        "Create a HistFactoryModel from Parquet yields + modifiers files (binned Parquet v2).\n\n" KR_YIELDS_COLUMNS
        "\nModifiers table columns: channel, sample, modifier_name, modifier_type (Utf8), optional data_hi, "
        "data_lo, data (List<Float64>).");
  // The docstring here also spells out the default poi, a third place to keep in step.
  m.def("from_arrow_ipc", &from_arrow_ipc, param("ipc_bytes"), param("poi") = "mu",
        param("observations") = nb::none(),
        nb::sig("def from_arrow_ipc(ipc_bytes: bytes, poi: str = 'mu', observations: dict | None = None) "
                "-> HistFactoryModel"),
        "Create a HistFactoryModel from Arrow IPC bytes.\n\n"
        "ipc_bytes: the bytes of a serialised Arrow table (IPC stream).\n"
        "poi: the parameter-of-interest name (default \"mu\").\n"
        "observations: optional dict from channel name to observed counts.\n"
        "Returns a HistFactoryModel.\n\n" KR_YIELDS_COLUMNS);
  m.def("to_arrow_yields_ipc", &to_arrow_yields_ipc, param("model"), param("params") = nb::none(),
        nb::sig("def to_arrow_yields_ipc(model: HistFactoryModel, params: list[float] | None = None) -> bytes"),
        "Export model expected yields as Arrow IPC bytes.\n\n"
        "Columns: channel (Utf8), sample (Utf8), yields (List<Float64>).");
  m.def("to_arrow_params_ipc", &to_arrow_params_ipc, param("model"), param("params") = nb::none(),
        nb::sig("def to_arrow_params_ipc(model: HistFactoryModel, params: list[float] | None = None) -> bytes"),
        "Export model parameters as Arrow IPC bytes.\n\n"
        "Columns: name (Utf8), index (UInt32), value, bound_lo, bound_hi, init (Float64).");
}

}  // namespace kr::py
