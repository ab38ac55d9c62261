// Beta and binomial variates against their distribution functions (Boost.Math): a
// Kolmogorov-Smirnov distance for Beta draws, a chi-square over the binomial's mass for
// both binomial methods (inversion below n q = 30, BTPE above), and the exact edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/chi_squared.hpp>

#include "platform/chacha_rng.hpp"
#include "platform/variates.hpp"

namespace {

using kr::platform::ChaCha12Rng;

TEST(BetaVariate, FollowsTheBetaDistributionInBothAlgorithms) {
  struct Case {
    double a, b;
  };
  // BC (a parameter <= 1) and BB (both > 1), with swapped arguments and a very skewed pair.
  const Case cases[] = {{0.5, 0.5}, {0.3, 5.0}, {5.0, 0.3}, {1.0, 1.0}, {2.0, 3.0}, {3.0, 2.0}, {50.0, 80.0},
                        {1.5, 400.0}};
  const int n = 20000;
  for (const Case& c : cases) {
    auto rng = ChaCha12Rng::seed_from_u64(11);
    std::vector<double> x(n);
    for (double& v : x) {
      v = kr::platform::beta(rng, c.a, c.b);
      ASSERT_GE(v, 0.0);
      ASSERT_LE(v, 1.0);
    }
    std::sort(x.begin(), x.end());
    boost::math::beta_distribution<double> dist(c.a, c.b);
    double d = 0.0;
    for (int i = 0; i < n; ++i) {
      const double f = boost::math::cdf(dist, x[i]);
      d = std::max({d, f - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - f});
    }
    // 1.95 / sqrt(n) is the 0.1% critical value of the one-sample KS statistic.
    EXPECT_LT(d, 1.95 / std::sqrt(static_cast<double>(n))) << c.a << ", " << c.b;
  }
}

TEST(BetaVariate, TakesTwoOpenUniformsPerAttempt) {
  // Whatever the number of attempts, one draw advances the stream by whole pairs of
  // 64-bit words, and the uniforms never reach 0 or 1.
  auto a = ChaCha12Rng::seed_from_u64(3);
  auto b = ChaCha12Rng::seed_from_u64(3);
  kr::platform::beta(a, 2.0, 2.0);
  bool matched = false;
  for (int pairs = 1; pairs < 64 && !matched; ++pairs) {
    b.next_u64();
    b.next_u64();
    auto probe = b;
    auto probe_a = a;
    matched = probe.next_u64() == probe_a.next_u64();
  }
  EXPECT_TRUE(matched);
  for (int i = 0; i < 100000; ++i) {
    const double u = kr::platform::uniform_open01(a);
    ASSERT_GT(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

void expect_binomial(std::uint64_t n, double p, int draws) {
  auto rng = ChaCha12Rng::seed_from_u64(n * 31 + static_cast<std::uint64_t>(p * 1000));
  boost::math::binomial_distribution<double> dist(static_cast<double>(n), p);
  const double mean = n * p;
  const double sd = std::sqrt(mean * (1 - p));
  // Cells: every count within +-5 sd of the mean, the two tails pooled at the ends.
  const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(mean - 5 * sd)));
  const auto hi = static_cast<std::int64_t>(std::min(static_cast<double>(n), std::ceil(mean + 5 * sd)));
  std::vector<double> observed(static_cast<std::size_t>(hi - lo + 1), 0.0);
  for (int i = 0; i < draws; ++i) {
    const std::uint64_t k = kr::platform::binomial(rng, n, p);
    ASSERT_LE(k, n);
    const auto kk = std::clamp(static_cast<std::int64_t>(k), lo, hi);
    observed[static_cast<std::size_t>(kk - lo)] += 1.0;
  }
  double chi2 = 0.0;
  int cells = 0;
  double pooled_obs = 0.0, pooled_exp = 0.0;
  for (std::int64_t k = lo; k <= hi; ++k) {
    double prob = boost::math::pdf(dist, static_cast<double>(k));
    if (k == lo) prob = boost::math::cdf(dist, static_cast<double>(k));
    if (k == hi) prob = boost::math::cdf(boost::math::complement(dist, static_cast<double>(k) - 1.0));
    pooled_obs += observed[static_cast<std::size_t>(k - lo)];
    pooled_exp += prob * draws;
    if (pooled_exp >= 20.0 || k == hi) {
      chi2 += (pooled_obs - pooled_exp) * (pooled_obs - pooled_exp) / pooled_exp;
      ++cells;
      pooled_obs = pooled_exp = 0.0;
    }
  }
  boost::math::chi_squared_distribution<double> ref(cells - 1);
  EXPECT_GT(boost::math::cdf(boost::math::complement(ref, chi2)), 1e-4) << "n=" << n << " p=" << p;
}

TEST(BinomialVariate, FollowsTheBinomialMassByInversionAndByBtpe) {
  expect_binomial(1, 0.5, 20000);
  expect_binomial(20, 0.3, 50000);
  expect_binomial(50, 0.95, 50000);    // inversion on the complement
  expect_binomial(200, 0.1, 50000);    // n q = 20
  expect_binomial(100, 0.5, 50000);    // BTPE
  expect_binomial(1000, 0.3, 50000);
  expect_binomial(5000, 0.97, 50000);  // BTPE on the complement
  expect_binomial(1000000, 0.42, 50000);
}

TEST(BinomialVariate, EdgesDrawNothing) {
  auto rng = ChaCha12Rng::seed_from_u64(5);
  const auto before = rng;
  EXPECT_EQ(kr::platform::binomial(rng, 0, 0.4), 0u);
  EXPECT_EQ(kr::platform::binomial(rng, 17, 0.0), 0u);
  EXPECT_EQ(kr::platform::binomial(rng, 17, 1.0), 17u);
  EXPECT_EQ(kr::platform::binomial(rng, kr::platform::kBinomialMaxTrials, 1.0), kr::platform::kBinomialMaxTrials);
  auto after = rng;
  auto copy = before;
  EXPECT_EQ(after.next_u64(), copy.next_u64());
  // The largest count the method takes still gives a count near its mean.
  const std::uint64_t k = kr::platform::binomial(rng, kr::platform::kBinomialMaxTrials, 0.5);
  EXPECT_NEAR(static_cast<double>(k) / 4503599627370496.0, 1.0, 1e-6);
}

}  // namespace
