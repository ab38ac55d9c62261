// The walk along a nearly flat valley that bends: Newton steps along its flat direction run
// straight out of it, the walk follows it to its minimum, in the box or on a bound.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "optimize/newton_polish.hpp"
#include "optimize/valley_walk.hpp"
#include "optimize/valley_problems.hpp"

namespace {

using kr::optimize::Bound;
using kr::test::valley::BentValley;
using kr::test::valley::Tally;
using kr::test::valley::WalledValley;

constexpr double kInf = std::numeric_limits<double>::infinity();

kr::optimize::OptimizationResult stalled_at(const BentValley& f, std::vector<double> x) {
  kr::optimize::OptimizationResult r;
  r.nll = *f.eval(x);
  r.parameters = std::move(x);
  return r;
}

TEST(ValleyWalk, FollowsABentFlatValleyToItsMinimum) {
  const BentValley f(1e-3, 1e4);
  const std::vector<double> scales{1.0, 1.0, 1.0};
  const std::vector<double> start{4.0, 16.0, 2.5};
  struct Case {
    double x_lo;  // the box's lower end in x
    double x_min;  // the minimum in the box: (x_min, x_min^2, 2)
  };
  for (const Case c : {Case{-10.0, 1.0}, Case{1.5, 1.5}}) {
    SCOPED_TRACE(c.x_lo);
    const std::vector<Bound> box{{c.x_lo, 10.0}, {-kInf, kInf}, {-kInf, kInf}};
    // Newton alone, within its limits of a fit, stalls far up the valley.
    auto newton = kr::optimize::newton_minimize(f, start, box, scales, 1e-6, 200, 50);
    ASSERT_TRUE(newton);
    EXPECT_FALSE(newton->converged);
    EXPECT_GT(newton->parameters[0], c.x_min + 0.5);

    kr::optimize::ValleyWalkSettings settings;
    auto walk = kr::optimize::walk_flat_valley(f, *newton, box, scales, settings);
    ASSERT_TRUE(walk);
    ASSERT_TRUE(walk->has_value());
    const auto& r = **walk;
    EXPECT_TRUE(r.converged) << r.message;
    EXPECT_NEAR(r.parameters[0], c.x_min, 1e-3);
    EXPECT_NEAR(r.parameters[1], c.x_min * c.x_min, 3e-3);
    EXPECT_NEAR(r.parameters[2], 2.0, 1e-6);
    EXPECT_NEAR(r.nll, 0.5e-3 * (c.x_min - 1.0) * (c.x_min - 1.0), 1e-9);
  }
}

TEST(ValleyWalk, NoWalkWhereNothingLowerLiesAlongTheFlatDirection) {
  const BentValley f(1e-3, 1e4);
  const std::vector<double> scales{1.0, 1.0, 1.0};
  struct Case {
    std::vector<double> at;
    double x_lo;
  };
  // At the minimum; on the floor where the valley leads out of the box (x held on its bound).
  for (const Case& c : {Case{{1.0, 1.0, 2.0}, -10.0}, Case{{3.0, 9.0, 2.0}, 3.0}}) {
    SCOPED_TRACE(c.x_lo);
    const std::vector<Bound> box{{c.x_lo, 10.0}, {-kInf, kInf}, {-kInf, kInf}};
    auto walk = kr::optimize::walk_flat_valley(f, stalled_at(f, c.at), box, scales, {});
    ASSERT_TRUE(walk);
    EXPECT_FALSE(walk->has_value());
  }
}

// The profile search covers the bent valley in a few floors where Newton's straight steps
// stall within fifty Hessians: a short Newton run, the search from where it stopped, and
// Newton from the search's lowest floor reach the minimum (1, 1, 2) on a tenth of the
// Hessians.
TEST(ValleyProfile, SearchesABentFlatValleyInAFewFloors) {
  const BentValley f(1e-3, 1e4);
  // The scales of the curvature at the start, as the fits take them.
  const std::vector<double> scales{1.0 / 1024.0, 1.0 / 128.0, 1.0};
  const std::vector<double> start{4.0, 16.0, 2.5};
  const std::vector<Bound> box{{-10.0, 10.0}, {-kInf, kInf}, {-kInf, kInf}};
  const Tally counted(f);
  auto probe = kr::optimize::newton_minimize(counted, start, box, scales, 1e-6, 12, 4);
  ASSERT_TRUE(probe);
  ASSERT_FALSE(probe->converged);
  kr::optimize::ValleyProfileSettings settings;
  auto walk = kr::optimize::walk_valley_profile(counted, *probe, box, scales, settings);
  ASSERT_TRUE(walk);
  ASSERT_TRUE(walk->has_value());
  EXPECT_LT((*walk)->nll, probe->nll);
  auto last = kr::optimize::newton_minimize(counted, (*walk)->parameters, box, scales, 1e-6, 200, 50);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->converged) << last->message;
  EXPECT_NEAR(last->parameters[0], 1.0, 1e-3);
  EXPECT_NEAR(last->parameters[1], 1.0, 3e-3);
  EXPECT_NEAR(last->parameters[2], 2.0, 1e-6);
  EXPECT_LE(counted.hessians, 25u);
}

// No search where the valley is not flat: at the minimum, and in a valley of ordinary
// curvature.
TEST(ValleyProfile, NoSearchWithoutAFlatValley) {
  const std::vector<double> scales{1.0, 1.0, 1.0};
  const std::vector<Bound> box{{-10.0, 10.0}, {-kInf, kInf}, {-kInf, kInf}};
  const BentValley flat(1e-3, 1e4);
  auto at_minimum = kr::optimize::walk_valley_profile(flat, stalled_at(flat, {1.0, 1.0, 2.0}), box, scales, {});
  ASSERT_TRUE(at_minimum);
  EXPECT_FALSE(at_minimum->has_value());
  const BentValley steep(1.0, 1.0);
  auto ordinary = kr::optimize::walk_valley_profile(steep, stalled_at(steep, {2.0, 4.0, 2.0}), box, scales, {});
  ASSERT_TRUE(ordinary);
  EXPECT_FALSE(ordinary->has_value());
}

// Where the search's first trial finds no floor near the valley (the direction at the start
// leads past where the valley ends), the search gives way to Newton at once, on a few
// Hessians, instead of shortening its trials floor after floor; without the wall the same
// start is searched.
TEST(ValleyProfile, GivesWayWhereItsFirstTrialLeadsOffTheValley) {
  const BentValley bent(1e-3, 1e4);
  const std::vector<double> scales{1.0 / 1024.0, 1.0 / 128.0, 1.0};
  const std::vector<Bound> box{{-10.0, 10.0}, {-kInf, kInf}, {-kInf, kInf}};
  for (const double height : {0.0, 1.0}) {
    SCOPED_TRACE(height);
    WalledValley f(bent, height);
    kr::optimize::OptimizationResult from;
    from.parameters = {4.0, 16.001, 2.5};
    from.nll = *f.eval(from.parameters);
    auto walk = kr::optimize::walk_valley_profile(f, from, box, scales, {});
    ASSERT_TRUE(walk);
    if (height == 0.0) {
      ASSERT_TRUE(walk->has_value());
      EXPECT_LT((*walk)->nll, from.nll);
    } else {
      EXPECT_FALSE(walk->has_value());
      EXPECT_LE(f.hessians, 4);
    }
  }
}

// The search's counts are every value and gradient it took, whether it walks the valley,
// gives way at its first trial (behind the wall) or finds no valley at all (at the minimum):
// a caller that adds them to its run's reports the work the fit did.
TEST(ValleyProfile, CountsTheWorkOfEverySearch) {
  const BentValley bent(1e-3, 1e4);
  const std::vector<double> scales{1.0 / 1024.0, 1.0 / 128.0, 1.0};
  const std::vector<Bound> box{{-10.0, 10.0}, {-kInf, kInf}, {-kInf, kInf}};
  struct Case {
    double height;
    std::vector<double> at;
    bool walks;
  };
  for (const Case& c : {Case{0.0, {4.0, 16.001, 2.5}, true}, Case{1.0, {4.0, 16.001, 2.5}, false},
                        Case{0.0, {1.0, 1.0, 2.0}, false}}) {
    SCOPED_TRACE(c.height);
    SCOPED_TRACE(c.at[0]);
    const WalledValley f(bent, c.height);
    const Tally tally(f);
    kr::optimize::OptimizationResult from;
    from.parameters = c.at;
    from.nll = *f.eval(from.parameters);
    kr::optimize::ProfileEnd end;
    auto walk = kr::optimize::walk_valley_profile(tally, from, box, scales, {}, &end);
    ASSERT_TRUE(walk);
    ASSERT_EQ(walk->has_value(), c.walks);
    EXPECT_EQ(end.n_fev, tally.values);
    EXPECT_EQ(end.n_gev, tally.gradients);
    if (c.walks) {
      EXPECT_EQ((*walk)->n_fev, tally.values);
      EXPECT_EQ((*walk)->n_gev, tally.gradients);
      EXPECT_EQ((*walk)->n_iter, end.n_iter);
    } else if (c.height > 0.0) {
      // Behind the wall the first trial's floor took line-search trials before the search
      // gave way.
      EXPECT_GT(end.n_iter, 0u);
      EXPECT_GT(tally.values, 1u);
    }
  }
}

// A valley whose profile is a parabola in the logarithm of its leading parameter, as where two
// backgrounds trade events and t is a yield: f(t, y, z) = (a / 2) ln(t / t_min)^2
// + (k / 2) (y - 2 sqrt(t))^2 + (k / 2) (z - ln t)^2. Along the floor (y = 2 sqrt(t), z = ln t)
// the profile's curvature in t, a (1 - ln(t / t_min)) / t^2, changes sign at e t_min and
// falls off as 1 / t^2 beyond.
class LogProfileValley final : public kr::optimize::ObjectiveFunction {
 public:
  LogProfileValley(double a, double k, double t_min) : a_(a), k_(k), t_min_(t_min) {}

  kr::Result<double> eval(std::span<const double> p) const override {
    if (!(p[0] > 0.0)) return kInf;
    const double u = std::log(p[0] / t_min_);
    const double r1 = p[1] - 2.0 * std::sqrt(p[0]);
    const double r2 = p[2] - std::log(p[0]);
    return 0.5 * a_ * u * u + 0.5 * k_ * (r1 * r1 + r2 * r2);
  }
  kr::Result<std::vector<double>> gradient(std::span<const double> p) const override {
    const double t = p[0];
    const double r1 = p[1] - 2.0 * std::sqrt(t);
    const double r2 = p[2] - std::log(t);
    return std::vector<double>{a_ * std::log(t / t_min_) / t - k_ * r1 / std::sqrt(t) - k_ * r2 / t, k_ * r1,
                               k_ * r2};
  }
  std::optional<std::vector<double>> exact_hessian(std::span<const double> p) const override {
    ++hessians;
    const double t = p[0];
    const double u = std::log(t / t_min_);
    const double r1 = p[1] - 2.0 * std::sqrt(t);
    const double r2 = p[2] - std::log(t);
    const double htt = a_ * (1.0 - u) / (t * t) + k_ * (1.0 / t + 0.5 * r1 / (t * std::sqrt(t))) +
                       k_ * (1.0 + r2) / (t * t);
    const double hty = -k_ / std::sqrt(t);
    const double htz = -k_ / t;
    return std::vector<double>{htt, hty, htz, hty, k_, 0.0, htz, 0.0, k_};
  }
  mutable int hessians = 0;

 private:
  double a_, k_, t_min_;
};

// Along such a valley the secant of the profile's slope in t overshoots where the curvature
// grows towards the minimum, and the search brackets it floor after floor; in ln t the slope
// is linear and two floors place the minimum. From starts on the floor at several
// distances, the search ends at t_min on few Hessians.
TEST(ValleyProfile, PlacesTheMinimumOfAProfileParabolicInTheLogarithm) {
  const LogProfileValley f(1.0, 1e4, 1.3);
  const std::vector<double> scales{1.0 / 32.0, 1.0 / 128.0, 1.0 / 128.0};
  const std::vector<Bound> box{{0.0, 100.0}, {-kInf, kInf}, {-kInf, kInf}};
  for (const double t0 : {6.0, 9.0, 14.0}) {
    SCOPED_TRACE(t0);
    f.hessians = 0;
    kr::optimize::OptimizationResult from;
    from.parameters = {t0, 2.0 * std::sqrt(t0), std::log(t0)};
    from.nll = *f.eval(from.parameters);
    auto walk = kr::optimize::walk_valley_profile(f, from, box, scales, {});
    ASSERT_TRUE(walk);
    ASSERT_TRUE(walk->has_value());
    EXPECT_NEAR((*walk)->parameters[0], 1.3, 1e-5);
    EXPECT_LE(f.hessians, 6);
  }
}

}  // namespace

namespace {

// f(x, y) = (k / 2) (x - y)^2 + a x + (eps / 2) (x - 1)^2 in a box x <= 0: a flat valley
// along x = y that runs into the bound (a < 0), whose lowest point in the box is (0, 0).
// Off the floor by -2e-7 in y the gradient in x pulls inwards (k 2e-7 > -a), while the
// Newton step over both runs a thousand units out along the valley.
class FaceValley final : public kr::optimize::ObjectiveFunction {
 public:
  kr::Result<double> eval(std::span<const double> p) const override {
    const double r = p[0] - p[1];
    return 0.5 * k * r * r + a * p[0] + 0.5 * eps * (p[0] - 1.0) * (p[0] - 1.0);
  }
  kr::Result<std::vector<double>> gradient(std::span<const double> p) const override {
    const double r = p[0] - p[1];
    return std::vector<double>{k * r + a + eps * (p[0] - 1.0), -k * r};
  }
  std::optional<std::vector<double>> exact_hessian(std::span<const double>) const override {
    return std::vector<double>{k + eps, -k, -k, k};
  }
  static constexpr double k = 1e4;
  static constexpr double a = -1e-3;
  static constexpr double eps = 1e-6;
};

}  // namespace

// A Newton run that begins on a face its caller found to hold the minimum holds the parameter
// there while its reduced gradient pushes it out, and converges at once; from the same start
// without that, the step runs out along the valley, is clamped, and the line search cuts it.
TEST(NewtonOnAFace, HoldsAParameterWhoseReducedGradientPushesItOut) {
  const FaceValley f;
  const std::vector<double> x0{0.0, -2e-7};
  const std::vector<Bound> box{{-10.0, 0.0}, {-kInf, kInf}};
  const std::vector<double> scales{1.0, 1.0};
  const std::vector<double> g0 = *f.gradient(x0);
  ASSERT_GT(g0[0], 0.0);  // the gradient pulls x inwards
  const std::vector<double> h0 = *f.exact_hessian(x0);
  std::vector<kr::optimize::OptimizationResult> runs;
  for (const bool face : {false, true}) {
    const kr::optimize::NewtonStart start{*f.eval(x0), g0, h0, /*hessian_at_start=*/true, 0.0, face};
    auto run = kr::optimize::newton_minimize(f, x0, box, scales, 1e-10, 60, 20, nullptr, &start);
    ASSERT_TRUE(run);
    runs.push_back(std::move(*run));
  }
  const auto& on_face = runs[1];
  EXPECT_TRUE(on_face.converged) << on_face.message;
  EXPECT_EQ(on_face.parameters[0], 0.0);
  EXPECT_NEAR(on_face.parameters[1], 0.0, 1e-9);
  EXPECT_LE(on_face.n_iter, 2u);
  EXPECT_NEAR(on_face.nll, 0.5 * FaceValley::eps, 1e-15);
  // The same minimum without the hold, after 34 steps (line-search trials) on this start.
  EXPECT_EQ(runs[0].parameters[0], 0.0);
  EXPECT_GT(runs[0].n_iter, 10u);
}

// A Newton run that its caller's check stops ends on the point where the check saw the
// Hessian (the caller goes on from there, on what the check read), not a step past it; with
// the check firing on each Hessian from the second to the fifth, along a bent flat valley
// where each Newton step moves the point.
TEST(NewtonStoppedByItsCaller, EndsOnThePointTheCheckSaw) {
  const BentValley f(1e-3, 1e4);
  const std::vector<double> scales{1.0 / 1024.0, 1.0 / 128.0, 1.0};
  const std::vector<Bound> box{{-10.0, 10.0}, {-kInf, kInf}, {-kInf, kInf}};
  for (int at = 2; at <= 5; ++at) {
    SCOPED_TRACE(at);
    int seen = 0;
    std::vector<double> checked;
    const kr::optimize::HessianCheck check = [&](std::span<const double>, std::span<const double> x,
                                                 std::span<const double>) {
      if (++seen < at) return false;
      checked.assign(x.begin(), x.end());
      return true;
    };
    auto run = kr::optimize::newton_minimize(f, std::vector<double>{4.0, 16.001, 2.5}, box, scales, 1e-10, 200, 50,
                                             &check);
    ASSERT_TRUE(run);
    ASSERT_EQ(seen, at);
    EXPECT_FALSE(run->converged);
    EXPECT_EQ(run->message, kr::optimize::kNewtonStopped);
    EXPECT_EQ(run->parameters, checked);
    EXPECT_EQ(run->nll, *f.eval(checked));
  }
}

namespace {

// Two components that trade events in a binned Poisson likelihood, mu_i = s p_i + b q_i(th):
// p_i = (1 + a x_i) / B a line, q_i = exp(th x_i) / B an exponential, which at th = a follows
// the line to first order, so that the split of the events between s and b is read only from
// the exponential's curvature. The counts are the expectations at (s0, b0, a), the minimum,
// where s0 is a small share: the valley runs from an even split down the vanishing yield s,
// its floors (at fixed s, over b and th) are not quadratic, and each floor's value falls by
// less than the one before.
class TradedYields final : public kr::optimize::ObjectiveFunction {
 public:
  TradedYields(int bins, double a, double s0, double b0) : a_(a) {
    for (int i = 0; i < bins; ++i) x_.push_back((i + 0.5) / bins);
    n_ = mu(std::vector<double>{s0, b0, a});
  }

  kr::Result<double> eval(std::span<const double> p) const override {
    const std::vector<double> m = mu(p);
    double f = 0.0;
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (!(m[i] > 0.0)) return kInf;
      f += m[i] - n_[i] * std::log(m[i]);
    }
    return f;
  }
  kr::Result<std::vector<double>> gradient(std::span<const double> p) const override {
    std::vector<double> g(3, 0.0);
    terms(p, g, nullptr);
    return g;
  }
  std::optional<std::vector<double>> exact_hessian(std::span<const double> p) const override {
    std::vector<double> g(3, 0.0), h(9, 0.0);
    terms(p, g, &h);
    return h;
  }

 private:
  // The gradient, and where h is given the Hessian, summed over the bins.
  void terms(std::span<const double> p, std::vector<double>& g, std::vector<double>* h) const {
    const std::vector<double> m = mu(p);
    for (std::size_t i = 0; i < m.size(); ++i) {
      const double r = 1.0 - n_[i] / m[i];
      const double w = n_[i] / (m[i] * m[i]);
      const std::array<double, 3> j = jacobian(p, i);
      for (int u = 0; u < 3; ++u) {
        g[u] += r * j[u];
        for (int v = 0; h != nullptr && v < 3; ++v) (*h)[u * 3 + v] += w * j[u] * j[v];
      }
      if (h == nullptr) continue;
      // The second derivatives of mu: in (b, th) and (th, th).
      (*h)[5] += r * x_[i] * j[1];
      (*h)[8] += r * x_[i] * j[2];
    }
    if (h != nullptr) (*h)[7] = (*h)[5];
  }
  std::vector<double> mu(std::span<const double> p) const {
    std::vector<double> m;
    const double bins = static_cast<double>(x_.size());
    for (double x : x_) m.push_back((p[0] * (1.0 + a_ * x) + p[1] * std::exp(p[2] * x)) / bins);
    return m;
  }
  std::array<double, 3> jacobian(std::span<const double> p, std::size_t i) const {
    const double bins = static_cast<double>(x_.size());
    const double e = std::exp(p[2] * x_[i]) / bins;
    return {(1.0 + a_ * x_[i]) / bins, e, p[1] * x_[i] * e};
  }
  double a_;
  std::vector<double> x_, n_;
};

// The search from `from` within at most `values` values, then Newton from the floor it
// returns: the end of the fit, converged (none where the search returns no floor).
std::optional<kr::optimize::OptimizationResult> search_then_newton(const kr::optimize::ObjectiveFunction& f,
                                                                   const kr::optimize::OptimizationResult& from,
                                                                   std::span<const Bound> box,
                                                                   std::span<const double> scales,
                                                                   std::uint64_t values) {
  const Tally counted(f);
  auto walk = kr::optimize::walk_valley_profile(counted, from, box, scales, {});
  if (!walk || !walk->has_value()) {
    ADD_FAILURE() << "no floor from the search";
    return std::nullopt;
  }
  EXPECT_LE(counted.values, values);
  auto last = kr::optimize::newton_minimize(f, (*walk)->parameters, box, scales, 1e-6, 200, 50);
  if (!last) {
    ADD_FAILURE() << "Newton failed";
    return std::nullopt;
  }
  EXPECT_TRUE(last->converged) << last->message;
  return std::move(*last);
}

}  // namespace

// Before the search brackets the minimum, it compares floors by how much each falls below the
// last; a floor settles once its edm is a small share of the last such fall, not at the edm
// the bracket's floors need. From a Newton run stopped at an even split of a million events,
// the search and Newton after it reach the minimum (the counts' expectations) as tightly as
// before, on fewer values than the same floors settled to the bracket's edm took (12, 14, 12
// and 14 on these cases).
TEST(ValleyProfile, FloorsBeforeTheBracketSettleByTheLastFall) {
  constexpr double kEvents = 1e6;
  struct Case {
    double a;              // the line's slope, and the exponential's at the minimum
    double share;          // s0 / kEvents
    std::uint64_t values;  // at most this many values in the search
  };
  for (const Case c : {Case{0.2, 3e-3, 11}, Case{0.3, 1e-3, 13}, Case{0.3, 1e-2, 11}, Case{0.4, 3e-3, 13}}) {
    SCOPED_TRACE(c.a);
    SCOPED_TRACE(c.share);
    const double s0 = c.share * kEvents;
    const TradedYields f(40, c.a, s0, kEvents - s0);
    const std::vector<double> x0{0.5 * kEvents, 0.5 * kEvents, 1.3 * c.a};
    // The scales of the curvature at the start, as the fits take them.
    const std::vector<double> h0 = *f.exact_hessian(x0);
    std::vector<double> scales;
    for (int i = 0; i < 3; ++i) scales.push_back(std::exp2(std::round(-0.5 * std::log2(h0[i * 4]))));
    const std::vector<Bound> box{{0.0, 2.0 * kEvents}, {0.0, 2.0 * kEvents}, {-10.0, 10.0}};
    auto probe = kr::optimize::newton_minimize(f, x0, box, scales, 1e-6, 12, 4);
    ASSERT_TRUE(probe);
    ASSERT_FALSE(probe->converged);
    const auto last = search_then_newton(f, *probe, box, scales, c.values);
    ASSERT_TRUE(last);
    EXPECT_LE(last->n_iter, 1u);
    const std::vector<double> minimum{s0, kEvents - s0, c.a};
    EXPECT_NEAR(last->nll, *f.eval(minimum), 1e-6);
    EXPECT_NEAR(last->parameters[0], s0, 1e-3 * s0);
    EXPECT_NEAR(last->parameters[2], c.a, 1e-4);
  }
}

namespace {

// BentValley with a fourth parameter w in a well of its own, -w + (b / 2) w^2 + (q / 4) w^4:
// at w = 0 the Newton step in w runs out to 1 / b, where for a small b the quartic wall has
// long risen (the well's bottom lies near q^(-1/3)), as a floor's step runs along a shape
// coefficient towards where a density nears zero.
class WalledWell final : public kr::optimize::ObjectiveFunction {
 public:
  WalledWell(const BentValley& f, double b, double q) : f_(f), b_(b), q_(q) {}
  kr::Result<double> eval(std::span<const double> p) const override {
    const double w = p[3];
    return *f_.eval(p.first(3)) - w + 0.5 * b_ * w * w + 0.25 * q_ * w * w * w * w;
  }
  kr::Result<std::vector<double>> gradient(std::span<const double> p) const override {
    std::vector<double> g = *f_.gradient(p.first(3));
    g.push_back(slope(p[3]));
    return g;
  }
  std::optional<std::vector<double>> exact_hessian(std::span<const double> p) const override {
    const std::vector<double> h3 = *f_.exact_hessian(p.first(3));
    std::vector<double> h(16, 0.0);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) h[i * 4 + j] = h3[i * 3 + j];
    }
    h[15] = b_ + 3.0 * q_ * p[3] * p[3];
    return h;
  }
  double slope(double w) const { return -1.0 + b_ * w + q_ * w * w * w; }

 private:
  const BentValley& f_;
  double b_, q_;
};

}  // namespace

// The start's own floor takes a step that fails whole next at its first halving within a few
// tens of units of the scales, not halving after halving from the whole: where the step in w
// overshoots the well a thousandfold, the search takes fewer values than the 20, 22 and 20
// it took before, and ends at the same minimum; where the whole step is taken (b = 1e-4,
// q = 1e-13) it is taken as before, in 10 values.
TEST(ValleyProfile, StartFloorStepsThatFailWholeSkipToAFewUnits) {
  const BentValley bent(1e-3, 1e4);
  struct Case {
    double b, q;
    std::uint64_t values;  // at most this many values in the search
  };
  for (const Case c : {Case{1e-6, 1e-9, 16}, Case{1e-6, 1e-12, 18}, Case{1e-6, 1e-13, 16}, Case{1e-4, 1e-13, 10}}) {
    SCOPED_TRACE(c.b);
    SCOPED_TRACE(c.q);
    const WalledWell f(bent, c.b, c.q);
    // The scales of the curvature at the start.
    const std::vector<double> scales{1.0 / 1024.0, 1.0 / 128.0, 1.0, 1.0 / std::sqrt(c.b)};
    const std::vector<Bound> box{{-10.0, 10.0}, {-kInf, kInf}, {-kInf, kInf}, {-kInf, kInf}};
    kr::optimize::OptimizationResult from;
    from.parameters = {4.0, 16.001, 2.5, 0.0};
    from.nll = *f.eval(from.parameters);
    const auto last = search_then_newton(f, from, box, scales, c.values);
    ASSERT_TRUE(last);
    EXPECT_NEAR(last->parameters[0], 1.0, 1e-3);
    EXPECT_NEAR(last->parameters[2], 2.0, 1e-6);
    EXPECT_NEAR(f.slope(last->parameters[3]), 0.0, 1e-6);
  }
}

namespace {

// A valley that ends where a second yield y, which trades with the lead t (y = s - t along the
// floor), nears its bound of zero: f(t, y) = P(ln(y / y_min)) + (k / 2) (t + y - s)^2 with
// P(u) = a (sqrt(1 + (u / w)^2) - 1), which falls along ln y almost straight (slope a / w) far
// from the minimum and is a parabola of curvature a / w^2 near it. In t the profile rises far
// more steeply towards y = 0 than away from it.
class TradedYieldValley final : public kr::optimize::ObjectiveFunction {
 public:
  TradedYieldValley(double a, double w, double k, double s, double y_min)
      : a_(a), w_(w), k_(k), s_(s), y_min_(y_min) {}

  kr::Result<double> eval(std::span<const double> p) const override {
    if (!(p[1] > 0.0)) return kInf;
    const double v = std::log(p[1] / y_min_) / w_, r = p[0] + p[1] - s_;
    return a_ * (std::sqrt(1.0 + v * v) - 1.0) + 0.5 * k_ * r * r;
  }
  kr::Result<std::vector<double>> gradient(std::span<const double> p) const override {
    const double r = p[0] + p[1] - s_;
    return std::vector<double>{k_ * r, by_u(p[1]) / p[1] + k_ * r};
  }
  std::optional<std::vector<double>> exact_hessian(std::span<const double> p) const override {
    ++hessians;
    const double y = p[1], v = std::log(y / y_min_) / w_;
    const double by_uu = a_ / (w_ * w_) / std::pow(1.0 + v * v, 1.5);
    const double hyy = (by_uu - by_u(y)) / (y * y) + k_;
    return std::vector<double>{k_, k_, k_, hyy};
  }
  mutable int hessians = 0;

 private:
  double by_u(double y) const {
    const double v = std::log(y / y_min_) / w_;
    return a_ * v / w_ / std::sqrt(1.0 + v * v);
  }
  double a_, w_, k_, s_, y_min_;
};

// Inside the bracket the profile's cubic in t, and Newton on its secant, lie far off on the side
// of y = 0: on those alone the search ends 0.125 above the minimum from y = 100 and 0.035 above
// it from 5000 (w = 0.1), 0.008 below it from 5000 (w = 0.3). Newton's steps in ln y place it.
TEST(ValleyProfile, PlacesTheEndOfAValleyWhereATradedYieldNearsZero) {
  const std::vector<Bound> box{{0.0, 1e5}, {0.0, kInf}};
  const std::vector<double> scales{64.0, 64.0};
  for (const double w : {0.1, 0.3}) {
    for (const double y0 : {100.0, 700.0, 5000.0}) {
      SCOPED_TRACE(testing::Message() << "w " << w << ", y0 " << y0);
      const TradedYieldValley f(0.5 * w, w, 1e4, 1e5, 3.0);
      kr::optimize::OptimizationResult from;
      from.parameters = {1e5 - y0, y0};
      from.nll = *f.eval(from.parameters);
      auto walk = kr::optimize::walk_valley_profile(f, from, box, scales, {});
      ASSERT_TRUE(walk);
      ASSERT_TRUE(walk->has_value());
      EXPECT_NEAR((*walk)->parameters[1], 3.0, 1e-3);
      EXPECT_NEAR((*walk)->parameters[0] + (*walk)->parameters[1], 1e5, 1e-6);
      EXPECT_LE(f.hessians, 16);
    }
  }
}

}  // namespace
