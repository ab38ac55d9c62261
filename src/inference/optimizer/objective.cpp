/*
 * Computes gradients by central differences from evaluations alone, clamps points into bounds, and
 * adapts an objective to other coordinates. One adapter exposes just the free parameters and fills
 * in the fixed ones; the other replaces bounded parameters by unbounded ones. Both work the same
 * way: the incoming point is mapped to the inner objective's coordinates, the inner objective is
 * called there, and its gradient is mapped back, by picking components or by the chain rule.
 * Errors of the inner objective are passed on.
 */
#include "inference/optimizer/objective.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace kr::inference::optimizer {

namespace {

// Both comparisons are false for NaN, so it passes through. A clamp built on std::fmin and
// std::fmax would turn NaN into a bound and hide the bad value.
double clamp_keep_nan(double x, double lo, double hi) noexcept {
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;  // inside, or NaN
}

}  // namespace

// The step is relative for large values and has a floor near zero: x = -200 gives 2e-6, while x =
// 0 and x = 0.5 both give 1e-8, so the divisor 2h is never zero.
double central_difference_step(double x) noexcept { return 1e-8 * std::fmax(std::fabs(x), 1.0); }

// Costs two evaluations per parameter, and the first one that fails ends the loop with its error.
// The probes are not clamped, so a point on a bound is evaluated slightly outside it.
Result<std::vector<double>> ObjectiveFunction::gradient(std::span<const double> x) const {
  std::vector<double> g(x.size());
  std::vector<double> probe(x.begin(), x.end());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double h = central_difference_step(x[i]);
    probe[i] = x[i] + h;
    auto f_plus = eval(probe);
    if (!f_plus) return fail(std::move(f_plus.error()));
    probe[i] = x[i] - h;
    auto f_minus = eval(probe);
    if (!f_minus) return fail(std::move(f_minus.error()));
    // Restores the coordinate exactly, otherwise the next slopes would be taken at a shifted
    // point.
    probe[i] = x[i];
    g[i] = (*f_plus - *f_minus) / (2.0 * h);
  }
  return g;
}

std::vector<double> clamp_params(std::span<const double> x, std::span<const Bound> bounds) {
  std::vector<double> out(x.begin(), x.end());
  const std::size_t n = std::min(x.size(), bounds.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = clamp_keep_nan(x[i], bounds[i].first, bounds[i].second);
  return out;
}

// ---------------------------------------------------------------------------
// ReducedObjective

ReducedObjective::ReducedObjective(std::vector<std::size_t> free_indices, std::vector<FixedEntry> fixed,
                                   const ObjectiveFunction& inner, std::size_t full_dim)
    : free_indices_(std::move(free_indices)), fixed_(std::move(fixed)), inner_(inner), full_dim_(full_dim) {}

// With full_dim_ 3, index 1 fixed at 5 and free indices {0, 2}, the point {7, 8} becomes {7, 5,
// 8}. Free values are written last and win over a fixed entry of the same index; a position named
// by neither stays 0.
std::vector<double> ReducedObjective::expand(std::span<const double> x_free) const {
  std::vector<double> full(full_dim_, 0.0);
  for (const auto& entry : fixed_) {
    if (entry.index < full_dim_) full[entry.index] = entry.value;
  }
  const std::size_t n = std::min(free_indices_.size(), x_free.size());
  for (std::size_t k = 0; k < n; ++k) {
    if (free_indices_[k] < full_dim_) full[free_indices_[k]] = x_free[k];
  }
  return full;
}

Result<double> ReducedObjective::eval(std::span<const double> x_free) const { return inner_.eval(expand(x_free)); }

Result<std::vector<double>> ReducedObjective::gradient(std::span<const double> x_free) const {
  auto full = inner_.gradient(expand(x_free));
  if (!full) return fail(std::move(full.error()));
  std::vector<double> g(free_indices_.size());
  for (std::size_t k = 0; k < free_indices_.size(); ++k) {
    const std::size_t i = free_indices_[k];
    // Checked per free index, so a short inner gradient is an error only when a free parameter
    // lies beyond its end.
    if (i >= full->size()) {
      return fail(Error::validation("Objective gradient length mismatch: " + std::to_string(full->size()) +
                                    " != " + std::to_string(full_dim_)));
    }
    g[k] = (*full)[i];
  }
  return g;
}

// ---------------------------------------------------------------------------
// TransformedObjective

double logistic(double z) noexcept {
  // The exponent is never positive, so exp cannot overflow for either sign. For z = -2, e is about
  // 0.135 and the result 0.135 / 1.135, about 0.119.
  const double e = std::exp(-std::fabs(z));
  return z >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
}

// Bounds (2, +inf) give a Lower entry with lo = 2, whose hi of 0 is never read. Equal bounds,
// which would make the logistic map constant, and NaN bounds get the default entry.
TransformEntry TransformEntry::for_bounds(double lo, double hi) noexcept {
  const bool lo_finite = std::isfinite(lo);
  const bool hi_finite = std::isfinite(hi);
  if (lo_finite && hi_finite) {
    if (lo != hi) return {TransformKind::TwoSided, lo, hi};
    return {};
  }
  if (lo_finite && hi == std::numeric_limits<double>::infinity()) return {TransformKind::Lower, lo, 0.0};
  if (hi_finite && lo == -std::numeric_limits<double>::infinity()) return {TransformKind::Upper, 0.0, hi};
  return {};
}

double TransformEntry::to_x(double z) const noexcept {
  switch (kind) {
    case TransformKind::Free:
      return z;
    case TransformKind::TwoSided:
      return lo + (hi - lo) * logistic(z);
    case TransformKind::Lower:
      return lo + std::exp(z);
    case TransformKind::Upper:
      return hi - std::exp(z);
  }
  return z;
}

// For bounds [0, 10] at z = 0 this is 10 * 0.5 * 0.5 = 2.5. The Upper slope is negative because x
// falls as z grows.
double TransformEntry::dx_dz(double z) const noexcept {
  switch (kind) {
    case TransformKind::Free:
      return 1.0;
    case TransformKind::TwoSided: {
      const double s = logistic(z);
      return (hi - lo) * s * (1.0 - s);
    }
    case TransformKind::Lower:
      return std::exp(z);
    case TransformKind::Upper:
      return -std::exp(z);
  }
  return 1.0;
}

// Inverts to_x, except that points on or beyond a bound are first moved just inside. A Lower start
// at x = lo gives log(1e-12), about -27.6, instead of minus infinity.
double TransformEntry::to_z(double x) const noexcept {
  switch (kind) {
    case TransformKind::Free:
      return x;
    case TransformKind::TwoSided: {
      double u = (x - lo) / std::fmax(hi - lo, 1e-12);
      u = std::fmin(std::fmax(u, 1e-12), 0.999999999999);
      return std::log(u / (1.0 - u));
    }
    case TransformKind::Lower:
      return std::log(std::fmax(x - lo, 1e-12));
    case TransformKind::Upper:
      return std::log(std::fmax(hi - x, 1e-12));
  }
  return x;
}

TransformedObjective::TransformedObjective(std::vector<TransformEntry> entries, const ObjectiveFunction& inner)
    : entries_(std::move(entries)), inner_(inner) {}

std::vector<double> TransformedObjective::to_x(std::span<const double> z) const {
  const std::size_t n = std::min(entries_.size(), z.size());
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = entries_[i].to_x(z[i]);
  return x;
}

Result<double> TransformedObjective::eval(std::span<const double> z) const { return inner_.eval(to_x(z)); }

Result<std::vector<double>> TransformedObjective::gradient(std::span<const double> z) const {
  auto gx = inner_.gradient(to_x(z));
  if (!gx) return fail(std::move(gx.error()));
  const std::size_t n = std::min({entries_.size(), z.size(), gx->size()});
  std::vector<double> gz(n);
  // Chain rule per coordinate: each x depends on its own z alone, so the Jacobian is diagonal and
  // one factor is enough.
  for (std::size_t i = 0; i < n; ++i) gz[i] = (*gx)[i] * entries_[i].dx_dz(z[i]);
  return gz;
}

}  // namespace kr::inference::optimizer
