#include "inference/mle/knot_uncertainties.hpp"

#include <cmath>
#include <limits>

#include "core/try.hpp"

namespace kr::inference::mle {

Result<std::vector<kr::core::KnotUncertainty>> knot_uncertainties(const GradientFn& gradient,
                                                                  std::span<const double> x,
                                                                  std::span<const std::size_t> at_knots,
                                                                  std::span<const std::pair<double, double>> bounds,
                                                                  std::span<const double> scales) {
  const std::size_t n = x.size();
  std::vector<kr::core::KnotUncertainty> out;
  for (std::size_t i : at_knots) {
    if (i < n) out.push_back({i, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()});
  }
  if (out.empty()) return out;
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(i < bounds.size() && bounds[i].first == bounds[i].second)) free.push_back(i);
  }
  for (const double side : {-1.0, 1.0}) {
    // In the coordinates y = base + D (p - base), D = -1 on the held parameters below the
    // knot (+1 elsewhere), a forward step in y is a step to the side's piece in p.
    std::vector<double> base(x.begin(), x.end());
    std::vector<double> flip(n, 1.0);
    for (const auto& k : out) {
      const double s = k.index < scales.size() && scales[k.index] > 0.0 ? scales[k.index] : 1.0;
      base[k.index] = x[k.index] + side * 1e-7 * s;
      flip[k.index] = side;
    }
    const GradientFn sided = [&](std::span<const double> y) -> Result<std::vector<double>> {
      std::vector<double> p(n);
      for (std::size_t i = 0; i < n; ++i) p[i] = base[i] + flip[i] * (y[i] - base[i]);
      auto g = gradient(p);
      KR_TRY(g);
      for (std::size_t i = 0; i < n && i < g->size(); ++i) (*g)[i] *= flip[i];
      return g;
    };
    auto h = finite_difference_hessian(sided, base, /*concurrent=*/true);
    KR_TRY(h);
    const std::size_t m = free.size();
    DenseMatrix reduced = DenseMatrix::zeros(m, m);
    for (std::size_t c = 0; c < m; ++c) {
      for (std::size_t r = 0; r < m; ++r) reduced(r, c) = flip[free[r]] * (*h)(free[r], free[c]) * flip[free[c]];
    }
    const auto inverse = invert_hessian(reduced, m);
    if (!inverse) continue;
    for (auto& k : out) {
      for (std::size_t c = 0; c < m; ++c) {
        if (free[c] != k.index) continue;
        const double v = (*inverse)(c, c);
        (side < 0.0 ? k.below : k.above) = v > 0.0 && std::isfinite(v) ? std::sqrt(v) : std::numeric_limits<double>::quiet_NaN();
      }
    }
  }
  return out;
}

Result<void> add_knot_uncertainties(kr::FitResult& fit, std::span<const std::size_t> at_knots,
                                    const GradientFn& gradient, std::span<const std::pair<double, double>> bounds,
                                    std::span<const double> scales) {
  if (at_knots.empty()) return {};
  auto sides = knot_uncertainties(gradient, fit.parameters, at_knots, bounds, scales);
  KR_TRY(sides);
  fit.knot_uncertainties = std::move(*sides);
  return {};
}

}  // namespace kr::inference::mle
