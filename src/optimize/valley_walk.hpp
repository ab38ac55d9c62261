#pragma once
// A walk along a nearly flat valley: where the curvature along one direction is close to
// zero and the valley bends, Newton steps (straight lines along that direction) leave the
// valley floor after a small part of the way and the line search cuts them to almost
// nothing. The walk goes along the valley instead: a step along its direction, then the
// floor found again with the valley's leading parameter held, in steps that double while
// the value falls.

#include <cstdint>
#include <optional>
#include <span>

#include "optimize/objective.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::optimize {

struct ValleyWalkSettings {
  double tol = 1e-6;               // the edm target of the Newton runs
  std::uint64_t max_steps = 200;   // Newton steps (line-search trials included), all runs together
  std::uint64_t max_trials = 40;   // trial points taken to the floor
};

// From `from` (a point that is no minimum: a run that stalled), while the Hessian there,
// scaled to a unit diagonal over the parameters not held at a bound, has a direction v of
// smallest eigenvalue lambda along which the Newton step is longer than one unit
// (|g.v| > lambda, or lambda <= 0): trial points x + t D v (D the scaling, t = 1, 2, 4, ...
// units, downhill along v, inside the box), each taken to the floor of the valley by
// Newton with the parameter of v's largest entry held; a trial lower than the current
// point by more than the value's rounding (1e-12 of it) is taken, a higher one halves t
// (down to 1/16). The direction is read again at every point taken. The walk ends with a
// Newton run from the lowest point with every parameter free, whose verdict is the
// result's; none when no trial was taken (the valley is not flat there, or leads nowhere
// lower) or when the Hessian is not known in closed form or in differences of the gradient.
// Only for problems of up to 64 parameters (a dense eigen-decomposition per point).
Result<std::optional<OptimizationResult>> walk_flat_valley(const ObjectiveFunction& objective,
                                                           const OptimizationResult& from,
                                                           std::span<const Bound> bounds,
                                                           std::span<const double> scales,
                                                           const ValleyWalkSettings& settings);

}  // namespace kr::optimize
