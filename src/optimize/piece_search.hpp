#pragma once
// The search across the pieces of a piecewise objective. A minimiser stays in the basin its
// start lies in; the model knows where its value is not smooth (the knots of a piecewise
// interpolation) and where a variation turns back (both of its sides on one side of the
// nominal: a basin on each side of its centre), and the parameter it is read by may hold
// basins along its line of conditional minima. From a minimum the search tries the other
// sides of that structure and keeps the lowest converged minimum it reaches.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "optimize/objective.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::optimize {

struct LbfgsbOptimizer;

// The structure a minimisation is searched across (indices into the parameters).
struct Pieces {
  // Where the slope along one parameter may jump.
  std::vector<Knot> knots;
  // The centres of the variations that turn back, each parameter once.
  std::vector<Knot> turns;
  // The parameter the model is read by; its line of conditional minima is swept where the
  // bounds leave it free.
  std::optional<std::size_t> line;
  // The model has such a parameter and the bounds hold it (a conditional fit).
  bool line_held = false;
  // False: the minimisation runs its active set of knots and no search (the runs the search
  // itself makes from its moves).
  bool search = true;

  // The same pieces among the parameters `free` (position k holds parameter free[k]);
  // the pieces of the others are dropped.
  Pieces among(std::span<const std::size_t> free, std::size_t n) const;
  // The knots only, with the search across them where `search`.
  Pieces knots_only(bool with_search) const;
};

// The knots inside the box, by parameter (entry i the knots of parameter i strictly within
// its bounds); all empty where none lies inside.
std::vector<std::vector<double>> knots_inside(std::span<const Knot> knots, std::span<const Bound> bounds);

// The knot among `knots` nearest to v (NaN where there is none).
double nearest_knot(const std::vector<double>& knots, double v) noexcept;

// The entries whose moves a crossing from `before` to `after` touched, 1 by entry: those that
// share terms (ObjectiveFunction::sharing) with an entry of `crossed` (the parameters the
// crossing moved) or with one that moved more than a tenth of its scale (`scales`; 1 where
// not positive). The price of a move of another entry stands after the crossing (its terms
// are those they were, but for the value's shift); a touched one is priced again.
std::vector<char> touched_by_crossing(const ObjectiveFunction& objective, std::span<const double> before,
                                      std::span<const double> after, std::span<const std::size_t> crossed,
                                      std::span<const double> scales);

// The search across `pieces` from the converged minimum `best` (within `bounds`, in the
// minimiser's scales `s`; `x0` the start of the run that found it). One stage, its
// strategies chosen by the evidence at the point:
//  - a knotted parameter whose other piece beside its nearest knot holds a basin of its own
//    (the minimum along it, the others held, away from the knot): each move priced by the
//    value the others reach when they follow it (a Newton step on the Hessian at `best`;
//    where no move gains so, a short run over the terms of the moved parameter for the few
//    that rise least), the moves that gain more than the fit's tolerance (relative to the
//    value) cross together in one run, then the largest alone, and the moves are priced
//    again from a lower end;
//  - basins beside knots that no move ended lower in: the knotted run from the minimum of
//    the objective's smooth twin (where the objective has one and opt.smooth_start), on
//    which every knotted parameter has crossed to the side the data pull it to at once;
//  - a free line parameter: conditional minima along it at one and two widths of the
//    profile to each side, and between them where the profile rises less than the parabola
//    of that width says or the cubic through two neighbours (their values and the profile's
//    slopes) dips below the minimum, the first below the minimum starting the minimisation
//    again;
//  - a turning parameter: the minimum along it beyond its centre, the others held; the
//    moves that lower the value, else the few whose points lie lowest once the others
//    follow the move by a Newton step on the Hessian at `best` (with the line held, those
//    below the minimum only), else the moves in that order priced by a short run confined
//    to the far side (within twice the values of the run that found `best`), from the ones
//    that reach below the minimum (together, then those that share no terms together, then
//    alone); a round prices again only the moves that its last crossing touched
//    (touched_by_crossing), and the stage spends at most a few times the values of the runs
//    that found its start.
// A lower converged minimum replaces `best` and the search is made again around it, until
// no strategy ends lower. The basins beside the end point whose moves are priced below it
// and that no run looked into (knot moves that gain and crossed no lower, turning moves
// priced below the minimum and not run from) are counted in `best.basins_beside`; the
// counters of `best` take all the work. A cancel ends the search with the cancel's error.
Result<void> search_pieces(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                           std::span<const Bound> bounds, const std::vector<double>& s, const Pieces& pieces,
                           std::span<const double> x0, OptimizationResult& best);

}  // namespace kr::optimize
