#pragma once
// The body of the logistic pass (logistic_pass.hpp), included once by each build of it.
// Only C-level headers: the AVX build compiles this file with its own flags.

#include <cmath>
#include <cstddef>
#include <cstring>

#include "models/regression/logistic_pass.hpp"
#include "models/regression/vec4_impl.hpp"

namespace kr::models::regression::logistic_pass {

namespace {

using I4 = long long __attribute__((vector_size(32)));

// H groups of four lanes taken together: every operation runs on all the groups before
// the next one starts, so that the kernels' long chains of the groups overlap; each lane
// sees the operations of a lone group of four, the same bits.
template <std::size_t H>
struct VN {
  V4 v[H];
};

// f applied group by group (on V4 itself, once).
template <class F>
[[gnu::always_inline]] inline V4 each(F f, V4 a) noexcept {
  return f(a);
}
template <class F>
[[gnu::always_inline]] inline V4 each(F f, V4 a, V4 b) noexcept {
  return f(a, b);
}
template <class F, std::size_t H>
[[gnu::always_inline]] inline VN<H> each(F f, VN<H> a) noexcept {
  VN<H> r;
#pragma GCC unroll 16
  for (std::size_t h = 0; h < H; ++h) r.v[h] = f(a.v[h]);
  return r;
}
template <class F, std::size_t H>
[[gnu::always_inline]] inline VN<H> each(F f, VN<H> a, VN<H> b) noexcept {
  VN<H> r;
#pragma GCC unroll 16
  for (std::size_t h = 0; h < H; ++h) r.v[h] = f(a.v[h], b.v[h]);
  return r;
}
template <std::size_t H>
[[gnu::always_inline]] inline VN<H> operator+(VN<H> a, VN<H> b) noexcept {
  return each([](V4 x, V4 y) { return x + y; }, a, b);
}
template <std::size_t H>
[[gnu::always_inline]] inline VN<H> operator-(VN<H> a, VN<H> b) noexcept {
  return each([](V4 x, V4 y) { return x - y; }, a, b);
}
template <std::size_t H>
[[gnu::always_inline]] inline VN<H> operator*(VN<H> a, VN<H> b) noexcept {
  return each([](V4 x, V4 y) { return x * y; }, a, b);
}
template <std::size_t H>
[[gnu::always_inline]] inline VN<H> operator/(VN<H> a, VN<H> b) noexcept {
  return each([](V4 x, V4 y) { return x / y; }, a, b);
}
template <std::size_t H>
[[gnu::always_inline]] inline VN<H> operator-(VN<H> a) noexcept {
  return each([](V4 x) { return -x; }, a);
}

template <class V>
struct Splat;
template <>
struct Splat<V4> {
  [[gnu::always_inline]] static V4 of(double v) noexcept { return V4{v, v, v, v}; }
};
template <std::size_t H>
struct Splat<VN<H>> {
  [[gnu::always_inline]] static VN<H> of(double v) noexcept {
    VN<H> r;
#pragma GCC unroll 16
    for (std::size_t h = 0; h < H; ++h) r.v[h] = V4{v, v, v, v};
    return r;
  }
};

template <class V = V4>
[[gnu::always_inline]] inline V splat(double v) noexcept {
  return Splat<V>::of(v);
}

[[gnu::always_inline]] inline double lanes_sum(V4 v) noexcept { return (v[0] + v[1]) + (v[2] + v[3]); }

// t[0] + ... + t[N-1] as a balanced tree: the first half's sum plus the second half's.
template <std::size_t N, class T>
[[gnu::always_inline]] inline T tree_sum(const T* t) noexcept {
  if constexpr (N == 1) {
    return t[0];
  } else {
    return tree_sum<N / 2>(t) + tree_sum<N - N / 2>(t + N / 2);
  }
}

// c[0] x^(N-1) + ... + c[N-1] by Horner's rule: q = c[0], then q = q x + c[k] in order.
template <class V, std::size_t N>
[[gnu::always_inline]] inline V horner(V x, const double (&c)[N]) noexcept {
  V q = splat<V>(c[0]);
#pragma GCC unroll 16
  for (std::size_t k = 1; k < N; ++k) q = q * x + splat<V>(c[k]);
  return q;
}

// Horner's rule on H groups at once, step by step. In the AVX build an empty statement
// that needs the H results follows each step: it keeps the compiler from running one
// group's chain to its end before starting the next, so that the processor overlaps the
// chains. It changes no operation.
template <std::size_t H, std::size_t N>
[[gnu::always_inline]] inline VN<H> horner(VN<H> x, const double (&c)[N]) noexcept {
  VN<H> q = splat<VN<H>>(c[0]);
#pragma GCC unroll 16
  for (std::size_t k = 1; k < N; ++k) {
    const V4 ck = splat(c[k]);
#pragma GCC unroll 16
    for (std::size_t h = 0; h < H; ++h) q.v[h] = q.v[h] * x.v[h] + ck;
#if defined(__AVX__)
#pragma GCC unroll 16
    for (std::size_t h = 0; h < H; ++h) asm volatile("" : "+x"(q.v[h]));
#endif
  }
  return q;
}

// q 2^n for whole numbers n in [-1100, 0] (as doubles) and q in [0.5, 2]: q is scaled by two
// powers of two that are both normal numbers, the first exactly, so that a result in the
// subnormal range is rounded once.
[[gnu::always_inline]] inline V4 scale_by_exp2(V4 q, V4 n) noexcept {
  const V4 shift = splat(0x1.8p52);
  const V4 n1 = ((n * splat(0.5)) + shift) - shift;  // round(n / 2)
  const V4 n2 = n - n1;
  const I4 base = (I4)shift;
  const I4 e1 = ((I4)(n1 + shift) - base + 1023) << 52;
  const I4 e2 = ((I4)(n2 + shift) - base + 1023) << 52;
  return (q * (V4)e1) * (V4)e2;
}

// e^x for x <= 0 (NaN stays NaN): x = n ln 2 + r with |r| <= ln 2 / 2 (Cody and Waite's
// two-part ln 2), e^r by its Taylor polynomial to degree 13 (remainder below 2^-57), times
// 2^n. Within about one unit in the last place.
template <class V>
[[gnu::always_inline]] inline V exp_nonpositive(V x) noexcept {
  x = each([](V4 t) { return t < splat(-746.0) ? splat(-746.0) : t; }, x);
  const V shift = splat<V>(0x1.8p52);
  const V n = ((x * splat<V>(0x1.71547652b82fep0)) + shift) - shift;
  const V r = (x - n * splat<V>(0x1.62e42feep-1)) - n * splat<V>(0x1.a39ef35793c76p-33);
  // 1/13!, 1/12!, ..., 1/1!, 1/0!
  static constexpr double kInvFactorials[] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0,
                                              1.0 / 3628800.0,    1.0 / 362880.0,    1.0 / 40320.0,
                                              1.0 / 5040.0,       1.0 / 720.0,       1.0 / 120.0,
                                              1.0 / 24.0,         1.0 / 6.0,         0.5,
                                              1.0,                1.0};
  const V q = horner(r, kInvFactorials);
  return each([](V4 qq, V4 nn) { return scale_by_exp2(qq, nn); }, q, n);
}

// log(1 + z) for z in [0, 1]: 2 atanh(s) with s = z / (2 + z) <= 1/3, its series in s^2
// to the term s^33 / 33 (remainder below 2^-56 of the value). Within about one unit in the
// last place.
template <class V>
[[gnu::always_inline]] inline V log1p_unit(V z) noexcept {
  const V s = z / (splat<V>(2.0) + z);
  const V w = s * s;
  // 1/33, 1/31, ..., 1/3
  static constexpr double kInvOdd[] = {1.0 / 33.0, 1.0 / 31.0, 1.0 / 29.0, 1.0 / 27.0, 1.0 / 25.0, 1.0 / 23.0,
                                       1.0 / 21.0, 1.0 / 19.0, 1.0 / 17.0, 1.0 / 15.0, 1.0 / 13.0, 1.0 / 11.0,
                                       1.0 / 9.0,  1.0 / 7.0,  1.0 / 5.0,  1.0 / 3.0};
  const V q = horner(w, kInvOdd);
  const V s2 = s + s;
  return s2 + (s2 * w) * q;
}

// Log-loss l = log(1 + e^eta) - eta y and residual r = sigmoid(eta) - y of four rows,
// without overflow for any finite eta.
template <class V>
struct RowTermsV {
  V loss;
  V resid;
};
using RowTerms4 = RowTermsV<V4>;

template <class V>
[[gnu::always_inline]] inline RowTermsV<V> row_terms_v(V eta, V y) noexcept {
  const V a = each([](V4 e) { return e < splat(0.0) ? -e : e; }, eta);
  const V z = exp_nonpositive(-a);
  const V positive = each([](V4 e) { return e > splat(0.0) ? e : splat(0.0); }, eta);
  const V loss = (log1p_unit(z) + positive) - eta * y;
  const V num = each([](V4 e, V4 zz) { return e >= splat(0.0) ? splat(1.0) : zz; }, eta, z);
  return {loss, num / (splat<V>(1.0) + z) - y};
}

[[gnu::always_inline]] inline RowTerms4 row_terms4(V4 eta, V4 y) noexcept { return row_terms_v(eta, y); }

[[gnu::always_inline]] inline RowTerms lane0_terms(double eta, double y) noexcept {
  const RowTerms4 t = row_terms4(splat(eta), splat(y));
  return {t.loss[0], t.resid[0]};
}

// Four rows' terms in the four lanes: each the bits of lane0_terms of its row.
[[gnu::always_inline]] inline void lanes_terms(const double* eta, const double* y, RowTerms* out) noexcept {
  const RowTerms4 t = row_terms4(load4(eta), load4(y));
  for (int q = 0; q < 4; ++q) out[q] = {t.loss[q], t.resid[q]};
}

// Sixteen rows' terms, four groups at once: each group the bits of lanes_terms of it.
[[gnu::always_inline]] inline void lanes_terms16(const double* eta, const double* y, RowTerms* out) noexcept {
  VN<4> e;
  VN<4> w;
#pragma GCC unroll 4
  for (std::size_t h = 0; h < 4; ++h) {
    e.v[h] = load4(eta + 4 * h);
    w.v[h] = load4(y + 4 * h);
  }
  const RowTermsV<VN<4>> t = row_terms_v(e, w);
#pragma GCC unroll 4
  for (std::size_t h = 0; h < 4; ++h) {
    for (int q = 0; q < 4; ++q) out[4 * h + q] = {t.loss.v[h][q], t.resid.v[h][q]};
  }
}

// The predictor of one row from its lane sums: lanes, then the tail columns, then b0.
[[gnu::always_inline]] inline double finish_predictor(V4 acc, const double* row, const Rows& r, std::size_t p4) noexcept {
  double s = lanes_sum(acc);
  for (std::size_t j = p4; j < r.p; ++j) s += row[j] * r.beta[j];
  return r.intercept ? s + r.b0 : s;
}

// The predictors of R consecutive rows (the first at x), into eta[0 .. R).
template <std::size_t R>
[[gnu::always_inline]] inline void predictors(const Rows& r, std::size_t p4, const double* x, double* eta) noexcept {
  const std::size_t p = r.p;
  V4 a[R];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < R; ++k) a[k] = splat(0.0);
  for (std::size_t j = 0; j < p4; j += 4) {
    const V4 b = load4(r.beta + j);
#pragma GCC unroll 8
    for (std::size_t k = 0; k < R; ++k) a[k] += load4(x + k * p + j) * b;
  }
#pragma GCC unroll 8
  for (std::size_t k = 0; k < R; ++k) eta[k] = finish_predictor(a[k], x + k * p, r, p4);
}

// Adds to gb the gradient shares of R consecutive rows (the first at x) with residuals
// resid[0 .. R): per column, the rows' products summed as a balanced tree, then added.
template <std::size_t R>
[[gnu::always_inline]] inline void add_shares(const Rows& r, std::size_t p4, const double* x, const double* resid,
                                              double* gb) noexcept {
  const std::size_t p = r.p;
  V4 s[R];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < R; ++k) s[k] = splat(resid[k]);
  for (std::size_t j = 0; j < p4; j += 4) {
    V4 t[R];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < R; ++k) t[k] = load4(x + k * p + j) * s[k];
    store4(gb + j, load4(gb + j) + tree_sum<R>(t));
  }
  for (std::size_t j = p4; j < p; ++j) {
    double t[R];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < R; ++k) t[k] = x[k * p + j] * resid[k];
    gb[j] += tree_sum<R>(t);
  }
}

// Rows whose terms are taken together (a multiple of eight).
inline constexpr std::size_t kBlock = 16;

// Rows are taken in blocks of kBlock: their predictors (eight rows at a time, then four,
// then one) and their terms in one vector; then the block's gradient shares in the same
// groups, while its rows are still in the first-level cache. The shares of a block are
// added after the terms of the next one are under way, so that the long chains of the
// kernels overlap the products; the order of every sum stays that of the blocks.
struct BlockTerms {
  const double* x = nullptr;  // the block's first row
  std::size_t m = 0;          // its rows
  double resid[kBlock];
};

// The terms of rows [i, i + m), m <= kBlock: losses into *value, residuals into g[0] (with
// an intercept) and into b.
[[gnu::always_inline]] inline void block_terms(const Rows& r, std::size_t p4, std::size_t i, std::size_t m,
                                               double* value, double* g, BlockTerms& b) noexcept {
  const std::size_t p = r.p;
  const double* x = r.x + i * p;
  // Lanes past the block's rows hold predictor 0 and label 0; their terms are not used.
  double eta[kBlock] = {};
  double y[kBlock] = {};
  std::size_t k = 0;
  for (; k + 8 <= m; k += 8) predictors<8>(r, p4, x + k * p, eta + k);
  for (; k + 4 <= m; k += 4) predictors<4>(r, p4, x + k * p, eta + k);
  for (; k < m; ++k) predictors<1>(r, p4, x + k * p, eta + k);
  for (std::size_t q = 0; q < m; ++q) y[q] = r.y[i + q];

  // The groups of four lanes are independent: their chains overlap in the processor.
  double loss[kBlock];
#pragma GCC unroll 4
  for (std::size_t q = 0; q < kBlock; q += 4) {
    const RowTerms4 t = row_terms4(load4(eta + q), load4(y + q));
    store4(loss + q, t.loss);
    store4(b.resid + q, t.resid);
  }
  b.x = x;
  b.m = m;

  // The value and the intercept's derivative: four rows at a time as (0 + 1) + (2 + 3),
  // then the rows left one by one.
  k = 0;
  for (; k + 4 <= m; k += 4) {
    *value += lanes_sum(load4(loss + k));
    if (r.intercept) g[0] += lanes_sum(load4(b.resid + k));
  }
  for (; k < m; ++k) {
    *value += loss[k];
    if (r.intercept) g[0] += b.resid[k];
  }
}

[[gnu::always_inline]] inline void block_shares(const Rows& r, std::size_t p4, const BlockTerms& b,
                                                double* gb) noexcept {
  const std::size_t p = r.p;
  std::size_t k = 0;
  for (; k + 8 <= b.m; k += 8) add_shares<8>(r, p4, b.x + k * p, b.resid + k, gb);
  for (; k + 4 <= b.m; k += 4) add_shares<4>(r, p4, b.x + k * p, b.resid + k, gb);
  for (; k < b.m; ++k) add_shares<1>(r, p4, b.x + k * p, b.resid + k, gb);
}

inline void add_rows_body(const Rows& r, std::size_t begin, std::size_t end, double* value, double* g) noexcept {
  const std::size_t p4 = r.p - r.p % 4;
  double* gb = g + (r.intercept ? 1 : 0);
  BlockTerms blocks[2];
  std::size_t cur = 0;
  for (std::size_t i = begin; i < end; i += kBlock) {
    block_terms(r, p4, i, end - i < kBlock ? end - i : kBlock, value, g, blocks[cur]);
    if (i != begin) block_shares(r, p4, blocks[cur ^ 1], gb);
    cur ^= 1;
  }
  if (end > begin) block_shares(r, p4, blocks[cur ^ 1], gb);
}

// ---- The pass over a packed design (Packed in logistic_pass.hpp).

// The predictors of four rows from their lane sums a0 .. a3, each row's four lanes added
// as (0 + 1) + (2 + 3).
[[gnu::always_inline]] inline V4 lane_sums4(V4 a0, V4 a1, V4 a2, V4 a3) noexcept {
  // {a0[0] + a0[1], a1[0] + a1[1], a0[2] + a0[3], a1[2] + a1[3]}, the same for a2 and a3
  const V4 h01 = __builtin_shufflevector(a0, a1, 0, 4, 2, 6) + __builtin_shufflevector(a0, a1, 1, 5, 3, 7);
  const V4 h23 = __builtin_shufflevector(a2, a3, 0, 4, 2, 6) + __builtin_shufflevector(a2, a3, 1, 5, 3, 7);
  return __builtin_shufflevector(h01, h23, 0, 1, 4, 5) + __builtin_shufflevector(h01, h23, 2, 3, 6, 7);
}

// The eight predictors of the panel at px: column j of row k goes to lane j mod 4 of the
// row's running sum, groups in order.
[[gnu::always_inline]] inline void panel_predictors(const double* px, std::size_t groups, const double* coef,
                                                    V4* eta) noexcept {
  V4 a[kPanelRows];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < kPanelRows; ++k) a[k] = splat(0.0);
  for (std::size_t c = 0; c < groups; ++c) {
    const V4 b = load4(coef + 4 * c);
    const double* q = px + 4 * kPanelRows * c;
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kPanelRows; ++k) a[k] += load4(q + 4 * k) * b;
  }
  eta[0] = lane_sums4(a[0], a[1], a[2], a[3]);
  eta[1] = lane_sums4(a[4], a[5], a[6], a[7]);
}

// Adds the panel's gradient shares to g: per column, the eight rows' products summed as
// a balanced tree, then added to the running entry. Meanwhile the panel at `ahead` (of the
// same length) is fetched into the first-level cache, line by line.
[[gnu::always_inline]] inline void panel_shares(const double* px, std::size_t groups, const double* resid,
                                                double* g, const double* ahead) noexcept {
  V4 s[kPanelRows];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < kPanelRows; ++k) s[k] = splat(resid[k]);
  for (std::size_t c = 0; c < groups; ++c) {
    const double* q = px + 4 * kPanelRows * c;
    const double* f = ahead + 4 * kPanelRows * c;
    __builtin_prefetch(f, 0, 3);
    __builtin_prefetch(f + 8, 0, 3);
    __builtin_prefetch(f + 16, 0, 3);
    __builtin_prefetch(f + 24, 0, 3);
    V4 t[kPanelRows];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kPanelRows; ++k) t[k] = load4(q + 4 * k) * s[k];
    store4(g + 4 * c, load4(g + 4 * c) + tree_sum<kPanelRows>(t));
  }
}

// Panels whose rows' terms are taken together: sixteen rows, whose kernels' chains overlap
// enough to keep the processor busy, and two blocks of a hundred columns fit in the
// first-level cache (the block's rows between their two products, and the next block,
// fetched while the shares are added).
inline constexpr std::size_t kBlockPanels = 2;
inline constexpr std::size_t kPackedBlock = kBlockPanels * kPanelRows;
inline constexpr std::size_t kBlockGroups = kPackedBlock / 4;
using VB = VN<kBlockGroups>;

// Block after block: the predictors of its panels, their terms together, then the panels'
// gradient shares (fetching the next block). The losses go to four lanes (row 4h + l to lane l, in order), added as
// (0 + 1) + (2 + 3) at the end; rows past n count nothing.
inline void add_packed_body(const Packed& d, const double* coef, std::size_t begin, std::size_t end, double* value,
                            double* g) noexcept {
  const std::size_t groups = d.cols / 4;
  const std::size_t panel_len = d.cols * kPanelRows;
  V4 losses = splat(0.0);
  for (std::size_t i = begin; i < end; i += kPackedBlock) {
    const std::size_t m = end - i < kPackedBlock ? end - i : kPackedBlock;
    const double* px = d.x + (i / kPanelRows) * panel_len;
    const std::size_t panels = (m + kPanelRows - 1) / kPanelRows;
    VB eta;
    VB y;
    for (std::size_t h = 0; h < kBlockPanels; ++h) {
      if (h < panels) {
        panel_predictors(px + h * panel_len, groups, coef, eta.v + 2 * h);
      } else {
        eta.v[2 * h] = eta.v[2 * h + 1] = splat(0.0);
      }
    }
    double resid[kPackedBlock];
    if (m == kPackedBlock) {
#pragma GCC unroll 16
      for (std::size_t h = 0; h < kBlockGroups; ++h) y.v[h] = load4(d.y + i + 4 * h);
      const RowTermsV<VB> t = row_terms_v(eta, y);
#pragma GCC unroll 16
      for (std::size_t h = 0; h < kBlockGroups; ++h) {
        losses += t.loss.v[h];
        store4(resid + 4 * h, t.resid.v[h]);
      }
    } else {
      double part[kPackedBlock] = {};
      for (std::size_t q = 0; q < m; ++q) part[q] = d.y[i + q];
      for (std::size_t h = 0; h < kBlockGroups; ++h) y.v[h] = load4(part + 4 * h);
      const RowTermsV<VB> t = row_terms_v(eta, y);
      for (std::size_t h = 0; h < kBlockGroups; ++h) {
        store4(part + 4 * h, t.loss.v[h]);
        store4(resid + 4 * h, t.resid.v[h]);
      }
      for (std::size_t q = m; q < kPackedBlock; ++q) part[q] = resid[q] = 0.0;
      for (std::size_t h = 0; h < kBlockGroups; ++h) losses += load4(part + 4 * h);
    }
    for (std::size_t h = 0; h < panels; ++h) {
      // The same panel of the next block, or this one where there is none.
      const double* here = px + h * panel_len;
      const double* next = i + kPackedBlock + h * kPanelRows < end ? here + kBlockPanels * panel_len : here;
      panel_shares(here, groups, resid + h * kPanelRows, g, next);
    }
  }
  *value += lanes_sum(losses);
}

}  // namespace

}  // namespace kr::models::regression::logistic_pass
