#pragma once
// Evaluation over named columns: a compiled expression names the scalar and jagged
// branches it reads; a ColumnSource supplies them (a tree of a ROOT file, a table,
// memory), and evaluate() fetches them in the program's order and runs it.

#include <cstdint>
#include <string>
#include <vector>

#include "root/error.hpp"
#include "root/expr/compiled_expr.hpp"

namespace kr::root::expr {

// Entry e of a jagged column holds values[offsets[e] .. offsets[e+1]].
struct JaggedData {
  std::vector<double> values;
  std::vector<std::uint64_t> offsets;
};

class ColumnSource {
 public:
  virtual ~ColumnSource() = default;
  // One value per entry of a scalar branch (names such as "pt" or "jet_pt[0]").
  virtual RootResult<std::vector<double>> scalar_column(const std::string& name) = 0;
  // All values of a vector branch with one offset per entry plus one.
  virtual RootResult<JaggedData> jagged_column(const std::string& name) = 0;
};

// Fetches every column the program reads (the first failure is returned as the
// source gave it) and evaluates: one value per entry, or a single value when the
// expression reads no branch.
RootResult<std::vector<double>> evaluate(const CompiledExpr& expr, ColumnSource& source);

}  // namespace kr::root::expr
