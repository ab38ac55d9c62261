#pragma once
// The columns of a design that never share a row: the levels of a one-hot factor (group
// dummies). In X^T W X they are mutually orthogonal, so their square of the Hessian is
// diagonal, and a GLM with thousands of them beside a few other columns has its Hessian in
// the arrow shape (core/arrow_matrix.hpp): each such column a block of its own, every other
// column (and the intercept and any dispersion parameter) global. The shape is read from
// where the design's entries are non-zero, once, when the model is built.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "models/regression/dense_x.hpp"

namespace kr::models::regression {

struct DisjointColumns {
  static constexpr std::uint32_t kNone = 0xffffffffu;
  // Design columns (0-based, without an implicit intercept), increasing.
  std::vector<std::uint32_t> columns;
  // Per row: the one column of `columns` whose entry in that row is non-zero, or kNone.
  std::vector<std::uint32_t> row_column;
};

// The disjoint columns of x, chosen greedily from the sparsest column up (a column joins
// when none of its rows is taken yet); none where the model is smaller than the order at
// which the arrow shape pays (`dim` parameters in all) or where fewer than half of its
// parameters would be in such a column (the global square would then be most of the matrix).
std::shared_ptr<const DisjointColumns> disjoint_columns(const DenseX& x, std::uint64_t dim);

}  // namespace kr::models::regression
