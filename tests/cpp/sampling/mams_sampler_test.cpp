// The MAMS chain driver: the warm-up schedule and dual averaging (worked values), the
// preconditioner estimate, the refused settings, the record, the start strategies, the
// multi-chain run (chain i = one chain with seed + i) and the chain-count hint; and the
// posterior of a Gaussian against its closed form.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/perf_hints.hpp"
#include "sampling/diagnostics/convergence.hpp"
#include "sampling/mams/sampler.hpp"
#include "support/fn_model.hpp"
#include "support/posterior_over.hpp"

namespace {

using kr::Result;
using kr::sampling::chain::Chain;
using namespace kr::sampling::mams;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using kr::test::FnModel;

FnModel gaussian(std::vector<double> mu, std::vector<double> s) {
  return kr::test::independent_normals(std::move(mu), std::move(s), 0.5);
}

using Target = kr::test::PosteriorOver<FnModel>;

MamsConfig small(std::uint64_t warmup, std::uint64_t samples) {
  MamsConfig c;
  c.n_warmup = warmup;
  c.n_samples = samples;
  return c;
}

void expect_same_chain(const Chain& a, const Chain& b) {
  EXPECT_EQ(a.draws_unconstrained, b.draws_unconstrained);
  EXPECT_EQ(a.accept_prob, b.accept_prob);
  EXPECT_EQ(a.n_leapfrog, b.n_leapfrog);
  EXPECT_EQ(a.step_size, b.step_size);
  EXPECT_EQ(a.mass_diag, b.mass_diag);
  EXPECT_EQ(a.n_leapfrog_warmup_total, b.n_leapfrog_warmup_total);
}

// ---------------------------------------------------------------------------------------
// Worked values

TEST(MamsSchedule, PhaseLengths) {
  struct Case {
    std::uint64_t n;
    bool pathfinder;
    std::uint64_t a, b, c, d;
  };
  const std::vector<Case> cases = {
      {3500, false, 525, 1400, 525, 1050}, {3500, true, 350, 525, 350, 2275}, {1000, false, 150, 400, 150, 300},
      {1000, true, 100, 150, 100, 650},    {100, false, 15, 40, 15, 30},      {100, true, 10, 15, 10, 65},
      {25, false, 3, 10, 3, 9},            {25, true, 2, 3, 2, 18},           {24, false, 3, 9, 3, 9},
      {24, true, 2, 3, 2, 17},             {7, false, 1, 2, 1, 3},            {7, true, 0, 1, 0, 6},
      {5, false, 0, 2, 0, 3},              {5, true, 0, 0, 0, 5},             {3, false, 0, 1, 0, 2},
      {3, true, 0, 0, 0, 3},               {0, false, 0, 0, 0, 0},            {0, true, 0, 0, 0, 0},
      {66, true, 6, 9, 6, 45},             {67, true, 6, 10, 6, 45},
  };
  for (const auto& c : cases) {
    const auto s = MamsWarmupSchedule::make(c.n, c.pathfinder);
    EXPECT_EQ(s.n_initial, c.a) << c.n << " " << c.pathfinder;
    EXPECT_EQ(s.n_metric, c.b) << c.n << " " << c.pathfinder;
    EXPECT_EQ(s.n_final, c.c) << c.n << " " << c.pathfinder;
    EXPECT_EQ(s.n_settle, c.d) << c.n << " " << c.pathfinder;
  }
}

TEST(MamsDualAveragingTest, WorkedValues) {
  MamsDualAveraging da(0.985, 0.5);
  EXPECT_NEAR(da.update(1.0), 5.1382402, 1e-6);
  EXPECT_NEAR(da.h_bar, -0.00136364, 1e-8);
  EXPECT_NEAR(da.log_eps, 1.6367106, 1e-7);
  EXPECT_NEAR(da.update(0.0), 0.5082031, 1e-7);
  EXPECT_NEAR(da.h_bar, 0.0808333, 1e-7);
  EXPECT_NEAR(da.log_eps, -0.6768740, 1e-7);
  EXPECT_NEAR(da.log_eps_bar, 0.2610450, 1e-7);
  // From 0.1: a first statistic equal to the target gives exp(ln(10 e)); statistics 1
  // then 0 give the averaged step 0.25965721.
  MamsDualAveraging at_target(0.985, 0.1);
  EXPECT_NEAR(at_target.update(0.985), 1.0, 1e-15);
  MamsDualAveraging from_tenth(0.985, 0.1);
  (void)from_tenth.update(1.0);
  (void)from_tenth.update(0.0);
  EXPECT_NEAR(std::exp(from_tenth.log_eps_bar), 0.25965721, 1e-8);
  // Acceptance statistics.
  EXPECT_EQ(mams_accept_stat(kInf), 0.0);
  EXPECT_EQ(mams_accept_stat(kNaN), 0.0);
  EXPECT_EQ(mams_accept_stat(-0.3), 1.0);
  // The energy-error variance s^2 whose errors N(s^2 / 2, s^2) accept on average at the
  // target: E min(1, e^-W) = 2 Phi(-s / 2) = erfc(s / (2 sqrt 2)).
  for (const double target : {0.5, 0.8, 0.985, 0.999}) {
    const double s = std::sqrt(mams_energy_error_target(target));
    EXPECT_NEAR(std::erfc(s / (2.0 * std::sqrt(2.0))), target, 1e-14) << target;
  }
  EXPECT_NEAR(mams_energy_error_target(0.985), 1.414e-3, 1e-6);
  EXPECT_TRUE(std::isnan(mams_energy_error_target(1.0)));
  EXPECT_TRUE(std::isnan(mams_energy_error_target(kNaN)));
  EXPECT_EQ(mams_accept_stat(0.0), 1.0);
  EXPECT_EQ(mams_accept_stat(0.7), std::exp(-0.7));
  EXPECT_EQ(mams_accept_stat(0.7), 0.4965853037914095);
}

TEST(MamsPreconditioner, InvMassWorkedValues) {
  const auto big = mams_inv_mass({1e-10, 4.0}, 1400);
  EXPECT_EQ(big[0], 3.5588185053380668e-06);
  EXPECT_EQ(1.0 / big[0], 280992.13222029875);
  EXPECT_EQ(std::sqrt(big[0]), 0.001886483104970216);
  EXPECT_EQ(big[1], 3.9857686832740216);
  EXPECT_EQ(std::sqrt(big[1]), 1.9964390006393937);
  const auto ten = mams_inv_mass({4.0, 1e-10}, 10);
  EXPECT_NEAR(ten[0], 2.667, 1e-12);
  EXPECT_EQ(ten[1], 0.00033333340000000003);
}

TEST(MamsPreconditioner, LearnedVariancesOfABadlyScaledGaussian) {
  // 20 independent normals with sds from 0.1 to 10 (variances over four decades). What
  // matters for sampling is the spread of the learned variances over the true ones (the
  // conditioning the chain then sees): a single estimate from positions gathered under the
  // unit preconditioner has a spread of 20 to 160 (these seeds: 37 to 84); the estimate
  // from a second window, run under a first one, stays within 11 on every seed tried.
  const std::size_t d = 20;
  std::vector<double> mu(d, 0.0);
  std::vector<double> sd(d);
  for (std::size_t i = 0; i < d; ++i) sd[i] = std::exp(std::log(0.1) + std::log(100.0) * double(i) / double(d - 1));
  const Target t(gaussian(mu, sd));
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    auto r = sample_mams(*t.post, small(1000, 10), seed);
    ASSERT_TRUE(r.has_value());
    double lo = kInf;
    double hi = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      const double ratio = (1.0 / r->mass_diag[i]) / (sd[i] * sd[i]);
      lo = std::min(lo, ratio);
      hi = std::max(hi, ratio);
    }
    EXPECT_LT(hi / lo, 15.0) << seed;
    EXPECT_GT(lo, 0.15) << seed;
    EXPECT_LT(hi, 4.0) << seed;
  }
}

// ---------------------------------------------------------------------------------------
// Refused settings and the record

TEST(MamsChain, RefusedSettings) {
  const Target t(gaussian({0.0, 0.0}, {1.0, 1.0}));
  MamsConfig zero = small(10, 5);
  zero.max_leapfrog = 0;
  auto r = sample_mams(*t.post, zero, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Validation error: max_leapfrog must be >= 1");
  // No transition runs: nothing to refuse.
  zero.n_warmup = 0;
  zero.n_samples = 0;
  zero.init_step_size = 0.1;
  EXPECT_TRUE(sample_mams(*t.post, zero, 1).has_value());

  // A trajectory length below 2e-4 with a search to run.
  MamsConfig tiny = small(10, 5);
  tiny.init_l = 1e-5;
  auto e = sample_mams(*t.post, tiny, 1);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().display(),
            "Validation error: init_l must be >= 0.0002 when the step size is searched; the trajectory length is "
            "0.00001");
  // ... given a step size and no preconditioner search, it runs.
  tiny.init_step_size = 1e-6;
  tiny.diagonal_precond = false;
  EXPECT_TRUE(sample_mams(*t.post, tiny, 1).has_value());
  // ... with the preconditioner on but a metric phase under 10 iterations, too.
  tiny.diagonal_precond = true;
  tiny.n_warmup = 24;
  EXPECT_TRUE(sample_mams(*t.post, tiny, 1).has_value());
  tiny.n_warmup = 25;
  EXPECT_FALSE(sample_mams(*t.post, tiny, 1).has_value());

  // Dimension 0: L = sqrt(0) = 0.
  FnModel empty;
  empty.init_value = 0.5;
  empty.n = 0;
  empty.f = [](std::span<const double>) -> Result<double> { return 0.0; };
  empty.g = [](std::span<const double>) -> Result<std::vector<double>> { return std::vector<double>{}; };
  const Target te(empty);
  auto d0 = sample_mams(*te.post, small(10, 5), 1);
  ASSERT_FALSE(d0.has_value());
  EXPECT_NE(d0.error().display().find("init_l must be >= 0.0002"), std::string::npos);
}

TEST(MamsChain, RecordAndSettings) {
  const Target t(gaussian({1.0, -1.0, 0.0}, {1.0, 2.0, 0.5}));
  auto r = sample_mams(*t.post, small(200, 50), 11);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->draws_unconstrained.size(), 50u);
  EXPECT_EQ(r->draws_constrained, r->draws_unconstrained);
  EXPECT_EQ(r->tree_depth, std::vector<std::uint64_t>(50, 0));
  EXPECT_EQ(r->max_treedepth, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r->metric_type, "diagonal");
  EXPECT_FALSE(r->inv_mass_matrix.has_value());
  EXPECT_EQ(r->mass_diag.size(), 3u);
  EXPECT_GT(r->n_leapfrog_warmup_total, 0u);
  for (std::size_t k = 0; k < 50; ++k) {
    EXPECT_GE(r->accept_prob[k], 0.0);
    EXPECT_LE(r->accept_prob[k], 1.0);
    EXPECT_GE(r->n_leapfrog[k], 1u);
    EXPECT_LE(r->n_leapfrog[k], 1024u);
  }
  // Same seed, same record; NaN jitter acts as 0, -0.5 as 0.5.
  auto again = sample_mams(*t.post, small(200, 50), 11);
  expect_same_chain(*r, *again);
  MamsConfig nan_jitter = small(200, 50);
  nan_jitter.eps_jitter = kNaN;
  expect_same_chain(*r, *sample_mams(*t.post, nan_jitter, 11));
  MamsConfig plus = small(200, 50);
  plus.eps_jitter = 0.5;
  MamsConfig minus = small(200, 50);
  minus.eps_jitter = -0.5;
  const auto cp = sample_mams(*t.post, plus, 11);
  expect_same_chain(*cp, *sample_mams(*t.post, minus, 11));
  EXPECT_EQ(cp->step_size, r->step_size);  // the jitter comes after the settling starts

  // n_warmup 0: no warm-up steps, step size exp(ln(eps0)).
  MamsConfig none = small(0, 5);
  none.init_step_size = 0.3;
  auto z = sample_mams(*t.post, none, 2);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->n_leapfrog_warmup_total, 0u);
  EXPECT_EQ(z->step_size, std::exp(std::log(0.3)));
  // diagonal_precond off: unit mass throughout.
  MamsConfig off = small(100, 5);
  off.diagonal_precond = false;
  EXPECT_EQ(sample_mams(*t.post, off, 3)->mass_diag, std::vector<double>(3, 1.0));
}

TEST(MamsChain, InfiniteStepSizesDivergeWithoutHanging) {
  const Target t(gaussian({0.0, 0.0}, {1.0, 1.0}));
  for (const double bad : {kInf, 1e300}) {
    MamsConfig c = small(30, 10);
    c.init_step_size = bad;
    auto r = sample_mams(*t.post, c, 1);
    ASSERT_TRUE(r.has_value());
  }
  MamsConfig jitter = small(30, 10);
  jitter.eps_jitter = kInf;
  auto r = sample_mams(*t.post, jitter, 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::count(r->diverging.begin(), r->diverging.end(), true), 10);
  MamsConfig long_l = small(30, 10);
  long_l.init_l = kInf;
  ASSERT_TRUE(sample_mams(*t.post, long_l, 1).has_value());
}

// ---------------------------------------------------------------------------------------
// Starts and runs

TEST(MamsChain, StartsAndFallbacks) {
  const Target t(gaussian({3.0, -2.0}, {0.5, 1.5}));
  kr::platform::ChaCha12Rng rng = kr::platform::ChaCha12Rng::seed_from_u64(1);
  MamsConfig mle = small(10, 5);
  mle.init_strategy = InitStrategy::Mle;
  auto s = mams_start_point(*t.post, mle, rng);
  ASSERT_TRUE(s.has_value());
  EXPECT_NEAR(s->z[0], 3.0, 1e-5);
  EXPECT_FALSE(s->pathfinder_start);
  // The run's fit point, when given, is the start: the chain fits nothing of its own.
  const std::vector<double> point{1.25, -0.5};
  int fits = 0;
  const kr::sampling::posterior::SharedFitPoint shared([&] {
    ++fits;
    return std::optional<std::vector<double>>(point);
  });
  auto given = mams_start_point(*t.post, mle, rng, nullptr, &shared);
  ASSERT_TRUE(mams_start_point(*t.post, mle, rng, nullptr, &shared).has_value());
  EXPECT_EQ(fits, 1);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->z, *t.post->to_unconstrained(point));
  MamsConfig path = small(10, 5);
  path.init_strategy = InitStrategy::Pathfinder;
  auto p = mams_start_point(*t.post, path, rng);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->pathfinder_start);
  EXPECT_NEAR(p->inv_mass[0], 0.25, 1e-4);
  EXPECT_NEAR(p->inv_mass[1], 2.25, 1e-3);
  // Pathfinder whose fit fails = random, draw for draw.
  FnModel holed = gaussian({0.0, 0.0}, {1.0, 1.0});
  auto f0 = holed.f;
  holed.f = [f0](std::span<const double> x) -> Result<double> {
    if (std::abs(x[0] - 0.5) < 0.05 && std::abs(x[1] - 0.5) < 0.05) {
      return kr::fail(kr::Error::validation("x must contain only finite values"));
    }
    return f0(x);
  };
  const Target th(holed);
  MamsConfig random = small(100, 20);
  MamsConfig failing = small(100, 20);
  failing.init_strategy = InitStrategy::Pathfinder;
  auto a = sample_mams(*th.post, random, 5);
  auto b = sample_mams(*th.post, failing, 5);
  ASSERT_TRUE(a.has_value() && b.has_value());
  expect_same_chain(*a, *b);
  // A start point where the log density is -inf runs on (potential 1e6).
  FnModel bounded = gaussian({0.0}, {1.0});
  bounded.bounds = {{0.0, kInf}};
  bounded.f = [](std::span<const double> x) -> Result<double> {
    return x[0] < 1e-3 ? kr::Result<double>(kInf) : kr::Result<double>(x[0]);
  };
  bounded.g = [](std::span<const double>) -> Result<std::vector<double>> { return std::vector<double>{1.0}; };
  const Target tb(bounded);
  MamsConfig mle_b = small(20, 5);
  mle_b.init_strategy = InitStrategy::Mle;
  EXPECT_TRUE(sample_mams(*tb.post, mle_b, 1).has_value());
}

std::atomic<std::uint64_t> g_hint_seen{0};

TEST(MamsRun, ChainIEqualsOneChainAndTheHint) {
  FnModel m = gaussian({1.0, 2.0}, {1.0, 3.0});
  auto f0 = m.f;
  m.f = [f0](std::span<const double> x) -> Result<double> {
    const std::uint64_t h = kr::platform::perf_hints::mams_chain_hint.load(std::memory_order_relaxed);
    std::uint64_t seen = g_hint_seen.load();
    while (h > seen && !g_hint_seen.compare_exchange_weak(seen, h)) {
    }
    return f0(x);
  };
  g_hint_seen = 0;
  auto run = sample_mams_multichain(m, 9, 100, small(60, 10));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(g_hint_seen.load(), 9u);
  EXPECT_EQ(kr::platform::perf_hints::mams_chain_hint.load(), 0u);
  ASSERT_EQ(run->chains.size(), 9u);
  const Target t(m);
  for (const std::uint64_t i : {0u, 4u, 8u}) expect_same_chain(run->chains[i], *sample_mams(*t.post, small(60, 10), 100 + i));
  // A failing run also leaves the hint at 0.
  FnModel broken = m;
  broken.g = [](std::span<const double>) -> Result<std::vector<double>> {
    return kr::fail(kr::Error::computation("broken"));
  };
  auto bad = sample_mams_multichain(broken, 3, 1, small(10, 5));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Computation error: broken");
  EXPECT_EQ(kr::platform::perf_hints::mams_chain_hint.load(), 0u);
}

TEST(MamsRun, GaussianPosteriorWithinMonteCarloError) {
  // Anisotropic 4-D Gaussian (sds 0.1 to 20): means and sds within 4 MCSE (bulk ESS of
  // 4 chains).
  const std::vector<double> mu{1.0, -3.0, 0.0, 10.0};
  const std::vector<double> sd{0.1, 1.0, 5.0, 20.0};
  auto run = sample_mams_multichain(gaussian(mu, sd), 4, 7, small(1000, 1000));
  ASSERT_TRUE(run.has_value());
  for (std::size_t i = 0; i < mu.size(); ++i) {
    const auto chains = run->param_draws(i);
    std::vector<double> all;
    for (const auto& c : chains) all.insert(all.end(), c.begin(), c.end());
    const double n = static_cast<double>(all.size());
    double m = 0.0;
    for (double v : all) m += v;
    m /= n;
    double ss = 0.0;
    for (double v : all) ss += (v - m) * (v - m);
    const double s = std::sqrt(ss / (n - 1.0));
    const double ess = kr::sampling::diagnostics::ess_bulk(chains);
    ASSERT_GT(ess, 400.0) << i;
    EXPECT_NEAR(m, mu[i], 4.0 * sd[i] / std::sqrt(ess)) << i;
    EXPECT_NEAR(s, sd[i], 4.0 * sd[i] * std::sqrt(0.5 / ess) + 0.0) << i;
  }
}

}  // namespace
