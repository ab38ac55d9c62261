/*
 * Looks for a lower minimum across the kinks of a piecewise objective: the best point is mirrored
 * over one knot at a time, the mirrors are ranked by a single evaluation each, and the lowest few
 * seed full minimisations. A restart that wins becomes the point mirrored in the next round.
 */
#include "inference/mle/kinks.hpp"

#include <algorithm>
#include <cmath>

namespace kr::inference::mle {

using kr::optimize::OptimizationResult;

Result<OptimizationResult> try_other_sides_of_kinks(const kr::optimize::LbfgsbOptimizer& opt,
                                                    const kr::optimize::ObjectiveFunction& objective,
                                                    OptimizationResult first, std::span<const Bound> bounds,
                                                    std::span<const double> scales,
                                                    std::span<const KinkPoint> kinks) {
  OptimizationResult best = std::move(first);
  // Past this check every index below best.parameters.size() is also valid in bounds.
  if (kinks.empty() || best.parameters.size() != bounds.size()) return best;
  std::uint64_t n_iter = 0, n_fev = 0, n_gev = 0;
  for (int round = 0; round < 3; ++round) {
    struct Mirror {
      double f;
      std::vector<double> x;
    };
    std::vector<Mirror> mirrors;
    for (const auto& [i, knot] : kinks) {
      if (i >= best.parameters.size()) continue;
      // A missing or zero scale counts as 1.
      const double scale = i < scales.size() && scales[i] > 0.0 ? scales[i] : 1.0;
      const double d = best.parameters[i] - knot;
      // Written as a negated <= so that a NaN distance is skipped too.
      if (!(std::fabs(d) <= 3.0 * scale)) continue;
      // On the knot itself (held there by the one-sided test along its axis) both sides
      // are tried, a tenth of the scale away: the other parameters may follow either.
      const double sides[2] = {d == 0.0 ? 0.1 * scale : -d, d == 0.0 ? -0.1 * scale : 0.0};
      for (double side : sides) {
        if (side == 0.0) continue;
        std::vector<double> x = best.parameters;
        // With knot 0 and a parameter at 0.4, side is -0.4 and the trial value -0.4, raised to the
        // lower bound if that is higher.
        x[i] = std::fmin(std::fmax(knot + side, bounds[i].first), bounds[i].second);
        if ((x[i] - knot) * side <= 0.0) continue;  // the box ends at the knot
        auto f = objective.eval(x);
        ++n_fev;
        if (f && std::isfinite(*f)) mirrors.push_back({*f, std::move(x)});
      }
    }
    std::sort(mirrors.begin(), mirrors.end(), [](const Mirror& a, const Mirror& b) { return a.f < b.f; });
    bool improved = false;
    for (std::size_t k = 0; k < mirrors.size() && k < 3 && !improved; ++k) {
      auto again = opt.minimize(objective, mirrors[k].x, bounds, scales);
      KR_TRY(again);
      n_iter += again->n_iter;
      n_fev += again->n_fev;
      n_gev += again->n_gev;
      const double margin = 1e-10 * std::fmax(1.0, std::fabs(best.nll));
      // At an nll of 5000 the gain must exceed 5e-7; a converged restart replaces an unconverged
      // best whatever its value.
      if (again->converged && (!best.converged || again->nll < best.nll - margin)) {
        const double initial = best.initial_nll;
        n_iter += best.n_iter;
        n_fev += best.n_fev;
        n_gev += best.n_gev;
        best = std::move(*again);
        // Its counts are already in the totals, so zeroing them keeps the final sums from counting
        // them twice.
        best.n_iter = best.n_fev = best.n_gev = 0;
        best.initial_nll = initial;
        improved = true;
      }
    }
    if (!improved) break;
  }
  best.n_iter += n_iter;
  best.n_fev += n_fev;
  best.n_gev += n_gev;
  return best;
}

}  // namespace kr::inference::mle
