/*
 * Supplies the fallbacks an objective gets when it has nothing better, and the wrappers that show
 * one objective in other coordinates: over a subset of its entries, through maps that remove
 * bounds, or in scaled units. Each wrapper takes a point in its own coordinates, rebuilds the
 * inner point, calls the inner objective, and brings derivatives back by picking entries or by the
 * chain rule. Optional abilities answer null or nullopt when absent, and the reducing wrapper
 * passes that answer on instead of making one up. LinesFrom and LineValues ask for such an ability
 * on first use and remember the answer, falling back to whole evaluations.
 */
#include "core/try.hpp"
#include "optimize/objective.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace kr::optimize {

namespace {

// Both comparisons are false for NaN, so a NaN coordinate comes back as NaN and stays visible to
// the objective instead of turning into a bound.
double clamp_keep_nan(double x, double lo, double hi) noexcept {
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;  // inside, or NaN
}

}  // namespace

// Relative for large coordinates and absolute below 1, so x = 0 still gets a step: x = 250 gives
// 2.5e-6, x = 0.01 gives 1e-8. For NaN, fmax takes the 1.0 and the step stays finite.
double central_difference_step(double x) noexcept { return 1e-8 * std::fmax(std::fabs(x), 1.0); }

// Central differences, two evaluations per coordinate taken one after the other, so n parameters
// cost 2n calls of eval. A failed evaluation fails the whole gradient; no partial vector is
// returned.
Result<std::vector<double>> ObjectiveFunction::gradient(std::span<const double> x) const {
  std::vector<double> g(x.size());
  std::vector<double> probe(x.begin(), x.end());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double h = central_difference_step(x[i]);
    probe[i] = x[i] + h;
    auto f_plus = eval(probe);
    KR_TRY(f_plus);
    probe[i] = x[i] - h;
    auto f_minus = eval(probe);
    KR_TRY(f_minus);
    // Put back the exact coordinate, not probe[i] + h, so the next pass moves one coordinate only
    // and no rounding builds up.
    probe[i] = x[i];
    g[i] = (*f_plus - *f_minus) / (2.0 * h);
  }
  return g;
}

// One gradient per point, in the order of the points. An objective that can share work between
// points gains by overriding this, since the wrappers below hand their whole batch on in one call.
Result<std::vector<std::vector<double>>> ObjectiveFunction::gradients(
    std::span<const std::vector<double>> points) const {
  std::vector<std::vector<double>> out;
  out.reserve(points.size());
  for (const auto& p : points) {
    auto g = gradient(p);
    KR_TRY(g);
    out.push_back(std::move(*g));
  }
  return out;
}

std::optional<std::vector<double>> ObjectiveFunction::exact_hessian(std::span<const double>) const {
  return std::nullopt;
}

std::optional<core::ArrowMatrix> ObjectiveFunction::arrow_hessian(std::span<const double>) const {
  return std::nullopt;
}

std::unique_ptr<ObjectiveLines> ObjectiveFunction::lines(std::span<const double>) const { return nullptr; }

std::unique_ptr<ObjectiveFunction> ObjectiveFunction::smoothed() const { return nullptr; }

std::unique_ptr<ObjectiveFunction> ObjectiveFunction::concurrent() const { return nullptr; }

namespace {

// The default restriction: whole evaluations of x with the free entries replaced.
class HeldEntries final : public RestrictedObjective {
 public:
  HeldEntries(std::vector<std::size_t> free, std::vector<ReducedObjective::FixedEntry> fixed,
              const ObjectiveFunction& inner, std::size_t n)
      : reduced_(std::move(free), std::move(fixed), inner, n) {}
  Result<double> eval(std::span<const double> y) const override { return reduced_.eval(y); }
  Result<std::vector<double>> gradient(std::span<const double> y) const override { return reduced_.gradient(y); }
  Result<std::vector<std::vector<double>>> gradients(std::span<const std::vector<double>> points) const override {
    return reduced_.gradients(points);
  }
  std::optional<std::vector<double>> exact_hessian(std::span<const double> y) const override {
    return reduced_.exact_hessian(y);
  }

 private:
  ReducedObjective reduced_;
};

}  // namespace

// Builds the function of the free entries with the others frozen at their values in x. For x of
// length 4 and free = {1, 3}, entries 0 and 2 become fixed at x[0] and x[2]. The result is built
// on this objective, which therefore has to outlive it.
std::unique_ptr<RestrictedObjective> ObjectiveFunction::restricted(std::span<const double> x,
                                                                   std::span<const std::size_t> free) const {
  std::vector<char> is_free(x.size(), 0);
  for (std::size_t k = 0; k < free.size(); ++k) {
    // The free indices must be in range and strictly ascending; a duplicate fails the same test.
    // Null is the refusal, so callers have to check for it.
    if (free[k] >= x.size() || (k > 0 && !(free[k - 1] < free[k]))) return nullptr;
    is_free[free[k]] = 1;
  }
  std::vector<ReducedObjective::FixedEntry> fixed;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!is_free[i]) fixed.push_back({i, x[i]});
  return std::make_unique<HeldEntries>(std::vector<std::size_t>(free.begin(), free.end()), std::move(fixed), *this,
                                       x.size());
}

// The default names every parameter, whatever the index asked about, as nothing is known of the
// objective's structure here.
std::vector<std::size_t> ObjectiveFunction::sharing(std::size_t, std::size_t n) const {
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  return all;
}

std::unique_ptr<ObjectiveLine> LinesFrom::line(std::size_t index) {
  if (!asked_) {
    // Set before the call and kept apart from lines_, so that a null answer is remembered too and
    // the objective is asked once, not again for each index.
    asked_ = true;
    lines_ = objective_.lines(x_);
  }
  if (!lines_ || index >= x_.size()) return nullptr;
  return lines_->line(index);
}

// Decides once between the two ways of evaluating. The full copy of x is made only when there is
// no line, as operator() needs it only then.
void LineValues::ask() {
  if (asked_) return;
  asked_ = true;
  line_ = from_.line(index_);
  if (!line_) y_.assign(from_.x().begin(), from_.x().end());
}

bool LineValues::on_line() {
  ask();
  return line_ != nullptr;
}

// Value with the coordinate index_ set to t (not shifted by t) and the others as in x. Without a
// line, y_ is reused between calls: each call overwrites the same entry, so nothing of the
// previous t remains. An index past the end evaluates x itself.
Result<double> LineValues::operator()(double t) {
  ask();
  if (line_) return line_->at(t);
  if (index_ < y_.size()) y_[index_] = t;
  return from_.objective().eval(y_);
}

std::vector<double> clamp_params(std::span<const double> x, std::span<const Bound> bounds) {
  std::vector<double> out(x.begin(), x.end());
  // Coordinates beyond the shorter of the two lengths are copied unclamped, so an empty list of
  // bounds means no box.
  const std::size_t n = std::min(x.size(), bounds.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = clamp_keep_nan(x[i], bounds[i].first, bounds[i].second);
  return out;
}

// ---------------------------------------------------------------------------
// ReducedObjective

ReducedObjective::ReducedObjective(std::vector<std::size_t> free_indices, std::vector<FixedEntry> fixed,
                                   const ObjectiveFunction& inner, std::size_t full_dim)
    : free_indices_(std::move(free_indices)), fixed_(std::move(fixed)), inner_(inner), full_dim_(full_dim) {}

// Rebuilds the full point. With full_dim_ = 4, fixed entries (0, 7) and (2, 5), free indices {1,
// 3} and x_free = (8, 9), it gives (7, 8, 5, 9). An index in neither list stays 0, one in both
// takes the free value because that is written last, and indices past full_dim_ are ignored.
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

std::optional<std::vector<double>> ReducedObjective::exact_hessian(std::span<const double> x_free) const {
  auto full = inner_.exact_hessian(expand(x_free));
  // A Hessian of another size cannot be indexed below, so it counts as none.
  if (!full || full->size() != full_dim_ * full_dim_) return std::nullopt;
  const std::size_t m = free_indices_.size();
  std::vector<double> out(m * m);
  for (std::size_t c = 0; c < m; ++c) {
    // Picks the free rows and columns of the column-after-column matrix. With full_dim_ = 4 and
    // free indices {1, 3}, the entry c = 0, r = 1 is read from 1 * 4 + 3 = 7 and stored at 1.
    for (std::size_t r = 0; r < m; ++r) out[c * m + r] = (*full)[free_indices_[c] * full_dim_ + free_indices_[r]];
  }
  return out;
}

std::optional<core::ArrowMatrix> ReducedObjective::arrow_hessian(std::span<const double> x_free) const {
  auto full = inner_.arrow_hessian(expand(x_free));
  if (!full || full->size() != full_dim_) return std::nullopt;
  return full->restricted(free_indices_);
}

namespace {

// The inner lines seen over the free parameters.
class ReducedLines final : public ObjectiveLines {
 public:
  // The index list is a reference to the one in the ReducedObjective that made these lines, so
  // they must not outlive it.
  ReducedLines(std::unique_ptr<ObjectiveLines> inner, const std::vector<std::size_t>& free_indices)
      : inner_(std::move(inner)), free_indices_(free_indices) {}
  std::unique_ptr<ObjectiveLine> line(std::size_t index) override {
    if (index >= free_indices_.size()) return nullptr;
    return inner_->line(free_indices_[index]);
  }

 private:
  std::unique_ptr<ObjectiveLines> inner_;
  const std::vector<std::size_t>& free_indices_;
};

}  // namespace

std::unique_ptr<ObjectiveLines> ReducedObjective::lines(std::span<const double> x_free) const {
  auto inner = inner_.lines(expand(x_free));
  if (!inner) return nullptr;
  return std::make_unique<ReducedLines>(std::move(inner), free_indices_);
}

// The smoothed inner objective is a new object that nobody else owns, and the reduced wrapper is
// built on it. The HoldingObjective takes both, so the inner one lives as long as the wrapper that
// uses it. Moving the shared pointer does not move the object, so the wrapper's link to it stays
// good.
std::unique_ptr<ObjectiveFunction> ReducedObjective::smoothed() const {
  std::shared_ptr<const ObjectiveFunction> twin = inner_.smoothed();
  if (!twin) return nullptr;
  auto reduced = std::make_unique<ReducedObjective>(free_indices_, fixed_, *twin, full_dim_);
  return std::make_unique<HoldingObjective>(std::move(twin), std::move(reduced));
}

// Same ownership as in smoothed(): the concurrent inner objective travels together with the
// wrapper built on it.
std::unique_ptr<ObjectiveFunction> ReducedObjective::concurrent() const {
  std::shared_ptr<const ObjectiveFunction> lane = inner_.concurrent();
  if (!lane) return nullptr;
  auto reduced = std::make_unique<ReducedObjective>(free_indices_, fixed_, *lane, full_dim_);
  return std::make_unique<HoldingObjective>(std::move(lane), std::move(reduced));
}

// Translates the indices and asks the inner objective directly, so restrictions do not stack up
// and an inner override is put to use. With free_indices_ = {1, 3, 4}, free = {0, 2} becomes {1,
// 4}. The order of the result follows free only while free_indices_ ascends.
std::unique_ptr<RestrictedObjective> ReducedObjective::restricted(std::span<const double> x_free,
                                                                  std::span<const std::size_t> free) const {
  if (x_free.size() != free_indices_.size()) return nullptr;
  std::vector<std::size_t> inner_set;
  inner_set.reserve(free.size());
  for (const std::size_t k : free) {
    if (k >= free_indices_.size()) return nullptr;
    inner_set.push_back(free_indices_[k]);
  }
  return inner_.restricted(expand(x_free), inner_set);
}

// Translates the inner answer back to free positions and drops the entries held fixed. With
// free_indices_ = {1, 3, 4}, an inner answer {0, 1, 4} becomes {0, 2}. The binary search relies on
// free_indices_ being ascending.
std::vector<std::size_t> ReducedObjective::sharing(std::size_t index, std::size_t n) const {
  // A size or index that does not match this reduction gets the default answer, every parameter.
  if (n != free_indices_.size() || index >= n) return ObjectiveFunction::sharing(index, n);
  const std::vector<std::size_t> inner = inner_.sharing(free_indices_[index], full_dim_);
  std::vector<std::size_t> out;
  out.reserve(inner.size());
  for (const std::size_t i : inner) {
    const auto at = std::lower_bound(free_indices_.begin(), free_indices_.end(), i);
    if (at != free_indices_.end() && *at == i) out.push_back(static_cast<std::size_t>(at - free_indices_.begin()));
  }
  return out;
}

Result<double> ReducedObjective::eval(std::span<const double> x_free) const { return inner_.eval(expand(x_free)); }

Result<std::vector<double>> ReducedObjective::gradient(std::span<const double> x_free) const {
  auto full = inner_.gradient(expand(x_free));
  KR_TRY(full);
  return take_free(*full);
}

Result<std::vector<std::vector<double>>> ReducedObjective::gradients(
    std::span<const std::vector<double>> points) const {
  std::vector<std::vector<double>> expanded;
  expanded.reserve(points.size());
  for (const auto& p : points) expanded.push_back(expand(p));
  // All expanded points go in one call, so an inner objective with a batch of its own keeps that
  // advantage.
  auto full = inner_.gradients(expanded);
  KR_TRY(full);
  std::vector<std::vector<double>> out;
  out.reserve(full->size());
  for (const auto& g : *full) {
    auto reduced = take_free(g);
    KR_TRY(reduced);
    out.push_back(std::move(*reduced));
  }
  return out;
}

Result<std::vector<double>> ReducedObjective::take_free(std::span<const double> full_gradient) const {
  std::vector<double> g(free_indices_.size());
  for (std::size_t k = 0; k < free_indices_.size(); ++k) {
    const std::size_t i = free_indices_[k];
    // Checked per index, so a short gradient becomes an error instead of a read past its end.
    if (i >= full_gradient.size()) {
      return fail(Error::validation("Objective gradient length mismatch: " + std::to_string(full_gradient.size()) +
                                    " != " + std::to_string(full_dim_)));
    }
    g[k] = full_gradient[i];
  }
  return g;
}

// ---------------------------------------------------------------------------
// TransformedObjective

double logistic(double z) noexcept {
  // The exponent is never positive, so e stays within 0 and 1 and cannot overflow. At z = -1000
  // the second form gives 0 / 1 = 0, where exp(z) / (1 + exp(z)) mirrored for z = 1000 would give
  // inf / inf.
  const double e = std::exp(-std::fabs(z));
  return z >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
}

// Chooses the map from which bounds are finite. Equal finite bounds get the default entry, since a
// two-sided map of zero width would send every z to the same x. A NaN bound, or no finite bound,
// ends at the default entry as well.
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

// Derivative of to_x, and the two must change together because the gradient in z depends on it.
// For bounds 0 and 10, z = 0 gives x = 5 and a slope of 10 * 0.5 * 0.5 = 2.5. Far out the
// two-sided slope fades to 0; the upper map has a negative slope, as x falls when z grows.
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

// Inverse of to_x inside the bounds. A point on or beyond a bound is first moved just inside, as
// the logarithm would be infinite there: with lo = 0 in the lower map, x = 0 gives z = log(1e-12),
// about -27.6, and to_x then returns about 1e-12, not 0.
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
  KR_TRY(gx);
  const std::size_t n = std::min({entries_.size(), z.size(), gx->size()});
  std::vector<double> gz(n);
  // Chain rule for a map that acts on each coordinate alone: df/dz_i = df/dx_i * dx_i/dz_i, with
  // the slope taken at z and not at x.
  for (std::size_t i = 0; i < n; ++i) gz[i] = (*gx)[i] * entries_[i].dx_dz(z[i]);
  return gz;
}

// ---------------------------------------------------------------------------
// ScaledObjective

std::vector<double> power_of_two_scales(std::span<const double> scales, std::size_t n) {
  std::vector<double> out(n, 1.0);
  for (std::size_t i = 0; i < n && i < scales.size(); ++i) {
    const double s = scales[i];
    if (!(std::isfinite(s) && s > 0.0)) continue;
    // Rounds to the nearest power of two in the logarithm: 3 has log2 of about 1.58 and becomes 4,
    // 0.1 has about -3.32 and becomes 0.125. Scaling by a power of two changes only the exponent,
    // so going to u and back loses no digits short of overflow or underflow. The cap at 200 either
    // way keeps the scales far from both.
    const double e = std::fmin(std::fmax(std::round(std::log2(s)), -200.0), 200.0);
    out[i] = std::ldexp(1.0, static_cast<int>(e));
  }
  return out;
}

ScaledObjective::ScaledObjective(std::vector<double> scales, const ObjectiveFunction& inner)
    : scales_(std::move(scales)), inner_(inner) {}

std::vector<double> ScaledObjective::to_x(std::span<const double> u) const {
  std::vector<double> x(u.begin(), u.end());
  for (std::size_t i = 0; i < x.size() && i < scales_.size(); ++i) x[i] *= scales_[i];
  return x;
}

// Divides where to_x multiplies, so a scale must not be 0. Coordinates past the end of scales_ are
// left as they are, as if their scale were 1.
std::vector<double> ScaledObjective::to_u(std::span<const double> x) const {
  std::vector<double> u(x.begin(), x.end());
  for (std::size_t i = 0; i < u.size() && i < scales_.size(); ++i) u[i] /= scales_[i];
  return u;
}

// Bounds move with the coordinates, so a point lies in the box in u when it does in x. Infinite
// bounds stay infinite, and lower stays below upper as long as the scales are positive.
Bounds ScaledObjective::to_u(std::span<const Bound> bounds) const {
  Bounds out(bounds.begin(), bounds.end());
  for (std::size_t i = 0; i < out.size() && i < scales_.size(); ++i) {
    out[i].first /= scales_[i];
    out[i].second /= scales_[i];
  }
  return out;
}

Result<double> ScaledObjective::eval(std::span<const double> u) const { return inner_.eval(to_x(u)); }

Result<std::vector<double>> ScaledObjective::gradient(std::span<const double> u) const {
  auto g = inner_.gradient(to_x(u));
  KR_TRY(g);
  // As x_i = scales_i * u_i, the derivative in u is the one in x times the scale, the opposite
  // direction to to_u.
  for (std::size_t i = 0; i < g->size() && i < scales_.size(); ++i) (*g)[i] *= scales_[i];
  return g;
}

Result<std::vector<std::vector<double>>> ScaledObjective::gradients(
    std::span<const std::vector<double>> points) const {
  std::vector<std::vector<double>> xs;
  xs.reserve(points.size());
  for (const auto& u : points) xs.push_back(to_x(u));
  auto gs = inner_.gradients(xs);
  KR_TRY(gs);
  for (auto& g : *gs) {
    for (std::size_t i = 0; i < g.size() && i < scales_.size(); ++i) g[i] *= scales_[i];
  }
  return gs;
}

}  // namespace kr::optimize
