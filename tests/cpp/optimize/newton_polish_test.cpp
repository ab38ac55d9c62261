// The Newton polish on large problems: the arrow-shaped systems that large binned models
// give (factored in block order) and dense ones of the same size, against Eigen's dense
// solution of the same Newton and KKT systems, with the Hessian read from a dense matrix or
// handed over in the arrow shape by the objective.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "optimize/held_hessian.hpp"
#include "optimize/lbfgs.hpp"
#include "optimize/lbfgsb_optimizer.hpp"
#include "optimize/newton_polish.hpp"
#include "optimize/valley_problems.hpp"
#include "platform/cancel.hpp"

namespace {

using kr::optimize::Bound;

constexpr double kInf = std::numeric_limits<double>::infinity();

// f(x) = 0.5 d^T A d + (w / 4) sum d_i^4 with d = x - c: gradient A d + w d^3, Hessian
// A + 3 w diag(d^2), minimum at c. With `stored_locals` > 0 it also hands its Hessian in
// the arrow shape (pairs of locals, the parameters from stored_locals on global), as
// large binned models do, and counts which form the polish asked for.
class QuarticBowl final : public kr::optimize::ObjectiveFunction {
 public:
  QuarticBowl(Eigen::MatrixXd a, Eigen::VectorXd c, double w, Eigen::Index stored_locals = 0)
      : a_(std::move(a)), c_(std::move(c)), w_(w), stored_locals_(stored_locals) {}

  kr::Result<double> eval(std::span<const double> x) const override {
    const Eigen::VectorXd d = shift(x);
    return 0.5 * d.dot(a_ * d) + 0.25 * w_ * d.array().pow(4).sum();
  }
  kr::Result<std::vector<double>> gradient(std::span<const double> x) const override {
    const Eigen::VectorXd d = shift(x);
    const Eigen::VectorXd g = a_ * d + w_ * d.array().cube().matrix();
    return std::vector<double>(g.data(), g.data() + g.size());
  }
  std::optional<std::vector<double>> exact_hessian(std::span<const double> x) const override {
    ++dense_calls;
    const Eigen::MatrixXd h = hessian(x);
    return std::vector<double>(h.data(), h.data() + h.size());
  }
  std::optional<kr::core::ArrowMatrix> arrow_hessian(std::span<const double> x) const override {
    if (stored_locals_ == 0) return std::nullopt;
    ++arrow_calls;
    const Eigen::MatrixXd h = hessian(x);
    const auto n = static_cast<std::size_t>(h.rows());
    const auto locals = static_cast<std::size_t>(stored_locals_);
    std::vector<std::size_t> globals;
    for (std::size_t i = locals; i < n; ++i) globals.push_back(i);
    std::vector<std::vector<std::size_t>> blocks;
    for (std::size_t i = 0; i < locals; i += 2) blocks.push_back(i + 1 < locals ? std::vector<std::size_t>{i, i + 1}
                                                                                : std::vector<std::size_t>{i});
    auto m = kr::core::ArrowMatrix::with_shape(n, globals, blocks);
    if (!m) return std::nullopt;
    for (std::size_t c = 0; c < n; ++c)
      for (std::size_t r = 0; r < n; ++r)
        if (double* e = m->entry(r, c)) *e = h(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
    return m;
  }

  mutable int dense_calls = 0;
  mutable int arrow_calls = 0;

 private:
  Eigen::MatrixXd hessian(std::span<const double> x) const {
    const Eigen::VectorXd d = shift(x);
    Eigen::MatrixXd h = a_;
    h.diagonal() += 3.0 * w_ * d.array().square().matrix();
    return h;
  }
  Eigen::VectorXd shift(std::span<const double> x) const {
    return Eigen::Map<const Eigen::VectorXd>(x.data(), static_cast<Eigen::Index>(x.size())) - c_;
  }
  Eigen::MatrixXd a_;
  Eigen::VectorXd c_;
  double w_;
  Eigen::Index stored_locals_;
};

// Positive definite A of order locals + globals: per-bin pairs coupled to each other and to
// every global parameter (the arrow shape), or every entry non-zero (`dense`).
Eigen::MatrixXd bowl_matrix(Eigen::Index locals, Eigen::Index globals, bool dense) {
  const Eigen::Index n = locals + globals;
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, n);
  auto set = [&](Eigen::Index r, Eigen::Index c, double v) { a(r, c) = a(c, r) = v; };
  for (Eigen::Index i = 0; i < locals; ++i) {
    set(i, i, 4.0 + std::sin(0.7 * static_cast<double>(i)));
    if (i % 2 == 1) set(i, i - 1, 0.5 * std::cos(1.3 * static_cast<double>(i)));
    for (Eigen::Index g = 0; g < globals; ++g) set(i, locals + g, 0.05 * std::sin(0.3 * static_cast<double>(i + 7 * g)));
  }
  for (Eigen::Index g = 0; g < globals; ++g) {
    set(locals + g, locals + g, 0.1 * static_cast<double>(locals) + 3.0 + static_cast<double>(g));
    for (Eigen::Index k = 0; k < g; ++k) set(locals + g, locals + k, 0.2);
  }
  if (dense) {
    for (Eigen::Index c = 0; c < n; ++c)
      for (Eigen::Index r = 0; r < c; ++r) set(r, c, a(r, c) + 1e-4 * std::cos(static_cast<double>(r + 3 * c)));
  }
  return a;
}

struct Case {
  std::string name;
  Eigen::Index locals;
  Eigen::Index globals;
  bool dense;
  bool stored = false;  // the objective hands the arrow shape itself
};

// The form of the Hessian the polish took: the stored arrow exactly when it was offered.
void expect_hessian_form(const QuarticBowl& bowl, const Case& k) {
  if (k.stored) {
    EXPECT_GT(bowl.arrow_calls, 0) << k.name;
    EXPECT_EQ(bowl.dense_calls, 0) << k.name;
  } else {
    EXPECT_GT(bowl.dense_calls, 0) << k.name;
  }
}

// The dense bowl of order 8 that the runs from a held start go down (minimum c, no bounds,
// unit scales), from x0 = c + amplitude cos(i).
struct HeldBowl {
  Eigen::MatrixXd a;
  Eigen::VectorXd c;
  std::vector<Bound> bounds;
  std::vector<double> scales, x0;
};
HeldBowl held_bowl(double amplitude) {
  HeldBowl b;
  b.a = bowl_matrix(6, 2, true);
  const Eigen::Index n = b.a.rows();
  b.c = Eigen::VectorXd::LinSpaced(n, -1.0, 1.0);
  b.bounds.assign(static_cast<std::size_t>(n), {-kInf, kInf});
  b.scales.assign(static_cast<std::size_t>(n), 1.0);
  b.x0.resize(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) b.x0[static_cast<std::size_t>(i)] = b.c(i) + amplitude * std::cos(static_cast<double>(i));
  return b;
}

}  // namespace

TEST(NewtonPolishLarge, NewtonStepSolvesTheSystemOfEveryShape) {
  // A quadratic: from any start one full Newton step lands on the minimum, so the point
  // after the polish shows the solve. Parameter 5 is held on a bound its gradient pushes
  // out of: the minimum is then the KKT point, x_F = c_F - A_FF^-1 A_F5 (x_5 - c_5), and
  // the free set is a sub-matrix of the arrow.
  for (const Case& k : {Case{"arrow", 400, 12, false}, Case{"arrow without globals", 300, 0, false},
                        Case{"dense", 300, 8, true}, Case{"small", 40, 4, false},
                        Case{"stored arrow", 400, 12, false, true}, Case{"stored arrow without globals", 300, 0, false, true}}) {
    const Eigen::MatrixXd a = bowl_matrix(k.locals, k.globals, k.dense);
    const Eigen::Index n = a.rows();
    Eigen::VectorXd c(n);
    for (Eigen::Index i = 0; i < n; ++i) c(i) = 0.5 + 0.25 * std::sin(static_cast<double>(i));
    const QuarticBowl bowl(a, c, 0.0, k.stored ? k.locals : 0);
    std::vector<Bound> bounds(static_cast<std::size_t>(n), {-kInf, kInf});
    bounds[5].second = c(5) - 0.1;
    std::vector<double> x0(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) x0[static_cast<std::size_t>(i)] = c(i) + 0.02 * std::cos(static_cast<double>(3 * i));
    x0[5] = bounds[5].second;
    // Scales of several sizes (powers of two, as the minimiser gives them).
    std::vector<double> scales(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < scales.size(); ++i) scales[i] = std::ldexp(1.0, static_cast<int>(i % 5) - 2);
    const double f0 = *bowl.eval(x0);
    auto out = kr::optimize::newton_polish(bowl, x0, f0, {}, bounds, scales, kr::optimize::PolishSettings{});
    ASSERT_TRUE(out.has_value()) << k.name;
    EXPECT_TRUE(out->converged) << k.name;
    EXPECT_LT(out->edm, 1e-6) << k.name;

    std::vector<Eigen::Index> free;
    for (Eigen::Index i = 0; i < n; ++i)
      if (i != 5) free.push_back(i);
    Eigen::MatrixXd aff(static_cast<Eigen::Index>(free.size()), static_cast<Eigen::Index>(free.size()));
    Eigen::VectorXd rhs(static_cast<Eigen::Index>(free.size()));
    for (std::size_t q = 0; q < free.size(); ++q) {
      rhs(static_cast<Eigen::Index>(q)) = -a(free[q], 5) * (x0[5] - c(5));
      for (std::size_t r = 0; r < free.size(); ++r) aff(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(q)) = a(free[r], free[q]);
    }
    const Eigen::VectorXd d = aff.llt().solve(rhs);
    EXPECT_EQ(out->x[5], x0[5]) << k.name;
    double worst = 0.0;
    for (std::size_t q = 0; q < free.size(); ++q) {
      worst = std::fmax(worst, std::fabs(out->x[static_cast<std::size_t>(free[q])] - (c(free[q]) + d(static_cast<Eigen::Index>(q)))));
    }
    EXPECT_LT(worst, 1e-12) << k.name;
    expect_hessian_form(bowl, k);
  }
}

TEST(NewtonPolishLarge, CurvedProblemsConvergeToTheMinimum) {
  // Not a quadratic: several damped Newton steps and fresh Hessians, down to the minimum
  // whatever the shape of the system.
  for (const Case& k : {Case{"arrow", 400, 12, false}, Case{"dense", 300, 8, true},
                        Case{"stored arrow", 400, 12, false, true}}) {
    const Eigen::MatrixXd a = bowl_matrix(k.locals, k.globals, k.dense);
    const Eigen::Index n = a.rows();
    const Eigen::VectorXd c = Eigen::VectorXd::LinSpaced(n, -1.0, 1.0);
    const QuarticBowl bowl(a, c, 5.0, k.stored ? k.locals : 0);
    const std::vector<Bound> bounds(static_cast<std::size_t>(n), {-kInf, kInf});
    std::vector<double> x0(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) x0[static_cast<std::size_t>(i)] = c(i) + 0.3 * std::sin(static_cast<double>(i));
    const std::vector<double> scales(static_cast<std::size_t>(n), 1.0);
    auto out = kr::optimize::newton_polish(bowl, x0, *bowl.eval(x0), {}, bounds, scales,
                                           kr::optimize::PolishSettings{});
    ASSERT_TRUE(out.has_value()) << k.name;
    EXPECT_TRUE(out->converged) << k.name;
    // The value at the minimum is 0: what is left of it is what the edm promised (it
    // estimates twice the remaining drop).
    EXPECT_LT(out->f, 1e-6) << k.name;
    expect_hessian_form(bowl, k);
  }
}

TEST(NewtonPolishLarge, TheHessianFormedAtTheEndPointGoesWithIt) {
  // The readers of a polished minimum (the moves priced beside it, the fit's uncertainties)
  // take the matrix the polish formed there instead of forming it again: it is handed on
  // with its point, and its entries are the closed-form Hessian A + 3 w diag(d^2) there.
  const Eigen::MatrixXd a = bowl_matrix(400, 12, false);
  const Eigen::Index n = a.rows();
  const Eigen::VectorXd c = Eigen::VectorXd::LinSpaced(n, -1.0, 1.0);
  constexpr double w = 5.0;
  const QuarticBowl bowl(a, c, w, 400);
  const std::vector<Bound> bounds(static_cast<std::size_t>(n), {-kInf, kInf});
  const std::vector<double> scales(static_cast<std::size_t>(n), 1.0);
  std::vector<double> x0(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) x0[static_cast<std::size_t>(i)] = c(i) + 0.3 * std::sin(static_cast<double>(i));
  auto out = kr::optimize::newton_polish(bowl, x0, *bowl.eval(x0), {}, bounds, scales, {});
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->converged);
  ASSERT_NE(out->hessian, nullptr);
  EXPECT_EQ(out->hessian->at, out->x);
  const kr::core::ArrowMatrix& held = out->hessian->matrix;
  ASSERT_EQ(held.size(), static_cast<std::size_t>(n));
  Eigen::MatrixXd oracle = a;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double d = out->x[static_cast<std::size_t>(i)] - c(i);
    oracle(i, i) += 3.0 * w * d * d;
  }
  double worst = 0.0;
  for (Eigen::Index col = 0; col < n; ++col)
    for (Eigen::Index row = 0; row < n; ++row)
      worst = std::fmax(worst, std::fabs(held.at(static_cast<std::size_t>(row), static_cast<std::size_t>(col)) - oracle(row, col)));
  EXPECT_LT(worst, 1e-12);
  // Through the minimiser: the result's end point carries it, and a reader asking about
  // another point gets none.
  kr::optimize::LbfgsbOptimizer opt;
  auto run = opt.minimize(bowl, x0, bounds, scales);
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(run->converged);
  if (run->end_hessian) {
    EXPECT_NE(kr::optimize::held_hessian_at(*run, run->parameters), nullptr);
    std::vector<double> beside = run->parameters;
    beside[0] += 1e-9;
    EXPECT_EQ(kr::optimize::held_hessian_at(*run, beside), nullptr);
  }
}

TEST(NewtonPolishLarge, SaddleIsNoMinimumAndTheMessageSaysWhy) {
  // At a saddle the gradient is zero and so is the edm of the ridged system: the verdict is
  // read on the Hessian scaled to a unit diagonal, which is not positive definite.
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(2, 2);
  a(0, 0) = 2.0;
  a(1, 1) = -2.0;
  const QuarticBowl saddle(a, Eigen::VectorXd::Zero(2), 1.0);
  const std::vector<Bound> bounds(2, {-kInf, kInf});
  const std::vector<double> scales(2, 1.0);
  auto out = kr::optimize::newton_minimize(saddle, std::vector<double>{0.0, 0.0}, bounds, scales, 1e-6, 20, 4);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->converged);
  EXPECT_NE(out->message.find("Hessian not positive definite"), std::string::npos) << out->message;
}

TEST(NewtonPolishLarge, RunFromAHeldStartTakesNothingTwiceAndTrustsNoHessianFromElsewhere) {
  const HeldBowl bowl = held_bowl(3.0);
  const Eigen::MatrixXd& a = bowl.a;
  const Eigen::VectorXd& c = bowl.c;
  const Eigen::Index n = a.rows();
  const std::vector<Bound>& bounds = bowl.bounds;
  const std::vector<double>& scales = bowl.scales;
  const std::vector<double>& x0 = bowl.x0;

  const QuarticBowl plain(a, c, 5.0);
  auto reference = kr::optimize::newton_minimize(plain, x0, bounds, scales, 1e-8, 50, 12);
  ASSERT_TRUE(reference.has_value());
  ASSERT_TRUE(reference->converged);

  // The start's own value, gradient and Hessian: the same run, one value and one Hessian fewer.
  const QuarticBowl held(a, c, 5.0);
  const std::vector<double> g0 = *held.gradient(x0);
  const std::vector<double> h0 = *held.exact_hessian(x0);
  held.dense_calls = 0;
  const kr::optimize::NewtonStart at_start{*held.eval(x0), g0, h0, /*hessian_at_start=*/true};
  auto same = kr::optimize::newton_minimize(held, x0, bounds, scales, 1e-8, 50, 12, nullptr, &at_start);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->parameters, reference->parameters);
  EXPECT_EQ(same->n_fev + 1, reference->n_fev);
  EXPECT_EQ(held.dense_calls + 1, plain.dense_calls);

  // A Hessian from elsewhere, 1e12 times too steep, promises an edm far below the
  // target at a point that is no minimum: the verdict is read on a Hessian taken at the
  // point, and the run goes on to the minimum.
  const QuarticBowl far(a, c, 5.0);
  std::vector<double> steep = h0;
  for (double& e : steep) e *= 1e12;
  const kr::optimize::NewtonStart near{*far.eval(x0), g0, steep, /*hessian_at_start=*/false};
  auto on = kr::optimize::newton_minimize(far, x0, bounds, scales, 1e-8, 50, 12, nullptr, &near);
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(on->converged);
  EXPECT_GT(far.dense_calls, 0);
  for (Eigen::Index i = 0; i < n; ++i) EXPECT_NEAR(on->parameters[static_cast<std::size_t>(i)], c(i), 1e-5);
}

// A run from a held start with a settled edm: its verdict takes no step past it, and is
// still read on a fresh Hessian at the point it names (the one handed over, from elsewhere and
// 1e12 times too steep, promises an edm far below the target at a point that is no minimum).
// Against the same run that steps past its verdict: the same minimum on fewer values and
// Hessians.
TEST(NewtonPolishLarge, SettledVerdictTakesNoStepPastItAndIsReadAtItsPoint) {
  const HeldBowl b = held_bowl(0.5);
  const double tol = 1e-8;
  struct Run {
    kr::optimize::OptimizationResult result;
    int hessians = 0;
  };
  std::vector<Run> runs;
  for (const double settled : {0.0, tol}) {
    const QuarticBowl f(b.a, b.c, 5.0);
    const std::vector<double> g0 = *f.gradient(b.x0);
    std::vector<double> steep = *f.exact_hessian(b.x0);
    for (double& e : steep) e *= 1e12;
    f.dense_calls = 0;
    const kr::optimize::NewtonStart near{*f.eval(b.x0), g0, steep, /*hessian_at_start=*/false, settled};
    auto run = kr::optimize::newton_minimize(f, b.x0, b.bounds, b.scales, tol, 50, 12, nullptr, &near);
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(run->converged) << settled;
    EXPECT_LT(run->edm, tol);
    for (Eigen::Index i = 0; i < b.c.size(); ++i) {
      EXPECT_NEAR(run->parameters[static_cast<std::size_t>(i)], b.c(i), 1e-4);
    }
    runs.push_back({std::move(*run), f.dense_calls});
  }
  EXPECT_LT(runs[1].result.n_fev, runs[0].result.n_fev);
  EXPECT_LT(runs[1].hessians, runs[0].hessians);
  EXPECT_GT(runs[1].hessians, 0);
}

// Along a nearly flat valley that bends (the floor y = x^2 falls by 1e-5 (x - 1) per unit
// of x, the walls 1e4 steep), straight Newton steps land a hair inside the floor, where the
// Hessian curves along the valley some 400 times more than the floor: its edm falls below
// the target at x = 4, 4.5e-5 above the minimum at x = 1. Such a verdict is refuted by the
// step past it (the value rises, or the edm crawls down by a constant factor), and the run
// never says converged short of the minimum, whatever its budget; the message names the
// cause where the edm it reports is below the target. Newton runs steeper valleys of the
// same shape to their minimum.
TEST(NewtonPolishVerdict, NeverConvergedShortOfTheMinimumOfABentValley) {
  const double tol = 1e-6;
  const std::vector<Bound> box{{-10.0, 10.0}, {-kInf, kInf}, {-kInf, kInf}};
  const std::vector<double> start{4.0, 16.0001, 2.5};
  const std::vector<double> fine{1.0 / 1024.0, 1.0 / 128.0, 1.0};
  const std::vector<double> unit{1.0, 1.0, 1.0};
  struct Case {
    double eps, k;
    const std::vector<double>* scales;
    std::uint64_t max_iter;
    bool must_converge;
  };
  const Case cases[] = {
      {1e-5, 1e4, &fine, 12, false},  {1e-5, 1e4, &fine, 50, false},  {1e-5, 1e4, &fine, 200, false},
      {1e-5, 1e4, &unit, 12, false},  {1e-5, 1e4, &unit, 50, false},  {1e-5, 1e4, &unit, 200, false},
      {1e-1, 1e2, &fine, 200, true},  {1e-1, 1e2, &unit, 200, true},
  };
  for (const Case& c : cases) {
    const kr::test::valley::BentValley f(c.eps, c.k);
    auto run = kr::optimize::newton_minimize(f, start, box, *c.scales, tol, c.max_iter, 50);
    ASSERT_TRUE(run.has_value());
    const std::string what = "eps " + std::to_string(c.eps) + " scale " + std::to_string((*c.scales)[0]) +
                             " max_iter " + std::to_string(c.max_iter) + ": " + run->message + " at x " +
                             std::to_string(run->parameters[0]) + ", f " + std::to_string(run->nll);
    EXPECT_LE(run->nll, *f.eval(start)) << what;
    if (c.must_converge) EXPECT_TRUE(run->converged) << what;
    if (run->converged) {
      EXPECT_EQ(run->message, kr::optimize::kSolverConverged) << what;
      EXPECT_LT(run->nll, tol) << what;  // the minimum is 0
      EXPECT_NEAR(run->parameters[0], 1.0, 0.35) << what;
    } else {
      EXPECT_EQ(run->message.rfind("Newton stalled: ", 0), 0u) << what;
      if (run->edm < tol) {
        EXPECT_NE(run->message.find("full Newton step"), std::string::npos) << what;
      }
    }
  }
}

// f(a, b) = (a - 1)^2 / 2 + w log(1 + e^-b): a has its minimum at 1, b none (the value falls
// to 0 as b grows, as the coefficient of a separated category does). Newton's edm on b is
// about w e^-b and falls by a constant factor a step, where a step of b is about 1.
class SeparatedTail final : public kr::optimize::ObjectiveFunction {
 public:
  explicit SeparatedTail(double w) : w_(w) {}
  kr::Result<double> eval(std::span<const double> x) const override {
    return 0.5 * (x[0] - 1.0) * (x[0] - 1.0) + w_ * std::log1p(std::exp(-x[1]));
  }
  kr::Result<std::vector<double>> gradient(std::span<const double> x) const override {
    return std::vector<double>{x[0] - 1.0, -w_ / (1.0 + std::exp(x[1]))};
  }
  std::optional<std::vector<double>> exact_hessian(std::span<const double> x) const override {
    const double s = 1.0 / (1.0 + std::exp(x[1]));
    return std::vector<double>{1.0, 0.0, 0.0, w_ * s * (1.0 - s)};
  }

 private:
  double w_;
};

// Past the first verdict the run does not crawl down the tail one e-fold a step while its
// Hessians last: the move along which the value keeps falling is doubled to where the value
// is flat within its rounding, and the run ends there, never converged, with the finite
// parameter at its minimum. In a box the doubling stops at the box; the run is no worse.
TEST(NewtonPolishVerdict, SlopeWithoutMinimumIsFollowedToItsFlatEnd) {
  const std::vector<double> start{0.0, 0.0};
  const std::vector<double> unit{1.0, 1.0};
  for (const double w : {1.0, 50.0, 1e4}) {
    const SeparatedTail f(w);
    const std::vector<Bound> open{{-kInf, kInf}, {-kInf, kInf}};
    auto run = kr::optimize::newton_minimize(f, start, open, unit, 1e-6, 200, 50);
    ASSERT_TRUE(run.has_value());
    const std::string what = "w " + std::to_string(w) + ": " + run->message + " after " +
                             std::to_string(run->n_iter) + " steps at b " + std::to_string(run->parameters[1]);
    EXPECT_FALSE(run->converged) << what;
    EXPECT_LT(run->n_iter, 40u) << what;
    EXPECT_LE(run->nll, 1e-12) << what;  // flat within the rounding of max(1, |f|)
    EXPECT_NEAR(run->parameters[0], 1.0, 1e-6) << what;
    const std::vector<Bound> box{{-kInf, kInf}, {-kInf, 12.0}};
    auto boxed = kr::optimize::newton_minimize(f, start, box, unit, 1e-6, 200, 50);
    ASSERT_TRUE(boxed.has_value());
    EXPECT_LE(boxed->parameters[1], 12.0) << what;
    EXPECT_TRUE(boxed->converged) << boxed->message;  // the minimum in the box is on its bound
    EXPECT_EQ(boxed->parameters[1], 12.0) << what;
  }
}

namespace {

// f = w(y) |x| + (x - 1)^2 / 2 + e^4 / 4 + e^2 / 20 with e = y - 2 and w(y) = 100 max(0, 1 - y)^2:
// from y = 0 a kink along x at 0 (slopes -101 and +99), gone once y passes 1, which Newton's
// steps on the quartic reach in a few steps; the minimum is (1, 2), f = 0.
class FadingKink final : public kr::optimize::ObjectiveFunction {
 public:
  kr::Result<double> eval(std::span<const double> p) const override {
    const double e = p[1] - 2.0;
    return weight(p[1]) * std::fabs(p[0]) + 0.5 * (p[0] - 1.0) * (p[0] - 1.0) + 0.25 * e * e * e * e + 0.05 * e * e;
  }
  kr::Result<std::vector<double>> gradient(std::span<const double> p) const override {
    const double e = p[1] - 2.0;
    const double gap = std::fmax(0.0, 1.0 - p[1]);
    return std::vector<double>{weight(p[1]) * sign(p[0]) + p[0] - 1.0, -200.0 * gap * std::fabs(p[0]) + e * e * e + 0.1 * e};
  }
  std::optional<std::vector<double>> exact_hessian(std::span<const double> p) const override {
    const double e = p[1] - 2.0;
    const double gap = std::fmax(0.0, 1.0 - p[1]);
    const double hxy = -200.0 * gap * sign(p[0]);
    return std::vector<double>{1.0, hxy, hxy, (gap > 0.0 ? 200.0 * std::fabs(p[0]) : 0.0) + 3.0 * e * e + 0.1};
  }

 private:
  static double sign(double v) { return v > 0.0 ? 1.0 : v < 0.0 ? -1.0 : 0.0; }
  static double weight(double y) {
    const double gap = std::fmax(0.0, 1.0 - y);
    return 100.0 * gap * gap;
  }
};

}  // namespace

TEST(NewtonPolishVerdict, AKinkGoneByTheVerdictHoldsNothing) {
  // Held on the kink where the steps stalled, x stayed at 0 while y went to its minimum, and
  // the run said converged at (0, 2), f = 0.5.
  const FadingKink f;
  const std::vector<Bound> box{{-kInf, kInf}, {-kInf, kInf}};
  auto run = kr::optimize::newton_minimize(f, std::vector<double>{0.0, 0.0}, box, std::vector<double>{1.0, 1.0},
                                           1e-6, 200, 50);
  ASSERT_TRUE(run.has_value());
  const std::string what = run->message + " at (" + std::to_string(run->parameters[0]) + ", " +
                           std::to_string(run->parameters[1]) + ")";
  EXPECT_TRUE(run->converged) << what;
  EXPECT_NEAR(run->parameters[0], 1.0, 1e-6) << what;
  EXPECT_NEAR(run->parameters[1], 2.0, 1e-6) << what;
  EXPECT_LT(run->nll, 1e-6) << what;
}

namespace {

// The bowl with its Hessian in the arrow shape, where a cancel comes in while the
// `cancel_at`-th Hessian is computed: from then on the block Hessian gives none (as a
// model's does) and the gradients of the forward differences end on the cancel.
class CancelledAtHessian final : public kr::optimize::ObjectiveFunction {
 public:
  CancelledAtHessian(const QuarticBowl& bowl, int cancel_at) : bowl_(bowl), cancel_at_(cancel_at) {}
  kr::Result<double> eval(std::span<const double> x) const override { return bowl_.eval(x); }
  kr::Result<std::vector<double>> gradient(std::span<const double> x) const override {
    if (kr::platform::cancel::cancelled()) return kr::fail(kr::platform::cancel::cancelled_error());
    return bowl_.gradient(x);
  }
  std::optional<kr::core::ArrowMatrix> arrow_hessian(std::span<const double> x) const override {
    if (++calls == cancel_at_) kr::platform::cancel::request();
    if (kr::platform::cancel::cancelled()) return std::nullopt;
    return bowl_.arrow_hessian(x);
  }
  mutable int calls = 0;

 private:
  const QuarticBowl& bowl_;
  int cancel_at_;
};

}  // namespace

TEST(NewtonPolishLarge, ACancelWhileAHessianIsComputedEndsTheRunOnTheCancel) {
  // The block Hessian was dropped before the dense one failed on the cancel, and the next
  // Newton step read a matrix of no entries (a crash of hypotest, fit and the limits of
  // large models after Ctrl-C).
  const Eigen::MatrixXd a = bowl_matrix(400, 12, false);
  const Eigen::Index n = a.rows();
  const Eigen::VectorXd c = Eigen::VectorXd::LinSpaced(n, -1.0, 1.0);
  const QuarticBowl bowl(a, c, 2.0, 400);
  const std::vector<Bound> bounds(static_cast<std::size_t>(n), {-kInf, kInf});
  const std::vector<double> scales(static_cast<std::size_t>(n), 1.0);
  std::vector<double> x0(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) x0[static_cast<std::size_t>(i)] = c(i) + 1.5 * std::cos(static_cast<double>(i));
  const CancelledAtHessian uncancelled(bowl, 0);
  ASSERT_TRUE(kr::optimize::newton_polish(uncancelled, x0, *bowl.eval(x0), {}, bounds, scales, {}).has_value());
  ASSERT_GE(uncancelled.calls, 3);  // the run takes several Hessians
  for (int at = 1; at <= uncancelled.calls; ++at) {
    const CancelledAtHessian objective(bowl, at);
    auto out = kr::optimize::newton_polish(objective, x0, *bowl.eval(x0), {}, bounds, scales, {});
    const bool cancelled = kr::platform::cancel::cancelled();
    kr::platform::cancel::clear();
    EXPECT_TRUE(cancelled) << at;
    EXPECT_FALSE(out.has_value()) << at;  // a point reached after the cancel is not judged
    if (!out) EXPECT_TRUE(kr::platform::cancel::is_cancelled_error(out.error())) << at << ": " << out.error().display();
  }
}

// sum_i 0.5 (x_i - 1)^2 over m + 1 parameters plus s x_m where x_m >= 0 (s > 1): the minimum
// has x_m on its knot at 0 (left slope -1, right slope s - 1) and the others at 1, value
// 0.5. From x_m = 0 every Newton step leaves the knot to a higher value, the steps
// stall, and the polish probes for a kink.
class KinkedBowl final : public kr::optimize::ObjectiveFunction {
 public:
  explicit KinkedBowl(double s) : s_(s) {}
  kr::Result<double> eval(std::span<const double> x) const override {
    double f = 0.0;
    for (double v : x) f += 0.5 * (v - 1.0) * (v - 1.0);
    return f + (x.back() >= 0.0 ? s_ * x.back() : 0.0);
  }
  kr::Result<std::vector<double>> gradient(std::span<const double> x) const override {
    std::vector<double> g(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) g[i] = x[i] - 1.0;
    if (x.back() >= 0.0) g.back() += s_;
    return g;
  }
  std::optional<std::vector<double>> exact_hessian(std::span<const double> x) const override {
    std::vector<double> h(x.size() * x.size(), 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) h[i * x.size() + i] = 1.0;
    return h;
  }

 private:
  double s_;
};

TEST(NewtonPolishKnots, TheKinkProbeCostsTheKnottedParametersOnly) {
  constexpr std::size_t m = 400;
  const KinkedBowl bowl(4.0);
  std::vector<double> x0(m + 1, 1.0);
  for (std::size_t i = 0; i < m; ++i) x0[i] += 0.01 * std::sin(static_cast<double>(i));
  x0[m] = 0.0;
  const std::vector<Bound> box(m + 1, Bound{-5.0, 5.0});
  const std::vector<double> scales(m + 1, 1.0);
  const std::vector<kr::optimize::Knot> knots{{m, 0.0}, {m, 9.0}};  // the second outside the box
  auto f0 = bowl.eval(x0);
  ASSERT_TRUE(f0.has_value());
  kr::optimize::PolishSettings told;
  told.knots = knots;
  for (const bool with : {true, false}) {
    auto out = kr::optimize::newton_polish(bowl, x0, *f0, {}, box, scales, with ? told : kr::optimize::PolishSettings{});
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->converged) << with;
    EXPECT_EQ(out->x[m], 0.0) << with;
    for (std::size_t i = 0; i < m; ++i) EXPECT_NEAR(out->x[i], 1.0, 1e-9) << with << " " << i;
    EXPECT_NEAR(out->f, 0.5, 1e-12) << with;
    // Unknown kinks are probed for along every parameter (two values or more each).
    if (with) {
      EXPECT_LT(out->n_fev, m / 4) << out->n_fev;
    } else {
      EXPECT_GE(out->n_fev, 2 * m) << out->n_fev;
    }
  }
}
