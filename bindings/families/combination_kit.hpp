#pragma once
// What the measurement-combination binding files share: the solver names, the reading of
// input documents behind a prefix of the function's own, and the text result.

#include <string>
#include <string_view>
#include <utility>

#include <nanobind/nanobind.h>

#include "combination/driver.hpp"
#include "errors.hpp"
#include "translate/json/read_error.hpp"

namespace kr::py::combination_kit {

namespace nb = nanobind;

inline kr::combination::MeasurementCombineSolver solver_mode(const std::string& name) {
  auto mode = kr::combination::parse_solver(name);
  if (!mode) {
    raise_value_error("Unknown solver '" + name +
                      "'. Use 'numerical', 'numerical-paper', 'analytic-perturbative', or 'auto'.");
  }
  return *mode;
}

// The read record, or ValueError with `prefix` before the reader's message.
template <class T>
T take_document(kr::translate::json::ReadResult<T> record, std::string_view prefix) {
  if (!record) raise_value_error(std::string(prefix) + record.error().display());
  return std::move(*record);
}

inline nb::str to_str(const std::string& text) { return nb::str(text.data(), text.size()); }

}  // namespace kr::py::combination_kit
