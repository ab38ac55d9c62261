// Profile-likelihood interval on Gaussian models (closed form), and the settings and
// jittered starts of the binned POI scan.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inference/mle/estimator.hpp"
#include "inference/profile_likelihood/profile_ci.hpp"
#include "inference/profile_likelihood/scan.hpp"

namespace pl = kr::inference::profile_likelihood;
using kr::inference::mle::MaximumLikelihoodEstimator;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// nll = 0.5 (x - m)^T A (x - m); the profile interval of x_i is m_i +- sqrt(level * (A^-1)_ii).
struct Gaussian {
  std::vector<double> mean;
  std::vector<double> a;  // row-major, symmetric positive definite
  std::size_t n() const { return mean.size(); }
  std::vector<double> parameter_init() const { return std::vector<double>(n(), 0.0); }
  std::vector<std::string> parameter_names() const { return std::vector<std::string>(n(), "p"); }
  kr::Bounds parameter_bounds() const { return kr::Bounds(n(), {-kInf, kInf}); }
  std::uint64_t dim() const { return n(); }
  kr::Result<double> nll(std::span<const double> x) const {
    double s = 0.0;
    for (std::size_t r = 0; r < n(); ++r)
      for (std::size_t c = 0; c < n(); ++c) s += 0.5 * (x[r] - mean[r]) * a[r * n() + c] * (x[c] - mean[c]);
    return s;
  }
  kr::Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    std::vector<double> g(n(), 0.0);
    for (std::size_t r = 0; r < n(); ++r)
      for (std::size_t c = 0; c < n(); ++c) g[r] += a[r * n() + c] * (x[c] - mean[c]);
    return g;
  }
};

// The mean of n Gaussian observations with known sigma: nll = sum (y - mu)^2 / (2 sigma^2).
struct GaussianMean {
  std::vector<double> y;
  double sigma;
  std::vector<double> parameter_init() const { return {0.0}; }
  std::vector<std::string> parameter_names() const { return {"mu"}; }
  kr::Bounds parameter_bounds() const { return {{-kInf, kInf}}; }
  std::uint64_t dim() const { return 1; }
  kr::Result<double> nll(std::span<const double> x) const {
    double s = 0.0;
    for (double v : y) s += (v - x[0]) * (v - x[0]);
    return s / (2.0 * sigma * sigma);
  }
  kr::Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    double g = 0.0;
    for (double v : y) g += (x[0] - v);
    return std::vector<double>{g / (sigma * sigma)};
  }
};

}  // namespace

TEST(ProfileCi, GaussianMeanEqualsClosedForm) {
  const GaussianMean model{{1.2, 0.7, 2.1, 1.6, 0.9}, 0.8};
  const double ybar = (1.2 + 0.7 + 2.1 + 1.6 + 0.9) / 5.0;
  const double half = std::sqrt(3.841) * 0.8 / std::sqrt(5.0);
  const std::vector<double> best{ybar};
  auto r = pl::profile_ci(model, best, 0, MaximumLikelihoodEstimator{}, *model.nll(best), ybar - 10.0, ybar + 10.0,
                          3.841, 1e-9);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->mle, ybar);
  EXPECT_NEAR(r->ci_lower, ybar - half, 2e-9);
  EXPECT_NEAR(r->ci_upper, ybar + half, 2e-9);
  EXPECT_GT(r->n_evals, 0u);
}

TEST(ProfileCi, CorrelatedGaussianProfilesOutTheOthers) {
  const Gaussian model{{1.0, -2.0, 0.5}, {4.0, 1.0, 0.0, 1.0, 3.0, 0.5, 0.0, 0.5, 2.0}};
  // Diagonal of A^-1 for this A.
  const double det = 4.0 * (3.0 * 2.0 - 0.25) - 1.0 * (1.0 * 2.0 - 0.0);
  const double inv_diag[] = {(3.0 * 2.0 - 0.25) / det, (4.0 * 2.0) / det, (4.0 * 3.0 - 1.0) / det};
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto r = pl::profile_ci(model, model.mean, i, MaximumLikelihoodEstimator{}, 0.0, -20.0, 20.0, 1.0, 1e-8);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const double half = std::sqrt(inv_diag[i]);
    EXPECT_NEAR(r->ci_lower, model.mean[i] - half, 1e-6) << i;
    EXPECT_NEAR(r->ci_upper, model.mean[i] + half, 1e-6) << i;
  }
}

TEST(ProfileCi, BracketEndsAndErrors) {
  const GaussianMean model{{0.0}, 1.0};
  const std::vector<double> best{0.0};
  const MaximumLikelihoodEstimator mle;
  // Ends inside the interval are returned as they are, after one fit each.
  auto inside = pl::profile_ci(model, best, 0, mle, 0.0, -1.0, 1.5, 3.841, 1e-6);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(inside->ci_lower, -1.0);
  EXPECT_EQ(inside->ci_upper, 1.5);
  // A crossed end is the midpoint of the first bracket narrower than tol: ends at -+1.96,
  // brackets 10, 5, 2.5 and 1.25 wide from the best fit.
  auto close = pl::profile_ci(model, best, 0, mle, 0.0, -10.0, 10.0, 3.841, 2.0);
  ASSERT_TRUE(close.has_value()) << close.error().display();
  EXPECT_EQ(close->ci_lower, -1.875);
  EXPECT_EQ(close->ci_upper, 1.875);
  // An interval of crossed ends not wider than tol locates nothing: it was (-5, 5), as
  // sound as any other, at tol 100.
  auto coarse = pl::profile_ci(model, best, 0, mle, 0.0, -10.0, 10.0, 3.841, 100.0);
  ASSERT_FALSE(coarse.has_value());
  EXPECT_EQ(coarse.error().display(),
            "Validation error: the profile interval of parameter 0, [-5.0, 5.0], is not wider than tol = 100.0, so "
            "its ends are not resolved; give a tol below the parameter's uncertainty");
  // Exact ends are sound however narrow: a parameter held by its bounds.
  auto held = pl::profile_ci(model, best, 0, mle, 0.0, 0.0, 0.0, 3.841, 1e-6);
  ASSERT_TRUE(held.has_value()) << held.error().display();
  EXPECT_EQ(held->ci_lower, 0.0);
  EXPECT_EQ(held->ci_upper, 0.0);
  auto bad = pl::profile_ci(model, best, 1, mle, 0.0, -1.0, 1.0, 3.841, 1e-6);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Validation error: param_idx 1 out of range (dim=1)");
}

TEST(ProfileScan, EnvironmentSettingsParse) {
  EXPECT_EQ(pl::parse_restart_count("3"), 3u);
  EXPECT_EQ(pl::parse_restart_count("+3"), 3u);
  EXPECT_EQ(pl::parse_restart_count("0"), 0u);
  EXPECT_EQ(pl::parse_restart_count("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"", "+", "-1", " 3", "3 ", "1.5", "18446744073709551616", "x"}) {
    EXPECT_FALSE(pl::parse_restart_count(bad).has_value()) << bad;
  }
  EXPECT_FALSE(pl::parse_restart_count(nullptr).has_value());
  EXPECT_EQ(pl::parse_jitter_scale("0.1"), 0.1);
  EXPECT_EQ(pl::parse_jitter_scale("-2e-1"), -0.2);
  EXPECT_TRUE(std::isinf(*pl::parse_jitter_scale("inf")));
  EXPECT_TRUE(std::isnan(*pl::parse_jitter_scale("NaN")));
  for (const char* bad : {"", "abc", " 0.1", "0.1 ", "0x10", "1.0q"}) {
    EXPECT_FALSE(pl::parse_jitter_scale(bad).has_value()) << bad;
  }
}

TEST(ProfileScan, JitteredStartsAreDeterministicAndBounded) {
  const std::vector<double> base{1.0, 0.5, 3.0, -2.0};
  const kr::Bounds bounds{{0.0, 10.0}, {0.4, 0.6}, {-kInf, kInf}, {-2.0, kInf}};
  const auto a = pl::jittered_start(base, bounds, 0, 2.5, 1, 0.05);
  EXPECT_EQ(a, pl::jittered_start(base, bounds, 0, 2.5, 1, 0.05));
  EXPECT_NE(a, pl::jittered_start(base, bounds, 0, 2.5, 2, 0.05));
  EXPECT_EQ(a[0], 2.5);
  EXPECT_GE(a[1], 0.4);
  EXPECT_LE(a[1], 0.6);
  EXPECT_LE(std::fabs(a[2] - 3.0), 3.0 * 0.05);  // width max(|x|, 1) for an open parameter
  EXPECT_GE(a[3], -2.0);
  // Reproduce the first draw by hand: seed, one LCG step, r = 2u - 1, width = 10 - 0.
  const std::vector<double> b1{0.0, 5.0};
  const kr::Bounds bb{{-kInf, kInf}, {0.0, 10.0}};
  std::uint64_t state = std::bit_cast<std::uint64_t>(1.0) ^ (2ull * 0x9E3779B97F4A7C15ull) ^ (0ull);
  state = state * 1664525ull + 1013904223ull;
  const double r = 2.0 * (static_cast<double>(state >> 11) * 0x1.0p-53) - 1.0;
  const auto j = pl::jittered_start(b1, bb, 0, 1.0, 0, 0.1);
  EXPECT_EQ(j[1], std::fmin(std::fmax(5.0 + r * (10.0 * 0.1), 0.0), 10.0));
}
