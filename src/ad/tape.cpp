/*
 * Computes values while recording and derivatives in one later sweep. Each recording method checks
 * its operands, then pushes the operation with its value, so operands have lower indices than
 * their results. backward() relies on that order and on the kept values, and leaves the adjoints
 * in place for reading.
 */
#include "ad/tape.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kr::ad {

// For 3^5 the bits of 5 are 101: result becomes 3, base goes 9 then 81, and result ends at 3 * 81
// = 243. k = 0 gives 1 for any x.
double powi(double x, std::int32_t k) noexcept {
  // Square-and-multiply on |k|; the reciprocal for a negative exponent.
  std::uint64_t e = k < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(k)) : static_cast<std::uint64_t>(k);
  double result = 1.0;
  double base = x;
  while (e != 0) {
    if (e & 1U) result *= base;
    e >>= 1U;
    if (e != 0) base *= base;
  }
  return k < 0 ? 1.0 / result : result;
}

Tape Tape::with_capacity(std::uint64_t n) {
  Tape t;
  // Reserving both arrays lets the first sweep over up to n nodes run without allocating.
  t.nodes_.reserve(n);
  t.adjoints_.reserve(n);
  return t;
}

NodeId Tape::max(NodeId a, NodeId b) {
  check2(a, b, "max");
  const double va = nodes_[a].value;
  const double vb = nodes_[b].value;
  // A tie gives a; a NaN in a gives b.
  return push({OpKind::Max, 0, a, b}, vb <= va ? va : vb);
}

NodeId Tape::ln(NodeId a) {
  check(a, "ln");
  return push({OpKind::Ln, 0, a}, std::log(nodes_[a].value));
}

NodeId Tape::exp(NodeId a) {
  check(a, "exp");
  return push({OpKind::Exp, 0, a}, std::exp(nodes_[a].value));
}

NodeId Tape::powf(NodeId a, double p) {
  check(a, "powf");
  TapeOp op{OpKind::PowF, 0, a};
  op.p = p;
  return push(op, std::pow(nodes_[a].value, p));
}

NodeId Tape::powi(NodeId a, std::int32_t k) {
  check(a, "powi");
  // The qualified name is needed: plain powi here would find the member, not the free function.
  return push({OpKind::PowI, k, a}, kr::ad::powi(nodes_[a].value, k));
}

void Tape::backward(NodeId output) {
  check(output, "backward");
  const std::size_t n = nodes_.size();
  adjoints_.resize(n);
  std::fill(adjoints_.begin(), adjoints_.end(), 0.0);
  adjoints_[output] = 1.0;
  double* adj = adjoints_.data();
  const TapeNode* nodes = nodes_.data();
  // Going downwards, each adjoint is complete before it is passed on. Nodes after output stay at 0
  // and are skipped. Contributions add up: for mul(x, x) at x = 3, x receives 3 twice, giving 6.
  for (std::size_t i = n; i-- > 0;) {
    const double g = adj[i];
    if (g == 0.0) continue;  // ordered: +-0 skipped, NaN swept
    const TapeOp& op = nodes[i].op;
    switch (op.kind) {
      case OpKind::Var:
      case OpKind::Const:
        break;
      case OpKind::Add:
        adj[op.a] += g;
        adj[op.b] += g;
        break;
      case OpKind::Sub:
        adj[op.a] += g;
        adj[op.b] -= g;
        break;
      case OpKind::Mul:
        adj[op.a] += g * nodes[op.b].value;
        adj[op.b] += g * nodes[op.a].value;
        break;
      case OpKind::Div: {
        const double va = nodes[op.a].value;
        const double vb = nodes[op.b].value;
        adj[op.a] += g / vb;
        adj[op.b] -= (g * va) / (vb * vb);
        break;
      }
      case OpKind::Neg:
        adj[op.a] -= g;
        break;
      case OpKind::Ln:
        adj[op.a] += g / nodes[op.a].value;
        break;
      case OpKind::Exp:
        // The derivative of exp is its own result, so the stored value is reused.
        adj[op.a] += g * nodes[i].value;
        break;
      case OpKind::PowF:
        adj[op.a] += (g * op.p) * std::pow(nodes[op.a].value, op.p - 1.0);
        break;
      case OpKind::PowI: {
        // k - 1 computed in 64 bits so that k = INT32_MIN does not overflow.
        const std::int64_t km1 = static_cast<std::int64_t>(op.k) - 1;
        const double v = nodes[op.a].value;
        // Only k = INT32_MIN takes the first form, where v^(k-1) is found as v^k / v.
        const double p = km1 < INT32_MIN ? kr::ad::powi(v, INT32_MIN) / v
                                         : kr::ad::powi(v, static_cast<std::int32_t>(km1));
        adj[op.a] += (g * static_cast<double>(op.k)) * p;
        break;
      }
      case OpKind::Max:
        // Matches the choice made in max(): a tie sends the whole gradient to a, and a NaN in
        // either operand sends it to b.
        if (nodes[op.a].value >= nodes[op.b].value) {
          adj[op.a] += g;
        } else {
          adj[op.b] += g;
        }
        break;
    }
  }
}

}  // namespace kr::ad
