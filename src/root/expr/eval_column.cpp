// Column-at-a-time interpreter: each instruction runs over every entry before the
// next one starts. A value is a single number, a view of an input column, or a
// buffer this evaluation owns and may overwrite.

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "root/expr/column_kernels.hpp"
#include "root/expr/compiled_expr.hpp"
#include "root/expr/ops.hpp"

namespace kr::root::expr {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct ColValue {
  enum Kind : std::uint8_t { Scalar, Input, Owned } kind = Scalar;
  double scalar = 0.0;
  const double* input = nullptr;
  std::size_t buffer = 0;

  static ColValue of_scalar(double v) { return ColValue{Scalar, v, nullptr, 0}; }
  bool is_scalar() const { return kind == Scalar; }
};

KernelOp reversed(KernelOp op) {
  switch (op) {
    case KernelOp::Sub: return KernelOp::RSub;
    case KernelOp::Div: return KernelOp::RDiv;
    case KernelOp::Min: return KernelOp::RMin;
    case KernelOp::Max: return KernelOp::RMax;
    default: return op;  // Add, Mul
  }
}

double scalar_kernel(KernelOp op, double a, double b) {
  switch (op) {
    case KernelOp::Add: return a + b;
    case KernelOp::Sub: return a - b;
    case KernelOp::Mul: return a * b;
    case KernelOp::Div: return a / b;
    case KernelOp::Min: return ops::op_min(a, b);
    case KernelOp::Max: return ops::op_max(a, b);
    default: return kNaN;
  }
}

class Machine {
 public:
  Machine(std::span<const Column> columns, std::size_t n) : columns_(columns), n_(n) {
    values_.reserve(16);
    stack_.reserve(16);
  }

  ExprResult<std::vector<double>> run(std::span<const Instr> p) {
    const std::size_t len = p.size();
    std::size_t pc = 0;
    while (pc < len) {
      const Instr in = p[pc];
      ++pc;
      switch (in.op) {
        case Opcode::Const: push(ColValue::of_scalar(in.value())); break;
        case Opcode::Load:
          if (in.arg < columns_.size()) {
            push(ColValue{ColValue::Input, 0.0, columns_[in.arg].data(), 0});
          } else {
            push(ColValue::of_scalar(kNaN));
          }
          break;
        case Opcode::Neg: {
          const ColValue a = pop();
          if (a.is_scalar()) {
            push(ColValue::of_scalar(-a.scalar));
          } else {
            const std::size_t d = writable_copy(a);
            apply_scalar(KernelOp::Mul, buffers_[d], -1.0);
            push_owned(d);
          }
          break;
        }
        case Opcode::Not: unary(ops::op_not); break;
        case Opcode::Abs: unary([](double x) { return std::fabs(x); }); break;
        case Opcode::Sqrt: unary([](double x) { return std::sqrt(x); }); break;
        case Opcode::Log: unary([](double x) { return std::log(x); }); break;
        case Opcode::Log10: unary([](double x) { return std::log10(x); }); break;
        case Opcode::Exp: unary([](double x) { return std::exp(x); }); break;
        case Opcode::Sin: unary([](double x) { return std::sin(x); }); break;
        case Opcode::Cos: unary([](double x) { return std::cos(x); }); break;
        case Opcode::Add: kernel(KernelOp::Add); break;
        case Opcode::Sub: kernel(KernelOp::Sub); break;
        case Opcode::Mul: kernel(KernelOp::Mul); break;
        case Opcode::Div: kernel(KernelOp::Div); break;
        case Opcode::Min: kernel(KernelOp::Min); break;
        case Opcode::Max: kernel(KernelOp::Max); break;
        case Opcode::Eq: binary(ops::op_eq); break;
        case Opcode::Ne: binary(ops::op_ne); break;
        case Opcode::Lt: binary(ops::op_lt); break;
        case Opcode::Le: binary(ops::op_le); break;
        case Opcode::Gt: binary(ops::op_gt); break;
        case Opcode::Ge: binary(ops::op_ge); break;
        case Opcode::Pow: binary([](double a, double b) { return std::pow(a, b); }); break;
        case Opcode::Atan2: binary([](double a, double b) { return std::atan2(a, b); }); break;
        case Opcode::And:
        case Opcode::Or: {
          const std::size_t m = in.arg < len - pc ? static_cast<std::size_t>(in.arg) : len - pc;
          auto ok = logical(in.op == Opcode::And, p.subspan(pc, m));
          if (!ok) return std::unexpected(ok.error());
          pc += m;
          break;
        }
        case Opcode::Select: select(); break;
        case Opcode::DynLoad:
        case Opcode::JumpIfFalse:
        case Opcode::Jump:
          return std::unexpected(ExprError{
              "internal error: entered unreachable code: control flow / DynLoad handled by row-wise path"});
      }
    }
    if (stack_.empty()) return std::vector<double>(n_, kNaN);
    const ColValue top = values_[stack_.back()];
    switch (top.kind) {
      case ColValue::Scalar: return std::vector<double>(n_, top.scalar);
      case ColValue::Input: return std::vector<double>(top.input, top.input + n_);
      case ColValue::Owned: return std::move(buffers_[top.buffer]);
    }
    return std::vector<double>(n_, kNaN);
  }

 private:
  void push(ColValue v) {
    values_.push_back(v);
    stack_.push_back(values_.size() - 1);
  }
  void push_owned(std::size_t buffer) { push(ColValue{ColValue::Owned, 0.0, nullptr, buffer}); }
  ColValue pop() {
    if (stack_.empty()) return ColValue::of_scalar(kNaN);
    const ColValue v = values_[stack_.back()];
    stack_.pop_back();
    return v;
  }
  const double* data(const ColValue& v) const {
    return v.kind == ColValue::Owned ? buffers_[v.buffer].data() : v.input;
  }
  std::size_t new_buffer() {
    buffers_.emplace_back(n_);
    return buffers_.size() - 1;
  }
  // The operand's own buffer, or a new copy of its column.
  std::size_t writable_copy(const ColValue& v) {
    if (v.kind == ColValue::Owned) return v.buffer;
    buffers_.emplace_back(v.input, v.input + n_);
    return buffers_.size() - 1;
  }

  template <class F>
  void unary(F f) {
    const ColValue a = pop();
    if (a.is_scalar()) {
      push(ColValue::of_scalar(f(a.scalar)));
      return;
    }
    const std::size_t d = a.kind == ColValue::Owned ? a.buffer : new_buffer();
    const double* src = data(a);
    double* out = buffers_[d].data();
    for (std::size_t i = 0; i < n_; ++i) out[i] = f(src[i]);
    push_owned(d);
  }

  void kernel(KernelOp op) {
    const ColValue b = pop();
    const ColValue a = pop();
    if (a.is_scalar() && b.is_scalar()) {
      push(ColValue::of_scalar(scalar_kernel(op, a.scalar, b.scalar)));
      return;
    }
    std::size_t d = 0;
    if (!a.is_scalar() && !b.is_scalar()) {
      if (a.kind == ColValue::Owned || b.kind != ColValue::Owned) {
        d = writable_copy(a);
        apply_col(op, buffers_[d], std::span<const double>(data(b), n_));
      } else {
        d = b.buffer;
        apply_col(reversed(op), buffers_[d], std::span<const double>(data(a), n_));
      }
    } else if (b.is_scalar()) {
      d = writable_copy(a);
      apply_scalar(op, buffers_[d], b.scalar);
    } else {
      d = writable_copy(b);
      apply_scalar(reversed(op), buffers_[d], a.scalar);
    }
    push_owned(d);
  }

  template <class F>
  void binary(F f) {
    const ColValue b = pop();
    const ColValue a = pop();
    if (a.is_scalar() && b.is_scalar()) {
      push(ColValue::of_scalar(f(a.scalar, b.scalar)));
      return;
    }
    std::size_t d = 0;
    if (a.kind == ColValue::Owned) d = a.buffer;
    else if (b.kind == ColValue::Owned) d = b.buffer;
    else d = new_buffer();
    double* out = buffers_[d].data();
    if (!a.is_scalar() && !b.is_scalar()) {
      const double* ap = data(a);
      const double* bp = data(b);
      for (std::size_t i = 0; i < n_; ++i) out[i] = f(ap[i], bp[i]);
    } else if (b.is_scalar()) {
      const double* ap = data(a);
      const double bs = b.scalar;
      for (std::size_t i = 0; i < n_; ++i) out[i] = f(ap[i], bs);
    } else {
      const double as = a.scalar;
      const double* bp = data(b);
      for (std::size_t i = 0; i < n_; ++i) out[i] = f(as, bp[i]);
    }
    push_owned(d);
  }

  void select() {
    const ColValue e = pop();
    const ColValue t = pop();
    const ColValue c = pop();
    if (c.is_scalar() && t.is_scalar() && e.is_scalar()) {
      push(ColValue::of_scalar(ops::truth(c.scalar) ? t.scalar : e.scalar));
      return;
    }
    const std::size_t d = new_buffer();
    double* out = buffers_[d].data();
    const double* cp = c.is_scalar() ? nullptr : data(c);
    const double* tp = t.is_scalar() ? nullptr : data(t);
    const double* ep = e.is_scalar() ? nullptr : data(e);
    for (std::size_t i = 0; i < n_; ++i) {
      const double ci = cp ? cp[i] : c.scalar;
      out[i] = ops::truth(ci) ? (tp ? tp[i] : t.scalar) : (ep ? ep[i] : e.scalar);
    }
    push_owned(d);
  }

  // Fused "&&" / "||": the right operand runs only on the entries whose left value
  // does not decide the result.
  ExprResult<void> logical(bool is_and, std::span<const Instr> right) {
    const ColValue l = pop();
    if (l.is_scalar()) {
      const bool decided = is_and ? !ops::truth(l.scalar) : ops::truth(l.scalar);
      if (decided) {
        push(ColValue::of_scalar(is_and ? 0.0 : 1.0));
        return {};
      }
      return push_full(right);
    }
    const double* lp = data(l);
    std::vector<std::size_t> rows;
    rows.reserve(n_ / 2);
    for (std::size_t i = 0; i < n_; ++i) {
      const bool needed = is_and ? (lp[i] != 0.0) : (lp[i] == 0.0);
      if (needed) rows.push_back(i);
    }
    if (rows.empty()) {
      push(ColValue::of_scalar(is_and ? 0.0 : 1.0));
      return {};
    }
    if (rows.size() == n_) return push_full(right);
    auto r = eval_on_rows(right, columns_, rows);
    if (!r) return std::unexpected(r.error());
    const std::size_t d = new_buffer();
    std::vector<double>& out = buffers_[d];
    std::fill(out.begin(), out.end(), is_and ? 0.0 : 1.0);
    for (std::size_t k = 0; k < rows.size(); ++k) out[rows[k]] = ops::boolean(ops::truth((*r)[k]));
    push_owned(d);
    return {};
  }

  ExprResult<void> push_full(std::span<const Instr> right) {
    auto r = eval_bytecode_bulk_vectorized(right, columns_);
    if (!r) return std::unexpected(r.error());
    for (double& v : *r) v = ops::boolean(ops::truth(v));
    buffers_.push_back(std::move(*r));
    push_owned(buffers_.size() - 1);
    return {};
  }

  std::span<const Column> columns_;
  std::size_t n_;
  std::vector<ColValue> values_;
  std::vector<std::size_t> stack_;
  std::vector<std::vector<double>> buffers_;
};

}  // namespace

ExprResult<std::vector<double>> eval_bytecode_bulk_vectorized(std::span<const Instr> program,
                                                              std::span<const Column> columns) {
  if (columns.empty() || columns[0].empty()) return std::vector<double>{};
  const std::size_t n = columns[0].size();
  for (std::size_t i = 1; i < columns.size(); ++i) {
    if (columns[i].size() < n)
      return std::unexpected(ExprError{"internal error: column " + std::to_string(i) + " has " +
                                       std::to_string(columns[i].size()) + " entries, expected " +
                                       std::to_string(n)});
  }
  Machine m(columns, n);
  return m.run(program);
}

ExprResult<std::vector<double>> eval_on_rows(std::span<const Instr> program, std::span<const Column> columns,
                                             std::span<const std::size_t> rows) {
  const std::size_t n = columns.empty() ? 0 : columns[0].size();
  if (rows.size() == n) return eval_bytecode_bulk_vectorized(program, columns);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (rows[k] >= n) return std::unexpected(ExprError{"internal error: row " + std::to_string(rows[k]) +
                                                       " outside a column of " + std::to_string(n)});
  }
  std::vector<std::vector<double>> gathered(columns.size());
  std::vector<Column> views(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const Column col = columns[c];
    if (col.size() < n)
      return std::unexpected(ExprError{"internal error: column " + std::to_string(c) + " has " +
                                       std::to_string(col.size()) + " entries, expected " + std::to_string(n)});
    std::vector<double>& g = gathered[c];
    g.resize(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) g[k] = col[rows[k]];
    views[c] = g;
  }
  return eval_bytecode_bulk_vectorized(program, views);
}

}  // namespace kr::root::expr
