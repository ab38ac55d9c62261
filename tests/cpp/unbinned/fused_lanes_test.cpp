#include "unbinned/model/fused_lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using kr::unbinned::model::lanes::exp_avx2;
using kr::unbinned::model::lanes::kMixtureSums;
using kr::unbinned::model::lanes::log_avx2;
using kr::unbinned::model::lanes::mixture_avx2;
using kr::unbinned::model::lanes::MixtureTerm;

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

// A Gaussian, an exponential and a Chebyshev series (cubic unless coefficients are given) in
// lanes, each term's log constant c.
std::vector<MixtureTerm> gauss_exp_cheb(double c_gauss, double c_exp, double c_cheb, double sigma = 0.5,
                                        std::vector<double> cheb = {0.1, -0.05, 0.02}) {
  namespace L = kr::unbinned::model::lanes;
  std::vector<MixtureTerm> t(3, MixtureTerm{});
  t[0].shape = L::kMixGauss, t[0].mu = 5.0, t[0].inv = 1.0 / sigma, t[0].c = c_gauss;
  t[1].shape = L::kMixExp, t[1].lambda = -0.2, t[1].c = c_exp;
  t[2].shape = L::kMixCheb, t[2].span_sum = 10.0, t[2].span_width = 10.0, t[2].order = cheb.size(), t[2].c = c_cheb;
  std::copy(cheb.begin(), cheb.end(), t[2].cheb);
  return t;
}

// The pass's total and sums in long double, event by event, from the terms' logs.
void mixture_reference(const std::vector<MixtureTerm>& t, const std::vector<double>& x, const std::vector<double>* w,
                       long double& total, std::vector<long double>& sums) {
  total = 0.0L;
  sums.assign(t.size() * kMixtureSums, 0.0L);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const long double xi = x[i], wi = w ? (*w)[i] : 1.0;
    const long double z = (xi - t[0].mu) * t[0].inv, xp = (2 * xi - t[2].span_sum) / t[2].span_width;
    const long double tk[4] = {xp, 2 * xp * xp - 1, 4 * xp * xp * xp - 3 * xp, 8 * xp * xp * (xp * xp - 1) + 1};
    long double f = 1;
    for (std::size_t q = 0; q < t[2].order; ++q) f += t[2].cheb[q] * tk[q];
    const long double l[3] = {t[0].c - z * z / 2, t[1].c + t[1].lambda * xi, t[2].c + std::log(f)};
    const long double m = std::max({l[0], l[1], l[2]});
    long double e[3], s = 0;
    for (int j = 0; j < 3; ++j) s += e[j] = std::exp(l[j] - m);
    total += wi * (m + std::log(s));
    long double* a = sums.data();
    const long double r[3] = {wi * e[0] / s, wi * e[1] / s, wi * e[2] / s};
    a[0] += r[0], a[1] += r[0] * z, a[2] += r[0] * z * z;
    a += kMixtureSums;
    a[0] += r[1], a[1] += r[1] * xi;
    a += kMixtureSums;
    a[0] += r[2];
    for (std::size_t q = 0; q < t[2].order; ++q) a[q + 1] += r[2] * tk[q] / f;
  }
}

// n events flat on (0, 10) into x and weights in (-0.5, 2) into w.
void flat_events(unsigned seed, std::size_t n, std::vector<double>& x, std::vector<double>& w) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> flat(0.0, 10.0), weight(-0.5, 2.0);
  x.resize(n), w.resize(n);
  for (auto& v : x) v = flat(rng);
  for (auto& v : w) v = weight(rng);
}

TEST(FusedLanes, MixturePassEqualsTheLogSumInEveryRangeOfItsTerms) {
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::vector<double> x, w;
  flat_events(11, 4096, x, w);
  // A run of events far from a Gaussian of width 0.01 (its term near e^-1e5) amid the others.
  for (std::size_t i = 1024; i < 1280; ++i) x[i] = i % 2 ? 0.5 : 9.5;
  struct Case {
    const char* name;
    std::vector<MixtureTerm> terms;
  };
  const Case cases[] = {
      {"every term near its usual size", gauss_exp_cheb(10.0, 12.0, 11.0)},
      {"every term below the doubles' range", gauss_exp_cheb(-900.0, -880.0, -890.0)},
      {"every term above it", gauss_exp_cheb(800.0, 790.0, 805.0)},
      {"terms 700 apart", gauss_exp_cheb(700.0, 1.0, -20.0)},
      {"a narrow peak whose term vanishes in runs", gauss_exp_cheb(-700.0, -720.0, -730.0, 0.01)},
      {"a narrow peak vanishing beside terms near 2^-940", gauss_exp_cheb(-640.0, -652.0, -650.0, 0.01)},
      {"a constant series", gauss_exp_cheb(10.0, 12.0, 11.0, 0.5, {})},
      {"a linear series", gauss_exp_cheb(10.0, 12.0, 11.0, 0.5, {0.3})},
      {"a quadratic series", gauss_exp_cheb(10.0, 12.0, 11.0, 0.5, {-0.2, 0.15})},
      {"a quartic series", gauss_exp_cheb(10.0, 12.0, 11.0, 0.5, {0.1, -0.05, 0.02, -0.04})},
  };
  for (const Case& c : cases) {
    for (const bool weighted : {false, true}) {
      double total = 0.0;
      std::vector<double> sums(c.terms.size() * kMixtureSums, 0.0);
      mixture_avx2(c.terms.data(), c.terms.size(), x.data(), weighted ? w.data() : nullptr, x.size(), true, &total,
                   sums.data());
      long double want = 0.0L;
      std::vector<long double> want_sums;
      mixture_reference(c.terms, x, weighted ? &w : nullptr, want, want_sums);
      EXPECT_NEAR(total, static_cast<double>(want), 1e-13 * std::fabs(static_cast<double>(want)))
          << c.name << (weighted ? ", weighted" : "");
      for (std::size_t q = 0; q < sums.size(); ++q) {
        EXPECT_NEAR(sums[q], static_cast<double>(want_sums[q]), 1e-12 * x.size())
            << c.name << (weighted ? ", weighted" : "") << ", sum " << q;
      }
      double value_only = 0.0;
      mixture_avx2(c.terms.data(), c.terms.size(), x.data(), weighted ? w.data() : nullptr, x.size(), false,
                   &value_only, nullptr);
      EXPECT_EQ(value_only, total) << c.name;
    }
  }
}

TEST(FusedLanes, OneChebyshevTermEqualsItsOwnLogSum) {
  // Alone, the series goes the linear way first (no logarithm per event) and falls back to
  // the log form where f e^c leaves the doubles' range; its share is 1 exactly either way.
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::vector<double> x, w;
  flat_events(12, 2048, x, w);
  for (const double c : {11.0, -40.0, 800.0, -900.0}) {
    for (const bool weighted : {false, true}) {
      const std::vector<MixtureTerm> t(1, gauss_exp_cheb(0.0, 0.0, c, 0.5, {0.3, -0.2, 0.1, 0.05})[2]);
      double total = 0.0;
      std::vector<double> sums(kMixtureSums, 0.0);
      mixture_avx2(t.data(), 1, x.data(), weighted ? w.data() : nullptr, x.size(), true, &total, sums.data());
      long double want = 0.0L, want_sums[5] = {};
      for (std::size_t i = 0; i < x.size(); ++i) {
        const long double wi = weighted ? w[i] : 1.0, xp = (2.0L * x[i] - 10.0L) / 10.0L;
        const long double tk[4] = {xp, 2 * xp * xp - 1, 4 * xp * xp * xp - 3 * xp, 8 * xp * xp * (xp * xp - 1) + 1};
        long double f = 1;
        for (int q = 0; q < 4; ++q) f += t[0].cheb[q] * tk[q];
        want += wi * (std::log(f) + c);
        want_sums[0] += wi;
        for (int q = 0; q < 4; ++q) want_sums[q + 1] += wi * tk[q] / f;
      }
      const std::string what = "c = " + std::to_string(c) + (weighted ? ", weighted" : "");
      EXPECT_NEAR(total, static_cast<double>(want), 1e-14 * std::fabs(static_cast<double>(want))) << what;
      // The shares' sum: the events' count exactly, unweighted (each share is 1), and the sum
      // of the weights to rounding.
      if (!weighted) EXPECT_EQ(sums[0], static_cast<double>(x.size())) << what;
      for (int q = 0; q < 5; ++q) EXPECT_NEAR(sums[q], static_cast<double>(want_sums[q]), 1e-12 * x.size()) << what;
    }
  }
}

}  // namespace
