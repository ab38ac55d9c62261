#pragma once
// The lowest of the smooth basins along one parameter: a minimum can lie in a basin that
// is no lowest one (a shape variation shared by samples whose two variations lie on one
// side of the nominal gives two basins in smooth interpolations as well), and a minimiser
// stays in the basin its start lies in. A few conditional minima along the parameter the
// model is read by, each from the one before, follow the basin of the minimum until it ends
// and show the basins beside it.

#include <cstddef>
#include <span>

#include "core/error.hpp"
#include "optimize/lbfgsb_optimizer.hpp"
#include "optimize/objective.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::optimize {

// From the converged minimum `best` (within `bounds`, parameter `index` free in them): the
// minimum with parameter `index` held at one probe beside it gives the width of the
// profile there (sigma from the rise, as of a parabola; the whole box where it does not
// rise), then the conditional minima (to a loose tolerance) at 1 and 2 sigmas to each
// side, each run from the one before (moved along the path the minima before it showed)
// and clipped to the box. The first of them below `best` (by more than the fits'
// tolerance) starts the minimisation again from its point; a lower converged minimum
// replaces `best` and the sweep is made again around it, a few rounds. The counters of
// `best` take all the work. Nothing is done where `best` is not converged or `index` is
// held; a cancel ends the sweep with the cancel's error.
Result<void> lowest_along(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                          std::span<const Bound> bounds, std::span<const double> scales,
                          std::span<const Knot> knots, std::size_t index, OptimizationResult& best);

// A variation that turns back (both its variations on one side of the nominal) parts the
// line of its parameter at its centre into two basins, and a fit stays in the one its start
// lies in, whatever the width of the ridge between them. From the converged minimum `best`:
// for each of `turns` (a parameter and its centre) free in `bounds`, the minimum along it on
// the other side of the centre (the others held; a bounded Brent search of a few values, out
// to 8 scales; at least as far past the centre as the minimum lies before it, and a tenth of a scale), and the minimisation runs again from the moves that lower the value (a few,
// largest gain first; where none does, from the few that rise least, the others let go may
// follow one of them lower; where none of those ends lower, every move is priced by a short
// run confined to its far side, and from the few of those that reach below the minimum,
// lowest first, the run goes on confined, then in the whole box); a lower converged minimum
// replaces `best` and the search is made again around it, a few rounds. The confined runs
// below the minimum that the last round did not end lower from are counted in
// `best.basins_beside`. The counters of `best` take all the work. Nothing is done where
// `best` is not converged; a cancel ends the search with the cancel's error.
Result<void> across_turns(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                          std::span<const Bound> bounds, std::span<const double> scales,
                          std::span<const Knot> knots, std::span<const Knot> turns, OptimizationResult& best);

}  // namespace kr::optimize
