/*
 * Evaluates, differentiates and samples a one-observable density given by a Chebyshev series whose
 * constant term is fixed at 1, so the coefficients set only the shape. An observable value is
 * first mapped linearly onto [-1, 1], where the recurrence sums the series; the log density is ln
 * f minus the log of a closed-form integral over the bounds. Both batch methods and the sampler
 * check the parameters, then scan the series on a fixed grid, and still test f at each point they
 * use. Sampling is by rejection and needs no integral.
 */
#include "unbinned/pdf/chebyshev.hpp"

#include <algorithm>
#include <cmath>

#include "core/try.hpp"
#include "platform/number_text.hpp"

namespace kr::unbinned::pdf {

using kr::platform::plain_float;

namespace {

constexpr std::string_view kType = "ChebyshevPdf";
// Cap on proposals for one event, not for the whole sample.
constexpr std::uint64_t kMaxProposals = 100001;

// Linear map of [low, high] onto [-1, 1]: with bounds (0, 10), x = 7.5 gives (15 - 10) / 10 = 0.5.
// The clamp absorbs rounding at the edges, since outside [-1, 1] the T_k grow quickly.
inline double mapped(double x, double low, double high) noexcept {
  return std::min(std::max((2.0 * x - (low + high)) / (high - low), -1.0), 1.0);
}

// f(x') = 1 + sum c_k T_k(x'), the T_k by the three-term recurrence; with `t` the values
// T_1 .. T_n are kept.
inline double series(std::span<const double> c, double xp, double* t = nullptr) noexcept {
  double prev = 1.0;  // T_(k-2)
  double cur = xp;    // T_(k-1)
  double f = 1.0;
  for (std::size_t k = 1; k <= c.size(); ++k) {
    double tk;
    // T_1 is x' itself, so prev and cur stay at T_0 and T_1 until k = 2. For x' = 0.5 the
    // recurrence then gives T_2 = 2 * 0.5 * 0.5 - 1 = -0.5 and T_3 = 2 * 0.5 * -0.5 - 0.5 = -1.
    if (k == 1) {
      tk = xp;
    } else {
      tk = (2.0 * xp) * cur - prev;
      prev = cur;
      cur = tk;
    }
    // The buffer must hold c.size() values; T_k goes to slot k - 1, beside its coefficient.
    if (t) t[k - 1] = tk;
    f += c[k - 1] * tk;
  }
  return f;
}

inline bool positive(double f) noexcept { return std::isfinite(f) && f > 0.0; }

Error non_positive_at_event(std::size_t i, double f, double x, double xp) {
  return Error::validation("ChebyshevPdf is non-positive at data event " + std::to_string(i) +
                           ": f=" + plain_float(f) + " (x=" + plain_float(x) + ", x'=" + plain_float(xp) + ")");
}

}  // namespace

Result<ChebyshevPdf> ChebyshevPdf::create(std::string observable, std::size_t order) {
  if (order == 0) return fail(Error::validation("ChebyshevPdf order must be >= 1 (provide at least one coefficient)"));
  return ChebyshevPdf(std::move(observable), order);
}

// Tests the midpoints of 128 equal cells of [-1, 1], from -0.9921875 to 0.9921875. A narrow dip
// between them, or one at the very ends, can pass, which is why callers test f again at their own
// points.
Result<void> ChebyshevPdf::guardrail_check_positive(std::span<const double> coefficients) {
  for (int i = 0; i < 128; ++i) {
    const double xp = (2.0 * i + 1.0) / 128.0 - 1.0;
    const double f = series(coefficients, xp);
    if (!positive(f))
      return fail(Error::validation("ChebyshevPdf is non-positive on support (guardrail failed): f(x')=" +
                                    plain_float(f) + " at x'=" + plain_float(xp)));
  }
  return {};
}

Result<std::pair<double, std::vector<double>>> ChebyshevPdf::normalization_and_dlogi_dc(
    std::span<const double> coefficients, double low, double high) {
  const double w = high - low;
  if (!(std::isfinite(w) && w > 0.0))
    return fail(Error::validation("ChebyshevPdf invalid bounds: expected low < high, got (" + plain_float(low) + ", " +
                                  plain_float(high) + ")"));
  // The integral of T_k over [-1, 1] is 2 / (1 - k^2) for even k and 0 for odd k; the change of
  // variable contributes w / 2. With w = 10 and c = (0.2, 0.3) the integral is 10 + 0.3 * 10 / (1
  // - 4) = 9.
  double integral = w;
  for (std::size_t k = 2; k <= coefficients.size(); k += 2)
    integral += (coefficients[k - 1] * w) / (1.0 - static_cast<double>(k * k));
  if (!positive(integral))
    return fail(Error::validation("ChebyshevPdf normalization integral is not finite/positive: " + plain_float(integral)));
  std::vector<double> d(coefficients.size(), 0.0);
  // These are derivatives of ln I, hence the division by the integral; odd orders keep their 0.
  // The cast comes before the subtraction because 1 - k * k would wrap around in unsigned
  // arithmetic.
  for (std::size_t k = 2; k <= coefficients.size(); k += 2) d[k - 1] = (w / (1.0 - static_cast<double>(k * k))) / integral;
  return std::pair<double, std::vector<double>>{integral, std::move(d)};
}

Result<void> ChebyshevPdf::check_params(std::span<const double> params) const {
  if (params.size() != order_)
    return fail(Error::validation("ChebyshevPdf expects " + std::to_string(order_) + " params (c_1..c_" +
                                  std::to_string(order_) + "), got " + std::to_string(params.size())));
  for (double c : params)
    if (!std::isfinite(c)) return fail(Error::validation("ChebyshevPdf params must be finite"));
  return {};
}

Result<void> ChebyshevPdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                          std::span<double> out) const {
  if (auto ok = check_params(params); !ok) return ok;
  if (auto ok = guardrail_check_positive(params); !ok) return ok;
  if (auto ok = check_length(kType, "out", events.n_events(), out.size()); !ok) return ok;
  auto col = lookup(events);
  KR_TRY(col);
  auto norm = normalization_and_dlogi_dc(params, col->low, col->high);
  KR_TRY(norm);
  const double ln_i = std::log(norm->first);
  const auto x = col->x;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double xp = mapped(x[i], col->low, col->high);
    const double f = series(params, xp);
    // A failure here leaves the results of earlier events already written to out.
    if (!positive(f)) return fail(non_positive_at_event(i, f, x[i], xp));
    out[i] = std::log(f) - ln_i;
  }
  return {};
}

Result<void> ChebyshevPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                               std::span<double> out_logp, std::span<double> out_grad) const {
  if (auto ok = check_params(params); !ok) return ok;
  if (auto ok = guardrail_check_positive(params); !ok) return ok;
  if (auto ok = check_grad_lengths(kType, events.n_events(), order_, out_logp.size(), out_grad.size()); !ok) return ok;
  auto col = lookup(events);
  KR_TRY(col);
  auto norm = normalization_and_dlogi_dc(params, col->low, col->high);
  KR_TRY(norm);
  const double ln_i = std::log(norm->first);
  const std::vector<double>& dlogi = norm->second;
  const auto x = col->x;
  std::vector<double> t(order_);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double xp = mapped(x[i], col->low, col->high);
    const double f = series(params, xp, t.data());
    if (!positive(f)) return fail(non_positive_at_event(i, f, x[i], xp));
    out_logp[i] = std::log(f) - ln_i;
    const double inv = 1.0 / f;
    double* g = out_grad.data() + i * order_;
    // f is linear in c_k, so d ln f / dc_k = T_k / f, less the normalisation's share. Gradients
    // are laid out event by event, order_ values each.
    for (std::size_t k = 0; k < order_; ++k) g[k] = t[k] * inv - dlogi[k];
  }
  return {};
}

Result<EventStore> ChebyshevPdf::sample(std::span<const double> params, std::uint64_t n_events, Support support,
                                        kr::platform::ChaCha12Rng& rng) const {
  KR_TRY(check_params(params));
  KR_TRY(check_support_count(kType, support));
  KR_TRY(guardrail_check_positive(params));
  const auto [low, high] = support.front();
  KR_TRY(check_finite_support(kType, low, high));
  // On [-1, 1] no |T_k| exceeds 1, so 1 + sum |c_k| bounds f from above; c = (0.2, 0.3) gives 1.5.
  // Finite coefficients can still overflow this sum, hence the check below.
  double f_max = 1.0;
  for (double c : params) f_max += std::abs(c);
  if (!positive(f_max))
    return fail(Error::validation("ChebyshevPdf sample has invalid f_max bound: " + plain_float(f_max)));

  std::vector<double> draws;
  draws.reserve(n_events);
  for (std::uint64_t i = 0; i < n_events; ++i) {
    bool accepted = false;
    for (std::uint64_t proposal = 0; proposal < kMaxProposals && !accepted; ++proposal) {
      const double x = uniform_open_closed(rng) * (high - low) + low;
      const double xp = std::min(std::max(((x + x) - (low + high)) / (high - low), -1.0), 1.0);
      const double f = series(params, xp);
      if (!positive(f))
        return fail(Error::validation("ChebyshevPdf is non-positive during sampling: f=" + plain_float(f) +
                                      " (x=" + plain_float(x) + ", x'=" + plain_float(xp) + ")"));
      // Accepts x with probability f / f_max, so accepted values follow f without its integral.
      // Each proposal takes two uniforms, so the generator's advance per event varies.
      if (f >= uniform_open_closed(rng) * f_max) {
        draws.push_back(std::min(std::max(x, low), high));
        accepted = true;
      }
    }
    if (!accepted) return fail(Error::computation("ChebyshevPdf sample rejection loop exceeded max iterations"));
  }
  return sample_store(low, high, std::move(draws));
}

}  // namespace kr::unbinned::pdf
