#pragma once
// Uncertainties of parameters that a fit left on a knot of the NLL: the curvature there is
// that of one piece on each side, so each side gets its own Hessian, never one across.

#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "inference/mle/hessian.hpp"

namespace kr::inference::mle {

// For the parameters `at_knots` (each on its knot at x): the Hessian of each side by forward
// differences of the gradient (finite_difference_hessian), from a point 1e-7 of the
// parameter's scale (`scales`, 1 where none is given) to that side of every held
// parameter, with the held parameters stepped further to that side; the others step as
// usual. Parameters held by equal bounds are left out, as in the fit's covariance. A side
// whose Hessian has no inverse gives NaN; the first gradient error is returned.
Result<std::vector<kr::core::KnotUncertainty>> knot_uncertainties(const GradientFn& gradient,
                                                                  std::span<const double> x,
                                                                  std::span<const std::size_t> at_knots,
                                                                  std::span<const std::pair<double, double>> bounds,
                                                                  std::span<const double> scales);

// The Hessian of the model at a point in the arrow shape of its layout, in closed form.
using ArrowHessianFn = std::function<Result<kr::core::ArrowMatrix>(std::span<const double>)>;

// The same for a large model with a closed-form Hessian in the arrow shape: each side's
// Hessian is the closed form at the point moved to that side of every held parameter's
// knot (the form takes the piece the value takes there), and its inverse's diagonal comes
// from the block factorisation. No n x n matrix and no gradients are formed.
Result<std::vector<kr::core::KnotUncertainty>> knot_uncertainties(const ArrowHessianFn& hessian,
                                                                  std::span<const double> x,
                                                                  std::span<const std::size_t> at_knots,
                                                                  std::span<const std::pair<double, double>> bounds,
                                                                  std::span<const double> scales);

// The fit's `knot_uncertainties` for the parameters the minimiser left on knots (none: the
// fit is unchanged).
Result<void> add_knot_uncertainties(kr::FitResult& fit, std::span<const std::size_t> at_knots,
                                    const GradientFn& gradient, std::span<const std::pair<double, double>> bounds,
                                    std::span<const double> scales);
Result<void> add_knot_uncertainties(kr::FitResult& fit, std::span<const std::size_t> at_knots,
                                    const ArrowHessianFn& hessian, std::span<const std::pair<double, double>> bounds,
                                    std::span<const double> scales);

}  // namespace kr::inference::mle
