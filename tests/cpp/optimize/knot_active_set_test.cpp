// Knots in the bounded minimiser's active set: piecewise-quadratic objectives whose slope
// jumps at 0 along every parameter, checked against their optimality conditions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "optimize/lbfgsb_optimizer.hpp"
#include "optimize/optimizer_problems.hpp"

namespace opt = kr::optimize;
using kr::test::optimizer::FunctionObjective;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// f(x) = 1/2 x^T A x - b^T x + sum_i (p_i max(x_i, 0) + q_i max(-x_i, 0)), A tridiagonal
// (2 on the diagonal, -0.95 beside it: strongly coupled). With p, q >= 0 the kinks are
// valleys and f is convex; with negative p, q they are ridges. The gradient at x_i = 0
// takes the right piece, as a piecewise interpolation's code does.
struct Piecewise {
  std::vector<double> b, p, q;

  std::vector<double> smooth_gradient(std::span<const double> x) const {
    const std::size_t n = x.size();
    std::vector<double> r(n);
    for (std::size_t i = 0; i < n; ++i) {
      r[i] = 2.0 * x[i] - b[i];
      if (i > 0) r[i] -= 0.95 * x[i - 1];
      if (i + 1 < n) r[i] -= 0.95 * x[i + 1];
    }
    return r;
  }

  FunctionObjective objective() const {
    return FunctionObjective(
        [this](std::span<const double> x) -> kr::Result<double> {
          const std::vector<double> r = smooth_gradient(x);
          double f = 0.0;
          for (std::size_t i = 0; i < x.size(); ++i) {
            f += 0.5 * x[i] * (r[i] - b[i]) + p[i] * std::fmax(x[i], 0.0) + q[i] * std::fmax(-x[i], 0.0);
          }
          return f;
        },
        [this](std::span<const double> x) -> kr::Result<std::vector<double>> {
          std::vector<double> g = smooth_gradient(x);
          for (std::size_t i = 0; i < x.size(); ++i) g[i] += x[i] >= 0.0 ? p[i] : -q[i];
          return g;
        });
  }

  std::vector<opt::Knot> knots() const {
    std::vector<opt::Knot> out;
    for (std::size_t i = 0; i < b.size(); ++i) out.push_back({i, 0.0});
    return out;
  }
};

// Twelve coupled parameters with asymmetric valleys at 0: the minimum has some of them on
// their knot and the others on either side.
Piecewise valleys() {
  Piecewise f;
  f.b = {1.5, -0.2, 0.3, 2.0, -1.8, 0.05, 0.9, -0.6, 0.0, 1.2, -2.5, 0.4};
  f.p = {0.4, 0.8, 0.6, 0.3, 0.2, 0.9, 1.5, 0.1, 0.3, 0.7, 0.2, 1.0};
  f.q = {0.7, 0.3, 0.9, 0.5, 0.4, 0.6, 0.2, 1.1, 0.5, 0.3, 0.6, 0.8};
  return f;
}

// Subgradient conditions of the convex objective at x: 0 lies in r_i + [-q_i, p_i] on a knot,
// r_i + p_i = 0 right of it, r_i - q_i = 0 left of it (r the smooth part's gradient). The
// parameters on their knots are returned.
std::vector<std::size_t> expect_subgradient_conditions(const Piecewise& f, const std::vector<double>& x) {
  const std::vector<double> grad = f.smooth_gradient(x);
  std::vector<std::size_t> on_knot;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] == 0.0) {
      on_knot.push_back(i);
      EXPECT_GE(grad[i], -f.p[i] - 1e-9) << i;
      EXPECT_LE(grad[i], f.q[i] + 1e-9) << i;
    } else {
      EXPECT_NEAR(grad[i] + (x[i] > 0.0 ? f.p[i] : -f.q[i]), 0.0, 1e-6) << i;
    }
  }
  return on_knot;
}

}  // namespace

TEST(KnotActiveSet, MinimumWithParametersOnTheirKnotsMeetsItsOptimalityConditions) {
  const Piecewise f = valleys();
  const FunctionObjective objective = f.objective();
  const std::size_t n = f.b.size();
  const opt::Bounds box(n, {-5.0, 5.0});
  const std::vector<double> start(n, 0.0);
  const std::vector<opt::Knot> knots = f.knots();
  opt::LbfgsbOptimizer minimiser;

  auto r = minimiser.minimize(objective, start, box, {}, knots);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->converged) << r->message;
  EXPECT_LT(r->edm, 1e-6);
  const std::vector<std::size_t> on_knot = expect_subgradient_conditions(f, r->parameters);
  EXPECT_GE(on_knot.size(), 3u);
  EXPECT_LT(on_knot.size(), n);
  EXPECT_EQ(r->at_knots, on_knot);

  // Told nothing of the knots, the same run stops beside them and says so.
  auto blind = minimiser.minimize(objective, start, box);
  ASSERT_TRUE(blind.has_value());
  EXPECT_FALSE(blind->converged && blind->nll <= r->nll + 1e-12) << blind->message;
}

TEST(KnotActiveSet, RidgeIsLeftForTheLowerSide) {
  // Ridges at 0 along x0 (slopes -0.5 right, +1.5 left: the far side is lower) and along x3;
  // from 0 the steeper side is taken, and the minimum beside the other ridge is found too.
  Piecewise f;
  f.b = {0.0, 0.3, -0.2, 0.0};
  f.p = {-0.5, 0.2, 0.2, -1.0};
  f.q = {-1.5, 0.2, 0.2, -0.4};
  const FunctionObjective objective = f.objective();
  const opt::Bounds box(4, {-kInf, kInf});
  const std::vector<double> start{0.3, 0.0, 0.0, 0.0};
  const std::vector<opt::Knot> knots = f.knots();
  auto r = opt::LbfgsbOptimizer{}.minimize(objective, start, box, {}, knots);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->converged) << r->message;
  EXPECT_LT(r->parameters[0], 0.0);
  // Every combination of sides is a smooth convex problem: the best of them, by the
  // stationarity of each piece, is no lower than the result.
  double best = kInf;
  for (int signs = 0; signs < 16; ++signs) {
    opt::Bounds side(4);
    for (int i = 0; i < 4; ++i) side[i] = (signs >> i) & 1 ? opt::Bound{0.0, kInf} : opt::Bound{-kInf, 0.0};
    auto piece = opt::LbfgsbOptimizer{}.minimize(objective, std::vector<double>(4, 0.0), side);
    ASSERT_TRUE(piece.has_value());
    best = std::fmin(best, piece->nll);
  }
  EXPECT_LE(r->nll, best + 1e-10);
}

TEST(KnotActiveSet, BasinFarBeyondTheKnotIsFound) {
  // A knot at x0 = 0 parts two basins: (x0 - 4)^2 on the right, (x0 + 4)^2 - 1 on the left,
  // with x1 following 0.3 x0. From x0 = 3 the run settles at x0 = 4, four scales from the
  // knot; moving x0 alone to the left basin raises the value (x1 held at 1.2), and only with
  // x1 following does the left basin end lower. The mirror of a point within three scales
  // of its knot never looked there (converged at 0 against -1).
  FunctionObjective objective(
      [](std::span<const double> x) -> kr::Result<double> {
        const double side = x[0] >= 0.0 ? (x[0] - 4.0) * (x[0] - 4.0) : (x[0] + 4.0) * (x[0] + 4.0) - 1.0;
        return side + (x[1] - 0.3 * x[0]) * (x[1] - 0.3 * x[0]);
      },
      [](std::span<const double> x) -> kr::Result<std::vector<double>> {
        const double d = x[1] - 0.3 * x[0];
        const double side = x[0] >= 0.0 ? 2.0 * (x[0] - 4.0) : 2.0 * (x[0] + 4.0);
        return std::vector<double>{side - 0.6 * d, 2.0 * d};
      });
  const opt::Bounds box{{-10.0, 10.0}, {-10.0, 10.0}};
  const std::vector<opt::Knot> knots{{0, 0.0}};
  auto r = opt::LbfgsbOptimizer{}.minimize(objective, std::vector<double>{3.0, 0.0}, box, {}, knots);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->converged) << r->message;
  EXPECT_NEAR(r->nll, -1.0, 1e-10);
  EXPECT_NEAR(r->parameters[0], -4.0, 1e-5);
  EXPECT_NEAR(r->parameters[1], -1.2, 1e-5);
}

TEST(KnotActiveSet, ParameterRestingOnItsKnotStaysThereWhileAMoveIsPriced) {
  // The basins of BasinFarBeyondTheKnotIsFound, with a third parameter held on its knot by a
  // slope of 5 on either side and coupled to x1: at the right basin's minimum (0 at x0 = 4,
  // x1 = 1.2, x2 = 0) the move of x0 to the left basin gains once x1 follows (-1 at x0 = -4,
  // x1 = -1.2, x2 = 0). Its price, one Newton step of the others from the Hessian there, took
  // x2 as free, stepped it by its one-sided slope far across its knot and priced the move
  // above the minimum: the fit stayed in the right basin.
  auto side = [](double x0) { return x0 >= 0.0 ? (x0 - 4.0) * (x0 - 4.0) : (x0 + 4.0) * (x0 + 4.0) - 1.0; };
  FunctionObjective objective(
      [&](std::span<const double> x) -> kr::Result<double> {
        const double d = x[1] - 0.3 * x[0] - 0.5 * x[2];
        return side(x[0]) + d * d + 5.0 * std::fabs(x[2]) + 0.5 * x[2] * x[2];
      },
      [](std::span<const double> x) -> kr::Result<std::vector<double>> {
        const double d = x[1] - 0.3 * x[0] - 0.5 * x[2];
        const double s0 = x[0] >= 0.0 ? 2.0 * (x[0] - 4.0) : 2.0 * (x[0] + 4.0);
        return std::vector<double>{s0 - 0.6 * d, 2.0 * d, -d + (x[2] >= 0.0 ? 5.0 : -5.0) + x[2]};
      });
  const opt::Bounds box{{-10.0, 10.0}, {-10.0, 10.0}, {-10.0, 10.0}};
  const std::vector<opt::Knot> knots{{0, 0.0}, {2, 0.0}};
  auto r = opt::LbfgsbOptimizer{}.minimize(objective, std::vector<double>{3.0, 0.0, 0.0}, box, {}, knots);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->converged) << r->message;
  EXPECT_NEAR(r->nll, -1.0, 1e-10);
  EXPECT_NEAR(r->parameters[0], -4.0, 1e-5);
  EXPECT_NEAR(r->parameters[1], -1.2, 1e-5);
  EXPECT_EQ(r->parameters[2], 0.0);
}

TEST(KnotActiveSet, KnotsOnBoundsOrOfSmoothObjectivesChangeNothing) {
  // A smooth objective with knots named along its path, and one on a bound: the run is the
  // run without knots, evaluation for evaluation.
  auto make = [] {
    return FunctionObjective(
        [](std::span<const double> x) -> kr::Result<double> {
          return (x[0] - 1.0) * (x[0] - 1.0) + 3.0 * (x[1] + 0.5) * (x[1] + 0.5) + x[0] * x[1];
        },
        [](std::span<const double> x) -> kr::Result<std::vector<double>> {
          return std::vector<double>{2.0 * (x[0] - 1.0) + x[1], 6.0 * (x[1] + 0.5) + x[0]};
        });
  };
  const opt::Bounds box{{-2.0, 3.0}, {-1.0, 1.0}};
  const std::vector<double> start{0.5, 0.5};
  const FunctionObjective plain = make();
  auto without = opt::LbfgsbOptimizer{}.minimize(plain, start, box);
  ASSERT_TRUE(without.has_value());
  const FunctionObjective on_bound = make();
  const std::vector<opt::Knot> bound_knot{{1, -1.0}, {0, 3.0}};
  auto with_bound_knot = opt::LbfgsbOptimizer{}.minimize(on_bound, start, box, {}, bound_knot);
  ASSERT_TRUE(with_bound_knot.has_value());
  EXPECT_EQ(with_bound_knot->parameters, without->parameters);
  EXPECT_EQ(on_bound.evals, plain.evals);

  const FunctionObjective crossed = make();
  const std::vector<opt::Knot> on_path{{0, 0.75}, {1, 0.0}};
  auto with_knots = opt::LbfgsbOptimizer{}.minimize(crossed, start, box, {}, on_path);
  ASSERT_TRUE(with_knots.has_value());
  EXPECT_TRUE(with_knots->converged);
  EXPECT_TRUE(with_knots->at_knots.empty());
  EXPECT_NEAR(with_knots->parameters[0], without->parameters[0], 1e-7);
  EXPECT_NEAR(with_knots->parameters[1], without->parameters[1], 1e-7);
}

TEST(KnotActiveSet, RunThatCrossesManyKinksLeavesTheRoundsTheirShareOfTheBudget) {
  // Four hundred coupled parameters with valleys at 0: a run told of no holds crosses the
  // kinks back and forth and used every iteration of a budget of 150 in its first run, so
  // that the active set never held a parameter and the fit ended unconverged at its cap.
  // Runs of a share of the budget leave rounds to hold the parameters it crosses.
  Piecewise f;
  std::uint64_t state = 12345;
  auto uniform = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  const std::size_t n = 400;
  for (std::size_t i = 0; i < n; ++i) {
    f.b.push_back(4.0 * uniform() - 2.0);
    f.p.push_back(1.5 * uniform());
    f.q.push_back(1.5 * uniform());
  }
  const FunctionObjective objective = f.objective();
  const opt::Bounds box(n, {-5.0, 5.0});
  const std::vector<double> start(n, 0.5);
  opt::LbfgsbOptimizer minimiser;
  minimiser.max_iter = 150;
  auto r = minimiser.minimize(objective, start, box, {}, f.knots());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->converged) << r->message;
  EXPECT_LE(r->n_iter, minimiser.max_iter);
  const std::vector<std::size_t> on_knot = expect_subgradient_conditions(f, r->parameters);
  EXPECT_GE(on_knot.size(), 10u);
}
