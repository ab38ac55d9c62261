#pragma once
// The event passes of the Gaussian + exponential and Crystal Ball + exponential kernels,
// four events at a time in AVX2 registers, with an inlined vector exponential and
// logarithm (each below 1 ulp, see exp_avx2 and log_avx2). The passes live in their own
// translation unit compiled for AVX2 and FMA; callers check that the processor has both
// first. This header stays free of library headers, so no inline code of a shared header is
// ever compiled for AVX2.
//
// Per event, with both yields > 0: l_g = (z * -0.5) * z + c_g, l_e = lambda * x + c_e,
// z = (x - mu) * inv, m = max(l_g, l_e), e = exp(-|l_g - l_e|) and
//   lse = m + ln(1 + e),   r_max = 1 / (1 + e),   r_min = e * r_max
// (r: the processes' shares of the event, the larger term getting r_max). Unweighted
// events fold ln(1 + e) as one product per lane, 1 <= 1 + e <= 2, whose logarithm is
// taken once per 256 events of the lane (the product stays below 2^256).

#include <cstddef>

namespace kr::unbinned::model::lanes {

struct GaussExpConsts {
  double mu;
  double inv;  // 1 / sigma
  double lambda;
  double c_g;  // ln nu_g - ln N_g - ln sqrt(2 pi)
  double c_e;  // ln nu_e - ln Z_e
};

// Running sums of a run of events: total = sum w lse; g, gz, gzz = sums of w r_g, w r_g z,
// w r_g z^2; e, ex = sums of w r_e, w r_e x.
// Plain aggregates without inline members: nothing of this header is emitted by the AVX2
// translation unit.
struct GaussExpSums {
  double total;
  double g, gz, gzz;
  double e, ex;
};

// The Crystal Ball + exponential pass: ln g = (z * -0.5) * z in the core (z > -alpha),
// ln_a - n ln(B - z) in the tail; l_c = ln g + c_c, the rest as in the Gaussian pass.
struct CbExpConsts {
  double mu, inv, lambda;
  double alpha, n, ln_a, b;  // b: the tail's B = n / alpha - alpha
  double c_c;                // ln nu_c - ln N_c
  double c_e;
  double n_over_a;           // n / alpha
  double ln_noa1;            // ln(n / alpha) + 1
  double dga_core;           // -(n / alpha + alpha)
  double dga_tail;           // n (n / alpha^2 + 1)
};

// total = sum w lse; c = sum w r_c; cm, cs, ca, cn = sums of w r_c times the event's
// derivatives of ln g - ln sigma by mu, sigma, alpha, n; e, ex as in GaussExpSums.
struct CbExpSums {
  double total;
  double c, cm, cs, ca, cn;
  double e, ex;
};

inline constexpr std::size_t kLanes = 4;

// The mixture pass: any sum of up to kMaxMixture Gaussian, exponential, Crystal Ball,
// Chebyshev, double Crystal Ball, ARGUS and Voigtian terms on one observable. Per event l_j
// is the term's log (as in the passes above, with c_j = ln nu_j - ln N_j), m = max_j l_j,
// e_j = exp(l_j - m), s = sum_j e_j,
//   lse = m + ln s,   r_j = e_j / s.
// Unweighted events fold ln s as one product per lane over runs of kMixtureRun events
// (64 factors per lane, each in [1, kMaxMixture], so the product stays below 2^256).
inline constexpr int kMixGauss = 0;
inline constexpr int kMixExp = 1;
inline constexpr int kMixCb = 2;
inline constexpr int kMixCheb = 3;
inline constexpr int kMixDcb = 4;
inline constexpr int kMixArgus = 5;
inline constexpr int kMixVoigt = 6;
inline constexpr std::size_t kMaxChebOrder = 4;
inline constexpr std::size_t kMaxMixture = 16;
inline constexpr std::size_t kMixtureRun = 256;
inline constexpr std::size_t kMixtureSums = 7;

// A power-law tail's constants: ln A, B, and those of its per-event derivatives by alpha
// and n, n / alpha, ln(n / alpha) + 1, -(n / alpha + alpha) and n (n / alpha^2 + 1).
struct TailTerm {
  double alpha, n, ln_a, b;
  double n_over_a, ln_noa1, dga_core, dga_tail;
};

struct MixtureTerm {
  int shape;                 // one of kMixGauss .. kMixVoigt
  double mu, inv;            // Gaussian, Crystal Balls and (mu only) Voigtian
  double lambda;             // exponential
  double c;                  // ln nu - ln N (the Gaussian's ln sqrt(2 pi) in N)
  double alpha, n, ln_a, b;  // Crystal Ball (the double's low tail), and the constants of its derivatives:
  double n_over_a, ln_noa1, dga_core, dga_tail;
  TailTerm high;             // the double Crystal Ball's high tail, ln g = ln A - n ln(B + z) for z > alpha
  // Chebyshev series: x' = (2x - span_sum) / span_width clamped to [-1, 1],
  // f = 1 + sum_k cheb[k - 1] T_k(x') for k = 1 .. order (order <= kMaxChebOrder), and the
  // term's log ln f + c.
  double span_sum, span_width;
  std::size_t order;
  double cheb[kMaxChebOrder];
  // ARGUS: ln f = ac t + (ap ln t + ln x), t = 1 - (x / m0)^2, -inf unless x > 0 and t > 0.
  double ac, ap, m0;
  // Voigtian: with d = x - mu, G = vg exp(-d^2 vis2 / 2), L = vl / (vg2 + d^2) and
  // V = (1 - veta) G + veta L, the term's log ln V + c; vif = 1 / f for its scores.
  double vis2, vg, vl, vg2, veta, vif;
};

// The linear form's rows e^l of a Gaussian or exponential term a (l its log term) and, unless
// b is null, of a second such term b, over the events [0, n), n a multiple of kLanes: eight
// events at a time in AVX-512 registers, each lane in the four-lane pass's operations, so
// the rows hold the same bits. Callers check that the processor has AVX-512 first.
void exp_rows_avx512(const MixtureTerm& a, const MixtureTerm* b, const double* x, std::size_t n, double* row_a,
                     double* row_b) noexcept;
// The linear form's row f e^c (NaN where f <= 0) of a Chebyshev term, ec = e^c, over the
// events [0, n) as exp_rows_avx512, with x' and f into xp_out and f_out unless they are null.
void cheb_row_avx512(const MixtureTerm& t, double ec, const double* x, std::size_t n, double* row, double* xp_out,
                     double* f_out) noexcept;
// 1 / s of the linear form's s = rows[0][i] + ... + rows[k - 1][i] (row j at rows + j *
// stride, added in term order) into inv_s for the events [0, n), and whether every s lies
// in [2^-960, 2^1000]: the four-lane pass's values, eight events at a time.
bool inverse_sums_avx512(const double* rows, std::size_t stride, std::size_t k, double* inv_s, std::size_t n) noexcept;
// The eight-lane e^x (as exp_avx2 without results below the normal range) for x[0, n), n a
// multiple of 8, for tests.
void exp_avx512(const double* x, double* out, std::size_t n) noexcept;

// Adds the events [0, n), n a multiple of kLanes, of a mixture of k <= kMaxMixture terms to
// *total (sum w lse) and, with `grad`, to sums[j * kMixtureSums + q], the sums of w r_j
// times: Gaussian (1, z, z^2); exponential (1, x); Crystal Ball (1 and the event's
// derivatives of ln g - ln sigma by mu, sigma, alpha, n, as in CbExpSums); Chebyshev (1 and
// T_k(x') / f for k = 1 .. order); double Crystal Ball (1 and the derivatives by mu, sigma,
// alpha_l, n_l, alpha_h, n_h); ARGUS (1, t, ln t, 0 where the term is -inf); Voigtian (1 and
// d ln V by mu, f and eta). Lane sums are
// added as (lane 1 + lane 0) + (lane 3 + lane 2). Every term must be finite for the sums
// to be right; callers check and redo a non-finite run the exact way. With `wide` (the
// processor has AVX-512) the linear form's Gaussian and exponential rows come from
// exp_rows_avx512: the same sums.
void mixture_avx2(const MixtureTerm* terms, std::size_t k, const double* x, const double* w, std::size_t n, bool grad,
                  double* total, double* sums, bool wide) noexcept;

// The Hessian pass of a mixture (hessian.cpp), its log terms as in the mixture pass. Each
// term has a block of local parameters (nu, then its shape parameters) and scores u: 1 / nu,
// then z inv - d[0] and (z^2 - 1) inv - d[1] (Gaussian), x - d[0] (exponential), the Crystal
// Ball's derivatives less d[0 .. 4) or T_k / f - d[k - 1] (Chebyshev); r is the term's share
// of the event, G = r u per block. Sums added to v: first, for the local indices p <= c in
// row order, sum w G_p (u_c - G_c) when p and c are in one block and -sum w G_p G_c
// otherwise; then from v[n_pairs + sums_at] per term the sums of w r, w r z, w r z^2
// (Gaussian; z = 0 for the exponential) or of w r and w r times the event's second
// derivatives of ln g - ln sigma (Crystal Balls) or of ln f (Chebyshev) for its shape pairs
// p <= c in row order, w r alone (ARGUS, scores t - d[0] and ln t - d[1]), or w r, w r times
// the six second derivatives of ln V by (mu, f, eta) and w r times its scores by f and eta
// (Voigtian, scores d ln V - d[0 .. 3)). Lane sums are added as in the other passes. At most
// kMaxHessianLocal local parameters.
inline constexpr std::size_t kMaxShapeParams = 6;
struct HessianScores {
  double d[kMaxShapeParams];
  double inv_nu;
  std::size_t sums_at;
};
inline constexpr std::size_t kMaxHessianLocal = 3 * kMaxMixture;
inline constexpr std::size_t kMaxHessianTermSums = 22;
inline constexpr std::size_t kHessianRun = 128;
// `wide` as in mixture_avx2.
void mixture_hessian_avx2(const MixtureTerm* terms, const HessianScores* scores, std::size_t k, const double* x,
                          const double* w, std::size_t n, double* v, bool wide) noexcept;

// One tile of the Hessian pass's pair sums: `rows` left rows against `cols` right rows (the
// four-lane pass: at most 8 for one row, 6 for two, and two rows at most; the AVX-512 pass:
// up to kMaxTileRows against kMaxTileCols); out[r * cols + c] the four lane sums the chain
// of (r, c) adds to, null for the chains of pairs below the diagonal, which a tile of
// several rows computes and drops.
inline constexpr std::size_t kMaxTileRows = 4, kMaxTileCols = 10;
struct PairTile {
  std::size_t rows, cols;
  const double* left[kMaxTileRows];
  const double* right[kMaxTileCols];
  double* out[kMaxTileRows * kMaxTileCols];
};
// Adds left[r][i] right[c][i] over i in [0, len) to the tile's lane sums, event i to lane
// i mod 4 in event order, each chain a fused multiply-add per event as in the four-lane
// pass (so the same bits), two columns' chains per 512-bit register. Callers check that the
// processor has AVX-512 first.
void pair_tile_avx512(const PairTile& tile, std::size_t len) noexcept;

// e^x and ln x for x[0, n), n a multiple of kLanes: the passes' exponential and logarithm,
// for the product pass and for tests (out may be x). ln x is defined for positive, finite,
// normal x only.
void exp_avx2(const double* x, double* out, std::size_t n) noexcept;
void log_avx2(const double* x, double* out, std::size_t n) noexcept;

// Folds events [0, n), n a multiple of kLanes, into four lane sums
// and returns them added as (lane 1 + lane 0) + (lane 3 + lane 2). `w` may be null (all 1);
// the gradient sums stay 0 unless `grad`. Every term must be finite for the sums to be
// right; callers check the sums and redo a non-finite run the exact way.
GaussExpSums gauss_exp_avx2(const GaussExpConsts& k, const double* x, const double* w, std::size_t n,
                            bool grad) noexcept;
// The same for the Crystal Ball pass.
CbExpSums cb_exp_avx2(const CbExpConsts& k, const double* x, const double* w, std::size_t n, bool grad) noexcept;

}  // namespace kr::unbinned::model::lanes
