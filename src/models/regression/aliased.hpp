#pragma once
// The one test of a design's rank that every model taking a design runs at construction:
// which columns are combinations of the columns before them (R's aliased coefficients).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/aliased.hpp"
#include "core/error.hpp"
#include "core/model.hpp"
#include "models/regression/dense_x.hpp"

namespace kr::models::regression {

// Visits every row of a design once, in order, as row-major runs: visit(first, count, rows)
// with row first + r at rows + r * p.
using RowVisitor = std::function<void(std::size_t first, std::size_t count, const double* rows)>;
using RowSource = std::function<void(const RowVisitor&)>;

// What stands before the design's columns: nothing, an intercept coefficient (index 0 of the
// parameters, named in the notes), or a constant the model absorbs in parameters of its own
// (the cut points of an ordinal model, the baseline of a Cox model whose columns are centred).
struct DesignLead {
  bool ones = false;          // a column of ones is tested first
  std::size_t first = 0;      // parameter index of the design's first column
  std::string constant;       // the name of what a constant (or zero) column is aliased with
};

// The lead of a design whose intercept coefficient (when `intercept`) is not one of its columns.
inline DesignLead intercept_lead(bool intercept) { return DesignLead{intercept, intercept ? 1u : 0u, {}}; }

// The columns of the n x p design that are combinations of the columns before them (the
// lead's column of ones first), in the order of the columns, as R's lm and glm find them: a
// column is aliased when the part of it that the columns kept before it leave over is below
// 1e-11 of its norm (glm's tolerance), each column scaled to unit root mean square. The
// test: the Gram matrix of the rows (one pass), whose pivots show almost every design to be
// of full rank at once; where one pivot is small, the triangular factor of a Householder QR
// of the scaled rows (a second pass, a block of rows at a time), on which the relations of
// the columns are those of the design. Polls the cancel flag between blocks.
Result<std::vector<kr::core::AliasedCoefficient>> find_aliased_columns(std::uint64_t n, std::uint64_t p,
                                                                       const RowSource& rows, const DesignLead& lead,
                                                                       std::span<const std::string> names);
// The same on a model's design, the intercept (when the model has one) its lead. A model that
// forms the design's Gram matrix anyway (q x q, column after column, the lead's column of ones
// first; its first Newton step is one) hands it over in `design_gram`, and the test reads it in
// place of a pass of its own where the columns' scales keep its sums inside the doubles.
Result<std::vector<kr::core::AliasedCoefficient>> find_aliased_columns(const DenseX& x, const DesignLead& lead,
                                                                       std::span<const std::string> names,
                                                                       std::span<const double> design_gram = {});

// The bounds with every aliased coefficient held at 0.
void hold_aliased(kr::Bounds& bounds, std::span<const kr::core::AliasedCoefficient> aliased);

}  // namespace kr::models::regression
