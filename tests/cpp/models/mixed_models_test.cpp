// The marginal linear mixed model and the composed hierarchical GLM: gradients of every
// form through the one gradient check, the builder steps the Python class never takes
// (repeated and conflicting refinements), and fits from the default start that must back
// off from points the models refuse. Values are compared with statsmodels and
// with the written-out joint density in tests/python.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "inference/mle/fits_builder.hpp"
#include "inference/mle/fits_lmm.hpp"
#include "optimize/bounded_problem.hpp"
#include "optimize/cached_objective.hpp"
#include "optimize/lbfgs.hpp"
#include "support/gradient_check.hpp"

namespace lmm = kr::models::lmm;
namespace bld = kr::models::builder;

namespace {

using Rows = std::vector<std::vector<double>>;
using Groups = std::vector<std::uint64_t>;

struct Data {
  Rows x;
  std::vector<double> y;
  Groups g;
};

Data make_data(std::size_t n, std::uint64_t groups, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  Data d;
  for (std::size_t i = 0; i < n; ++i) {
    d.x.push_back({normal(gen), 1.0 + 2.0 * normal(gen)});
    d.g.push_back(i % groups);
    d.y.push_back(0.5 + 0.7 * d.x.back()[0] - 0.3 * d.x.back()[1] + 0.4 * static_cast<double>(i % groups) +
                  0.6 * normal(gen));
  }
  return d;
}

// The builder of a step that must succeed.
bld::ModelBuilder ok(kr::Result<bld::ModelBuilder> r) {
  if (!r) {
    ADD_FAILURE() << r.error().display();
    std::abort();
  }
  return std::move(*r);
}

template <class T>
std::string message(const kr::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

std::vector<double> jitter(std::vector<double> v, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  for (double& e : v) e += u(gen);
  return v;
}

TEST(LmmMarginalModel, GradientOfEveryForm) {
  const Data d = make_data(40, 5, 3);
  for (bool intercept : {true, false}) {
    for (std::optional<std::uint64_t> slope : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1}}) {
      for (bool reml : {false, true}) {
        // n_groups 6: the last group has no rows.
        auto m = lmm::LmmMarginalModel::create(d.x, d.y, intercept, d.g, 6, slope);
        ASSERT_TRUE(m) << m.error().display();
        m->with_reml(reml);
        const auto at = jitter(m->parameter_init(), 11);
        // The variance entries are central differences with step 1e-5.
        EXPECT_TRUE(kr::test::gradient_check(*m, at, {.rtol = 1e-6, .atol = 1e-6}))
            << intercept << " " << slope.has_value() << " " << reml;
      }
    }
  }
}

TEST(LmmMarginalModel, SlopeRequiresItsDeviationAndAUsableDeterminant) {
  const Data d = make_data(12, 3, 5);
  auto m = lmm::LmmMarginalModel::create(d.x, d.y, true, d.g, 3, 0);
  ASSERT_TRUE(m);
  const std::vector<double> beta = {0.1, 0.2, 0.3};
  EXPECT_EQ(message(m->nll_internal(beta, 1.0, 1.0, std::nullopt)), "tau_u must be provided for InterceptSlope");
  EXPECT_EQ(message(m->nll_internal(beta, 1.0, 1.0, 0.0)), "tau_u must be finite and > 0");
  // A slope deviation whose square overflows leaves no finite determinant; one whose
  // precision 1/tau_u^2 would overflow is the model without the slope (the group's forms
  // carry variances, not precisions).
  EXPECT_EQ(message(m->nll_internal(beta, 1.0, 1.0, 1e160)), "invalid mixed-model determinant");
  auto plain = lmm::LmmMarginalModel::create(d.x, d.y, true, d.g, 3, std::nullopt);
  ASSERT_TRUE(plain);
  for (const bool reml : {false, true}) {
    m->with_reml(reml);
    plain->with_reml(reml);
    const auto with_slope = m->nll_internal(beta, 1.0, 1.0, 1e-160);
    const auto without = plain->nll_internal(beta, 1.0, 1.0, std::nullopt);
    ASSERT_TRUE(with_slope && without);
    EXPECT_NEAR(*with_slope, *without, 1e-12 * std::fabs(*without));
  }
}

Rows x3() { return {{1.0, 0.5}, {2.0, -1.0}, {0.0, 2.0}}; }

bld::ModelBuilder linear3() { return ok(bld::ModelBuilder::linear_regression(x3(), {1.0, 0.0, 1.0}, true)); }

TEST(ComposedGlmBuilder, RefinementsReplaceConflictAndFail) {
  // A second random intercept replaces the first.
  auto twice = ok(linear3().with_random_intercept({0, 1, 1}, 2)).with_random_intercept({0, 1, 2}, 3);
  ASSERT_TRUE(twice);
  auto built = std::move(*twice).build();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->dim(), 3u + 5u);

  // A random intercept after a correlated block passes the builder and fails at build.
  auto both = ok(linear3().with_correlated_random_intercept_slope(0, {0, 1, 1}, 2)).with_random_intercept({0, 1, 1}, 2);
  ASSERT_TRUE(both);
  EXPECT_EQ(message(std::move(*both).build()),
            "correlated random effects cannot be combined with random_intercept/random_slope");

  const std::vector<std::pair<kr::Result<bld::ModelBuilder>, std::string>> cases = [] {
    std::vector<std::pair<kr::Result<bld::ModelBuilder>, std::string>> c;
    c.emplace_back(ok(linear3().with_random_intercept({0, 1, 1}, 2)).with_correlated_random_intercept_slope(0, {0, 1, 1}, 2),
                   "correlated random effects cannot be combined with random_intercept/random_slope");
    c.emplace_back(ok(linear3().with_correlated_random_intercept_slope(0, {0, 1, 1}, 2)).with_correlated_random_intercept_slope(
                       0, {0, 1, 1}, 2),
                   "correlated random effects already enabled");
    c.emplace_back(linear3().with_correlated_lkj_eta(2.0),
                   "correlated random effects not enabled; call with_correlated_random_intercept_slope first");
    c.emplace_back(ok(linear3().with_correlated_random_intercept_slope(0, {0, 1, 1}, 2)).with_correlated_lkj_eta(NAN),
                   "lkj_eta must be finite and > 0");
    c.emplace_back(linear3().with_random_intercept_non_centered(true),
                   "random intercept not enabled; call with_random_intercept first");
    c.emplace_back(linear3().with_random_slope_non_centered(true),
                   "random slope not enabled; call with_random_slope first");
    c.emplace_back(ok(linear3().with_gaussian_obs_sigma_prior_lognormal(0.0, 1.0)).with_gaussian_obs_sigma_prior_lognormal(
                       0.0, 1.0),
                   "Gaussian observation sigma already enabled");
    c.emplace_back(
        ok(bld::ModelBuilder::logistic_regression(x3(), {0, 1, 1}, true)).with_gaussian_obs_sigma_prior_lognormal(0.0, 1.0),
        "with_gaussian_obs_sigma_prior_lognormal is only valid for Gaussian likelihood");
    return c;
  }();
  for (const auto& [result, expected] : cases) EXPECT_EQ(message(result), expected);
}

TEST(ComposedGlmBuilder, ObservationScaleAfterRandomInterceptShiftsPositions) {
  auto b = ok(linear3().with_random_intercept({0, 1, 2}, 3)).with_gaussian_obs_sigma_prior_lognormal(0.0, 1.0);
  ASSERT_TRUE(b);
  auto m = std::move(*b).build();
  ASSERT_TRUE(m);
  const std::vector<std::string> names = {"intercept", "beta1",  "beta2",  "sigma_y", "mu_alpha",
                                          "sigma_alpha", "alpha1", "alpha2", "alpha3"};
  EXPECT_EQ(m->parameter_names(), names);
  EXPECT_EQ(m->spec().random_intercept->mu_index, 4u);
  EXPECT_EQ(m->spec().random_intercept->effects_start, 6u);
}

// Every likelihood with every random-effect form, at a point away from the start.
TEST(ComposedGlmModel, GradientOfEveryForm) {
  const Data d = make_data(30, 4, 8);
  std::vector<std::uint8_t> yb;
  std::vector<std::uint64_t> yc;
  for (double v : d.y) {
    yb.push_back(v > 0.5 ? 1 : 0);
    yc.push_back(static_cast<std::uint64_t>(std::fabs(std::round(v))));
  }
  std::vector<double> offset(d.y.size(), 0.2);
  using Refine = kr::Result<bld::ModelBuilder> (*)(bld::ModelBuilder, const Groups&);
  const std::vector<Refine> forms = {
      [](bld::ModelBuilder b, const Groups&) -> kr::Result<bld::ModelBuilder> { return b; },
      [](bld::ModelBuilder b, const Groups& g) { return std::move(b).with_random_intercept(g, 4); },
      [](bld::ModelBuilder b, const Groups& g) {
        return ok(ok(std::move(b).with_random_intercept(g, 4)).with_random_intercept_non_centered(true)).with_random_slope(
            1, g, 4);
      },
      [](bld::ModelBuilder b, const Groups& g) {
        return ok(ok(std::move(b).with_random_intercept(g, 4)).with_random_slope(0, g, 4)).with_random_slope_non_centered(
            true);
      },
      [](bld::ModelBuilder b, const Groups& g) {
        return ok(std::move(b).with_correlated_random_intercept_slope(1, g, 4)).with_correlated_lkj_eta(2.5);
      },
  };
  for (int lik = 0; lik < 4; ++lik) {
    for (std::size_t f = 0; f < forms.size(); ++f) {
      kr::Result<bld::ModelBuilder> start =
          lik == 0   ? bld::ModelBuilder::linear_regression(d.x, d.y, true)
          : lik == 1 ? ok(bld::ModelBuilder::linear_regression(d.x, d.y, false)
                           ).with_gaussian_obs_sigma_prior_lognormal(0.1, 0.8)
          : lik == 2 ? bld::ModelBuilder::logistic_regression(d.x, yb, true)
                     : bld::ModelBuilder::poisson_regression(d.x, yc, true, offset);
      ASSERT_TRUE(start);
      start->penalize_intercept = (f % 2 == 0);
      start->coef_prior = {0.2, 1.5};
      auto refined = forms[f](std::move(*start), d.g);
      ASSERT_TRUE(refined) << refined.error().display();
      auto m = std::move(*refined).build();
      ASSERT_TRUE(m) << m.error().display();
      auto at = jitter(m->parameter_init(), static_cast<unsigned>(7 * lik + f));
      EXPECT_TRUE(kr::test::gradient_check(*m, at)) << "likelihood " << lik << " form " << f;
    }
  }
}

// From the default start the first line search of L-BFGS tries points the models refuse:
// sigma_alpha projected onto its bound 0, and REML variances so large or small that
// X^T V^-1 X is singular. The search backs off from them, so L-BFGS itself ends by its
// gradient test at an interior stationary point, and so does the full fit.
// `start` (the default start where empty) is where the L-BFGS run begins; the full fit
// always begins at the default start.
template <class Model>
void expect_stationary_fit(const Model& m, const std::string& label, std::vector<double> start = {}) {
  const kr::optimize::CachedObjective<Model> objective(m);
  const auto bounds = m.parameter_bounds();
  const kr::optimize::BoundedProblem problem(
      objective, kr::optimize::Bounds(bounds.begin(), bounds.end()), nullptr);
  kr::optimize::LbfgsSettings settings;
  settings.tol_grad = 1e-6;
  settings.tol_cost = 0.0;
  if (start.empty()) start = m.parameter_init();
  auto run = kr::optimize::run_lbfgs(problem, start, settings);
  ASSERT_TRUE(run) << label << ": " << run.error().display();
  EXPECT_EQ(run->termination, "Solver converged") << label;
  EXPECT_TRUE(run->stop == kr::optimize::LbfgsStop::GradientNorm) << label;

  kr::inference::mle::MaximumLikelihoodEstimator est;
  est.tol = 1e-10;
  auto r = est.fit(m);
  ASSERT_TRUE(r) << label << ": " << r.error().display();
  ASSERT_TRUE(r->converged) << label << ": " << r->termination_reason << " " << r->nll;
  auto g = m.grad_nll(r->parameters);
  ASSERT_TRUE(g) << label;
  for (double v : *g) EXPECT_LT(std::fabs(v), 1e-5) << label;
}

TEST(MixedModels, FitReachesAStationaryPoint) {
  const Data d = make_data(60, 4, 9);
  auto b = ok(bld::ModelBuilder::linear_regression(d.x, d.y, true)).with_random_intercept(d.g, 4);
  ASSERT_TRUE(b);
  auto m = std::move(*b).build();
  ASSERT_TRUE(m);
  expect_stationary_fit(*m, "composed GLM, random intercept");

  const Data wide = make_data(150, 12, 4);
  for (std::optional<std::uint64_t> slope : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1}}) {
    auto lm = lmm::LmmMarginalModel::create(wide.x, wide.y, true, wide.g, 12, slope);
    ASSERT_TRUE(lm);
    lm->with_reml(true);
    // L-BFGS from the mixed model's former start (the intercept at ybar, each slope its
    // column's alone): its first line search meets the refused variances. The default start
    // is the least-squares fit.
    std::vector<double> from = lm->parameter_init();
    const double n = static_cast<double>(wide.y.size());
    double ybar = 0.0;
    for (double v : wide.y) ybar += v / n;
    from[0] = ybar;
    for (std::size_t j = 0; j < 2; ++j) {
      double xbar = 0.0;
      for (const auto& row : wide.x) xbar += row[j] / n;
      double sxy = 0.0;
      double sxx = 0.0;
      for (std::size_t i = 0; i < wide.x.size(); ++i) {
        sxy += (wide.x[i][j] - xbar) * (wide.y[i] - ybar);
        sxx += (wide.x[i][j] - xbar) * (wide.x[i][j] - xbar);
      }
      from[1 + j] = sxy / sxx;
    }
    expect_stationary_fit(*lm, slope ? "REML, random slope" : "REML", from);
  }
}

}  // namespace
