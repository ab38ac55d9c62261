/*
 * Evaluates and samples a weighted sum of normal kernels, each truncated to a fixed support, where
 * parameters change the kernels' weights and move their centres. The factory validates the nominal
 * values and the systematic variations and stores them. Each evaluation or sampling call first
 * builds a scratch from the parameters, holding the shifted centres, weights, log coefficients and
 * their derivatives. The batch methods share one evaluation loop over that scratch, while sampling
 * uses just its weights and centres. The parameters are ordered with the weight systematics first
 * and the centre systematics after them.
 */
#include "unbinned/pdf/horizontal_morphing_kde.hpp"

#include <algorithm>
#include <cmath>

#include "core/try.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"
#include "unbinned/pdf/histogram.hpp"

namespace kr::unbinned::pdf {

using kr::platform::plain_float;

namespace {
constexpr std::string_view kType = "HorizontalMorphingKdePdf";
Error invalid(std::string text) { return Error::validation("HorizontalMorphingKdePdf " + std::move(text)); }
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }
}  // namespace

// Checks everything before the object is built, so a failure returns no half-filled density. The
// support is checked first because the centres are then tested against it. Weight systematics may
// be absent, but at least one centre systematic is required.
Result<HorizontalMorphingKdePdf> HorizontalMorphingKdePdf::create(
    std::string observable, std::vector<double> nominal_centers, std::vector<double> nominal_weights,
    std::vector<HistogramSystematic> weight_systematics, std::vector<HistogramSystematic> center_systematics,
    double low, double high, double bandwidth) {
  if (!(std::isfinite(low) && std::isfinite(high) && low < high))
    return fail(invalid("requires finite support with low < high, got (" + plain_float(low) + ", " +
                        plain_float(high) + ")"));
  if (!(std::isfinite(bandwidth) && bandwidth > 0.0))
    return fail(invalid("bandwidth must be finite and > 0, got " + plain_float(bandwidth)));
  if (nominal_centers.empty()) return fail(invalid("requires at least one center"));
  const std::size_t n = nominal_centers.size();
  if (nominal_weights.size() != n)
    return fail(invalid("nominal_weights length mismatch: expected " + std::to_string(n) + ", got " +
                        std::to_string(nominal_weights.size())));
  const auto finite = [](double c) { return std::isfinite(c); };
  const auto inside = [&](double c) { return low <= c && c <= high; };
  const std::string support = "[" + plain_float(low) + ", " + plain_float(high) + "]";
  if (!std::all_of(nominal_centers.begin(), nominal_centers.end(), finite))
    return fail(invalid("nominal_centers must be finite"));
  if (!std::all_of(nominal_centers.begin(), nominal_centers.end(), inside))
    return fail(invalid("nominal_centers must lie within support " + support));
  if (!std::all_of(nominal_weights.begin(), nominal_weights.end(), finite_non_negative))
    return fail(invalid("nominal_weights must be finite and >= 0"));
  // Single weights may be zero, but not all of them. The test also catches finite weights whose
  // sum overflows.
  double sum = 0.0;
  for (double w : nominal_weights) sum += w;
  if (!(std::isfinite(sum) && sum > 0.0))
    return fail(invalid("requires sum(nominal_weights) > 0, got " + plain_float(sum)));
  if (center_systematics.empty())
    return fail(invalid("requires at least one center systematic (n_center_params > 0)"));
  // Both variations need one entry per kernel, because scratch indexes down and up by kernel
  // number without a further check.
  const auto lengths = [&](const HistogramSystematic& sys, const std::string& at) -> Result<void> {
    if (sys.down.size() == n && sys.up.size() == n) return {};
    return fail(invalid(at + " length mismatch: expected " + std::to_string(n) + ", got down=" +
                        std::to_string(sys.down.size()) + " up=" + std::to_string(sys.up.size())));
  };
  const auto all = [](const HistogramSystematic& sys, auto pred) {
    return std::all_of(sys.down.begin(), sys.down.end(), pred) && std::all_of(sys.up.begin(), sys.up.end(), pred);
  };
  for (std::size_t k = 0; k < center_systematics.size(); ++k) {
    const auto& sys = center_systematics[k];
    const std::string at = "center_systematics[" + std::to_string(k) + "]";
    KR_TRY(lengths(sys, at));
    if (!all(sys, finite)) return fail(invalid(at + " requires finite centers"));
    // Only the given variations are held inside the support. A centre interpolated from them later
    // may leave it, and scratch allows that.
    if (!all(sys, inside)) return fail(invalid(at + " centers must lie within support " + support));
  }
  for (std::size_t k = 0; k < weight_systematics.size(); ++k) {
    const auto& sys = weight_systematics[k];
    const std::string at = "weight_systematics[" + std::to_string(k) + "]";
    KR_TRY(lengths(sys, at));
    if (!all(sys, finite_non_negative)) return fail(invalid(at + " requires finite and >=0 weights"));
  }
  HorizontalMorphingKdePdf pdf(std::move(observable));
  pdf.centers_ = std::move(nominal_centers);
  pdf.nominal_ = std::move(nominal_weights);
  pdf.weight_sys_ = std::move(weight_systematics);
  pdf.center_sys_ = std::move(center_systematics);
  pdf.low_ = low;
  pdf.high_ = high;
  // Only the reciprocal is kept, since evaluation multiplies by it for every kernel and event;
  // scratch and sample derive the bandwidth from it again.
  pdf.inv_bandwidth_ = 1.0 / bandwidth;
  return pdf;
}

// Does the work that depends on the parameters but not on the event, once per call. The result is
// local to the call, so the density itself is not modified.
Result<KdeScratch> HorizontalMorphingKdePdf::scratch(std::span<const double> params) const {
  const std::size_t n_w = weight_sys_.size();
  const std::size_t n_c = center_sys_.size();
  // Must precede the split below: taking the first n_w entries of a shorter span is undefined
  // behaviour.
  if (params.size() != n_w + n_c)
    return fail(invalid("params length mismatch: expected " + std::to_string(n_w + n_c) + ", got " +
                        std::to_string(params.size())));
  KdeScratch s;
  auto w = interpolate_kernel_weights(kType, nominal_, weight_sys_, params.first(n_w));
  KR_TRY(w);
  s.weights = std::move(*w);
  const std::size_t n = centers_.size();
  s.centers.resize(n);
  // One row per kernel and one column per centre systematic; evaluate reads it with the same index
  // i * n_c + k.
  s.dcenters.assign(n * n_c, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double c = centers_[i];
    for (std::size_t k = 0; k < n_c; ++k) {
      const auto& sys = center_sys_[k];
      auto r = interp::histosys_interp(sys.code, params[n_w + k], sys.down[i], centers_[i], sys.up[i]);
      KR_TRY(r);
      // Each systematic is interpolated alone from the nominal centre, and only its shift is
      // added. With a nominal centre of 10 and interpolated values 10.5 and 9.8, c = 10 + 0.5 -
      // 0.2 = 10.3. Because the shifts add, the derivative for parameter k is that of its own
      // interpolation.
      c += r->first - centers_[i];
      s.dcenters[i * n_c + k] = r->second;
    }
    if (!std::isfinite(c)) return fail(invalid("interpolated center is not finite (kernel " + std::to_string(i) + ")"));
    s.centers[i] = c;
  }
  const double ln_h = -std::log(inv_bandwidth_);
  s.log_coef.resize(n);
  s.dlog_norm_dc.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double z_hi = (high_ - s.centers[i]) * inv_bandwidth_;
    const double z_lo = (low_ - s.centers[i]) * inv_bandwidth_;
    // The mass from the upper tails where the kernel sits above the support, so that a
    // centre moved far out keeps its mass's digits.
    const double mass = normal_mass(z_lo, z_hi);
    // A weight of zero gives -infinity, which later becomes a contribution of exactly 0 to the
    // kernel sum.
    const double ln_w = std::log(s.weights.weights[i]);
    if (std::isfinite(mass) && mass > 0.0) {
      const double phi_hi = std::exp(-kHalfLn2Pi - 0.5 * z_hi * z_hi);
      const double phi_lo = std::exp(-kHalfLn2Pi - 0.5 * z_lo * z_lo);
      // This is -d ln(mass) / d centre. Moving a centre changes how much of its kernel is cut off,
      // and evaluate adds this term to the derivative of the exponent.
      s.dlog_norm_dc[i] = (phi_hi - phi_lo) * (inv_bandwidth_ / mass);
      // ln of weight / (bandwidth * mass). The total weight is left out here and subtracted once
      // per event in evaluate.
      s.log_coef[i] = -ln_h - std::log(mass) + ln_w;
    } else {
      // With the mass replaced by a constant floor the normalisation no longer depends on the
      // centre, so its derivative is 0.
      s.dlog_norm_dc[i] = 0.0;
      s.log_coef[i] = -ln_h - kLnMinPositive + ln_w;
    }
  }
  return s;
}

Result<std::span<const double>> HorizontalMorphingKdePdf::column_on_support(const EventStore& events) const {
  return fixed_support_column(kType, observable(), low_, high_, events);
}

// Computes ln of the kernel sum in two passes: the first finds the largest log term m, the second
// adds exp(term - m). For terms -1000 and -1001 both exponentials would underflow to 0, but
// relative to m they are 1 and 0.368, giving -1000 + ln 1.368 = -999.687. A null grad skips the
// derivatives. Events are finished one at a time, so an error or a cancel leaves the earlier
// entries of out already written.
Result<void> HorizontalMorphingKdePdf::evaluate(std::span<const double> x, const KdeScratch& s,
                                                std::span<double> out, double* grad) const {
  const std::size_t n = centers_.size();
  const std::size_t n_w = weight_sys_.size();
  const std::size_t n_c = center_sys_.size();
  const double inv_h2 = inv_bandwidth_ * inv_bandwidth_;
  std::vector<double> a(n_w), b(n_c);
  for (std::size_t e = 0; e < x.size(); ++e) {
    // Every event costs a pass over the centres: a long evaluation stops on a cancel.
    if ((e & 255) == 0 && kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    const double xe = x[e];
    if (!std::isfinite(xe)) return fail(invalid("requires finite x"));
    double m = -HUGE_VAL;
    for (std::size_t i = 0; i < n; ++i) {
      const double z = (xe - s.centers[i]) * inv_bandwidth_;
      const double t = s.log_coef[i] + (-0.5 * z * z - kHalfLn2Pi);
      if (t > m) m = t;
    }
    // Reached when no kernel gives a finite term. Subtracting an infinite m in the second pass
    // would produce NaN.
    if (!std::isfinite(m)) return fail(invalid("failed to compute kernel logsumexp (all -inf)"));
    double sum = 0.0;
    // The accumulators are shared by all events to avoid allocating in the loop, so they must be
    // cleared for each one.
    std::fill(a.begin(), a.end(), 0.0);
    std::fill(b.begin(), b.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double z = (xe - s.centers[i]) * inv_bandwidth_;
      // The log term must be formed exactly as in the first pass, so that the largest one
      // contributes 1 and none exceeds it.
      const double ei = std::exp((s.log_coef[i] + (-0.5 * z * z - kHalfLn2Pi)) - m);
      sum += ei;
      if (!grad) continue;
      for (std::size_t k = 0; k < n_w; ++k) a[k] += ei * s.weights.dlog_weights[i * n_w + k];
      // Derivative of this kernel's log term by its centre: z / bandwidth from the exponent plus
      // the change in its truncation. Multiplying by dcenters applies the chain rule to each
      // parameter.
      const double gi = (xe - s.centers[i]) * inv_h2 + s.dlog_norm_dc[i];
      for (std::size_t k = 0; k < n_c; ++k) b[k] += s.dcenters[i * n_c + k] * gi * ei;
    }
    if (!(std::isfinite(sum) && sum > 0.0))
      return fail(invalid("kernel sum underflow/NaN for x=" + plain_float(xe) + ": s_sum=" + plain_float(sum)));
    // m undoes the shift taken out of the exponentials, and the total weight turns the sum into a
    // weighted average of normalised kernels.
    out[e] = m + std::log(sum) - s.weights.log_total_weight;
    if (!grad) continue;
    double* row = grad + e * (n_w + n_c);
    // The averages a / sum and b / sum weight each kernel by its share of the density at xe. Only
    // the weight columns subtract a derivative of the total weight, since moving centres does not
    // change that total.
    for (std::size_t k = 0; k < n_w; ++k) row[k] = a[k] / sum - s.weights.dlog_total[k];
    for (std::size_t k = 0; k < n_c; ++k) row[n_w + k] = b[k] / sum;
  }
  return {};
}

Result<void> HorizontalMorphingKdePdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                                      std::span<double> out) const {
  if (auto ok = check_length(kType, "out", events.n_events(), out.size()); !ok) return ok;
  auto x = column_on_support(events);
  KR_TRY(x);
  auto s = scratch(params);
  KR_TRY(s);
  return evaluate(*x, *s, out, nullptr);
}

// The parameter count is tested before the gradient length, which is derived from it. As scratch
// demands n_w + n_c parameters as well, the buffer has exactly the row width that evaluate writes.
Result<void> HorizontalMorphingKdePdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                                           std::span<double> out_logp,
                                                           std::span<double> out_grad) const {
  const std::size_t k = n_params();
  if (auto ok = check_length(kType, "out_logp", events.n_events(), out_logp.size()); !ok) return ok;
  if (params.size() != k)
    return fail(invalid("params length mismatch: expected " + std::to_string(k) + ", got " +
                        std::to_string(params.size())));
  if (auto ok = check_length(kType, "out_grad", events.n_events() * k, out_grad.size()); !ok) return ok;
  auto x = column_on_support(events);
  KR_TRY(x);
  auto s = scratch(params);
  KR_TRY(s);
  return evaluate(*x, *s, out_logp, out_grad.data());
}

// Picks kernels by weight and draws from each within the support. The per-kernel truncation mass
// is not needed for the choice, because each kernel is normalised on the support and its weight
// alone is its share.
Result<EventStore> HorizontalMorphingKdePdf::sample(std::span<const double> params, std::uint64_t n_events,
                                                    Support support, kr::platform::ChaCha12Rng& rng) const {
  KR_TRY(check_support_count(kType, support));
  const auto [lo, hi] = support.front();
  KR_TRY(check_fixed_support(kType, "support", low_, high_, lo, hi));
  auto s = scratch(params);
  KR_TRY(s);
  const auto& w = s->weights.weights;
  double total = 0.0;
  for (double v : w) total += v;
  std::vector<double> cdf(w.size());
  double run = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    // Dividing by the total first makes the running sum end near 1; the last entry is then set to
    // 1 because rounding may leave it just short.
    run += w[i] / total;
    cdf[i] = run;
  }
  cdf.back() = 1.0;
  auto draws = draw_truncated_kernels(kType, s->centers, cdf, low_, high_, 1.0 / inv_bandwidth_, n_events, rng);
  KR_TRY(draws);
  // The store gets the density's own limits, not the caller's, which may differ from them by up to
  // the tolerance.
  return sample_store(low_, high_, std::move(*draws));
}

}  // namespace kr::unbinned::pdf
