/*
 * Evaluates and samples a mixture of Gaussian kernels, each cut to a fixed support, whose weights
 * follow the nuisance parameters. Creation validates the input and precomputes each kernel's log
 * norm. Every density or sampling call then builds a fresh scratch of weights at its parameter
 * point; one shared loop turns it into log densities and optional gradients, while sampling turns
 * it into a cumulative table. The object stays unchanged after creation, so all
 * parameter-dependent state lives in the scratch.
 */
#include "unbinned/pdf/morphing_kde.hpp"

#include <algorithm>
#include <cmath>

#include "core/try.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"
#include "unbinned/pdf/histogram.hpp"

namespace kr::unbinned::pdf {

using kr::platform::plain_float;

namespace {
constexpr std::string_view kType = "MorphingKdePdf";
Error invalid(std::string text) { return Error::validation("MorphingKdePdf " + std::move(text)); }
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }
}  // namespace

// The first pass shifts, clamps and totals the weights; the second needs the finished weights and
// total to turn raw slopes into log-slopes. params must hold one entry per systematic and each
// template one per kernel; callers ensure this, as it is not checked here. With nominal weights 2
// and 1 and one systematic that shifts only the first, by +1 with slope 1, the weights are 3 and
// 1, W = 4, d ln w_0 = 1/3 and d ln W = 1/4.
Result<KernelWeightsScratch> interpolate_kernel_weights(std::string_view type, std::span<const double> nominal,
                                                        const std::vector<HistogramSystematic>& systematics,
                                                        std::span<const double> params) {
  const std::size_t n = nominal.size();
  const std::size_t n_sys = systematics.size();
  KernelWeightsScratch w;
  w.weights.assign(n, 0.0);
  std::vector<double> dw(n * n_sys, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double v = nominal[i];
    for (std::size_t k = 0; k < n_sys; ++k) {
      const auto& sys = systematics[k];
      auto r = interp::histosys_interp(sys.code, params[k], sys.down[i], nominal[i], sys.up[i]);
      KR_TRY(r);
      v += r->first - nominal[i];
      dw[i * n_sys + k] = r->second;
    }
    if (!std::isfinite(v))
      return fail(Error::validation(std::string(type) + " interpolated weight is not finite (kernel " +
                                    std::to_string(i) + ")"));
    // The floor keeps the later logarithm and reciprocal finite. The slopes of all systematics go
    // to zero with it: the clamped weight no longer moves, and dividing a slope by so small a
    // number could overflow.
    if (v <= 0.0) {
      v = kMinPositive;
      std::fill_n(dw.begin() + i * n_sys, n_sys, 0.0);
    }
    w.weights[i] = v;
    w.total_weight += v;
  }
  // Each weight is positive by now, so this catches a sum that overflowed to infinity or an empty
  // kernel list.
  if (!(std::isfinite(w.total_weight) && w.total_weight > 0.0))
    return fail(Error::validation(std::string(type) + " requires sum(weights) > 0 for interpolated weights, got " +
                                  plain_float(w.total_weight)));
  w.log_total_weight = std::log(w.total_weight);
  w.dlog_total.assign(n_sys, 0.0);
  w.dlog_weights.assign(n * n_sys, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double inv_wi = 1.0 / w.weights[i];
    for (std::size_t k = 0; k < n_sys; ++k) {
      w.dlog_total[k] += dw[i * n_sys + k];
      w.dlog_weights[i * n_sys + k] = dw[i * n_sys + k] * inv_wi;
    }
  }
  const double inv_w = 1.0 / w.total_weight;
  for (double& d : w.dlog_total) d *= inv_w;
  return w;
}

// Evaluation later indexes centres, weights and templates without size checks, so their lengths
// are settled here. The range tests are negated conditions, which makes NaN fail them.
Result<MorphingKdePdf> MorphingKdePdf::create(std::string observable, std::vector<double> centers,
                                              std::vector<double> nominal_weights,
                                              std::vector<HistogramSystematic> systematics, double low, double high,
                                              double bandwidth) {
  if (!(std::isfinite(low) && std::isfinite(high) && low < high))
    return fail(invalid("requires finite support with low < high, got (" + plain_float(low) + ", " +
                        plain_float(high) + ")"));
  if (!(std::isfinite(bandwidth) && bandwidth > 0.0))
    return fail(invalid("bandwidth must be finite and > 0, got " + plain_float(bandwidth)));
  if (centers.empty()) return fail(invalid("requires at least one center"));
  const std::size_t n = centers.size();
  if (nominal_weights.size() != n)
    return fail(invalid("nominal_weights length mismatch: expected " + std::to_string(n) + ", got " +
                        std::to_string(nominal_weights.size())));
  if (!std::all_of(centers.begin(), centers.end(), [](double c) { return std::isfinite(c); }))
    return fail(invalid("centers must be finite"));
  if (!std::all_of(centers.begin(), centers.end(), [&](double c) { return low <= c && c <= high; }))
    return fail(invalid("centers must lie within support [" + plain_float(low) + ", " + plain_float(high) + "]"));
  if (!std::all_of(nominal_weights.begin(), nominal_weights.end(), finite_non_negative))
    return fail(invalid("nominal_weights must be finite and >= 0"));
  double sum = 0.0;
  for (double w : nominal_weights) sum += w;
  // Single weights may be zero, but not all of them; the finite test also rejects a sum that
  // overflows.
  if (!(std::isfinite(sum) && sum > 0.0))
    return fail(invalid("requires sum(nominal_weights) > 0, got " + plain_float(sum)));
  if (systematics.empty()) return fail(invalid("requires at least one systematic (n_params > 0)"));
  for (std::size_t s = 0; s < systematics.size(); ++s) {
    const auto& sys = systematics[s];
    const std::string at = "systematic[" + std::to_string(s) + "]";
    if (sys.down.size() != n || sys.up.size() != n)
      return fail(invalid(at + " length mismatch: expected " + std::to_string(n) + ", got down=" +
                          std::to_string(sys.down.size()) + " up=" + std::to_string(sys.up.size())));
    if (!std::all_of(sys.down.begin(), sys.down.end(), finite_non_negative))
      return fail(invalid(at + ".down must be finite and >= 0"));
    if (!std::all_of(sys.up.begin(), sys.up.end(), finite_non_negative))
      return fail(invalid(at + ".up must be finite and >= 0"));
  }
  MorphingKdePdf pdf(std::move(observable));
  const double inv_h = 1.0 / bandwidth;
  const double ln_h = std::log(bandwidth);
  pdf.kernel_log_norm_.resize(n);
  // Each kernel is divided by its Gaussian mass inside the support. A centre on the edge of a
  // support many bandwidths wide keeps half its mass, which adds ln 2, about 0.693. The 1 / sqrt(2
  // pi) factor is left to evaluate. The loop has to run before centers is moved from.
  for (std::size_t i = 0; i < n; ++i)
    pdf.kernel_log_norm_[i] =
        -ln_h - safe_ln(normal_mass((low - centers[i]) * inv_h, (high - centers[i]) * inv_h));
  pdf.centers_ = std::move(centers);
  pdf.nominal_ = std::move(nominal_weights);
  pdf.systematics_ = std::move(systematics);
  pdf.low_ = low;
  pdf.high_ = high;
  pdf.inv_bandwidth_ = inv_h;
  return pdf;
}

Result<KernelWeightsScratch> MorphingKdePdf::weights_scratch(std::span<const double> params) const {
  const std::size_t n_sys = systematics_.size();
  if (params.size() != n_sys)
    return fail(invalid("params length mismatch: expected " + std::to_string(n_sys) + ", got " +
                        std::to_string(params.size())));
  auto w = interpolate_kernel_weights(kType, nominal_, systematics_, params);
  KR_TRY(w);
  w->log_coef.resize(centers_.size());
  // The clamp keeps every weight positive, so the logarithm is finite. These weights are not
  // normalised; evaluate subtracts ln W once per event.
  for (std::size_t i = 0; i < centers_.size(); ++i) w->log_coef[i] = std::log(w->weights[i]) + kernel_log_norm_[i];
  return w;
}

Result<std::span<const double>> MorphingKdePdf::column_on_support(const EventStore& events) const {
  return fixed_support_column(kType, observable(), low_, high_, events);
}

// Log-sum-exp in two passes: find the largest log term m, then sum exp(term - m). Terms of -1000
// and -1001 would both underflow to 0 under a plain exp; relative to m = -1000 they give s =
// 1.368, hence -999.687 before ln W is subtracted. Callers size out and grad beforehand. An error
// midway leaves the results of earlier events in both.
Result<void> MorphingKdePdf::evaluate(std::span<const double> x, const KernelWeightsScratch& w,
                                      std::span<double> out, double* grad) const {
  const std::size_t n = centers_.size();
  const std::size_t n_sys = systematics_.size();
  const double* c = centers_.data();
  const double* lc = w.log_coef.data();
  std::vector<double> acc(n_sys);
  for (std::size_t e = 0; e < x.size(); ++e) {
    // Every event costs a pass over the centres: a long evaluation stops on a cancel.
    if ((e & 255) == 0 && kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    const double xe = x[e];
    if (!std::isfinite(xe)) return fail(invalid("requires finite x"));
    double m = -HUGE_VAL;
    for (std::size_t i = 0; i < n; ++i) {
      const double z = (xe - c[i]) * inv_bandwidth_;
      const double t = lc[i] + (-0.5 * z * z - kHalfLn2Pi);
      if (t > m) m = t;
    }
    // m stays at -inf when the squared distance overflows for every kernel; subtracting it below
    // would give NaN.
    if (!std::isfinite(m)) return fail(invalid("failed to compute kernel logsumexp (all -inf)"));
    double s = 0.0;
    std::fill(acc.begin(), acc.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double z = (xe - c[i]) * inv_bandwidth_;
      // The expression must match the first pass, so that no exponent exceeds 0 and the largest
      // term contributes exactly 1.
      const double ei = std::exp((lc[i] + (-0.5 * z * z - kHalfLn2Pi)) - m);
      s += ei;
      // Each kernel's log-slope counts by its share ei / s of the density; the division waits
      // until s is complete.
      if (grad)
        for (std::size_t k = 0; k < n_sys; ++k) acc[k] += ei * w.dlog_weights[i * n_sys + k];
    }
    if (!(std::isfinite(s) && s > 0.0))
      return fail(invalid("kernel sum underflow/NaN for x=" + plain_float(xe) + ": s_sum=" + plain_float(s)));
    out[e] = m + std::log(s) - w.log_total_weight;
    if (grad)
      for (std::size_t k = 0; k < n_sys; ++k) grad[e * n_sys + k] = acc[k] / s - w.dlog_total[k];
  }
  return {};
}

Result<void> MorphingKdePdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                            std::span<double> out) const {
  if (auto ok = check_length(kType, "out", events.n_events(), out.size()); !ok) return ok;
  auto x = column_on_support(events);
  KR_TRY(x);
  auto w = weights_scratch(params);
  KR_TRY(w);
  return evaluate(*x, *w, out, nullptr);
}

Result<void> MorphingKdePdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                                 std::span<double> out_logp, std::span<double> out_grad) const {
  const std::size_t n_sys = systematics_.size();
  if (auto ok = check_length(kType, "out_logp", events.n_events(), out_logp.size()); !ok) return ok;
  if (params.size() != n_sys)
    return fail(invalid("params length mismatch: expected " + std::to_string(n_sys) + ", got " +
                        std::to_string(params.size())));
  if (auto ok = check_length(kType, "out_grad", events.n_events() * n_sys, out_grad.size()); !ok) return ok;
  auto x = column_on_support(events);
  KR_TRY(x);
  auto w = weights_scratch(params);
  KR_TRY(w);
  return evaluate(*x, *w, out_logp, out_grad.data());
}

Result<EventStore> MorphingKdePdf::sample(std::span<const double> params, std::uint64_t n_events, Support support,
                                          kr::platform::ChaCha12Rng& rng) const {
  // The count is checked first because front() needs an entry.
  KR_TRY(check_support_count(kType, support));
  const auto [lo, hi] = support.front();
  KR_TRY(check_fixed_support(kType, "support", low_, high_, lo, hi));
  auto w = weights_scratch(params);
  KR_TRY(w);
  std::vector<double> cdf(centers_.size());
  double run = 0.0;
  // Cumulative shares of the total weight: weights 1, 1 and 2 give 0.25, 0.5 and 1.
  for (std::size_t i = 0; i < cdf.size(); ++i) {
    run += w->weights[i] / w->total_weight;
    cdf[i] = run;
  }
  // Rounding can leave the running sum slightly off 1, so the end of the table is pinned.
  cdf.back() = 1.0;
  auto draws = draw_truncated_kernels(kType, centers_, cdf, low_, high_, 1.0 / inv_bandwidth_, n_events, rng);
  KR_TRY(draws);
  return sample_store(low_, high_, std::move(*draws));
}

}  // namespace kr::unbinned::pdf
