// Tail probabilities and quantiles of sorted toy statistics; Poisson toys follow their seeds.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "inference/toybased/toy_hypotest.hpp"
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
