/*
 * Copies parsed C++ vectors into Eigen vectors and matrices, and builds nested Python lists from
 * an Eigen matrix. The inbound functions check their input and raise ValueError under the caller's
 * name for it; the outbound one throws the pending Python error when an allocation fails. Each
 * result owns its storage.
 */
#include "convert_linalg.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "errors.hpp"

namespace kr::py {

namespace {

bool all_finite(const std::vector<double>& values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

Eigen::VectorXd dvector_from_vec(std::string_view name, const std::vector<double>& values) {
  if (values.empty()) raise_value_error(std::string(name) + " must be non-empty");
  if (!all_finite(values)) raise_value_error(std::string(name) + " must contain only finite values");
  // The Map only views the storage of values; converting it to the return type copies the numbers,
  // so the result may outlive values.
  return Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

Eigen::VectorXd dvector_from_opt_vec(std::string_view name,
                                     const std::vector<std::optional<double>>& values) {
  if (values.empty()) raise_value_error(std::string(name) + " must be non-empty");
  Eigen::VectorXd out(static_cast<Eigen::Index>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i].has_value()) {
      // NaN in the result can only mean a missing entry, since a present NaN or infinity is
      // refused below: {1.0, None} gives [1.0, NaN].
      out[static_cast<Eigen::Index>(i)] = std::numeric_limits<double>::quiet_NaN();
    } else if (std::isfinite(*values[i])) {
      out[static_cast<Eigen::Index>(i)] = *values[i];
    } else {
      raise_value_error(std::string(name) + " must contain only finite values or None");
    }
  }
  return out;
}

Eigen::MatrixXd dmatrix_from_nested(std::string_view name,
                                    const std::vector<std::vector<double>>& rows) {
  if (rows.empty()) raise_value_error(std::string(name) + " must be non-empty");
  // The first row sets the width, read only after the empty check because front() needs a row.
  // [[1, 2], [3]] fails at r = 1 with len 1, expected 2.
  const std::size_t cols = rows.front().size();
  if (cols == 0) raise_value_error(std::string(name) + " rows must be non-empty");
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != cols) {
      raise_value_error(std::string(name) + " must be rectangular: row " + std::to_string(r) +
                        " has len " + std::to_string(rows[r].size()) + ", expected " +
                        std::to_string(cols));
    }
    if (!all_finite(rows[r])) raise_value_error(std::string(name) + " must contain only finite values");
  }
  Eigen::MatrixXd out(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(cols));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      out(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = rows[r][c];
    }
  }
  return out;
}

nb::list dmatrix_to_nested(const Eigen::MatrixXd& matrix) {
  nb::object outer = nb::steal(PyList_New(matrix.rows()));
  if (!outer.is_valid()) throw nb::python_error();
  for (Eigen::Index r = 0; r < matrix.rows(); ++r) {
    PyObject* row = PyList_New(matrix.cols());
    if (row == nullptr) throw nb::python_error();
    // Attached before it is filled, so a failure in the inner loop releases the row along with
    // outer; slots not yet set are null, which list deallocation accepts.
    PyList_SET_ITEM(outer.ptr(), r, row);  // owned by the outer list from here on
    for (Eigen::Index c = 0; c < matrix.cols(); ++c) {
      PyObject* value = PyFloat_FromDouble(matrix(r, c));
      if (value == nullptr) throw nb::python_error();
      PyList_SET_ITEM(row, c, value);
    }
  }
  return nb::borrow<nb::list>(outer);
}

}  // namespace kr::py
