/*
 * Gathers the coordinates tied to one parameter into a small problem, minimises that, and scatters
 * the end point back into a full-length result. Inside the run, indices are positions in the set;
 * outside, they are parameter indices. Where the small problem does not pay, the caller gets a run
 * on the whole objective or an infinite price.
 */
#include "core/try.hpp"
#include "optimize/restricted_run.hpp"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace kr::optimize {

Result<OptimizationResult> minimize_sharing(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                                            std::span<const double> reference, double reference_value,
                                            std::span<const double> start, std::span<const Bound> bounds,
                                            std::span<const double> scales, const Pieces& pieces,
                                            std::size_t index, bool* whole, bool or_whole) {
  const std::size_t n = start.size();
  const std::vector<std::size_t> set = objective.sharing(index, n);
  std::unique_ptr<RestrictedObjective> restricted;
  if (reference.size() == n && bounds.size() == n && set.size() < n) restricted = objective.restricted(start, set);
  // The negated comparison sends a NaN share to the whole objective too.
  const bool every = !restricted || !(restricted->share() <= kRestrictedShare);
  if (whole) *whole = every;
  if (every) {
    if (or_whole) return opt.minimize(objective, start, bounds, scales, pieces);
    OptimizationResult none;
    none.parameters.assign(start.begin(), start.end());
    none.nll = none.initial_nll = std::numeric_limits<double>::infinity();
    return none;
  }
  std::vector<double> y0, y;
  Bounds b;
  std::vector<double> s;
  for (std::size_t k = 0; k < set.size(); ++k) {
    const std::size_t p = set[k];
    y0.push_back(reference[p]);
    y.push_back(start[p]);
    b.push_back(bounds[p]);
    s.push_back(p < scales.size() ? scales[p] : std::numeric_limits<double>::quiet_NaN());
  }
  const Pieces among = pieces.among(set, n);
  KR_TRY_ASSIGN(base, restricted->eval(y0));
  KR_TRY_ASSIGN(run, opt.minimize(*restricted, y, b, s, among));
  OptimizationResult out = std::move(run);
  std::vector<double> x(start.begin(), start.end());
  for (std::size_t k = 0; k < set.size() && k < out.parameters.size(); ++k) x[set[k]] = out.parameters[k];
  out.parameters = std::move(x);
  // Only differences of the restricted value count, so a constant offset cancels: reference value
  // 100, base 12 and end 9 give 97.
  out.nll = reference_value + (out.nll - base);
  out.initial_nll = reference_value + (out.initial_nll - base);
  // The run's gradient covers the set's entries only and would not match the full-length
  // parameters.
  out.final_gradient.reset();
  // With set {3, 7}, position 1 becomes parameter 7.
  for (std::size_t& k : out.at_knots) k = k < set.size() ? set[k] : k;
  return out;
}

}  // namespace kr::optimize
