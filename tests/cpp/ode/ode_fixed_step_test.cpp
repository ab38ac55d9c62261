// Fixed-step RK4 for linear systems and for linear systems with one delay.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ode/fixed/rk4_linear.hpp"
#include "ode/dde/rk4_linear_dde.hpp"

namespace {

using kr::ode::fixed::OdeSolution;
using kr::ode::fixed::rk4_linear;
using kr::ode::dde::interp_history;
using kr::ode::dde::rk4_linear_dde;

// Checks the fixed-step solvers from both sides: refused arguments by their exact error text,
// accepted runs by their time grid and values. The refusal tables pass each row through a solver
// and message(), so one string comparison shows which check answered. The accepted runs use small
// systems whose answers can be worked out by hand, or a zero matrix when just the time grid
// matters. The delay solver gets the same treatment, and its history lookup is also tested on its
// own.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Eigen::MatrixXd mat(int rows, int cols, double fill) { return Eigen::MatrixXd::Constant(rows, cols, fill); }
Eigen::MatrixXd scalar(double v) { return mat(1, 1, v); }

// A run that succeeds becomes "<ok>", so a row that should be refused but is solved fails with a
// readable mismatch, and error() is not asked of a success.
std::string message(const kr::Result<OdeSolution>& r) { return r ? std::string("<ok>") : r.error().message(); }

// Rows that break several rules at once fix the order of the checks. The first has a NaN t0, dt =
// 0 and max_steps = 0 and must report t0/t1; the 2x3 matrix with a NaN in y0 must report y0 before
// the shape.
TEST(Rk4Linear, ChecksInOrder) {
  const std::vector<double> one = {1.0}, two = {1.0, 2.0}, nan2 = {1.0, kNaN};
  struct Case {
    Eigen::MatrixXd a;
    std::vector<double> y0;
    double t0, t1, dt;
    std::uint64_t max_steps;
    std::string expected;
  };
  // Square, so it passes the shape check, with one bad entry off the diagonal: a check of the
  // first or the diagonal entries alone would miss it.
  Eigen::MatrixXd nan_a = mat(2, 2, 1.0);
  nan_a(1, 0) = kNaN;
  // The budget rows in numbers: dt = 0.25 needs 4 steps, so 3 are refused. dt = 0.1 needs 11,
  // because ten additions give 0.9999999999999999. Near 1e20 doubles lie 16384 apart, so adding 1
  // leaves t unchanged. 1e9 steps give 1e9 + 1 points of two values each (t and y), hence
  // 2.000000002e9. The row with t0 = t1 = 2 shows that an empty span does not skip the shape
  // check.
  const Case cases[] = {
      {scalar(1), one, kNaN, 1, 0, 0, "rk4_linear: t0/t1 must be finite"},
      {scalar(1), one, 1, 0, 0.1, 1, "rk4_linear: requires t1 >= t0"},
      {scalar(1), one, 0, 1, 0, 0, "rk4_linear: dt must be finite and > 0"},
      {scalar(1), one, 0, 1, kInf, 1, "rk4_linear: dt must be finite and > 0"},
      {scalar(1), one, 0, 1, 0.1, 0, "rk4_linear: max_steps must be > 0"},
      {scalar(1), {}, 0, 1, 0.1, 1, "rk4_linear: y0 must be non-empty"},
      {mat(2, 3, 1), nan2, 0, 1, 0.1, 1, "rk4_linear: y0 must be finite"},
      {mat(2, 3, 1), two, 0, 1, 0.1, 1, "rk4_linear: A must be square (n x n) with n=len(y0)=2, got 2x3"},
      {nan_a, two, 0, 1, 0.1, 1, "rk4_linear: A must be finite"},
      {mat(1, 2, 1), one, 2, 2, 0.1, 1, "rk4_linear: A must be square (n x n) with n=len(y0)=1, got 1x2"},
      {scalar(-1), one, 0, 1, 0.25, 3, "rk4_linear: exceeded max_steps=3 before reaching t1=1"},
      {scalar(-1), one, 0, 1, 0.1, 10, "rk4_linear: exceeded max_steps=10 before reaching t1=1"},
      // Impossible budgets are refused before the first step: a step that cannot move t,
      // a step count beyond max_steps, a solution too large to hold.
      {scalar(-1), one, 1e20, 2e20, 1, 5,
       "rk4_linear: dt=1e0 is too small to advance t on [100000000000000000000, 200000000000000000000]"},
      {scalar(-1), one, 0, 1, 1e-6, 10, "rk4_linear: exceeded max_steps=10 before reaching t1=1"},
      {scalar(-1), one, 0, 1, 1e-9, 10000000000ULL,
       "rk4_linear: (t1 - t0)/dt=1e9 steps would record 2.000000002e9 values, more than the limit of 1e8; "
       "use a larger dt or a shorter span"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(rk4_linear(c.a, c.y0, c.t0, c.t1, c.dt, c.max_steps)), c.expected);
}

// max_steps = 4 is exactly enough for the first run: the limit counts steps, while the result
// holds one point more, the start.
TEST(Rk4Linear, StepsAreRecordedAndTheLastIsCut) {
  auto r = rk4_linear(scalar(-1), std::vector<double>{1.0}, 0, 1, 0.25, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->t, (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
  const double h = 0.25;
  // One RK4 step on y' = -y multiplies y by the Taylor polynomial of e^-h up to h^4. Four steps
  // give about 0.367894 where e^-1 is 0.367879, so the 1e-15 tolerance tests the method's own
  // formula and not its closeness to the exact solution.
  const double factor = 1 - h + h * h / 2 - h * h * h / 6 + h * h * h * h / 24;
  EXPECT_NEAR(r->y.back()[0], std::pow(factor, 4), 1e-15);

  // With A = 0 the state stays constant and the grid alone is tested. The fourth step would reach
  // about 1.2 and is shortened to land on exactly 1.
  auto cut = rk4_linear(scalar(0), std::vector<double>{1.0}, 0, 1, 0.3, 100);
  EXPECT_EQ(cut->t, (std::vector<double>{0, 0.3, 0.6, 0.8999999999999999, 1}));
  auto tenth = rk4_linear(scalar(0), std::vector<double>{1.0}, 0, 1, 0.1, 100);
  // Eleven steps and the start: the last step covers the tiny remainder between 0.9999999999999999
  // and 1.
  EXPECT_EQ(tenth->t.size(), 12U);
  EXPECT_EQ(tenth->t.back(), 1.0);
  auto single = rk4_linear(scalar(0), std::vector<double>{1.0}, 0, 1, 5.0, 100);
  EXPECT_EQ(single->t, (std::vector<double>{0, 1}));
  auto idle = rk4_linear(scalar(0), std::vector<double>{4.0}, 2, 2, 0.1, 1);
  EXPECT_EQ(idle->t, std::vector<double>{2});
  EXPECT_EQ(idle->y, std::vector<std::vector<double>>{{4.0}});

  // A rotation: y'' = -y, exact up to the RK4 error.
  Eigen::MatrixXd rot(2, 2);
  // Filled row by row, so y0' = y1 and y1' = -y0. From (1, 0) one full period returns to the
  // start, after about 6284 steps.
  rot << 0, 1, -1, 0;
  auto osc = rk4_linear(rot, std::vector<double>{1.0, 0.0}, 0, 2 * M_PI, 0.001, 100000);
  EXPECT_NEAR(osc->y.back()[0], 1.0, 1e-10);
  EXPECT_NEAR(osc->y.back()[1], 0.0, 1e-10);
}

// Here too the rows with several faults settle the order: tau = 0 with dt = 0 reports tau. dt may
// equal tau, as the row with 0.5 for both gets as far as the max_steps check. A larger dt would
// need the delayed state at t + dt - tau, which lies beyond the last computed point.
TEST(Rk4LinearDde, ChecksInOrder) {
  const std::vector<double> one = {1.0}, two = {1.0, 2.0};
  struct Case {
    Eigen::MatrixXd a, b;
    std::vector<double> y0, hist;
    double t0, t1, tau, dt;
    std::uint64_t max_steps;
    std::string expected;
  };
  const Case cases[] = {
      {scalar(0), scalar(1), one, one, kNaN, 1, 1, 1, 1, "rk4_linear_dde: t0/t1 must be finite"},
      {scalar(0), scalar(1), one, one, 1, 0, 1, 1, 1, "rk4_linear_dde: requires t1 >= t0"},
      {scalar(0), scalar(1), one, one, 0, 1, 0, 0, 1, "rk4_linear_dde: tau must be finite and > 0"},
      {scalar(0), scalar(1), one, one, 0, 1, 1, kNaN, 1, "rk4_linear_dde: dt must be finite and > 0"},
      {scalar(0), scalar(1), one, one, 0, 1, 1, 2, 1,
       "rk4_linear_dde: dt (2) must be <= tau (1) for explicit method-of-steps"},
      {scalar(0), scalar(1), one, one, 0, 1, 0.5, 0.5, 0, "rk4_linear_dde: max_steps must be > 0"},
      {scalar(0), scalar(1), {}, {}, 0, 1, 1, 1, 1, "rk4_linear_dde: y0 must be non-empty"},
      {scalar(0), scalar(1), two, one, 0, 1, 1, 1, 1, "rk4_linear_dde: y0.len()=2 != y_history.len()=1"},
      {scalar(0), scalar(1), two, {1.0, kNaN}, 0, 1, 1, 1, 1,
       "rk4_linear_dde: y0/y_history must contain only finite values"},
      {mat(2, 2, 0), mat(3, 3, 0), two, two, 0, 1, 1, 1, 1,
       "rk4_linear_dde: A and B must be 2x2, got A=2x2, B=3x3"},
      {scalar(0), scalar(kInf), one, one, 0, 1, 1, 1, 1, "rk4_linear_dde: A/B must be finite"},
      {scalar(0), scalar(1), one, one, 0, 1, 0.25, 0.25, 3,
       "rk4_linear_dde: exceeded max_steps=3 before reaching t1=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message(rk4_linear_dde(c.a, c.b, c.y0, c.hist, c.t0, c.t1, c.tau, c.dt, c.max_steps)), c.expected);
  }
}

TEST(Rk4LinearDde, MethodOfStepsMatchesTheExactSolution) {
  // y' = y(t - 1) with history 1 gives 1 + t on [0, 1], so y(1) = 2. In the second step the
  // delayed values are 1, 1.5 (interpolated) and 2, and (1 + 4 * 1.5 + 2) / 6 = 1.5 leads to 3.5.
  auto r = rk4_linear_dde(scalar(0), scalar(1), std::vector<double>{1.0}, std::vector<double>{1.0}, 0, 2, 1, 1, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->t, (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(r->y, (std::vector<std::vector<double>>{{1}, {2}, {3.5}}));

  // The lookup at t0 gives the pre-history, not y0.
  auto jump = rk4_linear_dde(scalar(0), scalar(1), std::vector<double>{5.0}, std::vector<double>{1.0}, 0, 1, 1, 1, 10);
  // The final stage looks up 1 - 1 = t0. The history value 1 gives 5 + 1 = 6; taking y0 = 5 there
  // would give about 6.67.
  EXPECT_EQ(jump->y, (std::vector<std::vector<double>>{{5}, {6}}));

  auto cut = rk4_linear_dde(scalar(0), scalar(0), std::vector<double>{1.0}, std::vector<double>{1.0}, 0, 1, 0.5, 0.3,
                            10);
  EXPECT_EQ(cut->t, (std::vector<double>{0, 0.3, 0.6, 0.8999999999999999, 1}));
  auto four = rk4_linear_dde(scalar(0), scalar(1), std::vector<double>{1.0}, std::vector<double>{1.0}, 0, 1, 0.25,
                             0.25, 4);
  // The same four steps that the table above refuses with max_steps = 3.
  EXPECT_EQ(four->t.size(), 5U);
  auto idle = rk4_linear_dde(scalar(0), scalar(1), std::vector<double>{1.0}, std::vector<double>{1.0}, 3, 3, 1, 1, 1);
  EXPECT_EQ(idle->t, std::vector<double>{3});
}

TEST(Rk4LinearDde, InterpolatesTheHistoryWithoutExtrapolating) {
  const std::vector<double> t = {0, 1, 2};
  const std::vector<std::vector<double>> y = {{0, 10}, {4, 20}, {8, 40}};
  const std::vector<double> h = {-1, -2};
  // A quarter of the way from (0, 10) to (4, 20).
  EXPECT_EQ(interp_history(0.25, t, y, 0.0, h), (std::vector<double>{1, 12.5}));
  EXPECT_EQ(interp_history(2.0, t, y, 0.0, h), y[2]);
  // Past the last point the last row is held; continuing the slope would give (12, 60).
  EXPECT_EQ(interp_history(3.0, t, y, 0.0, h), y[2]);
  EXPECT_EQ(interp_history(-1.0, t, y, 0.0, h), h);
  // t0 itself still belongs to the history, although y[0] is stored for that time.
  EXPECT_EQ(interp_history(0.0, t, y, 0.0, h), h);
  EXPECT_EQ(interp_history(1.5, t, y, 0.0, h), (std::vector<double>{6, 30}));
  // For points this close the left row is returned instead of the midpoint (2, 15). The start time
  // is -1 here so that the lookup falls after it and does not end in the history.
  const std::vector<double> close = {0, 1e-31, 1};
  EXPECT_EQ(interp_history(5e-32, close, y, -1.0, h), y[0]);
}

}  // namespace
