#include "unbinned/model/unbinned_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>

#include "core/try.hpp"
#include "platform/number_text.hpp"
#include "platform/pool.hpp"
#include "platform/variates.hpp"
#include "unbinned/model/event_passes.hpp"
#include "unbinned/model/fused_lanes.hpp"
#include "unbinned/pdf/chebyshev.hpp"
#include "unbinned/pdf/argus.hpp"
#include "unbinned/pdf/crystal_ball.hpp"
#include "unbinned/pdf/exponential.hpp"
#include "unbinned/pdf/one_dim.hpp"
#include "unbinned/pdf/product.hpp"
#include "unbinned/pdf/voigtian.hpp"

namespace kr::unbinned::model {

// Sums of runs added in order (found by argument lookup from the chunked sum).
namespace lanes {
static GaussExpSums& operator+=(GaussExpSums& a, const GaussExpSums& b) {
  a.total += b.total;
  a.g += b.g;
  a.gz += b.gz;
  a.gzz += b.gzz;
  a.e += b.e;
  a.ex += b.ex;
  return a;
}

static CbExpSums& operator+=(CbExpSums& a, const CbExpSums& b) {
  a.total += b.total;
  a.c += b.c;
  a.cm += b.cm;
  a.cs += b.cs;
  a.ca += b.ca;
  a.cn += b.cn;
  a.e += b.e;
  a.ex += b.ex;
  return a;
}
}  // namespace lanes

namespace {

using kr::platform::debug_pair;
using kr::platform::plain_float;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTiny = 2.2250738585072014e-308;
constexpr double kHalfLn2Pi = 0.9189385332046727;

using detail::avx2_available;
using detail::chunked_sum;
using detail::gauss_norm;
using detail::GaussNorm;
using detail::cb_norm;
using detail::CbNorm;
using detail::cheb_series;
using detail::mixture_log;
using lanes::CbExpConsts;
using lanes::CbExpSums;
using lanes::GaussExpConsts;
using lanes::GaussExpSums;

struct Acc {
  double total = 0.0;
  std::vector<double> dnu;
  std::vector<double> dshape;
  Acc& operator+=(const Acc& o) {
    total += o.total;
    for (std::size_t j = 0; j < dnu.size(); ++j) dnu[j] += o.dnu[j];
    for (std::size_t k = 0; k < dshape.size(); ++k) dshape[k] += o.dshape[k];
    return *this;
  }
};

Result<ChannelTerms> generic_channel_terms(const UnbinnedChannel& ch, std::span<const double> params,
                                           std::span<const double> yields, bool want_grad) {
  const EventStore& store = *ch.data;
  const std::uint64_t n = store.n_events();
  const std::size_t np = ch.processes.size();
  // Left unfilled here: the runs of the density's batch fill them, so that no pass over every
  // event (a zero fill of 10^7 entries per density took a third of a second) runs before the
  // first look for the cancel.
  std::vector<std::unique_ptr<double[]>> logp(np), grads(np);
  std::vector<std::size_t> k(np), offset(np);
  std::size_t total_k = 0;
  for (std::size_t j = 0; j < np; ++j) {
    const Process& p = ch.processes[j];
    std::vector<double> slice;
    slice.reserve(p.shape_param_indices.size());
    for (auto idx : p.shape_param_indices) slice.push_back(params[idx]);
    k[j] = p.shape_param_indices.size();
    offset[j] = total_k;
    total_k += k[j];
    logp[j] = std::make_unique_for_overwrite<double[]>(n);
    if (want_grad) grads[j] = std::make_unique_for_overwrite<double[]>(n * k[j]);
    KR_TRY(detail::density_batch(*p.pdf, store, slice, {logp[j].get(), n},
                                 {grads[j].get(), want_grad ? n * k[j] : 0}, want_grad));
  }
  std::vector<double> ln_nu(np);
  for (std::size_t j = 0; j < np; ++j) ln_nu[j] = yields[j] > 0.0 ? std::log(yields[j]) : -kInf;
  const auto weights = store.weights();

  auto make = [&] { return Acc{0.0, std::vector<double>(want_grad ? np : 0), std::vector<double>(want_grad ? total_k : 0)}; };
  auto fold = [&](Acc& acc, std::size_t begin, std::size_t end) {
    std::vector<double> t(np);
    for (std::size_t i = begin; i < end; ++i) {
      const double w = weights ? (*weights)[i] : 1.0;
      if (w == 0.0) continue;
      double m = -kInf;
      for (std::size_t j = 0; j < np; ++j) {
        t[j] = yields[j] > 0.0 ? ln_nu[j] + logp[j][i] : -kInf;
        m = std::fmax(m, t[j]);
      }
      double lse = m;
      if (std::isfinite(m)) {
        double s = 0.0;
        for (std::size_t j = 0; j < np; ++j) s += std::exp(t[j] - m);
        lse = m + std::log(s);
      }
      acc.total += w * lse;
      if (!want_grad) continue;
      for (std::size_t j = 0; j < np; ++j) {
        if (!(yields[j] > 0.0)) {
          // At nu = 0 the derivative by nu is p_j / sum_k nu_k p_k, not zero: without it a
          // fit could never leave a yield bound at 0.
          if (yields[j] == 0.0) acc.dnu[j] += std::exp(logp[j][i] - lse) * w;
          continue;
        }
        const double r = std::exp(t[j] - lse);
        acc.dnu[j] += (r / yields[j]) * w;
        const double* g = grads[j].get() + i * k[j];
        for (std::size_t q = 0; q < k[j]; ++q) acc.dshape[offset[j] + q] += (g[q] * r) * w;
      }
    }
  };
  auto acc = chunked_sum<Acc>(n, make, fold);
  KR_TRY(acc);
  return ChannelTerms{acc->total, std::move(acc->dnu), std::move(acc->dshape)};
}

double log_or_neg_inf(double v) { return v > 0.0 ? std::log(v) : -kInf; }

// Per-event log terms of the two processes combined; the same rule as the generic pass.
inline double log_sum_2(double a, double b) {
  const double m = std::isnan(a) ? b : std::fmax(a, b);
  if (!std::isfinite(m)) return -kInf;
  return std::log(std::exp(b - m) + std::exp(a - m)) + m;
}

struct PeakParams {
  std::vector<double> values;  // mu, sigma[, alpha, n]
};

// One event of the lane pass (fused_lanes.hpp), done alone: the events after the last
// whole group of four, and every event where AVX2 is missing.
inline void gauss_exp_event(const GaussExpConsts& k, double x, double w, bool want_grad, GaussExpSums& s) {
  if (w == 0.0) return;
  const double z = (x - k.mu) * k.inv;
  const double lg = (z * -0.5) * z + k.c_g;
  const double le = k.lambda * x + k.c_e;
  const double e = std::exp(-std::fabs(lg - le));
  const double sum = 1.0 + e;
  s.total += w * (std::fmax(lg, le) + std::log(sum));
  if (!want_grad) return;
  const double r_max = 1.0 / sum, r_min = e * r_max;
  const double rg = w * (lg >= le ? r_max : r_min), re = w * (lg >= le ? r_min : r_max);
  s.g += rg;
  s.gz += rg * z;
  s.gzz += (rg * z) * z;
  s.e += re;
  s.ex += re * x;
}

// The Gaussian + exponential pass in the closed form of fused_lanes.hpp: the 1/nu factors
// and the normalisation derivatives are applied once to the sums, not per event. Taken
// when both yields are > 0 and every per-call constant is finite; a result that is not
// finite is dropped (nullopt), and the caller runs the per-event form, whose rules for
// infinite terms the lane pass does not follow.
std::optional<GaussExpSums> gauss_exp_fast(std::span<const double> x, std::optional<std::span<const double>> weights,
                                           double mu, double inv, double lambda, double ln_ng, double ln_ze,
                                           double nu_g, double nu_e, bool want_grad) {
  if (!(nu_g > 0.0 && nu_e > 0.0)) return std::nullopt;
  const GaussExpConsts k{mu, inv, lambda, (-kHalfLn2Pi - ln_ng) + std::log(nu_g), std::log(nu_e) - ln_ze};
  if (!(std::isfinite(k.mu) && std::isfinite(k.inv) && std::isfinite(k.lambda) && std::isfinite(k.c_g) &&
        std::isfinite(k.c_e))) {
    return std::nullopt;
  }
  const double* w = weights ? weights->data() : nullptr;
  const bool vector = avx2_available();
  auto fold = [&](GaussExpSums& acc, std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    if (vector) {
      const std::size_t len = (end - begin) / lanes::kLanes * lanes::kLanes;
      acc = lanes::gauss_exp_avx2(k, x.data() + begin, w ? w + begin : nullptr, len, want_grad);
      i += len;
    }
    for (; i < end; ++i) gauss_exp_event(k, x[i], w ? w[i] : 1.0, want_grad, acc);
  };
  auto sums = chunked_sum<GaussExpSums>(x.size(), [] { return GaussExpSums{}; }, fold);
  if (!sums) return std::nullopt;
  const GaussExpSums& s = *sums;
  if (!(std::isfinite(s.total) && std::isfinite(s.g) && std::isfinite(s.gz) && std::isfinite(s.gzz) &&
        std::isfinite(s.e) && std::isfinite(s.ex))) {
    return std::nullopt;
  }
  return s;
}

Result<ChannelTerms> fused_gauss_exp(std::span<const double> x, std::optional<std::span<const double>> weights,
                                     double a, double b, double mu, double sigma, double lambda, double nu_g,
                                     double nu_e, bool want_grad) {
  const GaussNorm norm = gauss_norm(a, b, mu, sigma, want_grad);
  const double inv = norm.inv, ln_ng = norm.ln_n, dmu_norm = norm.d_mu, dsigma_norm = norm.d_sigma;
  auto lnze = pdf::exponential_logz_and_mean(lambda, a, b);
  KR_TRY(lnze);
  const double ln_ze = lnze->first;
  const double ln_nu_g = log_or_neg_inf(nu_g), ln_nu_e = log_or_neg_inf(nu_e);
  const double dlam_norm = lnze->second;
  if (auto fast = gauss_exp_fast(x, weights, mu, inv, lambda, ln_ng, ln_ze, nu_g, nu_e, want_grad)) {
    const GaussExpSums& s = *fast;
    if (!want_grad) return ChannelTerms{s.total, {}, {}};
    return ChannelTerms{s.total,
                        {s.g / nu_g, s.e / nu_e},
                        {inv * s.gz - dmu_norm * s.g, inv * (s.gzz - s.g) - dsigma_norm * s.g, s.ex - dlam_norm * s.e}};
  }
  const bool g_on = nu_g > 0.0, e_on = nu_e > 0.0;
  auto make = [&] { return Acc{0.0, std::vector<double>(want_grad ? 2 : 0), std::vector<double>(want_grad ? 3 : 0)}; };
  auto fold = [&](Acc& acc, std::size_t begin, std::size_t end) {
    double total = 0.0, dng = 0.0, dne = 0.0, dmu = 0.0, dsig = 0.0, dlam = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
      const double w = weights ? (*weights)[i] : 1.0;
      if (w == 0.0) continue;
      const double xi = x[i];
      const double z = (xi - mu) * inv;
      const double lpg = ((z * -0.5) * z - kHalfLn2Pi) - ln_ng;
      const double lpe = lambda * xi - ln_ze;
      const double lg = lpg + ln_nu_g;
      const double le = lpe + ln_nu_e;
      const double lse = log_sum_2(lg, le);
      total += w * lse;
      if (!want_grad) continue;
      if (g_on) {
        const double rg = std::exp(lg - lse);
        dng += w * (rg / nu_g);
        dmu += (w * rg) * (z * inv - dmu_norm);
        dsig += (w * rg) * ((z * z - 1.0) * inv - dsigma_norm);
      } else if (nu_g == 0.0) {
        dng += w * std::exp(lpg - lse);
      }
      if (e_on) {
        const double re = std::exp(le - lse);
        dne += w * (re / nu_e);
        dlam += (w * re) * (xi - dlam_norm);
      } else if (nu_e == 0.0) {
        dne += w * std::exp(lpe - lse);
      }
    }
    acc.total += total;
    if (want_grad) {
      acc.dnu[0] += dng;
      acc.dnu[1] += dne;
      acc.dshape[0] += dmu;
      acc.dshape[1] += dsig;
      acc.dshape[2] += dlam;
    }
  };
  auto acc = chunked_sum<Acc>(x.size(), make, fold);
  KR_TRY(acc);
  return ChannelTerms{acc->total, std::move(acc->dnu), std::move(acc->dshape)};
}

Result<ChannelTerms> fused_cb_exp(std::span<const double> x, std::optional<std::span<const double>> weights, double a,
                                  double b, double mu, double sigma, double alpha, double n_pow, double lambda,
                                  double nu_c, double nu_e, bool want_grad) {
  auto norm = cb_norm(a, b, mu, sigma, alpha, n_pow, want_grad);
  KR_TRY(norm);
  const double inv = norm->inv, ln_a = norm->ln_a, bb = norm->b, ln_n = norm->ln_n;
  const double dn_mu = norm->d_mu, dn_sig = norm->d_sigma, dn_alpha = norm->d_alpha, dn_n = norm->d_n;
  auto lnze = pdf::exponential_logz_and_mean(lambda, a, b);
  KR_TRY(lnze);
  const double ln_ze = lnze->first;
  const double ln_nu_c = log_or_neg_inf(nu_c), ln_nu_e = log_or_neg_inf(nu_e);
  auto ln_g = [&](double z) { return z > -alpha ? (z * -0.5) * z : ln_a - n_pow * std::log(bb - z); };
  const double dlam_norm = lnze->second;
  const double n_over_a = n_pow / alpha;
  // Both yields > 0 and every constant finite: the pass of fused_lanes.hpp, four events at a
  // time where AVX2 runs (one exponential per event, ln(B - z), the shares r from
  // e = exp(-|l_c - l_e|) as in the Gaussian kernel, 1/nu applied once). A sum that is not
  // finite falls back to the per-event form below.
  if (nu_c > 0.0 && nu_e > 0.0) {
    const double c_c = std::log(nu_c) - ln_n, c_e = std::log(nu_e) - ln_ze, ln_noa1 = std::log(n_over_a) + 1.0;
    const double dga_core = -(n_over_a + alpha), dga_tail = n_pow * (n_pow / (alpha * alpha) + 1.0);
    if (std::isfinite(c_c) && std::isfinite(c_e) && std::isfinite(inv) && std::isfinite(mu) && std::isfinite(ln_a)) {
      // Events one at a time: the events after the last whole group of four, and every
      // event where AVX2 is missing.
      auto one_by_one = [&](CbExpSums& acc, std::size_t begin, std::size_t end) {
        // Unweighted, ln(1 + e) is folded as products of at most 256 factors in [1, 2].
        double prod = 1.0;
        int factors = 0;
        for (std::size_t i = begin; i < end; ++i) {
          const double w = weights ? (*weights)[i] : 1.0;
          if (w == 0.0) continue;
          const double xi = x[i];
          const double z = (xi - mu) * inv;
          const bool core = z > -alpha;
          const double u = bb - z;
          const double ln_u = core ? 0.0 : std::log(u);
          const double lc = (core ? (z * -0.5) * z : ln_a - n_pow * ln_u) + c_c;
          const double le = lambda * xi + c_e;
          const double e = std::exp(-std::fabs(lc - le));
          const double sum = 1.0 + e;
          if (weights) {
            acc.total += w * (std::fmax(lc, le) + std::log(sum));
          } else {
            acc.total += std::fmax(lc, le);
            prod *= sum;
            if (++factors == 256) {
              acc.total += std::log(prod);
              prod = 1.0;
              factors = 0;
            }
          }
          if (!want_grad) continue;
          const double r_max = 1.0 / sum, r_min = e * r_max;
          const double rc = w * (lc >= le ? r_max : r_min), re = w * (lc >= le ? r_min : r_max);
          acc.c += rc;
          if (core) {
            acc.cm += rc * (z * inv);
            acc.cs += rc * ((z * z - 1.0) * inv);
          } else {
            const double sl = n_pow / u;
            acc.cm += rc * (-sl * inv);
            acc.cs += rc * (-(z * sl) * inv - inv);
            acc.ca += rc * (dga_core + dga_tail / u);
            acc.cn += rc * (ln_noa1 - ln_u - n_over_a / u);
          }
          acc.e += re;
          acc.ex += re * xi;
        }
        if (factors > 0) acc.total += std::log(prod);
      };
      const CbExpConsts k{mu, inv, lambda, alpha, n_pow, ln_a, bb, c_c, c_e, n_over_a, ln_noa1, dga_core, dga_tail};
      const double* w = weights ? weights->data() : nullptr;
      const bool vector = avx2_available();
      auto fold = [&](CbExpSums& acc, std::size_t begin, std::size_t end) {
        std::size_t i = begin;
        if (vector) {
          const std::size_t len = (end - begin) / lanes::kLanes * lanes::kLanes;
          acc = lanes::cb_exp_avx2(k, x.data() + begin, w ? w + begin : nullptr, len, want_grad);
          i += len;
        }
        one_by_one(acc, i, end);
      };
      auto sums = chunked_sum<CbExpSums>(x.size(), [] { return CbExpSums{}; }, fold);
      KR_TRY(sums);
      const CbExpSums& q = *sums;
      if (std::isfinite(q.total) && std::isfinite(q.c) && std::isfinite(q.cm) && std::isfinite(q.cs) &&
          std::isfinite(q.ca) && std::isfinite(q.cn) && std::isfinite(q.e) && std::isfinite(q.ex)) {
        if (!want_grad) return ChannelTerms{q.total, {}, {}};
        return ChannelTerms{q.total,
                            {q.c / nu_c, q.e / nu_e},
                            {q.cm - dn_mu * q.c, q.cs - dn_sig * q.c, q.ca - dn_alpha * q.c, q.cn - dn_n * q.c,
                             q.ex - dlam_norm * q.e}};
      }
    }
  }
  const bool c_on = nu_c > 0.0, e_on = nu_e > 0.0;
  auto make = [&] { return Acc{0.0, std::vector<double>(want_grad ? 2 : 0), std::vector<double>(want_grad ? 5 : 0)}; };
  auto fold = [&](Acc& acc, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double w = weights ? (*weights)[i] : 1.0;
      if (w == 0.0) continue;
      const double xi = x[i];
      const double z = (xi - mu) * inv;
      const double lpc = ln_g(z) - ln_n;
      const double lpe = lambda * xi - ln_ze;
      const double lc = lpc + ln_nu_c;
      const double le = lpe + ln_nu_e;
      const double lse = log_sum_2(lc, le);
      acc.total += w * lse;
      if (!want_grad) continue;
      if (nu_c == 0.0) acc.dnu[0] += w * std::exp(lpc - lse);
      if (nu_e == 0.0) acc.dnu[1] += w * std::exp(lpe - lse);
      if (c_on) {
        const double rc = std::exp(lc - lse);
        acc.dnu[0] += w * (rc / nu_c);
        double gm, gs, ga = 0.0, gn = 0.0;
        if (z > -alpha) {
          gm = z * inv;
          gs = (z * z - 1.0) * inv;
        } else {
          const double u = bb - z;
          const double s = n_pow / u;
          gm = -s * inv;
          gs = -(z * s) * inv - inv;
          ga = -(n_over_a + alpha) + n_pow * (n_pow / (alpha * alpha) + 1.0) / u;
          gn = (std::log(n_over_a) + 1.0) - std::log(u) - n_over_a / u;
        }
        const double wr = w * rc;
        acc.dshape[0] += wr * (gm - dn_mu);
        acc.dshape[1] += wr * (gs - dn_sig);
        acc.dshape[2] += wr * (ga - dn_alpha);
        acc.dshape[3] += wr * (gn - dn_n);
      }
      if (e_on) {
        const double re = std::exp(le - lse);
        acc.dnu[1] += w * (re / nu_e);
        acc.dshape[4] += (w * re) * (xi - dlam_norm);
      }
    }
  };
  auto acc = chunked_sum<Acc>(x.size(), make, fold);
  KR_TRY(acc);
  return ChannelTerms{acc->total, std::move(acc->dnu), std::move(acc->dshape)};
}

std::optional<FusedTopology> detect_pair(const UnbinnedChannel& ch) {
  if (ch.processes.size() != 2) return std::nullopt;
  const auto tag0 = ch.processes[0].pdf->pdf_tag(), tag1 = ch.processes[1].pdf->pdf_tag();
  std::size_t exp_pos;
  if (tag1 == "exponential") {
    exp_pos = 1;
  } else if (tag0 == "exponential") {
    exp_pos = 0;
  } else {
    return std::nullopt;
  }
  const std::size_t peak_pos = 1 - exp_pos;
  const auto peak_tag = ch.processes[peak_pos].pdf->pdf_tag();
  FusedKind kind;
  std::size_t peak_k;
  if (peak_tag == "gaussian") {
    kind = FusedKind::GaussExp;
    peak_k = 2;
  } else if (peak_tag == "crystal_ball") {
    kind = FusedKind::CbExp;
    peak_k = 4;
  } else {
    return std::nullopt;
  }
  const Process& peak = ch.processes[peak_pos];
  const Process& ex = ch.processes[exp_pos];
  if (peak.shape_param_indices.size() != peak_k || ex.shape_param_indices.size() != 1) return std::nullopt;
  const auto& po = peak.pdf->observables();
  const auto& eo = ex.pdf->observables();
  if (po.size() != 1 || eo.size() != 1 || po[0] != eo[0]) return std::nullopt;
  return FusedTopology{kind, po[0], peak_pos, exp_pos};
}

// The shape of a density the mixture pass computes inline, with its parameter count
// (a Chebyshev series of order up to kMaxChebOrder: its coefficients' sums fill a term's).
std::optional<std::pair<int, std::size_t>> mixture_shape(const pdf::UnbinnedPdf& density) {
  const std::string_view tag = density.pdf_tag();
  if (tag == "gaussian") return std::pair<int, std::size_t>{lanes::kMixGauss, 2};
  if (tag == "exponential") return std::pair<int, std::size_t>{lanes::kMixExp, 1};
  if (tag == "crystal_ball") return std::pair<int, std::size_t>{lanes::kMixCb, 4};
  if (tag == "double_crystal_ball") return std::pair<int, std::size_t>{lanes::kMixDcb, 6};
  if (tag == "argus") return std::pair<int, std::size_t>{lanes::kMixArgus, 2};
  if (tag == "voigtian") return std::pair<int, std::size_t>{lanes::kMixVoigt, 3};
  if (tag == "chebyshev" && density.n_params() <= lanes::kMaxChebOrder) {
    return std::pair<int, std::size_t>{lanes::kMixCheb, density.n_params()};
  }
  return std::nullopt;
}

// A density's factors that the product pass computes inline, each with its parameters'
// offset in the process's slice: the density itself when the mixture pass computes it, or
// every component of a product of such densities, each on one observable; nothing otherwise.
using Factors = std::vector<std::pair<const pdf::UnbinnedPdf*, std::size_t>>;

std::optional<Factors> product_factors(const Process& p) {
  auto inline_density = [](const pdf::UnbinnedPdf& d) {
    const auto shape = mixture_shape(d);
    return shape && d.n_params() == shape->second && d.observables().size() == 1;
  };
  if (p.pdf->n_params() != p.shape_param_indices.size()) return std::nullopt;
  if (inline_density(*p.pdf)) return Factors{{p.pdf.get(), 0}};
  const auto* product = dynamic_cast<const pdf::ProductPdf*>(p.pdf.get());
  if (!product) return std::nullopt;
  Factors out;
  for (std::size_t i = 0; i < product->components().size(); ++i) {
    const pdf::UnbinnedPdf& c = *product->components()[i];
    if (!inline_density(c)) return std::nullopt;
    out.emplace_back(&c, product->param_offsets()[i]);
  }
  return out;
}

std::optional<FusedTopology> detect_fused(const UnbinnedChannel& ch) {
  if (auto pair = detect_pair(ch)) return pair;
  if (ch.processes.empty() || ch.processes.size() > lanes::kMaxMixture) return std::nullopt;
  std::optional<std::string> observable;
  bool one_observable = true;
  for (const Process& p : ch.processes) {
    const auto factors = product_factors(p);
    if (!factors) return std::nullopt;
    for (const auto& [density, offset] : *factors) {
      const std::string& obs = density->observables()[0];
      one_observable = one_observable && factors->size() == 1 && (!observable || *observable == obs);
      observable = obs;
    }
  }
  if (!one_observable) return FusedTopology{FusedKind::Product, ""};
  return FusedTopology{FusedKind::Mixture, *observable};
}

// Adds r times an event's scores in a power-law tail at distance u from its pole: by mu and
// sigma to a[1], a[2] (sign -1 for the low tail, whose u = B - z falls as z grows, +1 for
// the high one, u = B + z) and by the tail's alpha and n to a[slot], a[slot + 1].
void add_tail_scores(double* a, std::size_t slot, double r, double z, double inv, double sign, double u,
                     const lanes::TailTerm& tl) {
  const double sl = sign * (tl.n / u);
  a[1] += r * (sl * inv);
  a[2] += r * ((z * sl) * inv - inv);
  a[slot] += r * (tl.dga_core + tl.dga_tail / u);
  a[slot + 1] += r * (tl.ln_noa1 - std::log(u) - tl.n_over_a / u);
}

// Adds r times an event's scores of term t at x to its sums a[0 .. kMixtureSums): r itself,
// then the event's derivatives of the term's log density by its shape parameters (the
// normalisation's part is applied to the sums once, by the caller).
void add_mixture_scores(const lanes::MixtureTerm& t, double x, double r, double* a) {
  a[0] += r;
  if (t.shape == lanes::kMixExp) {
    a[1] += r * x;
    return;
  }
  if (t.shape == lanes::kMixCheb) {
    double tk[lanes::kMaxChebOrder];
    const double rf = r / cheb_series(t, x, tk);
    for (std::size_t q = 0; q < t.order; ++q) a[q + 1] += rf * tk[q];
    return;
  }
  if (t.shape == lanes::kMixArgus) {
    const double at = detail::argus_t(t, x);
    if (detail::argus_inside(x, at)) {
      a[1] += r * at;
      a[2] += r * std::log(at);
    }
    return;
  }
  if (t.shape == lanes::kMixVoigt) {
    const double d = x - t.mu;
    const detail::VoigtParts v = detail::voigt_parts(t, d);
    const double rv = r / detail::voigt_value(t, v);
    const double gw = (1.0 - t.veta) * v.g, lw = t.veta * v.l;
    const double dd = d * d;
    a[1] += rv * ((gw * t.vis2 + lw * (2.0 * v.q)) * d);
    a[2] += rv * ((gw * (dd * t.vis2 - 1.0) + lw * ((dd - t.vg2) * v.q)) * t.vif);
    a[3] += rv * (v.l - v.g);
    return;
  }
  const double z = (x - t.mu) * t.inv;
  if (t.shape == lanes::kMixDcb) {
    if (z < -t.alpha) {
      add_tail_scores(a, 3, r, z, t.inv, -1.0, t.b - z, detail::low_tail(t));
    } else if (z > t.high.alpha) {
      add_tail_scores(a, 5, r, z, t.inv, 1.0, t.high.b + z, t.high);
    } else {
      a[1] += r * (z * t.inv);
      a[2] += r * ((z * z - 1.0) * t.inv);
    }
    return;
  }
  if (t.shape == lanes::kMixGauss || z > -t.alpha) {
    const double rz = r * z;
    if (t.shape == lanes::kMixGauss) {
      a[1] += rz;
      a[2] += rz * z;
    } else {
      a[1] += r * (z * t.inv);
      a[2] += r * ((z * z - 1.0) * t.inv);
    }
    return;
  }
  add_tail_scores(a, 3, r, z, t.inv, -1.0, t.b - z, detail::low_tail(t));
}

// One event of the mixture pass done alone (the events after the last whole group of four,
// and every event where AVX2 is missing); `l` holds k values of scratch.
void mixture_event(const std::vector<lanes::MixtureTerm>& terms, double x, double w, bool want_grad, double* l,
                   double& total, double* sums) {
  if (w == 0.0) return;
  const std::size_t k = terms.size();
  double m = -kInf;
  for (std::size_t j = 0; j < k; ++j) {
    l[j] = mixture_log(terms[j], x);
    m = std::fmax(m, l[j]);
  }
  double s = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    l[j] = std::exp(l[j] - m);
    s += l[j];
  }
  total += w * (m + std::log(s));
  if (!want_grad) return;
  const double scale = w / s;
  for (std::size_t j = 0; j < k; ++j) add_mixture_scores(terms[j], x, l[j] * scale, sums + j * lanes::kMixtureSums);
}

struct MixtureSums {
  double total = 0.0;
  std::vector<double> sums;
  MixtureSums& operator+=(const MixtureSums& o) {
    total += o.total;
    for (std::size_t q = 0; q < sums.size(); ++q) sums[q] += o.sums[q];
    return *this;
  }
};

bool all_finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double e) { return std::isfinite(e); });
}

// The yield a term at nu = 0 takes in the pass that gives d ln L / d nu there: its share
// of an event, kEmptyYield p / f, stays in the normal range while p / f > 1e-58 (below, the
// event's part of the sum is negligible beside the others').
constexpr double kEmptyYield = 1e-250;

// The constants of a density's term in the mixture pass over [a, b] (c = ln nu - ln N), the
// derivatives of ln N by its shape parameters `v` into dnorm, and for a Voigtian the chain
// factor d eta / d gamma; whether every constant is finite.
Result<bool> mixture_term(const pdf::UnbinnedPdf& density, const std::vector<double>& v, double nu, double a, double b,
                          bool want_grad, lanes::MixtureTerm& t, std::array<double, 6>& dnorm,
                          double& voigt_deta_dgamma) {
  t = lanes::MixtureTerm{};
  bool finite = true;
  t.shape = mixture_shape(density)->first;
  if (t.shape == lanes::kMixCheb) {
    auto norm = pdf::ChebyshevPdf::normalization_and_dlogi_dc(v, a, b);
    KR_TRY(norm);
    t.span_sum = a + b;
    t.span_width = b - a;
    t.order = v.size();
    for (std::size_t q = 0; q < v.size(); ++q) {
      t.cheb[q] = v[q];
      dnorm[q] = norm->second[q];
    }
    t.c = std::log(nu) - std::log(norm->first);
  } else if (t.shape == lanes::kMixGauss) {
    const GaussNorm g = gauss_norm(a, b, v[0], v[1], want_grad);
    t.mu = v[0];
    t.inv = g.inv;
    t.c = (std::log(nu) - kHalfLn2Pi) - g.ln_n;
    dnorm = {g.d_mu, g.d_sigma};
  } else if (t.shape == lanes::kMixExp) {
    auto lz = pdf::exponential_logz_and_mean(v[0], a, b);
    KR_TRY(lz);
    t.lambda = v[0];
    t.c = std::log(nu) - lz->first;
    dnorm = {lz->second};
  } else if (t.shape == lanes::kMixCb) {
    auto cb = cb_norm(a, b, v[0], v[1], v[2], v[3], want_grad);
    KR_TRY(cb);
    detail::set_cb_term(t, *cb, v, nu);
    dnorm = {cb->d_mu, cb->d_sigma, cb->d_alpha, cb->d_n};
    finite = finite && std::isfinite(t.ln_a) && std::isfinite(t.b);
  } else if (t.shape == lanes::kMixDcb) {
    auto norm = pdf::DoubleCrystalBallPdf::log_norm(a, b, v);
    KR_TRY(norm);
    KR_TRY(detail::set_dcb_term(t, *norm, v, nu));
    std::copy(norm->d.begin(), norm->d.end(), dnorm.begin());
    finite = finite && std::isfinite(t.ln_a) && std::isfinite(t.b) && std::isfinite(t.high.ln_a) &&
             std::isfinite(t.high.b);
  } else if (t.shape == lanes::kMixArgus) {
    auto norm = pdf::ArgusPdf::log_norm_and_grad(a, b, v[0], v[1]);
    KR_TRY(norm);
    detail::set_argus_term(t, v[0], v[1], b, (*norm)[0], nu);
    dnorm = {(*norm)[1], (*norm)[2]};
  } else {
    const pdf::VoigtianPdf::Widths vw = pdf::VoigtianPdf::widths(v[1], v[2]);
    auto norm = pdf::VoigtianPdf::log_norm_and_grad(a, b, v[0], vw);
    KR_TRY(norm);
    detail::set_voigt_term(t, v[0], vw, norm->ln_n, nu);
    // The scores' sums are by mu, f and eta; the chain to (sigma, gamma) is applied below.
    dnorm = {norm->d_mu, norm->d_f, norm->d_eta, vw.df_dsigma, vw.df_dgamma, vw.deta_dsigma};
    voigt_deta_dgamma = vw.deta_dgamma;
  }
  return finite && std::isfinite(t.mu) && std::isfinite(t.inv) && std::isfinite(t.lambda) && std::isfinite(t.c);
}

// Appends a term's derivatives by its shape parameters (n_shape of them) to dshape from its
// sums s of the pass and its normalisation's derivatives d.
void append_shape_grad(const lanes::MixtureTerm& t, const double* s, const std::array<double, 6>& d,
                       double voigt_deta_dgamma, std::size_t n_shape, std::vector<double>& dshape) {
  if (t.shape == lanes::kMixGauss) {
    dshape.push_back(t.inv * s[1] - d[0] * s[0]);
    dshape.push_back(t.inv * (s[2] - s[0]) - d[1] * s[0]);
  } else if (t.shape == lanes::kMixExp) {
    dshape.push_back(s[1] - d[0] * s[0]);
  } else if (t.shape == lanes::kMixCheb) {
    for (std::size_t q = 0; q < t.order; ++q) dshape.push_back(s[q + 1] - d[q] * s[0]);
  } else if (t.shape == lanes::kMixVoigt) {
    const double by_f = s[2] - d[1] * s[0], by_eta = s[3] - d[2] * s[0];
    dshape.push_back(s[1] - d[0] * s[0]);
    dshape.push_back(by_f * d[3] + by_eta * d[5]);
    dshape.push_back(by_f * d[4] + by_eta * voigt_deta_dgamma);
  } else {
    for (std::size_t q = 0; q < n_shape; ++q) dshape.push_back(s[q + 1] - d[q] * s[0]);
  }
}

// The mixture pass over a channel whose every process the pass computes inline: the terms'
// constants, one pass over the column, then the 1/nu factors and the normalisations'
// derivatives applied to the sums once; processes with a yield at 0 stay out of it (their
// derivatives by the yield from a second pass, only for the gradient). Nothing (nullopt)
// when a yield is negative or NaN, every yield is 0, or a constant or a sum is not finite:
// the caller then runs the per-event form.
Result<std::optional<ChannelTerms>> fused_mixture(const UnbinnedChannel& ch, std::span<const double> x,
                                                  std::optional<std::span<const double>> weights, double a, double b,
                                                  std::span<const double> params, std::span<const double> yields,
                                                  bool want_grad) {
  const std::size_t k = ch.processes.size();
  std::vector<lanes::MixtureTerm> terms(k);
  std::vector<std::array<double, 6>> dnorm(k);  // d ln N by each shape parameter (at most 6)
  std::vector<double> voigt_deta_dgamma(k, 0.0);  // the one chain factor dnorm has no room for
  bool finite = true;
  for (std::size_t j = 0; j < k; ++j) {
    const Process& p = ch.processes[j];
    std::vector<double> v;
    for (auto idx : p.shape_param_indices) v.push_back(params[idx]);
    // A yield at 0 leaves the mixture; its term, with kEmptyYield for its yield, only gives
    // d ln L / d nu (sum w p_j / f) from a second pass.
    if (!(yields[j] >= 0.0)) return std::optional<ChannelTerms>{};
    const double nu = yields[j] > 0.0 ? yields[j] : kEmptyYield;
    auto fin = mixture_term(*p.pdf, v, nu, a, b, want_grad, terms[j], dnorm[j], voigt_deta_dgamma[j]);
    KR_TRY(fin);
    finite = finite && *fin;
  }
  if (!finite) return std::optional<ChannelTerms>{};
  std::vector<lanes::MixtureTerm> present;
  std::vector<std::size_t> slot(k);  // each process's place among the present terms
  for (std::size_t j = 0; j < k; ++j) {
    slot[j] = present.size();
    if (yields[j] > 0.0) present.push_back(terms[j]);
  }
  if (present.empty()) return std::optional<ChannelTerms>{};
  const double* w = weights ? weights->data() : nullptr;
  const bool vector = avx2_available(), wide = detail::avx512_available();
  auto pass = [&](const std::vector<lanes::MixtureTerm>& ts, bool grad) {
    const std::size_t n_sums = grad ? ts.size() * lanes::kMixtureSums : 0;
    auto make = [&] { return MixtureSums{0.0, std::vector<double>(n_sums, 0.0)}; };
    auto fold = [&](MixtureSums& acc, std::size_t begin, std::size_t end) {
      std::size_t i = begin;
      if (vector) {
        const std::size_t len = (end - begin) / lanes::kLanes * lanes::kLanes;
        lanes::mixture_avx2(ts.data(), ts.size(), x.data() + begin, w ? w + begin : nullptr, len, grad, &acc.total,
                            acc.sums.data(), wide);
        i += len;
      }
      double scratch[lanes::kMaxMixture];
      for (; i < end; ++i) mixture_event(ts, x[i], w ? w[i] : 1.0, grad, scratch, acc.total, acc.sums.data());
    };
    return chunked_sum<MixtureSums>(x.size(), make, fold);
  };
  auto sums = pass(present, want_grad);
  KR_TRY(sums);
  if (!std::isfinite(sums->total) || !all_finite(sums->sums)) return std::optional<ChannelTerms>{};
  ChannelTerms out{sums->total, {}, {}};
  if (!want_grad) return std::optional<ChannelTerms>{std::move(out)};
  std::optional<MixtureSums> with_empty;  // every term, those at 0 with kEmptyYield
  if (present.size() < k) {
    auto again = pass(terms, true);
    KR_TRY(again);
    if (!all_finite(again->sums)) return std::optional<ChannelTerms>{};
    with_empty = std::move(*again);
  }
  for (std::size_t j = 0; j < k; ++j) {
    const lanes::MixtureTerm& t = terms[j];
    if (!(yields[j] > 0.0)) {
      out.dnu.push_back(with_empty->sums[j * lanes::kMixtureSums] / kEmptyYield);
      out.dshape.insert(out.dshape.end(), ch.processes[j].shape_param_indices.size(), 0.0);
      continue;
    }
    const double* s = sums->sums.data() + slot[j] * lanes::kMixtureSums;
    out.dnu.push_back(s[0] / yields[j]);
    append_shape_grad(t, s, dnorm[j], voigt_deta_dgamma[j], ch.processes[j].shape_param_indices.size(), out.dshape);
  }
  return std::optional<ChannelTerms>{std::move(out)};
}

// Runs a density's own checks of its parameters and of the store's bounds, over a store of
// no events with the same observable and bounds.
Result<void> check_pdf_params(const pdf::UnbinnedPdf& density, const std::string& observable,
                              std::pair<double, double> bounds, std::span<const double> slice) {
  auto probe = EventStore::from_columns({ObservableSpec{observable, observable, bounds}},
                                        {EventStore::Column{observable, {}}}, std::nullopt);
  KR_TRY(probe);
  std::vector<double> none;
  return density.log_prob_batch(*probe, slice, none);
}

// The product pass goes over runs of kProductRun events: each process's log row (its
// factors' terms added in factor order), the rows' maximum m, e_j = exp(l_j - m) and s =
// sum_j e_j in process order, ln s, then the events' sums in event order.
constexpr std::size_t kProductRun = 256;

// Sets (first) or adds to row[0, len) the term's log at x[0, len).
void add_log_row(const lanes::MixtureTerm& t, const double* x, std::size_t len, double* row, bool first) {
  auto put = [&](auto&& log_at) {
    if (first) {
      for (std::size_t i = 0; i < len; ++i) row[i] = log_at(x[i]);
    } else {
      for (std::size_t i = 0; i < len; ++i) row[i] += log_at(x[i]);
    }
  };
  if (t.shape == lanes::kMixExp) {
    put([&](double v) { return t.lambda * v + t.c; });
  } else if (t.shape == lanes::kMixGauss) {
    put([&](double v) {
      const double z = (v - t.mu) * t.inv;
      return (z * -0.5) * z + t.c;
    });
  } else {
    put([&](double v) { return mixture_log(t, v); });
  }
}

// Adds the events' scores of term t at x[0, len) to its sums a, each event's r = e[i] *
// scale[i] (scale = w / s), skipping the events of weight 0: add_mixture_scores event after
// event, each sum's terms in event order, the Gaussian's and exponential's inline.
void add_score_row(const lanes::MixtureTerm& t, const double* x, const double* e, const double* scale,
                   const double* w, std::size_t len, double* a) {
  auto each = [&](auto&& add) {
    for (std::size_t i = 0; i < len; ++i) {
      if (w && w[i] == 0.0) continue;
      add(x[i], e[i] * scale[i]);
    }
  };
  if (t.shape == lanes::kMixExp) {
    double a0 = a[0], a1 = a[1];
    each([&](double v, double r) {
      a0 += r;
      a1 += r * v;
    });
    a[0] = a0;
    a[1] = a1;
  } else if (t.shape == lanes::kMixGauss) {
    double a0 = a[0], a1 = a[1], a2 = a[2];
    each([&](double v, double r) {
      const double z = (v - t.mu) * t.inv;
      const double rz = r * z;
      a0 += r;
      a1 += rz;
      a2 += rz * z;
    });
    a[0] = a0;
    a[1] = a1;
    a[2] = a2;
  } else {
    each([&](double v, double r) { add_mixture_scores(t, v, r, a); });
  }
}

// e^v in place over v[0, len): the passes' vector exponential where the processor has AVX2.
void exp_row(double* v, std::size_t len) {
  std::size_t i = 0;
  if (avx2_available()) {
    i = len / lanes::kLanes * lanes::kLanes;
    lanes::exp_avx2(v, v, i);
  }
  for (; i < len; ++i) v[i] = std::exp(v[i]);
}

// ln s into out over [0, len) for sums s of shares, each in [1, k] unless a term was NaN:
// those take std::log, which keeps the NaN that sends the channel to the per-event path.
void log_row(const double* s, double* out, std::size_t len) {
  std::size_t i = 0;
  if (avx2_available()) {
    i = len / lanes::kLanes * lanes::kLanes;
    lanes::log_avx2(s, out, i);
    for (std::size_t q = 0; q < i; ++q)
      if (!(s[q] >= 1.0)) out[q] = std::log(s[q]);
  }
  for (; i < len; ++i) out[i] = std::log(s[i]);
}

// One factor of the product pass: its term (the process's ln nu in its first factor's c),
// its normalisation's derivatives, its column and its number of shape parameters.
struct ProductFactor {
  lanes::MixtureTerm term;
  std::array<double, 6> dnorm{};
  double voigt_deta_dgamma = 0.0;
  const double* x = nullptr;
  std::size_t n_shape = 0;
};

// The pass over a channel of products of densities the mixture pass computes inline, on
// several observables (ln p of a process is the sum of its factors' terms, each at its own
// column), in the mixture pass's form and with its rules, a run of events at a time.
Result<std::optional<ChannelTerms>> fused_product(const UnbinnedChannel& ch, std::span<const double> params,
                                                  std::span<const double> yields, bool want_grad) {
  const EventStore& store = *ch.data;
  const std::size_t k = ch.processes.size();
  std::vector<ProductFactor> factors;
  std::vector<std::size_t> first(k + 1, 0);  // process j's factors are [first[j], first[j + 1])
  std::vector<const pdf::UnbinnedPdf*> densities;
  std::vector<std::vector<double>> slices;
  std::vector<std::pair<double, double>> box;
  // The densities' checks first, in process and component order, as the per-event path meets them.
  for (std::size_t j = 0; j < k; ++j) {
    const Process& p = ch.processes[j];
    std::vector<double> v;
    for (auto idx : p.shape_param_indices) v.push_back(params[idx]);
    first[j] = factors.size();
    const Factors own = *product_factors(p);
    for (const auto& [density, offset] : own) {
      const std::string& obs = density->observables()[0];
      auto column = store.column(obs);
      if (!column) return fail(Error::validation("missing column '" + obs + "'"));
      auto bounds = store.bounds(obs);
      if (!bounds) return fail(Error::validation("missing bounds for '" + obs + "'"));
      const std::size_t n = density->n_params();
      slices.emplace_back(v.begin() + offset, v.begin() + offset + n);
      KR_TRY(check_pdf_params(*density, obs, *bounds, slices.back()));
      factors.push_back(ProductFactor{{}, {}, 0.0, column->data(), n});
      densities.push_back(density);
      box.push_back(*bounds);
    }
  }
  first[k] = factors.size();
  bool finite = true;
  for (std::size_t j = 0; j < k; ++j) {
    if (!(yields[j] >= 0.0)) return std::optional<ChannelTerms>{};
    const double nu = yields[j] > 0.0 ? yields[j] : kEmptyYield;
    for (std::size_t f = first[j]; f < first[j + 1]; ++f) {
      ProductFactor& pf = factors[f];
      auto fin = mixture_term(*densities[f], slices[f], f == first[j] ? nu : 1.0, box[f].first, box[f].second, want_grad,
                              pf.term, pf.dnorm, pf.voigt_deta_dgamma);
      KR_TRY(fin);
      finite = finite && *fin;
    }
  }
  if (!finite) return std::optional<ChannelTerms>{};
  std::vector<ProductFactor> present;
  std::vector<std::size_t> present_first{0}, slot(k);  // each process's first factor among the present ones
  for (std::size_t j = 0; j < k; ++j) {
    slot[j] = present.size();
    if (!(yields[j] > 0.0)) continue;
    present.insert(present.end(), factors.begin() + first[j], factors.begin() + first[j + 1]);
    present_first.push_back(present.size());
  }
  if (present.empty()) return std::optional<ChannelTerms>{};
  const auto weights = store.weights();
  const double* w = weights ? weights->data() : nullptr;
  auto pass = [&](const std::vector<ProductFactor>& fs, const std::vector<std::size_t>& from, bool grad) {
    const std::size_t kp = from.size() - 1;
    auto make = [&] { return MixtureSums{0.0, std::vector<double>(grad ? fs.size() * lanes::kMixtureSums : 0, 0.0)}; };
    auto fold = [&](MixtureSums& acc, std::size_t begin, std::size_t end) {
      const bool with_grad = grad;
      alignas(32) double rows[lanes::kMaxMixture][kProductRun];
      alignas(32) double top[kProductRun], sum[kProductRun], ln_sum[kProductRun];
      for (std::size_t i0 = begin; i0 < end; i0 += kProductRun) {
        const std::size_t len = std::min(kProductRun, end - i0);
        for (std::size_t j = 0; j < kp; ++j)
          for (std::size_t f = from[j]; f < from[j + 1]; ++f)
            add_log_row(fs[f].term, fs[f].x + i0, len, rows[j], f == from[j]);
        std::fill_n(top, len, -kInf);
        for (std::size_t j = 0; j < kp; ++j)
          for (std::size_t i = 0; i < len; ++i) top[i] = rows[j][i] > top[i] ? rows[j][i] : top[i];  // NaN skipped
        std::fill_n(sum, len, 0.0);
        for (std::size_t j = 0; j < kp; ++j) {
          for (std::size_t i = 0; i < len; ++i) rows[j][i] -= top[i];
          exp_row(rows[j], len);
          for (std::size_t i = 0; i < len; ++i) sum[i] += rows[j][i];
        }
        log_row(sum, ln_sum, len);
        const double* wr = w ? w + i0 : nullptr;
        double total = acc.total;  // in a register: the sum's chain is the loop's critical path
        for (std::size_t i = 0; i < len; ++i) {
          const double wi = wr ? wr[i] : 1.0;
          if (wi == 0.0) continue;
          total += wi * (top[i] + ln_sum[i]);
        }
        acc.total = total;
        if (!with_grad) continue;
        for (std::size_t i = 0; i < len; ++i) sum[i] = (wr ? wr[i] : 1.0) / sum[i];  // the events' w / s
        for (std::size_t j = 0; j < kp; ++j)
          for (std::size_t f = from[j]; f < from[j + 1]; ++f)
            add_score_row(fs[f].term, fs[f].x + i0, rows[j], sum, wr, len, acc.sums.data() + f * lanes::kMixtureSums);
      }
    };
    return chunked_sum<MixtureSums>(store.n_events(), make, fold);
  };
  auto sums = pass(present, present_first, want_grad);
  KR_TRY(sums);
  if (!std::isfinite(sums->total) || !all_finite(sums->sums)) return std::optional<ChannelTerms>{};
  ChannelTerms out{sums->total, {}, {}};
  if (!want_grad) return std::optional<ChannelTerms>{std::move(out)};
  std::optional<MixtureSums> with_empty;  // every process, those at 0 with kEmptyYield
  if (present_first.size() < k + 1) {
    auto again = pass(factors, first, true);
    KR_TRY(again);
    if (!all_finite(again->sums)) return std::optional<ChannelTerms>{};
    with_empty = std::move(*again);
  }
  for (std::size_t j = 0; j < k; ++j) {
    if (!(yields[j] > 0.0)) {
      out.dnu.push_back(with_empty->sums[first[j] * lanes::kMixtureSums] / kEmptyYield);
      out.dshape.insert(out.dshape.end(), ch.processes[j].shape_param_indices.size(), 0.0);
      continue;
    }
    out.dnu.push_back(sums->sums[slot[j] * lanes::kMixtureSums] / yields[j]);
    for (std::size_t f = 0; f < first[j + 1] - first[j]; ++f) {
      const ProductFactor& pf = present[slot[j] + f];
      append_shape_grad(pf.term, sums->sums.data() + (slot[j] + f) * lanes::kMixtureSums, pf.dnorm,
                        pf.voigt_deta_dgamma, pf.n_shape, out.dshape);
    }
  }
  return std::optional<ChannelTerms>{std::move(out)};
}

}  // namespace

detail::GaussNorm detail::gauss_norm(double a, double b, double mu, double sigma, bool want_grad) {
  const double inv = 1.0 / sigma;
  const double za = (a - mu) * inv, zb = (b - mu) * inv;
  double z_mass = pdf::normal_cdf(zb) - pdf::normal_cdf(za);
  if (!(std::isfinite(z_mass) && z_mass > 0.0)) z_mass = kTiny;
  GaussNorm out{inv, std::log(sigma) + std::log(z_mass), 0.0, 0.0};
  if (want_grad) {
    auto phi = [](double z) { return std::isinf(z) ? 0.0 : std::exp(-kHalfLn2Pi - z * 0.5 * z); };
    out.d_mu = (1.0 / z_mass) * inv * (phi(za) - phi(zb));
    out.d_sigma = (1.0 / z_mass) * inv * (pdf::times_vanishing(za, phi(za)) - pdf::times_vanishing(zb, phi(zb)));
  }
  return out;
}

Result<detail::CbNorm> detail::cb_norm(double a, double b, double mu, double sigma, double alpha, double n_pow, bool want_grad) {
  if (!(std::isfinite(alpha) && alpha > 0.0 && std::isfinite(n_pow) && n_pow > 1.0)) {
    return fail(Error::validation("CrystalBall requires alpha > 0 and n > 1, got alpha=" + plain_float(alpha) +
                                  ", n=" + plain_float(n_pow)));
  }
  auto tail = pdf::CbTail::make(alpha, n_pow);
  KR_TRY(tail);
  const double inv = 1.0 / sigma;
  const double ln_a = tail->log_a, bb = tail->b;
  const double za = (a - mu) * inv, zb = (b - mu) * inv;
  double t_int = 0.0, dt_alpha = 0.0, dt_n = 0.0;
  if (-alpha > za) {
    const double zh = std::isnan(zb) ? -alpha : std::fmin(-alpha, zb);
    auto t = tail->integral_and_derivatives_left(za, zh);
    KR_TRY(t);
    t_int = (*t)[0];
    dt_alpha = (*t)[1];
    dt_n = (*t)[2];
  }
  double core = 0.0;
  const double lower = std::isnan(za) ? -alpha : std::fmax(-alpha, za);
  if (zb > lower) core = pdf::normal_mass(lower, zb) * pdf::kSqrt2Pi;
  const double integral = t_int + core;
  if (!(std::isfinite(integral) && integral > 0.0)) {
    return fail(Error::validation("CB normalization is not finite/positive: " + plain_float(integral)));
  }
  CbNorm out{inv, std::log(sigma) + std::log(integral), ln_a, bb, 0.0, 0.0, 0.0, 0.0};
  if (want_grad) {
    auto g_at = [&](double z) {
      return std::isinf(z) ? 0.0 : std::exp(z > -alpha ? (z * -0.5) * z : ln_a - n_pow * std::log(bb - z));
    };
    out.d_mu = inv * (g_at(za) - g_at(zb)) / integral;
    out.d_sigma = inv * (pdf::times_vanishing(za, g_at(za)) - pdf::times_vanishing(zb, g_at(zb))) / integral;
    out.d_alpha = dt_alpha / integral;
    out.d_n = dt_n / integral;
  }
  return out;
}

Result<ChannelTerms> fused_channel_terms(const UnbinnedChannel& ch, const FusedTopology& topo,
                                         std::span<const double> params, std::span<const double> yields,
                                         bool want_grad) {
  if (topo.kind == FusedKind::Product) {
    auto product = fused_product(ch, params, yields, want_grad);
    KR_TRY(product);
    if (*product) return std::move(**product);
    return generic_channel_terms(ch, params, yields, want_grad);
  }
  const EventStore& store = *ch.data;
  auto column = store.column(topo.observable);
  if (!column) return fail(Error::validation("missing column '" + topo.observable + "'"));
  auto bounds = store.bounds(topo.observable);
  if (!bounds) return fail(Error::validation("missing bounds for '" + topo.observable + "'"));
  if (topo.kind == FusedKind::Mixture) {
    // The densities' checks first, in process order, as the per-event path meets them.
    for (const Process& p : ch.processes) {
      std::vector<double> slice;
      for (auto idx : p.shape_param_indices) slice.push_back(params[idx]);
      KR_TRY(check_pdf_params(*p.pdf, topo.observable, *bounds, slice));
    }
    auto mixed = fused_mixture(ch, *column, store.weights(), bounds->first, bounds->second, params, yields, want_grad);
    KR_TRY(mixed);
    if (*mixed) return std::move(**mixed);
    return generic_channel_terms(ch, params, yields, want_grad);
  }
  const Process& peak = ch.processes[topo.peak_pos];
  const Process& ex = ch.processes[topo.exp_pos];
  std::vector<double> ps;
  for (auto idx : peak.shape_param_indices) ps.push_back(params[idx]);
  const double lambda = params[ex.shape_param_indices[0]];
  // The densities' checks first: a sigma <= 0 or a non-finite parameter is the same error
  // here as on the generic path, never a NaN likelihood.
  KR_TRY(check_pdf_params(*peak.pdf, topo.observable, *bounds, ps));
  const double lam_slice[1] = {lambda};
  KR_TRY(check_pdf_params(*ex.pdf, topo.observable, *bounds, lam_slice));

  const double nu_peak = yields[topo.peak_pos], nu_exp = yields[topo.exp_pos];
  Result<ChannelTerms> terms =
      topo.kind == FusedKind::GaussExp
          ? fused_gauss_exp(*column, store.weights(), bounds->first, bounds->second, ps[0], ps[1], lambda, nu_peak,
                            nu_exp, want_grad)
          : fused_cb_exp(*column, store.weights(), bounds->first, bounds->second, ps[0], ps[1], ps[2], ps[3], lambda,
                         nu_peak, nu_exp, want_grad);
  if (!terms || !want_grad) return terms;
  // Kernel order is (peak, exponential); lay dnu and dshape out in process order.
  if (topo.peak_pos == 1) {
    std::swap(terms->dnu[0], terms->dnu[1]);
    std::vector<double> shape;
    shape.push_back(terms->dshape.back());
    shape.insert(shape.end(), terms->dshape.begin(), terms->dshape.end() - 1);
    terms->dshape = std::move(shape);
  }
  return terms;
}

Result<UnbinnedModel> UnbinnedModel::create(std::vector<Parameter> parameters, std::vector<UnbinnedChannel> channels,
                                            std::optional<std::uint64_t> poi_index) {
  if (parameters.empty()) return fail(Error::validation("UnbinnedModel requires at least one parameter"));
  if (channels.empty()) return fail(Error::validation("UnbinnedModel requires at least one channel"));
  const std::uint64_t np = parameters.size();
  if (poi_index && *poi_index >= np) {
    return fail(Error::validation("poi_index out of range: " + std::to_string(*poi_index) + " >= " + std::to_string(np)));
  }
  for (const Parameter& p : parameters) {
    if (!std::isfinite(p.init)) return fail(Error::validation("parameter '" + p.name + "' init is not finite"));
    const auto [lo, hi] = p.bounds;
    if (std::isnan(lo) || std::isnan(hi) || lo > hi) {
      return fail(Error::validation("parameter '" + p.name + "' has invalid bounds " + debug_pair(lo, hi)));
    }
    if (lo > p.init || p.init > hi) {
      return fail(Error::validation("parameter '" + p.name + "' init " + plain_float(p.init) + " outside bounds " +
                                    debug_pair(lo, hi)));
    }
    if (p.constraint && !(std::isfinite(p.constraint->sigma) && p.constraint->sigma > 0.0)) {
      return fail(Error::validation("parameter '" + p.name + "' has invalid Gaussian constraint sigma " +
                                    plain_float(p.constraint->sigma)));
    }
  }
  for (const UnbinnedChannel& ch : channels) {
    for (const Process& pr : ch.processes) {
      if (pr.shape_param_indices.size() != pr.pdf->n_params()) {
        return fail(Error::validation("process '" + pr.name + "' shape_param_indices length " +
                                      std::to_string(pr.shape_param_indices.size()) + " != pdf.n_params() " +
                                      std::to_string(pr.pdf->n_params())));
      }
      for (auto idx : pr.shape_param_indices) {
        if (idx >= np) {
          return fail(Error::validation("process '" + pr.name + "' references out-of-range shape parameter index " +
                                        std::to_string(idx)));
        }
      }
      KR_TRY(pr.yield_expr.validate_param_indices(np));
    }
  }
  UnbinnedModel m;
  m.poi_index_ = poi_index;
  m.parameters_ = std::move(parameters);
  m.channels_ = std::move(channels);
  for (const auto& ch : m.channels_) m.fused_.push_back(detect_fused(ch));
  m.scales_ = std::make_shared<ScalesCache>();
  m.several_minima_likely_ = false;
  for (const auto& ch : m.channels_) {
    if (!ch.include_in_fit) continue;
    for (const Process& pr : ch.processes) {
      const auto tag = pr.pdf->pdf_tag();
      // A Chebyshev background beside an exponential one makes a long flat valley in which
      // one route may stall against a coefficient's bound: it keeps both routes too.
      if (tag != "gaussian" && tag != "exponential") m.several_minima_likely_ = true;
      if (tag == "chebyshev" || ch.processes.size() > 1) m.newton_start_pays_ = true;
    }
  }
  return m;
}

std::vector<double> UnbinnedModel::parameter_init() const {
  std::vector<double> out;
  for (const auto& p : parameters_) out.push_back(p.init);
  return out;
}
std::vector<double> UnbinnedModel::start_from_counts(std::span<const double> x) const {
  std::vector<double> out(x.begin(), x.end());
  if (x.size() != parameters_.size()) return out;
  // How often each parameter is read: as a yield's parameter, by a density, or anywhere.
  std::vector<int> uses(parameters_.size(), 0);
  auto yield_index = [](const YieldExpr& y) -> std::optional<std::uint64_t> {
    if (const auto* p = std::get_if<YieldExpr::Parameter>(&y.kind())) return p->index;
    if (const auto* s = std::get_if<YieldExpr::Scaled>(&y.kind())) return s->scale_index;
    return std::nullopt;
  };
  for (const auto& ch : channels_) {
    for (const Process& pr : ch.processes) {
      for (auto idx : pr.shape_param_indices) uses[idx] += 2;  // never a lone yield
      if (auto i = yield_index(pr.yield_expr)) {
        ++uses[*i];
      } else {
        SparseGrad grad;
        if (pr.yield_expr.value_and_sparse_grad(x, grad)) {
          for (const auto& entry : grad) uses[entry.first] += 2;
        }
      }
    }
  }
  for (const auto& ch : channels_) {
    if (!ch.include_in_fit || ch.processes.empty()) continue;
    double total = 0.0;
    std::vector<std::uint64_t> own;
    bool ok = true;
    for (const Process& pr : ch.processes) {
      const auto i = yield_index(pr.yield_expr);
      if (!i || uses[*i] != 1 || parameters_[*i].constraint) {
        ok = false;
        break;
      }
      SparseGrad grad;
      auto nu = pr.yield_expr.value_and_sparse_grad(x, grad);
      if (!nu || !(*nu > 0.0) || !std::isfinite(*nu)) {
        ok = false;
        break;
      }
      total += *nu;
      own.push_back(*i);
    }
    if (!ok) continue;
    double events = static_cast<double>(ch.data->n_events());
    if (auto w = ch.data->weights()) {
      events = 0.0;
      for (double v : *w) events += v;
    }
    const double s = events / total;
    if (!(s > 0.0) || !std::isfinite(s)) continue;
    std::vector<double> scaled = out;
    for (auto i : own) {
      scaled[i] = out[i] * s;
      const auto [lo, hi] = parameters_[i].bounds;
      if (!(scaled[i] >= lo && scaled[i] <= hi)) ok = false;
    }
    if (ok) out = std::move(scaled);
  }
  return out;
}

std::vector<std::string> UnbinnedModel::parameter_names() const {
  std::vector<std::string> out;
  for (const auto& p : parameters_) out.push_back(p.name);
  return out;
}
core::Bounds UnbinnedModel::parameter_bounds() const {
  core::Bounds out;
  for (const auto& p : parameters_) out.push_back(p.bounds);
  return out;
}

struct UnbinnedModel::ScalesCache {
  std::once_flag once;
  std::vector<double> scales;
  bool closed_form = false;  // from the closed-form Hessian's diagonal
};

std::vector<double> UnbinnedModel::curvature_scales() const {
  if (!scales_) return {};
  std::call_once(scales_->once, [this] {
    const std::size_t n = parameters_.size();
    std::vector<double> out(n, 0.0);
    const std::vector<double> x0 = parameter_init();
    // The closed-form Hessian's diagonal where the channels have one: one pass over the
    // events instead of two gradients per parameter.
    auto exact = hessian_nll(x0);
    const bool closed_form = exact && exact->size() == n * n;
    for (std::size_t i = 0; i < n; ++i) {
      const auto [lo, hi] = parameters_[i].bounds;
      const double width = hi - lo;
      if (!(width > 0.0)) continue;
      double curvature;
      if (closed_form) {
        curvature = (*exact)[i * n + i];
      } else {
        // A step small beside the parameter's size and its box, kept inside the box.
        double h = 1e-4 * std::max(std::abs(x0[i]), 1e-2);
        if (std::isfinite(width)) h = std::min(h, 1e-3 * width);
        const double up = std::min(x0[i] + h, hi);
        const double down = std::max(x0[i] - h, lo);
        if (!(up > down)) continue;
        std::vector<double> x = x0;
        x[i] = up;
        auto g_up = grad_nll(x);
        x[i] = down;
        auto g_down = grad_nll(x);
        if (!g_up || !g_down) continue;
        curvature = ((*g_up)[i] - (*g_down)[i]) / (up - down);
      }
      if (std::isfinite(curvature) && curvature > 0.0) {
        double s = 1.0 / std::sqrt(curvature);
        if (std::isfinite(width)) s = std::min(s, width);
        out[i] = s;
      }
    }
    scales_->scales = std::move(out);
    scales_->closed_form = closed_form;
  });
  return scales_->scales;
}

std::vector<double> UnbinnedModel::parameter_scales() const {
  if (several_minima_likely_ && newton_start_pays_) return {};
  std::vector<double> s = curvature_scales();
  if (!scales_ || !scales_->closed_form) return {};
  return s;
}

Result<double> UnbinnedModel::nll(std::span<const double> params) const {
  auto r = nll_and_grad_internal_with_mode(params, false, true);
  KR_TRY(r);
  return r->first;
}
Result<std::vector<double>> UnbinnedModel::grad_nll(std::span<const double> params) const {
  auto r = nll_and_grad_internal_with_mode(params, true, true);
  KR_TRY(r);
  return std::move(*r->second);
}
Result<core::NllGrad> UnbinnedModel::nll_grad_prepared(const UnbinnedModel&, std::span<const double> params) const {
  auto r = nll_and_grad_internal_with_mode(params, true, true);
  KR_TRY(r);
  return core::NllGrad{r->first, std::move(*r->second)};
}

Result<UnbinnedModel> UnbinnedModel::sample_poisson_toy(std::span<const double> params, std::uint64_t seed,
                                                        std::uint64_t toy) const {
  if (params.size() != parameters_.size()) {
    return fail(Error::validation("parameter length mismatch: expected " + std::to_string(parameters_.size()) +
                                  ", got " + std::to_string(params.size())));
  }
  // The expected count of every toy is bounded before anything is drawn: a yield far beyond
  // any dataset (1e9) would otherwise allocate its events until the allocator gives up. An
  // invalid or too large mean is the drawing loop's own error, met there first.
  auto bounded = [&]() -> Result<void> {
    double expected = 0.0;
    for (const UnbinnedChannel& ch : channels_) {
      for (const Process& pr : ch.processes) {
        SparseGrad unused;
        auto nu = pr.yield_expr.value_and_sparse_grad(params, unused);
        KR_TRY(nu);
        if (!std::isfinite(*nu) || *nu < 0.0 || std::fmax(*nu, 1e-12) > kr::platform::kPoissonMaxLambda) return {};
        expected += *nu;
        if (expected > kMaxToyEvents) {
          return fail(Error::validation("process '" + pr.name + "' (channel '" + ch.name + "') has expected yield " +
                                        plain_float(*nu) + ": a toy would hold about " + plain_float(expected) +
                                        " events, more than the " + plain_float(kMaxToyEvents) + " a toy may hold"));
        }
      }
    }
    return {};
  };
  KR_TRY(bounded());
  auto rng = kr::platform::ChaCha12Rng::from_seed_and_stream(seed, toy);
  UnbinnedModel copy = *this;
  copy.scales_ = std::make_shared<ScalesCache>();  // its own events, its own curvatures
  for (UnbinnedChannel& ch : copy.channels_) {
    if (ch.processes.empty()) return fail(Error::validation("channel '" + ch.name + "' has no processes"));
    const auto& names = ch.processes.front().pdf->observables();
    if (names.empty()) return fail(Error::validation("channel '" + ch.name + "' has a process with 0 observables"));
    std::vector<std::pair<double, double>> support;
    std::vector<ObservableSpec> specs;
    for (const auto& name : names) {
      auto b = ch.data->bounds(name);
      if (!b) return fail(Error::validation("missing bounds for observable '" + name + "' (channel '" + ch.name + "')"));
      support.push_back(*b);
      specs.push_back(ObservableSpec::branch(name, b->first, b->second));
    }
    std::vector<std::vector<double>> columns(names.size());
    for (const Process& pr : ch.processes) {
      SparseGrad unused;
      auto nu = pr.yield_expr.value_and_sparse_grad(params, unused);
      KR_TRY(nu);
      if (!std::isfinite(*nu) || *nu < 0.0) {
        return fail(Error::validation("process '" + pr.name + "' (channel '" + ch.name +
                                      "') has invalid expected yield: " + plain_float(*nu)));
      }
      if (*nu == 0.0) continue;
      const double lambda = std::fmax(*nu, 1e-12);
      if (lambda > kr::platform::kPoissonMaxLambda) {
        return fail(Error::validation("invalid Poisson mean for yield nu=" + plain_float(*nu) +
                                      ": lambda is too large in Poisson distribution, see Poisson::MAX_LAMBDA"));
      }
      const double draw = kr::platform::poisson(rng, lambda);
      const std::uint64_t k = draw >= 18446744073709551615.0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(draw);
      if (k == 0) continue;
      std::vector<double> shape;
      for (auto idx : pr.shape_param_indices) shape.push_back(params[idx]);
      auto sampled = pr.pdf->sample(shape, k, support, rng);
      KR_TRY(sampled);
      for (std::size_t o = 0; o < names.size(); ++o) {
        auto col = sampled->column(names[o]);
        if (!col) {
          return fail(Error::validation("sampled store for process '" + pr.name + "' is missing column '" + names[o] + "'"));
        }
        columns[o].insert(columns[o].end(), col->begin(), col->end());
      }
    }
    std::vector<EventStore::Column> cols;
    for (std::size_t o = 0; o < names.size(); ++o) cols.emplace_back(names[o], std::move(columns[o]));
    auto store = EventStore::from_columns(std::move(specs), std::move(cols), std::nullopt);
    KR_TRY(store);
    ch.data = std::make_shared<const EventStore>(std::move(*store));
  }
  return copy;
}

UnbinnedModel UnbinnedModel::with_fixed_param(std::uint64_t index, double value) const {
  UnbinnedModel copy = *this;
  copy.scales_ = std::make_shared<ScalesCache>();
  if (index < copy.parameters_.size()) {
    copy.parameters_[index].init = value;
    copy.parameters_[index].bounds = {value, value};
  }
  return copy;
}

Result<std::pair<double, std::optional<std::vector<double>>>> UnbinnedModel::nll_and_grad_internal_with_mode(
    std::span<const double> params, bool want_grad, bool fused) const {
  const std::size_t np = parameters_.size();
  if (params.size() != np) {
    return fail(Error::validation("parameter length mismatch: expected " + std::to_string(np) + ", got " +
                                  std::to_string(params.size())));
  }
  std::vector<double> g(want_grad ? np : 0, 0.0);
  double nll = 0.0;
  for (std::size_t c = 0; c < channels_.size(); ++c) {
    const UnbinnedChannel& ch = channels_[c];
    if (!ch.include_in_fit) continue;
    const EventStore& store = *ch.data;
    if (auto w = store.weights()) {
      if (w->size() != store.n_events()) {
        return fail(Error::validation("channel '" + ch.name + "' weights length mismatch: expected " +
                                      std::to_string(store.n_events()) + ", got " + std::to_string(w->size())));
      }
      bool any_positive = false;
      for (double wi : *w) {
        if (!(std::isfinite(wi) && wi >= 0.0)) {
          return fail(Error::validation("channel '" + ch.name +
                                        "' has invalid event weight (expected finite and >= 0): " + plain_float(wi)));
        }
        any_positive = any_positive || wi > 0.0;
      }
      if (!any_positive) {
        return fail(Error::validation("channel '" + ch.name + "' has all-zero event weights (sum(weights) must be > 0)"));
      }
    }
    if (ch.processes.empty()) return fail(Error::validation("channel '" + ch.name + "' has no processes"));
    std::vector<double> yields;
    std::vector<SparseGrad> ygrads(ch.processes.size());
    for (std::size_t j = 0; j < ch.processes.size(); ++j) {
      auto nu = ch.processes[j].yield_expr.value_and_sparse_grad(params, ygrads[j]);
      KR_TRY(nu);
      yields.push_back(*nu);
    }
    double nu_sum = -0.0;
    for (double nu : yields) nu_sum += nu;
    nll += nu_sum;
    auto terms = (fused && fused_[c]) ? fused_channel_terms(ch, *fused_[c], params, yields, want_grad)
                                      : generic_channel_terms(ch, params, yields, want_grad);
    KR_TRY(terms);
    if (want_grad) {
      for (const auto& yg : ygrads)
        for (const auto& [k, d] : yg) g[k] += d;
      for (std::size_t j = 0; j < ygrads.size(); ++j)
        for (const auto& [k, d] : ygrads[j]) g[k] -= d * terms->dnu[j];
      std::size_t off = 0;
      for (const Process& pr : ch.processes) {
        for (std::size_t q = 0; q < pr.shape_param_indices.size(); ++q)
          g[pr.shape_param_indices[q]] -= terms->dshape[off + q];
        off += pr.shape_param_indices.size();
      }
    }
    nll -= terms->total;
  }
  for (std::size_t i = 0; i < np; ++i) {
    const auto& c = parameters_[i].constraint;
    if (!c) continue;
    if (!(std::isfinite(c->sigma) && c->sigma > 0.0)) {
      return fail(Error::validation("Gaussian constraint requires sigma > 0, got " + plain_float(c->sigma)));
    }
    const double z = (params[i] - c->mean) / c->sigma;
    nll += (std::log(c->sigma) + kHalfLn2Pi) + (z * 0.5) * z;
    if (want_grad) g[i] += z / c->sigma;
  }
  if (!want_grad) return std::pair<double, std::optional<std::vector<double>>>{nll, std::nullopt};
  return std::pair<double, std::optional<std::vector<double>>>{nll, std::move(g)};
}

}  // namespace kr::unbinned::model
