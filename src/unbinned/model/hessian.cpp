// The closed-form Hessian of the NLL for channels whose processes are any of the one-observable
// shapes of the mixture pass (Gaussian, exponential, Crystal Ball, double Crystal Ball,
// ARGUS, Voigtian, Chebyshev series of order <= 4) with yields linear in the parameters (a
// parameter, a fixed count or a fixed count times a parameter): one pass over the events
// instead of a gradient per coordinate and side.
//
// Per event, with a_j = ln nu_j + ln p_j(x), r_j = nu_j p_j / sum_k nu_k p_k (the process's
// share of the event), u_j = d a_j (by nu_j and the process's shape parameters, one block
// per process) and G = sum_j r_j u_j over the blocks, the Hessian of ln sum_j nu_j p_j is
//   sum_j r_j (u_j u_j^T + d^2 a_j) - G G^T.
// The events' part is folded as sum w G_a (u_b [a, b in one block] - G_b); the second
// derivatives d^2 a_j are the event's (folded as sums of w r_j times them) less those of
// ln N_j (times the sum of w r_j). For the Gaussian they are polynomials in the event's z
// of degree <= 2 (constants for the exponential), folded as the sums of w r_j, w r_j z,
// w r_j z^2; ARGUS's ln f is linear in its parameters. The Voigtian's block is in (mu, f,
// eta), carried to (sigma, gamma) by the derivatives of f and eta, whose own curvature
// adds the block's scores times it. The four-event vector pass does the same where AVX2 is
// present. Chunks as in the other passes, so the matrix does not depend on the number of
// threads.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/try.hpp"
#include "unbinned/model/event_passes.hpp"
#include "unbinned/model/fused_lanes.hpp"
#include "unbinned/model/unbinned_model.hpp"
#include "unbinned/pdf/argus.hpp"
#include "unbinned/pdf/chebyshev.hpp"
#include "unbinned/pdf/crystal_ball.hpp"
#include "unbinned/pdf/exponential.hpp"
#include "unbinned/pdf/one_dim.hpp"
#include "unbinned/pdf/voigtian.hpp"

namespace kr::unbinned::model {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kHalfLn2Pi = 0.9189385332046727;

// One process of the pass: its log term (the mixture pass's constants, c = ln nu - ln N);
// the offsets of its scores, d ln N by each shape parameter less the event's own parts
// (Gaussian: d ln Z by mu and sigma; exponential: E[x]; Crystal Balls: d ln I; Chebyshev:
// d ln I by each coefficient; ARGUS: E[t], E[ln t]; Voigtian: d ln N by mu, f, eta); and the
// second derivatives of ln N (Gaussian: mu mu, mu sigma, sigma sigma of ln Z; exponential:
// Var[x]; the others those of ln I, ln Z or ln N in the same parameters, row after row).
struct Term {
  int shape = lanes::kMixGauss;
  lanes::MixtureTerm lane{};
  std::vector<double> d;
  std::vector<double> hn;
  // Voigtian: its local parameters are mu, f and eta; the derivatives of f and eta by
  // (sigma, gamma) carry them to the parameters, and their second derivatives add the
  // scores' sums times them.
  pdf::VoigtianPdf::Widths widths{};
  pdf::VoigtianPdf::WidthCurvature curvature{};
  double nu = 0.0;
  std::size_t offset = 0;   // local index of nu; the shape parameters follow
  std::size_t sums_at = 0;  // its first sum after the pairs
};

// f(z) phi(z) for the normal density phi, 0 at an infinite z.
template <class F>
double with_phi(double z, F f) {
  if (std::isinf(z)) return 0.0;
  return f(z) * std::exp(-kHalfLn2Pi - z * 0.5 * z);
}

// The Gaussian's term, or nothing when its normalisation has no usable derivatives.
std::optional<Term> gauss_term(double a, double b, double mu, double sigma, double nu) {
  if (!(std::isfinite(mu) && std::isfinite(sigma) && sigma > 0.0)) return std::nullopt;
  const detail::GaussNorm g = detail::gauss_norm(a, b, mu, sigma, true);
  const double inv = g.inv;
  const double za = (a - mu) * inv, zb = (b - mu) * inv;
  const double mass = pdf::normal_cdf(zb) - pdf::normal_cdf(za);
  if (!(std::isfinite(mass) && mass > 0.0)) return std::nullopt;
  // Z = Phi(zb) - Phi(za); its derivatives by mu and sigma, times sigma (first) or sigma^2.
  auto diff = [&](auto f) { return with_phi(za, f) - with_phi(zb, f); };
  const double zm = diff([](double) { return 1.0; }), zs = diff([](double z) { return z; });
  const double zmm = diff([](double z) { return z; });
  const double zms = diff([](double z) { return z * z - 1.0; });
  const double zss = diff([](double z) { return (z * z - 2.0) * z; });
  const double lm = zm / mass, ls = zs / mass, inv2 = inv * inv;
  Term t;
  t.shape = lanes::kMixGauss;
  t.lane.mu = mu;
  t.lane.inv = inv;
  t.lane.c = (std::log(nu) - kHalfLn2Pi) - g.ln_n;
  t.d = {g.d_mu, g.d_sigma};
  const double h12 = (zms / mass - lm * ls) * inv2;
  t.hn = {(zmm / mass - lm * lm) * inv2, h12, h12, (zss / mass - ls * ls) * inv2};
  t.nu = nu;
  return t;
}

std::optional<Term> exp_term(double a, double b, double lambda, double nu) {
  if (!std::isfinite(lambda)) return std::nullopt;
  auto lz = pdf::exponential_logz_and_mean(lambda, a, b);
  if (!lz) return std::nullopt;
  Term t;
  t.shape = lanes::kMixExp;
  t.lane.lambda = lambda;
  t.lane.c = std::log(nu) - lz->first;
  t.d = {lz->second};
  t.hn = {pdf::exponential_variance(lambda, a, b)};
  t.nu = nu;
  return t;
}

// The Chebyshev series' term: I is linear in the coefficients, so the second derivatives
// of ln I are -(d ln I / d c_k)(d ln I / d c_l).
std::optional<Term> cheb_term(double a, double b, std::span<const double> c, double nu) {
  if (c.size() > lanes::kMaxChebOrder) return std::nullopt;
  for (double v : c)
    if (!std::isfinite(v)) return std::nullopt;
  auto norm = pdf::ChebyshevPdf::normalization_and_dlogi_dc(c, a, b);
  if (!norm) return std::nullopt;
  Term t;
  t.shape = lanes::kMixCheb;
  t.lane.span_sum = a + b;
  t.lane.span_width = b - a;
  t.lane.order = c.size();
  for (std::size_t q = 0; q < c.size(); ++q) t.lane.cheb[q] = c[q];
  t.lane.c = std::log(nu) - std::log(norm->first);
  t.d = norm->second;
  const std::size_t k = c.size();
  t.hn.assign(k * k, 0.0);
  for (std::size_t p = 0; p < k; ++p)
    for (std::size_t q = 0; q < k; ++q) t.hn[p * k + q] = -(t.d[p] * t.d[q]);
  t.nu = nu;
  return t;
}

// The Crystal Ball's term.
std::optional<Term> cb_term(double a, double b, const std::vector<double>& v, double nu) {
  for (double p : v)
    if (!std::isfinite(p)) return std::nullopt;
  auto cb = detail::cb_norm(a, b, v[0], v[1], v[2], v[3], true);
  if (!cb || !(v[1] > 0.0) || !std::isfinite(cb->ln_n) || !std::isfinite(cb->ln_a) || !std::isfinite(cb->b))
    return std::nullopt;
  auto hn = pdf::CrystalBallPdf::log_norm_hessian(a, b, v);
  if (!hn) return std::nullopt;
  Term t;
  t.shape = lanes::kMixCb;
  detail::set_cb_term(t.lane, *cb, v, nu);
  t.d = {cb->d_mu, cb->d_sigma, cb->d_alpha, cb->d_n};
  t.hn.assign(hn->begin(), hn->end());
  t.nu = nu;
  return t;
}

std::optional<Term> dcb_term(double a, double b, const std::vector<double>& v, double nu) {
  auto norm = pdf::DoubleCrystalBallPdf::log_norm(a, b, v);
  if (!norm) return std::nullopt;
  auto hn = pdf::DoubleCrystalBallPdf::log_norm_hessian(a, b, v);
  if (!hn) return std::nullopt;
  Term t;
  t.shape = lanes::kMixDcb;
  if (!detail::set_dcb_term(t.lane, *norm, v, nu)) return std::nullopt;
  if (!(std::isfinite(t.lane.ln_a) && std::isfinite(t.lane.b) && std::isfinite(t.lane.high.ln_a) &&
        std::isfinite(t.lane.high.b)))
    return std::nullopt;
  t.d.assign(norm->d.begin(), norm->d.end());
  t.hn.assign(hn->begin(), hn->end());
  t.nu = nu;
  return t;
}

// ARGUS: ln f is linear in (c, p), so only ln Z has second derivatives.
std::optional<Term> argus_term(double a, double b, const std::vector<double>& v, double nu) {
  auto norm = pdf::ArgusPdf::log_norm_and_grad(a, b, v[0], v[1]);
  if (!norm) return std::nullopt;
  auto hn = pdf::ArgusPdf::log_norm_hessian(a, b, v[0], v[1]);
  if (!hn) return std::nullopt;
  Term t;
  t.shape = lanes::kMixArgus;
  detail::set_argus_term(t.lane, v[0], v[1], b, (*norm)[0], nu);
  t.d = {(*norm)[1], (*norm)[2]};
  t.hn = {(*hn)[0], (*hn)[1], (*hn)[1], (*hn)[2]};
  t.nu = nu;
  return t;
}

// The Voigtian's term, in its local parameters (mu, f, eta).
std::optional<Term> voigt_term(double a, double b, const std::vector<double>& v, double nu) {
  for (double p : v)
    if (!std::isfinite(p)) return std::nullopt;
  if (!(v[1] > 0.0 && v[2] > 0.0)) return std::nullopt;
  Term t;
  t.shape = lanes::kMixVoigt;
  t.widths = pdf::VoigtianPdf::widths(v[1], v[2]);
  t.curvature = pdf::VoigtianPdf::width_curvature(v[1], v[2]);
  auto hn = pdf::VoigtianPdf::log_norm_hessian(a, b, v[0], t.widths);
  if (!hn) return std::nullopt;
  detail::set_voigt_term(t.lane, v[0], t.widths, hn->d.ln_n, nu);
  t.d = {hn->d.d_mu, hn->d.d_f, hn->d.d_eta};
  const double* h = hn->h;
  t.hn = {h[0], h[1], h[2], h[1], h[3], h[4], h[2], h[4], h[5]};
  t.nu = nu;
  return t;
}

// A power-law tail's second derivatives of h = ln g at an event, with u = B - z' its distance
// from the pole in the orientation z' of the low tail (z' = -z for the high one): h = ln A -
// n ln u, P = n / alpha^2 + 1,
//   h_z' = n / u, h_z'z' = n / u^2, h_z'a = n P / u^2, h_z'n = 1 / u - (n / alpha) / u^2,
//   h_aa = n / alpha^2 - 1 - 2 n^2 / (alpha^3 u) + n P^2 / u^2,
//   h_an = -1 / alpha + (2 n / alpha^2 + 1) / u - n P / (alpha u^2),
//   h_nn = 1 / n - 2 / (alpha u) + n / (alpha^2 u^2),
// and its scores h_a, h_n.
struct TailSecond {
  double hz, hzz, hza, hzn, haa, han, hnn, ha, hn;
};
TailSecond tail_second(const lanes::TailTerm& tl, double u) {
  const double iu = 1.0 / u, iu2 = iu * iu;
  const double n = tl.n, al = tl.alpha, p = tl.dga_tail / n;
  return {n * iu,
          n * iu2,
          tl.dga_tail * iu2,
          iu - tl.n_over_a * iu2,
          n / (al * al) - 1.0 - 2.0 * n * n / (al * al * al) * iu + n * p * p * iu2,
          -1.0 / al + (2.0 * n / (al * al) + 1.0) * iu - tl.dga_tail / al * iu2,
          1.0 / n - 2.0 / al * iu + n / (al * al) * iu2,
          tl.dga_core + tl.dga_tail * iu,
          tl.ln_noa1 - std::log(u) - tl.n_over_a * iu};
}

// The chain rule from h(z) of one region (derivatives in the true z) to (mu, sigma) and the
// region's tail parameters at local positions (0, 1, slot, slot + 1) of an ns x ns matrix
// (slot 0: the core, no tail); the scores by mu and sigma of ln g - ln sigma.
void chain_to_parameters(double z, double inv, double hz, double hzz, const TailSecond* tl, double sign,
                         std::size_t slot, std::size_t ns, double* score, double* second) {
  const double inv2 = inv * inv;
  auto at = [&](std::size_t r, std::size_t c) -> double& { return second[r * ns + c]; };
  score[0] = -hz * inv;
  score[1] = -(z * hz) * inv - inv;
  at(0, 0) = hzz * inv2;
  at(0, 1) = (hzz * z + hz) * inv2;
  at(1, 1) = ((hzz * z + 2.0 * hz) * z + 1.0) * inv2;
  if (!tl) return;
  const double hza = sign * tl->hza, hzn = sign * tl->hzn;
  score[slot] = tl->ha;
  score[slot + 1] = tl->hn;
  at(0, slot) = -hza * inv;
  at(0, slot + 1) = -hzn * inv;
  at(1, slot) = -(z * hza) * inv;
  at(1, slot + 1) = -(z * hzn) * inv;
  at(slot, slot) = tl->haa;
  at(slot, slot + 1) = tl->han;
  at(slot + 1, slot + 1) = tl->hnn;
}

// The per-event scores and second derivatives (upper triangle of an ns x ns matrix, ns = 4 or
// 6, zeroed by the caller) of ln g - ln sigma of a Crystal Ball (one low tail) or a double
// Crystal Ball (and a high tail) with z = (x - mu) / sigma.
void crystal_ball_event(const lanes::MixtureTerm& t, bool two_tails, double x, double* score, double* second) {
  const double z = (x - t.mu) * t.inv;
  const std::size_t ns = two_tails ? 6 : 4;
  const bool low = two_tails ? z < -t.alpha : !(z > -t.alpha);
  if (low) {
    const TailSecond tl = tail_second(detail::low_tail(t), t.b - z);
    chain_to_parameters(z, t.inv, tl.hz, tl.hzz, &tl, 1.0, 2, ns, score, second);
  } else if (two_tails && z > t.high.alpha) {
    const TailSecond tl = tail_second(t.high, t.high.b + z);
    chain_to_parameters(z, t.inv, -tl.hz, tl.hzz, &tl, -1.0, 4, ns, score, second);
  } else {
    chain_to_parameters(z, t.inv, -z, -1.0, nullptr, 1.0, 0, ns, score, second);
  }
}

// The Voigtian's scores d ln V by (mu, f, eta) and second derivatives (pairs (mu, mu), (mu, f),
// (mu, eta), (f, f), (f, eta), (eta, eta)) at an event: with d = x - mu, y = d^2 / s^2,
// q = 1 / (g^2 + d^2), k = (d^2 - g^2) q, A = (1 - eta) G and B = eta L,
//   V_mu = A d / s^2 + 2 B d q,  f V_f = A (y - 1) + B k,  V_eta = L - G,
//   V_mu,mu = A (y - 1) / s^2 + 2 B q (4 d^2 q - 1),
//   f V_mu,f = A (d / s^2) (y - 3) + 2 B d q^2 (d^2 - 3 g^2),
//   V_mu,eta = 2 L d q - G d / s^2,  f V_f,eta = L k - G (y - 1),
//   f^2 V_f,f = A (y^2 - 5 y + 2) + B (k^2 - k - 4 g^2 d^2 q^2),  V_eta,eta = 0,
// and (ln V)_ij = V_ij / V - V_i V_j / V^2.
void voigt_event(const lanes::MixtureTerm& t, double x, double* score, double* second) {
  const double d = x - t.mu, dd = d * d;
  const detail::VoigtParts p = detail::voigt_parts(t, d);
  const double iv = 1.0 / detail::voigt_value(t, p);
  const double ga = (1.0 - t.veta) * p.g, lb = t.veta * p.l, q = p.q;
  const double y = dd * t.vis2, k = (dd - t.vg2) * q;
  const double v1[3] = {(ga * t.vis2 + lb * (2.0 * q)) * d, (ga * (y - 1.0) + lb * k) * t.vif, p.l - p.g};
  const double v2[6] = {ga * (y - 1.0) * t.vis2 + 2.0 * lb * q * (4.0 * dd * q - 1.0),
                        (ga * (d * t.vis2) * (y - 3.0) + 2.0 * lb * d * q * q * (dd - 3.0 * t.vg2)) * t.vif,
                        2.0 * p.l * d * q - p.g * d * t.vis2,
                        (ga * ((y - 5.0) * y + 2.0) + lb * ((k - 1.0) * k - 4.0 * t.vg2 * dd * q * q)) * (t.vif * t.vif),
                        (p.l * k - p.g * (y - 1.0)) * t.vif,
                        0.0};
  for (std::size_t i = 0; i < 3; ++i) score[i] = v1[i] * iv;
  for (std::size_t i = 0, e = 0; i < 3; ++i)
    for (std::size_t j = i; j < 3; ++j, ++e) second[e] = v2[e] * iv - score[i] * score[j];
}

// A yield linear in the parameters: nu = factor * params[index] (`has` true) or a fixed
// count (`has` false). `linear` false for a yield of another kind.
struct LinearYield {
  bool linear = false;
  bool has = false;
  std::uint64_t index = 0;
  double factor = 0.0;
};

LinearYield linear_yield(const YieldExpr& y) {
  if (std::holds_alternative<YieldExpr::Fixed>(y.kind())) return {true, false, 0, 0.0};
  if (const auto* p = std::get_if<YieldExpr::Parameter>(&y.kind())) return {true, true, p->index, 1.0};
  if (const auto* s = std::get_if<YieldExpr::Scaled>(&y.kind())) return {true, true, s->scale_index, s->base_yield};
  return {};
}

struct Sums {
  std::vector<double> v;
  Sums& operator+=(const Sums& o) {
    for (std::size_t q = 0; q < v.size(); ++q) v[q] += o.v[q];
    return *this;
  }
};

// The number of shape parameters of a density the pass computes (0: not one of them).
std::size_t shape_count(const pdf::UnbinnedPdf& density) {
  const auto tag = density.pdf_tag();
  if (tag == "gaussian") return 2;
  if (tag == "exponential") return 1;
  if (tag == "crystal_ball") return 4;
  if (tag == "double_crystal_ball") return 6;
  if (tag == "argus") return 2;
  if (tag == "voigtian") return 3;
  if (tag == "chebyshev" && density.n_params() <= lanes::kMaxChebOrder) return density.n_params();
  return 0;
}

// A term's sums after the pairs: Gaussian and exponential w r, w r z, w r z^2 (the vector
// pass's layout); ARGUS w r alone (its ln f is linear in its parameters); Crystal Balls,
// Chebyshev and Voigtian w r, then w r times the event's second derivatives of its log term
// for the shape pairs p <= c in row order, and for the Voigtian then w r times its scores by
// f and eta.
std::size_t term_sums(const Term& t) {
  if (t.shape == lanes::kMixGauss || t.shape == lanes::kMixExp) return 3;
  if (t.shape == lanes::kMixArgus) return 1;
  const std::size_t s = t.d.size();
  return 1 + s * (s + 1) / 2 + (t.shape == lanes::kMixVoigt ? 2 : 0);
}


// Adds the channel's part of the NLL's Hessian to h (np x np, column after column); false
// when the channel is not of the kind this pass computes.
Result<bool> add_channel(const UnbinnedChannel& ch, std::span<const double> params, std::size_t np,
                         std::vector<double>& h) {
  const std::size_t k = ch.processes.size();
  if (k == 0 || k > lanes::kMaxMixture) return false;
  std::optional<std::string> observable;
  for (const Process& p : ch.processes) {
    const std::size_t want = shape_count(*p.pdf);
    if (want == 0 || p.shape_param_indices.size() != want) return false;
    const auto& obs = p.pdf->observables();
    if (obs.size() != 1 || (observable && *observable != obs[0])) return false;
    observable = obs[0];
    if (!linear_yield(p.yield_expr).linear) return false;
  }
  const EventStore& store = *ch.data;
  auto column = store.column(*observable);
  auto bounds = store.bounds(*observable);
  if (!column || !bounds) return false;
  const double a = bounds->first, b = bounds->second;

  std::vector<Term> terms;
  std::vector<int> block;  // the process of each local index
  std::size_t n_local = 0, n_term_sums = 0;
  for (std::size_t j = 0; j < k; ++j) {
    const Process& p = ch.processes[j];
    SparseGrad unused;
    auto nu = p.yield_expr.value_and_sparse_grad(params, unused);
    KR_TRY(nu);
    if (!(std::isfinite(*nu) && *nu > 0.0)) return false;
    const auto& idx = p.shape_param_indices;
    std::vector<double> v;
    for (auto i : idx) v.push_back(params[i]);
    const auto tag = p.pdf->pdf_tag();
    auto t = tag == "gaussian"              ? gauss_term(a, b, v[0], v[1], *nu)
             : tag == "exponential"         ? exp_term(a, b, v[0], *nu)
             : tag == "crystal_ball"        ? cb_term(a, b, v, *nu)
             : tag == "double_crystal_ball" ? dcb_term(a, b, v, *nu)
             : tag == "argus"               ? argus_term(a, b, v, *nu)
             : tag == "voigtian"            ? voigt_term(a, b, v, *nu)
                                            : cheb_term(a, b, v, *nu);
    if (!t || !std::isfinite(t->lane.c)) return false;
    t->lane.shape = t->shape;
    t->offset = n_local;
    t->sums_at = n_term_sums;
    n_local += 1 + idx.size();
    n_term_sums += term_sums(*t);
    block.insert(block.end(), 1 + idx.size(), static_cast<int>(j));
    terms.push_back(std::move(*t));
  }
  const std::size_t n_pairs = n_local * (n_local + 1) / 2;
  const std::size_t n_sums = n_pairs + n_term_sums;
  const auto weights = store.weights();
  const std::span<const double> x = *column;

  std::vector<lanes::MixtureTerm> lane_terms(k);
  std::vector<lanes::HessianScores> scores(k);
  for (std::size_t j = 0; j < k; ++j) {
    const Term& t = terms[j];
    lane_terms[j] = t.lane;
    lanes::HessianScores& sc = scores[j];
    for (std::size_t q = 0; q < lanes::kMaxShapeParams; ++q) sc.d[q] = q < t.d.size() ? t.d[q] : 0.0;
    sc.inv_nu = 1.0 / t.nu;
    sc.sums_at = t.sums_at;
  }
  const bool vector = n_local <= lanes::kMaxHessianLocal && detail::avx2_available();
  const bool wide = detail::avx512_available();
  auto make = [&] { return Sums{std::vector<double>(n_sums, 0.0)}; };
  auto fold = [&](Sums& acc, std::size_t begin, std::size_t end) {
    std::vector<double> l(k), u(n_local), g(n_local);
    double tk[lanes::kMaxChebOrder], score[6], second[36];
    double* v = acc.v.data();
    double* s_terms = v + n_pairs;
    if (vector) {
      const std::size_t len = (end - begin) / lanes::kLanes * lanes::kLanes;
      lanes::mixture_hessian_avx2(lane_terms.data(), scores.data(), k, x.data() + begin,
                                  weights ? weights->data() + begin : nullptr, len, v, wide);
      begin += len;
    }
    for (std::size_t i = begin; i < end; ++i) {
      const double w = weights ? (*weights)[i] : 1.0;
      if (w == 0.0) continue;
      const double xi = x[i];
      double m = -kInf;
      for (std::size_t j = 0; j < k; ++j) {
        l[j] = detail::mixture_log(lane_terms[j], xi);
        m = std::fmax(m, l[j]);
      }
      double s = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        l[j] = std::exp(l[j] - m);
        s += l[j];
      }
      const double inv_s = 1.0 / s;
      for (std::size_t j = 0; j < k; ++j) {
        const Term& t = terms[j];
        const lanes::MixtureTerm& lt = lane_terms[j];
        const double r = l[j] * inv_s;
        const std::size_t o = t.offset;
        double* sj = s_terms + t.sums_at;
        u[o] = scores[j].inv_nu;
        g[o] = r * u[o];
        const double wr = w * r;
        sj[0] += wr;
        if (t.shape == lanes::kMixGauss) {
          const double z = (xi - lt.mu) * lt.inv;
          u[o + 1] = z * lt.inv - t.d[0];
          u[o + 2] = (z * z - 1.0) * lt.inv - t.d[1];
          sj[1] += wr * z;
          sj[2] += (wr * z) * z;
        } else if (t.shape == lanes::kMixExp) {
          u[o + 1] = xi - t.d[0];
        } else if (t.shape == lanes::kMixCheb) {
          // ln f: scores T_k / f, second derivatives -(T_k / f)(T_l / f).
          const double inv_f = 1.0 / detail::cheb_series(lt, xi, tk);
          const std::size_t order = lt.order;
          for (std::size_t q = 0; q < order; ++q) {
            tk[q] *= inv_f;
            u[o + 1 + q] = tk[q] - t.d[q];
          }
          std::size_t e = 1;
          for (std::size_t p = 0; p < order; ++p)
            for (std::size_t c = p; c < order; ++c) sj[e++] -= (wr * tk[p]) * tk[c];
        } else if (t.shape == lanes::kMixArgus) {
          // Outside the support r = 0 and the scores do not count.
          const double at = detail::argus_t(lt, xi);
          const bool inside = detail::argus_inside(xi, at);
          u[o + 1] = (inside ? at : 0.0) - t.d[0];
          u[o + 2] = (inside ? std::log(at) : 0.0) - t.d[1];
        } else if (t.shape == lanes::kMixVoigt) {
          voigt_event(lt, xi, score, second);
          for (std::size_t q = 0; q < 3; ++q) u[o + 1 + q] = score[q] - t.d[q];
          for (std::size_t e = 0; e < 6; ++e) sj[1 + e] += wr * second[e];
          sj[7] += wr * score[1];
          sj[8] += wr * score[2];
        } else {
          const bool two = t.shape == lanes::kMixDcb;
          const std::size_t ns = two ? 6 : 4;
          std::fill(score, score + ns, 0.0);
          std::fill(second, second + ns * ns, 0.0);
          crystal_ball_event(lt, two, xi, score, second);
          for (std::size_t q = 0; q < ns; ++q) u[o + 1 + q] = score[q] - t.d[q];
          std::size_t e = 1;
          for (std::size_t p = 0; p < ns; ++p)
            for (std::size_t c = p; c < ns; ++c) sj[e++] += wr * second[p * ns + c];
        }
        for (std::size_t q = 1; q <= t.d.size(); ++q) g[o + q] = r * u[o + q];
      }
      std::size_t q = 0;
      for (std::size_t p = 0; p < n_local; ++p) {
        const double wg = w * g[p];
        for (std::size_t c = p; c < n_local; ++c) v[q++] += wg * ((block[c] == block[p] ? u[c] : 0.0) - g[c]);
      }
    }
  };
  auto sums = detail::chunked_sum<Sums>(x.size(), make, fold);
  KR_TRY(sums);
  for (double s : sums->v)
    if (!std::isfinite(s)) return false;

  // The local Hessian of sum_i w_i ln f_i, then the chain rule to the parameters.
  std::vector<double> local(n_local * n_local);
  for (std::size_t p = 0, q = 0; p < n_local; ++p) {
    for (std::size_t c = p; c < n_local; ++c, ++q) local[p * n_local + c] = local[c * n_local + p] = sums->v[q];
  }
  auto at = [&](std::size_t r, std::size_t c) -> double& { return local[r * n_local + c]; };
  std::vector<std::vector<std::pair<std::uint64_t, double>>> map(n_local);
  std::vector<std::tuple<std::uint64_t, std::uint64_t, double>> curvature;  // (row, column, d2 ln L)
  for (std::size_t j = 0; j < k; ++j) {
    const Term& t = terms[j];
    const std::size_t o = t.offset;
    const double* sj = sums->v.data() + n_pairs + t.sums_at;
    at(o, o) -= sj[0] / (t.nu * t.nu);
    if (t.shape == lanes::kMixGauss) {
      const double inv2 = t.lane.inv * t.lane.inv;
      at(o + 1, o + 1) += -(inv2 + t.hn[0]) * sj[0];
      const double ms = -2.0 * inv2 * sj[1] - t.hn[1] * sj[0];
      at(o + 1, o + 2) += ms;
      at(o + 2, o + 1) += ms;
      at(o + 2, o + 2) += inv2 * (sj[0] - 3.0 * sj[2]) - t.hn[3] * sj[0];
    } else if (t.shape == lanes::kMixExp) {
      at(o + 1, o + 1) -= t.hn[0] * sj[0];
    } else {
      const std::size_t ns = t.d.size();
      const bool event_part = t.shape != lanes::kMixArgus;
      std::size_t e = 1;
      for (std::size_t p = 0; p < ns; ++p) {
        for (std::size_t c = p; c < ns; ++c, ++e) {
          const double val = (event_part ? sj[e] : 0.0) - t.hn[p * ns + c] * sj[0];
          at(o + 1 + p, o + 1 + c) += val;
          if (c != p) at(o + 1 + c, o + 1 + p) += val;
        }
      }
    }
    const Process& p = ch.processes[j];
    const auto& idx = p.shape_param_indices;
    if (const LinearYield lin = linear_yield(p.yield_expr); lin.has) map[o].push_back({lin.index, lin.factor});
    if (t.shape == lanes::kMixVoigt) {
      // mu, then f and eta as functions of (sigma, gamma); their curvature times the sums of
      // the scores by f and eta (less ln N's) goes straight to the parameters' matrix.
      const pdf::VoigtianPdf::Widths& vw = t.widths;
      map[o + 1].push_back({idx[0], 1.0});
      map[o + 2] = {{idx[1], vw.df_dsigma}, {idx[2], vw.df_dgamma}};
      map[o + 3] = {{idx[1], vw.deta_dsigma}, {idx[2], vw.deta_dgamma}};
      const double by_f = sj[7] - t.d[1] * sj[0], by_eta = sj[8] - t.d[2] * sj[0];
      const pdf::VoigtianPdf::WidthCurvature& cv = t.curvature;
      const double ss = by_f * cv.f_ss + by_eta * cv.eta_ss, sg = by_f * cv.f_sg + by_eta * cv.eta_sg;
      const double gg = by_f * cv.f_gg + by_eta * cv.eta_gg;
      curvature.push_back({idx[1], idx[1], ss});
      curvature.push_back({idx[1], idx[2], sg});
      curvature.push_back({idx[2], idx[1], sg});
      curvature.push_back({idx[2], idx[2], gg});
    } else {
      for (std::size_t q = 0; q < idx.size(); ++q) map[o + 1 + q].push_back({idx[q], 1.0});
    }
  }
  // A parameter in several places sums its entries in another order on each side of the
  // diagonal: the two sides are averaged, so the matrix is exactly symmetric.
  std::vector<double> add(np * np, 0.0);
  for (std::size_t r = 0; r < n_local; ++r) {
    for (const auto& [pr, fr] : map[r]) {
      for (std::size_t c = 0; c < n_local; ++c) {
        for (const auto& [pc, fc] : map[c]) add[pc * np + pr] -= (fr * fc) * at(r, c);
      }
    }
  }
  for (const auto& [r, c, v] : curvature) add[c * np + r] -= v;
  for (std::size_t c = 0; c < np; ++c) {
    for (std::size_t r = 0; r < np; ++r) h[c * np + r] += (add[c * np + r] + add[r * np + c]) * 0.5;
  }
  return true;
}

}  // namespace

Result<std::vector<double>> UnbinnedModel::hessian_nll(std::span<const double> params) const {
  const std::size_t np = parameters_.size();
  if (params.size() != np) {
    return fail(Error::validation("parameter length mismatch: expected " + std::to_string(np) + ", got " +
                                  std::to_string(params.size())));
  }
  std::vector<double> h(np * np, 0.0);
  for (const UnbinnedChannel& ch : channels_) {
    if (!ch.include_in_fit) continue;
    auto done = add_channel(ch, params, np, h);
    KR_TRY(done);
    if (!*done) return fail(Error::computation("no closed-form Hessian for channel '" + ch.name + "'"));
  }
  for (std::size_t i = 0; i < np; ++i) {
    const auto& c = parameters_[i].constraint;
    if (c) h[i * np + i] += 1.0 / (c->sigma * c->sigma);
  }
  return h;
}

}  // namespace kr::unbinned::model
