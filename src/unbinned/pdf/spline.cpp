/*
 * Turns a set of knots into a fixed log density and draws from it. The factory validates the
 * knots, derives limited slopes from them and takes the log of the closed-form integral; only then
 * does it move the knots into the object, so slopes and normalisation match the stored knots.
 * Evaluation finds the interval of each event, computes the cubic there and subtracts the stored
 * log integral. Sampling accumulates the same interval integrals into a knot CDF and inverts it,
 * so both paths rest on the same cubic and the same slopes.
 */
#include "unbinned/pdf/spline.hpp"

#include <algorithm>
#include <cmath>

#include "core/try.hpp"
#include "platform/number_text.hpp"

namespace kr::unbinned::pdf {

using kr::platform::plain_float;

namespace {

constexpr std::string_view kType = "SplinePdf";

// +1 for positive numbers and +0, -1 for negative numbers and -0, NaN for NaN.
double signum(double v) noexcept {
  // NaN never compares equal, so a NaN secant sends the slope rule to its 0 branch.
  if (std::isnan(v)) return v;
  return std::signbit(v) ? -1.0 : 1.0;
}

// H_k(t) in the evaluation order of the density.
inline double hermite(double t, double h, double y0, double y1, double m0, double m1) noexcept {
  // The slopes are per unit of x while t runs over [0, 1], hence the factor h on both slope terms.
  // At t = 0 only y0 survives, at t = 1 only y1.
  return (((t * t) * (t - 1.0)) * h) * m1 +
         (y1 * ((3.0 - 2.0 * t) * (t * t)) + ((((t * (1.0 - t)) * (1.0 - t)) * h) * m0 + y0 * (((2.0 * t + 1.0) * (1.0 - t)) * (1.0 - t))));
}

inline double interval_integral(double h, double y0, double y1, double m0, double m1) noexcept {
  // Trapezoid area plus a slope correction that cancels when both end slopes agree: h = 2, y = 1
  // and 3, m0 = m1 = 1 gives (0 + 2) * 2 = 4.
  return ((m0 - m1) * h / 12.0 + (y0 + y1) * 0.5) * h;
}

Result<void> check_no_params(std::span<const double> params) {
  if (params.empty()) return {};
  return fail(Error::validation("SplinePdf expects 0 params, got " + std::to_string(params.size())));
}

}  // namespace

// Needs at least two knots, since the end slopes read d[0] and d[n - 2], and strictly increasing x
// for the divisions.
std::vector<double> fritsch_carlson_slopes(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = x.size();
  std::vector<double> d(n - 1), m(n);
  for (std::size_t k = 0; k + 1 < n; ++k) d[k] = (y[k + 1] - y[k]) / (x[k + 1] - x[k]);
  m[0] = d[0];
  m[n - 1] = d[n - 2];
  // Secants 0 and 2 share a sign here and average to 1; the flat-interval step below then resets
  // that slope to 0.
  for (std::size_t i = 1; i + 1 < n; ++i) m[i] = signum(d[i - 1]) == signum(d[i]) ? (d[i - 1] + d[i]) * 0.5 : 0.0;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    // A flat piece needs zero slopes at both ends to stay flat, and skipping it avoids dividing by
    // a vanishing secant.
    if (std::abs(d[k]) < 1e-30) {
      m[k] = 0.0;
      m[k + 1] = 0.0;
      continue;
    }
    const double a = m[k] / d[k];
    const double b = m[k + 1] / d[k];
    const double s = b * b + a * a;
    // Secants 1 and 9 give slopes 1 and 5 on the first interval: s = 26, tau = 0.588, so they
    // shrink to 0.588 and 2.94. Scaling only reduces magnitudes, so an interval limited earlier
    // stays within the circle when its shared knot is changed again.
    if (s > 9.0) {
      const double tau = 3.0 / std::sqrt(s);
      m[k] = d[k] * (a * tau);
      m[k + 1] = (b * tau) * d[k];
    }
  }
  return m;
}

double integrate_cubic_hermite(std::span<const double> x, std::span<const double> y, std::span<const double> m) {
  double total = 0.0;
  for (std::size_t k = 0; k + 1 < x.size(); ++k)
    total += interval_integral(x[k + 1] - x[k], y[k], y[k + 1], m[k], m[k + 1]);
  return total;
}

Result<SplinePdf> SplinePdf::from_knots(std::string observable, std::vector<double> knots_x,
                                        std::vector<double> knots_y) {
  if (knots_x.size() < 2) return fail(Error::validation("SplinePdf requires at least 2 knots"));
  if (knots_y.size() != knots_x.size())
    return fail(Error::validation("SplinePdf: knots_x length (" + std::to_string(knots_x.size()) +
                                  ") != knots_y length (" + std::to_string(knots_y.size()) + ")"));
  for (std::size_t i = 0; i < knots_x.size(); ++i) {
    // Must precede the sign test, because a NaN density would pass y <= 0.
    if (!(std::isfinite(knots_x[i]) && std::isfinite(knots_y[i])))
      return fail(Error::validation("SplinePdf: knot " + std::to_string(i) + " has non-finite value (x=" +
                                    plain_float(knots_x[i]) + ", y=" + plain_float(knots_y[i]) + ")"));
    if (knots_y[i] <= 0.0)
      return fail(Error::validation("SplinePdf: knot " + std::to_string(i) + " has non-positive density y=" +
                                    plain_float(knots_y[i]) + " (must be > 0)"));
  }
  for (std::size_t j = 1; j < knots_x.size(); ++j)
    if (!(knots_x[j - 1] < knots_x[j]))
      return fail(Error::validation("SplinePdf: knots_x must be strictly increasing, but x[" + std::to_string(j - 1) +
                                    "]=" + plain_float(knots_x[j - 1]) + " >= x[" + std::to_string(j) +
                                    "]=" + plain_float(knots_x[j])));
  SplinePdf pdf(std::move(observable));
  pdf.slopes_ = fritsch_carlson_slopes(knots_x, knots_y);
  pdf.log_integral_ = std::log(integrate_cubic_hermite(knots_x, knots_y, pdf.slopes_));
  // Finite knots can still overflow the integral, and a zero or negative one has no finite log.
  if (!std::isfinite(pdf.log_integral_)) return fail(Error::validation("SplinePdf: normalization integral is not finite"));
  pdf.x_ = std::move(knots_x);
  pdf.y_ = std::move(knots_y);
  return pdf;
}

double SplinePdf::value(double x) const noexcept {
  const std::size_t n = x_.size();
  double g;
  if (x <= x_.front()) {
    g = y_.front();
  } else if (x >= x_.back()) {
    g = y_.back();
  } else {
    // A knot belongs to the interval on its right: with knots 0, 1, 3 and x = 1, upper_bound gives
    // index 2 and k = 1. NaN fails both range tests above and finds no larger knot, so the clamp
    // to n - 2 keeps the reads in bounds.
    std::size_t k = static_cast<std::size_t>(std::upper_bound(x_.begin(), x_.end(), x) - x_.begin()) - 1;
    k = std::min(k, n - 2);
    const double h = x_[k + 1] - x_[k];
    g = hermite((x - x_[k]) / h, h, y_[k], y_[k + 1], slopes_[k], slopes_[k + 1]);
  }
  return (g >= kMinPositive) ? g : kMinPositive;  // NaN and underflow floored
}

Result<void> SplinePdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                       std::span<double> out) const {
  if (auto ok = check_no_params(params); !ok) return ok;
  if (auto ok = check_length(kType, "out", events.n_events(), out.size()); !ok) return ok;
  const auto x = events.column(observable());
  if (!x) return fail(Error::validation("missing column '" + observable() + "'"));
  for (std::size_t i = 0; i < x->size(); ++i) out[i] = std::log(value((*x)[i])) - log_integral_;
  return {};
}

Result<void> SplinePdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                            std::span<double> out_logp, std::span<double> out_grad) const {
  // Checked before delegating, because log_prob_batch writes its output on success.
  if (!out_grad.empty())
    return fail(Error::validation("SplinePdf out_grad must be empty (n_params=0), got len=" +
                                  std::to_string(out_grad.size())));
  return log_prob_batch(events, params, out_logp);
}

Result<EventStore> SplinePdf::sample(std::span<const double> params, std::uint64_t n_events, Support support,
                                     kr::platform::ChaCha12Rng& rng) const {
  KR_TRY(check_no_params(params));
  KR_TRY(check_support_count(kType, support));
  const std::size_t n = x_.size();
  const double norm = std::exp(log_integral_);
  std::vector<double> c(n, 0.0);
  for (std::size_t i = 1; i < n; ++i) {
    const double h = x_[i] - x_[i - 1];
    c[i] = c[i - 1] + h * ((y_[i - 1] + y_[i]) * 0.5 + (slopes_[i - 1] - slopes_[i]) * h / 12.0) / norm;
  }
  // Pins the end to exactly 1 against rounding in the running sum.
  c[n - 1] = 1.0;
  static constexpr double kNodes[4] = {-0.8611363115940526, -0.33998104358485626, 0.33998104358485626,
                                       0.8611363115940526};
  static constexpr double kWeights[4] = {0.34785484513745385, 0.6521451548625461, 0.6521451548625461,
                                         0.34785484513745385};
  std::vector<double> draws;
  draws.reserve(n_events);
  for (std::uint64_t e = 0; e < n_events; ++e) {
    const double u = uniform_open_closed(rng);
    const std::size_t count = static_cast<std::size_t>(std::upper_bound(c.begin(), c.end(), u) - c.begin());
    // u = 1 lies past every entry, so count is n and the clamp selects the last interval.
    const std::size_t k = std::min(count == 0 ? 0 : count - 1, n - 2);
    const double h = x_[k + 1] - x_[k];
    const double width = c[k + 1] - c[k];
    const double f = width > 0.0 ? (u - c[k]) / width : 0.5;
    // Rescales the CDF fraction to unnormalised area, the unit partial returns: c from 0.25 to
    // 0.75 and u = 0.5 give f = 0.5, half the interval's area.
    const double target = f * interval_integral(h, y_[k], y_[k + 1], slopes_[k], slopes_[k + 1]);
    const auto partial = [&](double tau) {
      if (tau < 1e-30) return 0.0;
      double s = 0.0;
      for (int j = 0; j < 4; ++j) {
        // Maps the node from [-1, 1] to [0, tau]; the matching factor tau / 2, and h for the step
        // from t to x, are applied to the sum.
        const double t = tau * 0.5 * (kNodes[j] + 1.0);
        s += kWeights[j] * hermite(t, h, y_[k], y_[k + 1], slopes_[k], slopes_[k + 1]);
      }
      return s * (tau * 0.5) * h;
    };
    double lo = x_[k], hi = x_[k + 1];
    const double tol = std::max(std::abs(h), 1.0) * 1e-14;
    // Bisection works because the interpolant is positive between positive knots, so the partial
    // area grows with tau. For h = 1 the bracket falls below 1e-14 after 47 halvings, within the
    // cap of 50.
    for (int step = 0; step < 50 && !(hi - lo < tol); ++step) {
      const double mid = (hi + lo) * 0.5;
      const double tau = std::min(std::max((mid - x_[k]) / h, 0.0), 1.0);
      if (target > partial(tau)) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    draws.push_back((hi + lo) * 0.5);
  }
  const auto [low, high] = support.front();
  return sample_store(low, high, std::move(draws));
}

}  // namespace kr::unbinned::pdf
