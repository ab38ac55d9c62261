#pragma once
// Fits of a gamma-variance objective beside a measurement known far more precisely than the
// combination (a statistical variance of 1e-30 beside 0.04). Its residual r_i = y_i - G_i x
// must then be found to its sd, 1e-15, while it is the difference of numbers near 1: the
// rounding of that difference (1e-16) is weighed by 1/V_ii = 1e30, the value and gradient
// are noise along the valley, and the line search stops short of the minimum (mu 1.27216
// for 1.15843, called unconverged). Such a fit runs instead in coordinates where that
// residual, in units of a power of two near the measurement's sd, is itself a parameter:
// one nuisance parameter per such measurement (its pivot) is solved from the others and
// the residual, which enters the objective exactly. The map is affine, so value, gradient
// and Hessian carry over in closed form.

#include <optional>
#include <span>

#include "combination/objective.hpp"
#include "optimize/lbfgsb_optimizer.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::combination {

// Whether some measurement's fixed sd is below 2^-12 of the combination's total width: its
// variance is 2^-24 (6e-8) of the others' or less, and sums of terms of size 1/V_ii lose the
// finite part of the result.
bool has_precise_measurement(const PreparedSpecShared& shared);

// settings.minimize of `objective` from x0 within `bounds` (in the objective's own
// parameters, as is the result), run in precise coordinates. None when the objective gives
// no linear parts, when no measurement's fixed sd is below 2^-12 of the combination's total
// width (every such fit stays as it was), or when no nuisance parameter moves those
// measurements independently. A pivot left outside its box by the minimum ends the fit
// unconverged, with that reason.
std::optional<Result<optimize::OptimizationResult>> minimize_in_precise_coordinates(
    const optimize::LbfgsbOptimizer& settings, const CachedGvmObjective& objective, std::span<const double> x0,
    const optimize::Bounds& bounds);

}  // namespace kr::combination
