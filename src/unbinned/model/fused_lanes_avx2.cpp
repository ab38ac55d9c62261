// Compiled with -mavx2 -mfma (see the top CMakeLists.txt). Only C-level headers here:
// an inline function of a shared C++ header compiled for AVX2 could be the copy the
// linker keeps and then run on a processor without AVX2.
#include "unbinned/model/fused_lanes.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include "compute/avx2_math.hpp"

namespace kr::unbinned::model::lanes {
namespace {

using kr::compute::avx2::exp4;
using kr::compute::avx2::log4;

constexpr std::size_t kProductRun = 256 * kLanes;  // events per product of 256 factors per lane

inline double lane_sum(__m256d v) {
  alignas(32) double l[4];
  _mm256_store_pd(l, v);
  return (l[1] + l[0]) + (l[3] + l[2]);
}

// One group's step of the first loop, from the two processes' log terms: the sum of the
// larger terms (weighted), the product of 1 + e (unweighted), and e with the sign of
// l1 - l2 into the buffer when a later loop needs it.
template <bool Weighted, bool Grad>
inline void fold_terms(__m256d l1, __m256d l2, const double* ws, std::size_t i, double* signed_e, __m256d& tot_m,
                       __m256d& prod) {
  const __m256d neg_zero = _mm256_set1_pd(-0.0);
  const __m256d d = _mm256_sub_pd(l1, l2);
  const __m256d m = _mm256_max_pd(l1, l2);
  const __m256d e = exp4<false>(_mm256_or_pd(d, neg_zero));  // exp(-|d|)
  if constexpr (Weighted) {
    tot_m = _mm256_add_pd(tot_m, _mm256_mul_pd(_mm256_loadu_pd(ws + i), m));
  } else {
    tot_m = _mm256_add_pd(tot_m, m);
    prod = _mm256_mul_pd(prod, _mm256_add_pd(_mm256_set1_pd(1.0), e));
  }
  if constexpr (Weighted || Grad) _mm256_store_pd(signed_e + i, _mm256_or_pd(e, _mm256_and_pd(d, neg_zero)));
}

// Adds the run's ln(1 + e) to tot_l: weighted, one logarithm per event from the buffer of
// signed e; unweighted, the logarithm of the product of 1 + e.
template <bool Weighted>
inline __m256d add_log_terms(__m256d tot_l, const double* signed_e, const double* ws, std::size_t len, __m256d prod) {
  if constexpr (Weighted) {
    const __m256d one = _mm256_set1_pd(1.0), neg_zero = _mm256_set1_pd(-0.0);
    for (std::size_t i = 0; i < len; i += kLanes) {
      const __m256d s = _mm256_add_pd(one, _mm256_andnot_pd(neg_zero, _mm256_load_pd(signed_e + i)));
      tot_l = _mm256_add_pd(tot_l, _mm256_mul_pd(_mm256_loadu_pd(ws + i), log4(s)));
    }
    return tot_l;
  } else {
    return _mm256_add_pd(tot_l, log4(prod));
  }
}

// The two processes' shares of four events (times their weights) from their signed e: the
// first process's term is the larger where the sign is clear, and the larger gets r_max.
template <bool Weighted>
inline void shares(__m256d signed_e, const double* ws, std::size_t i, __m256d& r_first, __m256d& r_second) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d e = _mm256_andnot_pd(_mm256_set1_pd(-0.0), signed_e);
  const __m256d r_max = _mm256_div_pd(one, _mm256_add_pd(one, e));
  const __m256d r_min = _mm256_mul_pd(e, r_max);
  r_first = _mm256_blendv_pd(r_max, r_min, signed_e);
  r_second = _mm256_blendv_pd(r_min, r_max, signed_e);
  if constexpr (Weighted) {
    const __m256d wv = _mm256_loadu_pd(ws + i);
    r_first = _mm256_mul_pd(wv, r_first);
    r_second = _mm256_mul_pd(wv, r_second);
  }
}

// The Crystal Ball's per-event derivatives of ln g - ln sigma by mu, sigma, alpha, n. Core
// (z > -alpha): (z inv, (z z - 1) inv, 0, 0); tail, u = B - z, s = n / u: (-s inv,
// -(z s) inv - inv, dga_core + dga_tail / u, ln_noa1 - ln u - (n / alpha) / u).
struct CbLaneConsts {
  __m256d inv, bb, pw, n_over_a, ln_noa1, dga_core, dga_tail;
};
struct CbLaneDerivs {
  __m256d gm, gs, ga, gn;
};

inline CbLaneDerivs cb_derivs(const CbLaneConsts& c, __m256d z, __m256d core, __m256d ln_u) {
  const __m256d one = _mm256_set1_pd(1.0), neg_zero = _mm256_set1_pd(-0.0);
  const __m256d inv_u = _mm256_div_pd(one, _mm256_sub_pd(c.bb, z));
  const __m256d sl = _mm256_mul_pd(c.pw, inv_u);
  CbLaneDerivs d;
  d.gm = _mm256_blendv_pd(_mm256_mul_pd(_mm256_xor_pd(sl, neg_zero), c.inv), _mm256_mul_pd(z, c.inv), core);
  d.gs = _mm256_blendv_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_xor_pd(_mm256_mul_pd(z, sl), neg_zero), c.inv), c.inv),
                          _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(z, z), one), c.inv), core);
  d.ga = _mm256_andnot_pd(core, _mm256_add_pd(c.dga_core, _mm256_mul_pd(c.dga_tail, inv_u)));
  d.gn = _mm256_andnot_pd(core, _mm256_sub_pd(_mm256_sub_pd(c.ln_noa1, ln_u), _mm256_mul_pd(c.n_over_a, inv_u)));
  return d;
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
  const __m256d one = _mm256_set1_pd(1.0);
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
      fold_terms<Weighted, Grad>(lg, le, ws, i, signed_e, tot_m, prod);
    }
    tot_l = add_log_terms<Weighted>(tot_l, signed_e, ws, len, prod);
    if constexpr (Grad) {
      for (std::size_t i = 0; i < len; i += kLanes) {
        const __m256d xv = _mm256_loadu_pd(xs + i);
        __m256d rg, re;
        shares<Weighted>(_mm256_load_pd(signed_e + i), ws, i, rg, re);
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

// The Crystal Ball pass, in the same phases, with one more in front: ln(B - z) of every
// event of the run into a buffer (lanes in the core ignore it).
template <bool Weighted, bool Grad>
CbExpSums fold_cb(const CbExpConsts& k, const double* x, const double* w, std::size_t n) {
  const __m256d mu = _mm256_set1_pd(k.mu), inv = _mm256_set1_pd(k.inv), lam = _mm256_set1_pd(k.lambda);
  const __m256d neg_alpha = _mm256_set1_pd(-k.alpha), pw = _mm256_set1_pd(k.n), ln_a = _mm256_set1_pd(k.ln_a);
  const __m256d bb = _mm256_set1_pd(k.b), cc = _mm256_set1_pd(k.c_c), ce = _mm256_set1_pd(k.c_e);
  const __m256d m_half = _mm256_set1_pd(-0.5), one = _mm256_set1_pd(1.0);
  __m256d tot_m = _mm256_setzero_pd(), tot_l = _mm256_setzero_pd();
  __m256d sc = _mm256_setzero_pd(), scm = _mm256_setzero_pd(), scs = _mm256_setzero_pd();
  __m256d sca = _mm256_setzero_pd(), scn = _mm256_setzero_pd(), se = _mm256_setzero_pd(), sex = _mm256_setzero_pd();
  alignas(32) double ln_u[kProductRun];
  alignas(32) double signed_e[kProductRun];
  for (std::size_t start = 0; start < n; start += kProductRun) {
    const std::size_t len = n - start < kProductRun ? n - start : kProductRun;
    const double* xs = x + start;
    const double* ws = Weighted ? w + start : nullptr;
    for (std::size_t i = 0; i < len; i += kLanes) {
      const __m256d z = _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(xs + i), mu), inv);
      _mm256_store_pd(ln_u + i, log4(_mm256_sub_pd(bb, z)));
    }
    __m256d prod = one;
#pragma GCC unroll 2
    for (std::size_t i = 0; i < len; i += kLanes) {
      const __m256d xv = _mm256_loadu_pd(xs + i);
      const __m256d z = _mm256_mul_pd(_mm256_sub_pd(xv, mu), inv);
      const __m256d core = _mm256_cmp_pd(z, neg_alpha, _CMP_GT_OQ);
      const __m256d lg_core = _mm256_mul_pd(_mm256_mul_pd(z, m_half), z);
      const __m256d lg_tail = _mm256_sub_pd(ln_a, _mm256_mul_pd(pw, _mm256_load_pd(ln_u + i)));
      const __m256d lc = _mm256_add_pd(_mm256_blendv_pd(lg_tail, lg_core, core), cc);
      const __m256d le = _mm256_add_pd(_mm256_mul_pd(lam, xv), ce);
      fold_terms<Weighted, Grad>(lc, le, ws, i, signed_e, tot_m, prod);
    }
    tot_l = add_log_terms<Weighted>(tot_l, signed_e, ws, len, prod);
    if constexpr (Grad) {
      const CbLaneConsts cbc{inv,
                             bb,
                             pw,
                             _mm256_set1_pd(k.n_over_a),
                             _mm256_set1_pd(k.ln_noa1),
                             _mm256_set1_pd(k.dga_core),
                             _mm256_set1_pd(k.dga_tail)};
      for (std::size_t i = 0; i < len; i += kLanes) {
        const __m256d xv = _mm256_loadu_pd(xs + i);
        const __m256d z = _mm256_mul_pd(_mm256_sub_pd(xv, mu), inv);
        const __m256d core = _mm256_cmp_pd(z, neg_alpha, _CMP_GT_OQ);
        __m256d rc, re;
        shares<Weighted>(_mm256_load_pd(signed_e + i), ws, i, rc, re);
        const CbLaneDerivs g = cb_derivs(cbc, z, core, _mm256_load_pd(ln_u + i));
        sc = _mm256_add_pd(sc, rc);
        scm = _mm256_add_pd(scm, _mm256_mul_pd(rc, g.gm));
        scs = _mm256_add_pd(scs, _mm256_mul_pd(rc, g.gs));
        sca = _mm256_add_pd(sca, _mm256_mul_pd(rc, g.ga));
        scn = _mm256_add_pd(scn, _mm256_mul_pd(rc, g.gn));
        se = _mm256_add_pd(se, re);
        sex = _mm256_add_pd(sex, _mm256_mul_pd(re, xv));
      }
    }
  }
  CbExpSums out{};
  out.total = lane_sum(_mm256_add_pd(tot_m, tot_l));
  if constexpr (Grad) {
    out.c = lane_sum(sc);
    out.cm = lane_sum(scm);
    out.cs = lane_sum(scs);
    out.ca = lane_sum(sca);
    out.cn = lane_sum(scn);
    out.e = lane_sum(se);
    out.ex = lane_sum(sex);
  }
  return out;
}

// A Chebyshev term's series at four events, in the scalar form's order of operations:
// x' = (2x - span_sum) / span_width clamped to [-1, 1], T_1 = x', T_k = (2x') T_(k-1) -
// T_(k-2), f = 1 + c_1 T_1 + ... (added left to right); x' from cheb_x, the T_k into
// tk[0 .. Order) and f from cheb_sum. The order is a constant of the loop
// (with_cheb_order), so that the T_k stay in registers.
struct ChebLanes {
  __m256d span_sum, span_width, coef[kMaxChebOrder];
};
inline ChebLanes cheb_lanes(const MixtureTerm& t) {
  ChebLanes c{_mm256_set1_pd(t.span_sum), _mm256_set1_pd(t.span_width), {}};
  for (std::size_t k = 0; k < t.order; ++k) c.coef[k] = _mm256_set1_pd(t.cheb[k]);
  return c;
}
inline __m256d cheb_x(const ChebLanes& c, __m256d x) {
  const __m256d raw = _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), x), c.span_sum), c.span_width);
  return _mm256_min_pd(_mm256_max_pd(raw, _mm256_set1_pd(-1.0)), _mm256_set1_pd(1.0));
}
// The T_k at x' into tk, and f.
template <std::size_t Order>
inline __m256d cheb_sum(const ChebLanes& c, __m256d xp, __m256d* tk) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d xp2 = _mm256_mul_pd(_mm256_set1_pd(2.0), xp);
  __m256d prev = one, cur = xp, f = one;
#pragma GCC unroll 4
  for (std::size_t k = 1; k <= Order; ++k) {
    __m256d tv;
    if (k == 1) {
      tv = xp;
    } else {
      tv = _mm256_sub_pd(_mm256_mul_pd(xp2, cur), prev);
      prev = cur;
      cur = tv;
    }
    tk[k - 1] = tv;
    f = _mm256_add_pd(f, _mm256_mul_pd(c.coef[k - 1], tv));
  }
  return f;
}

// Runs body.template operator()<Order>() with a Chebyshev term's order as a constant.
template <class Body>
inline void with_cheb_order(std::size_t order, Body&& body) {
  static_assert(kMaxChebOrder == 4);
  switch (order) {
    case 0: body.template operator()<0>(); break;
    case 1: body.template operator()<1>(); break;
    case 2: body.template operator()<2>(); break;
    case 3: body.template operator()<3>(); break;
    default: body.template operator()<4>(); break;
  }
}

// A double Crystal Ball term in lanes, and one group of events: z, the masks of the two
// tails (lo: z < -alpha_l, hi: z > alpha_h) and the distance from the pole of the tail the
// event is in (1 in the core, so that its logarithm stays finite).
struct DcbLanes {
  __m256d mu, inv, neg_alpha_l, alpha_h, b_l, b_h, n_l, n_h, ln_a_l, ln_a_h;
};
inline DcbLanes dcb_lanes(const MixtureTerm& t) {
  return {_mm256_set1_pd(t.mu),         _mm256_set1_pd(t.inv),    _mm256_set1_pd(-t.alpha),
          _mm256_set1_pd(t.high.alpha), _mm256_set1_pd(t.b),      _mm256_set1_pd(t.high.b),
          _mm256_set1_pd(t.n),          _mm256_set1_pd(t.high.n), _mm256_set1_pd(t.ln_a),
          _mm256_set1_pd(t.high.ln_a)};
}
struct DcbEvent {
  __m256d z, lo, hi, u;
};
inline DcbEvent dcb_event(const DcbLanes& d, __m256d x) {
  const __m256d z = _mm256_mul_pd(_mm256_sub_pd(x, d.mu), d.inv);
  const __m256d lo = _mm256_cmp_pd(z, d.neg_alpha_l, _CMP_LT_OQ);
  const __m256d hi = _mm256_cmp_pd(z, d.alpha_h, _CMP_GT_OQ);
  __m256d u = _mm256_blendv_pd(_mm256_set1_pd(1.0), _mm256_add_pd(d.b_h, z), hi);
  u = _mm256_blendv_pd(u, _mm256_sub_pd(d.b_l, z), lo);
  return {z, lo, hi, u};
}

// An ARGUS term in lanes, and one group of events: t = 1 - (x / m0)^2, the mask of events
// where the term is finite (x > 0, t > 0), ln t there (0 elsewhere) and x there (1 elsewhere).
struct ArgusLanes {
  __m256d ac, ap, m0;
};
inline ArgusLanes argus_lanes(const MixtureTerm& t) {
  return {_mm256_set1_pd(t.ac), _mm256_set1_pd(t.ap), _mm256_set1_pd(t.m0)};
}
struct ArgusEvent {
  __m256d t, inside, ln_t, x_in;
};
inline ArgusEvent argus_event(const ArgusLanes& a, __m256d x) {
  const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
  const __m256d r = _mm256_div_pd(x, a.m0);
  const __m256d t = _mm256_sub_pd(one, _mm256_mul_pd(r, r));
  const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(x, zero, _CMP_GT_OQ), _mm256_cmp_pd(t, zero, _CMP_GT_OQ));
  return {t, inside, log4(_mm256_blendv_pd(one, t, inside)), _mm256_blendv_pd(one, x, inside)};
}

// A Voigtian term in lanes, and one group of events: d = x - mu, the unit Gaussian G and
// Lorentzian L, q = 1 / (g^2 + d^2) and V = (1 - eta) G + eta L.
struct VoigtLanes {
  __m256d mu, is2, vg, vl, vg2, eta, one_m_eta;
};
inline VoigtLanes voigt_lanes(const MixtureTerm& t) {
  return {_mm256_set1_pd(t.mu),  _mm256_set1_pd(t.vis2), _mm256_set1_pd(t.vg),          _mm256_set1_pd(t.vl),
          _mm256_set1_pd(t.vg2), _mm256_set1_pd(t.veta), _mm256_set1_pd(1.0 - t.veta)};
}
struct VoigtEvent {
  __m256d d, dd, g, l, q, v;
};
inline VoigtEvent voigt_event(const VoigtLanes& c, __m256d x) {
  const __m256d d = _mm256_sub_pd(x, c.mu);
  const __m256d dd = _mm256_mul_pd(d, d);
  const __m256d g = _mm256_mul_pd(c.vg, exp4(_mm256_mul_pd(_mm256_mul_pd(dd, c.is2), _mm256_set1_pd(-0.5))));
  const __m256d q = _mm256_div_pd(_mm256_set1_pd(1.0), _mm256_add_pd(c.vg2, dd));
  const __m256d l = _mm256_mul_pd(c.vl, q);
  const __m256d v = _mm256_add_pd(_mm256_mul_pd(c.one_m_eta, g), _mm256_mul_pd(c.eta, l));
  return {d, dd, g, l, q, v};
}
// The same event from the G and q the first phase kept, in voigt_event's operations.
template <std::size_t Run>
inline VoigtEvent voigt_kept(const VoigtLanes& c, __m256d x, const double (*kept)[Run], std::size_t i) {
  const __m256d d = _mm256_sub_pd(x, c.mu);
  const __m256d dd = _mm256_mul_pd(d, d);
  const __m256d g = _mm256_load_pd(kept[0] + i);
  const __m256d q = _mm256_load_pd(kept[1] + i);
  const __m256d l = _mm256_mul_pd(c.vl, q);
  const __m256d v = _mm256_add_pd(_mm256_mul_pd(c.one_m_eta, g), _mm256_mul_pd(c.eta, l));
  return {d, dd, g, l, q, v};
}

// The first phases of the mixture and Hessian passes over a run of len events: each term's
// log l_j into its row; their maximum m into `top`; e_j = exp(l_j - m), added in term order
// into `total_e` (s) and, with KeepE, kept in the term's row. With KeepAux the pieces of
// l_j that the term's derivatives need again go to aux[j], so that the later phases
// take no second logarithm, exponential or division: ln(B - z) (Crystal Ball), ln u (double
// Crystal Ball), t and ln t where the term is finite, 0 elsewhere (ARGUS), G and q
// (Voigtian), x' and f (Chebyshev).
// Linear (linear_first): m = 0, and each row holds e_j = exp(l_j) itself, from the term's density
// where it needs no logarithm (Chebyshev f e^c, Voigtian V e^c, ARGUS x exp(l_j - ln x));
// s of several terms is left to the callers, which add the rows in term order in their own
// loops over s. s may then leave the normal range, which the callers check before they use
// the run (in_linear_range) and redo the run in the form above if it does.
// Whether the passes try the linear form first: for more than one term, and for one
// Chebyshev or Voigtian term, whose log form would take a logarithm per event (a Gaussian,
// exponential or Crystal Ball term alone takes none in the log form, and its linear form
// would need an exponential).
inline bool linear_first(const MixtureTerm* terms, std::size_t k) {
  return k > 1 || terms[0].shape == kMixCheb || terms[0].shape == kMixVoigt;
}

// The log terms of the exponential (lambda x + c) and the Gaussian ((z * -0.5) * z + c) at
// four events.
struct ExpLog {
  __m256d lam, c;
  explicit ExpLog(const MixtureTerm& t) : lam(_mm256_set1_pd(t.lambda)), c(_mm256_set1_pd(t.c)) {}
  __m256d operator()(__m256d x) const { return _mm256_add_pd(_mm256_mul_pd(lam, x), c); }
};
struct GaussLog {
  __m256d mu, inv, c;
  explicit GaussLog(const MixtureTerm& t)
      : mu(_mm256_set1_pd(t.mu)), inv(_mm256_set1_pd(t.inv)), c(_mm256_set1_pd(t.c)) {}
  __m256d operator()(__m256d x) const {
    const __m256d z = _mm256_mul_pd(_mm256_sub_pd(x, mu), inv);
    return _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(z, _mm256_set1_pd(-0.5)), z), c);
  }
};

// The linear form's rows of the exponential and Gaussian terms, two terms per loop over the
// run (each row as term_exps's own loop would fill it): one loop's two exponentials overlap
// where two loops of one would each wait on theirs. paired[j] is set for the terms done.
// With `wide`, eight events at a time in the AVX-512 pass (the same bits).
template <std::size_t Run>
inline void pair_exponentials(const MixtureTerm* terms, std::size_t k, const double* xs, std::size_t len,
                              double (*rows)[Run], bool* paired, bool wide) {
  constexpr std::size_t kNone = kMaxMixture;
  std::size_t first = kNone;
  for (std::size_t j = 0; j < k; ++j) {
    const int shape = terms[j].shape;
    if (shape != kMixExp && shape != kMixGauss) continue;
    if (first == kNone) {
      first = j;
      continue;
    }
    auto both = [&]<class A, class B>() {
      const A la(terms[first]);
      const B lb(terms[j]);
      double* row_a = rows[first];
      double* row_b = rows[j];
      for (std::size_t i = 0; i < len; i += kLanes) {
        const __m256d xv = _mm256_loadu_pd(xs + i);
        _mm256_store_pd(row_a + i, exp4<false>(la(xv)));
        _mm256_store_pd(row_b + i, exp4<false>(lb(xv)));
      }
    };
    const bool exp_a = terms[first].shape == kMixExp, exp_b = shape == kMixExp;
    if (wide) {
      exp_rows_avx512(terms[first], &terms[j], xs, len, rows[first], rows[j]);
    } else if (exp_a) {
      exp_b ? both.template operator()<ExpLog, ExpLog>() : both.template operator()<ExpLog, GaussLog>();
    } else {
      exp_b ? both.template operator()<GaussLog, ExpLog>() : both.template operator()<GaussLog, GaussLog>();
    }
    paired[first] = paired[j] = true;
    first = kNone;
  }
}

template <bool KeepE, bool KeepAux, std::size_t Run, bool Linear = false>
inline void term_exps(const MixtureTerm* terms, std::size_t k, const double* xs, std::size_t len, double (*rows)[Run],
                      double (*aux)[2][Run], double* top, double* total_e, bool wide) {
  const __m256d m_half = _mm256_set1_pd(-0.5), neg_zero = _mm256_set1_pd(-0.0);
  // The row's value from the term's log: l_j, or exp(l_j) in the linear form, 0 below the
  // normal range (see linear_run_ok).
  const auto out = [](__m256d l) {
    if constexpr (Linear) {
      return exp4<false>(l);
    } else {
      return l;
    }
  };
  bool paired[kMaxMixture] = {};
  if constexpr (Linear) pair_exponentials(terms, k, xs, len, rows, paired, wide);
  for (std::size_t j = 0; j < k; ++j) {
    if (paired[j]) continue;
    const MixtureTerm& t = terms[j];
    double* row = rows[j];
    if (Linear && wide && (t.shape == kMixExp || t.shape == kMixGauss)) {
      exp_rows_avx512(t, nullptr, xs, len, row, nullptr);
      continue;
    }
    const __m256d c = _mm256_set1_pd(t.c);
    if (t.shape == kMixExp) {
      const __m256d lam = _mm256_set1_pd(t.lambda);
      for (std::size_t i = 0; i < len; i += kLanes)
        _mm256_store_pd(row + i, out(_mm256_add_pd(_mm256_mul_pd(lam, _mm256_loadu_pd(xs + i)), c)));
    } else if (t.shape == kMixGauss) {
      const __m256d mu = _mm256_set1_pd(t.mu), inv = _mm256_set1_pd(t.inv);
      for (std::size_t i = 0; i < len; i += kLanes) {
        const __m256d z = _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(xs + i), mu), inv);
        _mm256_store_pd(row + i, out(_mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(z, m_half), z), c)));
      }
    } else if (t.shape == kMixCheb) {
      const ChebLanes cl = cheb_lanes(t);
      with_cheb_order(t.order, [&]<std::size_t Order>() {
        __m256d tk[kMaxChebOrder];
        if constexpr (Linear) {
          // f e^c where f > 0; NaN where it is not, as the logarithm would give, so that the
          // run is redone in the log form and meets it there.
          if (wide) {
            cheb_row_avx512(t, __builtin_exp(t.c), xs, len, row, KeepAux ? aux[j][0] : nullptr,
                            KeepAux ? aux[j][1] : nullptr);
            return;
          }
          const __m256d ec = _mm256_set1_pd(__builtin_exp(t.c)), zero = _mm256_setzero_pd();
          const __m256d nan = _mm256_set1_pd(__builtin_nan(""));
          for (std::size_t i = 0; i < len; i += kLanes) {
            const __m256d xp = cheb_x(cl, _mm256_loadu_pd(xs + i));
            const __m256d f = cheb_sum<Order>(cl, xp, tk);
            if constexpr (KeepAux) _mm256_store_pd(aux[j][0] + i, xp), _mm256_store_pd(aux[j][1] + i, f);
            _mm256_store_pd(row + i, _mm256_blendv_pd(nan, _mm256_mul_pd(f, ec), _mm256_cmp_pd(f, zero, _CMP_GT_OQ)));
          }
        } else {
          for (std::size_t i = 0; i < len; i += kLanes) {
            const __m256d xp = cheb_x(cl, _mm256_loadu_pd(xs + i));
            const __m256d f = cheb_sum<Order>(cl, xp, tk);
            if constexpr (KeepAux) _mm256_store_pd(aux[j][0] + i, xp), _mm256_store_pd(aux[j][1] + i, f);
            _mm256_store_pd(row + i, _mm256_add_pd(log4(f), c));
          }
        }
      });
    } else if (t.shape == kMixDcb) {
      const DcbLanes dl = dcb_lanes(t);
      for (std::size_t i = 0; i < len; i += kLanes) {
        const DcbEvent ev = dcb_event(dl, _mm256_loadu_pd(xs + i));
        const __m256d lg_core = _mm256_mul_pd(_mm256_mul_pd(ev.z, m_half), ev.z);
        const __m256d ln_u = log4(ev.u);
        if constexpr (KeepAux) _mm256_store_pd(aux[j][0] + i, ln_u);
        const __m256d lg_tail = _mm256_blendv_pd(_mm256_sub_pd(dl.ln_a_h, _mm256_mul_pd(dl.n_h, ln_u)),
                                                 _mm256_sub_pd(dl.ln_a_l, _mm256_mul_pd(dl.n_l, ln_u)), ev.lo);
        const __m256d lg = _mm256_blendv_pd(lg_core, lg_tail, _mm256_or_pd(ev.lo, ev.hi));
        _mm256_store_pd(row + i, out(_mm256_add_pd(lg, c)));
      }
    } else if (t.shape == kMixArgus) {
      const ArgusLanes al = argus_lanes(t);
      const __m256d minus_inf = _mm256_set1_pd(-__builtin_inf());
      for (std::size_t i = 0; i < len; i += kLanes) {
        const ArgusEvent ev = argus_event(al, _mm256_loadu_pd(xs + i));
        if constexpr (KeepAux) {
          _mm256_store_pd(aux[j][0] + i, _mm256_and_pd(ev.inside, ev.t));
          _mm256_store_pd(aux[j][1] + i, ev.ln_t);
        }
        if constexpr (Linear) {
          // x exp(ac t + ap ln t + c), 0 outside the support.
          const __m256d val = _mm256_add_pd(_mm256_mul_pd(al.ac, ev.t), _mm256_mul_pd(al.ap, ev.ln_t));
          _mm256_store_pd(row + i,
                          _mm256_and_pd(ev.inside, _mm256_mul_pd(ev.x_in, exp4<false>(_mm256_add_pd(val, c)))));
        } else {
          const __m256d val = _mm256_add_pd(_mm256_mul_pd(al.ac, ev.t),
                                            _mm256_add_pd(_mm256_mul_pd(al.ap, ev.ln_t), log4(ev.x_in)));
          _mm256_store_pd(row + i, _mm256_blendv_pd(minus_inf, _mm256_add_pd(val, c), ev.inside));
        }
      }
    } else if (t.shape == kMixVoigt) {
      const VoigtLanes vl = voigt_lanes(t);
      const __m256d ec = _mm256_set1_pd(__builtin_exp(t.c));
      for (std::size_t i = 0; i < len; i += kLanes) {
        const VoigtEvent ev = voigt_event(vl, _mm256_loadu_pd(xs + i));
        if constexpr (KeepAux) {
          _mm256_store_pd(aux[j][0] + i, ev.g);
          _mm256_store_pd(aux[j][1] + i, ev.q);
        }
        if constexpr (Linear) {
          _mm256_store_pd(row + i, _mm256_mul_pd(ev.v, ec));
        } else {
          _mm256_store_pd(row + i, _mm256_add_pd(log4(ev.v), c));
        }
      }
    } else {
      const __m256d mu = _mm256_set1_pd(t.mu), inv = _mm256_set1_pd(t.inv), bb = _mm256_set1_pd(t.b);
      const __m256d neg_alpha = _mm256_set1_pd(-t.alpha), pw = _mm256_set1_pd(t.n), ln_a = _mm256_set1_pd(t.ln_a);
      for (std::size_t i = 0; i < len; i += kLanes) {
        const __m256d z = _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(xs + i), mu), inv);
        const __m256d core = _mm256_cmp_pd(z, neg_alpha, _CMP_GT_OQ);
        const __m256d lg_core = _mm256_mul_pd(_mm256_mul_pd(z, m_half), z);
        const __m256d ln_u = log4(_mm256_sub_pd(bb, z));
        if constexpr (KeepAux) _mm256_store_pd(aux[j][0] + i, ln_u);
        const __m256d lg_tail = _mm256_sub_pd(ln_a, _mm256_mul_pd(pw, ln_u));
        _mm256_store_pd(row + i, out(_mm256_add_pd(_mm256_blendv_pd(lg_tail, lg_core, core), c)));
      }
    }
  }
  if constexpr (Linear) {
    if (k == 1) {
      // One term: s = e_1, and its share 1 exactly.
      const __m256d one = _mm256_set1_pd(1.0);
      for (std::size_t i = 0; i < len; i += kLanes) {
        _mm256_store_pd(total_e + i, _mm256_load_pd(rows[0] + i));
        if constexpr (KeepE) _mm256_store_pd(rows[0] + i, one);
      }
      return;
    }
    return;  // s of several terms: added by the callers, in their loops over it
  }
  if (k == 1) {
    // One term: m = l and e = exp(0) = 1 exactly, without the exponential.
    const __m256d one = _mm256_set1_pd(1.0);
    for (std::size_t i = 0; i < len; i += kLanes) {
      _mm256_store_pd(top + i, _mm256_load_pd(rows[0] + i));
      _mm256_store_pd(total_e + i, one);
      if constexpr (KeepE) _mm256_store_pd(rows[0] + i, one);
    }
    return;
  }
  for (std::size_t i = 0; i < len; i += kLanes) {
    __m256d m = _mm256_load_pd(rows[0] + i);
    for (std::size_t j = 1; j < k; ++j) m = _mm256_max_pd(m, _mm256_load_pd(rows[j] + i));
    _mm256_store_pd(top + i, m);
  }
  // s term by term, one exponential per step of the inner loop, so that the steps of
  // neighbouring events overlap; the terms are added in term order.
  for (std::size_t j = 0; j < k; ++j) {
    double* row = rows[j];
#pragma GCC unroll 2
    for (std::size_t i = 0; i < len; i += kLanes) {
      // l_j - m <= 0: e_j in (0, 1], or 0 below the normal range.
      const __m256d e = exp4<false>(_mm256_or_pd(_mm256_sub_pd(_mm256_load_pd(row + i), _mm256_load_pd(top + i)),
                                                 neg_zero));
      if constexpr (KeepE) _mm256_store_pd(row + i, e);
      _mm256_store_pd(total_e + i, j == 0 ? e : _mm256_add_pd(_mm256_load_pd(total_e + i), e));
    }
  }
}

// Whether every s of a run in the linear form lies in [2^-960, 2^1000], so that the shares
// e_j / s and ln s are as exact as in the log form: an e_j taken as 0 below 2^-1022 then has
// a share below 2^-62 (x < 10 times that for ARGUS), under the rounding of the others.
// in_linear_range gives the lanes' masks, and_all_lanes their conjunction.
inline __m256d in_linear_range(__m256d s) {
  return _mm256_and_pd(_mm256_cmp_pd(s, _mm256_set1_pd(0x1p-960), _CMP_GE_OQ),
                       _mm256_cmp_pd(s, _mm256_set1_pd(0x1p1000), _CMP_LE_OQ));
}
inline __m256d all_lanes() { return _mm256_castsi256_pd(_mm256_set1_epi64x(-1)); }
inline bool and_all_lanes(__m256d ok) { return _mm256_movemask_pd(ok) == 0xF; }
inline bool linear_run_ok(const double* total_e, std::size_t len) {
  __m256d ok = all_lanes();
  for (std::size_t i = 0; i < len; i += kLanes) ok = _mm256_and_pd(ok, in_linear_range(_mm256_load_pd(total_e + i)));
  return and_all_lanes(ok);
}

// The linear form's s of k > 1 terms at four events from their rows, added in term order.
template <std::size_t Run>
inline __m256d row_sum(const double (*rows)[Run], std::size_t k, std::size_t i) {
  __m256d s = _mm256_load_pd(rows[0] + i);
  for (std::size_t j = 1; j < k; ++j) s = _mm256_add_pd(s, _mm256_load_pd(rows[j] + i));
  return s;
}
// 1 / s of the run's events into inv_s, and whether every s lies in the linear form's range.
template <std::size_t Run>
inline bool linear_inverse_ok(const double (*rows)[Run], std::size_t k, double* inv_s, std::size_t len) {
  const __m256d one = _mm256_set1_pd(1.0);
  __m256d ok = all_lanes();
  for (std::size_t i = 0; i < len; i += kLanes) {
    const __m256d s = row_sum(rows, k, i);
    ok = _mm256_and_pd(ok, in_linear_range(s));
    _mm256_store_pd(inv_s + i, _mm256_div_pd(one, s));
  }
  return and_all_lanes(ok);
}

// A positive normal s as m 2^e: its mantissa m in [1, 2) and e (exact, as a double).
inline void split_binary(__m256d s, __m256d& mantissa, __m256d& exponent) {
  const __m256i bits = _mm256_castpd_si256(s);
  const __m256i fraction = _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL), one = _mm256_set1_epi64x(0x3FF0000000000000LL);
  const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL);  // 2^52: its low bits take the biased exponent
  mantissa = _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, fraction), one));
  exponent = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(bits, 52), magic)),
                           _mm256_set1_pd(0x1p52 + 1023.0));
}

// The mixture pass per run of kMixtureRun events, in phases over buffers: each term's log
// into its row; the maximum over the terms; e_j = exp(l_j - m) over the row (kept for the
// shares), s and the sums of m and ln s; then, for the gradient, each term's shares w e_j / s
// against its own derivatives. Runs of more than one term, or of a Chebyshev or Voigtian
// term alone, go the linear way first (e_j =
// exp(l_j), m = 0; unweighted, ln s from the product of the mantissas of s and the sum of
// their binary exponents) and are redone in the log form where s leaves its range.
template <bool Weighted, bool Grad>
void fold_mixture(const MixtureTerm* terms, std::size_t k, const double* x, const double* w, std::size_t n,
                  double* total, double* sums, bool wide) {
  const __m256d one = _mm256_set1_pd(1.0);
  // Cache-line aligned: the AVX-512 rows store 64 bytes at a time.
  alignas(64) double rows[kMaxMixture][kMixtureRun];
  alignas(32) double top[kMixtureRun];
  alignas(32) double total_e[kMixtureRun];  // s
  alignas(32) double scale[kMixtureRun];  // w / s
  alignas(64) double aux[Grad ? kMaxMixture : 1][2][kMixtureRun];
  __m256d tot_m = _mm256_setzero_pd(), tot_l = _mm256_setzero_pd(), tot_x = _mm256_setzero_pd();
  __m256d acc[kMaxMixture][kMixtureSums];
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t q = 0; q < kMixtureSums; ++q) acc[j][q] = _mm256_setzero_pd();
  const bool try_linear = linear_first(terms, k);
  for (std::size_t start = 0; start < n; start += kMixtureRun) {
    const std::size_t len = n - start < kMixtureRun ? n - start : kMixtureRun;
    const double* xs = x + start;
    const double* ws = Weighted ? w + start : nullptr;
    bool linear = false, summed = false;
    __m256d prod = one;
    if (try_linear) {
      term_exps<Grad, Grad, kMixtureRun, true>(terms, k, xs, len, rows, aux, top, total_e, wide);
      if (k > 1) {
        // Several terms: s in term order, its range, its logarithm's parts and w / s in one
        // loop, whose sums are kept only if every s of the run is in range (the exponents'
        // sum is exact in any order; the weighted sum restarts from where it stood).
        __m256d ok = all_lanes();
        __m256d run_l = tot_l, run_x = _mm256_setzero_pd(), run_prod = one;
        for (std::size_t i = 0; i < len; i += kLanes) {
          const __m256d s = row_sum(rows, k, i);
          ok = _mm256_and_pd(ok, in_linear_range(s));
          if constexpr (Weighted) {
            const __m256d wv = _mm256_loadu_pd(ws + i);
            run_l = _mm256_add_pd(run_l, _mm256_mul_pd(wv, log4(s)));
            if constexpr (Grad) _mm256_store_pd(scale + i, _mm256_div_pd(wv, s));
          } else {
            __m256d mantissa, exponent;
            split_binary(s, mantissa, exponent);
            run_prod = _mm256_mul_pd(run_prod, mantissa);
            run_x = _mm256_add_pd(run_x, exponent);
            if constexpr (Grad) _mm256_store_pd(scale + i, _mm256_div_pd(one, s));
          }
        }
        linear = summed = and_all_lanes(ok);
        if (summed) {
          if constexpr (Weighted) {
            tot_l = run_l;
          } else {
            prod = run_prod;
            tot_x = _mm256_add_pd(tot_x, run_x);
          }
        }
      } else {
        linear = linear_run_ok(total_e, len);
      }
    }
    if (!linear) term_exps<Grad, Grad, kMixtureRun>(terms, k, xs, len, rows, aux, top, total_e, wide);
    // One term: its share is 1 exactly, and w / s = w without the division (in the log
    // form s = 1).
    auto sum_logs = [&]<bool Divide, bool Linear>() {
      for (std::size_t i = 0; i < len; i += kLanes) {
        const __m256d s = _mm256_load_pd(total_e + i);
        if constexpr (Weighted) {
          const __m256d wv = _mm256_loadu_pd(ws + i);
          if constexpr (!Linear) tot_m = _mm256_add_pd(tot_m, _mm256_mul_pd(wv, _mm256_load_pd(top + i)));
          tot_l = _mm256_add_pd(tot_l, _mm256_mul_pd(wv, log4(s)));
          if constexpr (Grad) _mm256_store_pd(scale + i, Divide ? _mm256_div_pd(wv, s) : wv);
        } else {
          if constexpr (Linear) {
            __m256d mantissa, exponent;
            split_binary(s, mantissa, exponent);
            prod = _mm256_mul_pd(prod, mantissa);
            tot_x = _mm256_add_pd(tot_x, exponent);
          } else {
            tot_m = _mm256_add_pd(tot_m, _mm256_load_pd(top + i));
            prod = _mm256_mul_pd(prod, s);
          }
          if constexpr (Grad) _mm256_store_pd(scale + i, Divide ? _mm256_div_pd(one, s) : one);
        }
      }
    };
    if (summed) {
      // done in the loop above
    } else if (linear) {
      sum_logs.template operator()<false, true>();
    } else if (k > 1) {
      sum_logs.template operator()<true, false>();
    } else {
      sum_logs.template operator()<false, false>();
    }
    if constexpr (!Weighted) tot_l = _mm256_add_pd(tot_l, log4(prod));
    if constexpr (Grad) {
      for (std::size_t j = 0; j < k; ++j) {
        const MixtureTerm& t = terms[j];
        const double* row = rows[j];
        __m256d* a = acc[j];
        if (t.shape == kMixExp) {
          __m256d s0 = a[0], s1 = a[1];
          for (std::size_t i = 0; i < len; i += kLanes) {
            const __m256d r = _mm256_mul_pd(_mm256_load_pd(row + i), _mm256_load_pd(scale + i));
            s0 = _mm256_add_pd(s0, r);
            s1 = _mm256_add_pd(s1, _mm256_mul_pd(r, _mm256_loadu_pd(xs + i)));
          }
          a[0] = s0, a[1] = s1;
        } else if (t.shape == kMixGauss) {
          const __m256d mu = _mm256_set1_pd(t.mu), inv = _mm256_set1_pd(t.inv);
          __m256d s0 = a[0], s1 = a[1], s2 = a[2];
          for (std::size_t i = 0; i < len; i += kLanes) {
            const __m256d r = _mm256_mul_pd(_mm256_load_pd(row + i), _mm256_load_pd(scale + i));
            const __m256d z = _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(xs + i), mu), inv);
            const __m256d rz = _mm256_mul_pd(r, z);
            s0 = _mm256_add_pd(s0, r);
            s1 = _mm256_add_pd(s1, rz);
            s2 = _mm256_add_pd(s2, _mm256_mul_pd(rz, z));
          }
          a[0] = s0, a[1] = s1, a[2] = s2;
        } else if (t.shape == kMixCheb) {
          // r / f: in the linear form of several terms the row is f e^c, so r / f = e^c w / s
          // without a division.
          const ChebLanes cl = cheb_lanes(t);
          const __m256d ec = _mm256_set1_pd(__builtin_exp(t.c));
          auto fold_cheb = [&]<std::size_t Order, bool ByScale>() {
            __m256d tk[kMaxChebOrder];
            __m256d sq[1 + Order];
            for (std::size_t q = 0; q <= Order; ++q) sq[q] = a[q];
            for (std::size_t i = 0; i < len; i += kLanes) {
              const __m256d sc = _mm256_load_pd(scale + i);
              const __m256d r = _mm256_mul_pd(_mm256_load_pd(row + i), sc);
              cheb_sum<Order>(cl, _mm256_load_pd(aux[j][0] + i), tk);
              const __m256d rf = ByScale ? _mm256_mul_pd(ec, sc) : _mm256_div_pd(r, _mm256_load_pd(aux[j][1] + i));
              sq[0] = _mm256_add_pd(sq[0], r);
#pragma GCC unroll 4
              for (std::size_t q = 0; q < Order; ++q) sq[q + 1] = _mm256_add_pd(sq[q + 1], _mm256_mul_pd(rf, tk[q]));
            }
            for (std::size_t q = 0; q <= Order; ++q) a[q] = sq[q];
          };
          const bool by_scale = linear && k > 1;
          with_cheb_order(t.order, [&]<std::size_t Order>() {
            by_scale ? fold_cheb.template operator()<Order, true>() : fold_cheb.template operator()<Order, false>();
          });
        } else if (t.shape == kMixDcb) {
          const DcbLanes dl = dcb_lanes(t);
          const __m256d na_l = _mm256_set1_pd(t.n_over_a), c1_l = _mm256_set1_pd(t.ln_noa1);
          const __m256d ac_l = _mm256_set1_pd(t.dga_core), at_l = _mm256_set1_pd(t.dga_tail);
          const __m256d na_h = _mm256_set1_pd(t.high.n_over_a), c1_h = _mm256_set1_pd(t.high.ln_noa1);
          const __m256d ac_h = _mm256_set1_pd(t.high.dga_core), at_h = _mm256_set1_pd(t.high.dga_tail);
          const __m256d neg_zero = _mm256_set1_pd(-0.0);
          __m256d sq[kMixtureSums];
          for (std::size_t q = 0; q < kMixtureSums; ++q) sq[q] = a[q];
          for (std::size_t i = 0; i < len; i += kLanes) {
            const __m256d r = _mm256_mul_pd(_mm256_load_pd(row + i), _mm256_load_pd(scale + i));
            const DcbEvent ev = dcb_event(dl, _mm256_loadu_pd(xs + i));
            const __m256d inv_u = _mm256_div_pd(one, ev.u);
            const __m256d ln_u = _mm256_load_pd(aux[j][0] + i);
            // The slope of -ln g in z: -n_l / u, n_h / u, or z in the core.
            __m256d sl = _mm256_blendv_pd(ev.z, _mm256_mul_pd(dl.n_h, inv_u), ev.hi);
            sl = _mm256_blendv_pd(sl, _mm256_xor_pd(_mm256_mul_pd(dl.n_l, inv_u), neg_zero), ev.lo);
            const __m256d gm = _mm256_mul_pd(sl, dl.inv);
            const __m256d gs = _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(ev.z, sl), dl.inv), dl.inv);
            const __m256d ga_l = _mm256_and_pd(ev.lo, _mm256_add_pd(ac_l, _mm256_mul_pd(at_l, inv_u)));
            const __m256d gn_l = _mm256_and_pd(ev.lo, _mm256_sub_pd(_mm256_sub_pd(c1_l, ln_u), _mm256_mul_pd(na_l, inv_u)));
            const __m256d ga_h = _mm256_and_pd(ev.hi, _mm256_add_pd(ac_h, _mm256_mul_pd(at_h, inv_u)));
            const __m256d gn_h = _mm256_and_pd(ev.hi, _mm256_sub_pd(_mm256_sub_pd(c1_h, ln_u), _mm256_mul_pd(na_h, inv_u)));
            sq[0] = _mm256_add_pd(sq[0], r);
            sq[1] = _mm256_add_pd(sq[1], _mm256_mul_pd(r, gm));
            sq[2] = _mm256_add_pd(sq[2], _mm256_mul_pd(r, gs));
            sq[3] = _mm256_add_pd(sq[3], _mm256_mul_pd(r, ga_l));
            sq[4] = _mm256_add_pd(sq[4], _mm256_mul_pd(r, gn_l));
            sq[5] = _mm256_add_pd(sq[5], _mm256_mul_pd(r, ga_h));
            sq[6] = _mm256_add_pd(sq[6], _mm256_mul_pd(r, gn_h));
          }
          for (std::size_t q = 0; q < kMixtureSums; ++q) a[q] = sq[q];
        } else if (t.shape == kMixArgus) {
          const double* t_in = aux[j][0];
          const double* ln_t = aux[j][1];
          __m256d s0 = a[0], s1 = a[1], s2 = a[2];
          for (std::size_t i = 0; i < len; i += kLanes) {
            const __m256d r = _mm256_mul_pd(_mm256_load_pd(row + i), _mm256_load_pd(scale + i));
            s0 = _mm256_add_pd(s0, r);
            s1 = _mm256_add_pd(s1, _mm256_mul_pd(r, _mm256_load_pd(t_in + i)));
            s2 = _mm256_add_pd(s2, _mm256_mul_pd(r, _mm256_load_pd(ln_t + i)));
          }
          a[0] = s0, a[1] = s1, a[2] = s2;
        } else if (t.shape == kMixVoigt) {
          const VoigtLanes vl = voigt_lanes(t);
          const __m256d vif = _mm256_set1_pd(t.vif), two = _mm256_set1_pd(2.0);
          __m256d s0 = a[0], s1 = a[1], s2 = a[2], s3 = a[3];
          for (std::size_t i = 0; i < len; i += kLanes) {
            const __m256d r = _mm256_mul_pd(_mm256_load_pd(row + i), _mm256_load_pd(scale + i));
            const VoigtEvent ev = voigt_kept(vl, _mm256_loadu_pd(xs + i), aux[j], i);
            const __m256d rv = _mm256_div_pd(r, ev.v);
            const __m256d gw = _mm256_mul_pd(vl.one_m_eta, ev.g), lw = _mm256_mul_pd(vl.eta, ev.l);
            const __m256d by_mu =
                _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(gw, vl.is2), _mm256_mul_pd(lw, _mm256_mul_pd(two, ev.q))), ev.d);
            const __m256d by_f = _mm256_mul_pd(
                _mm256_add_pd(_mm256_mul_pd(gw, _mm256_sub_pd(_mm256_mul_pd(ev.dd, vl.is2), one)),
                              _mm256_mul_pd(lw, _mm256_mul_pd(_mm256_sub_pd(ev.dd, vl.vg2), ev.q))),
                vif);
            s0 = _mm256_add_pd(s0, r);
            s1 = _mm256_add_pd(s1, _mm256_mul_pd(rv, by_mu));
            s2 = _mm256_add_pd(s2, _mm256_mul_pd(rv, by_f));
            s3 = _mm256_add_pd(s3, _mm256_mul_pd(rv, _mm256_sub_pd(ev.l, ev.g)));
          }
          a[0] = s0, a[1] = s1, a[2] = s2, a[3] = s3;
        } else {
          const __m256d mu = _mm256_set1_pd(t.mu), inv = _mm256_set1_pd(t.inv), bb = _mm256_set1_pd(t.b);
          const __m256d neg_alpha = _mm256_set1_pd(-t.alpha);
          const CbLaneConsts cbc{inv,
                                 bb,
                                 _mm256_set1_pd(t.n),
                                 _mm256_set1_pd(t.n_over_a),
                                 _mm256_set1_pd(t.ln_noa1),
                                 _mm256_set1_pd(t.dga_core),
                                 _mm256_set1_pd(t.dga_tail)};
          const double* ln_u = aux[j][0];
          __m256d s0 = a[0], s1 = a[1], s2 = a[2], s3 = a[3], s4 = a[4];
          for (std::size_t i = 0; i < len; i += kLanes) {
            const __m256d r = _mm256_mul_pd(_mm256_load_pd(row + i), _mm256_load_pd(scale + i));
            const __m256d z = _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(xs + i), mu), inv);
            const __m256d core = _mm256_cmp_pd(z, neg_alpha, _CMP_GT_OQ);
            const CbLaneDerivs g = cb_derivs(cbc, z, core, _mm256_load_pd(ln_u + i));
            s0 = _mm256_add_pd(s0, r);
            s1 = _mm256_add_pd(s1, _mm256_mul_pd(r, g.gm));
            s2 = _mm256_add_pd(s2, _mm256_mul_pd(r, g.gs));
            s3 = _mm256_add_pd(s3, _mm256_mul_pd(r, g.ga));
            s4 = _mm256_add_pd(s4, _mm256_mul_pd(r, g.gn));
          }
          a[0] = s0, a[1] = s1, a[2] = s2, a[3] = s3, a[4] = s4;
        }
      }
    }
  }
  // ln 2 in two parts, the first with 32 trailing zero bits: its products with the exact
  // sums of exponents (|sum| < 2^32) are exact.
  const double exponents = lane_sum(tot_x);
  *total += lane_sum(_mm256_add_pd(tot_m, tot_l)) +
            (exponents * 0x1.62e42p-1 + exponents * 0x1.fdf473de6af28p-22);
  if constexpr (Grad) {
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t q = 0; q < kMixtureSums; ++q) sums[j * kMixtureSums + q] += lane_sum(acc[j][q]);
  }
}

// Adds left[r][i] right[c][i] over the run's events to acc[r][c] for R left rows and C right
// rows, each left row loaded once for all its columns and each right row once for all its
// left rows; the R * C chains overlap.
template <std::size_t R, std::size_t C>
inline void pair_tile(const double* const* left, const double* const* right, std::size_t len, __m256d* acc) {
  __m256d a[R][C];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (std::size_t c = 0; c < C; ++c) a[r][c] = acc[r * C + c];
  for (std::size_t i = 0; i < len; i += kLanes) {
    __m256d l[R];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) l[r] = _mm256_load_pd(left[r] + i);
#pragma GCC unroll 8
    for (std::size_t c = 0; c < C; ++c) {
      const __m256d rc = _mm256_load_pd(right[c] + i);
#pragma GCC unroll 8
      for (std::size_t r = 0; r < R; ++r) a[r][c] = _mm256_fmadd_pd(l[r], rc, a[r][c]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (std::size_t c = 0; c < C; ++c) acc[r * C + c] = a[r][c];
}

// The widest tiles: two rows of six columns or one row of eight keep their chains and the
// rows they load within the sixteen vector registers.
inline constexpr std::size_t kTileCols2 = 6, kTileCols1 = 8;

template <std::size_t R, std::size_t C>
inline void run_tile(const PairTile& t, std::size_t len) {
  __m256d acc[R * C];
  for (std::size_t e = 0; e < R * C; ++e) acc[e] = t.out[e] ? _mm256_load_pd(t.out[e]) : _mm256_setzero_pd();
  pair_tile<R, C>(t.left, t.right, len, acc);
  for (std::size_t e = 0; e < R * C; ++e)
    if (t.out[e]) _mm256_store_pd(t.out[e], acc[e]);
}

// The tiles' loops by [rows - 1][cols - 1].
using TileRun = void (*)(const PairTile&, std::size_t);
constexpr TileRun kTileRuns[2][kTileCols1] = {
    {run_tile<1, 1>, run_tile<1, 2>, run_tile<1, 3>, run_tile<1, 4>, run_tile<1, 5>, run_tile<1, 6>, run_tile<1, 7>,
     run_tile<1, 8>},
    {run_tile<2, 1>, run_tile<2, 2>, run_tile<2, 3>, run_tile<2, 4>, run_tile<2, 5>, run_tile<2, 6>, nullptr, nullptr}};

// The Hessian pass per run of kHessianRun events, in phases over buffers as the mixture
// pass: the terms' logs, their maximum, e_j = exp(l_j - m) and s; then per term the rows
// G = r u and D = u - G of its block (and w G when weighted) with its sums; then one loop
// per pair of local indices.
template <bool Weighted>
void fold_hessian(const MixtureTerm* terms, const HessianScores* scores, std::size_t k, const double* x,
                  const double* w, std::size_t n, double* v, bool wide) {
  const __m256d one = _mm256_set1_pd(1.0), neg_zero = _mm256_set1_pd(-0.0);
  constexpr std::size_t kRun = kHessianRun;
  constexpr std::size_t kSums = kMaxHessianTermSums;
  alignas(64) double rows[kMaxMixture][kRun];  // aligned as in the mixture pass
  alignas(32) double top[kRun];
  alignas(32) double total_e[kRun];
  alignas(64) double aux[kMaxMixture][2][kRun];
  alignas(32) double g[kMaxHessianLocal][kRun];
  alignas(32) double d[kMaxHessianLocal][kRun];
  alignas(32) double wg[Weighted ? kMaxHessianLocal : 1][kRun];
  std::size_t block[kMaxHessianLocal];
  std::size_t n_local = 0;
  std::size_t n_sums[kMaxMixture];
  for (std::size_t j = 0; j < k; ++j) {
    const int shape = terms[j].shape;
    const std::size_t ns = shape == kMixGauss     ? 2
                           : shape == kMixExp     ? 1
                           : shape == kMixCb      ? 4
                           : shape == kMixDcb     ? 6
                           : shape == kMixArgus   ? 2
                           : shape == kMixVoigt   ? 3
                                                  : terms[j].order;
    for (std::size_t q = 0; q <= ns; ++q) block[n_local + q] = j;
    n_local += 1 + ns;
    n_sums[j] = shape == kMixGauss || shape == kMixExp ? 3
                : shape == kMixArgus                   ? 1
                : shape == kMixVoigt                   ? 9
                                                       : 1 + ns * (ns + 1) / 2;
  }
  const std::size_t n_pairs = n_local * (n_local + 1) / 2;
  __m256d pair_acc[kMaxHessianLocal * (kMaxHessianLocal + 1) / 2];
  __m256d term_acc[kMaxMixture][kSums];
  for (std::size_t q = 0; q < n_pairs; ++q) pair_acc[q] = _mm256_setzero_pd();
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t q = 0; q < kSums; ++q) term_acc[j][q] = _mm256_setzero_pd();
  // The pair sums' tiles, the same for every run. The right row of a pair (p, c) depends
  // only on whether c is in p's block (D_c) or not (G_c), so rows of one block share their
  // right rows: two rows p, p + 1 of a block go together against the columns c >= p (the
  // chain of (p + 1, p) is dropped), a row left alone against its own; the columns six at a
  // time for two rows (four while more than six are left), eight for one. A pair across
  // blocks adds G_p G_c, and its sum is negated when it is read out, which is the running
  // sum of -G_p G_c to the last bit (rounding is symmetric in sign). The AVX-512 tiles, whose
  // registers hold two columns' chains, take up to four rows of a block against up to ten
  // columns, so that each loop has chains enough to overlap.
  PairTile tiles[kMaxHessianLocal * (kMaxHessianLocal + 1) / 8 + kMaxHessianLocal];  // at most width / 4 + 1 per row
  std::size_t n_tiles = 0;
  {
    std::size_t row_at[kMaxHessianLocal];  // the place of the pair (p, p)
    for (std::size_t p = 0, q = 0; p < n_local; q += n_local - p, ++p) row_at[p] = q;
    for (std::size_t p = 0; p < n_local;) {
      std::size_t rows = 1;
      while (rows < (wide ? kMaxTileRows : 2) && p + rows < n_local && block[p + rows] == block[p]) ++rows;
      const std::size_t widest = wide ? kMaxTileCols : rows == 2 ? kTileCols2 : kTileCols1;
      const std::size_t step = wide ? kMaxTileCols : rows == 2 ? 4 : kTileCols1;
      for (std::size_t c0 = p; c0 < n_local;) {
        const std::size_t left_cols = n_local - c0;
        const std::size_t cols = left_cols <= widest ? left_cols : step;
        PairTile& t = tiles[n_tiles++];
        t.rows = rows, t.cols = cols;
        for (std::size_t r = 0; r < rows; ++r) t.left[r] = Weighted ? wg[p + r] : g[p + r];
        for (std::size_t c = 0; c < cols; ++c) {
          const std::size_t col = c0 + c;
          t.right[c] = block[col] == block[p] ? d[col] : g[col];
          for (std::size_t r = 0; r < rows; ++r)
            t.out[r * cols + c] =
                col >= p + r ? reinterpret_cast<double*>(pair_acc + row_at[p + r] + (col - p - r)) : nullptr;
        }
        c0 += cols;
      }
      p += rows;
    }
  }
  const bool try_linear = linear_first(terms, k);
  for (std::size_t start = 0; start < n; start += kRun) {
    const std::size_t len = n - start < kRun ? n - start : kRun;
    const double* xs = x + start;
    const double* ws = Weighted ? w + start : nullptr;
    bool linear = false, inverted = false;
    if (try_linear) {
      term_exps<true, true, kHessianRun, true>(terms, k, xs, len, rows, aux, top, total_e, wide);
      if (k > 1) {
        // Several terms: s in term order, its range and 1 / s in one loop.
        linear = inverted = wide ? inverse_sums_avx512(rows[0], kRun, k, total_e, len)
                                 : linear_inverse_ok(rows, k, total_e, len);
      } else {
        linear = linear_run_ok(total_e, len);
      }
    }
    if (!linear) term_exps<true, true, kHessianRun>(terms, k, xs, len, rows, aux, top, total_e, wide);
    // 1 / s, or 1 for one term (whose row then holds its share, 1).
    if (!inverted) {
      for (std::size_t i = 0; i < len; i += kLanes)
        _mm256_store_pd(total_e + i, k == 1 ? one : _mm256_div_pd(one, _mm256_load_pd(total_e + i)));
    }
    std::size_t o = 0;
    for (std::size_t j = 0; j < k; ++j) {
      const MixtureTerm& t = terms[j];
      const HessianScores& sc = scores[j];
      const double* row = rows[j];
      const __m256d inv_nu = _mm256_set1_pd(sc.inv_nu), d1 = _mm256_set1_pd(sc.d[0]);
      __m256d* ta = term_acc[j];
      // The block's rows from the event's scores u[0 .. size) (u[0] = 1 / nu) and share r.
      auto put = [&](std::size_t i, __m256d r, const __m256d* u, std::size_t size) {
#pragma GCC unroll 8
        for (std::size_t q = 0; q < size; ++q) {
          const __m256d gq = _mm256_mul_pd(r, u[q]);
          _mm256_store_pd(g[o + q] + i, gq);
          _mm256_store_pd(d[o + q] + i, _mm256_sub_pd(u[q], gq));
          if constexpr (Weighted) _mm256_store_pd(wg[o + q] + i, _mm256_mul_pd(_mm256_loadu_pd(ws + i), gq));
        }
      };
      if (t.shape == kMixExp) {
        __m256d s0 = ta[0];
        for (std::size_t i = 0; i < len; i += kLanes) {
          const __m256d r = _mm256_mul_pd(_mm256_load_pd(row + i), _mm256_load_pd(total_e + i));
          const __m256d wr = Weighted ? _mm256_mul_pd(_mm256_loadu_pd(ws + i), r) : r;
          const __m256d u[2] = {inv_nu, _mm256_sub_pd(_mm256_loadu_pd(xs + i), d1)};
          put(i, r, u, 2);
          s0 = _mm256_add_pd(s0, wr);
        }
        ta[0] = s0;
        o += 2;
      } else if (t.shape == kMixGauss) {
        const __m256d mu = _mm256_set1_pd(t.mu), inv = _mm256_set1_pd(t.inv), d2 = _mm256_set1_pd(sc.d[1]);
        __m256d s0 = ta[0], s1 = ta[1], s2 = ta[2];
        for (std::size_t i = 0; i < len; i += kLanes) {
          const __m256d r = _mm256_mul_pd(_mm256_load_pd(row + i), _mm256_load_pd(total_e + i));
          const __m256d wr = Weighted ? _mm256_mul_pd(_mm256_loadu_pd(ws + i), r) : r;
          const __m256d z = _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(xs + i), mu), inv);
          const __m256d u[3] = {inv_nu, _mm256_sub_pd(_mm256_mul_pd(z, inv), d1),
                                _mm256_sub_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(z, z), one), inv), d2)};
          put(i, r, u, 3);
          const __m256d wrz = _mm256_mul_pd(wr, z);
          s0 = _mm256_add_pd(s0, wr);
          s1 = _mm256_add_pd(s1, wrz);
          s2 = _mm256_add_pd(s2, _mm256_mul_pd(wrz, z));
        }
        ta[0] = s0, ta[1] = s1, ta[2] = s2;
        o += 3;
      } else if (t.shape == kMixCheb) {
        // ln f: scores T_k / f, second derivatives -(T_k / f)(T_l / f).
        const ChebLanes cl = cheb_lanes(t);
        with_cheb_order(t.order, [&]<std::size_t Order>() {
          constexpr std::size_t kSecond = 1 + Order * (Order + 1) / 2;
          __m256d dn[kMaxChebOrder], sums[kSecond];
          for (std::size_t q = 0; q < Order; ++q) dn[q] = _mm256_set1_pd(sc.d[q]);
          for (std::size_t e = 0; e < kSecond; ++e) sums[e] = ta[e];
          __m256d tk[kMaxChebOrder];
          for (std::size_t i = 0; i < len; i += kLanes) {
            const __m256d r = _mm256_mul_pd(_mm256_load_pd(row + i), _mm256_load_pd(total_e + i));
            const __m256d wr = Weighted ? _mm256_mul_pd(_mm256_loadu_pd(ws + i), r) : r;
            cheb_sum<Order>(cl, _mm256_load_pd(aux[j][0] + i), tk);
            const __m256d inv_f = _mm256_div_pd(one, _mm256_load_pd(aux[j][1] + i));
            __m256d u[1 + Order];
            u[0] = inv_nu;
#pragma GCC unroll 4
            for (std::size_t q = 0; q < Order; ++q) {
              tk[q] = _mm256_mul_pd(tk[q], inv_f);
              u[q + 1] = _mm256_sub_pd(tk[q], dn[q]);
            }
            put(i, r, u, 1 + Order);
            sums[0] = _mm256_add_pd(sums[0], wr);
            std::size_t e = 1;
#pragma GCC unroll 4
            for (std::size_t p = 0; p < Order; ++p) {
              const __m256d wt = _mm256_mul_pd(wr, tk[p]);
#pragma GCC unroll 4
              for (std::size_t c = p; c < Order; ++c, ++e) sums[e] = _mm256_fnmadd_pd(wt, tk[c], sums[e]);
            }
          }
          for (std::size_t e = 0; e < kSecond; ++e) ta[e] = sums[e];
        });
        o += 1 + t.order;
      } else if (t.shape == kMixArgus) {
        // ln f is linear in (c, p): scores t and ln t (0 outside the support, where r = 0),
        // kept by the first phase.
        const __m256d d2 = _mm256_set1_pd(sc.d[1]);
        __m256d s0 = ta[0];
        for (std::size_t i = 0; i < len; i += kLanes) {
          const __m256d r = _mm256_mul_pd(_mm256_load_pd(row + i), _mm256_load_pd(total_e + i));
          const __m256d wr = Weighted ? _mm256_mul_pd(_mm256_loadu_pd(ws + i), r) : r;
          const __m256d u[3] = {inv_nu, _mm256_sub_pd(_mm256_load_pd(aux[j][0] + i), d1),
                                _mm256_sub_pd(_mm256_load_pd(aux[j][1] + i), d2)};
          put(i, r, u, 3);
          s0 = _mm256_add_pd(s0, wr);
        }
        ta[0] = s0;
        o += 3;
      } else if (t.shape == kMixVoigt) {
        // The scores and second derivatives of ln V by (mu, f, eta), as voigt_event in hessian.cpp.
        const VoigtLanes vl = voigt_lanes(t);
        const __m256d vif = _mm256_set1_pd(t.vif), vif2 = _mm256_set1_pd(t.vif * t.vif);
        const __m256d two = _mm256_set1_pd(2.0), three = _mm256_set1_pd(3.0), four = _mm256_set1_pd(4.0);
        const __m256d five = _mm256_set1_pd(5.0);
        const __m256d dn[3] = {d1, _mm256_set1_pd(sc.d[1]), _mm256_set1_pd(sc.d[2])};
        for (std::size_t i = 0; i < len; i += kLanes) {
          const __m256d r = _mm256_mul_pd(_mm256_load_pd(row + i), _mm256_load_pd(total_e + i));
          const __m256d wr = Weighted ? _mm256_mul_pd(_mm256_loadu_pd(ws + i), r) : r;
          const VoigtEvent ev = voigt_kept(vl, _mm256_loadu_pd(xs + i), aux[j], i);
          const __m256d iv = _mm256_div_pd(one, ev.v);
          const __m256d ga = _mm256_mul_pd(vl.one_m_eta, ev.g), lb = _mm256_mul_pd(vl.eta, ev.l), q = ev.q;
          const __m256d y = _mm256_mul_pd(ev.dd, vl.is2), k = _mm256_mul_pd(_mm256_sub_pd(ev.dd, vl.vg2), q);
          const __m256d y1 = _mm256_sub_pd(y, one), dq = _mm256_mul_pd(ev.d, q);
          const __m256d s_mu =
              _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(ga, vl.is2), _mm256_mul_pd(lb, _mm256_mul_pd(two, q))), ev.d);
          const __m256d s_f = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(ga, y1), _mm256_mul_pd(lb, k)), vif);
          const __m256d s_eta = _mm256_sub_pd(ev.l, ev.g);
          const __m256d v_mm = _mm256_add_pd(
              _mm256_mul_pd(_mm256_mul_pd(ga, y1), vl.is2),
              _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(two, lb), q),
                            _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(four, ev.dd), q), one)));
          const __m256d v_mf = _mm256_mul_pd(
              _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(ga, _mm256_mul_pd(ev.d, vl.is2)), _mm256_sub_pd(y, three)),
                            _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(two, lb), _mm256_mul_pd(dq, q)),
                                          _mm256_sub_pd(ev.dd, _mm256_mul_pd(three, vl.vg2)))),
              vif);
          const __m256d v_me =
              _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(two, ev.l), dq), _mm256_mul_pd(_mm256_mul_pd(ev.g, ev.d), vl.is2));
          const __m256d v_ff = _mm256_mul_pd(
              _mm256_add_pd(
                  _mm256_mul_pd(ga, _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(y, five), y), two)),
                  _mm256_mul_pd(lb, _mm256_sub_pd(_mm256_mul_pd(_mm256_sub_pd(k, one), k),
                                                  _mm256_mul_pd(_mm256_mul_pd(four, vl.vg2), _mm256_mul_pd(dq, dq))))),
              vif2);
          const __m256d v_fe = _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(ev.l, k), _mm256_mul_pd(ev.g, y1)), vif);
          const __m256d sc3[3] = {_mm256_mul_pd(s_mu, iv), _mm256_mul_pd(s_f, iv), _mm256_mul_pd(s_eta, iv)};
          const __m256d u[4] = {inv_nu, _mm256_sub_pd(sc3[0], dn[0]), _mm256_sub_pd(sc3[1], dn[1]),
                                _mm256_sub_pd(sc3[2], dn[2])};
          put(i, r, u, 4);
          const __m256d v2[6] = {v_mm, v_mf, v_me, v_ff, v_fe, _mm256_setzero_pd()};
          ta[0] = _mm256_add_pd(ta[0], wr);
          for (std::size_t a = 0, e = 0; a < 3; ++a)
            for (std::size_t b = a; b < 3; ++b, ++e)
              ta[1 + e] = _mm256_fmadd_pd(wr, _mm256_sub_pd(_mm256_mul_pd(v2[e], iv), _mm256_mul_pd(sc3[a], sc3[b])),
                                          ta[1 + e]);
          ta[7] = _mm256_fmadd_pd(wr, sc3[1], ta[7]);
          ta[8] = _mm256_fmadd_pd(wr, sc3[2], ta[8]);
        }
        o += 4;
      } else if (t.shape == kMixDcb) {
        // The double Crystal Ball (see crystal_ball_event in hessian.cpp): each lane takes the
        // constants of the tail it is in; the second derivatives of the tail parameters go to
        // (alpha_l, n_l) or (alpha_h, n_h), their cross pairs stay 0.
        const DcbLanes dl = dcb_lanes(t);
        const __m256d inv2 = _mm256_set1_pd(t.inv * t.inv);
        struct TailLanes {
          __m256d n, noa, c1, ac, at, aa0, aa1, aa2, an0, an1, an2, nn0, nn1, nn2;
        };
        const auto tail_lanes = [](const TailTerm& tl) {
          const double al = tl.alpha, nn = tl.n, pp = tl.dga_tail / nn;
          return TailLanes{_mm256_set1_pd(nn),
                           _mm256_set1_pd(tl.n_over_a),
                           _mm256_set1_pd(tl.ln_noa1),
                           _mm256_set1_pd(tl.dga_core),
                           _mm256_set1_pd(tl.dga_tail),
                           _mm256_set1_pd(nn / (al * al) - 1.0),
                           _mm256_set1_pd(2.0 * nn * nn / (al * al * al)),
                           _mm256_set1_pd(nn * pp * pp),
                           _mm256_set1_pd(-1.0 / al),
                           _mm256_set1_pd(2.0 * nn / (al * al) + 1.0),
                           _mm256_set1_pd(tl.dga_tail / al),
                           _mm256_set1_pd(1.0 / nn),
                           _mm256_set1_pd(2.0 / al),
                           _mm256_set1_pd(nn / (al * al))};
        };
        const TailLanes lo = tail_lanes({t.alpha, t.n, t.ln_a, t.b, t.n_over_a, t.ln_noa1, t.dga_core, t.dga_tail});
        const TailLanes hi = tail_lanes(t.high);
        __m256d dn[6];
        for (std::size_t q = 0; q < 6; ++q) dn[q] = _mm256_set1_pd(sc.d[q]);
        for (std::size_t i = 0; i < len; i += kLanes) {
          const __m256d r = _mm256_mul_pd(_mm256_load_pd(row + i), _mm256_load_pd(total_e + i));
          const __m256d wr = Weighted ? _mm256_mul_pd(_mm256_loadu_pd(ws + i), r) : r;
          const DcbEvent ev = dcb_event(dl, _mm256_loadu_pd(xs + i));
          const __m256d z = ev.z, tail = _mm256_or_pd(ev.lo, ev.hi);
          auto pick = [&](__m256d a, __m256d b) { return _mm256_blendv_pd(b, a, ev.lo); };  // low: a, else b
          const __m256d n = pick(lo.n, hi.n), noa = pick(lo.noa, hi.noa), at = pick(lo.at, hi.at);
          const __m256d iu = _mm256_div_pd(one, ev.u), iu2 = _mm256_mul_pd(iu, iu);
          const __m256d ln_u = _mm256_load_pd(aux[j][0] + i);
          // -1 in the high tail: its z' = -z.
          const __m256d sign = _mm256_blendv_pd(one, _mm256_set1_pd(-1.0), ev.hi);
          const __m256d hz = _mm256_blendv_pd(_mm256_xor_pd(z, neg_zero), _mm256_mul_pd(sign, _mm256_mul_pd(n, iu)), tail);
          const __m256d hzz = _mm256_blendv_pd(_mm256_set1_pd(-1.0), _mm256_mul_pd(n, iu2), tail);
          const __m256d hza = _mm256_and_pd(tail, _mm256_mul_pd(sign, _mm256_mul_pd(at, iu2)));
          const __m256d hzn = _mm256_and_pd(tail, _mm256_mul_pd(sign, _mm256_sub_pd(iu, _mm256_mul_pd(noa, iu2))));
          const __m256d haa = _mm256_add_pd(_mm256_sub_pd(pick(lo.aa0, hi.aa0), _mm256_mul_pd(pick(lo.aa1, hi.aa1), iu)),
                                            _mm256_mul_pd(pick(lo.aa2, hi.aa2), iu2));
          const __m256d han = _mm256_sub_pd(_mm256_add_pd(pick(lo.an0, hi.an0), _mm256_mul_pd(pick(lo.an1, hi.an1), iu)),
                                            _mm256_mul_pd(pick(lo.an2, hi.an2), iu2));
          const __m256d hnn = _mm256_add_pd(_mm256_sub_pd(pick(lo.nn0, hi.nn0), _mm256_mul_pd(pick(lo.nn1, hi.nn1), iu)),
                                            _mm256_mul_pd(pick(lo.nn2, hi.nn2), iu2));
          const __m256d ha = _mm256_add_pd(pick(lo.ac, hi.ac), _mm256_mul_pd(at, iu));
          const __m256d hn = _mm256_sub_pd(_mm256_sub_pd(pick(lo.c1, hi.c1), ln_u), _mm256_mul_pd(noa, iu));
          const __m256d g_mu = _mm256_xor_pd(_mm256_mul_pd(hz, dl.inv), neg_zero);
          const __m256d g_s = _mm256_sub_pd(_mm256_xor_pd(_mm256_mul_pd(_mm256_mul_pd(z, hz), dl.inv), neg_zero), dl.inv);
          const __m256d u[7] = {inv_nu,
                                _mm256_sub_pd(g_mu, dn[0]),
                                _mm256_sub_pd(g_s, dn[1]),
                                _mm256_sub_pd(_mm256_and_pd(ev.lo, ha), dn[2]),
                                _mm256_sub_pd(_mm256_and_pd(ev.lo, hn), dn[3]),
                                _mm256_sub_pd(_mm256_and_pd(ev.hi, ha), dn[4]),
                                _mm256_sub_pd(_mm256_and_pd(ev.hi, hn), dn[5])};
          put(i, r, u, 7);
          const __m256d hzz_z = _mm256_mul_pd(hzz, z);
          const __m256d mm = _mm256_mul_pd(hzz, inv2);
          const __m256d ms = _mm256_mul_pd(_mm256_add_pd(hzz_z, hz), inv2);
          const __m256d ss =
              _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(hzz_z, _mm256_add_pd(hz, hz)), z), one), inv2);
          const __m256d ma = _mm256_xor_pd(_mm256_mul_pd(hza, dl.inv), neg_zero);
          const __m256d mn = _mm256_xor_pd(_mm256_mul_pd(hzn, dl.inv), neg_zero);
          const __m256d sa = _mm256_mul_pd(z, ma), sn = _mm256_mul_pd(z, mn);
          ta[0] = _mm256_add_pd(ta[0], wr);
          ta[1] = _mm256_fmadd_pd(wr, mm, ta[1]);
          ta[2] = _mm256_fmadd_pd(wr, ms, ta[2]);
          ta[7] = _mm256_fmadd_pd(wr, ss, ta[7]);
          // The pairs of (mu, sigma) with a tail's (alpha, n) and the tail's own, at their
          // places for the low tail (alpha_l, n_l: 2, 3) and the high one (4, 5).
          const __m256d tail_pairs[7] = {ma, mn, sa, sn, haa, han, hnn};
          constexpr std::size_t kLow[7] = {3, 4, 8, 9, 12, 13, 16}, kHigh[7] = {5, 6, 10, 11, 19, 20, 21};
          const __m256d wlo = _mm256_and_pd(ev.lo, wr), whi = _mm256_and_pd(ev.hi, wr);
          for (std::size_t e = 0; e < 7; ++e) {
            ta[kLow[e]] = _mm256_fmadd_pd(wlo, tail_pairs[e], ta[kLow[e]]);
            ta[kHigh[e]] = _mm256_fmadd_pd(whi, tail_pairs[e], ta[kHigh[e]]);
          }
        }
        o += 7;
      } else {
        // The Crystal Ball (see crystal_ball_event in hessian.cpp): h and its derivatives in the tail,
        // h = -z^2 / 2 in the core; the chain rule to mu and sigma.
        const __m256d mu = _mm256_set1_pd(t.mu), inv = _mm256_set1_pd(t.inv), bb = _mm256_set1_pd(t.b);
        const __m256d neg_alpha = _mm256_set1_pd(-t.alpha), pw = _mm256_set1_pd(t.n);
        const double al = t.alpha, nn = t.n, pp = t.dga_tail / nn;
        const __m256d inv2 = _mm256_set1_pd(t.inv * t.inv);
        const __m256d dga_tail = _mm256_set1_pd(t.dga_tail), noa = _mm256_set1_pd(t.n_over_a);
        const __m256d aa0 = _mm256_set1_pd(nn / (al * al) - 1.0), aa1 = _mm256_set1_pd(2.0 * nn * nn / (al * al * al));
        const __m256d aa2 = _mm256_set1_pd(nn * pp * pp);
        const __m256d an0 = _mm256_set1_pd(-1.0 / al), an1 = _mm256_set1_pd(2.0 * nn / (al * al) + 1.0);
        const __m256d an2 = _mm256_set1_pd(t.dga_tail / al);
        const __m256d nn0 = _mm256_set1_pd(1.0 / nn), nn1 = _mm256_set1_pd(2.0 / al), nn2 = _mm256_set1_pd(nn / (al * al));
        const CbLaneConsts cbc{inv,
                               bb,
                               pw,
                               noa,
                               _mm256_set1_pd(t.ln_noa1),
                               _mm256_set1_pd(t.dga_core),
                               dga_tail};
        const __m256d dn[4] = {d1, _mm256_set1_pd(sc.d[1]), _mm256_set1_pd(sc.d[2]), _mm256_set1_pd(sc.d[3])};
        for (std::size_t i = 0; i < len; i += kLanes) {
          const __m256d r = _mm256_mul_pd(_mm256_load_pd(row + i), _mm256_load_pd(total_e + i));
          const __m256d wr = Weighted ? _mm256_mul_pd(_mm256_loadu_pd(ws + i), r) : r;
          const __m256d z = _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(xs + i), mu), inv);
          const __m256d core = _mm256_cmp_pd(z, neg_alpha, _CMP_GT_OQ);
          const __m256d uu = _mm256_sub_pd(bb, z);
          const CbLaneDerivs gd = cb_derivs(cbc, z, core, _mm256_load_pd(aux[j][0] + i));
          const __m256d u[5] = {inv_nu, _mm256_sub_pd(gd.gm, dn[0]), _mm256_sub_pd(gd.gs, dn[1]),
                                _mm256_sub_pd(gd.ga, dn[2]), _mm256_sub_pd(gd.gn, dn[3])};
          put(i, r, u, 5);
          const __m256d iu = _mm256_div_pd(one, uu), iu2 = _mm256_mul_pd(iu, iu);
          const __m256d hz = _mm256_blendv_pd(_mm256_mul_pd(pw, iu), _mm256_xor_pd(z, neg_zero), core);
          const __m256d hzz = _mm256_blendv_pd(_mm256_mul_pd(pw, iu2), _mm256_set1_pd(-1.0), core);
          const __m256d hza = _mm256_andnot_pd(core, _mm256_mul_pd(dga_tail, iu2));
          const __m256d hzn = _mm256_andnot_pd(core, _mm256_sub_pd(iu, _mm256_mul_pd(noa, iu2)));
          const __m256d haa = _mm256_andnot_pd(
              core, _mm256_add_pd(_mm256_sub_pd(aa0, _mm256_mul_pd(aa1, iu)), _mm256_mul_pd(aa2, iu2)));
          const __m256d han = _mm256_andnot_pd(
              core, _mm256_sub_pd(_mm256_add_pd(an0, _mm256_mul_pd(an1, iu)), _mm256_mul_pd(an2, iu2)));
          const __m256d hnn = _mm256_andnot_pd(
              core, _mm256_add_pd(_mm256_sub_pd(nn0, _mm256_mul_pd(nn1, iu)), _mm256_mul_pd(nn2, iu2)));
          const __m256d hzz_z = _mm256_mul_pd(hzz, z);
          const __m256d sec[10] = {
              _mm256_mul_pd(hzz, inv2),
              _mm256_mul_pd(_mm256_add_pd(hzz_z, hz), inv2),
              _mm256_xor_pd(_mm256_mul_pd(hza, inv), neg_zero),
              _mm256_xor_pd(_mm256_mul_pd(hzn, inv), neg_zero),
              _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(hzz_z, _mm256_add_pd(hz, hz)), z), one), inv2),
              _mm256_xor_pd(_mm256_mul_pd(_mm256_mul_pd(z, hza), inv), neg_zero),
              _mm256_xor_pd(_mm256_mul_pd(_mm256_mul_pd(z, hzn), inv), neg_zero),
              haa,
              han,
              hnn};
          ta[0] = _mm256_add_pd(ta[0], wr);
          for (std::size_t e = 0; e < 10; ++e) ta[1 + e] = _mm256_fmadd_pd(wr, sec[e], ta[1 + e]);
        }
        o += 5;
      }
    }
    for (std::size_t e = 0; e < n_tiles; ++e) {
      if (wide) {
        pair_tile_avx512(tiles[e], len);
      } else {
        kTileRuns[tiles[e].rows - 1][tiles[e].cols - 1](tiles[e], len);
      }
    }
  }
  std::size_t q = 0;
  for (std::size_t p = 0; p < n_local; ++p)
    for (std::size_t c = p; c < n_local; ++c, ++q) {
      const double sum = lane_sum(pair_acc[q]);
      v[q] += block[c] == block[p] ? sum : -sum;
    }
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t q = 0; q < n_sums[j]; ++q) v[n_pairs + scores[j].sums_at + q] += lane_sum(term_acc[j][q]);
}

}  // namespace

void mixture_avx2(const MixtureTerm* terms, std::size_t k, const double* x, const double* w, std::size_t n, bool grad,
                  double* total, double* sums, bool wide) noexcept {
  if (w) {
    grad ? fold_mixture<true, true>(terms, k, x, w, n, total, sums, wide)
         : fold_mixture<true, false>(terms, k, x, w, n, total, sums, wide);
  } else {
    grad ? fold_mixture<false, true>(terms, k, x, w, n, total, sums, wide)
         : fold_mixture<false, false>(terms, k, x, w, n, total, sums, wide);
  }
}

void mixture_hessian_avx2(const MixtureTerm* terms, const HessianScores* scores, std::size_t k, const double* x,
                          const double* w, std::size_t n, double* v, bool wide) noexcept {
  w ? fold_hessian<true>(terms, scores, k, x, w, n, v, wide) : fold_hessian<false>(terms, scores, k, x, w, n, v, wide);
}

void log_avx2(const double* x, double* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i + kLanes <= n; i += kLanes) _mm256_storeu_pd(out + i, log4(_mm256_loadu_pd(x + i)));
}

void exp_avx2(const double* x, double* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i + kLanes <= n; i += kLanes) _mm256_storeu_pd(out + i, exp4(_mm256_loadu_pd(x + i)));
}

GaussExpSums gauss_exp_avx2(const GaussExpConsts& k, const double* x, const double* w, std::size_t n,
                            bool grad) noexcept {
  if (w) return grad ? fold<true, true>(k, x, w, n) : fold<true, false>(k, x, w, n);
  return grad ? fold<false, true>(k, x, w, n) : fold<false, false>(k, x, w, n);
}

CbExpSums cb_exp_avx2(const CbExpConsts& k, const double* x, const double* w, std::size_t n, bool grad) noexcept {
  if (w) return grad ? fold_cb<true, true>(k, x, w, n) : fold_cb<true, false>(k, x, w, n);
  return grad ? fold_cb<false, true>(k, x, w, n) : fold_cb<false, false>(k, x, w, n);
}

}  // namespace kr::unbinned::model::lanes

#else  // other processors take the one-event path; these are never called there

namespace kr::unbinned::model::lanes {
void log_avx2(const double*, double*, std::size_t) noexcept {}
void exp_avx2(const double*, double*, std::size_t) noexcept {}
GaussExpSums gauss_exp_avx2(const GaussExpConsts&, const double*, const double*, std::size_t, bool) noexcept {
  return {};
}
CbExpSums cb_exp_avx2(const CbExpConsts&, const double*, const double*, std::size_t, bool) noexcept { return {}; }
void mixture_avx2(const MixtureTerm*, std::size_t, const double*, const double*, std::size_t, bool, double*,
                  double*, bool) noexcept {}
void mixture_hessian_avx2(const MixtureTerm*, const HessianScores*, std::size_t, const double*, const double*,
                          std::size_t, double*, bool) noexcept {}
}  // namespace kr::unbinned::model::lanes

#endif
