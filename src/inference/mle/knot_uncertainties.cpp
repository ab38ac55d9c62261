/*
 * Finds, for parameters that sit on a knot, one uncertainty from the curvature below it and one
 * from the curvature above. Both overloads run the same loop over the sides -1 and +1: move the
 * knot parameters slightly off their knots, get a Hessian there, leave out the parameters fixed by
 * equal bounds, invert, and store square roots of the inverse's diagonal. They differ in where the
 * Hessian comes from: forward differences of a gradient, or a closed form in the arrow shape. The
 * wrappers at the end write the result into a fit.
 */
#include "inference/mle/knot_uncertainties.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/try.hpp"

namespace kr::inference::mle {

namespace {

// The entries of the result (NaN on both sides) and the parameters not held by equal bounds.
struct KnotSetup {
  std::vector<kr::core::KnotUncertainty> out;
  std::vector<std::size_t> free;
};

// Indices of n or more are dropped here, so later code can index by `k.index` unchecked. `free`
// comes out ascending, and a parameter without a bounds entry counts as free. With n = 3 and
// bounds {0,5}, {1,1}, {0,2}, `free` is {0, 2}.
KnotSetup knot_setup(std::size_t n, std::span<const std::size_t> at_knots,
                     std::span<const std::pair<double, double>> bounds) {
  KnotSetup k;
  for (std::size_t i : at_knots) {
    if (i < n) k.out.push_back({i, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()});
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!(i < bounds.size() && bounds[i].first == bounds[i].second)) k.free.push_back(i);
  }
  return k;
}

// x with every held parameter moved 1e-7 of its scale to `side` of its knot.
std::vector<double> sided_base(std::span<const double> x, const std::vector<kr::core::KnotUncertainty>& out,
                               std::span<const double> scales, double side) {
  std::vector<double> base(x.begin(), x.end());
  for (const auto& k : out) {
    // A scale that is missing, zero, negative or NaN falls back to 1. With x = 2, scale 0.5 and
    // side -1 the base is 2 - 5e-8.
    const double s = k.index < scales.size() && scales[k.index] > 0.0 ? scales[k.index] : 1.0;
    base[k.index] = x[k.index] + side * 1e-7 * s;
  }
  return base;
}

// A zero, negative, infinite or NaN variance gives NaN, the same mark as a side that was never
// filled in.
double side_uncertainty(double variance) {
  return variance > 0.0 && std::isfinite(variance) ? std::sqrt(variance) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

Result<std::vector<kr::core::KnotUncertainty>> knot_uncertainties(const GradientFn& gradient,
                                                                  std::span<const double> x,
                                                                  std::span<const std::size_t> at_knots,
                                                                  std::span<const std::pair<double, double>> bounds,
                                                                  std::span<const double> scales) {
  const std::size_t n = x.size();
  KnotSetup setup = knot_setup(n, at_knots, bounds);
  std::vector<kr::core::KnotUncertainty>& out = setup.out;
  const std::vector<std::size_t>& free = setup.free;
  if (out.empty()) return out;
  for (const double side : {-1.0, 1.0}) {
    // In the coordinates y = base + D (p - base), D = -1 on the held parameters below the
    // knot (+1 elsewhere), a forward step in y is a step to the side's piece in p.
    const std::vector<double> base = sided_base(x, out, scales, side);
    std::vector<double> flip(n, 1.0);
    for (const auto& k : out) flip[k.index] = side;
    const GradientFn sided = [&](std::span<const double> y) -> Result<std::vector<double>> {
      std::vector<double> p(n);
      // With base 2 and flip -1, a forward step to y = 2.001 becomes p = 1.999, so the difference
      // never crosses the knot.
      for (std::size_t i = 0; i < n; ++i) p[i] = base[i] + flip[i] * (y[i] - base[i]);
      auto g = gradient(p);
      KR_TRY(g);
      // Chain rule: the derivative by y is the one by p times the flip.
      for (std::size_t i = 0; i < n && i < g->size(); ++i) (*g)[i] *= flip[i];
      return g;
    };
    auto h = finite_difference_hessian(sided, base, /*concurrent=*/true);
    KR_TRY(h);
    const std::size_t m = free.size();
    DenseMatrix reduced = DenseMatrix::zeros(m, m);
    for (std::size_t c = 0; c < m; ++c) {
      // The differences gave the Hessian in y; multiplying by the flips of row and column brings
      // it back to p. Only entries that pair a flipped parameter with an unflipped one change
      // sign.
      for (std::size_t r = 0; r < m; ++r) reduced(r, c) = flip[free[r]] * (*h)(free[r], free[c]) * flip[free[c]];
    }
    const auto inverse = invert_hessian(reduced, m);
    // Only this side stays NaN; the other side is still computed.
    if (!inverse) continue;
    for (auto& k : out) {
      for (std::size_t c = 0; c < m; ++c) {
        // A knot parameter with equal bounds is not in `free`, so it matches nothing and keeps NaN
        // on both sides.
        if (free[c] == k.index) (side < 0.0 ? k.below : k.above) = side_uncertainty((*inverse)(c, c));
      }
    }
  }
  return out;
}

Result<std::vector<kr::core::KnotUncertainty>> knot_uncertainties(const ArrowHessianFn& hessian,
                                                                  std::span<const double> x,
                                                                  std::span<const std::size_t> at_knots,
                                                                  std::span<const std::pair<double, double>> bounds,
                                                                  std::span<const double> scales) {
  KnotSetup setup = knot_setup(x.size(), at_knots, bounds);
  std::vector<kr::core::KnotUncertainty>& out = setup.out;
  const std::vector<std::size_t>& free = setup.free;
  if (out.empty()) return out;
  for (const double side : {-1.0, 1.0}) {
    auto h = hessian(sided_base(x, out, scales, side));
    KR_TRY(h);
    // Checked before the restriction, because the indices in `free` count positions in x.
    if (h->size() != x.size()) return fail(Error::computation("the Hessian's order is not the model's"));
    // With nothing fixed the matrix is moved whole and no restriction is needed.
    auto restricted = free.size() == x.size() ? std::optional<kr::core::ArrowMatrix>(std::move(*h)) : h->restricted(free);
    if (!restricted) return fail(Error::computation("the Hessian is not of the arrow shape"));
    const auto inverse = invert_hessian(*restricted, false);
    if (!inverse) continue;
    for (auto& k : out) {
      // The binary search relies on `free` being ascending. The position found is the row in the
      // restricted matrix: with `free` = {0, 2, 5}, index 5 reads diagonal[2].
      const auto at = std::lower_bound(free.begin(), free.end(), k.index);
      if (at != free.end() && *at == k.index) {
        (side < 0.0 ? k.below : k.above) = side_uncertainty(inverse->diagonal[static_cast<std::size_t>(at - free.begin())]);
      }
    }
  }
  return out;
}

namespace {

// Shared by both public overloads; the type of `fn` selects the matching knot_uncertainties.
template <class Fn>
Result<void> add_sides(kr::FitResult& fit, std::span<const std::size_t> at_knots, const Fn& fn,
                       std::span<const std::pair<double, double>> bounds, std::span<const double> scales) {
  if (at_knots.empty()) return {};
  auto sides = knot_uncertainties(fn, fit.parameters, at_knots, bounds, scales);
  KR_TRY(sides);
  // Reached only when both sides ran without an error, so a failure leaves the fit as it was.
  fit.knot_uncertainties = std::move(*sides);
  return {};
}

}  // namespace

Result<void> add_knot_uncertainties(kr::FitResult& fit, std::span<const std::size_t> at_knots,
                                    const GradientFn& gradient, std::span<const std::pair<double, double>> bounds,
                                    std::span<const double> scales) {
  return add_sides(fit, at_knots, gradient, bounds, scales);
}

Result<void> add_knot_uncertainties(kr::FitResult& fit, std::span<const std::size_t> at_knots,
                                    const ArrowHessianFn& hessian, std::span<const std::pair<double, double>> bounds,
                                    std::span<const double> scales) {
  return add_sides(fit, at_knots, hessian, bounds, scales);
}

}  // namespace kr::inference::mle
