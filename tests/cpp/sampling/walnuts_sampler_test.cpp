// The WALNUTS chain driver: the micro-step rule, the record of a run without warm-up, the
// start fallbacks and the errors that end a chain.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "platform/chacha_rng.hpp"
#include "sampling/adapt/step_size.hpp"
#include "sampling/hmc/metric.hpp"
#include "sampling/posterior/chain_start.hpp"
#include "sampling/walnuts/sampler.hpp"
#include "support/fn_model.hpp"
#include "support/posterior_over.hpp"

namespace {

using kr::sampling::walnuts::AdaptiveWalnutsConfig;
using kr::sampling::walnuts::InitStrategy;
using kr::sampling::walnuts::micro_step_count;
using kr::sampling::walnuts::sample_walnuts;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kNoCeiling = std::numeric_limits<std::uint64_t>::max();

TEST(WalnutsDriver, MicroStepRule) {
  EXPECT_EQ(micro_step_count(14.0, 2.0, 4.0, kNoCeiling), 1u);
  EXPECT_EQ(micro_step_count(24.0, 3.0, 4.0, kNoCeiling), 2u);
  EXPECT_EQ(micro_step_count(4.0 + 30.0, 4.0, 4.0, kNoCeiling), 2u);
  // B = 3 with T = 0.7: S0 = 2.0999999999999996, S0 / 1 / 0.7 just below 3.
  const double s0 = 3.0 * 0.7;
  EXPECT_EQ(micro_step_count(s0, 1.0, 0.7, kNoCeiling), 2u);
  EXPECT_EQ(micro_step_count(std::nan(""), 1.0, 4.0, kNoCeiling), 1u);
  EXPECT_EQ(micro_step_count(3.0, 0.0, 4.0, kNoCeiling), 1u);  // count below 1 reads as 1
  EXPECT_EQ(micro_step_count(kInf, 1.0, 4.0, kNoCeiling), kNoCeiling);
  // The bound the options check guarantees: never above max(B, floor(max_treedepth / T)).
  EXPECT_EQ(micro_step_count(1e300, 1.0, 1e-300, 7), 7u);
}

kr::test::FnModel normals3() { return kr::test::independent_normals({0.5, -1.0, 2.0}, {1.0, 2.0, 0.5}); }

TEST(WalnutsDriver, NoWarmupRecordUsesTheSearchedStepSize) {
  kr::test::PosteriorOver<kr::test::FnModel> over(normals3());
  AdaptiveWalnutsConfig config;
  config.metric = kr::sampling::walnuts::MetricType::Dense;
  auto chain = sample_walnuts(*over.post, 0, 5, 77, config);
  ASSERT_TRUE(chain.has_value()) << chain.error().display();
  // The same stream: the random start's draws, then the step-size search's.
  auto rng = kr::platform::ChaCha12Rng::seed_from_u64(77);
  const auto z = *kr::sampling::posterior::random_start(*over.post, rng);
  const double eps0 = kr::sampling::adapt::find_reasonable_step_size(
      *over.post, z, kr::sampling::hmc::Metric::dense_identity(3), rng);
  EXPECT_EQ(chain->step_size, std::exp(std::log(eps0)));
  EXPECT_EQ(chain->n_leapfrog_warmup_total, 0u);
  EXPECT_EQ(chain->metric_type, "dense");
  EXPECT_EQ(*chain->inv_mass_matrix, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(chain->mass_diag, (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(chain->max_treedepth, 10u);
  EXPECT_EQ(chain->draws_constrained.size(), 5u);
  EXPECT_EQ(chain->n_leapfrog.size(), 5u);
  // No draws: the record is still made.
  auto empty = sample_walnuts(*over.post, 20, 0, 77, config);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->draws_unconstrained.empty() && empty->energy.empty());
  EXPECT_GT(empty->n_leapfrog_warmup_total, 0u);
}

TEST(WalnutsDriver, SameSeedSameChainAndFailedPathfinderIsTheRandomStart) {
  kr::test::PosteriorOver<kr::test::FnModel> over(normals3());
  AdaptiveWalnutsConfig config;
  auto a = sample_walnuts(*over.post, 60, 40, 5, config);
  auto b = sample_walnuts(*over.post, 60, 40, 5, config);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->draws_unconstrained, b->draws_unconstrained);
  EXPECT_EQ(a->n_leapfrog, b->n_leapfrog);
  AdaptiveWalnutsConfig pf = config;
  pf.init_strategy = InitStrategy::Pathfinder;
  const kr::sampling::nuts::PathfinderOutcome failed = kr::fail(kr::Error::computation("no fit"));
  auto c = sample_walnuts(*over.post, 60, 40, 5, pf, &failed);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->draws_unconstrained, a->draws_unconstrained);
  EXPECT_EQ(c->step_size, a->step_size);
  // A successful pathfinder start begins warm-up from its own metric.
  auto d = sample_walnuts(*over.post, 0, 3, 5, pf);
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->mass_diag, (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST(WalnutsDriver, ErrorsThatEndAChain) {
  // Every evaluation errs: the random start falls back to the start values, the search
  // gives its default, and forming the first state fails with the wrapped error.
  kr::test::FnModel broken = normals3();
  broken.f = [](std::span<const double>) -> kr::Result<double> { return kr::fail(kr::Error::computation("boom")); };
  broken.g = [](std::span<const double>) -> kr::Result<std::vector<double>> {
    return kr::fail(kr::Error::computation("boom"));
  };
  kr::test::PosteriorOver<kr::test::FnModel> over(broken);
  auto r = sample_walnuts(*over.post, 10, 10, 1, AdaptiveWalnutsConfig{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "WALNUTS init_state failed: Computation error: boom");
  // An infinite potential everywhere: the chain refuses its start as every sampler does.
  kr::test::FnModel flat_inf = normals3();
  flat_inf.f = [](std::span<const double>) -> kr::Result<double> { return kInf; };
  kr::test::PosteriorOver<kr::test::FnModel> inf_over(flat_inf);
  r = sample_walnuts(*inf_over.post, 0, 3, 1, AdaptiveWalnutsConfig{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "the log density or its gradient is not finite at the chain's start; check the data and the priors");
  // Options are refused before anything is evaluated.
  AdaptiveWalnutsConfig bad;
  bad.target_accept = 1.0;
  bad.base.max_treedepth = 0;
  r = sample_walnuts(*over.post, 10, 10, 1, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "max_treedepth must be >= 1");
}

TEST(WalnutsDriver, MleStartWithJitterAndTheMultiChainSeeds) {
  kr::test::PosteriorOver<kr::test::FnModel> over(normals3());
  AdaptiveWalnutsConfig config;
  config.init_strategy = InitStrategy::Mle;
  config.init_jitter_rel = 0.1;
  auto one = sample_walnuts(*over.post, 40, 20, 12, config);
  ASSERT_TRUE(one.has_value());
  const auto model = over.model;
  auto run = kr::sampling::walnuts::sample_walnuts_multichain([&] { return kr::core::make_model_view(model); }, 3, 40,
                                                              20, 10, config);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->chains.size(), 3u);
  EXPECT_EQ(run->chains[2].draws_unconstrained, one->draws_unconstrained);
  EXPECT_EQ(run->param_names, (std::vector<std::string>{"x", "x", "x"}));
}

}  // namespace
