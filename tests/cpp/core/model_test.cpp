/*
 * Exercises the helpers that give a model's value and gradient as one pair, using small models
 * whose derivatives are known in closed form. GaussModel has a separate value and gradient,
 * PreparedLike builds a state once and takes its value from that, and FusedModel returns both
 * together. Mutable counters record which route ran and how often, and flags on GaussModel force
 * failures. The last test covers the defaults of a fit result and the count of parameters lying on
 * a bound.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/fit_result.hpp"
#include "core/model.hpp"
#include "support/gradient_check.hpp"

namespace {

using kr::Error;
using kr::Result;
using kr::core::NllGrad;

constexpr double kInf = std::numeric_limits<double>::infinity();

// nll = sum_i 0.5 * ((x_i - mu_i) / s_i)^2 + x_0^4 / 4 (a little non-quadratic).
struct GaussModel {
  std::vector<double> mu{1.0, -2.0, 0.5};
  std::vector<double> s{1.0, 2.0, 0.3};
  // Counts entries into grad_nll, failing ones included, since the increment comes before the
  // checks; mutable because grad_nll is const.
  mutable int grad_calls = 0;
  bool fail_value = false;
  bool fail_grad = false;
  bool wrong_grad = false;

  std::vector<double> parameter_init() const { return {0.0, 0.0, 0.0}; }
  std::vector<std::string> parameter_names() const { return {"a", "b", "c"}; }
  kr::Bounds parameter_bounds() const { return {{-kInf, kInf}, {0.0, kInf}, {-1.0, 1.0}}; }
  std::uint64_t dim() const { return 3; }
  Result<double> nll(std::span<const double> x) const {
    if (fail_value) return kr::fail(Error::computation("value broke"));
    if (x.size() != 3) return kr::fail(Error::validation("Parameter length mismatch: expected 3, got " + std::to_string(x.size())));
    double v = x[0] * x[0] * x[0] * x[0] / 4.0;
    for (int i = 0; i < 3; ++i) {
      const double u = (x[i] - mu[i]) / s[i];
      v += 0.5 * u * u;
    }
    return v;
  }
  Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    ++grad_calls;
    if (fail_grad) return kr::fail(Error::validation("gradient broke"));
    if (x.size() != 3) return kr::fail(Error::validation("Parameter length mismatch: expected 3, got " + std::to_string(x.size())));
    std::vector<double> g(3);
    // Derivative of 0.5 * u^2 with u = (x - mu) / s, which is u / s; the quartic x_0^4 / 4 then
    // adds x_0^3 to the first entry only.
    for (int i = 0; i < 3; ++i) g[i] = (x[i] - mu[i]) / (s[i] * s[i]);
    g[0] += x[0] * x[0] * x[0];
    // A relative error of 0.001 in one entry: at x = 0 the true (0 - 0.5) / 0.09 = -5.5556 becomes
    // about -5.5611.
    if (wrong_grad) g[2] *= 1.001;
    return g;
  }
};

// A model with a prepared state of its own, as the binned model has.
struct PreparedLike {
  struct Prepared {
    // Not owned: the model must outlive the state, which reads it at every evaluation.
    const PreparedLike* model;
    double offset;  // precomputed once
    Result<double> nll(std::span<const double> x) const {
      ++model->prepared_value_calls;
      auto v = model->nll(x);
      if (!v) return v;
      // The model's current offset cancels, which leaves x^2 plus the offset saved by prepare().
      // With 2 saved and 5 current, x = 3 gives 14 + 2 - 5 = 11.
      return *v + offset - model->offset;
    }
  };
  double offset = 2.0;
  mutable int prepare_calls = 0;
  mutable int prepared_value_calls = 0;

  std::vector<double> parameter_init() const { return {1.0}; }
  std::vector<std::string> parameter_names() const { return {"mu"}; }
  kr::Bounds parameter_bounds() const { return {{0.0, 10.0}}; }
  std::uint64_t dim() const { return 1; }
  Result<double> nll(std::span<const double> x) const { return x[0] * x[0] + offset; }
  Result<std::vector<double>> grad_nll(std::span<const double> x) const { return std::vector<double>{2.0 * x[0]}; }
  Prepared prepare() const {
    ++prepare_calls;
    return Prepared{this, offset};
  }
};

// A model with a fused value-and-gradient.
struct FusedModel {
  mutable int fused_calls = 0;
  std::vector<double> parameter_init() const { return {0.5}; }
  std::vector<std::string> parameter_names() const { return {"x"}; }
  kr::Bounds parameter_bounds() const { return {{-kInf, kInf}}; }
  std::uint64_t dim() const { return 1; }
  Result<double> nll(std::span<const double> x) const { return std::exp(x[0]); }
  Result<std::vector<double>> grad_nll(std::span<const double> x) const { return std::vector<double>{std::exp(x[0])}; }
  Result<NllGrad> nll_grad_prepared(const FusedModel&, std::span<const double> x) const {
    ++fused_calls;
    const double e = std::exp(x[0]);
    return NllGrad{e, {e}};
  }
};

// Has the other members that the accepted models have but no grad_nll, so its rejection by the
// concept below rests on the gradient.
struct MissingGradient {
  std::vector<double> parameter_init() const { return {}; }
  std::vector<std::string> parameter_names() const { return {}; }
  kr::Bounds parameter_bounds() const { return {}; }
  std::uint64_t dim() const { return 0; }
  Result<double> nll(std::span<const double>) const { return 0.0; }
};

static_assert(kr::LogDensityModel<GaussModel>);
static_assert(kr::LogDensityModel<PreparedLike>);
static_assert(kr::LogDensityModel<FusedModel>);
static_assert(!kr::LogDensityModel<MissingGradient>);
// Without a prepare() the model serves as its own state by reference, so nothing is copied; with
// one, the state is the type that prepare() returns.
static_assert(std::is_same_v<kr::core::PreparedState<GaussModel>, const GaussModel&>);
static_assert(std::is_same_v<kr::core::PreparedState<PreparedLike>, PreparedLike::Prepared>);

TEST(ModelContract, DefaultPreparedPairEqualsNllAndGradient) {
  GaussModel m;
  const std::vector<double> x{0.3, -1.0, 0.7};
  auto pair = kr::core::nll_grad_prepared(m, kr::core::prepare_state(m), x);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, *m.nll(x));
  EXPECT_EQ(pair->second, *m.grad_nll(x));
  EXPECT_TRUE(kr::test::gradient_check(m, x));
}

TEST(ModelContract, ValueFailureSkipsGradientAndGradientFailurePropagates) {
  GaussModel m;
  const std::vector<double> x{0.0, 0.0, 0.0};
  m.fail_value = true;
  auto r = kr::core::nll_grad_prepared(m, m, x);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Computation error: value broke");
  // Zero calls show that the value is computed first and that its failure ends the work before the
  // gradient.
  EXPECT_EQ(m.grad_calls, 0);

  m.fail_value = false;
  m.fail_grad = true;
  r = kr::core::nll_grad_prepared(m, m, x);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Validation error: gradient broke");
  // The helper accepts matching failures and catches a wrong gradient.
  EXPECT_TRUE(kr::test::gradient_check(m, x));
  // Has to be cleared first: grad_nll returns its error before it reaches the line that spoils
  // g[2].
  m.fail_grad = false;
  m.wrong_grad = true;
  auto check = kr::test::gradient_check(m, x);
  EXPECT_FALSE(check);
  EXPECT_NE(std::string(check.message()).find("grad[2]"), std::string::npos) << check.message();
  // A length error reaches both roads unchanged.
  m.wrong_grad = false;
  EXPECT_TRUE(kr::test::gradient_check(m, {1.0}));
}

TEST(ModelContract, OwnPreparedStateSuppliesTheValue) {
  PreparedLike m;
  auto state = kr::core::prepare_state(m);
  m.offset = 5.0;  // the prepared state keeps what it precomputed
  const std::vector<double> x{3.0};
  auto r = kr::core::nll_grad_prepared(m, state, x);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 9.0 + 2.0);
  EXPECT_EQ(r->second, std::vector<double>{6.0});
  // One call each: the state was built once above, and the value came through Prepared::nll and
  // not straight from the model.
  EXPECT_EQ(m.prepare_calls, 1);
  EXPECT_EQ(m.prepared_value_calls, 1);
}

TEST(ModelContract, FusedFormIsPreferredAndViewDispatches) {
  FusedModel f;
  auto view = kr::core::make_model_view(f);
  const std::vector<double> x{0.25};
  auto r = view->nll_grad(x);
  ASSERT_TRUE(r);
  // The count rises on f itself, so the view refers to the model and f has to outlive it. It is
  // read before gradient_check uses the same f.
  EXPECT_EQ(f.fused_calls, 1);
  EXPECT_EQ(r->first, std::exp(0.25));
  EXPECT_TRUE(kr::test::gradient_check(f, x));

  GaussModel g;
  auto gv = kr::core::make_model_view(g);
  EXPECT_EQ(gv->dim(), 3u);
  EXPECT_EQ(gv->parameter_names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(gv->parameter_bounds()[2], (kr::Bound{-1.0, 1.0}));
  EXPECT_EQ(gv->parameter_init(), (std::vector<double>{0.0, 0.0, 0.0}));
  const std::vector<double> y{0.1, 0.2, 0.3};
  EXPECT_EQ(*gv->nll(y), *g.nll(y));
  EXPECT_EQ(*gv->grad_nll(y), *g.grad_nll(y));
  EXPECT_EQ(gv->nll_grad(y)->first, *g.nll(y));

  PreparedLike p;
  kr::core::ModelAdapter<PreparedLike> pv(p);
  EXPECT_EQ(p.prepare_calls, 1);  // built once with the view
  pv.nll_grad(x);
  pv.nll_grad(x);
  EXPECT_EQ(p.prepare_calls, 1);
  EXPECT_EQ(p.prepared_value_calls, 2);
}

TEST(FitResult, NeutralValuesAndActiveBounds) {
  kr::FitResult r;
  // NaN is unequal to itself, so these need isnan; EXPECT_EQ would fail even on the right value.
  EXPECT_TRUE(std::isnan(r.final_grad_norm));
  EXPECT_TRUE(std::isnan(r.initial_nll));
  EXPECT_TRUE(std::isnan(r.edm));
  EXPECT_FALSE(r.covariance.has_value());
  EXPECT_EQ(r.n_active_bounds, 0u);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(r.termination_reason.empty());

  struct Case {
    double x, lo, hi;
    std::uint64_t active;
  };
  // A bound is active when x lies less than 1e-10 from it. 5 - 1e-11 is about 1e-11 below its
  // upper bound and counts; an infinite bound is infinitely far from a finite x, and a NaN fails
  // the comparison on both sides.
  const Case cases[] = {
      {1e-10, 0.0, kInf, 0},       // exactly 1e-10 away: not strictly below
      {5e-11, 0.0, kInf, 1},
      {0.0, 0.0, kInf, 1},
      {5.0 - 1e-11, 0.0, 5.0, 1},
      {0.0, 0.0, 0.0, 1},          // fixed: both sides, counted once
      {1.0, -kInf, kInf, 0},
      {std::nan(""), 0.0, 1.0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kr::core::n_active_bounds({c.x}, {{c.lo, c.hi}}), c.active) << c.x << " in " << c.lo << "," << c.hi;
  EXPECT_EQ(kr::core::n_active_bounds({0.0, 0.5, 1.0}, {{0.0, 1.0}, {0.0, 1.0}, {0.0, 1.0}}), 2u);
}

}  // namespace
