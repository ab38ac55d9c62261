#pragma once
// The body of the two-compartment oral lanes (two_cpt_oral_lanes.hpp), included once by each
// build of it. Only C-level headers: the AVX2 build compiles this file with its own flags.
// KR_TWO_CPT_LANES, set by the including file, is the number of lanes of its vectors (2 in
// the portable build, the width of SSE2; 4 in the AVX2 build): every lane does the same
// operations, so the width changes no value.

#include <cstddef>
#include <cstring>

#include "pharma/nlme/two_cpt_oral_lanes.hpp"

namespace kr::pharma::two_cpt_oral_lanes {

namespace {

constexpr std::size_t kLanes = KR_TWO_CPT_LANES;
using V = double __attribute__((vector_size(8 * kLanes)));
using I = long long __attribute__((vector_size(8 * kLanes)));

[[gnu::always_inline]] inline V splat(double v) noexcept { return V{} + v; }

// q 2^n for whole numbers n in [-1100, 1100] (as doubles): two factors 2^n1 2^n2 with
// n1 = round(n / 2), both normal numbers, so that a subnormal result is rounded once and an
// overflowing one becomes inf.
[[gnu::always_inline]] inline V times_exp2(V q, V n) noexcept {
  const V shift = splat(0x1.8p52);
  const V n1 = ((n * splat(0.5)) + shift) - shift;
  const V n2 = n - n1;
  const I base = (I)shift;
  const I e1 = ((I)(n1 + shift) - base + 1023) << 52;
  const I e2 = ((I)(n2 + shift) - base + 1023) << 52;
  return (q * (V)e1) * (V)e2;
}

// 2^(j/64), j = 0..63, as a head (the nearest double) and a tail (the nearest double to the
// head's error).
alignas(64) constexpr double kExp2Head[64] = {
    0x1.0000000000000p+0, 0x1.02c9a3e778061p+0, 0x1.059b0d3158574p+0, 0x1.0874518759bc8p+0,
    0x1.0b5586cf9890fp+0, 0x1.0e3ec32d3d1a2p+0, 0x1.11301d0125b51p+0, 0x1.1429aaea92de0p+0,
    0x1.172b83c7d517bp+0, 0x1.1a35beb6fcb75p+0, 0x1.1d4873168b9aap+0, 0x1.2063b88628cd6p+0,
    0x1.2387a6e756238p+0, 0x1.26b4565e27cddp+0, 0x1.29e9df51fdee1p+0, 0x1.2d285a6e4030bp+0,
    0x1.306fe0a31b715p+0, 0x1.33c08b26416ffp+0, 0x1.371a7373aa9cbp+0, 0x1.3a7db34e59ff7p+0,
    0x1.3dea64c123422p+0, 0x1.4160a21f72e2ap+0, 0x1.44e086061892dp+0, 0x1.486a2b5c13cd0p+0,
    0x1.4bfdad5362a27p+0, 0x1.4f9b2769d2ca7p+0, 0x1.5342b569d4f82p+0, 0x1.56f4736b527dap+0,
    0x1.5ab07dd485429p+0, 0x1.5e76f15ad2148p+0, 0x1.6247eb03a5585p+0, 0x1.6623882552225p+0,
    0x1.6a09e667f3bcdp+0, 0x1.6dfb23c651a2fp+0, 0x1.71f75e8ec5f74p+0, 0x1.75feb564267c9p+0,
    0x1.7a11473eb0187p+0, 0x1.7e2f336cf4e62p+0, 0x1.82589994cce13p+0, 0x1.868d99b4492edp+0,
    0x1.8ace5422aa0dbp+0, 0x1.8f1ae99157736p+0, 0x1.93737b0cdc5e5p+0, 0x1.97d829fde4e50p+0,
    0x1.9c49182a3f090p+0, 0x1.a0c667b5de565p+0, 0x1.a5503b23e255dp+0, 0x1.a9e6b5579fdbfp+0,
    0x1.ae89f995ad3adp+0, 0x1.b33a2b84f15fbp+0, 0x1.b7f76f2fb5e47p+0, 0x1.bcc1e904bc1d2p+0,
    0x1.c199bdd85529cp+0, 0x1.c67f12e57d14bp+0, 0x1.cb720dcef9069p+0, 0x1.d072d4a07897cp+0,
    0x1.d5818dcfba487p+0, 0x1.da9e603db3285p+0, 0x1.dfc97337b9b5fp+0, 0x1.e502ee78b3ff6p+0,
    0x1.ea4afa2a490dap+0, 0x1.efa1bee615a27p+0, 0x1.f50765b6e4540p+0, 0x1.fa7c1819e90d8p+0,
};
alignas(64) constexpr double kExp2Tail[64] = {
    0x0.0p+0, -0x1.19083535b085dp-56, 0x1.d73e2a475b465p-55, 0x1.186be4bb284ffp-57,
    0x1.8a62e4adc610bp-54, 0x1.03a1727c57b53p-59, -0x1.6c51039449b3ap-54, -0x1.32fbf9af1369ep-54,
    -0x1.19041b9d78a76p-55, 0x1.e5b4c7b4968e4p-55, 0x1.e016e00a2643cp-54, 0x1.dc775814a8495p-55,
    0x1.9b07eb6c70573p-54, 0x1.2bd339940e9d9p-55, 0x1.612e8afad1255p-55, 0x1.0024754db41d5p-54,
    0x1.6f46ad23182e4p-55, 0x1.32721843659a6p-54, -0x1.63aeabf42eae2p-54, -0x1.5e436d661f5e3p-56,
    0x1.ada0911f09ebcp-55, -0x1.ef3691c309278p-58, 0x1.89b7a04ef80d0p-59, 0x1.3c1a3b69062f0p-56,
    0x1.d4397afec42e2p-56, -0x1.4b309d25957e3p-54, -0x1.07abe1db13cadp-55, 0x1.9bb2c011d93adp-54,
    0x1.6324c054647adp-54, 0x1.ba6f93080e65ep-54, -0x1.383c17e40b497p-54, -0x1.bb60987591c34p-54,
    -0x1.bdd3413b26456p-54, -0x1.bbe3a683c88abp-57, -0x1.16e4786887a99p-55, -0x1.0245957316dd3p-54,
    -0x1.41577ee04992fp-55, 0x1.05d02ba15797ep-56, -0x1.d4c1dd41532d8p-54, -0x1.fc6f89bd4f6bap-54,
    0x1.6e9f156864b27p-54, 0x1.5cc13a2e3976cp-55, -0x1.75fc781b57ebcp-57, -0x1.d185b7c1b85d1p-54,
    0x1.c7c46b071f2bep-56, -0x1.359495d1cd533p-54, -0x1.d2f6edb8d41e1p-54, 0x1.0fac90ef7fd31p-54,
    0x1.7a1cd345dcc81p-54, -0x1.2805e3084d708p-57, -0x1.5584f7e54ac3bp-56, 0x1.23dd07a2d9e84p-55,
    0x1.11065895048ddp-55, 0x1.2884dff483cadp-54, 0x1.503cbd1e949dbp-56, -0x1.cbc3743797a9cp-54,
    0x1.2ed02d75b3707p-55, 0x1.c2300696db532p-54, -0x1.1a5cd4f184b5cp-54, 0x1.39e8980a9cc8fp-55,
    -0x1.e9c23179c2893p-54, 0x1.dc7f486a4b6b0p-54, 0x1.9d3e12dd8a18bp-54, 0x1.74853f3a5931ep-55,
};

// e^x: x limited to [-746, 710] (beyond, e^x is 0 or inf in doubles; NaN stays NaN),
// x = (64 m + j) ln 2 / 64 + r with |r| <= ln 2 / 128 by a two-part ln 2 / 64 (the head's
// product with the multiple exact), e^r - 1 = q by its Taylor polynomial of degree 6
// (remainder below 2^-64), then 2^(j/64) (1 + q) = head + (tail + head q) and times 2^m.
// Within about half a unit in the last place, one rounding more for subnormal results.
[[gnu::always_inline]] inline V exp_v(V x) noexcept {
  x = x < splat(-746.0) ? splat(-746.0) : x;
  x = x > splat(710.0) ? splat(710.0) : x;
  const V shift = splat(0x1.8p52);
  const V big = (x * splat(0x1.71547652b82fep+6)) + shift;  // n = round(64 x / ln 2), in the low bits
  const V n = big - shift;
  const V r = (x - n * splat(0x1.62e42feep-7)) - n * splat(0x1.a39ef35793c76p-39);
  const I j = ((I)big - (I)shift) & 63;  // n mod 64 (any lane of a NaN: some index below 64)
  const V m = (n - ((V)(j | (I)splat(0x1p52)) - splat(0x1p52))) * splat(1.0 / 64.0);
  V p = splat(1.0 / 720.0);
  p = p * r + splat(1.0 / 120.0);
  p = p * r + splat(1.0 / 24.0);
  p = p * r + splat(1.0 / 6.0);
  p = p * r + splat(0.5);
  const V q = r + (r * r) * p;
  V head, tail;
  for (std::size_t l = 0; l < kLanes; ++l) {
    head[l] = kExp2Head[j[l]];
    tail[l] = kExp2Tail[j[l]];
  }
  return times_exp2(head + (tail + head * q), m);
}

// expm1(y) for |y| < 1/2: y (a + y^8 b), a = 1 + y/2! + ... + y^7/8!, b = 1/9! + ... + y^7/16!
// (the remainder below 2^-60 of the value), a and b by Horner's rule side by side.
[[gnu::always_inline]] inline V expm1_half(V y) noexcept {
  V a = splat(1.0 / 40320.0);
  V b = splat(1.0 / 20922789888000.0);
  a = a * y + splat(1.0 / 5040.0);
  b = b * y + splat(1.0 / 1307674368000.0);
  a = a * y + splat(1.0 / 720.0);
  b = b * y + splat(1.0 / 87178291200.0);
  a = a * y + splat(1.0 / 120.0);
  b = b * y + splat(1.0 / 6227020800.0);
  a = a * y + splat(1.0 / 24.0);
  b = b * y + splat(1.0 / 479001600.0);
  a = a * y + splat(1.0 / 6.0);
  b = b * y + splat(1.0 / 39916800.0);
  a = a * y + splat(0.5);
  b = b * y + splat(1.0 / 3628800.0);
  a = a * y + splat(1.0);
  b = b * y + splat(1.0 / 362880.0);
  const V y2 = y * y;
  const V y4 = y2 * y2;
  return y * (a + (y4 * y4) * b);
}

[[gnu::always_inline]] inline V abs_v(V x) noexcept { return x < splat(0.0) ? -x : x; }

// e^-r t - e^-ka t, as -e^-r t expm1(-x) where |x| = |ka - r| t < 1/2 (or x is NaN). The
// polynomial is skipped when no lane needs it; each lane's value is the same either way.
[[gnu::always_inline]] inline V gap_v(V e_rate, V e_ka, V x) noexcept {
  const auto wide = abs_v(x) >= splat(0.5);
  const V diff = e_rate - e_ka;
  bool all_wide = true;
  for (std::size_t l = 0; l < kLanes; ++l) all_wide = all_wide && wide[l] != 0;
  if (all_wide) return diff;
  return wide ? diff : -e_rate * expm1_half(-x);
}

[[gnu::always_inline]] inline V conc_v(const Coefs& k, V t) noexcept {
  const V ek = exp_v(-splat(k.ka) * t);
  const V eb = exp_v(-splat(k.beta) * t);
  const V ea = exp_v(-splat(k.alpha) * t);
  const V gb = gap_v(eb, ek, splat(k.ka - k.beta) * t);
  const V ga = gap_v(ea, ek, splat(k.ka - k.alpha) * t);
  const V c = splat(k.lead) * (splat(k.cb) * gb + splat(k.ca) * ga);
  // The kernels' time rule (models/pk/kernels.hpp, before_dose): nothing before the dose.
  return t < splat(0.0) ? splat(0.0) : c;
}

[[gnu::always_inline]] inline void at_times_body(const Coefs& k, const double* t, std::size_t n,
                                                 double* out) noexcept {
  std::size_t m = 0;
  for (; m + kLanes <= n; m += kLanes) {
    V tt;
    std::memcpy(&tt, t + m, sizeof tt);
    const V c = conc_v(k, tt);
    std::memcpy(out + m, &c, sizeof c);
  }
  if (m < n) {
    // The last times, the free lanes repeating the last.
    V tt = splat(t[n - 1]);
    for (std::size_t l = 0; m + l < n; ++l) tt[l] = t[m + l];
    const V c = conc_v(k, tt);
    for (std::size_t l = 0; m + l < n; ++l) out[m + l] = c[l];
  }
}

[[gnu::always_inline]] inline void exp_values_body(const double* x, std::size_t n, double* out) noexcept {
  for (std::size_t m = 0; m < n; m += kLanes) {
    V v = splat(0.0);
    for (std::size_t l = 0; l < kLanes && m + l < n; ++l) v[l] = x[m + l];
    const V e = exp_v(v);
    for (std::size_t l = 0; l < kLanes && m + l < n; ++l) out[m + l] = e[l];
  }
}

}  // namespace

}  // namespace kr::pharma::two_cpt_oral_lanes
