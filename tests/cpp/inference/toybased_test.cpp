// Tail probabilities and quantiles of sorted toy statistics; Poisson toys follow their seeds;
// toy-based CLs over a model's own toy sampler.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inference/toybased/toy_hypotest.hpp"
#include "inference/toybased/toy_hypotest_sampler.hpp"
#include "inference/toys/poisson_toys.hpp"

namespace tb = kr::inference::toybased;

TEST(ToyStatistics, TailProbabilityCountsEntriesAtOrAbove) {
  const std::vector<double> v{0.0, 0.5, 0.5, 1.0, 3.0};
  EXPECT_EQ(tb::tail_prob_sorted(v, 0.5), 5.0 / 6.0);   // 4 entries >= 0.5, plus 1, over 6
  EXPECT_EQ(tb::tail_prob_sorted(v, 0.6), 3.0 / 6.0);
  EXPECT_EQ(tb::tail_prob_sorted(v, 4.0), 1.0 / 6.0);
  EXPECT_EQ(tb::tail_prob_sorted(v, -1.0), 1.0);
  EXPECT_EQ(tb::tail_prob_sorted(v, std::nan("")), 1.0);
  EXPECT_EQ(tb::tail_prob_sorted(std::vector<double>{}, 1.0), 0.0);
}

TEST(ToyStatistics, QuantileInterpolatesLinearly) {
  const std::vector<double> v{1.0, 2.0, 4.0, 8.0};
  EXPECT_EQ(tb::quantile_sorted(v, 0.5), 3.0);  // h = 1.5
  EXPECT_EQ(tb::quantile_sorted(v, 1.0 / 3.0), 2.0);
  EXPECT_EQ(tb::quantile_sorted(v, 0.0), 1.0);
  EXPECT_EQ(tb::quantile_sorted(v, -1.0), 1.0);
  EXPECT_EQ(tb::quantile_sorted(v, 2.0), 8.0);
  EXPECT_EQ(tb::quantile_sorted(v, std::nan("")), 1.0);
  EXPECT_TRUE(std::isnan(tb::quantile_sorted(std::vector<double>{}, 0.5)));
}

TEST(PoissonToys, SeedsAndSkippedBins) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> lam{3.0, 20.0, 0.5};
  const auto a = kr::inference::toys::poisson_main_from_expected(lam, 99);
  EXPECT_EQ(a, kr::inference::toys::poisson_main_from_expected(lam, 99));
  for (double c : a) EXPECT_EQ(c, std::floor(c));
  // Bins that are not positive and finite give 0 and leave the stream untouched.
  const std::vector<double> with_bad{0.0, 3.0, -3.0, inf, std::nan(""), 20.0, -0.0, 0.5};
  const auto b = kr::inference::toys::poisson_main_from_expected(with_bad, 99);
  EXPECT_EQ((std::vector<double>{b[1], b[5], b[7]}), a);
  EXPECT_EQ(b[0] + b[2] + b[3] + b[4] + b[6], 0.0);
}

// ---- toy-based CLs over a model that draws its own toys ------------------------------------

namespace {

constexpr double kBig = 10.0;

// One observation y of a unit normal around mu, mu in [lo, hi]:
// nll = 0.5 (y - mu)^2, so the fits and q-tilde are known in closed form.
struct ShiftModel {
  double y = 0.0;
  double lo = 0.0;
  double hi = kBig;
  double init = 1.0;

  std::vector<double> parameter_init() const { return {init}; }
  std::vector<std::string> parameter_names() const { return {"mu"}; }
  kr::Bounds parameter_bounds() const { return {{lo, hi}}; }
  std::uint64_t dim() const { return 1; }
  std::optional<std::uint64_t> poi_index() const { return 0; }
  kr::Result<double> nll(std::span<const double> x) const {
    const double v = 0.5 * (y - x[0]) * (y - x[0]);
    if (!std::isfinite(v)) return kr::fail(kr::Error::computation("nll is not finite"));
    return v;
  }
  kr::Result<std::vector<double>> grad_nll(std::span<const double> x) const { return std::vector<double>{x[0] - y}; }
  ShiftModel with_fixed_param(std::uint64_t, double value) const { return ShiftModel{y, value, value, value}; }
};

// The toy's shift from its seed: a fixed pattern of multiples of 0.5 in [-1.5, 1.5].
double shift_of(std::uint64_t seed) { return 0.5 * static_cast<double>(seed % 7) - 1.5; }

double qtilde(double y, double mu_test) {
  const double mu_hat = std::min(std::max(y, 0.0), kBig);
  if (mu_hat > mu_test) return 0.0;
  return (y - mu_test) * (y - mu_test) - (y - mu_hat) * (y - mu_hat);
}

}  // namespace

TEST(ToyHypotestSampler, CountsTheToysOfTheirSeedsAndDropsFailures) {
  const kr::inference::mle::MaximumLikelihoodEstimator mle;
  const ShiftModel observed{1.2};
  const double mu_test = 2.0;
  const std::uint64_t n = 40;
  const std::uint64_t seed = std::numeric_limits<std::uint64_t>::max() - 2;
  std::mutex lock;
  std::vector<std::uint64_t> seen;
  // Every toy is keyed by the run's seed and its own index (b-only from 0, s+b from
  // kSbFirstToy). Indices divisible by 5 fail to draw; those 3 mod 11 draw a data set whose
  // fits fail.
  auto sampler = [&](const ShiftModel& m, std::span<const double> gen, std::uint64_t key,
                     std::uint64_t s) -> kr::Result<ShiftModel> {
    EXPECT_EQ(key, seed);
    {
      const std::lock_guard<std::mutex> guard(lock);
      seen.push_back(s);
    }
    EXPECT_EQ(m.lo, observed.lo);  // toys come from the model itself, not from a pinned copy
    if (s % 5 == 0) return kr::fail(kr::Error::computation("no toy"));
    const double y = s % 11 == 3 ? std::numeric_limits<double>::infinity() : gen[0] + shift_of(s);
    return ShiftModel{y, m.lo, m.hi, m.init};
  };
  for (const bool band : {false, true}) {
    seen.clear();
    auto r = tb::hypotest_qtilde_toys_with_sampler_impl(mle, observed, n, seed, band, mu_test, sampler);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_NEAR(r->mu_hat, 1.2, 1e-9);
    EXPECT_NEAR(r->q_obs, 0.64, 1e-9);
    // Independent count over the same seeds: b-only around mu = 0, s+b around mu_test.
    std::vector<std::uint64_t> expected_seeds;
    std::uint64_t err_b = 0, err_sb = 0, ge_b = 0, ge_sb = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      for (const bool sb : {false, true}) {
        const std::uint64_t s = (sb ? tb::kSbFirstToy : 0) + i;
        expected_seeds.push_back(s);
        if (s % 5 == 0 || s % 11 == 3) {
          ++(sb ? err_sb : err_b);
        } else if (qtilde((sb ? mu_test : 0.0) + shift_of(s), mu_test) >= 0.64) {
          ++(sb ? ge_sb : ge_b);
        }
      }
    }
    std::sort(seen.begin(), seen.end());
    std::sort(expected_seeds.begin(), expected_seeds.end());
    EXPECT_EQ(seen, expected_seeds);
    EXPECT_EQ(r->n_toys_b, n);
    EXPECT_EQ(r->n_error_b, err_b);
    EXPECT_EQ(r->n_error_sb, err_sb);
    EXPECT_EQ(r->n_nonconverged_b + r->n_nonconverged_sb, 0u);
    EXPECT_DOUBLE_EQ(r->clsb, static_cast<double>(ge_sb + 1) / static_cast<double>(n - err_sb + 1));
    EXPECT_DOUBLE_EQ(r->clb, static_cast<double>(ge_b + 1) / static_cast<double>(n - err_b + 1));
    EXPECT_DOUBLE_EQ(r->cls, r->clsb / r->clb);
    EXPECT_EQ(r->expected.has_value(), band);
  }
}

TEST(ToyHypotestSampler, ChecksComeBeforeAnyFit) {
  const kr::inference::mle::MaximumLikelihoodEstimator mle;
  std::uint64_t draws = 0;
  auto sampler = [&](const ShiftModel& m, std::span<const double>, std::uint64_t, std::uint64_t) -> kr::Result<ShiftModel> {
    ++draws;
    return m;
  };
  const struct {
    ShiftModel model;
    std::uint64_t n;
    double mu;
    const char* message;
  } cases[] = {
      {ShiftModel{1.0}, 0, 1.0, "n_toys must be > 0"},
      {ShiftModel{1.0}, 5, 10.5, "mu_test out of POI bounds: mu_test=10.5 not in [0, 10]"},
      {ShiftModel{1.0, 0.5, 5.5}, 5, 1.0, "toy-based CLs requires mu=0 within POI bounds, got POI bounds [0.5, 5.5]"},
      {ShiftModel{1.0, -3.0, -1.0, -2.0}, 5, -2.0,
       "toy-based CLs requires mu=0 within POI bounds, got POI bounds [-3, -1]"},
  };
  for (const auto& c : cases) {
    auto r = tb::hypotest_qtilde_toys_with_sampler_impl(mle, c.model, c.n, 1, false, c.mu, sampler);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(draws, 0u);
  // Every toy failing: the counting form and the collecting form report their ensembles.
  auto failing = [](const ShiftModel&, std::span<const double>, std::uint64_t, std::uint64_t) -> kr::Result<ShiftModel> {
    return kr::fail(kr::Error::computation("no toy"));
  };
  auto r = tb::hypotest_qtilde_toys_with_sampler_impl(mle, ShiftModel{1.0}, 3, 1, false, 1.0, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "All toys failed: b_only_valid=0 sb_valid=0");
  r = tb::hypotest_qtilde_toys_with_sampler_impl(mle, ShiftModel{1.0}, 3, 1, true, 1.0, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Toy ensembles are empty after filtering errors: b_only=0 sb=0");
}
