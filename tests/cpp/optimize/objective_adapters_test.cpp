// Objective interface and the adapters between an objective and the L-BFGS
// iterations: central differences, fixed-parameter reduction, smooth maps of a
// box, the clamping bridge with its counters.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "optimize/bounded_problem.hpp"
#include "optimize/objective.hpp"

namespace opt = kr::optimize;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Records every point it is evaluated at; value sum_i w_i x_i^2 (gradient by the
// default central differences unless `analytic` is set). Fails at points whose
// first entry exceeds `fail_above`.
class Recorder final : public opt::ObjectiveFunction {
 public:
  explicit Recorder(std::vector<double> weights) : w_(std::move(weights)) {}
  bool analytic = false;
  double fail_above = kInf;
  mutable std::vector<std::vector<double>> evals;
  mutable std::vector<std::vector<double>> grads;

  kr::Result<double> eval(std::span<const double> x) const override {
    evals.emplace_back(x.begin(), x.end());
    if (!x.empty() && x[0] > fail_above) return kr::fail(kr::Error::computation("no value above the limit"));
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) s += w_[i] * x[i] * x[i];
    return s;
  }
  kr::Result<std::vector<double>> gradient(std::span<const double> x) const override {
    if (!analytic) return ObjectiveFunction::gradient(x);
    grads.emplace_back(x.begin(), x.end());
    std::vector<double> g(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) g[i] = 2.0 * w_[i] * x[i];
    return g;
  }

 private:
  std::vector<double> w_;
};

// Fixed gradient, value 0: for the bridge's projection.
class ConstantGradient final : public opt::ObjectiveFunction {
 public:
  explicit ConstantGradient(std::vector<double> g) : g_(std::move(g)) {}
  kr::Result<double> eval(std::span<const double>) const override { return 0.0; }
  kr::Result<std::vector<double>> gradient(std::span<const double>) const override { return g_; }

 private:
  std::vector<double> g_;
};

class AlwaysFails final : public opt::ObjectiveFunction {
 public:
  kr::Result<double> eval(std::span<const double>) const override {
    return kr::fail(kr::Error::computation("model blew up"));
  }
};

}  // namespace

TEST(CentralDifferences, StepScalesWithTheCoordinate) {
  struct Case {
    double x;
    double h;
  };
  for (const Case& c : {Case{0.5, 1e-8}, Case{-300.0, 3e-6}, Case{0.0, 1e-8}, Case{kNaN, 1e-8}}) {
    EXPECT_DOUBLE_EQ(opt::central_difference_step(c.x), c.h) << c.x;
  }

  // Two evaluations per entry, plus side before minus side, steps as above.
  Recorder f({1.0, 1e-4});
  const std::vector<double> x = {0.5, -300.0};
  auto g = f.gradient(x);
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(f.evals.size(), 4u);
  EXPECT_EQ(f.evals[0], (std::vector<double>{0.5 + 1e-8, -300.0}));
  EXPECT_EQ(f.evals[1], (std::vector<double>{0.5 - 1e-8, -300.0}));
  EXPECT_EQ(f.evals[2], (std::vector<double>{0.5, -300.0 + 3e-6}));
  EXPECT_EQ(f.evals[3], (std::vector<double>{0.5, -300.0 - 3e-6}));
  EXPECT_NEAR((*g)[0], 1.0, 1e-6);
  EXPECT_NEAR((*g)[1], -0.06, 1e-6);
}

TEST(CentralDifferences, EmptyVectorAndFirstErrorEndsIt) {
  Recorder f({});
  auto empty = f.gradient(std::vector<double>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(f.evals.empty());

  AlwaysFails bad;
  auto g = bad.gradient(std::vector<double>{1.0, 2.0});
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().display(), "Computation error: model blew up");
}

TEST(ClampParams, ClampsIntoTheBoxAndKeepsNaN) {
  const opt::Bounds box = {{0.0, 1.0}, {-kInf, 2.0}, {3.0, 3.0}, {-1.0, kInf}};
  auto x = opt::clamp_params(std::vector<double>{5.0, -7.0, 0.0, kNaN}, box);
  EXPECT_EQ(x[0], 1.0);
  EXPECT_EQ(x[1], -7.0);
  EXPECT_EQ(x[2], 3.0);
  EXPECT_TRUE(std::isnan(x[3]));
  // Entries beyond the bounds are copied unchanged.
  auto longer = opt::clamp_params(std::vector<double>{5.0, 9.0}, std::vector<opt::Bound>{{0.0, 1.0}});
  EXPECT_EQ(longer, (std::vector<double>{1.0, 9.0}));
}

TEST(ReducedObjective, ExpandsAndPicksTheFreeGradientEntries) {
  Recorder inner({1.0, 10.0, 100.0, 1000.0});
  inner.analytic = true;
  const opt::ReducedObjective reduced({0, 2}, {{1, 2.5}, {3, -1.0}}, inner, 4);

  EXPECT_EQ(reduced.expand(std::vector<double>{7.0, 8.0}), (std::vector<double>{7.0, 2.5, 8.0, -1.0}));
  // Extra entries are ignored.
  EXPECT_EQ(reduced.expand(std::vector<double>{7.0, 8.0, 99.0}), (std::vector<double>{7.0, 2.5, 8.0, -1.0}));

  auto v = reduced.eval(std::vector<double>{7.0, 8.0});
  ASSERT_TRUE(v.has_value());
  EXPECT_DOUBLE_EQ(*v, 49.0 + 10.0 * 6.25 + 100.0 * 64.0 + 1000.0);
  auto g = reduced.gradient(std::vector<double>{7.0, 8.0});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, (std::vector<double>{14.0, 1600.0}));
  EXPECT_EQ(inner.grads.back(), (std::vector<double>{7.0, 2.5, 8.0, -1.0}));

  AlwaysFails bad;
  const opt::ReducedObjective failing({0}, {{1, 0.0}}, bad, 2);
  EXPECT_EQ(failing.eval(std::vector<double>{1.0}).error().display(), "Computation error: model blew up");
}

// A Recorder that also gives lines: each set of lines records its base point, each line its
// index, and its values are the weighted squares with that entry at t (no call of eval).
class LineRecorder final : public opt::ObjectiveFunction {
 public:
  explicit LineRecorder(std::vector<double> weights) : w_(std::move(weights)) {}
  mutable std::vector<std::vector<double>> bases;
  mutable std::vector<std::size_t> indices;
  mutable int evals = 0;

  kr::Result<double> eval(std::span<const double> x) const override {
    ++evals;
    return value(std::vector<double>(x.begin(), x.end()));
  }
  std::unique_ptr<opt::ObjectiveLines> lines(std::span<const double> x) const override {
    bases.emplace_back(x.begin(), x.end());
    struct Lines {
      const LineRecorder* self;
      std::vector<double> base;
      std::optional<std::function<kr::Result<double>(double)>> line(std::size_t index) const {
        self->indices.push_back(index);
        return [self = self, y = base, index](double t) mutable -> kr::Result<double> {
          y[index] = t;
          return self->value(y);
        };
      }
    };
    return std::make_unique<opt::CallableLines<Lines>>(Lines{this, bases.back()});
  }

 private:
  double value(const std::vector<double>& x) const {
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) s += w_[i] * x[i] * x[i];
    return s;
  }
  std::vector<double> w_;
};

TEST(LineValues, TakesTheObjectivesLinesOrEvaluatesCopies) {
  // Without lines: eval of the base point with the one entry replaced; nothing before the
  // first value, and the caller's vector is left as it was.
  Recorder plain({1.0, 10.0, 100.0});
  const std::vector<double> x = {1.0, 2.0, 3.0};
  opt::LinesFrom plain_from(plain, x);
  opt::LineValues along(plain_from, 1);
  EXPECT_TRUE(plain.evals.empty());
  EXPECT_EQ(*along(5.0), 1.0 + 250.0 + 900.0);
  EXPECT_EQ(*along(-1.0), 1.0 + 10.0 + 900.0);
  ASSERT_EQ(plain.evals.size(), 2u);
  EXPECT_EQ(plain.evals[0], (std::vector<double>{1.0, 5.0, 3.0}));
  EXPECT_EQ(plain.evals[1], (std::vector<double>{1.0, -1.0, 3.0}));
  EXPECT_EQ(x, (std::vector<double>{1.0, 2.0, 3.0}));

  // With them: asked for once, at the first line's first value, for every parameter; the
  // reduction hands over the full point and the full index of each free parameter.
  LineRecorder inner({1.0, 10.0, 100.0, 1000.0});
  const opt::ReducedObjective reduced({0, 2}, {{1, 2.5}, {3, -1.0}}, inner, 4);
  const std::vector<double> free = {7.0, 8.0};
  opt::LinesFrom from(reduced, free);
  opt::LineValues second(from, 1);
  opt::LineValues first(from, 0);
  EXPECT_TRUE(inner.bases.empty());
  EXPECT_EQ(*second(0.5), 49.0 + 62.5 + 25.0 + 1000.0);
  EXPECT_EQ(*second(2.0), 49.0 + 62.5 + 400.0 + 1000.0);
  EXPECT_EQ(*first(1.0), 1.0 + 62.5 + 6400.0 + 1000.0);
  ASSERT_EQ(inner.bases.size(), 1u);
  EXPECT_EQ(inner.bases[0], (std::vector<double>{7.0, 2.5, 8.0, -1.0}));
  EXPECT_EQ(inner.indices, (std::vector<std::size_t>{2, 0}));
  EXPECT_EQ(inner.evals, 0);
  // An index beyond the free parameters has no line.
  EXPECT_EQ(from.line(2), nullptr);
}

TEST(TransformedObjective, MapsFromTheRealLineWithoutOverflow) {
  struct Case {
    opt::TransformEntry entry;
    double z;
    double x;
    double factor;
  };
  const auto two = opt::TransformEntry::for_bounds(0.0, 1.0);
  const auto lower = opt::TransformEntry::for_bounds(2.0, kInf);
  const auto upper = opt::TransformEntry::for_bounds(-kInf, 2.0);
  const auto free = opt::TransformEntry::for_bounds(-kInf, kInf);
  EXPECT_EQ(two.kind, opt::TransformKind::TwoSided);
  EXPECT_EQ(lower.kind, opt::TransformKind::Lower);
  EXPECT_EQ(upper.kind, opt::TransformKind::Upper);
  EXPECT_EQ(free.kind, opt::TransformKind::Free);
  EXPECT_EQ(opt::TransformEntry::for_bounds(3.0, 3.0).kind, opt::TransformKind::Free);

  for (const Case& c : {Case{two, 0.0, 0.5, 0.25}, Case{two, 800.0, 1.0, 0.0}, Case{two, -800.0, 0.0, 0.0},
                        Case{lower, 0.0, 3.0, 1.0}, Case{upper, 0.0, 1.0, -1.0}, Case{free, -4.0, -4.0, 1.0}}) {
    EXPECT_EQ(c.entry.to_x(c.z), c.x) << c.z;
    EXPECT_EQ(c.entry.dx_dz(c.z), c.factor) << c.z;
  }

  // Inverse map of a start point, moved inside when it sits on a finite bound.
  EXPECT_NEAR(two.to_z(0.5), 0.0, 1e-15);
  EXPECT_DOUBLE_EQ(two.to_z(0.0), std::log(1e-12 / (1.0 - 1e-12)));
  EXPECT_DOUBLE_EQ(two.to_z(1.0), std::log(0.999999999999 / (1.0 - 0.999999999999)));
  EXPECT_DOUBLE_EQ(lower.to_z(2.0), std::log(1e-12));
  EXPECT_DOUBLE_EQ(upper.to_z(2.0), std::log(1e-12));
  EXPECT_DOUBLE_EQ(lower.to_z(5.0), std::log(3.0));

  // Value and chain-rule gradient through the maps.
  Recorder inner({1.0, 1.0});
  inner.analytic = true;
  const opt::TransformedObjective t({two, lower}, inner);
  const std::vector<double> z = {0.0, 0.0};
  EXPECT_EQ(t.to_x(z), (std::vector<double>{0.5, 3.0}));
  EXPECT_DOUBLE_EQ(*t.eval(z), 0.25 + 9.0);
  EXPECT_EQ(*t.gradient(z), (std::vector<double>{1.0 * 0.25, 6.0 * 1.0}));
}

TEST(BoundedProblem, ClampsEveryPointAndCountsEveryCall) {
  Recorder f({1.0});
  f.analytic = true;
  auto counters = std::make_shared<opt::EvalCounters>();
  const opt::BoundedProblem problem(f, {{0.0, 1.0}}, counters);

  auto v = problem.cost(std::vector<double>{5.0});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(f.evals.back(), std::vector<double>{1.0});
  EXPECT_EQ(*v, 1.0);
  auto g = problem.gradient(std::vector<double>{-5.0});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(f.grads.back(), std::vector<double>{0.0});
  // NaN coordinates stay NaN.
  (void)problem.cost(std::vector<double>{kNaN});
  EXPECT_TRUE(std::isnan(f.evals.back()[0]));
  EXPECT_EQ(counters->n_fev.load(), 2u);
  EXPECT_EQ(counters->n_gev.load(), 1u);

  // A failing call is counted too, and carries the error with its kind.
  f.fail_above = 0.5;
  auto bad = problem.cost(std::vector<double>{0.75});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Computation error: no value above the limit");
  EXPECT_EQ(counters->n_fev.load(), 3u);
}

TEST(BoundedProblem, ProjectsGradientComponentsPointingOutOfTheBox) {
  struct Case {
    double x;
    double g;
    double projected;
  };
  // Box [0, 1]: lower bound at 0, upper at 1, tolerance 1e-12.
  for (const Case& c : {Case{0.0, 3.0, 0.0}, Case{0.0, -3.0, -3.0}, Case{1.0, -3.0, 0.0}, Case{1.0, 3.0, 3.0},
                        Case{-2.0, 3.0, 0.0}, Case{5e-13, 3.0, 0.0}, Case{1e-11, 3.0, 3.0},
                        Case{0.5, 3.0, 3.0}}) {
    ConstantGradient f({c.g});
    const opt::BoundedProblem problem(f, {{0.0, 1.0}}, std::make_shared<opt::EvalCounters>());
    auto g = problem.gradient(std::vector<double>{c.x});
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ((*g)[0], c.projected) << "x=" << c.x << " g=" << c.g;
  }
  // A gradient of the wrong length is refused, not read past its end.
  ConstantGradient short_gradient({1.0});
  const opt::BoundedProblem problem(short_gradient, {{0.0, 1.0}, {0.0, 1.0}}, nullptr);
  auto g = problem.gradient(std::vector<double>{0.5, 0.5});
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().display(), "Validation error: Objective gradient length mismatch: 1 != 2");
}
