#pragma once
// Minima beside a kink: where an interpolation switches from one piece to the next (a
// piecewise-linear HistoSys, a piecewise-exponential NormSys at its knot) the NLL has a
// kink, and along such a parameter a ridge can part two minima; the minimiser stays on the
// side it started from. A run that ends near a kink is continued from the other side.

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "core/model.hpp"
#include "core/try.hpp"
#include "optimize/lbfgsb_optimizer.hpp"
#include "optimize/objective.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::inference::mle {

// A parameter index and the value at which the NLL's slope along it switches.
using KinkPoint = std::pair<std::size_t, double>;

// After `first` (a run of `opt` on `objective`): for each kink parameter within three
// scales (1 where none is known) of its knot, the point with that parameter mirrored to
// the other side (on the knot: a tenth of the scale to either side) is valued; from the
// three lowest, the minimiser runs again, and a lower converged minimum replaces the
// result (up to three rounds). Counts cover every run.
Result<kr::optimize::OptimizationResult> try_other_sides_of_kinks(const kr::optimize::LbfgsbOptimizer& opt,
                                                                  const kr::optimize::ObjectiveFunction& objective,
                                                                  kr::optimize::OptimizationResult first,
                                                                  std::span<const Bound> bounds,
                                                                  std::span<const double> scales,
                                                                  std::span<const KinkPoint> kinks);

}  // namespace kr::inference::mle
