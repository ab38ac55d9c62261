#pragma once
// Symmetric eigen-decomposition of the symmetric part of a square matrix given as rows
// (Eigen's self-adjoint solver behind a light header).

#include <vector>

#include "translate/simplified/schema.hpp"

namespace kr::translate::simplified {

struct SymmetricEigen {
  std::size_t n = 0;
  std::vector<double> values;   // in the solver's order
  std::vector<double> vectors;  // column-major n x n: column j is the eigenvector of values[j]
  // The symmetrised matrix S = (A + A^T) / 2, row-major n x n.
  std::vector<double> symmetric;
};

// `rows` must be n rows of n entries (the callers check the shape first).
SymmetricEigen symmetric_eigen(const Rows& rows, bool with_vectors);

}  // namespace kr::translate::simplified
