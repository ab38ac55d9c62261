/*
 * Pins the Poisson negative log-likelihood sums to an exact order of floating-point operations.
 * Helpers draw bins from a fixed seed, write out the terms (dense, or skipping masked bins) and
 * add them sequentially or in four lanes, plain or compensated; the kernels must then match these
 * references bit for bit. Later tests cover empty and masked input, the choice of kernel by mode
 * and share of empty bins, and the prepared evaluation. The scalar-forcing switch and the
 * evaluation mode are shared by the whole process, so the fixture resets them after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "compute/eval_mode.hpp"
#include "compute/simd.hpp"
#include "core/internal_fault.hpp"

namespace {

namespace kc = kr::compute;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Bins {
  std::vector<double> lam, n, g, m;
  std::size_t size() const { return lam.size(); }
};

// lgamma_r hands the sign back through its argument instead of a global. The result is
// log|gamma(x)|, which is infinite at 0 and at negative integers; the masked-bin test relies on
// that.
double log_gamma(double x) {
  int sign = 0;
  return lgamma_r(x, &sign);
}

// The same arguments give the same bins, as the seed fixes the stream; adding or reordering draws
// changes the data of every test. About one bin in twenty gets a tiny lambda of 1e-10, whose
// logarithm is large and negative. A zero_share of 0 yields no empty bins and 1 yields only empty
// ones, because u stays in [0, 1).
Bins make_bins(std::size_t len, double zero_share, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Bins b;
  for (std::size_t i = 0; i < len; ++i) {
    const double lam = u(rng) < 0.05 ? 1e-10 : 0.5 + 80.0 * u(rng);
    const double n = u(rng) < zero_share ? 0.0 : std::floor(1.0 + 90.0 * u(rng));
    b.lam.push_back(lam);
    b.n.push_back(n);
    b.g.push_back(n != 0.0 ? log_gamma(n + 1.0) : 0.0);
    b.m.push_back(n > 0.0 ? 1.0 : 0.0);
  }
  return b;
}

// Reference terms and summation orders, written out literally.
std::vector<double> dense_terms(const Bins& b) {
  std::vector<double> t;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // The grouping is part of the reference, since another one may round differently. For lambda 2
    // and n 3 the term is (ln 6 - 3 ln 2) + 2, about 1.712, which is -ln P(3 | 2).
    const double L = std::log(b.lam[i]);
    t.push_back(((b.g[i] - L * b.n[i]) * b.m[i]) + b.lam[i]);
  }
  return t;
}
// Masked bins take lambda alone and skip the logarithm. Other bins use no multiplication by the
// mask, so the two forms agree only for masks of 0 and 1.
std::vector<double> sparse_scalar_terms(const Bins& b) {
  std::vector<double> t;
  for (std::size_t i = 0; i < b.size(); ++i)
    t.push_back(b.m[i] == 0.0 ? b.lam[i] : b.lam[i] + (b.g[i] - std::log(b.lam[i]) * b.n[i]));
  return t;
}
// Works in blocks of four, as the lanes do. A block with every mask 0 takes no logarithm; other
// blocks compute one for each bin and multiply by the mask. The last size % 4 bins follow the
// scalar rule, so 13 bins make three blocks and one leftover.
std::vector<double> sparse_lane_terms(const Bins& b) {
  std::vector<double> t(b.size());
  const std::size_t full = b.size() - b.size() % 4;
  for (std::size_t k = 0; k < full; k += 4) {
    bool all_zero = true, any_not_one = false;
    for (std::size_t j = 0; j < 4; ++j) {
      all_zero = all_zero && b.m[k + j] == 0.0;
      any_not_one = any_not_one || b.m[k + j] != 1.0;
    }
    for (std::size_t j = 0; j < 4; ++j) {
      const std::size_t i = k + j;
      if (all_zero) {
        t[i] = b.lam[i];
        continue;
      }
      double L = std::log(b.lam[i]);
      // The logarithm of a masked bin is replaced by 0 so that an infinite or NaN value cannot
      // survive the product with n. g is still multiplied by the mask, so this helper needs a
      // finite g in masked bins; make_bins gives 0 there.
      if (any_not_one && b.m[i] == 0.0) L = 0.0;
      t[i] = b.lam[i] + b.m[i] * (b.g[i] - L * b.n[i]);
    }
  }
  for (std::size_t i = full; i < b.size(); ++i)
    t[i] = b.m[i] == 0.0 ? b.lam[i] : b.lam[i] + (b.g[i] - std::log(b.lam[i]) * b.n[i]);
  return t;
}

double seq_sum(const std::vector<double>& t) {
  double s = 0.0;
  for (double x : t) s = s + x;
  return s;
}
// One step of compensated summation: c holds what the rounded sum gained beyond the exact one, and
// the next term is corrected by it. From s = 1e16, adding 1 leaves s unchanged and sets c = -1;
// adding another 1 gives y = 2 and s = 1e16 + 2. The order of operations must stay as written,
// since algebraic simplification would make c zero.
void kahan_step(double& s, double& c, double t) {
  const double y = t - c;
  const double u = s + y;
  c = (u - s) - y;
  s = u;
}
double seq_kahan(const std::vector<double>& t) {
  double s = 0.0, c = 0.0;
  for (double x : t) kahan_step(s, c, x);
  return s;
}
// Term i of the full blocks goes to lane i % 4. The lanes are joined in pairs, and the leftover
// terms are added to that total one by one.
double lane_sum(const std::vector<double>& t) {
  double a[4] = {0, 0, 0, 0};
  const std::size_t full = t.size() - t.size() % 4;
  for (std::size_t k = 0; k < full; k += 4)
    for (std::size_t j = 0; j < 4; ++j) a[j] = a[j] + t[k + j];
  double s = (a[0] + a[1]) + (a[2] + a[3]);
  for (std::size_t i = full; i < t.size(); ++i) s = s + t[i];
  return s;
}
double lane_kahan(const std::vector<double>& t) {
  double s[4] = {0, 0, 0, 0}, c[4] = {0, 0, 0, 0};
  const std::size_t full = t.size() - t.size() % 4;
  for (std::size_t k = 0; k < full; k += 4)
    for (std::size_t j = 0; j < 4; ++j) kahan_step(s[j], c[j], t[k + j]);
  double cs = 0.0, cc = 0.0;
  for (std::size_t j = 0; j < 4; ++j) {
    // A lane's corrected value is s[j] - c[j], so the negated compensation goes in as a term of
    // its own, before the lane's sum. Swapping the two can change the last bits.
    kahan_step(cs, cc, -c[j]);
    kahan_step(cs, cc, s[j]);
  }
  // The leftover terms start with a fresh compensation; cc from joining the lanes is not carried
  // over, and a kernel must do the same to match.
  double rc = 0.0;
  for (std::size_t i = full; i < t.size(); ++i) kahan_step(cs, rc, t[i]);
  return cs;
}

// Restores the process-wide switches after each test.
class PoissonKernels : public ::testing::Test {
 protected:
  // Runs even when a fatal assertion leaves a test early, so a forced scalar path or parity mode
  // cannot leak into the next test.
  void TearDown() override {
    kc::force_scalar_kernels(false);
    kc::set_eval_mode(kc::EvalMode::Fast);
  }
};

// Compares bit patterns, so 0.0 and -0.0 differ and identical NaNs are equal. The arguments appear
// again in the failure message, so they should have no side effects.
#define EXPECT_BITS(a, b) EXPECT_EQ(std::bit_cast<std::uint64_t>(double(a)), std::bit_cast<std::uint64_t>(double(b))) \
  << (a) << " vs " << (b)

TEST_F(PoissonKernels, EveryPathFollowsItsSummationOrderBitForBit) {
  // The lengths cover no full block (0 to 3), exact multiples of four, and leftovers of one to
  // three; 1001 is 250 blocks and one bin.
  for (std::size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 13u, 64u, 1001u}) {
    for (double zero_share : {0.0, 0.3, 0.8}) {
      SCOPED_TRACE(testing::Message() << "len " << len << " zero share " << zero_share);
      const Bins b = make_bins(len, zero_share, 1234 + len);
      const auto dense = dense_terms(b);
      const auto sparse = sparse_scalar_terms(b);
      const auto lanes = sparse_lane_terms(b);
      // The sequential and four-lane forms, whatever the processor.
      EXPECT_BITS(kc::poisson_nll_scalar(b.lam, b.n, b.g, b.m), seq_sum(dense));
      EXPECT_BITS(kc::poisson_nll_scalar_kahan(b.lam, b.n, b.g, b.m), seq_kahan(dense));
      EXPECT_BITS(kc::poisson_nll_scalar_sparse(b.lam, b.n, b.g, b.m), seq_sum(sparse));
      EXPECT_BITS(kc::poisson_nll_lanes(b.lam, b.n, b.g, b.m), lane_sum(dense));
      EXPECT_BITS(kc::poisson_nll_lanes_kahan(b.lam, b.n, b.g, b.m), lane_kahan(dense));
      EXPECT_BITS(kc::poisson_nll_lanes_sparse(b.lam, b.n, b.g, b.m), lane_sum(lanes));
      EXPECT_BITS(kc::poisson_nll_lanes_sparse_kahan(b.lam, b.n, b.g, b.m), lane_kahan(lanes));
      // Sparse terms equal dense terms for masks of 0 and 1.
      EXPECT_BITS(kc::poisson_nll_scalar_sparse(b.lam, b.n, b.g, b.m), kc::poisson_nll_scalar(b.lam, b.n, b.g, b.m));
      EXPECT_BITS(kc::poisson_nll_lanes_sparse(b.lam, b.n, b.g, b.m), kc::poisson_nll_lanes(b.lam, b.n, b.g, b.m));
      EXPECT_BITS(kc::poisson_nll_lanes_sparse_kahan(b.lam, b.n, b.g, b.m),
                  kc::poisson_nll_lanes_kahan(b.lam, b.n, b.g, b.m));

      // Dispatch: the sequential forms when forced, the four lanes on AVX2 otherwise.
      for (bool forced : {true, false}) {
        kc::force_scalar_kernels(forced);
        // The expected path follows the processor running the test, so on one without AVX2 both
        // passes check the sequential forms.
        const bool lanes_on = !forced && kc::cpu_has_avx2();
        EXPECT_EQ(kc::vector_kernels_active(), lanes_on);
        EXPECT_BITS(kc::poisson_nll_simd(b.lam, b.n, b.g, b.m), lanes_on ? lane_sum(dense) : seq_sum(dense));
        EXPECT_BITS(kc::poisson_nll_simd_kahan(b.lam, b.n, b.g, b.m), lanes_on ? lane_kahan(dense) : seq_kahan(dense));
        EXPECT_BITS(kc::poisson_nll_simd_sparse(b.lam, b.n, b.g, b.m), lanes_on ? lane_sum(lanes) : seq_sum(sparse));
        // The sequential expectation can use the dense terms: a masked bin here has g = 0 and n =
        // 0, and lambda is at least 1e-10, so its dense term is exactly lambda.
        EXPECT_BITS(kc::poisson_nll_simd_sparse_kahan(b.lam, b.n, b.g, b.m),
                    lanes_on ? lane_kahan(lanes) : seq_kahan(dense));
      }
    }
  }
}

TEST_F(PoissonKernels, SmallInputsAndZeroCountBins) {
  const std::vector<double> none;
  for (bool forced : {true, false}) {
    kc::force_scalar_kernels(forced);
    EXPECT_EQ(kc::poisson_nll_simd(none, none, none, none), 0.0);
    EXPECT_EQ(kc::poisson_nll_simd_kahan(none, none, none, none), 0.0);
    EXPECT_EQ(kc::poisson_nll_simd_sparse(none, none, none, none), 0.0);
    EXPECT_EQ(kc::poisson_nll_simd_sparse_kahan(none, none, none, none), 0.0);
    EXPECT_EQ(kc::poisson_nll_scalar(none, none, none, none), 0.0);
    EXPECT_EQ(kc::poisson_nll_scalar_kahan(none, none, none, none), 0.0);
    EXPECT_EQ(kc::poisson_nll_scalar_sparse(none, none, none, none), 0.0);
  }
  kc::force_scalar_kernels(false);

  // Three bins: the four lanes add (0 + 0) + (0 + 0) first, then each term in order.
  const Bins three = make_bins(3, 0.0, 7);
  const auto t3 = dense_terms(three);
  EXPECT_BITS(kc::poisson_nll_lanes(three.lam, three.n, three.g, three.m), ((0.0 + t3[0]) + t3[1]) + t3[2]);
  EXPECT_BITS(kc::poisson_nll_lanes(three.lam, three.n, three.g, three.m),
              kc::poisson_nll_scalar(three.lam, three.n, three.g, three.m));
  // Five bins: the fifth term after the lane combination.
  const Bins five = make_bins(5, 0.0, 8);
  const auto t5 = dense_terms(five);
  EXPECT_BITS(kc::poisson_nll_lanes(five.lam, five.n, five.g, five.m), ((t5[0] + t5[1]) + (t5[2] + t5[3])) + t5[4]);

  // A bin with n = 0, g = 0, m = 0 contributes exactly lambda in every kernel.
  const std::vector<double> lam{3.7}, z{0.0};
  for (auto* k : {&kc::poisson_nll_simd, &kc::poisson_nll_scalar, &kc::poisson_nll_simd_kahan,
                  &kc::poisson_nll_scalar_kahan, &kc::poisson_nll_simd_sparse, &kc::poisson_nll_scalar_sparse,
                  &kc::poisson_nll_simd_sparse_kahan, &kc::poisson_nll_lanes, &kc::poisson_nll_lanes_kahan,
                  &kc::poisson_nll_lanes_sparse, &kc::poisson_nll_lanes_sparse_kahan})
    EXPECT_EQ((*k)(lam, z, z, z), 3.7);

  // A step of four zero-count bins takes no logarithm: a negative lambda (whose
  // logarithm is NaN) still gives the plain sum of the lambdas.
  const std::vector<double> l4{-1.0, 2.0, 3.0, 4.5}, z4(4, 0.0);
  EXPECT_EQ(kc::poisson_nll_lanes_sparse(l4, z4, z4, z4), (-1.0 + 2.0) + (3.0 + 4.5));
  EXPECT_EQ(kc::poisson_nll_scalar_sparse(l4, z4, z4, z4), 8.5);
}

TEST_F(PoissonKernels, MaskedBinsIgnoreBadCountsOnEveryPath) {
  // Negative or NaN counts get mask 0 and a log-gamma value that is infinite, finite
  // or NaN; the sparse sums must treat them as empty bins on every processor.
  Bins bad = make_bins(11, 0.2, 99);
  Bins clean = bad;
  const double counts[] = {-1.0, -2.5, kNaN, -3.0};
  // With 11 bins these positions fall in the first block (1), the second (4 and 6) and the
  // leftovers (9).
  const std::size_t at[] = {1, 4, 6, 9};
  for (std::size_t k = 0; k < 4; ++k) {
    bad.n[at[k]] = counts[k];
    bad.g[at[k]] = log_gamma(counts[k] + 1.0);
    bad.m[at[k]] = 0.0;
    clean.n[at[k]] = 0.0;
    clean.g[at[k]] = 0.0;
    clean.m[at[k]] = 0.0;
  }
  ASSERT_TRUE(std::isinf(bad.g[1]));
  ASSERT_TRUE(std::isnan(bad.g[6]));
  using Kernel = double (*)(kc::Values, kc::Values, kc::Values, kc::Values);
  // Only sparse kernels are listed. A dense term multiplies by the mask, and 0 times an infinite
  // or NaN log-gamma is NaN.
  for (Kernel k : {&kc::poisson_nll_lanes_sparse, &kc::poisson_nll_lanes_sparse_kahan, &kc::poisson_nll_scalar_sparse}) {
    const double v = k(bad.lam, bad.n, bad.g, bad.m);
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_BITS(v, k(clean.lam, clean.n, clean.g, clean.m));
  }
  for (bool forced : {true, false}) {
    kc::force_scalar_kernels(forced);
    for (Kernel k : {&kc::poisson_nll_simd_sparse, &kc::poisson_nll_simd_sparse_kahan})
      EXPECT_BITS(k(bad.lam, bad.n, bad.g, bad.m), k(clean.lam, clean.n, clean.g, clean.m));
  }
}

TEST_F(PoissonKernels, CompensatedSumsKeepSmallTerms) {
  // Masked bins contribute lambda alone: 1e16 followed by eight ones. A plain
  // sequential sum loses every one; the compensated sums keep them all.
  std::vector<double> lam{1e16, 1, 1, 1, 1, 1, 1, 1, 1}, z(9, 0.0);
  // Near 1e16 doubles are 2 apart, so 1e16 + 1 is a tie that rounds back to 1e16, eight times
  // over.
  EXPECT_EQ(kc::poisson_nll_scalar(lam, z, z, z), 1e16);
  EXPECT_EQ(kc::poisson_nll_scalar_kahan(lam, z, z, z), 1e16 + 8);
  EXPECT_EQ(kc::poisson_nll_lanes_kahan(lam, z, z, z), 1e16 + 8);
  EXPECT_EQ(kc::poisson_nll_lanes_sparse_kahan(lam, z, z, z), 1e16 + 8);
}

TEST_F(PoissonKernels, ModeChoosesTheKernel) {
  struct Case {
    std::size_t len;
    double zero_share;
  };
  for (const Case c : {Case{40, 0.0}, Case{40, 0.25}, Case{40, 0.7}, Case{1, 1.0}}) {
    Bins b = make_bins(c.len, c.zero_share, 5 + c.len);
    std::uint64_t z = 0;
    for (double m : b.m) z += m == 0.0;
    // The share is counted from the drawn bins rather than taken from zero_share, which is only a
    // probability. With 40 bins and a zero_share of 0.25, the actual count decides which branch
    // below applies.
    const double share = double(z) / std::max(double(b.size()), 1.0);
    const double fast = kc::poisson_nll_for_mode(kc::EvalMode::Fast, z, b.lam, b.n, b.g, b.m);
    const double parity = kc::poisson_nll_for_mode(kc::EvalMode::Parity, z, b.lam, b.n, b.g, b.m);
    if (z == 0) {
      EXPECT_BITS(fast, kc::poisson_nll_simd(b.lam, b.n, b.g, b.m));
      EXPECT_BITS(parity, kc::poisson_nll_simd_kahan(b.lam, b.n, b.g, b.m));
    } else {
      EXPECT_BITS(parity, kc::poisson_nll_simd_sparse_kahan(b.lam, b.n, b.g, b.m));
      EXPECT_BITS(fast, share >= 0.5 ? kc::poisson_nll_scalar_sparse(b.lam, b.n, b.g, b.m)
                                     : kc::poisson_nll_simd_sparse(b.lam, b.n, b.g, b.m));
    }
  }
  // Exactly half the bins empty takes the sequential sparse sum.
  const std::vector<double> lam{2, 3, 4, 5, 6, 7, 8, 9}, n{0, 1, 0, 2, 0, 3, 0, 4};
  std::vector<double> g, m;
  for (double x : n) {
    g.push_back(x > 0 ? log_gamma(x + 1) : 0.0);
    m.push_back(x > 0 ? 1.0 : 0.0);
  }
  // Four of eight bins give a share of 0.5, so the threshold itself belongs to the sequential
  // side.
  EXPECT_BITS(kc::poisson_nll_for_mode(kc::EvalMode::Fast, 4, lam, n, g, m), kc::poisson_nll_scalar_sparse(lam, n, g, m));
}

// Each call shortens a different argument: g, then n, then the mask.
TEST_F(PoissonKernels, UnequalLengthsAreCallerFaults) {
  const std::vector<double> a{1.0, 2.0}, b{1.0};
  EXPECT_THROW(kc::poisson_nll_scalar(a, a, b, a), kr::core::InternalFault);
  EXPECT_THROW(kc::poisson_nll_simd_sparse_kahan(a, b, a, a), kr::core::InternalFault);
  EXPECT_THROW(kc::poisson_nll_lanes(a, a, a, b), kr::core::InternalFault);
}

TEST_F(PoissonKernels, EvalModeIsProcessWide) {
  // Relies on the mode still being Fast, which the fixture's reset ensures after earlier tests of
  // this fixture.
  EXPECT_EQ(kc::eval_mode(), kc::EvalMode::Fast);
  EXPECT_EQ(kc::EVAL_MODE.load(), 0);
  kc::set_eval_mode(kc::EvalMode::Parity);
  EXPECT_EQ(kc::EVAL_MODE.load(), 1);
  EXPECT_TRUE(kc::is_parity_mode());
  EXPECT_EQ(kc::eval_mode_name(kc::eval_mode()), "parity");
  EXPECT_EQ(kc::eval_mode_from_name("fast"), kc::EvalMode::Fast);
  EXPECT_EQ(kc::eval_mode_from_name("parity"), kc::EvalMode::Parity);
  // Names match exactly: case counts and spaces are not trimmed.
  for (const char* bad : {"Parity", " fast", "fast ", "", "FAST"}) EXPECT_FALSE(kc::eval_mode_from_name(bad)) << bad;
}

}  // namespace

namespace {

// The prepared evaluation's sum against the terms summed in long double with logl: each
// term is -ln P(n | lam) >= 0, so the sum has no cancellation and a logarithm within 1 ulp
// keeps it within a few ulps whatever the processor. Parity mode and forced scalar kernels
// leave it to poisson_nll_for_mode, bit for bit.
TEST_F(PoissonKernels, PreparedSumWithTheVectorLogarithm) {
  for (std::size_t len : {0u, 3u, 4u, 7u, 64u, 1001u}) {
    for (double zero_share : {0.0, 0.2, 0.7}) {
      Bins b = make_bins(len, zero_share, 11 + len);
      if (len > 0) b.lam[0] = 3.7e4;  // a large yield among them
      std::uint64_t z = 0;
      long double want = 0.0L;
      for (std::size_t i = 0; i < b.size(); ++i) {
        z += b.m[i] == 0.0;
        const long double lam = b.lam[i];
        // lam is a long double, so std::log picks the long double overload. g keeps its double
        // rounding, as the kernel receives the same value.
        want += b.m[i] == 0.0 ? lam : lam - static_cast<long double>(b.n[i]) * std::log(lam) + b.g[i];
      }
      const double got = kc::poisson_nll_prepared(kc::EvalMode::Fast, z, b.lam, b.n, b.g, b.m);
      // The bound is relative: a sum of 100 may be off by 4e-13. With no bins it is zero, so the
      // result must be exactly 0.
      EXPECT_NEAR(got, static_cast<double>(want), 4e-15 * static_cast<double>(want)) << len << " " << zero_share;
      kc::force_scalar_kernels(true);
      EXPECT_BITS(kc::poisson_nll_prepared(kc::EvalMode::Fast, z, b.lam, b.n, b.g, b.m),
                  kc::poisson_nll_for_mode(kc::EvalMode::Fast, z, b.lam, b.n, b.g, b.m));
      // Lifted before the parity check, so that parity is compared with normal dispatch and the
      // next pass tests the vector path again.
      kc::force_scalar_kernels(false);
      EXPECT_BITS(kc::poisson_nll_prepared(kc::EvalMode::Parity, z, b.lam, b.n, b.g, b.m),
                  kc::poisson_nll_for_mode(kc::EvalMode::Parity, z, b.lam, b.n, b.g, b.m));
    }
  }
}

}  // namespace
