#pragma once
// Reverse-mode automatic differentiation over 64-bit floats. Record a computation
// one elementary operation at a time (each value is computed at once and kept),
// then one reverse sweep, backward(output), gives d output / d node for every node
// recorded before the output.
//
//   kr::ad::Tape t = kr::ad::Tape::with_capacity(20 * n);
//   NodeId x = t.var(3.0);
//   NodeId y = t.mul(x, x);
//   t.backward(y);
//   t.adjoint(x);   // 6
//
// To evaluate again, clear() the tape and record anew; the reserved room is kept.
// Broken preconditions (an operand or output index that is not a recorded node)
// stop the operation with kr::core::InternalFault.

#include <cstdint>
#include <string>
#include <vector>

#include "core/internal_fault.hpp"

namespace kr::ad {

using NodeId = std::uint64_t;

enum class OpKind : std::uint8_t {
  Var = 0,
  Const = 1,
  Add = 2,
  Sub = 3,
  Mul = 4,
  Div = 5,
  Neg = 6,
  Ln = 7,
  Exp = 8,
  PowF = 9,
  PowI = 10,
  Max = 11,
};

// A node's kind with its operands: a and b are node indices (b only for the
// binary kinds), p the exponent of PowF, k the exponent of PowI.
struct TapeOp {
  OpKind kind = OpKind::Const;
  std::int32_t k = 0;
  NodeId a = 0;
  NodeId b = 0;
  double p = 0.0;
};

struct TapeNode {
  TapeOp op;
  double value = 0.0;
};

class Tape {
 public:
  Tape() = default;
  // An empty tape with room for n nodes and n adjoints.
  static Tape with_capacity(std::uint64_t n);

  NodeId var(double x) { return push({OpKind::Var}, x); }
  NodeId constant(double c) { return push({OpKind::Const}, c); }
  NodeId add(NodeId a, NodeId b) {
    check2(a, b, "add");
    return push({OpKind::Add, 0, a, b}, nodes_[a].value + nodes_[b].value);
  }
  NodeId sub(NodeId a, NodeId b) {
    check2(a, b, "sub");
    return push({OpKind::Sub, 0, a, b}, nodes_[a].value - nodes_[b].value);
  }
  NodeId mul(NodeId a, NodeId b) {
    check2(a, b, "mul");
    return push({OpKind::Mul, 0, a, b}, nodes_[a].value * nodes_[b].value);
  }
  NodeId div(NodeId a, NodeId b) {
    check2(a, b, "div");
    return push({OpKind::Div, 0, a, b}, nodes_[a].value / nodes_[b].value);
  }
  NodeId max(NodeId a, NodeId b);
  NodeId neg(NodeId a) {
    check(a, "neg");
    return push({OpKind::Neg, 0, a}, -nodes_[a].value);
  }
  NodeId ln(NodeId a);
  NodeId exp(NodeId a);
  NodeId powf(NodeId a, double p);
  NodeId powi(NodeId a, std::int32_t k);

  // Recorded value of node i.
  double value(NodeId i) const {
    check(i, "value");
    return nodes_[i].value;
  }
  // Reverse sweep from `output`: fills the adjoints (zeroed first).
  void backward(NodeId output);
  // d output / d node i after a sweep.
  double adjoint(NodeId i) const {
    KR_ASSERT(i < adjoints_.size(), "kr_ad::tape", "adjoint index out of range");
    return adjoints_[i];
  }
  // Empties nodes and adjoints, keeping their reserved room.
  void clear() noexcept {
    nodes_.clear();
    adjoints_.clear();
  }

  std::uint64_t size() const noexcept { return nodes_.size(); }
  const std::vector<TapeNode>& nodes() const noexcept { return nodes_; }
  const std::vector<double>& adjoints() const noexcept { return adjoints_; }
  std::uint64_t node_capacity() const noexcept { return nodes_.capacity(); }
  std::uint64_t adjoint_capacity() const noexcept { return adjoints_.capacity(); }

 private:
  NodeId push(TapeOp op, double v) {
    nodes_.push_back(TapeNode{op, v});
    return nodes_.size() - 1;
  }
  void check(NodeId i, const char* what) const {
    KR_ASSERT(i < nodes_.size(), "kr_ad::tape", std::string(what) + ": node index out of range");
  }
  void check2(NodeId a, NodeId b, const char* what) const {
    check(a, what);
    check(b, what);
  }

  std::vector<TapeNode> nodes_;
  std::vector<double> adjoints_;
};

// x^k by repeated multiplication (squaring); a negative k gives 1 / x^|k|.
double powi(double x, std::int32_t k) noexcept;

}  // namespace kr::ad
