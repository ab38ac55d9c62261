#pragma once
// Element-by-element conversion steps used inside Python functions: a list argument
// converted element by element into core values, or a list of core records into new
// Python objects. Elements go in input order; the first element whose conversion raises
// ends the step with that exception unchanged (later elements are not looked at) and
// nothing of the partial list reaches Python.

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <nanobind/nanobind.h>

namespace kr::py {

namespace nb = nanobind;

// Converts each element with `convert(element, index)`, which returns the core value or
// throws the Python exception of that element.
template <class In, class F>
auto convert_each(const std::vector<In>& items, F&& convert)
    -> std::vector<std::decay_t<std::invoke_result_t<F&, const In&, std::size_t>>> {
  std::vector<std::decay_t<std::invoke_result_t<F&, const In&, std::size_t>>> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out.push_back(convert(items[i], i));
  return out;
}

// A new list holding `to_py(record)` for each record; the list is allocated once.
template <class T, class F>
nb::list list_of(const std::vector<T>& records, F&& to_py) {
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < records.size(); ++i) {
    nb::object item = to_py(records[i]);
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
  }
  return nb::borrow<nb::list>(list);
}

// Observation rows (lists of float or None) as dense vectors, row i checked under the name
// "<prefix>[i]" (e.g. "y[3] must contain only finite values or None").
std::vector<Eigen::VectorXd> observation_rows(nb::handle rows, std::string_view arg,
                                              std::string_view prefix = "y");

// A list of matrices (each a list of rows), matrix p checked under "<arg>[p]"
// (e.g. "a_params[1] must be rectangular: ...").
std::vector<Eigen::MatrixXd> matrix_list(nb::handle matrices, std::string_view arg);

}  // namespace kr::py
