#pragma once
// Pieces shared by the model's passes over a channel's events: the chunked, thread-count
// independent sum, a density's batch in runs, the check for the vector passes, and the
// truncated Gaussian's normalisation.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "compute/simd.hpp"
#include "core/try.hpp"
#include "platform/cancel.hpp"
#include "platform/pool.hpp"
#include "unbinned/model/fused_lanes.hpp"
#include "unbinned/model/unbinned_model.hpp"
#include "unbinned/pdf/crystal_ball.hpp"
#include "unbinned/pdf/unbinned_pdf.hpp"
#include "unbinned/pdf/voigtian.hpp"

namespace kr::unbinned::model::detail {

// The four-event AVX2 passes run where the processor has AVX2 and FMA.
inline bool avx2_available() { return kr::compute::cpu_has_avx2_fma(); }
// The mixture passes' exponential rows go eight events at a time where it has AVX-512 too.
inline bool avx512_available() { return kr::compute::cpu_has_avx512f(); }

inline bool use_pool(std::uint64_t n_events) {
  return !kr::platform::in_pool_task() && n_events >= kParallelMinEvents &&
         kr::platform::current_num_threads() > 1;
}

// Folds [0, n) in chunks of kEventChunk events: fold(acc, begin, end) per chunk into a
// fresh accumulator, chunk accumulators added in chunk order. The grouping is the same
// on one thread and on many, so the sum is too. On the pool each task folds a run of
// neighbouring chunks (a few tasks per thread, so scheduling stays cheap beside the work
// while stealing still evens out busy threads), each chunk into its own slot. Every pass over
// a channel's events (the fused kernels, the generic pass, the Hessian's) runs here, so a
// cancel request is looked for before each chunk: a sampler's four chains each in a pass over
// 10^7 events ran on for seconds after Ctrl-C.
template <class Acc, class Make, class Fold>
Result<Acc> chunked_sum(std::uint64_t n, Make make, Fold fold) {
  constexpr std::size_t kTasksPerThread = 4;
  const std::size_t n_chunks = static_cast<std::size_t>((n + kEventChunk - 1) / kEventChunk);
  auto one = [&](std::size_t c) {
    Acc acc = make();
    const std::size_t begin = c * kEventChunk;
    fold(acc, begin, std::min<std::size_t>(begin + kEventChunk, n));
    return acc;
  };
  Acc total = make();
  if (use_pool(n)) {
    const std::size_t n_tasks = std::min(n_chunks, kr::platform::current_num_threads() * kTasksPerThread);
    std::vector<Acc> parts(n_chunks);
    std::atomic<bool> stopped{false};
    auto done = kr::platform::parallel_map(n_tasks, [&](std::size_t t) {
      for (std::size_t c = t * n_chunks / n_tasks; c < (t + 1) * n_chunks / n_tasks; ++c) {
        if (kr::platform::cancel::cancelled()) {
          stopped.store(true, std::memory_order_relaxed);
          break;
        }
        parts[c] = one(c);
      }
      return true;
    });
    KR_TRY(done);
    if (stopped.load(std::memory_order_relaxed)) return kr::fail(kr::platform::cancel::cancelled_error());
    for (const Acc& a : parts) total += a;
  } else {
    for (std::size_t c = 0; c < n_chunks; ++c) {
      if (kr::platform::cancel::cancelled()) return kr::fail(kr::platform::cancel::cancelled_error());
      total += one(c);
    }
  }
  return total;
}

// A density's ln p (and with `want_grad` its scores, params.size() per event, event-major) at
// every event of `store`, computed over views of kDensityRun events, each run's entries
// zeroed first and the cancel looked for before each: one batch over 10^7 events runs for a
// good part of a second (a product's, with its copies, more), and every evaluation of a
// density at a channel's events goes through here. The values are the batch's own, event by
// event; `logp` and `grad` may come unfilled.
inline constexpr std::uint64_t kDensityRun = std::uint64_t{1} << 16;
inline Result<void> density_batch(const pdf::UnbinnedPdf& density, const EventStore& store,
                                  std::span<const double> params, std::span<double> logp, std::span<double> grad,
                                  bool want_grad) {
  const std::uint64_t n = store.n_events();
  const std::size_t k = params.size();  // the scores' stride; a density refuses a wrong count
  std::uint64_t begin = 0;
  do {  // once at least, so that a store without events still meets the density's checks
    if (kr::platform::cancel::cancelled()) return kr::fail(kr::platform::cancel::cancelled_error());
    const std::uint64_t end = std::min(n, begin + kDensityRun);
    std::optional<EventStore> view;
    if (begin > 0 || end < n) view = store.rows(begin, end);
    const EventStore& run = view ? *view : store;
    const std::span<double> lp = logp.subspan(begin, end - begin);
    std::fill(lp.begin(), lp.end(), 0.0);
    Result<void> r;
    if (want_grad) {
      const std::span<double> g = grad.subspan(begin * k, (end - begin) * k);
      std::fill(g.begin(), g.end(), 0.0);
      r = density.log_prob_grad_batch(run, params, lp, g);
    } else {
      r = density.log_prob_batch(run, params, lp);
    }
    KR_TRY(r);
    begin = end;
  } while (begin < n);
  return {};
}

// The truncated Gaussian's normalisation on (a, b): ln N = ln sigma + ln Z (Z the normal
// mass of the range, the smallest normal double when it vanishes) and, with want_grad,
// d ln Z / d mu and d ln Z / d sigma.
struct GaussNorm {
  double inv, ln_n, d_mu, d_sigma;
};
GaussNorm gauss_norm(double a, double b, double mu, double sigma, bool want_grad);

// The Crystal Ball's normalisation on (a, b): ln N = ln sigma + ln I (I the integral of g
// over the range in z), the tail's ln A and B, and with want_grad the derivatives of ln I
// by mu, sigma, alpha and n.
struct CbNorm {
  double inv, ln_n, ln_a, b, d_mu, d_sigma, d_alpha, d_n;
};
Result<CbNorm> cb_norm(double a, double b, double mu, double sigma, double alpha, double n_pow, bool want_grad);

// A Crystal Ball's constants in a mixture term from its parameters v = (mu, sigma, alpha,
// n), its normalisation and its yield.
inline void set_cb_term(lanes::MixtureTerm& t, const CbNorm& cb, const std::vector<double>& v, double nu) {
  t.mu = v[0];
  t.inv = cb.inv;
  t.alpha = v[2];
  t.n = v[3];
  t.ln_a = cb.ln_a;
  t.b = cb.b;
  t.c = std::log(nu) - cb.ln_n;
  t.n_over_a = v[3] / v[2];
  t.ln_noa1 = std::log(t.n_over_a) + 1.0;
  t.dga_core = -(t.n_over_a + v[2]);
  t.dga_tail = v[3] * (v[3] / (v[2] * v[2]) + 1.0);
}

// A Chebyshev term's f at x, with T_1 .. T_order in tk (the vector pass's order of
// operations, which is the density's own).
inline double cheb_series(const lanes::MixtureTerm& t, double x, double* tk) {
  const double xp = std::min(std::max((2.0 * x - t.span_sum) / t.span_width, -1.0), 1.0);
  double prev = 1.0, cur = xp, f = 1.0;
  for (std::size_t k = 1; k <= t.order; ++k) {
    double tv;
    if (k == 1) {
      tv = xp;
    } else {
      tv = (2.0 * xp) * cur - prev;
      prev = cur;
      cur = tv;
    }
    tk[k - 1] = tv;
    f += t.cheb[k - 1] * tv;
  }
  return f;
}

// A power-law tail's constants in a mixture term from its (alpha, n), ln A and B.
inline lanes::TailTerm tail_term(double alpha, double n, double ln_a, double b) {
  const double noa = n / alpha;
  return {alpha, n, ln_a, b, noa, std::log(noa) + 1.0, -(noa + alpha), n * (n / (alpha * alpha) + 1.0)};
}

// The low tail's constants of a Crystal Ball term.
inline lanes::TailTerm low_tail(const lanes::MixtureTerm& t) {
  return {t.alpha, t.n, t.ln_a, t.b, t.n_over_a, t.ln_noa1, t.dga_core, t.dga_tail};
}

// A double Crystal Ball's constants in a mixture term from its parameters v = (mu, sigma,
// alpha_l, n_l, alpha_h, n_h), its normalisation and its yield.
inline Result<void> set_dcb_term(lanes::MixtureTerm& t, const pdf::DoubleCrystalBallPdf::Norm& norm,
                                 const std::vector<double>& v, double nu) {
  auto low = pdf::CbTail::make(v[2], v[3]);
  KR_TRY(low);
  auto high = pdf::CbTail::make(v[4], v[5]);
  KR_TRY(high);
  const lanes::TailTerm lt = tail_term(v[2], v[3], low->log_a, low->b);
  t.mu = v[0];
  t.inv = 1.0 / v[1];
  t.alpha = lt.alpha, t.n = lt.n, t.ln_a = lt.ln_a, t.b = lt.b;
  t.n_over_a = lt.n_over_a, t.ln_noa1 = lt.ln_noa1, t.dga_core = lt.dga_core, t.dga_tail = lt.dga_tail;
  t.high = tail_term(v[4], v[5], high->log_a, high->b);
  t.c = (std::log(nu) - norm.ln_sigma) - norm.ln_i;
  return {};
}

// An ARGUS term's constants from (c, p), its end point m0 = the upper bound and ln Z.
inline void set_argus_term(lanes::MixtureTerm& t, double c, double p, double m0, double ln_z, double nu) {
  t.ac = c;
  t.ap = p;
  t.m0 = m0;
  t.c = std::log(nu) - ln_z;
}

// A Voigtian term's constants from mu, its widths and ln N.
inline void set_voigt_term(lanes::MixtureTerm& t, double mu, const pdf::VoigtianPdf::Widths& vw, double ln_n,
                           double nu) {
  t.mu = mu;
  t.vis2 = 1.0 / (vw.s * vw.s);
  t.vg = 1.0 / (vw.s * pdf::kSqrt2Pi);
  t.vl = vw.g / std::numbers::pi;
  t.vg2 = vw.g * vw.g;
  t.veta = vw.eta;
  t.vif = 1.0 / vw.f;
  t.c = std::log(nu) - ln_n;
}

// The ARGUS term's t = 1 - (x / m0)^2 and whether its log is finite there.
inline double argus_t(const lanes::MixtureTerm& t, double x) {
  const double r = x / t.m0;
  return 1.0 - r * r;
}
inline bool argus_inside(double x, double t) { return x > 0.0 && t > 0.0; }

// The Voigtian term's unit Gaussian and Lorentzian at d = x - mu.
struct VoigtParts {
  double g, l, q;  // q = 1 / (g^2 + d^2)
};
inline VoigtParts voigt_parts(const lanes::MixtureTerm& t, double d) {
  const double dd = d * d;
  const double q = 1.0 / (t.vg2 + dd);
  return {t.vg * std::exp((dd * t.vis2) * -0.5), t.vl * q, q};
}
inline double voigt_value(const lanes::MixtureTerm& t, const VoigtParts& v) {
  return (1.0 - t.veta) * v.g + t.veta * v.l;
}

// One event's log term of a mixture term.
inline double mixture_log(const lanes::MixtureTerm& t, double x) {
  if (t.shape == lanes::kMixExp) return t.lambda * x + t.c;
  if (t.shape == lanes::kMixCheb) {
    double tk[lanes::kMaxChebOrder];
    return std::log(cheb_series(t, x, tk)) + t.c;
  }
  if (t.shape == lanes::kMixArgus) {
    const double at = argus_t(t, x);
    if (!argus_inside(x, at)) return -HUGE_VAL;
    return (t.ac * at + (t.ap * std::log(at) + std::log(x))) + t.c;
  }
  if (t.shape == lanes::kMixVoigt) return std::log(voigt_value(t, voigt_parts(t, x - t.mu))) + t.c;
  const double z = (x - t.mu) * t.inv;
  if (t.shape == lanes::kMixDcb) {
    if (z < -t.alpha) return (t.ln_a - t.n * std::log(t.b - z)) + t.c;
    if (z > t.high.alpha) return (t.high.ln_a - t.high.n * std::log(t.high.b + z)) + t.c;
    return (z * -0.5) * z + t.c;
  }
  if (t.shape == lanes::kMixGauss || z > -t.alpha) return (z * -0.5) * z + t.c;
  return (t.ln_a - t.n * std::log(t.b - z)) + t.c;
}

}  // namespace kr::unbinned::model::detail
