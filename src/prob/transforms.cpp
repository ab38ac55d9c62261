/*
 * Builds one bijector per parameter from its bounds and applies them entry by entry, entry i of
 * the input going to bijector i. The two logistic functions carry the softplus and sigmoid maps,
 * for values as well as derivatives. Derivatives take the unconstrained z, so a caller holding x
 * has to run inverse first.
 */
#include "prob/transforms.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace kr::prob {
namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kFloor = 1e-15;
}  // namespace

double logistic(double z) noexcept {
  // With -|z| as the exponent, e stays in [0, 1]; both branches below are the same function,
  // rewritten for the sign of z.
  const double e = std::exp(-std::abs(z));
  return z >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
}

double log_logistic(double z) noexcept {
  // Taking the log of logistic(z) would give -inf once it underflows; at z = -800 this form still
  // returns -800.
  return z >= 0.0 ? -std::log1p(std::exp(-z)) : z - std::log1p(std::exp(z));
}

double ExpBijector::forward(double z) const noexcept { return std::exp(z); }
double ExpBijector::inverse(double x) const noexcept { return std::log(x); }
double ExpBijector::jacobian(double z) const noexcept { return std::exp(z); }

double LowerBoundedBijector::forward(double z) const noexcept { return lo_ + unit_ * std::exp(z); }
// No floor here: x = lo gives -inf and x below lo gives NaN.
double LowerBoundedBijector::inverse(double x) const noexcept { return std::log((x - lo_) / unit_); }
double LowerBoundedBijector::jacobian(double z) const noexcept { return unit_ * std::exp(z); }

double UpperBoundedBijector::forward(double z) const noexcept { return hi_ - std::exp(z); }
// At or beyond hi the distance is floored, so the result stops near -34.5. fmax drops a NaN
// operand, so a NaN x lands on the floor too.
double UpperBoundedBijector::inverse(double x) const noexcept { return std::log(std::fmax(hi_ - x, kFloor)); }
double UpperBoundedBijector::jacobian(double z) const noexcept { return -std::exp(z); }

double SoftplusBijector::forward(double z) const noexcept {
  // Equals log(1 + exp(z)) without a growing exponential: z = 1000 gives 0 + 1000.
  return std::log1p(std::exp(-std::abs(z))) + std::fmax(z, 0.0) + lo_;
}
double SoftplusBijector::inverse(double x) const noexcept {
  const double y = std::fmax(x - lo_, kFloor);
  // The exact inverse is y + log(1 - exp(-y)); past 20 that correction is below about 2e-9 and is
  // dropped, which also keeps expm1 from overflowing.
  return y > 20.0 ? y : std::log(std::expm1(y));
}
double SoftplusBijector::log_abs_det_jacobian(double z) const noexcept { return log_logistic(z); }
double SoftplusBijector::grad_log_abs_det_jacobian(double z) const noexcept { return 1.0 - logistic(z); }
double SoftplusBijector::jacobian(double z) const noexcept { return logistic(z); }

// Bounds more than DBL_MAX apart (-1e308, 1e308) overflow hi - lo; those work with half the
// width, which is finite, and every other pair keeps the plain formulas.
SigmoidBijector::SigmoidBijector(double lo, double hi)
    : lo_(lo),
      hi_(hi),
      width_(hi - lo),
      half_width_(0.5 * hi - 0.5 * lo),
      log_width_(std::isinf(hi - lo) ? std::log(0.5 * hi - 0.5 * lo) + std::numbers::ln2 : std::log(hi - lo)) {}

double SigmoidBijector::forward(double z) const noexcept {
  const double s = logistic(z);
  // The weights sum to 1, so the mix stays between the bounds without forming hi - lo.
  if (std::isinf(width_)) return lo_ * (1.0 - s) + hi_ * s;
  return lo_ + width_ * s;
}
double SigmoidBijector::inverse(double x) const noexcept {
  const double u = std::isinf(width_) ? (0.5 * x - 0.5 * lo_) / half_width_ : (x - lo_) / width_;
  // Must precede the range tests, or an infinite x would pass for a bound. For (0, 4), x = 3 gives
  // u = 0.75 and z = ln 3.
  if (!std::isfinite(u)) return std::numeric_limits<double>::quiet_NaN();
  if (u <= 0.0) return -kInf;
  if (u >= 1.0) return kInf;
  return std::log(u) - std::log1p(-u);
}
double SigmoidBijector::log_abs_det_jacobian(double z) const noexcept {
  // Uses 1 - logistic(z) = logistic(-z), so the log stays finite where 1 - s rounds to 0, as at z
  // = 50.
  return log_width_ + log_logistic(z) + log_logistic(-z);
}
double SigmoidBijector::grad_log_abs_det_jacobian(double z) const noexcept { return 1.0 - 2.0 * logistic(z); }
double SigmoidBijector::jacobian(double z) const noexcept {
  const double s = logistic(z);
  // s(1 - s) is at most 1/4, so doubling last cannot overflow.
  if (std::isinf(width_)) return 2.0 * (half_width_ * s * (1.0 - s));
  return width_ * s * (1.0 - s);
}

std::unique_ptr<Bijector> ParameterTransform::bijector_for(double lo, double hi, bool prefer_softplus, double unit) {
  if (std::isnan(lo)) lo = -kInf;
  if (std::isnan(hi)) hi = kInf;
  // A zero, negative, infinite or NaN unit is treated as 1.
  const bool has_unit = unit != 1.0 && std::isfinite(unit) && unit > 0.0;
  if (lo == -kInf) {
    if (hi == kInf && has_unit) return std::make_unique<ScaledBijector>(unit);
    if (!std::isfinite(hi)) return std::make_unique<IdentityBijector>();
    return std::make_unique<UpperBoundedBijector>(hi);
  }
  if (hi == kInf) {
    if (lo == kInf) return std::make_unique<IdentityBijector>();
    // Tested before lo == 0, so a unit overrides prefer_softplus: (0, inf) with unit 2 gets the
    // scaled exponential.
    if (has_unit) return std::make_unique<LowerBoundedBijector>(lo, unit);
    if (lo == 0.0) {
      if (prefer_softplus) return std::make_unique<SoftplusBijector>(0.0);
      return std::make_unique<ExpBijector>();
    }
    return std::make_unique<LowerBoundedBijector>(lo);
  }
  // A unit has no effect on finite intervals or on upper-bounded parameters.
  if (!std::isfinite(lo) || !std::isfinite(hi) || lo >= hi) return std::make_unique<IdentityBijector>();
  return std::make_unique<SigmoidBijector>(lo, hi);
}

ParameterTransform ParameterTransform::from_bounds_with_options(std::span<const std::pair<double, double>> bounds,
                                                                bool prefer_softplus, std::span<const double> units) {
  ParameterTransform t;
  t.bijectors_.reserve(bounds.size());
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const auto& [lo, hi] = bounds[i];
    t.bijectors_.push_back(bijector_for(lo, hi, prefer_softplus, i < units.size() ? units[i] : 1.0));
    // Tests the bounds as passed in, before NaN is replaced, so (NaN, NaN) or (3, 1) clears the
    // flag though its bijector is the identity. The cast catches a whole-line pair that was given
    // a unit.
    if (!(lo == -kInf && hi == kInf) || dynamic_cast<const IdentityBijector*>(t.bijectors_.back().get()) == nullptr) {
      t.is_identity_ = false;
    }
  }
  return t;
}

namespace {
template <class F>
std::vector<double> map_entries(const std::vector<std::unique_ptr<Bijector>>& bs, std::span<const double> v, F f) {
  const std::size_t n = std::min(bs.size(), v.size());
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = f(*bs[i], v[i]);
  return out;
}
}  // namespace

std::vector<double> ParameterTransform::forward(std::span<const double> z) const {
  return map_entries(bijectors_, z, [](const Bijector& b, double v) { return b.forward(v); });
}
std::vector<double> ParameterTransform::inverse(std::span<const double> x) const {
  return map_entries(bijectors_, x, [](const Bijector& b, double v) { return b.inverse(v); });
}
std::vector<double> ParameterTransform::jacobian_diag(std::span<const double> z) const {
  return map_entries(bijectors_, z, [](const Bijector& b, double v) { return b.jacobian(v); });
}
std::vector<double> ParameterTransform::grad_log_abs_det_jacobian(std::span<const double> z) const {
  return map_entries(bijectors_, z, [](const Bijector& b, double v) { return b.grad_log_abs_det_jacobian(v); });
}
double ParameterTransform::log_abs_det_jacobian(std::span<const double> z) const {
  const std::size_t n = std::min(bijectors_.size(), z.size());
  // Adding to -0.0 preserves the sign of a -0.0 term, which a start of +0.0 would lose; with no
  // entries the result is -0.0.
  double s = -0.0;
  for (std::size_t i = 0; i < n; ++i) s += bijectors_[i]->log_abs_det_jacobian(z[i]);
  return s;
}

}  // namespace kr::prob
