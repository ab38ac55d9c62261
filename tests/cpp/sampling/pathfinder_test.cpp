// The pathfinder start: its metric from a fit's covariance or uncertainties (shrinkage,
// ridge, the auto limit, the variance floor, the slopes of the bijectors), the repaired
// start point at bounds, and the NUTS road that uses it or falls back to the random start.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/fit_result.hpp"
#include "sampling/nuts/nuts.hpp"
#include "sampling/pathfinder/pathfinder.hpp"
#include "support/fn_model.hpp"
#include "support/posterior_over.hpp"

namespace {

using kr::Result;
using kr::sampling::adapt::MetricKind;
using kr::sampling::pathfinder::metric_from_fit;
using kr::sampling::pathfinder::pathfinder_init;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

kr::FitResult fit_with(std::vector<double> se, std::optional<std::vector<double>> cov) {
  kr::FitResult f;
  f.parameters.assign(se.size(), 0.0);
  f.uncertainties = std::move(se);
  f.covariance = std::move(cov);
  return f;
}

std::vector<double> ones(std::size_t n) { return std::vector<double>(n, 1.0); }

TEST(PathfinderMetric, WorkedValues) {
  // One parameter, covariance 1, dense: A = 1/6 + 0.001 * 5/6 = 0.1675, L = sqrt(A).
  auto m1 = metric_from_fit(fit_with({1.0}, std::vector<double>{1.0}), ones(1), 1, MetricKind::Dense);
  ASSERT_TRUE(m1.is_dense());
  EXPECT_NEAR(m1.inv_mass_chol[0], std::sqrt(0.1675), 1e-15);
  EXPECT_NEAR(m1.inv_mass_chol[0], 0.40927, 1e-5);
  // Two parameters: w = 2/7 and ridge 0.001 * 5/7, factor row by row (L(1,0) at index 2).
  auto m2 = metric_from_fit(fit_with({1.0, 2.0}, std::vector<double>{1.0, 0.5, 0.5, 4.0}), ones(2), 2,
                            MetricKind::Auto);
  ASSERT_TRUE(m2.is_dense());
  const double w = 2.0 / 7.0;
  const double r = 0.001 * 5.0 / 7.0;
  const double l00 = std::sqrt(w + r);
  const double l10 = w * 0.5 / l00;
  EXPECT_NEAR(m2.inv_mass_chol[0], l00, 1e-15);
  EXPECT_EQ(m2.inv_mass_chol[1], 0.0);
  EXPECT_NEAR(m2.inv_mass_chol[2], l10, 1e-15);
  EXPECT_NEAR(m2.inv_mass_chol[3], std::sqrt(4.0 * w + r - l10 * l10), 1e-15);
  // (1, 2; 2, 1) shrunk is not positive definite: the diagonal from the uncertainties.
  auto m3 = metric_from_fit(fit_with({0.5, 3.0}, std::vector<double>{1.0, 2.0, 2.0, 1.0}), ones(2), 2,
                            MetricKind::Dense);
  ASSERT_FALSE(m3.is_dense());
  EXPECT_EQ(m3.inv_mass_diag, (std::vector<double>{0.25, 9.0}));
  // Kind diagonal ignores the covariance; no covariance gives the diagonal for every kind.
  EXPECT_FALSE(metric_from_fit(fit_with({1.0}, std::vector<double>{1.0}), ones(1), 1, MetricKind::Diagonal).is_dense());
  EXPECT_FALSE(metric_from_fit(fit_with({1.0}, std::nullopt), ones(1), 1, MetricKind::Dense).is_dense());
  // A covariance of the wrong length: diagonal.
  EXPECT_FALSE(metric_from_fit(fit_with({1.0, 1.0}, std::vector<double>{1.0}), ones(2), 2, MetricKind::Dense).is_dense());
  // Variance floor: se 1e-6 (square 1e-12) and non-finite values give 1.0; se 0.01 gives 1e-4.
  auto m4 = metric_from_fit(fit_with({1e-6, 0.01, kNaN, kInf}, std::nullopt), ones(4), 4, MetricKind::Diagonal);
  EXPECT_EQ(m4.inv_mass_diag[0], 1.0);
  EXPECT_EQ(m4.inv_mass_diag[1], 0.01 * 0.01);
  EXPECT_EQ(m4.inv_mass_diag[2], 1.0);
  EXPECT_EQ(m4.inv_mass_diag[3], 1.0);
  // Fewer uncertainties than parameters: 1.0 beyond them.
  kr::FitResult short_fit = fit_with({0.5}, std::nullopt);
  short_fit.parameters.assign(2, 0.0);
  EXPECT_EQ(metric_from_fit(short_fit, ones(2), 2, MetricKind::Diagonal).inv_mass_diag,
            (std::vector<double>{0.25, 1.0}));
}

TEST(PathfinderMetric, AutoLimitAndDenseBeyondIt) {
  for (const std::size_t d : {32u, 33u, 100u}) {
    std::vector<double> cov(d * d, 0.0);
    for (std::size_t i = 0; i < d; ++i) cov[i * d + i] = 2.0;
    const auto fit = fit_with(std::vector<double>(d, std::sqrt(2.0)), cov);
    EXPECT_EQ(metric_from_fit(fit, ones(d), d, MetricKind::Auto).is_dense(), d <= 32) << d;
    EXPECT_TRUE(metric_from_fit(fit, ones(d), d, MetricKind::Dense).is_dense()) << d;
  }
}

TEST(PathfinderMetric, SlopesMapTheCovarianceToTheUnconstrainedScale) {
  // theta = exp(z) with slope 100 at the mode: variance 100 on theta is 0.01 on z.
  auto diag = metric_from_fit(fit_with({10.0, 2.0}, std::nullopt), std::vector<double>{100.0, 1.0}, 2,
                              MetricKind::Diagonal);
  EXPECT_NEAR(diag.inv_mass_diag[0], 0.01, 1e-17);
  EXPECT_EQ(diag.inv_mass_diag[1], 4.0);
  auto dense = metric_from_fit(fit_with({10.0, 2.0}, std::vector<double>{100.0, 6.0, 6.0, 4.0}),
                               std::vector<double>{100.0, 1.0}, 2, MetricKind::Dense);
  ASSERT_TRUE(dense.is_dense());
  const auto a = *dense.inv_mass_matrix();
  const double w = 2.0 / 7.0;
  const double r = 0.001 * 5.0 / 7.0;
  EXPECT_NEAR(a[0], w * 0.01 + r, 1e-15);
  EXPECT_NEAR(a[1], w * 0.06, 1e-15);
  EXPECT_NEAR(a[3], w * 4.0 + r, 1e-15);
  // Slope 0 (a fit pressed against its bound): unit variance, uncorrelated, on both paths.
  const std::vector<double> unknown{0.0, 1.0};
  auto diag0 = metric_from_fit(fit_with({10.0, 2.0}, std::nullopt), unknown, 2, MetricKind::Diagonal);
  EXPECT_EQ(diag0.inv_mass_diag, (std::vector<double>{1.0, 4.0}));
  auto dense0 = metric_from_fit(fit_with({10.0, 2.0}, std::vector<double>{100.0, 6.0, 6.0, 4.0}), unknown, 2,
                                MetricKind::Dense);
  ASSERT_TRUE(dense0.is_dense());
  const auto a0 = *dense0.inv_mass_matrix();
  EXPECT_NEAR(a0[0], w + r, 1e-15);
  EXPECT_EQ(a0[1], 0.0);
  EXPECT_EQ(a0[2], 0.0);
  EXPECT_NEAR(a0[3], w * 4.0 + r, 1e-15);
}

// ---------------------------------------------------------------------------------------
// The whole start on models

using kr::test::FnModel;

// Independent normals N(mu_i, s_i^2).
FnModel normals(std::vector<double> mu, std::vector<double> s) {
  return kr::test::independent_normals(std::move(mu), std::move(s), 0.5);
}

TEST(PathfinderStart, ModeAndCovarianceOfAGaussian) {
  // Every gradient the fit asks of the model is counted (the Hessian's run on the pool).
  auto gradients = std::make_shared<std::atomic<std::uint64_t>>(0);
  FnModel m = normals({1.0, -2.0, 3.0}, {0.5, 2.0, 1.0});
  m.g = [gradients, g0 = m.g](std::span<const double> x) -> Result<std::vector<double>> {
    gradients->fetch_add(1);
    return g0(x);
  };
  kr::test::PosteriorOver<FnModel> t(m);
  auto r = pathfinder_init(*t.post, MetricKind::Diagonal);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Within the fit tolerance (1e-6 on the scaled gradient) of the mode.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(r->z[i], (std::vector<double>{1.0, -2.0, 3.0})[i], 1e-5);
  EXPECT_NEAR(r->metric.inv_mass_diag[0], 0.25, 1e-4);
  EXPECT_NEAR(r->metric.inv_mass_diag[1], 4.0, 4e-4);
  EXPECT_NEAR(r->metric.inv_mass_diag[2], 1.0, 1e-4);
  EXPECT_EQ(r->n_grad_evals, gradients->load());
}

TEST(PathfinderStart, BestFitsOnBoundsAreRepaired) {
  // nll = x on [0, inf): the best fit is the bound 0, log 0 = -inf starts at -20.
  FnModel lower;
  lower.init_value = 0.5;
  lower.bounds = {{0.0, kInf}};
  lower.f = [](std::span<const double> x) -> Result<double> { return x[0]; };
  lower.g = [](std::span<const double>) -> Result<std::vector<double>> { return std::vector<double>{1.0}; };
  kr::test::PosteriorOver<FnModel> tl(lower);
  auto rl = pathfinder_init(*tl.post, MetricKind::Diagonal);
  ASSERT_TRUE(rl.has_value()) << rl.error().display();
  EXPECT_EQ(rl->z[0], -20.0);
  // nll = -x on [0, 1]: the best fit is the upper bound, +inf starts at +20.
  FnModel upper;
  upper.init_value = 0.5;
  upper.bounds = {{0.0, 1.0}};
  upper.f = [](std::span<const double> x) -> Result<double> { return -x[0]; };
  upper.g = [](std::span<const double>) -> Result<std::vector<double>> { return std::vector<double>{-1.0}; };
  kr::test::PosteriorOver<FnModel> tu(upper);
  auto ru = pathfinder_init(*tu.post, MetricKind::Diagonal);
  ASSERT_TRUE(ru.has_value()) << ru.error().display();
  EXPECT_EQ(ru->z[0], 20.0);
  for (const double v : ru->metric.inv_mass_diag) EXPECT_TRUE(std::isfinite(v) && v > 0.0);
}

TEST(PathfinderStart, FailingFitsFallBackInNuts) {
  // Every evaluation fails: the pathfinder reports the error and the NUTS chain falls back
  // to the random start with the unit metric, draw for draw.
  FnModel broken = normals({0.0, 0.0}, {1.0, 1.0});
  broken.f = [](std::span<const double>) -> Result<double> { return kr::fail(kr::Error::computation("broken")); };
  kr::test::PosteriorOver<FnModel> t(broken);
  EXPECT_FALSE(pathfinder_init(*t.post, MetricKind::Diagonal).has_value());
  // A model that refuses a small square around its start values (0.5, 0.5), so the fit
  // fails at once while the chains (which read the refusal as log density -inf) run.
  FnModel holed = normals({0.0, 0.0}, {1.0, 1.0});
  auto f0 = holed.f;
  holed.f = [f0](std::span<const double> x) -> Result<double> {
    if (std::abs(x[0] - 0.5) < 0.05 && std::abs(x[1] - 0.5) < 0.05) {
      return kr::fail(kr::Error::validation("x must contain only finite values"));
    }
    return f0(x);
  };
  kr::test::PosteriorOver<FnModel> th(holed);
  ASSERT_FALSE(pathfinder_init(*th.post, MetricKind::Diagonal).has_value());
  kr::sampling::nuts::NutsConfig random;
  kr::sampling::nuts::NutsConfig path;
  path.init_strategy = kr::sampling::nuts::InitStrategy::Pathfinder;
  auto a = kr::sampling::nuts::sample_nuts(*th.post, 20, 10, 3, random);
  auto b = kr::sampling::nuts::sample_nuts(*th.post, 20, 10, 3, path);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ(a->draws_unconstrained, b->draws_unconstrained);
  EXPECT_EQ(a->step_size, b->step_size);
  EXPECT_EQ(a->mass_diag, b->mass_diag);
  // Dimension 0: no crash, whatever the fit says.
  FnModel empty;
  empty.init_value = 0.5;
  empty.n = 0;
  empty.f = [](std::span<const double>) -> Result<double> { return 0.0; };
  empty.g = [](std::span<const double>) -> Result<std::vector<double>> { return std::vector<double>{}; };
  kr::test::PosteriorOver<FnModel> te(empty);
  auto re = pathfinder_init(*te.post, MetricKind::Auto);
  if (re) EXPECT_TRUE(re->z.empty());
}

TEST(PathfinderStart, NutsStartsAtTheModeWithTheFitMetric) {
  kr::test::PosteriorOver<FnModel> t(normals({1.0, -2.0}, {0.5, 2.0}));
  kr::sampling::nuts::NutsConfig path;
  path.init_strategy = kr::sampling::nuts::InitStrategy::Pathfinder;
  path.metric = MetricKind::Dense;
  auto c = kr::sampling::nuts::sample_nuts(*t.post, 0, 3, 9, path);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  ASSERT_TRUE(c->inv_mass_matrix.has_value());
  // w C + ridge with C = diag(0.25, 4): the fit's inverse Hessian.
  const double w = 2.0 / 7.0;
  const double r = 0.001 * 5.0 / 7.0;
  EXPECT_NEAR((*c->inv_mass_matrix)[0], w * 0.25 + r, 1e-6);
  EXPECT_NEAR((*c->inv_mass_matrix)[3], w * 4.0 + r, 1e-5);
  EXPECT_NEAR((*c->inv_mass_matrix)[1], 0.0, 1e-8);
  // The chains of a run share one fit and equal one-chain runs with seed + i.
  auto run = kr::sampling::nuts::sample_nuts_multichain(t.model, 2, 5, 4, 20, path);
  ASSERT_TRUE(run.has_value());
  auto one = kr::sampling::nuts::sample_nuts(*t.post, 5, 4, 21, path);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(run->chains[1].draws_unconstrained, one->draws_unconstrained);
}


TEST(PathfinderStart, ShallowWarmupOnTheFitMetricStillSamplesThePosterior) {
  // Scales 0.01 and 100: the unit metric of a random start is off by 1e8 in variance, the
  // fit's metric is right. After the fit the warm-up trees stop at depth 3 (at most 7
  // leapfrog steps per iteration); the kept draws, on the chain's own depth limit, have the
  // target's mean and variance (closed form), and the adapted metric is near the variances.
  kr::test::PosteriorOver<FnModel> t(normals({3.0, -40.0}, {0.01, 100.0}));
  // Unbounded: the fit's variances as they are, the wide one too (sd 100 > 20).
  auto start = pathfinder_init(*t.post, MetricKind::Diagonal);
  ASSERT_TRUE(start.has_value());
  EXPECT_NEAR(start->metric.inv_mass_diag[0], 1e-4, 1e-8);
  EXPECT_NEAR(start->metric.inv_mass_diag[1], 1e4, 1.0);
  kr::sampling::nuts::NutsConfig path;
  path.init_strategy = kr::sampling::nuts::InitStrategy::Pathfinder;
  const std::uint64_t n_warmup = 150;
  const std::uint64_t n_draws = 1000;
  auto run = kr::sampling::nuts::sample_nuts_multichain(t.model, 4, n_warmup, n_draws, 5, path);
  ASSERT_TRUE(run.has_value()) << run.error().display();
  const double mu[2] = {3.0, -40.0};
  const double sd[2] = {0.01, 100.0};
  for (const auto& chain : run->chains) {
    EXPECT_LE(chain.n_leapfrog_warmup_total, 7 * n_warmup);
    for (std::size_t k = 0; k < 2; ++k) {
      // Within a factor 2 of the variance (a window of 65 shallow transitions is noisy).
      EXPECT_GT(chain.mass_diag[k] * sd[k] * sd[k], 0.5) << k;
      EXPECT_LT(chain.mass_diag[k] * sd[k] * sd[k], 2.0) << k;
      double m = 0.0;
      for (const auto& x : chain.draws_constrained) m += x[k] / static_cast<double>(n_draws);
      double v = 0.0;
      for (const auto& x : chain.draws_constrained) v += (x[k] - m) * (x[k] - m) / static_cast<double>(n_draws - 1);
      EXPECT_NEAR(m, mu[k], 5.0 * sd[k] / std::sqrt(static_cast<double>(n_draws) / 2.0)) << k;
      EXPECT_NEAR(v / (sd[k] * sd[k]), 1.0, 0.2) << k;
    }
  }
  // A random start keeps the full trees in its warm-up: on the unit metric they are deep.
  kr::sampling::nuts::NutsConfig random;
  auto r = kr::sampling::nuts::sample_nuts(*t.post, n_warmup, 10, 5, random);
  ASSERT_TRUE(r.has_value());
  EXPECT_GT(r->n_leapfrog_warmup_total, 7 * n_warmup);
}

}  // namespace
