#pragma once
// The bounded minimiser: L-BFGS with the More-Thuente line search under box bounds,
// with a reduction that removes parameters held by equal bounds, an optional
// smooth-bounds route, and knots of the objective held in the active set beside the
// bounds.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "optimize/objective.hpp"
#include "optimize/optimization_result.hpp"
#include "optimize/piece_search.hpp"

namespace kr::optimize {

// The line search's curvature constant and largest step: Standard (0.9, +inf),
// TighterCurvature (0.8, +inf); CappedStep and any other value (0.9, 0.5).
enum class LineSearchMode : std::uint8_t {
  Standard = 0,
  TighterCurvature = 1,
  CappedStep = 2,
};

// Termination messages of the routes that do not run L-BFGS.
inline constexpr const char* kDegenerate1dMessage = "1D bounds degenerate";
inline constexpr const char* kAllFixedMessage = "all bounds degenerate";

// L-BFGS memory for n parameters: m itself, or min(max(floor(n / 5), 10), 50) when m is 0.
std::uint64_t lbfgs_memory(std::uint64_t m, std::size_t n) noexcept;

// A guess of the inverse Hessian for the plain L-BFGS route, applied in place to a vector of
// the scaled coordinates u = x / scales (LbfgsSettings::inverse_hessian). A run takes it only
// where its own scales, as minimize rounds them to powers of two, are `scales` entry for
// entry (a run over a subset of the parameters has other coordinates).
struct InverseCurvature {
  std::vector<double> scales;
  std::function<void(std::span<double>)> apply;
};

struct LbfgsbOptimizer {
  std::uint64_t max_iter = 1000;  // iterations of L-BFGS
  double tol = 1e-6;              // gradient tolerance; also the cost and interval tolerances
  std::uint64_t m = 0;            // correction pairs; 0 = automatic
  bool smooth_bounds = false;     // two or more free parameters: solve in unbounded coordinates
  LineSearchMode line_search = LineSearchMode::Standard;
  // Where the objective has knots and a smooth twin (ObjectiveFunction::smoothed), the
  // knotted run also starts from the twin's minimum, and the lower end stands.
  bool smooth_start = true;
  // false: a run whose end point only prices a start (its value read, its convergence not)
  // ends where its route ends, without the Newton polish that judges the point: the
  // polish's Hessians, two at least, cost more than the short run they would judge.
  bool verdict = true;
  // The plain route's first guess of the inverse Hessian (null: the scaled identity). A
  // short run from beside a minimum whose Hessian is known steps on it at once, where a run
  // from the identity spends its first iterations learning the curvature.
  std::shared_ptr<const InverseCurvature> curvature;
  // The first run of a minimisation searched across pieces starts from the Hessian at its
  // start where the objective gives it in the arrow shape. A fit with parameters held by its
  // box (a conditional fit) starts from the identity: there the matrix and its factor cost
  // more than the iterations they save (hypotest on a 265-parameter model 0.033 -> 0.040 s,
  // where the 29,982-parameter free fit's first run fell from 125 iterations to a few).
  bool warm_first_run = true;

  // Minimises `objective` from x0 within `bounds` (one (lo, hi) pair per entry of x0;
  // lo <= hi and no NaN, else a Validation error). The objective is evaluated only
  // inside the box; the returned parameters lie in the box.
  //
  // `scales` gives each parameter's natural scale (the width of its constraint, or the
  // spread expected of it); L-BFGS runs in x / scale, so that parameters whose widths
  // differ by orders of magnitude are equally easy to move. A missing, zero or
  // non-finite entry means 1. A run is converged when it ends by the gradient test in
  // those coordinates, or when the damped Newton polish that follows any other ending
  // brings the estimated distance to the minimum (`edm`, g^T H^-1 g over the
  // parameters not held at a bound) below `tol`. A run that goes on from a point the
  // polish found to be no minimum is judged by the polish however it ends.
  //
  // `knots` name the points where the objective's slope along one parameter may jump
  // (inside the box; others are ignored). They join the bounds in the active set: a
  // parameter that a run leaves at its knot, or beside it with its slope pointing at it,
  // is held on the knot while the others are minimised and tested in their smooth
  // subspace; a held parameter is let go to the side whose one-sided slope descends.
  // The run is converged when the smooth part passes its test and no held parameter has
  // a descending side; the held ones are listed in `at_knots`. A knot can part two basins:
  // a converged end is searched across the knots (search_pieces, the knot strategies).
  Result<OptimizationResult> minimize(const ObjectiveFunction& objective, std::span<const double> x0,
                                      std::span<const Bound> bounds, std::span<const double> scales = {},
                                      std::span<const Knot> knots = {}) const;
  // The same searched across all of `pieces` (knots, turning centres and the line of the
  // parameter the model is read by; see search_pieces): the binned minimisation.
  Result<OptimizationResult> minimize(const ObjectiveFunction& objective, std::span<const double> x0,
                                      std::span<const Bound> bounds, std::span<const double> scales,
                                      const Pieces& pieces) const;

  // The settings' checks for the L-BFGS routes (the plain and the smooth-bounds one),
  // which minimize runs before the first evaluation: tol must be a number >= 0.
  Result<void> validate() const;
};

}  // namespace kr::optimize
