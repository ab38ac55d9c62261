/*
 * Turns expression text into a flat instruction list plus the ordered names of the columns it
 * reads, and runs that list over columns supplied by the caller. Names are carried as positions: a
 * Branch node's index, the operand of Load and the place of the column at evaluation are the same
 * number, so renumbering has to finish before code is emitted. The steps therefore run in a fixed
 * order: parse, rewrite constant indexes, prune names, emit. Evaluation validates the column
 * shapes first, then hands the program to the column-at-a-time or the entry-by-entry interpreter
 * depending on the instructions it holds.
 */
#include "root/expr/compiled_expr.hpp"

#include <string>
#include <unordered_map>
#include <utility>

#include "core/try.hpp"
#include "platform/number_text.hpp"
#include "root/expr/parser.hpp"

namespace kr::root::expr {

namespace {

// Position of a name in a list, appending it when absent; `index` mirrors the list.
class NameList {
 public:
  // Seeds the index from names already in the vector; with duplicates the first position wins,
  // because try_emplace leaves an existing key alone. The vector is held by reference, so it must
  // outlive this object and be changed only through it meanwhile, or the positions go stale.
  explicit NameList(std::vector<std::string>& names) : names_(names) {
    for (std::size_t i = 0; i < names.size(); ++i) index_.try_emplace(names[i], i);
  }
  std::uint64_t find_or_append(const std::string& name) {
    // The size before the append is the position the new name will take, so one lookup serves both
    // the found and the added case.
    auto [it, added] = index_.try_emplace(name, names_.size());
    if (added) names_.push_back(name);
    return it->second;
  }
  const std::string& operator[](std::uint64_t i) const { return names_[i]; }

 private:
  std::vector<std::string>& names_;
  std::unordered_map<std::string, std::uint64_t> index_;
};

// Sets the flag of each branch position the tree refers to. A DynIndex node marks nothing for its
// own name, which goes into the separate jagged list; only branches inside its index expression
// count here.
void mark_used(const Expr& e, std::vector<char>& used) {
  if (e.kind == ExprKind::Branch) {
    if (e.index < used.size()) used[e.index] = 1;
    return;
  }
  for (const Expr& c : e.children) mark_used(c, used);
}

// Replaces old branch positions by new ones throughout the tree. It must run exactly once per map,
// since a second pass would translate positions that are already new.
void remap(Expr& e, const std::vector<std::uint64_t>& map) {
  if (e.kind == ExprKind::Branch) {
    e.index = map[e.index];
    return;
  }
  for (Expr& c : e.children) remap(c, map);
}

}  // namespace

namespace {

// Folds Index nodes into plain Branch nodes from the inside out. An Index over an Index works
// because the base is rewritten first: x[1][2] first becomes the branch "x[1]", then "x[1][2]".
// The intermediate names stay in the list until prune_unused_branches drops them.
ExprResult<void> rewrite(Expr& tree, std::string_view source, NameList& names) {
  if (tree.kind == ExprKind::Index) {
    Expr& base = tree.children[0];
    if (auto ok = rewrite(base, source, names); !ok) return ok;
    if (base.kind != ExprKind::Branch)
      return std::unexpected(
          expr_err(source, tree.span_start, "indexing is only supported on branch names (e.g. jet_pt[0])"));
    // Builds a separate string before the append, because growing the list may move the strings
    // that operator[] refers to.
    const std::string name = names[base.index] + "[" + std::to_string(tree.index) + "]";
    Expr branch;
    branch.kind = ExprKind::Branch;
    branch.index = names.find_or_append(name);
    // The new node is complete before this assignment, which destroys the old children and with
    // them the node `base` refers to.
    tree = std::move(branch);
    return {};
  }
  for (Expr& c : tree.children) {
    if (auto ok = rewrite(c, source, names); !ok) return ok;
  }
  return {};
}

}  // namespace

ExprResult<void> rewrite_indexing(Expr& tree, std::string_view source, std::vector<std::string>& branch_names) {
  NameList names(branch_names);
  return rewrite(tree, source, names);
}

// Compacts the name list to the names the tree still uses, keeping their order. With names
// {"jet_pt", "jet_pt[0]"} and a tree that reads only position 1, used is {0, 1}, the second name
// moves to position 0, and the Branch index changes from 1 to 0.
void prune_unused_branches(Expr& tree, std::vector<std::string>& branch_names) {
  std::vector<char> used(branch_names.size(), 0);
  mark_used(tree, used);
  std::vector<std::uint64_t> map(branch_names.size(), 0);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < branch_names.size(); ++i) {
    if (!used[i]) continue;
    // Unused names keep the placeholder 0 in the map; remap never looks those entries up, since no
    // Branch in the tree refers to them.
    map[i] = kept.size();
    kept.push_back(std::move(branch_names[i]));
  }
  branch_names = std::move(kept);
  remap(tree, map);
}

bool expr_contains_dynamic_index(const Expr& tree) {
  if (tree.kind == ExprKind::DynIndex) return true;
  for (const Expr& c : tree.children) {
    if (expr_contains_dynamic_index(c)) return true;
  }
  return false;
}

namespace {

// Emits operands before their operator, so each subexpression leaves one value on the stack. The
// short_circuit flag is passed down unchanged, so a program uses either jumps or the fused forms,
// not a mix.
void emit_code(const Expr& e, std::vector<Instr>& code, NameList& jagged_names, bool short_circuit) {
  auto emit = [&](Opcode op, std::uint64_t arg = 0) {
    code.push_back(Instr::with(op, arg));
    return code.size() - 1;
  };
  auto sub = [&](const Expr& c) { emit_code(c, code, jagged_names, short_circuit); };
  switch (e.kind) {
    case ExprKind::Number: code.push_back(Instr::constant(e.value)); return;
    case ExprKind::Branch: emit(Opcode::Load, e.index); return;
    case ExprKind::Neg: sub(e.children[0]); emit(Opcode::Neg); return;
    case ExprKind::Not: sub(e.children[0]); emit(Opcode::Not); return;
    case ExprKind::Binary: {
      const Expr& lhs = e.children[0];
      const Expr& rhs = e.children[1];
      if (e.op == BinaryOp::And || e.op == BinaryOp::Or) {
        sub(lhs);
        if (!short_circuit) {
          const std::size_t at = emit(e.op == BinaryOp::And ? Opcode::And : Opcode::Or);
          sub(rhs);
          // The operand of the fused form is the length of the right operand's code, known only
          // once that code is emitted. For a && b the program is Load 0; And 1; Load 1: at is 1,
          // the size is 3, and 3 - 1 - 1 = 1.
          code[at].arg = code.size() - at - 1;
          return;
        }
        // Jump operands are absolute positions, filled in once the target is reached. With
        // one-instruction operands, "&&" gives 0 lhs, 1 JumpIfFalse 6, 2 rhs, 3 Not, 4 Not, 5 Jump
        // 7, 6 Const 0. A target may equal the program's length, meaning the end.
        const std::size_t jif = emit(Opcode::JumpIfFalse);
        if (e.op == BinaryOp::And) {
          sub(rhs);
          // Two Nots turn the right value into 0 or 1, so the result matches the constant pushed
          // on the other path.
          emit(Opcode::Not);
          emit(Opcode::Not);
          const std::size_t jmp = emit(Opcode::Jump);
          code[jif].arg = code.size();
          code.push_back(Instr::constant(0.0));
          code[jmp].arg = code.size();
        } else {
          code.push_back(Instr::constant(1.0));
          const std::size_t jmp = emit(Opcode::Jump);
          code[jif].arg = code.size();
          sub(rhs);
          emit(Opcode::Not);
          emit(Opcode::Not);
          code[jmp].arg = code.size();
        }
        return;
      }
      sub(lhs);
      sub(rhs);
      // The enumerator's value plus 4 is taken as the opcode, so the arithmetic and comparison
      // operators of BinaryOp must keep the order of Opcode from Add (4) to Ge (13). And and Or
      // have been handled above and do not reach this cast.
      emit(static_cast<Opcode>(static_cast<std::uint8_t>(e.op) + 4));
      return;
    }
    case ExprKind::Ternary: {
      sub(e.children[0]);
      if (!short_circuit) {
        // Without jumps both arms are computed for every entry and Select picks afterwards; its
        // operands lie on the stack as condition, then-value, else-value.
        sub(e.children[1]);
        sub(e.children[2]);
        emit(Opcode::Select);
        return;
      }
      const std::size_t jif = emit(Opcode::JumpIfFalse);
      sub(e.children[1]);
      const std::size_t jmp = emit(Opcode::Jump);
      code[jif].arg = code.size();
      sub(e.children[2]);
      code[jmp].arg = code.size();
      return;
    }
    case ExprKind::Call:
      for (const Expr& a : e.children) sub(a);
      // The same arithmetic as for binary operators: function numbers plus 14 must line up with
      // Opcode from Abs (14) to Max (24). Inserting a function or an opcode in the middle of
      // either enum breaks this mapping.
      emit(static_cast<Opcode>(static_cast<std::uint8_t>(e.function) + 14));
      return;
    case ExprKind::Index:
      // Replaced by the indexing rewrite before code generation.
      return;
    case ExprKind::DynIndex:
      sub(e.children[0]);
      // The index value is pushed first and DynLoad consumes it; repeated uses of one jagged
      // branch share a single position in jagged_names.
      emit(Opcode::DynLoad, jagged_names.find_or_append(e.name));
      return;
  }
}

}  // namespace

// Appends to `code` and counts jump targets from its beginning, so a program meant to run on its
// own needs an empty vector to start with.
void compile_bytecode(const Expr& tree, std::vector<Instr>& code, std::vector<std::string>& jagged_names,
                      bool short_circuit) {
  NameList names(jagged_names);
  emit_code(tree, code, names, short_circuit);
}

ExprResult<CompiledExpr> CompiledExpr::compile(std::string_view text) {
  std::vector<std::string> names;
  auto tree = parse_expression(text, names);
  KR_TRY(tree);
  KR_TRY(rewrite_indexing(*tree, text, names));
  prune_unused_branches(*tree, names);
  const bool short_circuit = expr_contains_dynamic_index(*tree);
  CompiledExpr out;
  // Runs after pruning, because Load copies the branch index out of the tree, and before the tree
  // is moved into the result.
  compile_bytecode(*tree, out.bytecode, out.jagged_names, short_circuit);
  out.branch_names = std::move(names);
  out.expr = std::move(*tree);
  return out;
}

bool CompiledExpr::needs_rowwise() const {
  for (const Instr& in : bytecode) {
    if (in.op == Opcode::DynLoad || in.op == Opcode::JumpIfFalse || in.op == Opcode::Jump) return true;
  }
  return false;
}

namespace {

// Extra columns beyond the needed count are accepted, but they too must have the length of column
// 0.
ExprResult<void> check_scalar_columns(std::span<const Column> columns, std::size_t needed) {
  if (columns.size() < needed)
    return std::unexpected(RootError::expression("expected " + std::to_string(needed) + " scalar columns, got " +
                                     std::to_string(columns.size())));
  for (std::size_t i = 1; i < columns.size(); ++i) {
    if (columns[i].size() != columns[0].size())
      return std::unexpected(RootError::expression("scalar column " + std::to_string(i) + " has " +
                                       std::to_string(columns[i].size()) + " entries, column 0 has " +
                                       std::to_string(columns[0].size())));
  }
  return {};
}

ExprResult<void> check_jagged(std::span<const JaggedView> jagged, std::size_t n) {
  for (std::size_t j = 0; j < jagged.size(); ++j) {
    const JaggedView& col = jagged[j];
    const std::string which = "jagged column " + std::to_string(j);
    if (col.offsets.size() < n + 1)
      return std::unexpected(RootError::expression(which + " has " + std::to_string(col.offsets.size()) +
                                       " offsets for " + std::to_string(n) + " entries"));
    for (std::size_t e = 0; e < n; ++e) {
      if (col.offsets[e + 1] < col.offsets[e])
        return std::unexpected(RootError::expression(which + " has decreasing offsets at entry " + std::to_string(e)));
    }
    // Offsets were just shown not to decrease, so checking the last one bounds them all. Offsets
    // {0, 2, 5} for n = 2 need at least 5 values.
    if (col.offsets[n] > col.values.size())
      return std::unexpected(RootError::expression(which + " has offsets past its " + std::to_string(col.values.size()) +
                                       " values"));
  }
  return {};
}

}  // namespace

ExprResult<std::vector<double>> CompiledExpr::eval_bulk(std::span<const Column> columns) const {
  return eval_bulk_with_jagged(columns, {});
}

ExprResult<std::vector<double>> CompiledExpr::eval_bulk_with_jagged(std::span<const Column> columns,
                                                                    std::span<const JaggedView> jagged) const {
  // With no columns at all there is no entry count, so the program runs once and gives one value.
  if (columns.empty() && jagged.empty()) return std::vector<double>{eval_bytecode_row(bytecode, {})};
  if (!columns.empty()) {
    KR_TRY(check_scalar_columns(columns, branch_names.size()));
  }
  if (!needs_rowwise()) return eval_bytecode_bulk_vectorized(bytecode, columns);
  std::size_t n = 0;
  if (!columns.empty()) {
    n = columns[0].size();
  } else {
    // No scalar columns were given, so this passes only when the expression names no scalar
    // branch.
    KR_TRY(check_scalar_columns(columns, branch_names.size()));
    // Checked before the subtraction below, which would wrap around on an empty offset list.
    // jagged[0] exists here because the case without any column has already returned.
    if (jagged[0].offsets.empty()) return std::unexpected(RootError::expression("jagged column 0 has no offsets"));
    n = jagged[0].offsets.size() - 1;
    for (std::size_t j = 1; j < jagged.size(); ++j) {
      // Between jagged columns the count must match exactly, whereas beside scalar columns
      // check_jagged accepts offset lists longer than n + 1.
      if (jagged[j].offsets.size() != n + 1)
        return std::unexpected(RootError::expression("jagged column " + std::to_string(j) + " has " +
                                         std::to_string(jagged[j].offsets.size() - (jagged[j].offsets.empty() ? 0 : 1)) +
                                         " entries, jagged column 0 has " + std::to_string(n)));
    }
  }
  KR_TRY(check_jagged(jagged, n));
  std::vector<double> out = eval_bytecode_bulk_rowwise(bytecode, columns, jagged, n);
  // A short result means the run was stopped by a cancel request; the partial values are dropped
  // instead of being returned.
  if (out.size() != n) return std::unexpected(RootError::cancelled());
  return out;
}

namespace {

const char* opcode_name(Opcode op) {
  // Indexed by the opcode's number, so the names must follow the order of the Opcode enum; a
  // number past the table prints as "?".
  static constexpr const char* kNames[] = {
      "Const", "Load", "Neg", "Not", "Add", "Sub", "Mul", "Div", "Eq", "Ne", "Lt",
      "Le", "Gt", "Ge", "Abs", "Sqrt", "Log", "Log10", "Exp", "Sin", "Cos", "Pow",
      "Atan2", "Min", "Max", "And", "Or", "Select", "DynLoad", "JumpIfFalse", "Jump"};
  const auto i = static_cast<std::size_t>(op);
  return i < std::size(kNames) ? kNames[i] : "?";
}

// Const is absent because its operand holds the bits of a double, which program_text prints as a
// number on its own path.
bool has_operand(Opcode op) {
  switch (op) {
    case Opcode::Load:
    case Opcode::And:
    case Opcode::Or:
    case Opcode::DynLoad:
    case Opcode::JumpIfFalse:
    case Opcode::Jump: return true;
    default: return false;
  }
}

}  // namespace

std::string program_text(std::span<const Instr> program) {
  std::string out;
  for (std::size_t i = 0; i < program.size(); ++i) {
    if (i) out += "; ";
    out += opcode_name(program[i].op);
    if (program[i].op == Opcode::Const) {
      out += " " + kr::platform::debug_float(program[i].value());
    } else if (has_operand(program[i].op)) {
      out += " " + std::to_string(program[i].arg);
    }
  }
  return out;
}

}  // namespace kr::root::expr
