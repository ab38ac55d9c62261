/*
 * Converts nested Python sequences to Eigen values in two passes: the whole argument is parsed
 * into C++ vectors, then convert_each checks and copies each element.
 */
#include "convert_steps.hpp"

#include "convert.hpp"
#include "convert_linalg.hpp"

namespace kr::py {

std::vector<Eigen::VectorXd> observation_rows(nb::handle rows, std::string_view arg,
                                              std::string_view prefix) {
  // Parsing all rows first means a wrong type in a late row is raised before a non-finite value in
  // an earlier one.
  const auto raw = arg_opt_f64_rows(rows, arg);
  return convert_each(raw, [&](const std::vector<std::optional<double>>& row, std::size_t i) {
    return dvector_from_opt_vec(element_name(prefix, i), row);
  });
}

std::vector<Eigen::MatrixXd> matrix_list(nb::handle matrices, std::string_view arg) {
  const auto raw = arg_f64_matrices(matrices, arg);
  return convert_each(raw, [&](const std::vector<std::vector<double>>& rows, std::size_t p) {
    return dmatrix_from_nested(element_name(arg, p), rows);
  });
}

}  // namespace kr::py
