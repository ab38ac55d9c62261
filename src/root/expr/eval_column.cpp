// Column-at-a-time interpreter: each instruction runs over every entry before the
// next one starts. A value is a single number, a view of an input column, or a
// buffer this evaluation owns and may overwrite.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/try.hpp"
#include "root/expr/column_kernels.hpp"
#include "root/expr/compiled_expr.hpp"
#include "root/expr/ops.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kr::root::expr {

namespace {

// Stands in for a missing value: a Load of a column that was not passed, a pop from an empty
// stack, or a program that leaves no result.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Entries per block of a long evaluation (64 KiB per column buffer), fewer for
// programs long enough to hold many columns on the stack at once: each instruction
// pushes at most one value, so a block never needs more than about 256 MiB.
constexpr std::size_t kBlock = 8192;
constexpr std::size_t kBlockBudgetBytes = std::size_t{256} << 20;

std::size_t block_length(std::size_t program_size) {
  // The lower bound of 1 avoids a division by zero for an empty program.
  const std::size_t per_entry = sizeof(double) * std::max<std::size_t>(program_size, 1);
  // Programs of up to 4096 instructions get the full 8192 entries (256 MiB / (8 * 4096) = 8192);
  // one of 8192 instructions gets 4096. The floor of 16 keeps blocks from shrinking towards zero
  // for huge programs.
  return std::clamp<std::size_t>(kBlockBudgetBytes / per_entry, 16, kBlock);
}

// The kind decides which field counts: scalar for Scalar, input for Input, buffer for Owned. An
// owned column is named by its position in Machine::buffers_ and not by a pointer, so the value
// stays valid when that vector grows.
struct ColValue {
  enum Kind : std::uint8_t { Scalar, Input, Owned } kind = Scalar;
  double scalar = 0.0;
  const double* input = nullptr;
  std::size_t buffer = 0;

  static ColValue of_scalar(double v) { return ColValue{Scalar, v, nullptr, 0}; }
  bool is_scalar() const { return kind == Scalar; }
};

// An empty vector with room for n values. Large columns ask the system for huge
// pages, which spares most page faults of first touch.
std::vector<double> reserved_column(std::size_t n) {
  // Only capacity is reserved here, so the advice below reaches the system before this function
  // writes to the pages.
  std::vector<double> v;
  v.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const std::size_t bytes = n * sizeof(double);
  if (bytes >= 2 * kHuge) {
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
    // Rounds the start up and the end down to 2 MiB, so the advised range covers only whole huge
    // pages inside the allocation. A 5 MiB buffer starting at address 3 MiB gives the range from 4
    // to 8 MiB. The result of madvise is ignored because it is only a hint; the vector works the
    // same without it.
    const std::uintptr_t first = (begin + kHuge - 1) & ~(std::uintptr_t{kHuge} - 1);
    const std::uintptr_t last = (begin + bytes) & ~(std::uintptr_t{kHuge} - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#endif
  return v;
}

// A column of n values: zeros, or a copy of `from`.
std::vector<double> column_buffer(std::size_t n, const double* from = nullptr) {
  // The capacity is already there, so filling the vector does not reallocate and stays in the
  // advised memory.
  std::vector<double> v = reserved_column(n);
  if (from != nullptr) v.assign(from, from + n);
  else v.resize(n);
  return v;
}

// Buffers of one evaluation recycled between its blocks and nested evaluations, so
// that a long evaluation does not allocate and free (and fault in) memory per block.
// Every buffer taken is overwritten in full before it is read.
class Scratch {
 public:
  // A recycled buffer keeps its former contents up to its old size, so callers must write all n
  // values before reading any.
  std::vector<double> take(std::size_t n) {
    if (doubles_.empty()) return column_buffer(n);
    std::vector<double> v = std::move(doubles_.back());
    doubles_.pop_back();
    v.resize(n);
    return v;
  }
  void give(std::vector<double>&& v) {
    // Vectors without storage are not kept. This lets a caller hand in slots that were already
    // given back or moved from: the next line leaves `v` empty, so giving it a second time does
    // nothing.
    if (v.capacity() != 0) doubles_.push_back(std::move(v));
    v = std::vector<double>();
  }
  std::vector<std::size_t> take_rows(std::size_t n) {
    std::vector<std::size_t> v;
    if (!rows_.empty()) {
      v = std::move(rows_.back());
      rows_.pop_back();
    }
    // Old positions may remain in the recycled list; the caller overwrites the part it uses and
    // cuts off the rest.
    v.resize(n);
    return v;
  }
  void give_rows(std::vector<std::size_t>&& v) { rows_.push_back(std::move(v)); }

 private:
  std::vector<std::vector<double>> doubles_;
  std::vector<std::vector<std::size_t>> rows_;
};

// Gives the operation to use when the destination buffer holds the right operand instead of the
// left. For 10 - x with x = 3 in the buffer, Sub would compute 3 - 10 = -7, while RSub yields 10 -
// 3 = 7.
KernelOp reversed(KernelOp op) {
  switch (op) {
    case KernelOp::Sub: return KernelOp::RSub;
    case KernelOp::Div: return KernelOp::RDiv;
    case KernelOp::Min: return KernelOp::RMin;
    case KernelOp::Max: return KernelOp::RMax;
    default: return op;  // Add, Mul
  }
}

// Takes only the forward operations, which are what Machine::kernel passes when both operands are
// numbers; the reversed ones fall to the default.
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

// Declared ahead because the evaluation is recursive: Machine::logical runs its right operand
// through these two functions, and they create a new Machine for it.
ExprResult<std::vector<double>> run_columns(std::span<const Instr> program, std::span<const Column> columns,
                                            std::size_t n, Scratch& scratch);
ExprResult<std::vector<double>> run_on_rows(std::span<const Instr> program, std::span<const Column> columns,
                                            std::size_t n, std::span<const std::size_t> rows, Scratch& scratch);

// Stack machine for one run of one program over n entries. The stack holds positions into values_,
// and owned values in turn hold positions into buffers_; neither of those lists shrinks during a
// run, so positions stay valid. Each owned buffer belongs to a single stack value, which is why an
// operation may overwrite its operand's buffer. Nested runs get their own Machine and stack but
// share the Scratch.
class Machine {
 public:
  Machine(std::span<const Column> columns, std::size_t n, Scratch& scratch)
      : columns_(columns), n_(n), scratch_(scratch) {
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
            // Pushes a view without copying; the column is copied only if a later step needs to
            // write to it.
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
            // Multiplying by -1.0 flips the sign of each entry, zero included (0.0 becomes -0.0),
            // in agreement with the negation of a plain number above.
            apply_scalar(KernelOp::Mul, buffers_[d], -1.0);
            push_owned(d);
          }
          break;
        }
        case Opcode::Not: unary([](double x) { return ops::op_not(x); }); break;
        case Opcode::Abs: unary([](double x) { return std::fabs(x); }); break;
        case Opcode::Sqrt: unary([](double x) { return ops::sqrt_ieee(x); }); break;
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
        case Opcode::Eq: binary([](double a, double b) { return ops::op_eq(a, b); }); break;
        case Opcode::Ne: binary([](double a, double b) { return ops::op_ne(a, b); }); break;
        case Opcode::Lt: binary([](double a, double b) { return ops::op_lt(a, b); }); break;
        case Opcode::Le: binary([](double a, double b) { return ops::op_le(a, b); }); break;
        case Opcode::Gt: binary([](double a, double b) { return ops::op_gt(a, b); }); break;
        case Opcode::Ge: binary([](double a, double b) { return ops::op_ge(a, b); }); break;
        case Opcode::Pow: binary([](double a, double b) { return std::pow(a, b); }); break;
        case Opcode::Atan2: binary([](double a, double b) { return std::atan2(a, b); }); break;
        case Opcode::And:
        case Opcode::Or: {
          // pc already points past this instruction, so len - pc is what remains of the program,
          // and the operand is capped to that. In Load 0; And 1; Load 1 the And sees pc = 2 and
          // len = 3, so m is 1 and the right operand is the final Load.
          const std::size_t m = in.arg < len - pc ? static_cast<std::size_t>(in.arg) : len - pc;
          auto ok = logical(in.op == Opcode::And, p.subspan(pc, m));
          KR_TRY(ok);
          // Steps over the right operand, which logical has already dealt with; without this it
          // would run again and leave an extra value on the stack.
          pc += m;
          break;
        }
        case Opcode::Select: select(); break;
        case Opcode::DynLoad:
        case Opcode::JumpIfFalse:
        case Opcode::Jump:
          return std::unexpected(RootError::expression(
              "internal error: entered unreachable code: control flow / DynLoad handled by row-wise path"));
      }
    }
    std::vector<double> out;
    // Only the top of the stack is the result, and an empty stack gives NaN for every entry.
    const ColValue top = stack_.empty() ? ColValue::of_scalar(kNaN) : values_[stack_.back()];
    // The caller receives a vector of n_ values that it owns, so a number is spread over all
    // entries and an input view is copied. An owned buffer is moved out without copying.
    switch (top.kind) {
      case ColValue::Scalar:
        out = scratch_.take(n_);
        std::fill(out.begin(), out.end(), top.scalar);
        break;
      case ColValue::Input:
        out = scratch_.take(n_);
        std::copy(top.input, top.input + n_, out.begin());
        break;
      case ColValue::Owned: out = std::move(buffers_[top.buffer]); break;
    }
    // Returns what is left for later blocks. Slots already released, and the one just moved into
    // `out`, are empty and are skipped by give.
    for (std::vector<double>& b : buffers_) scratch_.give(std::move(b));
    return out;
  }

 private:
  void push(ColValue v) {
    values_.push_back(v);
    stack_.push_back(values_.size() - 1);
  }
  void push_owned(std::size_t buffer) { push(ColValue{ColValue::Owned, 0.0, nullptr, buffer}); }
  // The entry in values_ stays behind; only its position leaves the stack.
  ColValue pop() {
    if (stack_.empty()) return ColValue::of_scalar(kNaN);
    const ColValue v = values_[stack_.back()];
    stack_.pop_back();
    return v;
  }
  // Frees the buffer of a consumed operand that does not hold the result.
  void release(const ColValue& v, std::size_t kept) {
    // The slot remains in buffers_ as an empty vector, so the positions of the other buffers do
    // not shift.
    if (v.kind == ColValue::Owned && v.buffer != kept) scratch_.give(std::move(buffers_[v.buffer]));
  }
  const double* data(const ColValue& v) const {
    return v.kind == ColValue::Owned ? buffers_[v.buffer].data() : v.input;
  }
  struct Operand {
    const double* col;  // null for a number
    double v;
  };
  Operand operand(const ColValue& x) const { return x.is_scalar() ? Operand{nullptr, x.scalar} : Operand{data(x), 0.0}; }

  // Growing buffers_ may move its vectors, so references to them must be taken after this call.
  // Pointers to their elements survive, since moving a vector keeps its storage.
  std::size_t new_buffer() {
    buffers_.push_back(scratch_.take(n_));
    return buffers_.size() - 1;
  }
  // The operand's own buffer, or a new copy of its column.
  std::size_t writable_copy(const ColValue& v) {
    // The operand has been popped and its buffer has no other user, so it may be overwritten in
    // place. Callers must rule out plain numbers first, as these have no column to copy.
    if (v.kind == ColValue::Owned) return v.buffer;
    buffers_.push_back(scratch_.take(n_));
    std::copy(v.input, v.input + n_, buffers_.back().begin());
    return buffers_.size() - 1;
  }

  template <class F>
  void unary(F f) {
    const ColValue a = pop();
    if (a.is_scalar()) {
      push(ColValue::of_scalar(f(a.scalar)));
      return;
    }
    // An owned operand is overwritten in place; an input column must not be changed, so it gets a
    // new buffer.
    const std::size_t d = a.kind == ColValue::Owned ? a.buffer : new_buffer();
    const double* src = data(a);
    double* out = buffers_[d].data();
    // out and src may be the same memory, which works because entry i depends on entry i alone.
    for (std::size_t i = 0; i < n_; ++i) out[i] = f(src[i]);
    push_owned(d);
  }

  void kernel(KernelOp op) {
    // The right operand was pushed last, so it comes off first; swapping the two pops would turn a
    // - b into b - a.
    const ColValue b = pop();
    const ColValue a = pop();
    if (a.is_scalar() && b.is_scalar()) {
      push(ColValue::of_scalar(scalar_kernel(op, a.scalar, b.scalar)));
      return;
    }
    std::size_t d = 0;
    if (!a.is_scalar() && !b.is_scalar()) {
      // The left operand's buffer is the destination if it is owned, or if neither is and a copy
      // has to be made anyway. Only when the right operand alone is owned is its buffer reused,
      // with the reversed operation keeping the operand order.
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
      // The number is on the left and the buffer holds the right operand, so the operation is
      // reversed here too.
      apply_scalar(reversed(op), buffers_[d], a.scalar);
    }
    // At most one operand's buffer became the result; the other goes back to the scratch pool.
    release(a, d);
    release(b, d);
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
    // Reuses an owned operand's buffer whichever side it is on. No reversed form is needed, unlike
    // in kernel, because f always gets the left value first and both values are read before the
    // entry is written.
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
    release(a, d);
    release(b, d);
    push_owned(d);
  }

  void select() {
    // Popped in the reverse of the order they were pushed: condition, then-value, else-value.
    const ColValue e = pop();
    const ColValue t = pop();
    const ColValue c = pop();
    if (c.is_scalar() && t.is_scalar() && e.is_scalar()) {
      push(ColValue::of_scalar(ops::truth(c.scalar) ? t.scalar : e.scalar));
      return;
    }
    // Takes a fresh buffer even when an operand is owned; the operands' buffers are released only
    // after the loop has read them.
    const std::size_t d = new_buffer();
    double* out = buffers_[d].data();
    const Operand co = operand(c), to = operand(t), eo = operand(e);
    // One loop per combination of column and number operands.
    auto loop = [&](auto cget, auto tget, auto eget) {
      for (std::size_t i = 0; i < n_; ++i) out[i] = ops::choose(ops::truth(cget(i)), tget(i), eget(i));
    };
    // Settles for each operand, before the loop, whether it is a column or a number, so the loop
    // itself does not test this per entry. Three operands with two forms each give eight loops.
    auto with_e = [&](auto cget, auto tget) {
      if (eo.col) loop(cget, tget, [p = eo.col](std::size_t i) { return p[i]; });
      else loop(cget, tget, [v = eo.v](std::size_t) { return v; });
    };
    auto with_t = [&](auto cget) {
      if (to.col) with_e(cget, [p = to.col](std::size_t i) { return p[i]; });
      else with_e(cget, [v = to.v](std::size_t) { return v; });
    };
    if (co.col) with_t([p = co.col](std::size_t i) { return p[i]; });
    else with_t([v = co.v](std::size_t) { return v; });
    release(c, d);
    release(t, d);
    release(e, d);
    push_owned(d);
  }

  // Fused "&&" / "||": the right operand runs only on the entries whose left value
  // does not decide the result.
  ExprResult<void> logical(bool is_and, std::span<const Instr> right) {
    const ColValue l = pop();
    if (l.is_scalar()) {
      // A false number on the left settles "&&" for all entries and a true one settles "||"; the
      // right operand is then not run at all. Otherwise the result is the truth of the right
      // operand everywhere.
      const bool decided = is_and ? !ops::truth(l.scalar) : ops::truth(l.scalar);
      if (decided) {
        push(ColValue::of_scalar(is_and ? 0.0 : 1.0));
        return {};
      }
      return push_full(right);
    }
    const double* lp = data(l);
    // Positions of the undecided entries, collected without branches.
    std::vector<std::size_t> rows = scratch_.take_rows(n_ + 1);
    std::size_t count = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      // Each position is written, but count moves on only for an entry that is needed, so the next
      // write replaces one that is not. For "&&" with left values {0, 2, 0, 5} this leaves {1, 3}
      // in front and count = 2.
      rows[count] = i;
      count += needed(is_and, lp[i]) ? 1 : 0;
    }
    // Neither extreme needs the row list: with every entry undecided the right operand runs on the
    // whole columns without gathering, and with none the result is a single number.
    if (count == 0 || count == n_) {
      scratch_.give_rows(std::move(rows));
      if (count == n_) return push_full(right);
      push(ColValue::of_scalar(is_and ? 0.0 : 1.0));
      return {};
    }
    // The length of this vector is the number of entries the nested run evaluates, so the unused
    // tail has to go.
    rows.resize(count);
    // buffers_.size() matches no existing buffer, so an owned left operand is released in any
    // case. Doing it before the nested run lets that run reuse the memory; lp must not be read
    // from here on.
    release(l, buffers_.size());
    auto r = run_on_rows(right, columns_, n_, rows, scratch_);
    if (!r) {
      scratch_.give_rows(std::move(rows));
      return std::unexpected(r.error());
    }
    const std::size_t d = new_buffer();
    std::vector<double>& out = buffers_[d];
    // Starts from the value the left operand decides, 0 for "&&" and 1 for "||", which also
    // overwrites whatever a recycled buffer held.
    std::fill(out.begin(), out.end(), is_and ? 0.0 : 1.0);
    // Puts the j-th result back at its original entry. With rows {1, 3} and right values {7, 0},
    // "&&" gives {0, 1, 0, 0}.
    for (std::size_t j = 0; j < count; ++j) out[rows[j]] = ops::boolean(ops::truth((*r)[j]));
    scratch_.give_rows(std::move(rows));
    scratch_.give(std::move(*r));
    push_owned(d);
    return {};
  }

  // The right operand of "&&" must run where the left is true (NaN included), that
  // of "||" where the left is exactly zero.
  static bool needed(bool is_and, double l) { return is_and ? (l != 0.0) : (l == 0.0); }

  // Used when the left operand decides no entry. The right operand runs over all n_ entries as a
  // separate program, and its values are reduced to 0 or 1 so that they match the decided
  // constants.
  ExprResult<void> push_full(std::span<const Instr> right) {
    auto r = run_columns(right, columns_, n_, scratch_);
    KR_TRY(r);
    for (double& v : *r) v = ops::boolean(ops::truth(v));
    // Takes over the nested result as a buffer of this machine, without a copy.
    buffers_.push_back(std::move(*r));
    push_owned(buffers_.size() - 1);
    return {};
  }

  std::span<const Column> columns_;
  std::size_t n_;
  // Shared with the nested runs and with the other blocks of the same evaluation; it must outlive
  // this object.
  Scratch& scratch_;
  std::vector<ColValue> values_;
  std::vector<std::size_t> stack_;
  std::vector<std::vector<double>> buffers_;
};

// The program over n entries of the columns (each at least n long, or unused).
ExprResult<std::vector<double>> run_columns(std::span<const Instr> program, std::span<const Column> columns,
                                            std::size_t n, Scratch& scratch) {
  if (n == 0) return std::vector<double>{};
  Machine m(columns, n, scratch);
  return m.run(program);
}

// The program over the listed entries (increasing, each below n). Only the columns
// the program loads are gathered; the others are passed empty and never read.
ExprResult<std::vector<double>> run_on_rows(std::span<const Instr> program, std::span<const Column> columns,
                                            std::size_t n, std::span<const std::size_t> rows, Scratch& scratch) {
  // Strictly increasing rows below n that number n can only be 0 to n - 1, so the columns are used
  // as they are. This relies on the order the caller guarantees.
  if (rows.size() == n) return run_columns(program, columns, n, scratch);
  std::vector<char> used(columns.size(), 0);
  for (const Instr& in : program) {
    // The program is flat, so this scan also finds loads inside nested right operands of "&&" and
    // "||".
    if (in.op == Opcode::Load && in.arg < columns.size()) used[in.arg] = 1;
  }
  // Both lists keep one slot per original column, so the Load operands still point at the right
  // column without being rewritten.
  std::vector<std::vector<double>> gathered(columns.size());
  std::vector<Column> views(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (!used[c]) continue;
    const double* col = columns[c].data();
    std::vector<double>& g = gathered[c];
    g = scratch.take(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) g[k] = col[rows[k]];
    views[c] = g;
  }
  auto out = run_columns(program, views, rows.size(), scratch);
  // The result never refers to the gathered columns, because Machine::run copies an input view
  // before returning it, so they can be recycled here.
  for (std::vector<double>& g : gathered) scratch.give(std::move(g));
  return out;
}

}  // namespace

ExprResult<std::vector<double>> eval_bytecode_bulk_vectorized(std::span<const Instr> program,
                                                              std::span<const Column> columns) {
  // Without a first column there is no length to work with, so even a constant program gives an
  // empty result here.
  if (columns.empty() || columns[0].empty()) return std::vector<double>{};
  const std::size_t n = columns[0].size();
  for (std::size_t i = 1; i < columns.size(); ++i) {
    // Columns longer than the first are allowed and only their first n entries are used; a shorter
    // one would be read past its end.
    if (columns[i].size() < n)
      return std::unexpected(RootError::expression("internal error: column " + std::to_string(i) + " has " +
                                       std::to_string(columns[i].size()) + " entries, expected " +
                                       std::to_string(n)));
  }
  const std::size_t block = block_length(program.size());
  Scratch scratch;
  if (n <= block) return run_columns(program, columns, n, scratch);
  // Every instruction acts entry by entry, so blocks of entries evaluated one after
  // another give the same values as whole columns while the working set stays in cache.
  std::vector<double> out = reserved_column(n);
  std::vector<Column> views(columns.size());
  for (std::size_t start = 0; start < n; start += block) {
    // Checked once per block, so a cancel takes effect at the next block boundary and the blocks
    // finished so far are discarded.
    if (cancel_requested()) return std::unexpected(RootError::cancelled());
    // The last block takes the remainder: 20000 entries in blocks of 8192 run as 8192, 8192 and
    // 3616.
    const std::size_t len = std::min(block, n - start);
    for (std::size_t c = 0; c < columns.size(); ++c) views[c] = columns[c].subspan(start, len);
    auto part = run_columns(program, views, len, scratch);
    if (!part) return part;
    // `out` was reserved for n values, so appending the blocks never reallocates.
    out.insert(out.end(), part->begin(), part->end());
    // Gives the block's result buffer back for the next block to use.
    scratch.give(std::move(*part));
  }
  return out;
}

ExprResult<std::vector<double>> eval_on_rows(std::span<const Instr> program, std::span<const Column> columns,
                                             std::span<const std::size_t> rows) {
  // Without columns n is 0, so any listed row is rejected below and only an empty list passes.
  const std::size_t n = columns.empty() ? 0 : columns[0].size();
  for (std::size_t c = 1; c < columns.size(); ++c) {
    if (columns[c].size() < n)
      return std::unexpected(RootError::expression("internal error: column " + std::to_string(c) + " has " +
                                       std::to_string(columns[c].size()) + " entries, expected " +
                                       std::to_string(n)));
  }
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // Repeated rows are refused as well as descending ones: {0, 3, 3} fails at k = 2. run_on_rows
    // depends on this when it takes a list of n rows to mean all entries, and the upper bound
    // keeps its gathering inside the columns.
    if (rows[k] >= n || (k > 0 && rows[k] <= rows[k - 1]))
      return std::unexpected(RootError::expression("internal error: rows must increase and lie below " + std::to_string(n)));
  }
  Scratch scratch;
  return run_on_rows(program, columns, n, rows, scratch);
}

}  // namespace kr::root::expr
