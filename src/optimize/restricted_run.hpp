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

namespace kr::optimize {

// The run of `opt` from `start` over the entries that share terms with entry `index`
// (ObjectiveFunction::sharing), the others held at start, in `bounds`, on the objective
// restricted to them (ObjectiveFunction::restricted); `reference`, whose value is
// `reference_value`, differs from start in entries of that set only. The result's parameters
// are start with the set's entries where the run ended, its nll (and initial_nll)
// reference_value plus the change of the restricted value from `reference`, its knots held
// by their indices in x, no final gradient; its counters are those of the run in values of
// the whole objective (the run's scaled by the restriction's share, rounded up). Without a
// restriction the run goes over every entry, on the whole objective.
Result<OptimizationResult> minimize_sharing(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                                            std::span<const double> reference, double reference_value,
                                            std::span<const double> start, std::span<const Bound> bounds,
                                            std::span<const double> scales, std::span<const Knot> knots,
                                            std::size_t index);

}  // namespace kr::optimize
