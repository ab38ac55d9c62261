#pragma once
// Compiled expressions: a flat stack program over scalar and jagged branch columns.
//
// compile() parses the text, rewrites constant indexes (jet_pt[0] becomes the
// scalar branch "jet_pt[0]"), drops branch names nothing loads, and emits the
// program. Expressions with a dynamic index (jet_pt[njet-1]) use jumps for "&&",
// "||" and "?:" and run entry by entry; every other expression uses the fused
// And/Or/Select forms and runs a column at a time.

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "root/expr/ast.hpp"
#include "root/expr/expr_error.hpp"

namespace kr::root::expr {

enum class Opcode : std::uint8_t {
  Const = 0,
  Load = 1,
  Neg = 2,
  Not = 3,
  Add = 4,
  Sub = 5,
  Mul = 6,
  Div = 7,
  Eq = 8,
  Ne = 9,
  Lt = 10,
  Le = 11,
  Gt = 12,
  Ge = 13,
  Abs = 14,
  Sqrt = 15,
  Log = 16,
  Log10 = 17,
  Exp = 18,
  Sin = 19,
  Cos = 20,
  Pow = 21,
  Atan2 = 22,
  Min = 23,
  Max = 24,
  And = 25,
  Or = 26,
  Select = 27,
  DynLoad = 28,
  JumpIfFalse = 29,
  Jump = 30,
};

// One instruction: opcode and a 64-bit operand (the bits of a double for Const;
// an index, a count or an absolute instruction index otherwise).
struct Instr {
  Opcode op = Opcode::Const;
  std::uint64_t arg = 0;

  static Instr constant(double v) { return Instr{Opcode::Const, std::bit_cast<std::uint64_t>(v)}; }
  static Instr with(Opcode op, std::uint64_t arg = 0) { return Instr{op, arg}; }
  double value() const { return std::bit_cast<double>(arg); }
  bool operator==(const Instr&) const = default;
};

// One jagged column: entry e holds values[offsets[e] .. offsets[e+1]].
struct JaggedView {
  std::span<const double> values;
  std::span<const std::uint64_t> offsets;
};

using Column = std::span<const double>;

class CompiledExpr {
 public:
  static ExprResult<CompiledExpr> compile(std::string_view text);

  // Result per entry over scalar columns (column i for branch_names[i]); a single
  // value when no column is given. Columns must be at least as many as
  // branch_names and of equal length; a broken precondition is reported, never read.
  ExprResult<std::vector<double>> eval_bulk(std::span<const Column> columns) const;
  // As eval_bulk, with jagged column j for jagged_names[j]. Without scalar columns
  // the entry count comes from the jagged columns (offsets minus one, all agreeing).
  ExprResult<std::vector<double>> eval_bulk_with_jagged(std::span<const Column> columns,
                                                        std::span<const JaggedView> jagged) const;

  // True when the program holds a dynamic load or a jump (entry-by-entry path).
  bool needs_rowwise() const;

  std::vector<Instr> bytecode;
  std::vector<std::string> branch_names;
  std::vector<std::string> jagged_names;
  Expr expr;
};

// Steps of compile(), exposed for tests and tools.
ExprResult<void> rewrite_indexing(Expr& tree, std::string_view source, std::vector<std::string>& branch_names);
void prune_unused_branches(Expr& tree, std::vector<std::string>& branch_names);
bool expr_contains_dynamic_index(const Expr& tree);
void compile_bytecode(const Expr& tree, std::vector<Instr>& code, std::vector<std::string>& jagged_names,
                      bool short_circuit);

// Row-wise interpreters.
// One run over one row (value i for scalar branch i); DynLoad yields NaN.
double eval_bytecode_row(std::span<const Instr> program, std::span<const double> row);
// Entry by entry over scalar and jagged columns; n entries, fewer when a cancel request
// (cancel_requested) stopped the run.
std::vector<double> eval_bytecode_bulk_rowwise(std::span<const Instr> program, std::span<const Column> columns,
                                               std::span<const JaggedView> jagged, std::size_t n);

// Column-at-a-time interpreter (programs without DynLoad and jumps). Result has
// the length of the first column; empty without columns.
ExprResult<std::vector<double>> eval_bytecode_bulk_vectorized(std::span<const Instr> program,
                                                              std::span<const Column> columns);
// The program over the listed rows (increasing positions) of the columns.
ExprResult<std::vector<double>> eval_on_rows(std::span<const Instr> program, std::span<const Column> columns,
                                             std::span<const std::size_t> rows);

// Short text of a program ("Load 0; Const 1.0; Sub; DynLoad 0"), for tests and diagnostics.
std::string program_text(std::span<const Instr> program);

}  // namespace kr::root::expr
