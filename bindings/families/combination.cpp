// Measurement combination from Python: JSON documents in, pretty JSON documents out.
//
// These functions keep the interpreter lock for the whole call; the engine's parallel
// parts run on the worker pool while the calling thread waits.
#include <optional>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "combination/documents.hpp"
#include "combination/driver.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace kc = kr::combination;

kc::MeasurementCombineSolver solver_mode(const std::string& name) {
  auto mode = kc::parse_solver(name);
  if (!mode) {
    raise_value_error("Unknown solver '" + name +
                      "'. Use 'numerical', 'numerical-paper', 'analytic-perturbative', or 'auto'.");
  }
  return *mode;
}

template <class T>
T read_document(const std::string& text, std::string_view prefix) {
  auto record = kc::read_combination_document<T>(text);
  if (!record) raise_value_error(std::string(prefix) + record.error().display());
  return std::move(*record);
}

nb::str to_str(const std::string& text) { return nb::str(text.data(), text.size()); }

nb::str measurement_combine_json(nb::handle spec_json, nb::handle ci_level, nb::handle solver) {
  const std::string spec_text = arg_str(spec_json, "spec_json");
  const double level = arg_f64(ci_level, "ci_level");
  const std::string solver_text = arg_str(solver, "solver");
  const auto spec = read_document<kc::MeasurementCombinationSpec>(spec_text, "Invalid JSON: ");
  const auto mode = solver_mode(solver_text);
  auto result = kc::combine_measurements_with_solver(spec, mode, level);
  if (!result) raise_value_error(result.error().display());
  return to_str(kc::write_combination_document(*result));
}

}  // namespace

void register_combination(nb::module_& m) {
  m.def("measurement_combine_json", &measurement_combine_json, param("spec_json"), nb::kw_only(),
        param("ci_level") = 0.68, param("solver") = "auto",
        nb::sig("def measurement_combine_json(spec_json, *, ci_level=0.68, solver=\"auto\")"),
        "Combine scalar measurements with correlated systematics (stable-first).");
}

}  // namespace kr::py
