#pragma once
// The vector exponential of eight doubles in AVX-512 registers: per lane the operations of
// avx2::exp4<false> (avx2_math.hpp) in the same order, so that each lane gives the same bits
// as the four-lane form. Include only from a translation unit compiled for AVX-512 (its
// flags set per file, chosen at run time), for the reasons given in avx2_math.hpp.

#if defined(__x86_64__)
#include <immintrin.h>

namespace kr::compute::avx512 {
namespace {

// e^x of eight doubles; results below the smallest normal double are 0 (exp4<false>).
inline __m512d exp8(__m512d x) {
  const __m512d ln2_hi = _mm512_set1_pd(6.93147180369123816490e-01);
  const __m512d ln2_lo = _mm512_set1_pd(1.90821492927058770002e-10);
  const __m512d inv_ln2 = _mm512_set1_pd(1.44269504088896338700e+00);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d magic = _mm512_set1_pd(6755399441055744.0);  // 1.5 * 2^52: integer in the low bits
  // max/min return their second operand when one is NaN, as in the four-lane form.
  x = _mm512_min_pd(_mm512_set1_pd(710.0), _mm512_max_pd(_mm512_set1_pd(-746.0), x));
  const __m512d k = _mm512_roundscale_pd(_mm512_mul_pd(x, inv_ln2), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512d r = _mm512_fnmadd_pd(k, ln2_lo, _mm512_fnmadd_pd(k, ln2_hi, x));
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d r4 = _mm512_mul_pd(r2, r2);
  const __m512d q01 = _mm512_fmadd_pd(_mm512_set1_pd(0.16666666666666669), r, _mm512_set1_pd(0.5000000000000001));
  const __m512d q23 = _mm512_fmadd_pd(_mm512_set1_pd(0.008333333333330062), r, _mm512_set1_pd(0.04166666666662413));
  const __m512d q45 =
      _mm512_fmadd_pd(_mm512_set1_pd(0.00019841269863053618), r, _mm512_set1_pd(0.0013888888917213717));
  const __m512d q67 =
      _mm512_fmadd_pd(_mm512_set1_pd(2.7557268459997064e-06), r, _mm512_set1_pd(2.4801521295954376e-05));
  const __m512d q89 =
      _mm512_fmadd_pd(_mm512_set1_pd(2.510038549551032e-08), r, _mm512_set1_pd(2.7620088445409746e-07));
  const __m512d q03 = _mm512_fmadd_pd(q23, r2, q01);
  const __m512d q47 = _mm512_fmadd_pd(q67, r2, q45);
  const __m512d q = _mm512_fmadd_pd(_mm512_fmadd_pd(q89, r4, q47), r4, q03);
  const __m512d y = _mm512_add_pd(one, _mm512_fmadd_pd(r2, q, r));
  const __m512i bias = _mm512_set1_epi64(0x4338000000000000LL - 1023);  // bits of magic, less the bias
  const __m512i bits = _mm512_sub_epi64(_mm512_castpd_si512(_mm512_add_pd(k, magic)), bias);
  const __m512d pow2 = _mm512_castsi512_pd(_mm512_slli_epi64(bits, 52));
  // k < -1022: 0 (the four-lane form's mask, as a zeroing multiply).
  const __mmask8 normal = _mm512_cmp_pd_mask(k, _mm512_set1_pd(-1022.0), _CMP_GE_OQ);
  return _mm512_maskz_mul_pd(normal, y, pow2);
}

}  // namespace
}  // namespace kr::compute::avx512

#endif
