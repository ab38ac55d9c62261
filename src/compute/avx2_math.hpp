#pragma once
// The vector exponential and logarithm of four doubles in AVX2 registers, inlined into
// the passes that use them. Include only from a translation unit compiled for AVX2 and
// FMA (its flags set per file, chosen at run time), and nothing here but the intrinsics:
// an inline function of a shared C++ header compiled for AVX2 could be the copy the
// linker keeps and then run on a processor without AVX2. The functions have internal
// linkage for the same reason.

#if defined(__x86_64__)
#include <immintrin.h>

namespace kr::compute::avx2 {
namespace {

// e^x of four doubles, inlined into the loops that call it. (The vector functions of Debian's SLEEF
// 3.5 are calls, and a call per four events spills every vector register; the inlined
// forms below run several times faster.) x = k ln 2 + r with |r| <= ln 2 / 2 (ln 2 in a
// high part with 21 trailing zero bits, so k ln2_hi is exact, and a low part), then
// e^r = 1 + (r + r^2 q(r)) with q a polynomial of degree 9 evaluated by Estrin's scheme
// with fused multiply-adds: short dependency chains and no division. 2^k is applied as two
// exact powers of two, so a result in the subnormal range is rounded once. x below -746
// gives 0, above 710 gives inf, NaN stays NaN. Within 1 ulp of the exact value (checked
// against std::exp). The passes take kSubnormals false: their e = exp(-|d|) below 2^-1022
// is 0, one scaling instead of two (1 + e is 1 either way; the shares then underflow at
// |d| = 708.4 instead of 745).
template <bool kSubnormals = true>
inline __m256d exp4(__m256d x) {
  const __m256d ln2_hi = _mm256_set1_pd(6.93147180369123816490e-01);
  const __m256d ln2_lo = _mm256_set1_pd(1.90821492927058770002e-10);
  const __m256d inv_ln2 = _mm256_set1_pd(1.44269504088896338700e+00);
  const __m256d one = _mm256_set1_pd(1.0), half = _mm256_set1_pd(0.5);
  const __m256d magic = _mm256_set1_pd(6755399441055744.0);  // 1.5 * 2^52: integer in the low bits
  // max/min return their second operand when one is NaN: NaN passes through.
  x = _mm256_min_pd(_mm256_set1_pd(710.0), _mm256_max_pd(_mm256_set1_pd(-746.0), x));
  const __m256d k = _mm256_round_pd(_mm256_mul_pd(x, inv_ln2), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256d r = _mm256_fnmadd_pd(k, ln2_lo, _mm256_fnmadd_pd(k, ln2_hi, x));
  // q(r) ~ (e^r - 1 - r) / r^2: degree 9, interpolating at the Chebyshev nodes of
  // [-1.0001 ln 2 / 2, 1.0001 ln 2 / 2]; 1 + r + r^2 q(r) is within 1.6e-17 relative of e^r.
  auto c = [](double v) { return _mm256_set1_pd(v); };
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d r4 = _mm256_mul_pd(r2, r2);
  const __m256d q01 = _mm256_fmadd_pd(c(0.16666666666666669), r, c(0.5000000000000001));
  const __m256d q23 = _mm256_fmadd_pd(c(0.008333333333330062), r, c(0.04166666666662413));
  const __m256d q45 = _mm256_fmadd_pd(c(0.00019841269863053618), r, c(0.0013888888917213717));
  const __m256d q67 = _mm256_fmadd_pd(c(2.7557268459997064e-06), r, c(2.4801521295954376e-05));
  const __m256d q89 = _mm256_fmadd_pd(c(2.510038549551032e-08), r, c(2.7620088445409746e-07));
  const __m256d q03 = _mm256_fmadd_pd(q23, r2, q01);
  const __m256d q47 = _mm256_fmadd_pd(q67, r2, q45);
  const __m256d q = _mm256_fmadd_pd(_mm256_fmadd_pd(q89, r4, q47), r4, q03);
  const __m256d y = _mm256_add_pd(one, _mm256_fmadd_pd(r2, q, r));
  const __m256i bias = _mm256_set1_epi64x(0x4338000000000000LL - 1023);  // bits of magic, less the bias
  auto pow2 = [&](__m256d j) {
    const __m256i bits = _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(j, magic)), bias);
    return _mm256_castsi256_pd(_mm256_slli_epi64(bits, 52));
  };
  if constexpr (kSubnormals) {
    // 2^k = 2^k1 * 2^k2, k1 = floor(k / 2), both within the normal exponents for |k| <= 1076.
    const __m256d k1 = _mm256_floor_pd(_mm256_mul_pd(k, half));
    return _mm256_mul_pd(_mm256_mul_pd(y, pow2(k1)), pow2(_mm256_sub_pd(k, k1)));
  } else {
    // Results below the smallest normal double (k < -1022) are 0; k > 1023 does not occur
    // for the passes' arguments (x <= 0).
    const __m256d normal = _mm256_cmp_pd(k, _mm256_set1_pd(-1022.0), _CMP_GE_OQ);
    return _mm256_and_pd(normal, _mm256_mul_pd(y, pow2(k)));
  }
}

// ln x of four positive, finite, normal doubles (other inputs give unspecified values;
// lanes that may hold them are blended away by the callers). The reduction and the
// polynomial of the classic fdlibm logarithm, below 1 ulp: x = 2^k m with m in
// [sqrt(2)/2, sqrt(2)), f = m - 1, s = f / (2 + f), ln m = f - f^2/2 + s (f^2/2 + R(s^2)).
inline __m256d log4(__m256d x) {
  const __m256d one = _mm256_set1_pd(1.0), half = _mm256_set1_pd(0.5), two = _mm256_set1_pd(2.0);
  const __m256d ln2_hi = _mm256_set1_pd(6.93147180369123816490e-01);
  const __m256d ln2_lo = _mm256_set1_pd(1.90821492927058770002e-10);
  const __m256i bits = _mm256_castpd_si256(x);
  // m in [1, 2): the mantissa with the exponent of 1; the biased exponent as a double
  // through the bits of 2^52 (exact for integers below 2^52).
  const __m256i mantissa = _mm256_and_si256(bits, _mm256_set1_epi64x(0x000fffffffffffffLL));
  const __m256d m1 = _mm256_castsi256_pd(_mm256_or_si256(mantissa, _mm256_set1_epi64x(0x3ff0000000000000LL)));
  const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
  const __m256d biased = _mm256_sub_pd(
      _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(bits, 52), _mm256_castpd_si256(two52))), two52);
  const __m256d big = _mm256_cmp_pd(m1, _mm256_set1_pd(1.4142135623730951), _CMP_GT_OQ);
  const __m256d m = _mm256_blendv_pd(m1, _mm256_mul_pd(m1, half), big);
  const __m256d k = _mm256_add_pd(_mm256_sub_pd(biased, _mm256_set1_pd(1023.0)), _mm256_and_pd(big, one));
  const __m256d f = _mm256_sub_pd(m, one);
  const __m256d s = _mm256_div_pd(f, _mm256_add_pd(two, f));
  const __m256d z = _mm256_mul_pd(s, s);
  const __m256d w = _mm256_mul_pd(z, z);
  auto c = [](double v) { return _mm256_set1_pd(v); };
  const __m256d t1 = _mm256_mul_pd(
      w, _mm256_fmadd_pd(w, _mm256_fmadd_pd(w, c(1.531383769920937332e-01), c(2.222219843214978396e-01)),
                         c(3.999999999940941908e-01)));
  const __m256d t2 = _mm256_mul_pd(
      z, _mm256_fmadd_pd(
             w,
             _mm256_fmadd_pd(w, _mm256_fmadd_pd(w, c(1.479819860511658591e-01), c(1.818357216161805012e-01)),
                             c(2.857142874366239149e-01)),
             c(6.666666666666735130e-01)));
  const __m256d r = _mm256_add_pd(t2, t1);
  const __m256d hfsq = _mm256_mul_pd(_mm256_mul_pd(half, f), f);
  // k ln2_hi - ((hfsq - (s (hfsq + R) + k ln2_lo)) - f)
  const __m256d inner = _mm256_fmadd_pd(s, _mm256_add_pd(hfsq, r), _mm256_mul_pd(k, ln2_lo));
  return _mm256_sub_pd(_mm256_mul_pd(k, ln2_hi), _mm256_sub_pd(_mm256_sub_pd(hfsq, inner), f));
}

}  // namespace
}  // namespace kr::compute::avx2

#endif
