#include "unbinned/model/fused_lanes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using kr::unbinned::model::lanes::exp_avx2;
using kr::unbinned::model::lanes::log_avx2;

// Distance in units in the last place between two non-negative doubles (subnormals included:
// their bit patterns are ordered as their values).
std::uint64_t ulps(double a, double b) {
  const auto ia = std::bit_cast<std::uint64_t>(a), ib = std::bit_cast<std::uint64_t>(b);
  return ia > ib ? ia - ib : ib - ia;
}

std::vector<double> exp4(std::vector<double> x) {
  while (x.size() % 4 != 0) x.push_back(0.0);
  std::vector<double> out(x.size());
  exp_avx2(x.data(), out.data(), x.size());
  return out;
}

bool has_avx2() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

TEST(FusedLanes, ExponentialWithinOneUlpOfStdExpOverTheWholeRange) {
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::vector<double> x;
  // A dense sweep of every result range: underflow to 0, subnormal results (below about
  // -708.4), normal results, the edge of overflow (709.78) and beyond; then random points
  // and the points next to the reduction's boundaries (odd multiples of ln 2 / 2).
  for (double v = -750.0; v <= 712.0; v += 0.0137) x.push_back(v);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> wide(-746.0, 710.0), narrow(-1.0, 1.0);
  for (int i = 0; i < 100000; ++i) x.push_back(wide(rng));
  for (int i = 0; i < 100000; ++i) x.push_back(narrow(rng) * std::ldexp(1.0, -(i % 60)));
  for (int k = -1100; k <= 1100; k += 2) {
    const double b = k * 0.34657359027997264;
    x.push_back(std::nextafter(b, -HUGE_VAL));
    x.push_back(b);
    x.push_back(std::nextafter(b, HUGE_VAL));
  }
  const auto got = exp4(x);
  std::uint64_t worst = 0;
  double worst_x = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double want = std::exp(x[i]);
    const std::uint64_t d = ulps(got[i], want);
    if (d > worst) worst = d, worst_x = x[i];
  }
  EXPECT_LE(worst, 1u) << "at x = " << worst_x;
}

TEST(FusedLanes, ExponentialSpecialValues) {
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto got = exp4({-inf, inf, 0.0, -0.0, -746.0, -745.1, 709.78, 710.0, 1e300, -1e300, nan, 1.0});
  EXPECT_EQ(got[0], 0.0);
  EXPECT_EQ(got[1], inf);
  EXPECT_EQ(got[2], 1.0);
  EXPECT_EQ(got[3], 1.0);
  EXPECT_EQ(got[4], 0.0);
  EXPECT_EQ(got[5], std::exp(-745.1));  // the smallest subnormal
  EXPECT_LE(ulps(got[6], std::exp(709.78)), 1u);
  EXPECT_EQ(got[7], inf);
  EXPECT_EQ(got[8], inf);
  EXPECT_EQ(got[9], 0.0);
  EXPECT_TRUE(std::isnan(got[10]));
  EXPECT_LE(ulps(got[11], std::exp(1.0)), 1u);
}

TEST(FusedLanes, LogarithmWithinOneUlpOfStdLogOverPositiveNormals) {
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::vector<double> x;
  // Every binade from the smallest normal to the largest finite double, the reduction's
  // boundary sqrt(2) and its neighbours, the sums 1 + e of the passes (1 to 2) and the
  // neighbourhood of 1, where ln x is smallest.
  std::mt19937_64 rng(6);
  std::uniform_real_distribution<double> mant(1.0, 2.0), near(-1.0, 1.0);
  for (int e = -1022; e <= 1023; ++e)
    for (int i = 0; i < 40; ++i) x.push_back(std::ldexp(mant(rng), e));
  for (double b : {1.4142135623730951, 0.7071067811865476, 1.0, 2.0, 0.5}) {
    double v = b;
    for (int i = 0; i < 50; ++i) v = std::nextafter(v, HUGE_VAL), x.push_back(v);
    v = b;
    for (int i = 0; i < 50; ++i) v = std::nextafter(v, 0.0), x.push_back(v);
  }
  for (int i = 0; i < 100000; ++i) x.push_back(1.0 + mant(rng) - 1.0);
  for (int i = 0; i < 20000; ++i) x.push_back(1.0 + near(rng) * std::ldexp(1.0, -(i % 50)));
  x.push_back(std::numeric_limits<double>::min());
  x.push_back(std::numeric_limits<double>::max());
  while (x.size() % 4 != 0) x.push_back(3.0);
  std::vector<double> got(x.size());
  log_avx2(x.data(), got.data(), x.size());
  std::uint64_t worst = 0;
  double worst_x = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double want = std::log(x[i]);
    // ln x changes sign at 1: a wrong sign (or a non-zero ln 1) counts as far off, else the
    // magnitudes are compared.
    std::uint64_t d = 99;
    if (want == 0.0 ? got[i] == 0.0 : std::signbit(got[i]) == std::signbit(want)) {
      d = want == 0.0 ? 0 : ulps(std::fabs(got[i]), std::fabs(want));
    }
    if (d > worst) worst = d, worst_x = x[i];
  }
  EXPECT_LE(worst, 1u) << "at x = " << worst_x;
}

}  // namespace
