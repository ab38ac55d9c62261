// Compiled with -mavx512f -mfma (see the top CMakeLists.txt). Only C-level headers here,
// for the reason given in fused_lanes_avx2.cpp.
#include "unbinned/model/fused_lanes.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include "compute/avx512_math.hpp"

namespace kr::unbinned::model::lanes {
namespace {

using kr::compute::avx512::exp8;

// A term's log at eight events in the operations of the four-lane pass: lambda x + c
// (exponential) or (z * -0.5) * z + c with z = (x - mu) inv (Gaussian).
struct Log8 {
  bool gauss;
  __m512d slope_or_mu, inv, c;
  explicit Log8(const MixtureTerm& t)
      : gauss(t.shape == kMixGauss),
        slope_or_mu(_mm512_set1_pd(gauss ? t.mu : t.lambda)),
        inv(_mm512_set1_pd(t.inv)),
        c(_mm512_set1_pd(t.c)) {}
};
template <bool Gauss>
inline __m512d log8(const Log8& t, __m512d x) {
  if constexpr (!Gauss) return _mm512_add_pd(_mm512_mul_pd(t.slope_or_mu, x), t.c);
  const __m512d z = _mm512_mul_pd(_mm512_sub_pd(x, t.slope_or_mu), t.inv);
  return _mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(z, _mm512_set1_pd(-0.5)), z), t.c);
}

// Eight events per step; a last group of four in the low half of a masked step. With
// GaussB < 0, one row.
template <bool GaussA, int GaussB>
void rows8(const MixtureTerm& ta, const MixtureTerm* tb, const double* x, std::size_t n, double* row_a,
           double* row_b) {
  const Log8 la(ta), lb(tb ? *tb : ta);
  auto step = [&](__m512d xv, auto store) {
    store(row_a, exp8(log8<GaussA>(la, xv)));
    if constexpr (GaussB >= 0) store(row_b, exp8(log8<GaussB == 1>(lb, xv)));
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) step(_mm512_loadu_pd(x + i), [&](double* row, __m512d v) { _mm512_storeu_pd(row + i, v); });
  if (i < n) {
    const __mmask8 low = 0x0F;
    step(_mm512_maskz_loadu_pd(low, x + i), [&](double* row, __m512d v) { _mm512_mask_storeu_pd(row + i, low, v); });
  }
}

// The Chebyshev row in the operations of the four-lane pass (cheb_x, cheb_sum and the
// blend of its linear form), with x' and f into xp_out and f_out unless they are null.
template <std::size_t Order>
void cheb_rows8(const MixtureTerm& t, double ec, const double* x, std::size_t n, double* row, double* xp_out,
                double* f_out) {
  const __m512d one = _mm512_set1_pd(1.0), two = _mm512_set1_pd(2.0);
  const __m512d span_sum = _mm512_set1_pd(t.span_sum), span_width = _mm512_set1_pd(t.span_width);
  const __m512d vec = _mm512_set1_pd(ec), nan = _mm512_set1_pd(__builtin_nan(""));
  __m512d coef[kMaxChebOrder + 1];
  for (std::size_t k = 0; k < Order; ++k) coef[k] = _mm512_set1_pd(t.cheb[k]);
  auto step = [&](__m512d xv, auto store) {
    const __m512d raw = _mm512_div_pd(_mm512_sub_pd(_mm512_mul_pd(two, xv), span_sum), span_width);
    const __m512d xp = _mm512_min_pd(_mm512_max_pd(raw, _mm512_set1_pd(-1.0)), one);
    const __m512d xp2 = _mm512_mul_pd(two, xp);
    __m512d prev = one, cur = xp, f = one;
#pragma GCC unroll 4
    for (std::size_t k = 1; k <= Order; ++k) {
      __m512d tv;
      if (k == 1) {
        tv = xp;
      } else {
        tv = _mm512_sub_pd(_mm512_mul_pd(xp2, cur), prev);
        prev = cur;
        cur = tv;
      }
      f = _mm512_add_pd(f, _mm512_mul_pd(coef[k - 1], tv));
    }
    if (xp_out) store(xp_out, xp), store(f_out, f);
    // f e^c where f > 0, NaN where it is not.
    store(row, _mm512_mask_blend_pd(_mm512_cmp_pd_mask(f, _mm512_setzero_pd(), _CMP_GT_OQ), nan, _mm512_mul_pd(f, vec)));
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) step(_mm512_loadu_pd(x + i), [&](double* out, __m512d v) { _mm512_storeu_pd(out + i, v); });
  if (i < n) {
    const __mmask8 low = 0x0F;
    step(_mm512_maskz_loadu_pd(low, x + i), [&](double* out, __m512d v) { _mm512_mask_storeu_pd(out + i, low, v); });
  }
}

// A tile of R rows against P pairs of columns: the register of pair q holds the chains of
// columns 2q (low half) and 2q + 1 (high half), each half the four lanes of the four-lane
// pass; the left row's four events go to both halves. An odd last column pairs
// with the first and its high half is dropped.
template <std::size_t R, std::size_t P>
void tile8(const PairTile& t, std::size_t len) {
  const std::size_t c = t.cols;
  const double* right[2 * P];
  for (std::size_t q = 0; q < 2 * P; ++q) right[q] = t.right[q < c ? q : 0];
  __m512d acc[R][P];
  auto half = [&](std::size_t r, std::size_t col) -> double* { return col < c ? t.out[r * c + col] : nullptr; };
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t q = 0; q < P; ++q) {
      double* lo = half(r, 2 * q);
      double* hi = half(r, 2 * q + 1);
      const __m256d a = lo ? _mm256_loadu_pd(lo) : _mm256_setzero_pd();
      const __m256d b = hi ? _mm256_loadu_pd(hi) : _mm256_setzero_pd();
      acc[r][q] = _mm512_insertf64x4(_mm512_broadcast_f64x4(a), b, 1);
    }
  for (std::size_t i = 0; i < len; i += kLanes) {
    __m512d l[R];
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) l[r] = _mm512_broadcast_f64x4(_mm256_load_pd(t.left[r] + i));
#pragma GCC unroll 5
    for (std::size_t q = 0; q < P; ++q) {
      const __m512d rc = _mm512_insertf64x4(_mm512_broadcast_f64x4(_mm256_load_pd(right[2 * q] + i)),
                                            _mm256_load_pd(right[2 * q + 1] + i), 1);
#pragma GCC unroll 4
      for (std::size_t r = 0; r < R; ++r) acc[r][q] = _mm512_fmadd_pd(l[r], rc, acc[r][q]);
    }
  }
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t q = 0; q < P; ++q) {
      if (double* lo = half(r, 2 * q)) _mm256_storeu_pd(lo, _mm512_castpd512_pd256(acc[r][q]));
      if (double* hi = half(r, 2 * q + 1)) _mm256_storeu_pd(hi, _mm512_extractf64x4_pd(acc[r][q], 1));
    }
}

}  // namespace

void pair_tile_avx512(const PairTile& tile, std::size_t len) noexcept {
  static_assert(kMaxTileRows == 4 && kMaxTileCols == 10);
  using Run = void (*)(const PairTile&, std::size_t);
  static constexpr Run kRuns[kMaxTileRows][kMaxTileCols / 2] = {
      {tile8<1, 1>, tile8<1, 2>, tile8<1, 3>, tile8<1, 4>, tile8<1, 5>},
      {tile8<2, 1>, tile8<2, 2>, tile8<2, 3>, tile8<2, 4>, tile8<2, 5>},
      {tile8<3, 1>, tile8<3, 2>, tile8<3, 3>, tile8<3, 4>, tile8<3, 5>},
      {tile8<4, 1>, tile8<4, 2>, tile8<4, 3>, tile8<4, 4>, tile8<4, 5>}};
  kRuns[tile.rows - 1][(tile.cols + 1) / 2 - 1](tile, len);
}

void cheb_row_avx512(const MixtureTerm& t, double ec, const double* x, std::size_t n, double* row, double* xp_out,
                     double* f_out) noexcept {
  static_assert(kMaxChebOrder == 4);
  switch (t.order) {
    case 0: cheb_rows8<0>(t, ec, x, n, row, xp_out, f_out); break;
    case 1: cheb_rows8<1>(t, ec, x, n, row, xp_out, f_out); break;
    case 2: cheb_rows8<2>(t, ec, x, n, row, xp_out, f_out); break;
    case 3: cheb_rows8<3>(t, ec, x, n, row, xp_out, f_out); break;
    default: cheb_rows8<4>(t, ec, x, n, row, xp_out, f_out); break;
  }
}

void exp_rows_avx512(const MixtureTerm& a, const MixtureTerm* b, const double* x, std::size_t n, double* row_a,
                     double* row_b) noexcept {
  const bool ga = a.shape == kMixGauss;
  if (!b) {
    ga ? rows8<true, -1>(a, b, x, n, row_a, row_b) : rows8<false, -1>(a, b, x, n, row_a, row_b);
  } else if (b->shape == kMixGauss) {
    ga ? rows8<true, 1>(a, b, x, n, row_a, row_b) : rows8<false, 1>(a, b, x, n, row_a, row_b);
  } else {
    ga ? rows8<true, 0>(a, b, x, n, row_a, row_b) : rows8<false, 0>(a, b, x, n, row_a, row_b);
  }
}

bool inverse_sums_avx512(const double* rows, std::size_t stride, std::size_t k, double* inv_s, std::size_t n) noexcept {
  const __m512d one = _mm512_set1_pd(1.0), lo = _mm512_set1_pd(0x1p-960), hi = _mm512_set1_pd(0x1p1000);
  __mmask8 ok = 0xFF;
  auto step = [&](std::size_t i, __mmask8 lanes) {
    __m512d s = _mm512_maskz_loadu_pd(lanes, rows + i);
    for (std::size_t j = 1; j < k; ++j) s = _mm512_add_pd(s, _mm512_maskz_loadu_pd(lanes, rows + j * stride + i));
    const __mmask8 in = _mm512_cmp_pd_mask(s, lo, _CMP_GE_OQ) & _mm512_cmp_pd_mask(s, hi, _CMP_LE_OQ);
    ok &= static_cast<__mmask8>(in | static_cast<__mmask8>(~lanes));
    _mm512_mask_storeu_pd(inv_s + i, lanes, _mm512_maskz_div_pd(lanes, one, s));
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) step(i, 0xFF);
  if (i < n) step(i, 0x0F);
  return ok == 0xFF;
}

void exp_avx512(const double* x, double* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i + 8 <= n; i += 8) _mm512_storeu_pd(out + i, exp8(_mm512_loadu_pd(x + i)));
}

}  // namespace kr::unbinned::model::lanes

#else  // other processors never call these

namespace kr::unbinned::model::lanes {
void exp_rows_avx512(const MixtureTerm&, const MixtureTerm*, const double*, std::size_t, double*, double*) noexcept {}
void cheb_row_avx512(const MixtureTerm&, double, const double*, std::size_t, double*, double*, double*) noexcept {}
void pair_tile_avx512(const PairTile&, std::size_t) noexcept {}
bool inverse_sums_avx512(const double*, std::size_t, std::size_t, double*, std::size_t) noexcept { return false; }
void exp_avx512(const double*, double*, std::size_t) noexcept {}
}  // namespace kr::unbinned::model::lanes

#endif
