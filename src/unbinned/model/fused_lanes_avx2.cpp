// Compiled with -mavx2 -mfma (see the top CMakeLists.txt). Only C-level headers here:
// an inline function of a shared C++ header compiled for AVX2 could be the copy the
// linker keeps and then run on a processor without AVX2.
#include <immintrin.h>
#include <sleef.h>

#include "unbinned/model/fused_lanes.hpp"

namespace kr::unbinned::model::lanes {
namespace {

constexpr std::size_t kProductRun = 256 * kLanes;  // events per product of 256 factors per lane

// e^x of four doubles, inlined into the event loop (SLEEF's functions are calls, and a call
// per four events spills every vector register). x = k ln 2 + r with |r| <= ln 2 / 2 (ln 2
// in a high part with 21 trailing zero bits, so k ln2_hi is exact, and a low part), then
// e^r = 1 + (r + r^2 q(r)) with q a polynomial of degree 9 evaluated by Estrin's scheme
// with fused multiply-adds: short dependency chains and no division. 2^k is applied as two exact powers of two, so
// a result in the subnormal range is rounded once. x below -746 gives 0, above 710 gives
// inf, NaN stays NaN. Within 1 ulp of the exact value (checked against std::exp).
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
  // 2^k = 2^k1 * 2^k2, k1 = floor(k / 2), both within the normal exponents for |k| <= 1076.
  const __m256d k1 = _mm256_floor_pd(_mm256_mul_pd(k, half));
  const __m256d k2 = _mm256_sub_pd(k, k1);
  const __m256i bias = _mm256_set1_epi64x(0x4338000000000000LL - 1023);  // bits of magic, less the bias
  auto pow2 = [&](__m256d j) {
    const __m256i bits = _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(j, magic)), bias);
    return _mm256_castsi256_pd(_mm256_slli_epi64(bits, 52));
  };
  return _mm256_mul_pd(_mm256_mul_pd(y, pow2(k1)), pow2(k2));
}

inline double lane_sum(__m256d v) {
  alignas(32) double l[4];
  _mm256_store_pd(l, v);
  return (l[1] + l[0]) + (l[3] + l[2]);
}

// Per run of 1024 events: a first loop computes e = exp(-|l_g - l_e|) and the sums of m
// (and, unweighted, the product of 1 + e), keeping e with the sign of l_g - l_e in a
// buffer; the weighted logarithms and the gradient sums are then taken from the buffer in
// loops of their own, each with few enough live values to stay in registers.
template <bool Weighted, bool Grad>
GaussExpSums fold(const GaussExpConsts& k, const double* x, const double* w, std::size_t n) {
  const __m256d mu = _mm256_set1_pd(k.mu), inv = _mm256_set1_pd(k.inv), lam = _mm256_set1_pd(k.lambda);
  const __m256d cg = _mm256_set1_pd(k.c_g), ce = _mm256_set1_pd(k.c_e);
  const __m256d c2 = _mm256_set1_pd(-0.5 * k.inv * k.inv);  // l_g = c2 (x - mu)^2 + c_g
  const __m256d one = _mm256_set1_pd(1.0), neg_zero = _mm256_set1_pd(-0.0);
  __m256d tot_m = _mm256_setzero_pd(), tot_l = _mm256_setzero_pd();
  __m256d sg = _mm256_setzero_pd(), sgz = _mm256_setzero_pd(), sgzz = _mm256_setzero_pd();
  __m256d se = _mm256_setzero_pd(), sex = _mm256_setzero_pd();
  alignas(32) double signed_e[kProductRun];  // e, its sign that of l_g - l_e (set: l_g < l_e)
  for (std::size_t start = 0; start < n; start += kProductRun) {
    const std::size_t len = n - start < kProductRun ? n - start : kProductRun;
    const double* xs = x + start;
    const double* ws = Weighted ? w + start : nullptr;
    __m256d prod = one;
#pragma GCC unroll 2
    for (std::size_t i = 0; i < len; i += kLanes) {
      const __m256d xv = _mm256_loadu_pd(xs + i);
      const __m256d t = _mm256_sub_pd(xv, mu);
      const __m256d lg = _mm256_fmadd_pd(_mm256_mul_pd(t, t), c2, cg);
      const __m256d le = _mm256_fmadd_pd(lam, xv, ce);
      const __m256d d = _mm256_sub_pd(lg, le);
      const __m256d m = _mm256_max_pd(lg, le);
      const __m256d e = exp4(_mm256_or_pd(d, neg_zero));  // exp(-|d|)
      if constexpr (Weighted) {
        tot_m = _mm256_add_pd(tot_m, _mm256_mul_pd(_mm256_loadu_pd(ws + i), m));
      } else {
        tot_m = _mm256_add_pd(tot_m, m);
        prod = _mm256_mul_pd(prod, _mm256_add_pd(one, e));
      }
      if constexpr (Weighted || Grad) _mm256_store_pd(signed_e + i, _mm256_or_pd(e, _mm256_and_pd(d, neg_zero)));
    }
    if constexpr (Weighted) {
      for (std::size_t i = 0; i < len; i += kLanes) {
        const __m256d s = _mm256_add_pd(one, _mm256_andnot_pd(neg_zero, _mm256_load_pd(signed_e + i)));
        tot_l = _mm256_add_pd(tot_l, _mm256_mul_pd(_mm256_loadu_pd(ws + i), Sleef_logd4_u10avx2(s)));
      }
    } else {
      tot_l = _mm256_add_pd(tot_l, Sleef_logd4_u10avx2(prod));
    }
    if constexpr (Grad) {
      for (std::size_t i = 0; i < len; i += kLanes) {
        const __m256d xv = _mm256_loadu_pd(xs + i);
        const __m256d se_v = _mm256_load_pd(signed_e + i);
        const __m256d e = _mm256_andnot_pd(neg_zero, se_v);
        const __m256d r_max = _mm256_div_pd(one, _mm256_add_pd(one, e));
        const __m256d r_min = _mm256_mul_pd(e, r_max);
        __m256d rg = _mm256_blendv_pd(r_max, r_min, se_v);  // the larger term's share is r_max
        __m256d re = _mm256_blendv_pd(r_min, r_max, se_v);
        if constexpr (Weighted) {
          const __m256d wv = _mm256_loadu_pd(ws + i);
          rg = _mm256_mul_pd(wv, rg);
          re = _mm256_mul_pd(wv, re);
        }
        const __m256d z = _mm256_mul_pd(_mm256_sub_pd(xv, mu), inv);
        const __m256d rgz = _mm256_mul_pd(rg, z);
        sg = _mm256_add_pd(sg, rg);
        sgz = _mm256_add_pd(sgz, rgz);
        sgzz = _mm256_add_pd(sgzz, _mm256_mul_pd(rgz, z));
        se = _mm256_add_pd(se, re);
        sex = _mm256_add_pd(sex, _mm256_mul_pd(re, xv));
      }
    }
  }
  GaussExpSums out{};
  out.total = lane_sum(_mm256_add_pd(tot_m, tot_l));
  if constexpr (Grad) {
    out.g = lane_sum(sg);
    out.gz = lane_sum(sgz);
    out.gzz = lane_sum(sgzz);
    out.e = lane_sum(se);
    out.ex = lane_sum(sex);
  }
  return out;
}

}  // namespace

void exp_avx2(const double* x, double* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i + kLanes <= n; i += kLanes) _mm256_storeu_pd(out + i, exp4(_mm256_loadu_pd(x + i)));
}

GaussExpSums gauss_exp_avx2(const GaussExpConsts& k, const double* x, const double* w, std::size_t n,
                            bool grad) noexcept {
  if (w) return grad ? fold<true, true>(k, x, w, n) : fold<true, false>(k, x, w, n);
  return grad ? fold<false, true>(k, x, w, n) : fold<false, false>(k, x, w, n);
}

}  // namespace kr::unbinned::model::lanes
