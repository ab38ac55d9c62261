// The bounded minimiser: its routes, termination messages and counters, its
// refusals, and its minima against scipy's L-BFGS-B.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "optimize/lbfgsb_optimizer.hpp"
#include "optimize/optimizer_problems.hpp"

namespace opt = kr::optimize;
using kr::test::optimizer::FunctionObjective;
using kr::test::optimizer::make_objective;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// (x - target)^2 in one dimension, or sum_i (x_i - target_i)^2.
FunctionObjective shifted_square(std::vector<double> target) {
  return FunctionObjective(
      [target](std::span<const double> x) -> kr::Result<double> {
        double s = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) s += (x[i] - target[i]) * (x[i] - target[i]);
        return s;
      },
      [target](std::span<const double> x) -> kr::Result<std::vector<double>> {
        std::vector<double> g(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) g[i] = 2.0 * (x[i] - target[i]);
        return g;
      });
}

FunctionObjective constant_value(double value) {
  return FunctionObjective([value](std::span<const double>) -> kr::Result<double> { return value; },
                           [](std::span<const double> x) -> kr::Result<std::vector<double>> {
                             return std::vector<double>(x.size(), 0.0);
                           });
}

bool inside(const std::vector<double>& x, const opt::Bounds& box) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!(x[i] >= box[i].first && x[i] <= box[i].second)) return false;
  }
  return true;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Minima against scipy.optimize.minimize(method="L-BFGS-B").
//
// Reference values: tests/cpp/optimize/optimizer_scipy_reference.py (scipy 1.x,
// ftol=1e-15, gtol=1e-12, maxcor=10), pasted with 17 digits. The minimiser runs
// with tol 1e-10; parameters must agree to 1e-6.

struct ScipyCase {
  const char* name;
  double (*f)(std::span<const double>);
  std::vector<double> (*g)(std::span<const double>);
  std::vector<double> x0;
  opt::Bounds bounds;
  std::vector<double> x_ref;
  double f_ref;
  bool interior;  // no bound active at the minimum
};

std::vector<ScipyCase> scipy_cases() {
  using namespace kr::test::optimizer;
  return {
      {"rosenbrock_active", rosenbrock, rosenbrock_grad, {-1.2, 1.0}, {{-1.5, 0.5}, {-0.5, 2.0}}, {0.5, 0.25}, 0.25,
       false},
      {"rosenbrock_interior", rosenbrock, rosenbrock_grad, {-1.2, 1.0}, {{-2.0, 2.0}, {-2.0, 2.0}},
       {1.0000000000004767, 1.0000000000009424}, 2.39597222172511e-25, true},
      {"rosenbrock4_active", rosenbrock, rosenbrock_grad, {0.5, 0.5, 0.5, 0.5},
       {{-2.0, 2.0}, {-2.0, 0.8}, {0.0, 2.0}, {-2.0, 2.0}},
       {0.894755897595707, 0.8, 0.6435643564356721, 0.4141750808744292}, 0.17942774085020405, false},
      {"rosenbrock10_active", rosenbrock, rosenbrock_grad, std::vector<double>(10, 0.0),
       {{-2.0, 0.9}, {-2.0, 2.0}, {-2.0, 2.0}, {-2.0, 0.9}, {-2.0, 2.0}, {-2.0, 2.0}, {-2.0, 0.9}, {-2.0, 2.0},
        {-2.0, 2.0}, {-2.0, 0.9}},
       {0.9, 0.9306075802365523, 0.9304580845528787, 0.9, 0.8693898133295879, 0.7892435197894205, 0.6427327421189712,
        0.4257503972923552, 0.18936970373232012, 0.03586088474618955},
       3.718831170521087, false},
      {"beale_active", beale, beale_grad, {1.0, 1.0}, {{-4.5, 2.5}, {-4.5, 4.5}}, {2.5, 0.3500634945251728},
       0.07270005065353373, false},
      {"beale_interior", beale, beale_grad, {1.0, 1.0}, {{-4.5, 4.5}, {-4.5, 4.5}},
       {2.999999999999876, 0.4999999999998894}, 1.4952194397819454e-25, true},
      {"quadratic_active", quadratic, quadratic_grad, {0.0, 0.0, 0.0, 0.0},
       {{-1.0, 1.0}, {-1.0, 1.0}, {-1.0, 1.0}, {-1.0, 10.0}}, {1.0, -1.0, 0.6847826086932252, 4.326086956532452},
       5.788586956521739, false},
  };
}

void expect_reaches(const ScipyCase& c, const opt::LbfgsbOptimizer& optimizer, double x_tol, const std::string& label) {
  auto objective = make_objective(c.f, c.g);
  auto r = optimizer.minimize(objective, c.x0, c.bounds);
  ASSERT_TRUE(r.has_value()) << label << ": " << r.error().display();
  EXPECT_TRUE(r->converged) << label << ": " << r->message;
  ASSERT_EQ(r->parameters.size(), c.x_ref.size()) << label;
  for (std::size_t i = 0; i < c.x_ref.size(); ++i) {
    EXPECT_NEAR(r->parameters[i], c.x_ref[i], x_tol) << label << " parameter " << i;
  }
  EXPECT_NEAR(r->nll, c.f_ref, 1e-9 * std::fmax(1.0, std::fabs(c.f_ref))) << label;
  EXPECT_TRUE(inside(r->parameters, c.bounds)) << label;
  EXPECT_DOUBLE_EQ(r->nll, c.f(r->parameters)) << label << ": nll is the value at the returned point";
}

TEST(LbfgsbScipyReference, PlainRouteReachesTheReferenceMinima) {
  for (const auto& c : scipy_cases()) {
    for (auto mode : {opt::LineSearchMode::Standard, opt::LineSearchMode::TighterCurvature}) {
      opt::LbfgsbOptimizer optimizer;
      optimizer.tol = 1e-10;
      optimizer.line_search = mode;
      expect_reaches(c, optimizer, 1e-6, std::string(c.name) + " mode " + std::to_string(static_cast<int>(mode)));
    }
  }
}

TEST(LbfgsbScipyReference, CappedStepAndDefaultToleranceStayClose) {
  // The capped step and the default tolerance stop earlier; they still land near
  // the reference minimum.
  for (const auto& c : scipy_cases()) {
    opt::LbfgsbOptimizer capped;
    capped.tol = 1e-10;
    capped.line_search = opt::LineSearchMode::CappedStep;
    expect_reaches(c, capped, 1e-4, std::string(c.name) + " capped");
  }
}

TEST(LbfgsbScipyReference, SmoothBoundsRouteReachesInteriorMinima) {
  for (const auto& c : scipy_cases()) {
    if (!c.interior) continue;
    opt::LbfgsbOptimizer optimizer;
    optimizer.tol = 1e-10;
    optimizer.smooth_bounds = true;
    auto objective = make_objective(c.f, c.g);
    auto r = optimizer.minimize(objective, c.x0, c.bounds);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_TRUE(r->converged) << c.name;
    EXPECT_EQ(r->message, "smooth-bounds: Solver converged") << c.name;
    for (std::size_t i = 0; i < c.x_ref.size(); ++i) EXPECT_NEAR(r->parameters[i], c.x_ref[i], 1e-6) << c.name;
    ASSERT_TRUE(r->final_gradient.has_value());
    EXPECT_EQ(*r->final_gradient, c.g(r->parameters)) << "the caller's gradient at the returned point";
  }
}

// ---------------------------------------------------------------------------
// One bounded parameter: the plain route, as for any other problem.

TEST(LbfgsbOneDimensional, FindsAMinimumAnywhereInTheBox) {
  // Minimum at 9 in [0, 10]: a search confined to a window around the start would
  // end near 7 and still claim convergence.
  for (double start : {2.0, 0.0, 10.0, 9.0, -5.0, 50.0}) {
    auto objective = shifted_square({9.0});
    opt::LbfgsbOptimizer optimizer;
    auto r = optimizer.minimize(objective, std::vector<double>{start}, opt::Bounds{{0.0, 10.0}});
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->parameters[0], 9.0, 1e-5) << "start " << start;
    EXPECT_TRUE(r->converged);
    const double clamped = std::fmin(std::fmax(start, 0.0), 10.0);
    EXPECT_EQ(r->initial_nll, (clamped - 9.0) * (clamped - 9.0)) << "value at the clamped start";
    EXPECT_EQ(objective.evals.front(), std::vector<double>{clamped});
    ASSERT_TRUE(r->final_gradient.has_value());
    for (const auto& x : objective.evals) EXPECT_TRUE(x[0] >= 0.0 && x[0] <= 10.0);
  }
}

TEST(LbfgsbOneDimensional, FollowsTheSlopeNotTheValuesAtOneScale) {
  // (x^2 - 1)^2 + 0.3 x: wells near -1 (the lower) and +1. From 0 the slope (0.3) points
  // to the lower well, while the value one scale to the right (0.3) is below the value at
  // the start (1): a search that brackets by comparing values at +-scale walked right and
  // ended in the upper well, converged.
  FunctionObjective wells(
      [](std::span<const double> x) -> kr::Result<double> {
        return (x[0] * x[0] - 1.0) * (x[0] * x[0] - 1.0) + 0.3 * x[0];
      },
      [](std::span<const double> x) -> kr::Result<std::vector<double>> {
        return std::vector<double>{4.0 * x[0] * (x[0] * x[0] - 1.0) + 0.3};
      });
  auto r = opt::LbfgsbOptimizer{}.minimize(wells, std::vector<double>{0.0}, opt::Bounds{{-3.0, 3.0}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->converged) << r->message;
  // The lower well's bottom: 4 x (x^2 - 1) = -0.3, the root near -1.
  EXPECT_NEAR(r->parameters[0], -1.0361, 1e-3);
  EXPECT_LT(r->nll, -0.29);
}

TEST(LbfgsbOneDimensional, MinimumOnABoundAndOnAMultimodalEdge) {
  // Increasing function: the minimum is the lower bound.
  FunctionObjective rising([](std::span<const double> x) -> kr::Result<double> { return x[0]; }, nullptr);
  auto r = opt::LbfgsbOptimizer{}.minimize(rising, std::vector<double>{5.0}, opt::Bounds{{-3.0, 10.0}});
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(r->parameters[0], -3.0, 1e-5);
  EXPECT_TRUE(r->converged);
}

TEST(LbfgsbOneDimensional, WidestBoxStaysFinite) {
  const double big = std::numeric_limits<double>::max();
  FunctionObjective objective(
      [](std::span<const double> x) -> kr::Result<double> { return std::fabs(x[0] - 1e300); }, nullptr);
  opt::LbfgsbOptimizer optimizer;
  optimizer.max_iter = 5000;
  auto r = optimizer.minimize(objective, std::vector<double>{0.0}, opt::Bounds{{-big, big}});
  ASSERT_TRUE(r.has_value());
  for (const auto& x : objective.evals) EXPECT_TRUE(std::isfinite(x[0]));
}

TEST(LbfgsbOneDimensional, DegenerateBoundsEvaluateOnce) {
  auto objective = shifted_square({1.0});
  auto r = opt::LbfgsbOptimizer{}.minimize(objective, std::vector<double>{7.0}, opt::Bounds{{3.0, 3.0}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->parameters, std::vector<double>{3.0});
  EXPECT_EQ(r->nll, 4.0);
  EXPECT_EQ(r->initial_nll, 4.0);
  EXPECT_EQ(r->n_iter, 0u);
  EXPECT_EQ(r->n_fev, 1u);
  EXPECT_EQ(r->n_gev, 0u);
  EXPECT_EQ(r->message, "1D bounds degenerate");
  EXPECT_TRUE(r->converged);
  EXPECT_EQ(objective.evals, (std::vector<std::vector<double>>{{3.0}}));
}

TEST(LbfgsbOneDimensional, NoUsableValueIsNotConvergence) {
  // NaN everywhere, +inf everywhere: no minimum was found, whatever the route (the plain
  // route may say so by its error).
  for (double value : {kNaN, kInf}) {
    auto objective = constant_value(value);
    auto r = opt::LbfgsbOptimizer{}.minimize(objective, std::vector<double>{2.0}, opt::Bounds{{0.0, 10.0}});
    EXPECT_TRUE(!r.has_value() || !r->converged) << value;

    auto fixed = opt::LbfgsbOptimizer{}.minimize(objective, std::vector<double>{2.0}, opt::Bounds{{2.0, 2.0}});
    ASSERT_TRUE(fixed.has_value());
    EXPECT_FALSE(fixed->converged) << value;

    auto all_fixed = opt::LbfgsbOptimizer{}.minimize(objective, std::vector<double>{2.0, 3.0},
                                                     opt::Bounds{{2.0, 2.0}, {3.0, 3.0}});
    ASSERT_TRUE(all_fixed.has_value());
    EXPECT_FALSE(all_fixed->converged) << value;
  }
  // A value that is NaN on part of the box does not stop a minimum elsewhere.
  FunctionObjective partly([](std::span<const double> x) -> kr::Result<double> {
    return x[0] < 1.0 ? kNaN : (x[0] - 6.0) * (x[0] - 6.0);
  }, nullptr);
  auto r = opt::LbfgsbOptimizer{}.minimize(partly, std::vector<double>{5.0}, opt::Bounds{{0.0, 10.0}});
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(r->parameters[0], 6.0, 1e-5);
  EXPECT_TRUE(r->converged);
}

TEST(LbfgsbOneDimensional, NegativeToleranceAndErrors) {
  // One parameter takes the settings' checks of every L-BFGS route.
  auto objective = shifted_square({4.0});
  opt::LbfgsbOptimizer optimizer;
  optimizer.tol = -1.0;
  auto r = optimizer.minimize(objective, std::vector<double>{1.0}, opt::Bounds{{0.0, 10.0}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), optimizer.validate().error().display());

  // A failing evaluation at the start ends the call with its error, unchanged.
  FunctionObjective failing([](std::span<const double> x) -> kr::Result<double> {
    if (x[0] > 0.5) return kr::fail(kr::Error::computation("overflow in rate"));
    return x[0];
  }, nullptr);
  auto bad = opt::LbfgsbOptimizer{}.minimize(failing, std::vector<double>{1.0}, opt::Bounds{{0.0, 10.0}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Computation error: overflow in rate");
}

// ---------------------------------------------------------------------------
// Choice of route.

TEST(LbfgsbRoutes, OneParameterWithAnOpenSideRunsLbfgs) {
  for (const opt::Bound& box : {opt::Bound{0.0, kInf}, opt::Bound{-kInf, 5.0}, opt::Bound{-kInf, kInf}}) {
    auto objective = shifted_square({3.0});
    opt::LbfgsbOptimizer optimizer;
    optimizer.smooth_bounds = true;  // plays no part with one parameter
    auto r = optimizer.minimize(objective, std::vector<double>{1.0}, opt::Bounds{box});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->message, "Solver converged");
    EXPECT_NEAR(r->parameters[0], 3.0, 1e-6);
    EXPECT_TRUE(r->final_gradient.has_value());
    EXPECT_GT(r->n_gev, 0u);
  }
}

TEST(LbfgsbRoutes, FixedParametersAreReducedAway) {
  // Middle parameter held at 1: a two-parameter inner run.
  {
    auto objective = shifted_square({2.0, 5.0, -1.0});
    auto r = opt::LbfgsbOptimizer{}.minimize(objective, std::vector<double>{0.0, 0.0, 0.0},
                                             opt::Bounds{{-10.0, 10.0}, {1.0, 1.0}, {-10.0, 10.0}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->message, "fixed-dim reduction: Solver converged");
    EXPECT_TRUE(r->converged);
    ASSERT_EQ(r->parameters.size(), 3u);
    EXPECT_NEAR(r->parameters[0], 2.0, 1e-6);
    EXPECT_EQ(r->parameters[1], 1.0);
    EXPECT_NEAR(r->parameters[2], -1.0, 1e-6);
    ASSERT_TRUE(r->final_gradient.has_value());
    ASSERT_EQ(r->final_gradient->size(), 3u);
    EXPECT_EQ((*r->final_gradient)[1], 0.0);
    EXPECT_NEAR(r->nll, 16.0, 1e-10);
    for (const auto& x : objective.evals) EXPECT_EQ(x[1], 1.0);
  }
  // Two held, the free one with finite bounds: the plain route inside.
  {
    auto objective = shifted_square({2.0, 5.0, -1.0});
    auto r = opt::LbfgsbOptimizer{}.minimize(objective, std::vector<double>{0.0, 0.0, 0.0},
                                             opt::Bounds{{4.0, 4.0}, {-10.0, 10.0}, {0.0, 0.0}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->message, "fixed-dim reduction: Solver converged");
    EXPECT_EQ(r->parameters[0], 4.0);
    EXPECT_NEAR(r->parameters[1], 5.0, 1e-5);
    EXPECT_EQ(r->parameters[2], 0.0);
    // The Newton check at the end gives the gradient, 0 at the held entries.
    ASSERT_TRUE(r->final_gradient.has_value());
    EXPECT_EQ((*r->final_gradient)[0], 0.0);
    EXPECT_EQ((*r->final_gradient)[2], 0.0);
  }
  // Everything held: one evaluation.
  {
    auto objective = shifted_square({2.0, 5.0});
    auto r = opt::LbfgsbOptimizer{}.minimize(objective, std::vector<double>{9.0, 9.0},
                                             opt::Bounds{{1.0, 1.0}, {4.0, 4.0}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->message, "all bounds degenerate");
    EXPECT_EQ(r->parameters, (std::vector<double>{1.0, 4.0}));
    EXPECT_EQ(r->nll, 2.0);
    EXPECT_EQ(r->initial_nll, 2.0);
    EXPECT_EQ(r->n_fev, 1u);
    EXPECT_EQ(r->n_iter, 0u);
    EXPECT_TRUE(r->converged);
    EXPECT_EQ(objective.n_eval, 1u);
  }
}

TEST(LbfgsbRoutes, SmoothBoundsRunsInUnboundedCoordinates) {
  auto objective = shifted_square({0.25, 2.5, -4.0});
  opt::LbfgsbOptimizer optimizer;
  optimizer.smooth_bounds = true;
  optimizer.tol = 1e-10;
  const opt::Bounds box = {{0.0, 1.0}, {1.0, kInf}, {-kInf, 3.0}};
  auto r = optimizer.minimize(objective, std::vector<double>{0.5, 2.0, 0.0}, box);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message, "smooth-bounds: Solver converged");
  EXPECT_TRUE(r->converged);
  EXPECT_NEAR(r->parameters[0], 0.25, 1e-6);
  EXPECT_NEAR(r->parameters[1], 2.5, 1e-6);
  EXPECT_NEAR(r->parameters[2], -4.0, 1e-6);
  EXPECT_EQ(r->initial_nll, 0.0625 + 0.25 + 16.0);
  EXPECT_EQ(r->nll, (r->parameters[0] - 0.25) * (r->parameters[0] - 0.25) +
                        (r->parameters[1] - 2.5) * (r->parameters[1] - 2.5) +
                        (r->parameters[2] + 4.0) * (r->parameters[2] + 4.0));
  for (const auto& x : objective.evals) EXPECT_TRUE(inside(x, box));
  // Counters are the bridge's; the start value and the final value and gradient
  // are the minimiser's own calls.
  EXPECT_EQ(r->n_fev + 2, objective.n_eval);
  EXPECT_EQ(r->n_gev + 1, objective.n_grad);
}

TEST(LbfgsbRoutes, SmoothBoundsMovesAStartOnABoundInside) {
  auto objective = shifted_square({0.25, 2.5});
  opt::LbfgsbOptimizer optimizer;
  optimizer.smooth_bounds = true;
  auto r = optimizer.minimize(objective, std::vector<double>{0.0, 1.0}, opt::Bounds{{0.0, 1.0}, {1.0, kInf}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(starts_with(r->message, "smooth-bounds: ")) << r->message;
  // First the caller's value at the clamped start, then the iterations' first
  // point: the start moved inside (two-sided u = 1e-12, one-sided distance 1e-12).
  EXPECT_EQ(objective.evals[0], (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(r->initial_nll, 0.0625 + 2.25);
  EXPECT_NEAR(objective.evals[1][0], 1e-12, 1e-20);
  EXPECT_NEAR(objective.evals[1][1], 1.0 + 1e-12, 1e-15);
}

TEST(LbfgsbRoutes, SmoothBoundsKeepsTheResultWhenTheFinalGradientFails) {
  // Gradient calls are counted and their points recorded; call number fail_at fails.
  auto make = [](std::uint64_t fail_at_call, std::vector<std::vector<double>>* points) {
    return FunctionObjective(
        [](std::span<const double> x) -> kr::Result<double> {
          return (x[0] - 0.3) * (x[0] - 0.3) + (x[1] - 0.6) * (x[1] - 0.6);
        },
        [fail_at_call, points](std::span<const double> x) -> kr::Result<std::vector<double>> {
          points->emplace_back(x.begin(), x.end());
          if (points->size() == fail_at_call) return kr::fail(kr::Error::computation("gradient unavailable"));
          return std::vector<double>{2.0 * (x[0] - 0.3), 2.0 * (x[1] - 0.6)};
        });
  };
  opt::LbfgsbOptimizer optimizer;
  optimizer.smooth_bounds = true;
  const opt::Bounds box = {{0.0, 1.0}, {0.0, 1.0}};
  std::vector<std::vector<double>> dry_points;
  auto dry_objective = make(0, &dry_points);
  auto dry = optimizer.minimize(dry_objective, std::vector<double>{0.5, 0.5}, box);
  ASSERT_TRUE(dry.has_value());
  ASSERT_TRUE(dry->final_gradient.has_value());
  EXPECT_TRUE(dry->converged);

  // The gradient at the returned point is asked right after the iterations' last call,
  // at the same point (the best iterate mapped back): the first repeated point.
  std::uint64_t final_call = 0;
  for (std::size_t i = 1; i < dry_points.size() && final_call == 0; ++i) {
    if (dry_points[i] == dry_points[i - 1]) final_call = i + 1;
  }
  ASSERT_NE(final_call, 0u);
  std::vector<std::vector<double>> points;
  auto objective = make(final_call, &points);
  auto r = optimizer.minimize(objective, std::vector<double>{0.5, 0.5}, box);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->final_gradient.has_value());
  EXPECT_EQ(r->parameters, dry_points[final_call - 1]);
  EXPECT_EQ(r->message, dry->message);
  EXPECT_FALSE(r->converged) << "nothing shows the point is a minimum";
}

// ---------------------------------------------------------------------------
// L-BFGS route: stop tests, counters, failures.

TEST(LbfgsbPlainRoute, StopTestsAndMessages) {
  // A start outside the box is clamped before anything is evaluated.
  {
    auto objective = shifted_square({0.5, 0.5});
    auto r = opt::LbfgsbOptimizer{}.minimize(objective, std::vector<double>{7.0, -3.0},
                                             opt::Bounds{{0.0, 1.0}, {0.0, 1.0}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(objective.evals.front(), (std::vector<double>{1.0, 0.0}));
    EXPECT_EQ(r->initial_nll, 0.5);
    EXPECT_EQ(r->message, "Solver converged");
    for (const auto& x : objective.evals) EXPECT_TRUE(inside(x, {{0.0, 1.0}, {0.0, 1.0}}));
  }
  // Gradient norm already below tol: no iteration.
  {
    auto objective = shifted_square({1.0, 2.0});
    auto r = opt::LbfgsbOptimizer{}.minimize(objective, std::vector<double>{1.0, 2.0 + 1e-8},
                                             opt::Bounds{{-5.0, 5.0}, {-5.0, 5.0}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->n_iter, 0u);
    EXPECT_EQ(r->message, "Solver converged");
    EXPECT_TRUE(r->converged);
    EXPECT_EQ(r->parameters, (std::vector<double>{1.0, 2.0 + 1e-8}));
    EXPECT_EQ(r->n_fev, 1u);
    EXPECT_EQ(r->n_gev, 1u);
  }
  // max_iter 0: the clamped start.
  {
    auto objective = shifted_square({1.0, 2.0});
    opt::LbfgsbOptimizer optimizer;
    optimizer.max_iter = 0;
    auto r = optimizer.minimize(objective, std::vector<double>{9.0, 0.0}, opt::Bounds{{-5.0, 5.0}, {-5.0, 5.0}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->message, "Maximum number of iterations reached");
    EXPECT_FALSE(r->converged);
    EXPECT_EQ(r->n_iter, 0u);
    EXPECT_EQ(r->parameters, (std::vector<double>{5.0, 0.0}));
    EXPECT_EQ(r->nll, 20.0);
    ASSERT_TRUE(r->final_gradient.has_value());
    EXPECT_EQ(*r->final_gradient, (std::vector<double>{8.0, -4.0}));
  }
  // tol 0: only the iteration limit or the line search ends the run.
  {
    auto objective = make_objective(kr::test::optimizer::rosenbrock, kr::test::optimizer::rosenbrock_grad);
    opt::LbfgsbOptimizer optimizer;
    optimizer.tol = 0.0;
    optimizer.max_iter = 200;
    auto r = optimizer.minimize(objective, std::vector<double>{-1.2, 1.0}, opt::Bounds{{-2.0, 2.0}, {-2.0, 2.0}});
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->converged);
    EXPECT_TRUE(r->message == "Maximum number of iterations reached" ||
                starts_with(r->message, "Line search terminated with: '"))
        << r->message;
    EXPECT_NEAR(r->parameters[0], 1.0, 1e-6);
  }
  // No parameters at all.
  {
    auto objective = constant_value(3.0);
    auto r = opt::LbfgsbOptimizer{}.minimize(objective, std::vector<double>{}, opt::Bounds{});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->message, "Solver converged");
    EXPECT_EQ(r->nll, 3.0);
    EXPECT_TRUE(r->parameters.empty());
  }
}

TEST(LbfgsbPlainRoute, CountersAreEveryCallTheIterationsMade) {
  auto objective = make_objective(kr::test::optimizer::beale, kr::test::optimizer::beale_grad);
  auto r = opt::LbfgsbOptimizer{}.minimize(objective, std::vector<double>{1.0, 1.0},
                                           opt::Bounds{{-4.5, 2.5}, {-4.5, 4.5}});
  ASSERT_TRUE(r.has_value());
  // Every value is counted, the start's once: the run starts from the value the minimiser
  // took there.
  EXPECT_EQ(r->n_fev, objective.n_eval);
  EXPECT_EQ(r->n_gev, objective.n_grad);
  EXPECT_GE(r->n_fev, r->n_iter + 1);
  EXPECT_EQ(r->initial_nll, kr::test::optimizer::beale(std::vector<double>{1.0, 1.0}));
  EXPECT_TRUE(r->converged);
  // NaN only when the gradient test ended the run; otherwise measured by the polish.
  if (!std::isnan(r->edm)) EXPECT_LT(r->edm, 1e-6);
}

TEST(LbfgsbPlainRoute, AFirstGuessOfTheInverseHessianIsTakenInTheRunsOwnScales) {
  // f = 0.5 (x - t)^T A (x - t) with A of condition 1e4 (a dense coupling on a spread
  // diagonal): from the identity the run learns the curvature over many iterations; handed
  // A^-1 it takes the Newton step at once and ends at t (the closed form) in one iteration.
  // The guess is of scaled coordinates: a run in other scales leaves it and runs as from
  // the identity.
  constexpr std::size_t n = 40;
  std::vector<double> a(n * n), inverse(n * n), t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = std::sin(1.7 * static_cast<double>(i));
  // A = D + u u^T, D = diag(d) with d from 1 to 1e4; A^-1 by Sherman-Morrison.
  std::vector<double> d(n), u(n);
  for (std::size_t i = 0; i < n; ++i) {
    d[i] = std::pow(1e4, static_cast<double>(i) / static_cast<double>(n - 1));
    u[i] = 0.5 + 0.3 * std::cos(static_cast<double>(i));
  }
  double uDu = 0.0;
  for (std::size_t i = 0; i < n; ++i) uDu += u[i] * u[i] / d[i];
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      a[c * n + r] = (r == c ? d[r] : 0.0) + u[r] * u[c];
      inverse[c * n + r] = (r == c ? 1.0 / d[r] : 0.0) - (u[r] / d[r]) * (u[c] / d[c]) / (1.0 + uDu);
    }
  }
  auto objective = FunctionObjective(
      [&](std::span<const double> x) -> kr::Result<double> {
        double f = 0.0;
        for (std::size_t r = 0; r < n; ++r)
          for (std::size_t c = 0; c < n; ++c) f += 0.5 * (x[r] - t[r]) * a[c * n + r] * (x[c] - t[c]);
        return f;
      },
      [&](std::span<const double> x) -> kr::Result<std::vector<double>> {
        std::vector<double> g(n, 0.0);
        for (std::size_t r = 0; r < n; ++r)
          for (std::size_t c = 0; c < n; ++c) g[r] += a[c * n + r] * (x[c] - t[c]);
        return g;
      });
  auto guess = std::make_shared<opt::InverseCurvature>();
  guess->scales.assign(n, 1.0);
  guess->apply = [&](std::span<double> v) {
    std::vector<double> out(n, 0.0);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t c = 0; c < n; ++c) out[r] += inverse[c * n + r] * v[c];
    std::copy(out.begin(), out.end(), v.begin());
  };
  const std::vector<double> x0(n, 0.0);
  const opt::Bounds box(n, {-10.0, 10.0});
  opt::LbfgsbOptimizer cold;
  cold.verdict = false;
  opt::LbfgsbOptimizer warm = cold;
  warm.curvature = guess;
  auto from_identity = cold.minimize(objective, x0, box);
  auto from_guess = warm.minimize(objective, x0, box);
  auto other_scales = warm.minimize(objective, x0, box, std::vector<double>(n, 2.0));
  auto identity_in_those = cold.minimize(objective, x0, box, std::vector<double>(n, 2.0));
  ASSERT_TRUE(from_identity && from_guess && other_scales && identity_in_those);
  EXPECT_GT(from_identity->n_iter, 20u);
  EXPECT_EQ(from_guess->n_iter, 1u);
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(from_guess->parameters[i], t[i], 1e-10) << i;
  EXPECT_LT(from_guess->nll, 1e-20);
  EXPECT_EQ(other_scales->n_iter, identity_in_those->n_iter);
  EXPECT_EQ(other_scales->parameters, identity_in_those->parameters);
}

TEST(LbfgsbPlainRoute, MemoryGrowsWithTheProblem) {
  struct Case {
    std::uint64_t m;
    std::size_t n;
    std::uint64_t memory;
  };
  for (const Case& c : {Case{0, 0, 10}, Case{0, 20, 10}, Case{0, 54, 10}, Case{0, 100, 20}, Case{0, 249, 49},
                        Case{0, 400, 50}, Case{0, 5000, 50}, Case{7, 400, 7}, Case{3, 2, 3}}) {
    EXPECT_EQ(opt::lbfgs_memory(c.m, c.n), c.memory) << c.m << " " << c.n;
  }
}

TEST(LbfgsbPlainRoute, FailuresInsideTheLineSearchEndTheRunWithoutError) {
  // The first L-BFGS step from (-1, 0) along -g = (4, 0) lands beyond x0 = 1.5, where the
  // objective refuses the point (an error, or +inf). The line search backs off to usable
  // steps and L-BFGS itself reaches (1, 0): its gradient test ends the run, so no Newton
  // polish runs (edm stays NaN). Where every point beyond the start is refused with an
  // error (limit -1), nothing shows the start is a minimum: the line search's message
  // stays and the run is not converged.
  struct Case {
    double limit;
    bool as_error;
    bool reaches_minimum;
  };
  for (const Case& c : {Case{1.5, true, true}, Case{1.5, false, true}, Case{-1.0, true, false},
                        Case{-1.0, false, false}}) {
    FunctionObjective objective(
        [c](std::span<const double> x) -> kr::Result<double> {
          if (x[0] > c.limit) {
            if (c.as_error) return kr::fail(kr::Error::computation("rate out of range"));
            return kInf;
          }
          return (x[0] - 1.0) * (x[0] - 1.0) + x[1] * x[1];
        },
        [](std::span<const double> x) -> kr::Result<std::vector<double>> {
          return std::vector<double>{2.0 * (x[0] - 1.0), 2.0 * x[1]};
        });
    auto r = opt::LbfgsbOptimizer{}.minimize(objective, std::vector<double>{-1.0, 0.0},
                                             opt::Bounds{{-5.0, 5.0}, {-5.0, 5.0}});
    ASSERT_TRUE(r.has_value());
    const std::string label = std::to_string(c.limit) + (c.as_error ? " error" : " inf");
    if (c.reaches_minimum) {
      EXPECT_EQ(r->message, "Solver converged") << label;
      EXPECT_TRUE(r->converged) << label;
      EXPECT_NEAR(r->parameters[0], 1.0, 1e-8) << label;
      EXPECT_TRUE(std::isnan(r->edm)) << label;
    } else if (c.as_error) {
      EXPECT_EQ(r->message, "Line search terminated with: 'Computation error: rate out of range'");
      EXPECT_FALSE(r->converged) << label;
      EXPECT_EQ(r->parameters, (std::vector<double>{-1.0, 0.0})) << label;
      EXPECT_EQ(r->nll, 4.0) << label;
    } else {
      // +inf beyond the start is a wall: the start is the lowest point of the function,
      // higher on both sides along x0 and flat in gradient along x1.
      EXPECT_EQ(r->message, "Solver converged") << label;
      EXPECT_TRUE(r->converged) << label;
      EXPECT_EQ(r->parameters, (std::vector<double>{-1.0, 0.0})) << label;
    }
  }
}

TEST(LbfgsbPlainRoute, FailuresOutsideTheLineSearchAreErrors) {
  const opt::Bounds box = {{-5.0, 5.0}, {-5.0, 5.0}};
  const std::vector<double> start = {1.0, 1.0};
  // The start value: the objective's error, unchanged.
  {
    FunctionObjective objective(
        [](std::span<const double>) -> kr::Result<double> { return kr::fail(kr::Error::validation("bad input")); },
        nullptr);
    auto r = opt::LbfgsbOptimizer{}.minimize(objective, start, box);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Validation error: bad input");
  }
  // The gradient at the start, taken before the first iteration.
  {
    FunctionObjective objective([](std::span<const double>) -> kr::Result<double> { return 1.0; },
                                [](std::span<const double>) -> kr::Result<std::vector<double>> {
                                  return kr::fail(kr::Error::computation("tape overflow"));
                                });
    auto r = opt::LbfgsbOptimizer{}.minimize(objective, start, box);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), kr::ErrorKind::Validation);
    EXPECT_EQ(r.error().display(), "Validation error: Optimization failed: Computation error: tape overflow");
  }
  // NaN everywhere: no best point.
  {
    auto objective = constant_value(kNaN);
    auto r = opt::LbfgsbOptimizer{}.minimize(objective, start, box);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Validation error: No best parameters found");
  }
}

// ---------------------------------------------------------------------------
// Refused input.

TEST(LbfgsbValidation, RefusesMismatchedLengthsBadBoundsAndBadTolerance) {
  struct Case {
    std::vector<double> x0;
    opt::Bounds bounds;
    double tol;
    bool smooth;
    std::string message;
  };
  const std::string tol_message =
      "Validation error: Invalid optimizer configuration (tol): Invalid parameter: \"`L-BFGS`: gradient tolerance "
      "must be >= 0.\"";
  const std::vector<Case> cases = {
      {{1.0, 2.0}, {{0.0, 1.0}, {0.0, 1.0}, {0.0, 1.0}}, 1e-6, false,
       "Validation error: Parameter and bounds length mismatch: 2 != 3"},
      {{1.0}, {}, 1e-6, false, "Validation error: Parameter and bounds length mismatch: 1 != 0"},
      {{1.0}, {{5.0, 1.0}}, 1e-6, false,
       "Validation error: Parameter bounds must satisfy lo <= hi without NaN, got (5.0, 1.0) for parameter 0"},
      {{1.0, 1.0}, {{0.0, 2.0}, {kNaN, 1.0}}, 1e-6, false,
       "Validation error: Parameter bounds must satisfy lo <= hi without NaN, got (NaN, 1.0) for parameter 1"},
      {{1.0, 1.0}, {{0.0, 2.0}, {0.0, kNaN}}, 1e-6, true,
       "Validation error: Parameter bounds must satisfy lo <= hi without NaN, got (0.0, NaN) for parameter 1"},
      {{1.0, 1.0}, {{0.0, 2.0}, {kInf, -kInf}}, 1e-6, false,
       "Validation error: Parameter bounds must satisfy lo <= hi without NaN, got (inf, -inf) for parameter 1"},
      {{1.0, 1.0}, {{0.0, 2.0}, {0.0, 2.0}}, -1e-6, false, tol_message},
      {{1.0, 1.0}, {{0.0, 2.0}, {0.0, 2.0}}, -1e-6, true, tol_message},
      {{1.0, 1.0}, {{0.0, 2.0}, {0.0, 2.0}}, kNaN, false, tol_message},
      {{1.0}, {{0.0, kInf}}, -1.0, false, tol_message},
      {{1.0, 1.0, 1.0}, {{0.0, 2.0}, {1.0, 1.0}, {0.0, kInf}}, -1.0, false, tol_message},
  };
  for (const auto& c : cases) {
    auto objective = shifted_square(std::vector<double>(c.x0.size(), 0.5));
    opt::LbfgsbOptimizer optimizer;
    optimizer.tol = c.tol;
    optimizer.smooth_bounds = c.smooth;
    auto r = optimizer.minimize(objective, c.x0, c.bounds);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().display(), c.message);
    EXPECT_EQ(objective.n_eval, 0u) << "nothing is evaluated before the checks: " << c.message;
  }
}

// ---------------------------------------------------------------------------
// The verdict: a run that says converged is at a minimum, also on stiff problems.

namespace {

// 0.5 (x - c)^T A (x - c) with A = S^-1 R S^-1: widths s_i, correlations R_ij = rho^|i-j|.
struct Quadratic {
  std::vector<double> widths;
  std::vector<double> centre;
  double rho;

  double a(std::size_t i, std::size_t j) const {
    return std::pow(rho, std::fabs(static_cast<double>(i) - static_cast<double>(j))) / (widths[i] * widths[j]);
  }
  std::vector<double> grad(std::span<const double> x) const {
    std::vector<double> g(x.size(), 0.0);
    for (std::size_t i = 0; i < x.size(); ++i)
      for (std::size_t j = 0; j < x.size(); ++j) g[i] += a(i, j) * (x[j] - centre[j]);
    return g;
  }
  double value(std::span<const double> x) const {
    const auto g = grad(x);
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) s += 0.5 * g[i] * (x[i] - centre[i]);
    return s;
  }
  FunctionObjective objective() const {
    return FunctionObjective([q = *this](std::span<const double> x) -> kr::Result<double> { return q.value(x); },
                             [q = *this](std::span<const double> x) -> kr::Result<std::vector<double>> {
                               return q.grad(x);
                             });
  }
  // g_F^T A_FF^-1 g_F over the parameters not held at a bound, by Gaussian elimination.
  double edm(std::span<const double> x, const opt::Bounds& box) const {
    const auto g = grad(x);
    std::vector<std::size_t> f;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const bool held = (x[i] <= box[i].first && g[i] > 0.0) || (x[i] >= box[i].second && g[i] < 0.0);
      if (!held) f.push_back(i);
    }
    const std::size_t m = f.size();
    std::vector<std::vector<double>> w(m, std::vector<double>(m + 1));
    for (std::size_t r = 0; r < m; ++r) {
      for (std::size_t c = 0; c < m; ++c) w[r][c] = a(f[r], f[c]);
      w[r][m] = g[f[r]];
    }
    for (std::size_t k = 0; k < m; ++k) {
      for (std::size_t r = k + 1; r < m; ++r) {
        const double t = w[r][k] / w[k][k];
        for (std::size_t c = k; c <= m; ++c) w[r][c] -= t * w[k][c];
      }
    }
    std::vector<double> y(m);
    for (std::size_t k = m; k-- > 0;) {
      double s = w[k][m];
      for (std::size_t c = k + 1; c < m; ++c) s -= w[k][c] * y[c];
      y[k] = s / w[k][k];
    }
    double e = 0.0;
    for (std::size_t k = 0; k < m; ++k) e += g[f[k]] * y[k];
    return e;
  }
};

struct QuadraticCase {
  const char* name;
  Quadratic q;
  opt::Bounds box;
  std::vector<double> start;
};

// Minimises a case from its start, its widths as the scales or none, and checks that the
// run converged inside the box at the minimum (edm by the true Hessian below 1e-6) without
// evaluating outside it; returns the run's gradient count.
std::uint64_t run_to_the_minimum(const QuadraticCase& c, bool with_scales, bool smooth) {
  auto objective = c.q.objective();
  opt::LbfgsbOptimizer optimizer;
  optimizer.smooth_bounds = smooth;
  const std::vector<double> scales = with_scales ? c.q.widths : std::vector<double>{};
  auto r = optimizer.minimize(objective, c.start, c.box, scales);
  const std::string label = std::string(c.name) + (with_scales ? " scaled" : "") + (smooth ? " smooth" : "");
  EXPECT_TRUE(r.has_value()) << label;
  if (!r) return 0;
  EXPECT_TRUE(r->converged) << label << ": " << r->message;
  EXPECT_TRUE(inside(r->parameters, c.box)) << label;
  EXPECT_LT(c.q.edm(r->parameters, c.box), 1e-6) << label;
  if (!std::isnan(r->edm)) {
    EXPECT_LT(r->edm, 1e-6) << label;
  }
  for (const auto& x : objective.evals) EXPECT_TRUE(inside(x, c.box)) << label;
  return r->n_gev;
}

}  // namespace

TEST(LbfgsbVerdict, StiffProblemsReachTheMinimumWithOrWithoutScales) {
  // Widths from 1e-5 to 1e2 side by side, correlated: the condition number reaches 1e14.
  // Without scales the Newton check finishes what L-BFGS leaves; with them L-BFGS itself
  // gets there. Either way the verdict is the true distance to the minimum.
  const std::vector<QuadraticCase> cases = {
      {"widths 1, 1e-5", {{1.0, 1e-5}, {0.3, 1.0 + 2e-5}, 0.0}, {{-5.0, 5.0}, {0.0, 10.0}}, {0.0, 1.0}},
      {"correlated 1e-5..1e2",
       {{1.0, 1e-5, 1e-3, 1e2}, {0.3, 1.0 + 2e-5, 0.999, 250.0}, 0.8},
       {{-5.0, 5.0}, {0.0, 10.0}, {0.0, 10.0}, {0.0, 1e4}},
       {0.0, 1.0, 1.0, 1.0}},
      {"minimum beyond a bound",
       {{1.0, 1e-4, 1e-2}, {-6.0, 1.0 + 3e-4, 2.0}, 0.5},
       {{-5.0, 5.0}, {0.0, 10.0}, {0.0, 10.0}},
       {0.0, 1.0, 1.0}},
      {"start on the bounds",
       {{1.0, 1e-4, 1e-2}, {0.5, 1.0 - 3e-4, 2.0}, 0.5},
       {{-5.0, 5.0}, {1e-10, 10.0}, {0.0, 10.0}},
       {5.0, 1e-10, 0.0}},
  };
  for (const auto& c : cases) {
    for (bool with_scales : {false, true}) {
      for (bool smooth : {false, true}) run_to_the_minimum(c, with_scales, smooth);
    }
  }
}

TEST(LbfgsbVerdict, NoConvergedRunAwayFromAMinimum) {
  // Random correlated quadratics with widths over six decades, random boxes and starts,
  // every route: a run may stop short, but it may not say converged there.
  std::uint64_t state = 12345;
  auto uniform = [&state]() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  int converged = 0;
  int runs = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n = 2 + trial % 4;
    Quadratic q{{}, {}, 0.9 * uniform()};
    opt::Bounds box;
    std::vector<double> start;
    for (std::size_t i = 0; i < n; ++i) {
      q.widths.push_back(std::pow(10.0, -5.0 + 6.0 * uniform()));
      q.centre.push_back(-2.0 + 4.0 * uniform());
      const double lo = -3.0 + 2.0 * uniform();
      box.push_back({lo, lo + 4.0 * uniform() + 1e-3});
      start.push_back(box.back().first + (box.back().second - box.back().first) * uniform());
    }
    for (bool smooth : {false, true}) {
      for (bool with_scales : {false, true}) {
        auto objective = q.objective();
        opt::LbfgsbOptimizer optimizer;
        optimizer.smooth_bounds = smooth;
        optimizer.max_iter = 200;
        auto r = optimizer.minimize(objective, start, box, with_scales ? q.widths : std::vector<double>{});
        ASSERT_TRUE(r.has_value());
        ++runs;
        if (!r->converged) continue;
        ++converged;
        EXPECT_LT(q.edm(r->parameters, box), 1e-5) << "trial " << trial << " " << r->message;
      }
    }
  }
  EXPECT_GT(converged, runs * 9 / 10);
}

TEST(LbfgsbVerdict, SmoothBoundsRouteTakesTheScalesThroughItsMaps) {
  // An event yield of width 1e3 near 1e6 in [0, 1e8] beside a slope of width 3e-4 in
  // [-3, 3]: in unit steps of the unbounded coordinates the first step throws both to their
  // bounds; with the widths carried through the maps' slopes the run walks straight in.
  const std::vector<QuadraticCase> cases = {
      {"yield and slope", {{1e3, 3e-4}, {1e6, -0.2}, 0.0}, {{0.0, 1e8}, {-3.0, 3.0}}, {9e5, -0.15}},
      {"yield above, slope below", {{1e3, 3e-4}, {1e6, -0.2}, 0.0}, {{0.0, 1e8}, {-3.0, 3.0}}, {1.1e6, -0.3}},
  };
  for (const auto& c : cases) {
    std::uint64_t unscaled_gev = 0;
    for (bool with_scales : {false, true}) {
      const std::uint64_t n_gev = run_to_the_minimum(c, with_scales, /*smooth=*/true);
      if (!with_scales) {
        unscaled_gev = n_gev;
      } else {
        EXPECT_LT(3 * n_gev, 2 * unscaled_gev) << c.name;
      }
    }
  }
}
