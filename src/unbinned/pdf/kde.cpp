/*
 * Builds a fixed mixture of truncated kernels, evaluates its log density event by event and draws
 * from it. from_samples does all the work that does not depend on x: it checks the inputs, then
 * tabulates a log norm per kernel and the cumulative weights. Evaluation reads the centres and log
 * norms, sampling the centres and cumulative weights, and neither changes them. The gradient call
 * reduces to plain evaluation because there are no parameters. The two draw functions keep no
 * state of their own, so the caller supplies centres, cumulative table, support and width.
 */
#include "unbinned/pdf/kde.hpp"

#include <algorithm>
#include <cmath>

#include "core/try.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"
#include "unbinned/pdf/histogram.hpp"

namespace kr::unbinned::pdf {

using kr::platform::plain_float;

namespace {

constexpr std::string_view kType = "KdePdf";

// ln sum_i exp(t_i) over the kernels with a finite log norm, t_i = lognorm_i - z_i^2/2 -
// ln sqrt(2 pi): the largest term first, then the sum relative to it (both loops over
// contiguous arrays). -inf when no kernel contributes.
[[gnu::noinline]] double log_mixture(const double* __restrict centers, const double* __restrict lognorm,
                                     std::size_t n, double x, double inv_h) {
  double m = -HUGE_VAL;
  for (std::size_t i = 0; i < n; ++i) {
    const double z = (x - centers[i]) * inv_h;
    m = std::max(m, lognorm[i] + (-0.5 * z * z - kHalfLn2Pi));
  }
  // Reached when all the weights are zero or x is so far away that z * z overflows. Going on would
  // compute -inf - (-inf) below and return NaN.
  if (!std::isfinite(m)) return -HUGE_VAL;
  // Relative to m the largest term is exp(0) = 1, so s is at least 1 and its log is finite. With
  // terms -1000 and -1001, exp alone would underflow to 0 for both; here s = 1 + 0.3679 and the
  // result is -1000 + 0.3133 = -999.6867.
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double z = (x - centers[i]) * inv_h;
    s += std::exp((lognorm[i] + (-0.5 * z * z - kHalfLn2Pi)) - m);  // exp(-inf) = 0 for weight-0 kernels
  }
  return m + std::log(s);
}

}  // namespace

// Inverts the truncated normal CDF, so no draw is ever rejected and retried. `centers` must not be
// empty, because n - 1 would wrap, and `cdf` must be non-decreasing with one entry per centre.
Result<double> draw_truncated_kernel(std::string_view type, std::span<const double> centers,
                                     std::span<const double> cdf, double low, double high, double h,
                                     kr::platform::ChaCha12Rng& rng) {
  const std::size_t n = centers.size();
  const double u1 = uniform_open_closed(rng);
  // Takes the first kernel whose cumulative share reaches u1. A zero-weight kernel repeats its
  // predecessor's entry and is passed over: with cdf {0.25, 0.25, 1}, u1 = 0.25 gives kernel 0 and
  // u1 = 0.3 gives kernel 2. The min keeps the index valid should u1 exceed the last entry.
  const std::size_t k =
      std::min<std::size_t>(static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u1) - cdf.begin()), n - 1);
  const double c = centers[k];
  const double p_lo = normal_cdf((low - c) / h);
  const double p_hi = normal_cdf((high - c) / h);
  // Also fails when both ends round to the same probability, as for a centre some 40 h below
  // `low`, where both are 1.
  if (!(p_hi > p_lo && std::isfinite(p_lo) && std::isfinite(p_hi)))
    return fail(Error::validation(std::string(type) + " sample kernel has invalid truncated CDF range: Phi(z_low)=" +
                                  plain_float(p_lo) + ", Phi(z_high)=" + plain_float(p_hi)));
  // The normal quantile is infinite at 0 and 1, so the probabilities are kept just inside. A range
  // lying wholly in one tail collapses under this: 1e-20 and 1e-17 both become 1e-15, which the a
  // >= b test turns into an error.
  constexpr double kLo = 1e-15;
  constexpr double kHi = 0.999999999999999;
  const double a = std::min(std::max(p_lo, kLo), kHi);
  const double b = std::min(std::max(p_hi, kLo), kHi);
  if (a >= b)
    return fail(Error::validation(std::string(type) +
                                  " sample kernel has degenerate truncated CDF range after clamping: [" +
                                  plain_float(a) + ", " + plain_float(b) + "]"));
  // Maps the second uniform linearly onto the kernel's probability range. With a = 0.2, b = 0.6
  // and a uniform of 0.5, p = 0.4 and x lies about 0.253 h below c.
  const double p = uniform_open_closed(rng) * (b - a) + a;
  const double x = c + normal_quantile(p) * h;
  // Rounding in the quantile can push x slightly past an end, so the draw is pinned to the
  // support.
  return std::min(high, std::max(low, x));
}

Result<std::vector<double>> draw_truncated_kernels(std::string_view type, std::span<const double> centers,
                                                   std::span<const double> cdf, double low, double high, double h,
                                                   std::uint64_t n_events, kr::platform::ChaCha12Rng& rng) {
  std::vector<double> draws;
  draws.reserve(n_events);
  // The kernel is chosen anew for each event. On an error the draws made so far are dropped, but
  // the generator has already advanced.
  for (std::uint64_t i = 0; i < n_events; ++i) {
    auto x = draw_truncated_kernel(type, centers, cdf, low, high, h, rng);
    KR_TRY(x);
    draws.push_back(*x);
  }
  return draws;
}

// Without `weights` every centre counts as 1. The weights need not sum to one, since the total is
// divided out separately in the cumulative table and in the log density.
Result<KdePdf> KdePdf::from_samples(std::string observable, std::vector<double> centers,
                                    std::optional<std::vector<double>> weights, double low, double high,
                                    double bandwidth) {
  if (!(std::isfinite(low) && std::isfinite(high) && low < high))
    return fail(Error::validation("KdePdf requires finite support with low < high, got (" + plain_float(low) + ", " +
                                  plain_float(high) + ")"));
  if (!(std::isfinite(bandwidth) && bandwidth > 0.0))
    return fail(Error::validation("KdePdf bandwidth must be finite and > 0, got " + plain_float(bandwidth)));
  if (centers.empty()) return fail(Error::validation("KdePdf requires at least one center"));
  if (!std::all_of(centers.begin(), centers.end(), [](double c) { return std::isfinite(c); }))
    return fail(Error::validation("KdePdf centers must be finite"));
  // Keeps the truncation mass from being a difference of two far-tail values: a centre exactly on
  // `low` still has about half its mass inside when the support is many bandwidths wide.
  if (!std::all_of(centers.begin(), centers.end(), [&](double c) { return low <= c && c <= high; }))
    return fail(Error::validation("KdePdf centers must lie within support [" + plain_float(low) + ", " +
                                  plain_float(high) + "]"));
  if (weights) {
    if (weights->size() != centers.size())
      return fail(Error::validation("KdePdf weights length mismatch: expected " + std::to_string(centers.size()) +
                                    ", got " + std::to_string(weights->size())));
    if (!std::all_of(weights->begin(), weights->end(), [](double w) { return std::isfinite(w); }))
      return fail(Error::validation("KdePdf weights must be finite"));
    if (!std::all_of(weights->begin(), weights->end(), [](double w) { return w >= 0.0; }))
      return fail(Error::validation("KdePdf weights must be >= 0"));
  }
  KdePdf pdf(std::move(observable));
  const std::size_t n = centers.size();
  const double inv_h = 1.0 / bandwidth;
  const double ln_h = std::log(bandwidth);
  pdf.kernel_log_norm_.resize(n);
  pdf.cdf_.resize(n);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weights ? (*weights)[i] : 1.0;
    total += w;
    pdf.cdf_[i] = total;
    // A weight of zero gets -inf, which log_mixture turns into a contribution of exactly 0.
    const double ln_w = w > 0.0 ? std::log(w) : -HUGE_VAL;
    // Dividing by the mass inside the support renormalises the kernel there. For w = 2, h = 0.5
    // and mass 0.5 the log norm is ln 2 + ln 2 + ln 2 = 2.079.
    const double mass = normal_mass((low - centers[i]) * inv_h, (high - centers[i]) * inv_h);
    pdf.kernel_log_norm_[i] = ln_w - ln_h - safe_ln(mass);
  }
  // Weights that are each finite can still overflow in the sum, and all of them may be zero; both
  // must stop here, before the division and the log.
  if (!(std::isfinite(total) && total > 0.0))
    return fail(Error::validation("KdePdf requires sum(weights) > 0, got " + plain_float(total)));
  // Weights 1 and 3 give {0.25, 1}. The log norms keep the raw weights, so log_prob_batch has to
  // subtract log_total_weight_.
  for (double& c : pdf.cdf_) c /= total;
  pdf.cdf_.back() = 1.0;
  pdf.centers_ = std::move(centers);
  pdf.low_ = low;
  pdf.high_ = high;
  pdf.log_total_weight_ = std::log(total);
  pdf.inv_bandwidth_ = inv_h;
  return pdf;
}

// The bounds stored with the events are checked against the fixed support, for which the kernels
// were normalised. `out` may be partly written when an error or a cancel ends the loop.
Result<void> KdePdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                    std::span<double> out) const {
  if (!params.empty()) return fail(Error::validation("KdePdf expects 0 params, got " + std::to_string(params.size())));
  if (auto ok = check_length(kType, "out", events.n_events(), out.size()); !ok) return ok;
  const auto bounds = events.bounds(observable());
  if (!bounds) return fail(Error::validation("missing bounds for '" + observable() + "'"));
  if (auto ok = check_fixed_support(kType, "events", low_, high_, bounds->first, bounds->second); !ok) return ok;
  const auto x = events.column(observable());
  if (!x) return fail(Error::validation("missing column '" + observable() + "'"));
  for (std::size_t e = 0; e < x->size(); ++e) {
    // Every event costs a pass over the centres: a long evaluation stops on a cancel.
    if ((e & 255) == 0 && kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    // A NaN here would never win the max in log_mixture and would come out as -inf, like a real
    // zero density, instead of an error.
    if (!std::isfinite((*x)[e])) return fail(Error::validation("KdePdf requires finite x"));
    out[e] = log_mixture(centers_.data(), kernel_log_norm_.data(), centers_.size(), (*x)[e], inv_bandwidth_) -
             log_total_weight_;
  }
  return {};
}

// Only the gradient length is checked here; log_prob_batch checks the parameters and out_logp.
Result<void> KdePdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                         std::span<double> out_logp, std::span<double> out_grad) const {
  if (!out_grad.empty())
    return fail(Error::validation("KdePdf out_grad must be empty (n_params=0), got len=" +
                                  std::to_string(out_grad.size())));
  return log_prob_batch(events, params, out_logp);
}

Result<EventStore> KdePdf::sample(std::span<const double> params, std::uint64_t n_events, Support support,
                                  kr::platform::ChaCha12Rng& rng) const {
  if (!params.empty()) return fail(Error::validation("KdePdf expects 0 params, got " + std::to_string(params.size())));
  // Has to come before support.front(), which needs a non-empty support.
  KR_TRY(check_support_count(kType, support));
  const auto [lo, hi] = support.front();
  KR_TRY(check_fixed_support(kType, "support", low_, high_, lo, hi));
  // Only the inverse bandwidth is stored, so the width is recovered from it.
  auto draws = draw_truncated_kernels(kType, centers_, cdf_, low_, high_, 1.0 / inv_bandwidth_, n_events, rng);
  KR_TRY(draws);
  return sample_store(low_, high_, std::move(*draws));
}

}  // namespace kr::unbinned::pdf
