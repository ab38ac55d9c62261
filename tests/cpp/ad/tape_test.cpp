/*
 * Exercises a reverse-mode differentiation tape: the tests append operations as nodes, sweep
 * backward from a chosen output and read adjoints by node index. Expected derivatives come from
 * closed forms and from central differences of a plain double version of the same function.
 * Calling clear() starts a new recording whose indices begin at 0 again, so ids from before it
 * must not be reused. Other checks cover repeated sweeps, kept capacity, invalid ids and NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "ad/tape.hpp"
#include "core/internal_fault.hpp"

namespace {

using kr::ad::NodeId;
using kr::ad::Tape;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Tape, ClosedFormEdgeCases) {
  Tape t = Tape::with_capacity(8);
  NodeId x = t.var(3.0);
  NodeId y = t.mul(x, x);
  t.backward(y);
  // x is both operands, so its adjoint has to add two contributions of 3 rather than keep the last
  // one.
  EXPECT_EQ(t.adjoint(x), 6.0);

  t.clear();
  x = t.var(3.0);
  NodeId z = t.sub(x, x);
  t.backward(z);
  // The contributions +1 and -1 cancel.
  EXPECT_EQ(t.adjoint(x), 0.0);

  // max: a tie gives a; a NaN in a gives b, value and adjoint.
  t.clear();
  NodeId a = t.var(2.0), b = t.var(2.0);
  NodeId m = t.max(a, b);
  t.backward(m);
  EXPECT_EQ(t.adjoint(a), 1.0);
  EXPECT_EQ(t.adjoint(b), 0.0);
  t.clear();
  a = t.var(kNaN);
  b = t.var(-1.0);
  m = t.max(a, b);
  EXPECT_EQ(t.value(m), -1.0);
  t.backward(m);
  EXPECT_EQ(t.adjoint(a), 0.0);
  EXPECT_EQ(t.adjoint(b), 1.0);

  // exp takes its derivative from its own value; ln(0) is -inf with an infinite adjoint.
  t.clear();
  a = t.var(0.0);
  NodeId e = t.exp(a);
  NodeId l = t.ln(a);
  t.backward(e);
  EXPECT_EQ(t.adjoint(a), 1.0);
  t.backward(l);
  EXPECT_EQ(t.value(l), -kInf);
  // The derivative 1 / 0.0 is +inf. Node e sits between a and l with adjoint 0 and adds 0 * 1,
  // which leaves the infinity as it is.
  EXPECT_EQ(t.adjoint(a), kInf);
}

TEST(Tape, SweepIsRepeatableAndIgnoresLaterNodes) {
  Tape t;
  NodeId x = t.var(1.5);
  NodeId y = t.var(-0.5);
  NodeId f = t.mul(t.exp(x), y);
  NodeId later = t.mul(t.powi(x, 5), y);  // after the output: no influence
  (void)later;
  t.backward(f);
  const std::vector<double> first = t.adjoints();
  ASSERT_EQ(first.size(), t.size());
  EXPECT_EQ(t.adjoint(x), std::exp(1.5) * -0.5);
  EXPECT_EQ(t.adjoint(y), std::exp(1.5));
  EXPECT_EQ(t.adjoint(later), 0.0);
  t.backward(f);
  // Equal results mean a sweep starts from zeroed adjoints; adding onto the old ones would double
  // them.
  EXPECT_EQ(t.adjoints(), first);
}

// f(x, y, w) built from every kind, as a plain function and on the tape.
double f_plain(const std::vector<double>& v) {
  // Keep this in step with f_tape term by term: the two values are compared to within 4 ULPs.
  const double x = v[0], y = v[1], w = v[2];
  const double u = std::log(x * y + std::exp(x / y));
  const double p = std::pow(x, 1.5) - std::pow(y, 3) + 1.0 / std::pow(w, 2);
  // On a tie this picks x, as the tape's max(x, w) does for its first operand.
  const double mx = (w <= x ? x : w);
  return u - p + (-mx) * 0.25 + x * x;
}

NodeId f_tape(Tape& t, const std::vector<double>& v) {
  // The inputs are recorded first and in this order, so they get indices 0, 1 and 2 on an empty
  // tape. Callers read the gradient through those numbers.
  NodeId x = t.var(v[0]), y = t.var(v[1]), w = t.var(v[2]);
  // C++ leaves the order of evaluating call arguments open, so the indices of the inner nodes may
  // differ between compilers. Nothing here should depend on them.
  NodeId u = t.ln(t.add(t.mul(x, y), t.exp(t.div(x, y))));
  NodeId p = t.add(t.sub(t.powf(x, 1.5), t.powi(y, 3)), t.powi(w, -2));
  NodeId mx = t.max(x, w);
  NodeId r = t.add(t.sub(u, p), t.mul(t.neg(mx), t.constant(0.25)));
  return t.add(r, t.mul(x, x));
}

TEST(Tape, GradientMatchesCentralDifferencesAndClosedForm) {
  // The points take both branches of the max: w is larger in the first and third, x in the second.
  // None is near x = w, where a central difference would straddle the kink.
  const std::vector<std::vector<double>> points = {{1.3, 0.7, 2.1}, {2.5, 1.9, 0.4}, {0.6, 2.2, 3.0}};
  Tape t = Tape::with_capacity(60);
  for (const auto& pt : points) {
    t.clear();
    NodeId out = f_tape(t, pt);
    EXPECT_DOUBLE_EQ(t.value(out), f_plain(pt));
    t.backward(out);
    for (std::size_t i = 0; i < 3; ++i) {
      // The step grows with the input but never falls below 1e-6: 2.5 gives 2.5e-6, 0.6 gives
      // 1e-6.
      const double h = 1e-6 * std::max(1.0, std::abs(pt[i]));
      auto xp = pt, xm = pt;
      xp[i] += h;
      xm[i] -= h;
      const double fd = (f_plain(xp) - f_plain(xm)) / (2 * h);
      EXPECT_NEAR(t.adjoint(i), fd, 1e-6 * std::max(1.0, std::abs(fd))) << "param " << i;
    }
    // d/dy by hand: (x - x/y^2 e^{x/y}) / (x y + e^{x/y}) + 3 y^2
    const double x = pt[0], y = pt[1];
    const double e = std::exp(x / y);
    // The max and the power of w do not depend on y, and -y^3 inside the subtracted p gives +3
    // y^2. With no differencing error, the tolerance can be far tighter than above.
    EXPECT_NEAR(t.adjoint(1), (x - x / (y * y) * e) / (x * y + e) + 3 * y * y, 1e-12 * (1 + std::abs(t.adjoint(1))));
  }
}

TEST(Tape, PowersAndDivisionFollowTheirRules) {
  Tape t;
  NodeId x = t.var(1.7);
  NodeId y = t.var(-2.0);
  NodeId q = t.div(x, y);
  NodeId p7 = t.powi(y, 7);
  NodeId pm3 = t.powi(x, -3);
  NodeId pf = t.powf(x, 0.5);
  EXPECT_EQ(t.value(p7), -128.0);
  EXPECT_DOUBLE_EQ(t.value(pm3), 1.0 / (1.7 * 1.7 * 1.7));
  EXPECT_EQ(t.value(pf), std::pow(1.7, 0.5));
  EXPECT_EQ(kr::ad::powi(2.0, 0), 1.0);
  EXPECT_EQ(kr::ad::powi(-3.0, 3), -27.0);
  // Four outputs share one tape, and each sweep gives the derivatives of its own output only.
  t.backward(q);
  EXPECT_DOUBLE_EQ(t.adjoint(x), 1.0 / -2.0);
  EXPECT_DOUBLE_EQ(t.adjoint(y), -(1.7) / 4.0);
  t.backward(p7);
  // 7 * (-2)^6 = 448; the even power makes the result positive.
  EXPECT_EQ(t.adjoint(y), 7.0 * 64.0);
  t.backward(pm3);
  EXPECT_DOUBLE_EQ(t.adjoint(x), -3.0 / std::pow(1.7, 4));
  t.backward(pf);
  EXPECT_DOUBLE_EQ(t.adjoint(x), 0.5 / std::sqrt(1.7));
}

TEST(Tape, ClearKeepsReservedRoomForReuse) {
  Tape t = Tape::with_capacity(4);
  EXPECT_GE(t.node_capacity(), 4u);
  // Grow past the reservation, then reuse: no further growth, same results.
  NodeId out = f_tape(t, {1.1, 0.9, 0.3});
  t.backward(out);
  // Copied out now because clear() empties the adjoints.
  const std::vector<double> grad{t.adjoint(0), t.adjoint(1), t.adjoint(2)};
  const auto nodes_cap = t.node_capacity();
  const auto adj_cap = t.adjoint_capacity();
  // Without growth past the reservation, the capacity comparisons below would show nothing about
  // reuse.
  ASSERT_GT(nodes_cap, 4u);
  t.clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(t.adjoints().empty());
  EXPECT_EQ(t.var(5.0), 0u);  // indices start again at 0
  // Drops the probe variable, so that f_tape's inputs land on 0, 1 and 2 again.
  t.clear();
  out = f_tape(t, {1.1, 0.9, 0.3});
  t.backward(out);
  EXPECT_EQ(t.node_capacity(), nodes_cap);
  EXPECT_EQ(t.adjoint_capacity(), adj_cap);
  EXPECT_EQ((std::vector<double>{t.adjoint(0), t.adjoint(1), t.adjoint(2)}), grad);
}

TEST(Tape, BrokenPreconditionsAreInternalFaults) {
  Tape t;
  EXPECT_THROW(t.backward(0), kr::core::InternalFault);  // empty tape
  NodeId x = t.var(1.0);
  // The tape holds one node, so id 1 is the first invalid one.
  EXPECT_THROW(t.add(x, 1), kr::core::InternalFault);
  EXPECT_THROW(t.ln(7), kr::core::InternalFault);
  EXPECT_THROW(t.backward(1), kr::core::InternalFault);
  EXPECT_EQ(t.size(), 1u);  // nothing appended by the failed calls
  try {
    t.mul(x, 3);
  } catch (const kr::core::InternalFault& f) {
    EXPECT_EQ(f.where(), "kr_ad::tape");
  }
}

TEST(Tape, NaNAdjointIsSweptNotSkipped) {
  Tape t;
  NodeId x = t.var(2.0);
  NodeId n = t.constant(kNaN);
  NodeId y = t.mul(x, n);
  NodeId z = t.mul(y, t.constant(1.0));
  t.backward(z);
  // y gets adjoint 1 from z, then x gets 1 * NaN.
  EXPECT_TRUE(std::isnan(t.adjoint(x)));
}

}  // namespace
