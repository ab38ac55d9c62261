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
#include <vector>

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

struct ValleyProfileSettings {
  double tol = 1e-6;                 // the edm target of the floors
  std::uint64_t max_trials = 16;     // values of the leading parameter taken to the floor
  std::uint64_t max_hessians = 40;   // closed-form Hessians, all floors together
};

// Whether the Hessian h at x (gradient g) shows a long flat valley: the eigenvalue of h,
// scaled to a unit diagonal over the parameters not held at a bound, that is smallest is
// below 1e-3 in size, and the Newton step along its direction is longer than 1000 units.
// False beyond 64 parameters.
bool long_flat_valley(std::span<const double> h, std::span<const double> x, std::span<const double> g,
                      std::span<const Bound> bounds, std::span<const double> scales);

// A one-dimensional search along a long flat valley (long_flat_valley at `from`): the valley's
// leading parameter t (the largest entry of that direction, scaled to a unit diagonal, or a
// parameter bounded below by zero, a yield, whose entry is at least half that) is moved, and for
// each value the other parameters are taken to the floor (the first floor: `from`'s own) from a
// start on the ratio of linear functions of t through the last floor's tangent and the floor
// before, by Newton steps on a Hessian carried from the last floor (fresh where its steps stop
// cutting the edm tenfold, and for the first step from a start on the valley's wall, up to 64 above
// the best floor, where the carried Hessian promises a fall well beyond that rise; before a value
// is bracketed, a floor settles once its edm is below a thousandth of the fall from the floor
// before the best one to the best, where that exceeds the floors' target). Along the floor
// the value P(t) has the slope of the reduced gradient and the curvature of the Schur complement of
// the other parameters; the search steps by Newton on P within four times its last step, half the
// way to t's bound and half the way to where another parameter bounded below by zero falls to zero
// along the floor's tangent (for a t bounded below by zero, once there are two floors, by the
// secant of the slope in log t, along which the profile of a yield is close to a parabola), and
// once a value is bracketed, by cubic interpolation of P and its slope (by Newton on P in the log
// of a yield, where the valley ends with that yield close to its bound of zero). Where the
// bracket's far floor (one a trial found) lies on a bound of a parameter that the best floor has
// free, the floor with that parameter held on the bound and t free is tried once, and taken as the
// lowest point where it lies lower and the profile in that parameter falls outwards there. Where a
// bent valley is flat over a long stretch, Newton steps in all parameters at once walk it in
// hundreds of short steps; here a few floors cover it. The lowest floor is returned (not a verdict:
// the caller's Newton run from it gives that); none when there is no flat valley at `from`, when
// the objective has no Hessian in closed form, when the first trial finds no floor within 0.5 of
// the value at `from` (the direction at `from` leads off the valley) or when no floor lies lower
// than `from`.
// Where the search has taken the Hessian at `from` and then returns none, `end` (when
// given) receives it and the gradient there, `at_from` true; where it returns a floor, the
// floor's gradient and the last Hessian taken on the way to it (at a point near), `at_from`
// false. Empty otherwise. A Newton run from the point returned begins on them.
// `on_face` where the floor returned lies with another parameter than the lead held on its
// bound (the lowest point of a profile that bends where that parameter meets it).
// `n_iter`, `n_fev` and `n_gev`: the work the search spent, whatever it returns (a floor
// returned carries the same counts).
struct ProfileEnd {
  std::vector<double> gradient, hessian;
  bool at_from = false;
  bool on_face = false;
  std::uint64_t n_iter = 0;
  std::uint64_t n_fev = 0;
  std::uint64_t n_gev = 0;
};
Result<std::optional<OptimizationResult>> walk_valley_profile(const ObjectiveFunction& objective,
                                                              const OptimizationResult& from,
                                                              std::span<const Bound> bounds,
                                                              std::span<const double> scales,
                                                              const ValleyProfileSettings& settings,
                                                              ProfileEnd* end = nullptr);

}  // namespace kr::optimize
