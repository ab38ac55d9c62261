#pragma once
// Evaluation over named columns: a compiled expression names the scalar and jagged
// branches it reads; a ColumnSource supplies them (a tree of a ROOT file, a table,
// memory), and evaluate() fetches them in the program's order and runs it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "root/branch_reader.hpp"
#include "root/error.hpp"
#include "root/expr/compiled_expr.hpp"

namespace kr::root {
class RootFile;
struct Tree;
}  // namespace kr::root

namespace kr::root::expr {

class ColumnSource {
 public:
  virtual ~ColumnSource() = default;
  // One value per entry of a scalar branch (names such as "pt" or "jet_pt[0]").
  virtual RootResult<std::vector<double>> scalar_column(const std::string& name) = 0;
  // scalar_column of each name, in order. A source may read them together; by default
  // they are asked one by one and the asking stops after the first failure, which is
  // then the last element.
  virtual std::vector<RootResult<std::vector<double>>> scalar_columns(std::span<const std::string> names);
  // All values of a vector branch with one offset per entry plus one.
  virtual RootResult<JaggedCol> jagged_column(const std::string& name) = 0;
};

// Fetches every column the program reads (the first failure is returned as the
// source gave it) and evaluates: one value per entry, or a single value when the
// expression reads no branch.
RootResult<std::vector<double>> evaluate(const CompiledExpr& expr, ColumnSource& source);

// The branches of one tree of an open file: plain and indexed columns through
// RootFile::branch_data (all of a program's at once through branch_data_many), jagged
// ones through RootFile::branch_data_jagged. Both file and tree must outlive the source.
class TreeColumns : public ColumnSource {
 public:
  TreeColumns(const kr::root::RootFile& file, const kr::root::Tree& tree) : file_(file), tree_(tree) {}
  RootResult<std::vector<double>> scalar_column(const std::string& name) override;
  std::vector<RootResult<std::vector<double>>> scalar_columns(std::span<const std::string> names) override;
  RootResult<JaggedCol> jagged_column(const std::string& name) override;

 private:
  const RootFile& file_;
  const Tree& tree_;
};

}  // namespace kr::root::expr
