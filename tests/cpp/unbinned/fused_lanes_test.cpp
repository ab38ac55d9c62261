#include "unbinned/model/fused_lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compute/simd.hpp"

namespace {

using kr::unbinned::model::lanes::exp_avx2;
using kr::unbinned::model::lanes::exp_avx512;
using kr::unbinned::model::lanes::HessianScores;
using kr::unbinned::model::lanes::kMixtureSums;
using kr::unbinned::model::lanes::log_avx2;
using kr::unbinned::model::lanes::mixture_avx2;
using kr::unbinned::model::lanes::mixture_hessian_avx2;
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

bool has_avx512() { return kr::compute::cpu_has_avx512f(); }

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
  // The eight-lane form of the passes gives these bits wherever they are a normal double
  // below 2^1023 (the passes' forms send the subnormal range to 0) and 0 below -746.
  if (has_avx512()) {
    std::vector<double> xs = x;
    while (xs.size() % 8 != 0) xs.push_back(0.0);
    std::vector<double> wide(xs.size());
    exp_avx512(xs.data(), wide.data(), xs.size());
    std::size_t differ = 0, compared = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i] > 709.4 || (got[i] > 0.0 && got[i] < 0x1p-1022) || (x[i] > -746.0 && got[i] == 0.0)) continue;
      ++compared;
      if (std::bit_cast<std::uint64_t>(wide[i]) != std::bit_cast<std::uint64_t>(got[i])) {
        if (!differ++) ADD_FAILURE() << "eight lanes differ first at x = " << x[i];
      }
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(compared, 200000u);
  }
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

// The pass's total and sums in long double, event by event, from the logs of its Gaussian,
// exponential and Chebyshev terms.
void mixture_reference(const std::vector<MixtureTerm>& t, const std::vector<double>& x, const std::vector<double>* w,
                       long double& total, std::vector<long double>& sums) {
  namespace L = kr::unbinned::model::lanes;
  const std::size_t k = t.size();
  total = 0.0L;
  sums.assign(k * kMixtureSums, 0.0L);
  std::vector<long double> l(k), e(k), f(k);
  std::vector<std::array<long double, 4>> tk(k);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const long double xi = x[i], wi = w ? (*w)[i] : 1.0;
    for (std::size_t j = 0; j < k; ++j) {
      if (t[j].shape == L::kMixGauss) {
        const long double z = (xi - t[j].mu) * t[j].inv;
        l[j] = t[j].c - z * z / 2;
      } else if (t[j].shape == L::kMixExp) {
        l[j] = t[j].c + t[j].lambda * xi;
      } else {
        const long double xp = (2 * xi - t[j].span_sum) / t[j].span_width;
        tk[j] = {xp, 2 * xp * xp - 1, 4 * xp * xp * xp - 3 * xp, 8 * xp * xp * (xp * xp - 1) + 1};
        f[j] = 1;
        for (std::size_t q = 0; q < t[j].order; ++q) f[j] += t[j].cheb[q] * tk[j][q];
        l[j] = t[j].c + std::log(f[j]);
      }
    }
    const long double m = *std::max_element(l.begin(), l.end());
    long double s = 0;
    for (std::size_t j = 0; j < k; ++j) s += e[j] = std::exp(l[j] - m);
    total += wi * (m + std::log(s));
    for (std::size_t j = 0; j < k; ++j) {
      long double* a = sums.data() + j * kMixtureSums;
      const long double r = wi * e[j] / s;
      a[0] += r;
      if (t[j].shape == L::kMixGauss) {
        const long double z = (xi - t[j].mu) * t[j].inv;
        a[1] += r * z, a[2] += r * z * z;
      } else if (t[j].shape == L::kMixExp) {
        a[1] += r * xi;
      } else {
        for (std::size_t q = 0; q < t[j].order; ++q) a[q + 1] += r * tk[j][q] / f[j];
      }
    }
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

// The Hessian pass's sums of a mixture of Gaussian, exponential and Chebyshev terms over the
// first n events, each term's scores offset by 0.1 per shape parameter and 1 / nu = 1 / 1000.
std::vector<double> hessian_sums(const std::vector<MixtureTerm>& terms, const std::vector<double>& x,
                                 const std::vector<double>* w, std::size_t n, bool wide) {
  namespace L = kr::unbinned::model::lanes;
  std::vector<HessianScores> scores(terms.size());
  std::size_t n_local = 0, n_sums = 0;
  for (std::size_t j = 0; j < terms.size(); ++j) {
    const int shape = terms[j].shape;
    const std::size_t ns = shape == L::kMixGauss ? 2 : shape == L::kMixExp ? 1 : terms[j].order;
    for (double& d : scores[j].d) d = 0.1;
    scores[j].inv_nu = 1e-3;
    scores[j].sums_at = n_sums;
    n_local += 1 + ns;
    n_sums += shape == L::kMixCheb ? 1 + ns * (ns + 1) / 2 : 3;
  }
  std::vector<double> v(n_local * (n_local + 1) / 2 + n_sums, 0.0);
  mixture_hessian_avx2(terms.data(), scores.data(), terms.size(), x.data(), w ? w->data() : nullptr, n, v.data(),
                       wide);
  return v;
}

// Where the processor has AVX-512: the passes with the eight-lane rows (over every event,
// and over all but the last four, whose last run ends in a group of four) give the same bits
// as without, the Hessian pass's too.
void expect_wide_rows_same_bits(const std::vector<MixtureTerm>& terms, const std::vector<double>& x,
                                const std::vector<double>* w, const std::string& name) {
  if (!has_avx512()) return;
  for (const std::size_t n : {x.size(), x.size() - 4}) {
    const std::string what = name + ", " + std::to_string(n) + " events";
    double narrow_total = 0.0, wide_total = 0.0, wide_value = 0.0;
    std::vector<double> narrow_sums(terms.size() * kMixtureSums, 0.0), wide_sums(narrow_sums.size(), 0.0);
    const double* wd = w ? w->data() : nullptr;
    mixture_avx2(terms.data(), terms.size(), x.data(), wd, n, true, &narrow_total, narrow_sums.data(), false);
    mixture_avx2(terms.data(), terms.size(), x.data(), wd, n, true, &wide_total, wide_sums.data(), true);
    mixture_avx2(terms.data(), terms.size(), x.data(), wd, n, false, &wide_value, nullptr, true);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(wide_total), std::bit_cast<std::uint64_t>(narrow_total)) << what;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(wide_value), std::bit_cast<std::uint64_t>(narrow_total)) << what;
    for (std::size_t q = 0; q < narrow_sums.size(); ++q)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(wide_sums[q]), std::bit_cast<std::uint64_t>(narrow_sums[q]))
          << what << ", sum " << q;
    const std::vector<double> narrow_h = hessian_sums(terms, x, w, n, false), wide_h = hessian_sums(terms, x, w, n, true);
    for (std::size_t q = 0; q < narrow_h.size(); ++q)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(wide_h[q]), std::bit_cast<std::uint64_t>(narrow_h[q]))
          << what << ", Hessian sum " << q;
  }
}

// Runs the pass with the gradient and checks its total and sums against the long-double
// reference, and the total of the pass without the gradient against its own; then the
// eight-lane rows against the four-lane ones.
void expect_reference_sums(const std::vector<MixtureTerm>& terms, const std::vector<double>& x,
                             const std::vector<double>* w, const char* name) {
  double total = 0.0;
  std::vector<double> sums(terms.size() * kMixtureSums, 0.0);
  mixture_avx2(terms.data(), terms.size(), x.data(), w ? w->data() : nullptr, x.size(), true, &total, sums.data(),
               false);
  long double want = 0.0L;
  std::vector<long double> want_sums;
  mixture_reference(terms, x, w, want, want_sums);
  const char* kind = w ? ", weighted" : "";
  EXPECT_NEAR(total, static_cast<double>(want), 1e-13 * std::fabs(static_cast<double>(want))) << name << kind;
  for (std::size_t q = 0; q < sums.size(); ++q) {
    EXPECT_NEAR(sums[q], static_cast<double>(want_sums[q]), 1e-12 * x.size()) << name << kind << ", sum " << q;
  }
  double value_only = 0.0;
  mixture_avx2(terms.data(), terms.size(), x.data(), w ? w->data() : nullptr, x.size(), false, &value_only, nullptr,
               false);
  EXPECT_EQ(value_only, total) << name << kind;
  expect_wide_rows_same_bits(terms, x, w, std::string(name) + kind);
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
      expect_reference_sums(c.terms, x, weighted ? &w : nullptr, c.name);
    }
  }
}

// Gaussian and exponential terms go through the pass two to a loop: every pairing, in
// either order, a term left over, and a Chebyshev term between them.
TEST(FusedLanes, MixturePassPairsItsExponentialsInEveryOrder) {
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  namespace L = kr::unbinned::model::lanes;
  std::vector<double> x, w;
  flat_events(12, 2048, x, w);
  auto gauss = [](double mu, double sigma, double c) {
    MixtureTerm t{};
    t.shape = L::kMixGauss, t.mu = mu, t.inv = 1.0 / sigma, t.c = c;
    return t;
  };
  auto expo = [](double lambda, double c) {
    MixtureTerm t{};
    t.shape = L::kMixExp, t.lambda = lambda, t.c = c;
    return t;
  };
  const MixtureTerm cheb = gauss_exp_cheb(0.0, 0.0, 10.5)[2];
  struct Case {
    const char* name;
    std::vector<MixtureTerm> terms;
  };
  const Case cases[] = {
      {"exponential, Gaussian", {expo(-0.3, 11.0), gauss(4.0, 0.7, 10.0)}},
      {"two exponentials", {expo(-0.3, 11.0), expo(0.1, 9.0)}},
      {"two Gaussians and a series", {gauss(2.0, 0.4, 9.5), cheb, gauss(7.0, 0.9, 10.0)}},
      {"Gaussian, exponential, Gaussian", {gauss(2.0, 0.4, 9.5), expo(-0.2, 11.5), gauss(7.0, 0.9, 10.0)}},
      {"five and a series",
       {expo(0.05, 10.0), gauss(3.0, 0.5, 9.0), cheb, expo(-0.4, 11.0), gauss(8.0, 0.3, 8.5), gauss(5.0, 1.5, 9.0)}},
  };
  for (const Case& c : cases) {
    for (const bool weighted : {false, true}) {
      expect_reference_sums(c.terms, x, weighted ? &w : nullptr, c.name);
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
      mixture_avx2(t.data(), 1, x.data(), weighted ? w.data() : nullptr, x.size(), true, &total, sums.data(), false);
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
      expect_wide_rows_same_bits(t, x, weighted ? &w : nullptr, what);
    }
  }
}

}  // namespace
