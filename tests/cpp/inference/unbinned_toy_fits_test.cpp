// Batch toy fits of the unbinned model (the jittered start points, the retry ladder and
// the per-toy entries) and its ranking.
#include "inference/unbinned_batch/unbinned_toy_fits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "inference/hypotest/unbinned_tests.hpp"
#include "inference/mle/ranking.hpp"
#include "unbinned/pdf/exponential.hpp"
#include "unbinned/pdf/gaussian.hpp"

namespace {

using kr::inference::unbinned_batch::BatchToyFitConfig;
using kr::inference::unbinned_batch::fit_unbinned_toys_batch_cpu;
using kr::inference::unbinned_batch::jitter_params;
using kr::platform::ChaCha12Rng;
using kr::unbinned::EventStore;
using kr::unbinned::ObservableSpec;
using kr::unbinned::model::Process;
using kr::unbinned::model::UnbinnedModel;
using kr::unbinned::model::YieldExpr;

TEST(JitterParams, DrawsOnlyForFiniteNonEmptyRanges) {
  const double inf = HUGE_VAL;
  const std::vector<double> start = {1.0, 2.0, 9.9, 4.0};
  const kr::core::Bounds bounds = {{0.0, 0.0}, {-inf, inf}, {0.0, 10.0}};
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    auto rng = ChaCha12Rng::seed_from_u64(seed);
    const auto out = jitter_params(start, bounds, rng, 0.1);
    ASSERT_EQ(out.size(), 3u);  // min(start, bounds)
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], 2.0);
    EXPECT_TRUE(out[2] >= 8.9 && out[2] <= 10.0) << out[2];
    // Exactly one output was drawn: for the one finite, non-empty range.
    auto ref = ChaCha12Rng::seed_from_u64(seed);
    const double u = -1.0 + 2.0 * ref.uniform01();
    EXPECT_EQ(out[2], std::fmin(9.9 + u, 10.0));
    EXPECT_EQ(rng.next_u64(), ref.next_u64());
  }
}

// 300 events of a Gaussian on an exponential background; parameters (ng, ne, mu, sigma, lambda).
UnbinnedModel model(double ng_yield_base = 1.0) {
  auto rng = ChaCha12Rng::seed_from_u64(11);
  std::vector<double> x;
  for (int i = 0; i < 300; ++i) x.push_back(10.0 * rng.uniform01());
  auto s = EventStore::from_columns({ObservableSpec::branch("x", 0.0, 10.0)}, {{"x", std::move(x)}}, std::nullopt);
  std::vector<kr::unbinned::model::Parameter> params = {{"ng", 50.0, {0.0, 1000.0}, std::nullopt},
                                                        {"ne", 250.0, {0.0, 1000.0}, std::nullopt},
                                                        {"mu", 5.0, {2.0, 8.0}, std::nullopt},
                                                        {"sigma", 1.0, {0.2, 3.0}, std::nullopt},
                                                        {"lambda", -0.1, {-2.0, 2.0}, std::nullopt}};
  std::vector<kr::unbinned::model::UnbinnedChannel> channels = {
      {"SR",
       std::make_shared<const EventStore>(std::move(*s)),
       true,
       {Process{"g", std::make_shared<kr::unbinned::pdf::GaussianPdf>("x"), {2, 3}, YieldExpr::scaled(ng_yield_base, 0)},
        Process{"e", std::make_shared<kr::unbinned::pdf::ExponentialPdf>("x"), {4}, YieldExpr::parameter(1)}}}};
  auto m = UnbinnedModel::create(std::move(params), std::move(channels), 0);
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

const std::vector<double> kGen = {60.0, 240.0, 5.0, 0.8, -0.1};

TEST(UnbinnedToyFits, EntriesFollowTheToyOrderAndSeeds) {
  const auto m = model();
  BatchToyFitConfig config;
  EXPECT_TRUE(fit_unbinned_toys_batch_cpu(m, kGen, 0, 5, std::nullopt, config).empty());
  const auto all = fit_unbinned_toys_batch_cpu(m, kGen, 4, 5, std::nullopt, config);
  ASSERT_EQ(all.size(), 4u);
  // Toy 2 of seed 5 is the toy keyed (5, 2), whatever ran it; toy 0 of seed 7 is another.
  const std::vector<double> start = m.parameter_init();
  const auto keyed = fit_unbinned_toys_batch_cpu(m, kGen, 4, 5, start, config);
  const auto direct = config.estimator.fit_minimum_from(*m.sample_poisson_toy(kGen, 5, 2), start);
  ASSERT_TRUE(keyed[2] && direct);
  EXPECT_EQ(keyed[2]->parameters, direct->parameters);
  const auto shifted = fit_unbinned_toys_batch_cpu(m, kGen, 1, 7, std::nullopt, config);
  ASSERT_TRUE(all[2] && shifted[0]);
  EXPECT_NE(all[2]->parameters, shifted[0]->parameters);
  for (const auto& r : all) {
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->converged);
    EXPECT_EQ(r->uncertainties, std::vector<double>(5, 0.0));  // minimum-only
    EXPECT_TRUE(std::isnan(r->edm));
  }
  config.compute_hessian = true;
  const auto full = fit_unbinned_toys_batch_cpu(m, kGen, 1, 7, std::nullopt, config);
  ASSERT_TRUE(full[0]);
  EXPECT_GT(full[0]->uncertainties[0], 0.0);
  EXPECT_NEAR(full[0]->parameters[0], shifted[0]->parameters[0], 1e-3 * (1.0 + std::fabs(shifted[0]->parameters[0])));
}

TEST(UnbinnedToyFits, RetriesAndErrors) {
  const auto m = model();
  BatchToyFitConfig config;
  config.estimator.max_iter = 1;  // no fit can converge in one iteration
  const std::vector<double> start = m.parameter_init();
  for (std::uint64_t retries : {0u, 1u, 3u}) {
    config.max_retries = retries;
    const auto r = fit_unbinned_toys_batch_cpu(m, kGen, 1, 3, start, config);
    ASSERT_TRUE(r[0].has_value());
    EXPECT_FALSE(r[0]->converged);
    if (retries == 0) {
      // The first fit unchanged: one iteration from the common start.
      auto toy = m.sample_poisson_toy(kGen, 3, 0);
      auto first = config.estimator.fit_minimum_from(*toy, start);
      EXPECT_EQ(r[0]->parameters, first->parameters);
    }
  }
  // A start of the wrong length fails every fit with the estimator's message.
  const auto wrong = fit_unbinned_toys_batch_cpu(m, kGen, 2, 3, std::vector<double>{1.0}, BatchToyFitConfig{});
  ASSERT_FALSE(wrong[1]);
  EXPECT_EQ(wrong[1].error().message(), "fit_minimum_from: initial_params length 1 != model.dim() 5");
  // A toy whose draw fails: a negative yield at the generation point.
  const auto bad = model(-1.0);
  const auto r = fit_unbinned_toys_batch_cpu(bad, kGen, 1, 3, start, BatchToyFitConfig{});
  ASSERT_FALSE(r[0]);
  EXPECT_EQ(r[0].error().message(), "base_yield must be finite and >=0, got -1");
}

}  // namespace

// The Gaussian's mean under a constraint of width 0.5 around 5: the one ranked parameter.
UnbinnedModel constrained_model() {
  auto m = model();
  auto params = m.parameters();
  params[2].constraint = kr::unbinned::model::GaussianConstraint{5.0, 0.5};
  auto out = UnbinnedModel::create(std::move(params), m.channels(), 0);
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

TEST(UnbinnedRanking, NeedsAConvergedNominalFitAndSaysHowItsRefitsEnded) {
  const auto m = constrained_model();
  kr::inference::mle::MaximumLikelihoodEstimator mle;
  auto rows = kr::inference::hypotest::unbinned_ranking_impl(m, mle, 0);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].name, "mu");
  EXPECT_EQ((*rows)[0].refits, kr::inference::mle::RankingEntry::Refits::converged);
  EXPECT_TRUE(std::isfinite((*rows)[0].delta_mu_up) && std::isfinite((*rows)[0].delta_mu_down));
  // From a point that is no best fit, impacts would be shifts from nowhere.
  mle.max_iter = 1;
  auto short_run = kr::inference::hypotest::unbinned_ranking_impl(m, mle, 0);
  ASSERT_FALSE(short_run);
  EXPECT_TRUE(short_run.error().message().starts_with("Nominal fit did not converge: ")) << short_run.error().display();
}
