// The adaptive ODE solvers: options, the default Jacobian, rk45, the LU routines and the
// Jacobian norm, esdirk4 and the stiffness-switching lsoda.

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "ode/adaptive/esdirk4.hpp"
#include "ode/adaptive/integrate.hpp"
#include "ode/adaptive/lsoda.hpp"
#include "ode/adaptive/lu.hpp"
#include "ode/adaptive/ode_system.hpp"
#include "ode/adaptive/rk45.hpp"

namespace {

using kr::ode::fixed::OdeSolution;
using kr::ode::adaptive::esdirk4;
using kr::ode::adaptive::jacobian_infinity_norm;
using kr::ode::adaptive::lsoda;
using kr::ode::adaptive::lu_factor;
using kr::ode::adaptive::lu_solve;
using kr::ode::adaptive::OdeOptions;
using kr::ode::adaptive::OdeSystem;
using kr::ode::adaptive::rk45;
using kr::ode::adaptive::RowMatrix;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

OdeOptions defaults() { return OdeOptions{1e-6, 1e-9, 0.0, 1e-14, kInf, 100000, true}; }

// A system from a function, counting its evaluations; an optional own Jacobian.
class FnSystem : public OdeSystem {
 public:
  using Rhs = std::function<void(double, std::span<const double>, std::span<double>)>;
  using Jac = std::function<void(double, std::span<const double>, RowMatrix&)>;
  FnSystem(std::uint64_t n, Rhs f, Jac j = nullptr) : n_(n), f_(std::move(f)), j_(std::move(j)) {}
  std::uint64_t ndim() const override { return n_; }
  void rhs(double t, std::span<const double> y, std::span<double> dydt) const override {
    ++rhs_calls;
    f_(t, y, dydt);
  }
  void jacobian(double t, std::span<const double> y, RowMatrix& jac) const override {
    ++jac_calls;
    jac_times.push_back(t);
    if (j_) {
      j_(t, y, jac);
    } else {
      OdeSystem::jacobian(t, y, jac);
    }
  }
  mutable std::uint64_t rhs_calls = 0;
  mutable std::uint64_t jac_calls = 0;
  mutable std::vector<double> jac_times;

 private:
  std::uint64_t n_;
  Rhs f_;
  Jac j_;
};

FnSystem linear_scalar(double c) {
  return FnSystem(1, [c](double, std::span<const double> y, std::span<double> f) { f[0] = c * y[0]; },
                  [c](double, std::span<const double>, RowMatrix& j) { j = {{c}}; });
}

FnSystem nan_system() {
  return FnSystem(1, [](double, std::span<const double>, std::span<double> f) { f[0] = kNaN; });
}

using Solver = kr::Result<OdeSolution> (*)(const OdeSystem&, std::span<const double>, double, double,
                                           const OdeOptions&);
struct NamedSolver {
  const char* name;
  Solver solve;
};
const NamedSolver kSolvers[] = {{"rk45", &rk45}, {"esdirk4", &esdirk4}, {"lsoda", &lsoda}};

std::string error_text(const kr::Result<OdeSolution>& r) { return r ? std::string("<ok>") : r.error().message(); }
std::string error_text_of(const kr::Result<void>& r) { return r ? std::string("<ok>") : r.error().message(); }

TEST(OdeOptions, ValidateChecksRtolThenAtolThenMaxSteps) {
  struct Case {
    double rtol, atol;
    std::uint64_t max_steps;
    const char* expected;  // nullptr: valid
  };
  const Case cases[] = {
      {0.0, 0.0, 0, "rtol must be finite and > 0"},
      {-1.0, 1e-9, 1, "rtol must be finite and > 0"},
      {kNaN, 1e-9, 1, "rtol must be finite and > 0"},
      {kInf, 1e-9, 1, "rtol must be finite and > 0"},
      {-0.0, 1e-9, 1, "rtol must be finite and > 0"},
      {1e-6, 0.0, 0, "atol must be finite and > 0"},
      {1e-6, kNaN, 1, "atol must be finite and > 0"},
      {1e-6, 1e-9, 0, "max_steps must be > 0"},
      {1e-310, 1e-9, 1, nullptr},
  };
  for (const Case& c : cases) {
    OdeOptions o{c.rtol, c.atol, -1.0, -1.0, 0.0, c.max_steps, false};
    auto r = o.validate();
    if (c.expected == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.rtol;
    } else {
      ASSERT_FALSE(r.has_value()) << c.rtol;
      EXPECT_EQ(r.error().kind(), kr::core::ErrorKind::Validation);
      EXPECT_EQ(r.error().message(), c.expected) << c.rtol << " " << c.atol;
    }
  }
}

TEST(OdeSystem, DefaultJacobianDifferencesTheRhsAndReshapesTheMatrix) {
  FnSystem linear(3, [](double, std::span<const double> y, std::span<double> f) {
    f[0] = 1 * y[0] - 2 * y[1] + 0.5 * y[2];
    f[1] = 3 * y[0] + 4 * y[1];
    f[2] = y[0] * y[0];
  });
  const std::vector<double> y = {1.5, -2.0, 3.0};
  RowMatrix big(5, std::vector<double>(7, 9.0));
  linear.jacobian(0.0, y, big);
  ASSERT_EQ(big.size(), 3U);
  const double expected[3][3] = {{1, -2, 0.5}, {3, 4, 0}, {3.0, 0, 0}};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(big[i].size(), 3U);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(big[i][j], expected[i][j], 1e-6) << i << j;
  }
  EXPECT_EQ(linear.rhs_calls, 6U);
  RowMatrix small = {{1.0}};
  linear.jacobian(0.0, y, small);
  EXPECT_EQ(small.size(), 3U);
  EXPECT_EQ(small[2].size(), 3U);

  FnSystem empty(0, [](double, std::span<const double>, std::span<double>) {});
  RowMatrix none(2, std::vector<double>(2, 1.0));
  empty.jacobian(0.0, {}, none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(empty.rhs_calls, 0U);
}

TEST(OdeSolvers, EntryChecksInOrderWithTheSolversName) {
  auto sys = linear_scalar(-1.0);
  const std::vector<double> one = {1.0};
  const std::vector<double> two = {1.0, 2.0};
  for (const NamedSolver& s : kSolvers) {
    const std::string n = s.name;
    OdeOptions bad = defaults();
    bad.rtol = 0.0;
    EXPECT_EQ(error_text(s.solve(sys, two, kNaN, 0.0, bad)), "rtol must be finite and > 0");
    EXPECT_EQ(error_text(s.solve(sys, two, kNaN, 0.0, defaults())), n + ": y0.len()=2 != ndim()=1");
    EXPECT_EQ(error_text(s.solve(sys, one, 0.0, kInf, defaults())), n + ": t0/t1 must be finite");
    EXPECT_EQ(error_text(s.solve(sys, one, kNaN, 1.0, defaults())), n + ": t0/t1 must be finite");
    EXPECT_EQ(error_text(s.solve(sys, one, 1.0, 0.0, defaults())), n + ": requires t1 >= t0");
    EXPECT_EQ(sys.rhs_calls + sys.jac_calls, 0U) << n;

    OdeOptions sparse = defaults();
    sparse.dense_output = false;
    auto point = s.solve(sys, one, 2.0, 2.0, sparse);
    ASSERT_TRUE(point) << n;
    EXPECT_EQ(point->t, std::vector<double>{2.0});
    EXPECT_EQ(point->y, RowMatrix{one});
    EXPECT_EQ(sys.rhs_calls + sys.jac_calls, 0U) << n;
  }
}

TEST(OdeSolvers, DecayMatchesTheClosedFormAndSparseOutputKeepsTheEnd) {
  for (const NamedSolver& s : kSolvers) {
    auto sys = linear_scalar(-1.0);
    const std::vector<double> y0 = {1.0};
    auto dense = s.solve(sys, y0, 0.0, 1.0, defaults());
    ASSERT_TRUE(dense) << s.name;
    EXPECT_EQ(dense->t.front(), 0.0);
    EXPECT_NEAR(dense->t.back(), 1.0, 1e-12);
    EXPECT_EQ(dense->t.size(), dense->y.size());
    for (std::size_t k = 1; k < dense->t.size(); ++k) EXPECT_LT(dense->t[k - 1], dense->t[k]) << s.name;
    EXPECT_NEAR(dense->y.back()[0] / std::exp(-1.0), 1.0, 1e-6) << s.name;

    OdeOptions sparse = defaults();
    sparse.dense_output = false;
    auto last = s.solve(sys, y0, 0.0, 1.0, sparse);
    ASSERT_TRUE(last);
    ASSERT_EQ(last->t.size(), 1U);
    EXPECT_EQ(last->t[0], dense->t.back());
    EXPECT_EQ(last->y[0], dense->y.back());
  }
}

TEST(Rk45, StepSizesFollowTheController) {
  FnSystem zero(1, [](double, std::span<const double>, std::span<double> f) { f[0] = 0.0; });
  const std::vector<double> y0 = {3.0};
  auto r = rk45(zero, y0, 0.0, 10.0, defaults());
  ASSERT_TRUE(r);
  const std::vector<double> expected = {0, 0.01, 0.06, 0.31, 1.56, 7.81, 10};
  ASSERT_EQ(r->t.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(r->t[k], expected[k], 1e-12);
  EXPECT_EQ(zero.rhs_calls, 1U + 6U * 6U);

  auto decay = linear_scalar(-1.0);
  const std::vector<double> one = {1.0};
  auto first = rk45(decay, one, 0.0, 1.0, defaults());
  EXPECT_DOUBLE_EQ(first->t[1], 0.001);
  OdeOptions o = defaults();
  o.h0 = 0.5;
  EXPECT_DOUBLE_EQ(rk45(decay, one, 0.0, 0.2, o)->t[1], 0.2);
  o = defaults();
  o.h_max = 0.001;
  EXPECT_DOUBLE_EQ(rk45(decay, one, 0.0, 10.0, o)->t[1], 0.001);
}

TEST(AdaptiveSolvers, ExhaustedBudgetNamesTheSolverAndTheTimes) {
  const std::vector<double> one = {1.0};
  auto decay = linear_scalar(-1.0);
  OdeOptions o = defaults();
  o.max_steps = 1;
  EXPECT_EQ(error_text(rk45(decay, one, 0.0, 1.0, o)),
            "rk45: exceeded max_steps=1 at t=1.000000e-3 before reaching t1=1.000000e0");
  // lsoda names the caller's max_steps and t1, whatever its method did inside.
  const std::string ls = error_text(lsoda(decay, one, 0.0, 10.0, o));
  EXPECT_EQ(ls.rfind("lsoda: exceeded max_steps=1 at t=", 0), 0U) << ls;
  EXPECT_NE(ls.find(" before reaching t1=1.000000e1"), std::string::npos) << ls;
  // The inputs are valid: the budget ran out in the solve, a failure of the computation.
  EXPECT_EQ(rk45(decay, one, 0.0, 1.0, o).error().kind(), kr::core::ErrorKind::Computation);
  EXPECT_EQ(esdirk4(decay, one, 0.0, 1.0, o).error().kind(), kr::core::ErrorKind::Computation);
  EXPECT_EQ(lsoda(decay, one, 0.0, 10.0, o).error().kind(), kr::core::ErrorKind::Computation);

  // A solver that stops before t1 reports failure, never success: h_min = 0.5 with one
  // attempt on [0, 1] stops at 0.5.
  o.h_min = 0.5;
  for (const NamedSolver& s : kSolvers) {
    auto stopped = s.solve(decay, one, 0.0, 1.0, o);
    ASSERT_FALSE(stopped) << s.name;
    EXPECT_EQ(stopped.error().message().rfind(std::string(s.name) + ": ", 0), 0U) << stopped.error().message();
    EXPECT_NE(stopped.error().message().find("before reaching t1=1.000000e0"), std::string::npos)
        << stopped.error().message();
  }
}

// Budgets that cannot be met are refused before the first evaluation: h_max forcing more
// steps than max_steps or a record too large to hold, steps that cannot move t.
TEST(AdaptiveSolvers, ImpossibleBudgetsAreRefusedUpFront) {
  const std::vector<double> one = {1.0};
  for (const NamedSolver& s : kSolvers) {
    const std::string n = s.name;
    auto sys = linear_scalar(-1.0);
    OdeOptions o = defaults();
    o.h_max = 1e-9;
    o.max_steps = 1000000;
    EXPECT_EQ(error_text(s.solve(sys, one, 0.0, 1.0, o)),
              n + ": max_steps=1000000 cannot reach t1=1.000000e0 with steps of at most h_max=1e-9 (at least 1e9 steps)");
    o.h_max = 1e-12;
    o.max_steps = 1000000000000ULL;
    EXPECT_EQ(error_text(s.solve(sys, one, 0.0, 1.0, o)),
              n + ": (t1 - t0)/h_max=1e12 steps would record 2.000000000002e12 values, more than the limit of 1e8; "
                  "use a larger h_max or dense_output=False");
    EXPECT_EQ(sys.rhs_calls + sys.jac_calls, 0U) << n;
    o.max_steps = 1000000000000ULL;
    o.h_max = kInf;
    const std::string far = error_text(s.solve(sys, one, 1e20, 1e20 + 1e5, o));
    EXPECT_EQ(far.rfind(n + ": ", 0), 0U) << far;
    EXPECT_NE(far.find("1.000000e20"), std::string::npos) << far;
    EXPECT_LT(sys.rhs_calls, 20U) << n;
  }
}

// Non-finite input is refused before the first evaluation; a right-hand side that is NaN
// everywhere ends the solve quickly: each failed step is cut until it falls below h_min.
TEST(AdaptiveSolvers, NonFiniteInputAndSlopesEndQuickly) {
  const std::vector<double> nan_start = {kNaN};
  for (const NamedSolver& s : kSolvers) {
    auto sys = linear_scalar(-1.0);
    EXPECT_EQ(error_text(s.solve(sys, nan_start, 0.0, 1.0, defaults())), std::string(s.name) + ": y0 must be finite");
    EXPECT_EQ(sys.rhs_calls + sys.jac_calls, 0U) << s.name;
  }
  const std::vector<double> one = {1.0};
  const std::string below = " before reaching t1=1.000000e0 (rtol=1e-6, atol=1e-9)";
  auto nan_rk = nan_system();
  const auto failed = rk45(nan_rk, one, 0.0, 1.0, defaults());
  EXPECT_EQ(error_text(failed), "rk45: step size fell below h_min=1e-14 at t=0.000000e0" + below);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), kr::core::ErrorKind::Computation);  // a numerical failure, not an input
  EXPECT_LT(nan_rk.rhs_calls, 200U);  // 0.001 cut fivefold down to 1e-14: 17 attempts
  auto nan_sd = nan_system();
  EXPECT_EQ(error_text(esdirk4(nan_sd, one, 0.0, 1.0, defaults())),
            "esdirk4: step size fell below h_min=1e-14 at t=0.000000e0" + below);
  EXPECT_LT(nan_sd.jac_calls, 50U);  // halved from 0.001 to 1e-14
  auto nan_ls = nan_system();
  EXPECT_EQ(error_text(lsoda(nan_ls, one, 0.0, 1.0, defaults())),
            "lsoda: right-hand side is not finite at t0=0.000000e0");
  EXPECT_EQ(nan_ls.rhs_calls, 1U);

  // Slopes that turn NaN away from the solution (|y| > 2; the solution stays in [0, 1])
  // only cut the step: the implicit solvers' Newton iterates that stray there retry.
  for (const NamedSolver& s : kSolvers) {
    FnSystem walled(1, [](double t, std::span<const double> y, std::span<double> f) {
      f[0] = std::abs(y[0]) > 2.0 ? kNaN : -1000.0 * (y[0] - std::cos(t));
    });
    OdeOptions o = defaults();
    o.h0 = 0.5;  // a first step far too long for the fast mode
    auto r = s.solve(walled, std::vector<double>{0.0}, 0.0, 1.0, o);
    ASSERT_TRUE(r) << s.name << " " << r.error().message();
    EXPECT_NEAR(r->y.back()[0], std::cos(1.0) + 8.4e-4, 1e-4) << s.name;
  }
}

// Robertson's kinetics: Newton iterates of a long first step diverge (to ~1e197 in the
// first stage); the diverging correction cuts the step instead of ending the solve.
TEST(Esdirk4, DivergingNewtonIterationCutsTheStep) {
  FnSystem robertson(3, [](double, std::span<const double> y, std::span<double> f) {
    f[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
    f[1] = 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1];
    f[2] = 3e7 * y[1] * y[1];
  });
  const std::vector<double> y0 = {1.0, 0.0, 0.0};
  OdeOptions o = defaults();
  o.atol = 1e-10;
  auto r = esdirk4(robertson, y0, 0.0, 40.0, o);
  ASSERT_TRUE(r) << r.error().message();
  // scipy Radau at rtol 1e-13 (bench/ode_problems.py): y(40).
  const double ref[3] = {0.7158270687194135, 9.185534764541206e-06, 0.2841637457452218};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(r->y.back()[i], ref[i], 1e-3 * ref[i] + 1e-9) << i;
}

TEST(Lu, FactorAndSolveFollowThePivotingRules) {
  std::vector<std::uint64_t> perm(2);
  std::vector<double> singular = {1, 2, 2, 4};
  auto bad = lu_factor(singular, perm, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "esdirk4: singular iteration matrix (Jacobian may be degenerate)");

  std::vector<double> swap = {0, 1, 1, 0};
  ASSERT_TRUE(lu_factor(swap, perm, 2));
  EXPECT_EQ(perm, (std::vector<std::uint64_t>{1, 0}));
  std::vector<double> b = {3, 5};
  lu_solve(swap, perm, b, 2);
  EXPECT_EQ(b, (std::vector<double>{5, 3}));

  std::vector<double> tiny = {1e-29, 0, 0, 1e-29};
  EXPECT_TRUE(lu_factor(tiny, perm, 2));
  std::vector<double> too_tiny = {1, 0, 0, 1e-31};
  EXPECT_FALSE(lu_factor(too_tiny, perm, 2));

  // Equal magnitudes keep the diagonal row.
  std::vector<double> tie = {2, 1, -2, 3};
  ASSERT_TRUE(lu_factor(tie, perm, 2));
  EXPECT_EQ(perm, (std::vector<std::uint64_t>{0, 1}));

  // A general 3x3 system round-trips.
  const std::vector<double> a = {2, -1, 0.5, 4, 3, -2, -1, 7, 1};
  std::vector<double> f = a;
  std::vector<std::uint64_t> p3(3);
  ASSERT_TRUE(lu_factor(f, p3, 3));
  const std::vector<double> x = {1.5, -0.25, 2};
  std::vector<double> rhs(3, 0.0);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) rhs[i] += a[i * 3 + j] * x[j];
  }
  lu_solve(f, p3, rhs, 3);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(rhs[i], x[i], 1e-14);

  std::vector<double> nothing;
  std::vector<std::uint64_t> no_perm;
  EXPECT_TRUE(lu_factor(nothing, no_perm, 0));
}

TEST(JacobianNorm, LargestRowSumSkippingNaNRows) {
  FnSystem linear(2, [](double, std::span<const double> y, std::span<double> f) {
    f[0] = y[0] - 2 * y[1];
    f[1] = 3 * y[0] + 4 * y[1];
  });
  const std::vector<double> y = {0.3, -0.7};
  EXPECT_NEAR(jacobian_infinity_norm(linear, 0.0, y), 7.0, 1e-6);
  FnSystem nan_row(2, [](double, std::span<const double>, std::span<double>) {},
                   [](double, std::span<const double>, RowMatrix& j) { j = {{kNaN, 1.0}, {2.0, -3.0}}; });
  EXPECT_EQ(jacobian_infinity_norm(nan_row, 0.0, y), 5.0);
  FnSystem inf_row(1, [](double, std::span<const double>, std::span<double>) {},
                   [](double, std::span<const double>, RowMatrix& j) { j = {{-kInf}}; });
  EXPECT_EQ(jacobian_infinity_norm(inf_row, 0.0, std::vector<double>{0.0}), kInf);
  FnSystem empty(0, [](double, std::span<const double>, std::span<double>) {});
  EXPECT_EQ(jacobian_infinity_norm(empty, 0.0, {}), 0.0);
}

TEST(Esdirk4, StiffScalarProblemIsCheapAndAccurate) {
  FnSystem stiff(1, [](double t, std::span<const double> y, std::span<double> f) {
    f[0] = -1000.0 * (y[0] - std::cos(t));
  });
  const std::vector<double> y0 = {0.0};
  auto r = esdirk4(stiff, y0, 0.0, 1.0, defaults());
  ASSERT_TRUE(r);
  // Closed form: y = (1000^2 cos t + 1000 sin t)/(1000^2 + 1) - 1000^2/(1000^2+1) e^{-1000 t}.
  const double c = 1e6 / (1e6 + 1);
  const double exact = c * std::cos(1.0) + c / 1000.0 * std::sin(1.0) - c * std::exp(-1000.0);
  EXPECT_NEAR(r->y.back()[0], exact, 1e-5);
  EXPECT_NEAR(r->y.back()[0] - std::cos(1.0), 8.4e-4, 0.05e-4);
  EXPECT_LT(r->t.size(), 5000U);
  EXPECT_LT(stiff.jac_calls, 100U);
}

TEST(Esdirk4, StepSizesAndSingularIterationMatrix) {
  FnSystem zero(1, [](double, std::span<const double>, std::span<double> f) { f[0] = 0.0; });
  auto r = esdirk4(zero, std::vector<double>{1.0}, 0.0, 10.0, defaults());
  ASSERT_TRUE(r);
  const std::vector<double> expected = {0, 0.01, 0.05, 0.21, 0.85, 3.41, 10};
  ASSERT_EQ(r->t.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(r->t[k], expected[k], 1e-12);
  EXPECT_EQ(zero.jac_calls, 6U);

  // 1 - h*gamma*c == 0 for the first step h = 0.001.
  const double hg = 0.001 * 0.25;
  double c = 1.0 / hg;
  for (int k = 0; k < 8 && c * (-hg) + 1.0 != 0.0; ++k) c = std::nextafter(c, c * (-hg) + 1.0 > 0 ? kInf : 0.0);
  ASSERT_EQ(c * (-hg) + 1.0, 0.0);
  auto singular = linear_scalar(c);
  EXPECT_EQ(error_text(esdirk4(singular, std::vector<double>{1.0}, 0.0, 1.0, defaults())),
            "esdirk4: singular iteration matrix (Jacobian may be degenerate)");
}

// lsoda reads stiffness from its non-stiff steps: dy/dt = -y never asks for a Jacobian;
// dy/dt = -1000 (y - cos t) turns to the implicit method (Jacobians) and stays cheap.
TEST(Lsoda, SwitchesToTheStiffMethodOnlyWhenStiff) {
  auto decay = linear_scalar(-1.0);
  auto r = lsoda(decay, std::vector<double>{1.0}, 0.0, 10.0, defaults());
  ASSERT_TRUE(r);
  EXPECT_EQ(decay.jac_calls, 0U);
  EXPECT_NEAR(r->y.back()[0], std::exp(-10.0), 1e-5 * std::exp(-10.0) + 1e-8);
  for (std::size_t k = 1; k < r->t.size(); ++k) ASSERT_LT(r->t[k - 1], r->t[k]);
  EXPECT_LT(decay.rhs_calls, 400U);

  FnSystem stiff(1, [](double t, std::span<const double> y, std::span<double> f) {
    f[0] = -1000.0 * (y[0] - std::cos(t));
  });
  auto s = lsoda(stiff, std::vector<double>{0.0}, 0.0, 10.0, defaults());
  ASSERT_TRUE(s);
  EXPECT_GT(stiff.jac_calls, 0U);
  const double c = 1e6 / (1e6 + 1);
  EXPECT_NEAR(s->y.back()[0], c * std::cos(10.0) + c / 1000.0 * std::sin(10.0), 1e-5);
  // An explicit method needs ~1000 steps per unit of time here (h * 1000 < 3.3).
  EXPECT_LT(stiff.rhs_calls, 1500U);

  // The stiffness fades (rate 1e4 e^{-5 t}): the Jacobians stop once the rate is small.
  FnSystem fading(1, [](double t, std::span<const double> y, std::span<double> f) {
    f[0] = -1e4 * std::exp(-5.0 * t) * (y[0] - std::cos(t)) - std::sin(t);
  });
  auto fr = lsoda(fading, std::vector<double>{1.0}, 0.0, 20.0, defaults());
  ASSERT_TRUE(fr);
  EXPECT_GT(fading.jac_calls, 0U);
  EXPECT_LT(fading.jac_times.back(), 10.0);
  EXPECT_NEAR(fr->y.back()[0], std::cos(20.0), 1e-4);
}

// y' = A y with A = Q diag(lambda) Q^T dense (Q a random orthogonal matrix, lambda from -1 to
// -stiffest spaced evenly in log), y0 = 1: closed form Q exp(t lambda) Q^T y0. Adams is held
// at its stability limit early on; the stiff method, whose factorisations cost n^3 / 3 each,
// takes over only after Adams has spent about a factorisation's worth of right-hand sides
// there (about n / 7 steps), however stiff the system, and the answer keeps its accuracy.
TEST(Lsoda, DenseStiffSystemWaitsAboutAFactorisationBeforeTheStiffMethod) {
  const std::size_t n = 400;
  for (const double stiffest : {1e4, 1e7}) {
    SCOPED_TRACE(stiffest);
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd g(n, n);
    for (Eigen::Index i = 0; i < g.size(); ++i) g.data()[i] = normal(rng);
    const Eigen::MatrixXd q = Eigen::HouseholderQR<Eigen::MatrixXd>(g).householderQ();
    Eigen::VectorXd lambda(n);
    for (std::size_t i = 0; i < n; ++i) {
      lambda[static_cast<Eigen::Index>(i)] = -std::pow(stiffest, static_cast<double>(i) / static_cast<double>(n - 1));
    }
    const Eigen::MatrixXd a = q * lambda.asDiagonal() * q.transpose();
    std::uint64_t rhs_calls = 0, rhs_before_stiff = 0;
    FnSystem sys(
        n,
        [&](double, std::span<const double> y, std::span<double> f) {
          ++rhs_calls;
          Eigen::Map<Eigen::VectorXd>(f.data(), static_cast<Eigen::Index>(n)) =
              a * Eigen::Map<const Eigen::VectorXd>(y.data(), static_cast<Eigen::Index>(n));
        },
        [&](double, std::span<const double>, RowMatrix& jac) {
          if (rhs_before_stiff == 0) rhs_before_stiff = rhs_calls;
          jac.assign(n, std::vector<double>(n));
          for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) jac[i][j] = a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
          }
        });
    const std::vector<double> y0(n, 1.0);
    auto r = lsoda(sys, y0, 0.0, 1.0, defaults());
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_GT(sys.jac_calls, 0U);
    const Eigen::VectorXd exact = q * (lambda.array().exp().matrix().asDiagonal() * (q.transpose() * Eigen::VectorXd::Ones(n)));
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(r->y.back()[i] - exact[static_cast<Eigen::Index>(i)]));
    EXPECT_LT(worst, 1e-6);
    // Accepted steps before the stiff method's first Jacobian, and what they cost.
    const auto adams_steps = static_cast<std::size_t>(
        std::lower_bound(r->t.begin(), r->t.end(), sys.jac_times.front()) - r->t.begin());
    EXPECT_GE(adams_steps, n / 7);
    EXPECT_LE(rhs_before_stiff, 4 * (n / 7 + 100));
  }
}

TEST(Lsoda, SparseOutputAndOptionsReachTheSteps) {
  auto sys = linear_scalar(-1.0);
  OdeOptions o = defaults();
  o.h_max = 0.01;
  auto r = lsoda(sys, std::vector<double>{1.0}, 0.0, 1.0, o);
  ASSERT_TRUE(r);
  for (std::size_t k = 1; k < r->t.size(); ++k) EXPECT_LE(r->t[k] - r->t[k - 1], 0.01 * (1 + 1e-12));
  o = defaults();
  o.dense_output = false;
  r = lsoda(sys, std::vector<double>{1.0}, 0.0, 1.0, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->t, std::vector<double>{1.0});
  EXPECT_NEAR(r->y[0][0], std::exp(-1.0), 1e-6);
}

// An integration stopped at 100 times carries on from each stop: every stop lands on the
// harmonic oscillator's closed form, and the whole run costs about one run to the end plus
// a cut step per stop, far below 100 fresh starts. A jump of the state needs a restart,
// after which the run goes on from the new state.
TEST(Integrator, CarriesOnAcrossStopsAndRestartsAfterAJump) {
  using kr::ode::adaptive::make_integrator;
  using kr::ode::adaptive::OdeSolverType;
  struct Case {
    const char* name;
    OdeSolverType method;
    double rtol, tol;
    std::uint64_t step_calls;  // right-hand sides of about one step
  };
  const Case cases[] = {{"rk45", OdeSolverType::Rk45, 1e-9, 1e-7, 5},
                        {"esdirk4", OdeSolverType::Esdirk4, 1e-6, 1e-4, 11},
                        {"lsoda", OdeSolverType::Lsoda, 1e-9, 1e-7, 5}};
  auto oscillator = [] {
    return FnSystem(2, [](double, std::span<const double> y, std::span<double> f) {
      f[0] = y[1];
      f[1] = -y[0];
    });
  };
  const std::vector<double> y0 = {1.0, 0.0};
  for (const Case& c : cases) {
    OdeOptions o = defaults();
    o.rtol = c.rtol;
    o.atol = c.rtol * 1e-2;
    o.dense_output = false;

    auto whole = oscillator();
    auto one = make_integrator(c.method, o);
    ASSERT_TRUE(one->restart(whole, 0.0, y0));
    ASSERT_TRUE(one->advance(10.0)) << c.name;
    const std::uint64_t one_run = whole.rhs_calls;

    auto stopped = oscillator();
    auto it = make_integrator(c.method, o);
    ASSERT_TRUE(it->restart(stopped, 0.0, y0));
    for (int k = 1; k <= 100; ++k) {
      const double t = 0.1 * k;
      auto ok = it->advance(t);
      ASSERT_TRUE(ok) << c.name << " " << ok.error().message();
      EXPECT_NEAR(it->time(), t, 1e-12);
      EXPECT_NEAR(it->state()[0], std::cos(t), c.tol) << c.name << " t=" << t;
      EXPECT_NEAR(it->state()[1], -std::sin(t), c.tol) << c.name << " t=" << t;
    }
    // The same stops, each started afresh.
    auto fresh = oscillator();
    std::vector<double> y = y0;
    for (int k = 1; k <= 100; ++k) {
      auto seg = make_integrator(c.method, o);
      ASSERT_TRUE(seg->restart(fresh, 0.1 * (k - 1), y));
      ASSERT_TRUE(seg->advance(0.1 * k));
      y.assign(seg->state().begin(), seg->state().end());
    }
    // About one cut step per stop (1237 + 240, 1692 + 52, 475 + 75 evaluations); fresh
    // starts cost 3796, 8200 and 3583.
    EXPECT_LT(stopped.rhs_calls, one_run + 100 * c.step_calls) << c.name << " " << one_run << " " << stopped.rhs_calls;
    EXPECT_LT(3 * stopped.rhs_calls, 2 * fresh.rhs_calls) << c.name << " " << stopped.rhs_calls << " " << fresh.rhs_calls;

    // A jump at t = 10: x gains 1, and the run restarts from there.
    std::vector<double> jumped(it->state().begin(), it->state().end());
    jumped[0] += 1.0;
    ASSERT_TRUE(it->restart(stopped, 10.0, jumped));
    ASSERT_TRUE(it->advance(12.0));
    const double x = std::cos(12.0) + std::cos(2.0), v = -std::sin(12.0) - std::sin(2.0);
    EXPECT_NEAR(it->state()[0], x, c.tol) << c.name;
    EXPECT_NEAR(it->state()[1], v, c.tol) << c.name;

    // The one-call solvers' checks and texts.
    const std::string n = c.name;
    EXPECT_EQ(error_text_of(it->advance(11.0)), n + ": requires t1 >= t0");
    EXPECT_EQ(error_text_of(it->advance(kNaN)), n + ": t0/t1 must be finite");
    EXPECT_EQ(error_text_of(it->restart(stopped, 0.0, std::vector<double>{1.0, kInf})), n + ": y0 must be finite");
    EXPECT_EQ(error_text_of(it->restart(stopped, 0.0, std::vector<double>{1.0})), n + ": y0.len()=1 != ndim()=2");
  }
}

}  // namespace
