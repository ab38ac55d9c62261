// Forward sensitivities: the augmented layout, the checks before the solve and the
// sensitivities of a scalar decay with each solver.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "ode/adaptive/sensitivity.hpp"

namespace {

using kr::ode::adaptive::AugmentedSensitivitySystem;
using kr::ode::adaptive::forward_sensitivity_solve;
using kr::ode::adaptive::OdeOptions;
using kr::ode::adaptive::OdeSolverType;
using kr::ode::adaptive::ParamOdeSystem;
using kr::ode::adaptive::RowMatrix;

// Tests forward sensitivities, the derivatives of the solution with respect to the parameters,
// against formulas known in closed form. A small linear system supplies the right-hand side and
// both Jacobians and counts its right-hand side evaluations, so a test can prove that a refused or
// empty solve did no work. The tests go through the full solve, and one also calls the augmented
// system directly to pin down the order of its entries.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The values are matched by position, so they depend on the field order of OdeOptions. Each call
// returns a fresh object, which lets a test spoil one field without touching the others.
OdeOptions defaults() { return OdeOptions{1e-6, 1e-9, 0.0, 1e-14, kInf, 100000, true}; }

// dy/dt = M(params) y with M = [[-p0, p1], [0, -p0]] restricted to its first n rows/cols.
class TwoParam : public ParamOdeSystem {
 public:
  // n and p are sizes to report as well as cases to select: p = 3 adds a parameter that the
  // equations do not use, which is enough for the length checks.
  explicit TwoParam(std::uint64_t n, std::uint64_t p = 2) : n_(n), p_(p) {}
  std::uint64_t ndim() const override { return n_; }
  std::uint64_t nparams() const override { return p_; }
  void rhs_param(double, std::span<const double> y, std::span<const double> q, std::span<double> f) const override {
    ++calls;
    if (n_ == 1) {
      // With no parameters q is empty and must not be read, so the decay rate is fixed at 1.
      f[0] = p_ == 0 ? -y[0] : -q[0] * y[0];
      return;
    }
    f[0] = -q[0] * y[0] + q[1] * y[1];
    f[1] = -q[0] * y[1];
  }
  void jac_y(double, std::span<const double>, std::span<const double> q, RowMatrix& j) const override {
    if (n_ == 1) {
      // Writes into an existing entry, so j must arrive with at least one row and column; the
      // two-state case replaces the whole matrix instead.
      j[0][0] = p_ == 0 ? -1.0 : -q[0];
      return;
    }
    j = {{-q[0], q[1]}, {0.0, -q[0]}};
  }
  void jac_params(double, std::span<const double> y, std::span<const double>, RowMatrix& j) const override {
    // Without parameters there is no column to write, and j[0][0] would not exist.
    if (p_ == 0) return;
    if (n_ == 1) {
      j[0][0] = -y[0];
      return;
    }
    // Rows are states and columns are parameters: p1 enters just the first equation, hence the 0.0
    // in the second row.
    j = {{-y[0], y[1]}, {-y[1], 0.0}};
  }
  // Mutable because rhs_param is const. The Jacobian methods do not add to it.
  mutable std::uint64_t calls = 0;

 private:
  std::uint64_t n_;
  std::uint64_t p_;
};

TEST(ForwardSensitivity, LengthChecksComeBeforeTheSolver) {
  TwoParam sys(2, 3);
  OdeOptions bad = defaults();
  // rtol stays invalid for the first three calls, so the length messages prove that lengths are
  // checked before options. The first call also has a y0 that is too short, which puts params
  // ahead of y0.
  bad.rtol = 0.0;
  const std::vector<double> p2 = {1, 2}, p3 = {1, 2, 3}, y1 = {1}, y2 = {1, 1};
  auto r = forward_sensitivity_solve(sys, p2, y1, 0, 1, bad, OdeSolverType::Lsoda);
  EXPECT_EQ(r.error().message(), "forward_sensitivity_solve: params.len()=2 != nparams()=3");
  r = forward_sensitivity_solve(sys, p3, y1, 0, 1, bad, OdeSolverType::Lsoda);
  EXPECT_EQ(r.error().message(), "forward_sensitivity_solve: y0.len()=1 != ndim()=2");
  r = forward_sensitivity_solve(sys, p3, y2, 0, 1, bad, OdeSolverType::Lsoda);
  EXPECT_EQ(r.error().message(), "rtol must be finite and > 0");
  // Valid lengths and options at last, so the reversed span is reported by the chosen solver under
  // its own name.
  r = forward_sensitivity_solve(sys, p3, y2, 1, 0, defaults(), OdeSolverType::Lsoda);
  EXPECT_EQ(r.error().message(), "lsoda: requires t1 >= t0");
  EXPECT_EQ(sys.calls, 0U);
}

TEST(ForwardSensitivity, ScalarDecayWithEverySolver) {
  const double k = 0.7;
  for (auto solver : {OdeSolverType::Rk45, OdeSolverType::Esdirk4, OdeSolverType::Lsoda}) {
    TwoParam sys(1, 1);
    const std::vector<double> q = {k}, y0 = {1.0};
    auto r = forward_sensitivity_solve(sys, q, y0, 0.0, 3.0, defaults(), solver);
    ASSERT_TRUE(r);
    // The loop below indexes sens by the positions of t, so a difference in length has to stop the
    // test here.
    ASSERT_EQ(r->t.size(), r->sens.size());
    EXPECT_EQ(r->t[0], 0.0);
    // The initial state does not depend on k, so its derivative starts at zero.
    EXPECT_EQ(r->sens[0], RowMatrix{{0.0}});
    const double tol = solver == OdeSolverType::Esdirk4 ? 1e-4 : 1e-5;
    for (std::size_t m = 0; m < r->t.size(); ++m) {
      const double t = r->t[m];
      EXPECT_NEAR(r->y[m][0], std::exp(-k * t), tol);
      // The derivative of e^(-k t) with respect to k, taken at the times the solver recorded. At t
      // = 3 it is -3 e^-2.1, about -0.367.
      EXPECT_NEAR(r->sens[m][0][0], -t * std::exp(-k * t), tol) << static_cast<int>(solver) << " t=" << t;
    }
    // A zero-length span gives one point with zero sensitivities and no evaluation.
    TwoParam idle(1, 1);
    auto one = forward_sensitivity_solve(idle, q, y0, 2.0, 2.0, defaults(), solver);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->t, std::vector<double>{2.0});
    EXPECT_EQ(one->sens, std::vector<RowMatrix>{RowMatrix{{0.0}}});
    EXPECT_EQ(idle.calls, 0U);
  }
}

TEST(ForwardSensitivity, AugmentedLayoutIsParameterMajor) {
  TwoParam sys(2, 2);
  const std::vector<double> q = {0.5, 2.0};
  AugmentedSensitivitySystem aug(sys, q);
  // Two states and 2 x 2 sensitivities. S[i][j] sits at 2 + 2j + i, so S10 is entry 3 and S01
  // entry 4.
  ASSERT_EQ(aug.ndim(), 6U);
  // z = (y0, y1, S00, S10, S01, S11)
  const std::vector<double> z = {1.0, 3.0, 0.1, 0.2, 0.3, 0.4};
  // Filled with -1, which is none of the expected results, so an entry that rhs leaves unwritten
  // is noticed.
  std::vector<double> dz(6, -1.0);
  aug.rhs(0.0, z, dz);
  // dS/dt = Jy S + Jp with Jy = [[-0.5, 2], [0, -0.5]], Jp = [[-1, 3], [-3, 0]].
  EXPECT_DOUBLE_EQ(dz[0], -0.5 * 1.0 + 2.0 * 3.0);
  EXPECT_DOUBLE_EQ(dz[1], -0.5 * 3.0);
  // Comes to -0.65. Reading S row by row would take 0.3 for S10 and give -0.45.
  EXPECT_DOUBLE_EQ(dz[2], -1.0 + (-0.5 * 0.1 + 2.0 * 0.2));
  EXPECT_DOUBLE_EQ(dz[3], -3.0 + (-0.5 * 0.2));
  EXPECT_DOUBLE_EQ(dz[4], 3.0 + (-0.5 * 0.3 + 2.0 * 0.4));
  EXPECT_DOUBLE_EQ(dz[5], 0.0 + (-0.5 * 0.4));

  // The solution splits the same way: sens[m][1][0] is entry 3, sens[m][0][1] entry 4.
  const std::vector<double> y0 = {1.0, 3.0};
  auto r = forward_sensitivity_solve(sys, q, y0, 0.0, 1.0, defaults(), OdeSolverType::Rk45);
  ASSERT_TRUE(r);
  // y1 = 3 e^{-a t}, y0 = (1 + 3 b t) e^{-a t}: dy0/db = 3 t e^{-a t}, dy1/da = -3 t e^{-a t}.
  const double t = r->t.back(), e = std::exp(-0.5 * t);
  // The two mixed entries have opposite signs, about 1.82 and -1.82 at t = 1, so a transposed
  // split cannot pass.
  EXPECT_NEAR(r->sens.back()[0][1], 3 * t * e, 1e-5);
  EXPECT_NEAR(r->sens.back()[1][0], -3 * t * e, 1e-5);
  // The second state does not depend on the second parameter, so this entry stays at zero.
  EXPECT_NEAR(r->sens.back()[1][1], 0.0, 1e-9);
}

TEST(ForwardSensitivity, NoParametersGiveEmptyRows) {
  TwoParam sys(1, 0);
  auto r = forward_sensitivity_solve(sys, {}, std::vector<double>{1.0}, 0.0, 1.0, defaults(), OdeSolverType::Lsoda);
  ASSERT_TRUE(r);
  // One row per state remains, with no columns; an empty matrix without rows would not compare
  // equal.
  for (const auto& s : r->sens) EXPECT_EQ(s, RowMatrix{std::vector<double>{}});
}

}  // namespace
