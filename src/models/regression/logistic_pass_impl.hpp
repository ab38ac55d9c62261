#pragma once
// The body of the logistic pass (logistic_pass.hpp), included once by each build of it.
// Only C-level headers: the AVX build compiles this file with its own flags.

#include <cmath>
#include <cstddef>
#include <cstring>

#include "models/regression/logistic_pass.hpp"

namespace kr::models::regression::logistic_pass {

namespace {

using V4 = double __attribute__((vector_size(32)));

[[gnu::always_inline]] inline V4 load4(const double* p) noexcept {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store4(double* p, V4 v) noexcept { std::memcpy(p, &v, sizeof v); }

[[gnu::always_inline]] inline V4 splat(double v) noexcept { return V4{v, v, v, v}; }

[[gnu::always_inline]] inline double lanes_sum(V4 v) noexcept { return (v[0] + v[1]) + (v[2] + v[3]); }

using I4 = long long __attribute__((vector_size(32)));

// c[0] x^(N-1) + ... + c[N-1] by Horner's rule: q = c[0], then q = q x + c[k] in order.
template <std::size_t N>
[[gnu::always_inline]] inline V4 horner(V4 x, const double (&c)[N]) noexcept {
  V4 q = splat(c[0]);
#pragma GCC unroll 16
  for (std::size_t k = 1; k < N; ++k) q = q * x + splat(c[k]);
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
[[gnu::always_inline]] inline V4 exp_nonpositive(V4 x) noexcept {
  x = x < splat(-746.0) ? splat(-746.0) : x;
  const V4 shift = splat(0x1.8p52);
  const V4 n = ((x * splat(0x1.71547652b82fep0)) + shift) - shift;
  const V4 r = (x - n * splat(0x1.62e42feep-1)) - n * splat(0x1.a39ef35793c76p-33);
  // 1/13!, 1/12!, ..., 1/1!, 1/0!
  static constexpr double kInvFactorials[] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0,
                                              1.0 / 3628800.0,    1.0 / 362880.0,    1.0 / 40320.0,
                                              1.0 / 5040.0,       1.0 / 720.0,       1.0 / 120.0,
                                              1.0 / 24.0,         1.0 / 6.0,         0.5,
                                              1.0,                1.0};
  const V4 q = horner(r, kInvFactorials);
  return scale_by_exp2(q, n);
}

// log(1 + z) for z in [0, 1]: 2 atanh(s) with s = z / (2 + z) <= 1/3, its series in s^2
// to the term s^33 / 33 (remainder below 2^-56 of the value). Within about one unit in the
// last place.
[[gnu::always_inline]] inline V4 log1p_unit(V4 z) noexcept {
  const V4 s = z / (splat(2.0) + z);
  const V4 w = s * s;
  // 1/33, 1/31, ..., 1/3
  static constexpr double kInvOdd[] = {1.0 / 33.0, 1.0 / 31.0, 1.0 / 29.0, 1.0 / 27.0, 1.0 / 25.0, 1.0 / 23.0,
                                       1.0 / 21.0, 1.0 / 19.0, 1.0 / 17.0, 1.0 / 15.0, 1.0 / 13.0, 1.0 / 11.0,
                                       1.0 / 9.0,  1.0 / 7.0,  1.0 / 5.0,  1.0 / 3.0};
  const V4 q = horner(w, kInvOdd);
  const V4 s2 = s + s;
  return s2 + (s2 * w) * q;
}

// Log-loss l = log(1 + e^eta) - eta y and residual r = sigmoid(eta) - y of four rows,
// without overflow for any finite eta.
struct RowTerms4 {
  V4 loss;
  V4 resid;
};

[[gnu::always_inline]] inline RowTerms4 row_terms4(V4 eta, V4 y) noexcept {
  const V4 zero = splat(0.0);
  const V4 a = eta < zero ? -eta : eta;
  const V4 z = exp_nonpositive(-a);
  const V4 positive = eta > zero ? eta : zero;
  const V4 loss = (log1p_unit(z) + positive) - eta * y;
  const V4 num = eta >= zero ? splat(1.0) : z;
  return {loss, num / (splat(1.0) + z) - y};
}

[[gnu::always_inline]] inline RowTerms lane0_terms(double eta, double y) noexcept {
  const RowTerms4 t = row_terms4(splat(eta), splat(y));
  return {t.loss[0], t.resid[0]};
}

// The predictor of one row from its lane sums: lanes, then the tail columns, then b0.
[[gnu::always_inline]] inline double finish_predictor(V4 acc, const double* row, const Rows& r, std::size_t p4) noexcept {
  double s = lanes_sum(acc);
  for (std::size_t j = p4; j < r.p; ++j) s += row[j] * r.beta[j];
  return r.intercept ? s + r.b0 : s;
}

inline void add_rows_body(const Rows& r, std::size_t begin, std::size_t end, double* value, double* g) noexcept {
  const std::size_t p = r.p;
  const std::size_t p4 = p - p % 4;
  const double* beta = r.beta;
  double* gb = g + (r.intercept ? 1 : 0);
  std::size_t i = begin;
  for (; i + 4 <= end; i += 4) {
    const double* x0 = r.x + i * p;
    const double* x1 = x0 + p;
    const double* x2 = x1 + p;
    const double* x3 = x2 + p;
    V4 a0 = splat(0.0), a1 = splat(0.0), a2 = splat(0.0), a3 = splat(0.0);
    for (std::size_t j = 0; j < p4; j += 4) {
      const V4 b = load4(beta + j);
      a0 += load4(x0 + j) * b;
      a1 += load4(x1 + j) * b;
      a2 += load4(x2 + j) * b;
      a3 += load4(x3 + j) * b;
    }
    const RowTerms4 t = row_terms4(V4{finish_predictor(a0, x0, r, p4), finish_predictor(a1, x1, r, p4),
                                      finish_predictor(a2, x2, r, p4), finish_predictor(a3, x3, r, p4)},
                                   load4(r.y + i));
    const RowTerms t0{t.loss[0], t.resid[0]}, t1{t.loss[1], t.resid[1]}, t2{t.loss[2], t.resid[2]},
        t3{t.loss[3], t.resid[3]};
    *value += t0.loss + t1.loss + t2.loss + t3.loss;
    if (r.intercept) g[0] += t0.resid + t1.resid + t2.resid + t3.resid;
    const V4 s0 = splat(t0.resid), s1 = splat(t1.resid), s2 = splat(t2.resid), s3 = splat(t3.resid);
    for (std::size_t j = 0; j < p4; j += 4) {
      const V4 share = load4(x0 + j) * s0 + load4(x1 + j) * s1 + load4(x2 + j) * s2 + load4(x3 + j) * s3;
      store4(gb + j, load4(gb + j) + share);
    }
    for (std::size_t j = p4; j < p; ++j) {
      gb[j] += x0[j] * t0.resid + x1[j] * t1.resid + x2[j] * t2.resid + x3[j] * t3.resid;
    }
  }
  for (; i < end; ++i) {
    const double* x0 = r.x + i * p;
    V4 a0 = splat(0.0);
    for (std::size_t j = 0; j < p4; j += 4) a0 += load4(x0 + j) * load4(beta + j);
    const RowTerms t = lane0_terms(finish_predictor(a0, x0, r, p4), r.y[i]);
    *value += t.loss;
    if (r.intercept) g[0] += t.resid;
    const V4 s = splat(t.resid);
    for (std::size_t j = 0; j < p4; j += 4) store4(gb + j, load4(gb + j) + load4(x0 + j) * s);
    for (std::size_t j = p4; j < p; ++j) gb[j] += x0[j] * t.resid;
  }
}

}  // namespace

}  // namespace kr::models::regression::logistic_pass
