#pragma once
// Dense vectors and matrices at the Python boundary. Matrices cross as lists of rows.

#include <optional>
#include <string_view>
#include <vector>

#include <Eigen/Core>
#include <nanobind/nanobind.h>

namespace kr::py {

namespace nb = nanobind;

// ValueError "<name> must be non-empty" / "<name> must contain only finite values".
Eigen::VectorXd dvector_from_vec(std::string_view name, const std::vector<double>& values);

// Missing entries (None) become quiet NaN; a present non-finite value raises ValueError
// "<name> must contain only finite values or None"; empty: "<name> must be non-empty".
Eigen::VectorXd dvector_from_opt_vec(std::string_view name,
                                     const std::vector<std::optional<double>>& values);

// A matrix from a list of rows. ValueError, first failing check wins: no rows
// "<name> must be non-empty"; first row empty "<name> rows must be non-empty"; then row by
// row, length before values: "<name> must be rectangular: row <r> has len <n>, expected <c>"
// and "<name> must contain only finite values".
Eigen::MatrixXd dmatrix_from_nested(std::string_view name,
                                    const std::vector<std::vector<double>>& rows);

// A new list of rows (lists of float); every list is allocated once at its final length.
nb::list dmatrix_to_nested(const Eigen::MatrixXd& matrix);

}  // namespace kr::py
