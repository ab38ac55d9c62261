#pragma once
// A minimisation over the parameters that share terms with one of them, the others held, on
// the objective restricted to them: a move of one parameter priced by the terms it reaches,
// not by the whole objective.

#include <cstddef>
#include <span>

#include "core/error.hpp"
#include "optimize/lbfgsb_optimizer.hpp"
#include "optimize/objective.hpp"
#include "optimize/optimization_result.hpp"
#include "optimize/piece_search.hpp"

namespace kr::optimize {

// The largest share of the whole objective's work (RestrictedObjective::share) at which a run
// takes the restriction: one that evaluates most of the model saves less than its set-up and
// the smaller matrices of its Newton steps cost (on a 265-parameter model of turning
// variations, sets of 69 to 241 parameters at shares 0.87 to 1 made hypotest 0.11 -> 0.15 s).
inline constexpr double kRestrictedShare = 0.5;

// The run of `opt` from `start` over the entries that share terms with entry `index`
// (ObjectiveFunction::sharing), the others held at start, in `bounds`, on the objective
// restricted to them (ObjectiveFunction::restricted); `reference`, whose value is
// `reference_value`, differs from start in entries of that set only. The result's parameters
// are start with the set's entries where the run ended, its nll (and initial_nll)
// reference_value plus the change of the restricted value from `reference`, its knots held
// by their indices in x, no final gradient, its counters those of the run; `pieces` go with
// the run, those of the set's entries re-indexed to them (Pieces::among). Where the set is
// every entry, the objective gives no restriction or one of a larger share than
// kRestrictedShare, the run goes over every entry, on the whole objective (and `whole`, where
// given, becomes true; else false); or, where not `or_whole`, no run is made and the result's
// nll is +inf (a price that only a local run is worth).
Result<OptimizationResult> minimize_sharing(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                                            std::span<const double> reference, double reference_value,
                                            std::span<const double> start, std::span<const Bound> bounds,
                                            std::span<const double> scales, const Pieces& pieces,
                                            std::size_t index, bool* whole = nullptr, bool or_whole = true);

}  // namespace kr::optimize
