// Entry-by-entry interpreters: one run of the program per row.

#include <cmath>
#include <limits>
#include <vector>

#include "root/expr/compiled_expr.hpp"
#include "root/expr/ops.hpp"

namespace kr::root::expr {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Operand stack over a vector owned by the caller. The constructor clears it but keeps its
// capacity, so one buffer can serve many rows. Popping an empty stack gives NaN instead of
// failing; top() has no such fallback and needs an empty() check first.
class Stack {
 public:
  explicit Stack(std::vector<double>& storage) : v_(storage) { v_.clear(); }
  void push(double x) { v_.push_back(x); }
  double pop() {
    if (v_.empty()) return kNaN;
    const double x = v_.back();
    v_.pop_back();
    return x;
  }
  bool empty() const { return v_.empty(); }
  double& top() { return v_.back(); }
  double result() const { return v_.empty() ? kNaN : v_.back(); }

 private:
  std::vector<double>& v_;
};

// Runs `p` on one entry. Env supplies load(i), dyn_load(j, k) and nested(sub-program).
template <class Env>
double run(std::span<const Instr> p, Env& env, std::vector<double>& storage) {
  Stack s(storage);
  const std::size_t len = p.size();
  std::size_t pc = 0;
  while (pc < len) {
    // pc moves past the instruction before the switch, so jumps can simply overwrite it and And/Or
    // find their right operand starting at pc.
    const Instr in = p[pc];
    ++pc;
    switch (in.op) {
      case Opcode::Const: s.push(in.value()); break;
      case Opcode::Load: s.push(env.load(in.arg)); break;
      case Opcode::Neg: s.push(-s.pop()); break;
      case Opcode::Not: s.push(ops::op_not(s.pop())); break;
// The right operand was pushed last, so b is popped before a: for 7 - 2 the stack holds 7, 2,
// giving b = 2, a = 7 and the result 5.
#define KR_BIN(OPC, EXPR)        \
  case Opcode::OPC: {            \
    const double b = s.pop();    \
    const double a = s.pop();    \
    s.push(EXPR);                \
    break;                       \
  }
      KR_BIN(Add, a + b)
      KR_BIN(Sub, a - b)
      KR_BIN(Mul, a * b)
      KR_BIN(Div, a / b)
      KR_BIN(Eq, ops::op_eq(a, b))
      KR_BIN(Ne, ops::op_ne(a, b))
      KR_BIN(Lt, ops::op_lt(a, b))
      KR_BIN(Le, ops::op_le(a, b))
      KR_BIN(Gt, ops::op_gt(a, b))
      KR_BIN(Ge, ops::op_ge(a, b))
      KR_BIN(Pow, std::pow(a, b))
      KR_BIN(Atan2, std::atan2(a, b))
      KR_BIN(Min, ops::op_min(a, b))
      KR_BIN(Max, ops::op_max(a, b))
#undef KR_BIN
      case Opcode::Abs: s.push(std::fabs(s.pop())); break;
      case Opcode::Sqrt: s.push(ops::sqrt_ieee(s.pop())); break;
      case Opcode::Log: s.push(std::log(s.pop())); break;
      case Opcode::Log10: s.push(std::log10(s.pop())); break;
      case Opcode::Exp: s.push(std::exp(s.pop())); break;
      case Opcode::Sin: s.push(std::sin(s.pop())); break;
      case Opcode::Cos: s.push(std::cos(s.pop())); break;
      case Opcode::And:
      case Opcode::Or: {
        // The next in.arg instructions, cut to what remains, are the right operand. They run as a
        // program of their own, so jump targets inside them count from the start of that slice. pc
        // skips them whether or not they are run.
        const std::size_t m = in.arg < len - pc ? static_cast<std::size_t>(in.arg) : len - pc;
        const std::span<const Instr> right = p.subspan(pc, m);
        pc += m;
        // NaN and an empty stack do not count as false here: And then runs the right operand,
        // while Or yields 1.0 without running it.
        const bool lhs_false = !s.empty() && s.top() == 0.0;
        if (in.op == Opcode::And) {
          if (lhs_false) {
            s.top() = 0.0;
          } else {
            s.pop();
            s.push(ops::boolean(ops::truth(env.nested(right))));
          }
        } else {
          if (lhs_false) {
            s.top() = ops::boolean(ops::truth(env.nested(right)));
          } else if (s.empty()) {
            s.push(1.0);
          } else {
            s.top() = 1.0;
          }
        }
        break;
      }
      case Opcode::Select: {
        // Operands come off in reverse order of condition, t, e. Both branches have already been
        // computed; a NaN condition picks t.
        const double e = s.pop();
        const double t = s.pop();
        const double c = s.pop();
        s.push(ops::truth(c) ? t : e);
        break;
      }
      case Opcode::DynLoad: {
        const double k = s.pop();
        s.push(env.dyn_load(in.arg, k));
        break;
      }
      // The target is an absolute index into p, and one beyond the end finishes the run. The
      // condition is consumed whether or not the jump is taken.
      case Opcode::JumpIfFalse:
        if (!s.empty()) {
          if (s.pop() == 0.0) pc = in.arg < len ? static_cast<std::size_t>(in.arg) : len;
        }
        break;
      case Opcode::Jump: pc = in.arg < len ? static_cast<std::size_t>(in.arg) : len; break;
    }
  }
  return s.result();
}

struct RowEnv {
  std::span<const double> row;
  double load(std::uint64_t i) const { return i < row.size() ? row[i] : kNaN; }
  double dyn_load(std::uint64_t, double) const { return kNaN; }
  double nested(std::span<const Instr> sub) const { return eval_bytecode_row(sub, row); }
};

struct BulkEnv {
  std::span<const Column> columns;
  std::span<const JaggedView> jagged;
  std::size_t entry = 0;
  std::vector<double> row;  // reused by And/Or

  double load(std::uint64_t i) const { return i < columns.size() ? columns[i][entry] : kNaN; }
  // Reads element k of the current entry's list, dropping the fraction of k. With offsets 0, 3, 5
  // and entry 1, start is 3 and count 2, so k = 1.7 reads values[4] and k = 2 gives 0.0. An
  // unknown column gives NaN, but a bad index gives 0.0.
  double dyn_load(std::uint64_t j, double k) const {
    if (j >= jagged.size()) return kNaN;
    if (std::isnan(k) || std::isinf(k) || k < 0.0) return 0.0;
    const JaggedView& col = jagged[j];
    const std::uint64_t start = col.offsets[entry];
    const std::uint64_t count = col.offsets[entry + 1] - start;
    // Converting a double of 2^64 or more to uint64 is undefined, so such a k becomes the maximum,
    // which can never be below count.
    const std::uint64_t i =
        k >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(k);
    return i < count ? col.values[start + i] : 0.0;
  }
  double nested(std::span<const Instr> sub) {
    row.clear();
    for (const Column& c : columns) row.push_back(c[entry]);
    return eval_bytecode_row(sub, row);
  }
};

}  // namespace

double eval_bytecode_row(std::span<const Instr> program, std::span<const double> row) {
  RowEnv env{row};
  std::vector<double> stack;
  stack.reserve(16);
  return run(program, env, stack);
}

std::vector<double> eval_bytecode_bulk_rowwise(std::span<const Instr> program, std::span<const Column> columns,
                                               std::span<const JaggedView> jagged, std::size_t n) {
  std::vector<double> out;
  if (program.empty()) {
    out.assign(n, kNaN);
    return out;
  }
  out.reserve(n);
  BulkEnv env{columns, jagged, 0, {}};
  std::vector<double> stack;
  stack.reserve(16);
  for (std::size_t e = 0; e < n; ++e) {
    // Cancellation is polled at row 0 and then every 65536 rows. Stopping early returns fewer than
    // n values, so the length shows how far the run got.
    if ((e & 0xFFFF) == 0 && cancel_requested()) break;
    env.entry = e;
    out.push_back(run(program, env, stack));
  }
  return out;
}

}  // namespace kr::root::expr
