// The closed-form Hessian of the NLL for channels whose processes are Gaussians and
// exponentials on one observable with yields linear in the parameters (a parameter, a
// fixed count or a fixed count times a parameter): one pass over the events instead of a
// gradient per coordinate and side.
//
// Per event, with a_j = ln nu_j + ln p_j(x), r_j = nu_j p_j / sum_k nu_k p_k (the process's
// share of the event), u_j = d a_j (by nu_j and the process's shape parameters, one block
// per process) and G = sum_j r_j u_j over the blocks, the Hessian of ln sum_j nu_j p_j is
//   sum_j r_j (u_j u_j^T + d^2 a_j) - G G^T.
// The events' part is folded as sum w G_a (u_b [a, b in one block] - G_b); the second
// derivatives d^2 a_j are polynomials in the event's z of degree <= 2 (constants for the
// exponential), folded as the sums of w r_j, w r_j z, w r_j z^2. Chunks as in the other
// passes, so the matrix does not depend on the number of threads.

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "core/try.hpp"
#include "unbinned/model/event_passes.hpp"
#include "unbinned/model/fused_lanes.hpp"
#include "unbinned/model/unbinned_model.hpp"
#include "unbinned/pdf/exponential.hpp"
#include "unbinned/pdf/one_dim.hpp"

namespace kr::unbinned::model {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kHalfLn2Pi = 0.9189385332046727;

// One process of the pass: its log term l = (z * -0.5) * z + c (Gaussian, z = (x - mu) inv)
// or lambda x + c (exponential), c = ln nu - ln N; the offsets of its scores, d ln N / d mu
// and d ln N / d sigma less the event's own parts (Gaussian) or E[x] (exponential); and the
// second derivatives of ln N (Gaussian: mu mu, mu sigma, sigma sigma of ln Z; exponential:
// Var[x]).
struct Term {
  bool gauss = false;
  double mu = 0.0, inv = 0.0, lambda = 0.0, c = 0.0;
  double d1 = 0.0, d2 = 0.0;
  double h11 = 0.0, h12 = 0.0, h22 = 0.0;
  double nu = 0.0;
  std::size_t offset = 0;  // local index of nu; the shape parameters follow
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
  t.gauss = true;
  t.mu = mu;
  t.inv = inv;
  t.c = (std::log(nu) - kHalfLn2Pi) - g.ln_n;
  t.d1 = g.d_mu;
  t.d2 = g.d_sigma;
  t.h11 = (zmm / mass - lm * lm) * inv2;
  t.h12 = (zms / mass - lm * ls) * inv2;
  t.h22 = (zss / mass - ls * ls) * inv2;
  t.nu = nu;
  return t;
}

std::optional<Term> exp_term(double a, double b, double lambda, double nu) {
  if (!std::isfinite(lambda)) return std::nullopt;
  auto lz = pdf::exponential_logz_and_mean(lambda, a, b);
  if (!lz) return std::nullopt;
  Term t;
  t.lambda = lambda;
  t.c = std::log(nu) - lz->first;
  t.d1 = lz->second;
  t.h11 = pdf::exponential_variance(lambda, a, b);
  t.nu = nu;
  return t;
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

// Adds the channel's part of the NLL's Hessian to h (np x np, column after column); false
// when the channel is not of the kind this pass computes.
Result<bool> add_channel(const UnbinnedChannel& ch, std::span<const double> params, std::size_t np,
                         std::vector<double>& h) {
  const std::size_t k = ch.processes.size();
  if (k == 0 || k > lanes::kMaxMixture) return false;
  std::optional<std::string> observable;
  for (const Process& p : ch.processes) {
    const auto tag = p.pdf->pdf_tag();
    const std::size_t want = tag == "gaussian" ? 2 : tag == "exponential" ? 1 : 0;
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
  std::size_t n_local = 0;
  for (std::size_t j = 0; j < k; ++j) {
    const Process& p = ch.processes[j];
    SparseGrad unused;
    auto nu = p.yield_expr.value_and_sparse_grad(params, unused);
    KR_TRY(nu);
    if (!(std::isfinite(*nu) && *nu > 0.0)) return false;
    const auto& idx = p.shape_param_indices;
    auto t = p.pdf->pdf_tag() == "gaussian" ? gauss_term(a, b, params[idx[0]], params[idx[1]], *nu)
                                            : exp_term(a, b, params[idx[0]], *nu);
    if (!t || !std::isfinite(t->c)) return false;
    t->offset = n_local;
    n_local += 1 + idx.size();
    block.insert(block.end(), 1 + idx.size(), static_cast<int>(j));
    terms.push_back(*t);
  }
  const std::size_t n_pairs = n_local * (n_local + 1) / 2;
  const std::size_t n_sums = n_pairs + 3 * k;
  const auto weights = store.weights();
  const std::span<const double> x = *column;

  std::vector<lanes::MixtureTerm> lane_terms(k);
  std::vector<lanes::HessianScores> scores(k);
  for (std::size_t j = 0; j < k; ++j) {
    const Term& t = terms[j];
    lanes::MixtureTerm& lt = lane_terms[j];
    lt.shape = t.gauss ? lanes::kMixGauss : lanes::kMixExp;
    lt.mu = t.mu;
    lt.inv = t.inv;
    lt.lambda = t.lambda;
    lt.c = t.c;
    scores[j] = {t.d1, t.d2, 1.0 / t.nu};
  }
  const bool vector = detail::avx2_available();
  auto make = [&] { return Sums{std::vector<double>(n_sums, 0.0)}; };
  auto fold = [&](Sums& acc, std::size_t begin, std::size_t end) {
    std::vector<double> l(k), u(n_local), g(n_local);
    double* v = acc.v.data();
    double* s_terms = v + n_pairs;
    if (vector) {
      const std::size_t len = (end - begin) / lanes::kLanes * lanes::kLanes;
      lanes::mixture_hessian_avx2(lane_terms.data(), scores.data(), k, x.data() + begin,
                                  weights ? weights->data() + begin : nullptr, len, v);
      begin += len;
    }
    for (std::size_t i = begin; i < end; ++i) {
      const double w = weights ? (*weights)[i] : 1.0;
      if (w == 0.0) continue;
      const double xi = x[i];
      double m = -kInf;
      for (std::size_t j = 0; j < k; ++j) {
        const Term& t = terms[j];
        if (t.gauss) {
          const double z = (xi - t.mu) * t.inv;
          l[j] = (z * -0.5) * z + t.c;
        } else {
          l[j] = t.lambda * xi + t.c;
        }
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
        const double r = l[j] * inv_s;
        const std::size_t o = t.offset;
        double* sj = s_terms + 3 * j;
        u[o] = scores[j].inv_nu;
        g[o] = r * u[o];
        const double wr = w * r;
        sj[0] += wr;
        if (t.gauss) {
          const double z = (xi - t.mu) * t.inv;
          u[o + 1] = z * t.inv - t.d1;
          u[o + 2] = (z * z - 1.0) * t.inv - t.d2;
          g[o + 1] = r * u[o + 1];
          g[o + 2] = r * u[o + 2];
          sj[1] += wr * z;
          sj[2] += (wr * z) * z;
        } else {
          u[o + 1] = xi - t.d1;
          g[o + 1] = r * u[o + 1];
        }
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
  for (std::size_t j = 0; j < k; ++j) {
    const Term& t = terms[j];
    const std::size_t o = t.offset;
    const double* sj = sums->v.data() + n_pairs + 3 * j;
    at(o, o) -= sj[0] / (t.nu * t.nu);
    if (t.gauss) {
      const double inv2 = t.inv * t.inv;
      at(o + 1, o + 1) += -(inv2 + t.h11) * sj[0];
      const double ms = -2.0 * inv2 * sj[1] - t.h12 * sj[0];
      at(o + 1, o + 2) += ms;
      at(o + 2, o + 1) += ms;
      at(o + 2, o + 2) += inv2 * (sj[0] - 3.0 * sj[2]) - t.h22 * sj[0];
    } else {
      at(o + 1, o + 1) -= t.h11 * sj[0];
    }
    const Process& p = ch.processes[j];
    if (const LinearYield lin = linear_yield(p.yield_expr); lin.has) map[o].push_back({lin.index, lin.factor});
    for (std::size_t q = 0; q < p.shape_param_indices.size(); ++q) map[o + 1 + q].push_back({p.shape_param_indices[q], 1.0});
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
