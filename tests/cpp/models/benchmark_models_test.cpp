// The closed-form benchmark densities: their gradients against central differences and
// their fused in-place evaluations against nll and grad_nll, at ordinary points, far out in
// the funnel's neck and mouth, and with the inputs they refuse.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "models/benchmark/benchmark_models.hpp"
#include "support/gradient_check.hpp"

namespace {

namespace bm = kr::models::benchmark;

TEST(BenchmarkModels, GradientsAndInPlaceEvaluations) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> points4 = {
      {0.3, -1.2, 0.7, 2.0}, {-6.0, 0.01, -0.02, 0.03}, {5.5, 12.0, -30.0, 4.0}, {0.0, 0.0, 0.0, 0.0},
      {nan, 0.0, 1.0, 2.0}, {0.1, 0.2}};
  const auto std_normal = *bm::StdNormalModel::make(4);
  const auto funnel = *bm::FunnelModel::make(4);
  const auto funnel_ncp = *bm::FunnelNcpModel::make(4);
  for (const auto& x : points4) {
    EXPECT_TRUE(kr::test::gradient_check(std_normal, x)) << x.size();
    EXPECT_TRUE(kr::test::gradient_check(funnel, x, {.rounding_noise = true})) << x.size();
    EXPECT_TRUE(kr::test::gradient_check(funnel_ncp, x)) << x.size();
  }
  // A gradient buffer of the wrong length is refused, not written past.
  std::vector<double> short_grad(3);
  const std::vector<double> x{0.1, 0.2, 0.3, 0.4};
  EXPECT_FALSE(std_normal.nll_grad_into(std_normal, x, short_grad));
  EXPECT_FALSE(funnel.nll_grad_into(funnel, x, short_grad));
  EXPECT_FALSE(funnel_ncp.nll_grad_into(funnel_ncp, x, short_grad));
}

}  // namespace
