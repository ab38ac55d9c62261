#pragma once
// The end of a MAP minimisation on a nearly flat slope: a category the data separate, whose
// likelihood has no finite maximum along its coefficient, the mode set by a wide prior
// alone far beyond the point where the gradient test stops the minimiser. The end point is
// followed to that mode along every such direction at once; where the mode lies beyond what
// the gradient resolves in doubles, no mode is found and the direction is named. The MAP
// fit (map_fit, and map_estimate, a view of it) uses it with the estimator's Hessian.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "inference/mle/hessian.hpp"
#include "optimize/objective.hpp"
#include "sampling/posterior/posterior.hpp"

namespace kr::sampling::posterior {

using kr::inference::mle::DenseMatrix;

enum class SlopeEnd : std::uint8_t { Settled, NoMode, Unsettled };

struct SlopeFollow {
  std::vector<double> x;
  bool moved = false;
  SlopeEnd end = SlopeEnd::Settled;
  std::vector<double> direction;  // the direction that had no mode in the doubles
  Result<DenseMatrix> hessian;    // at x
};

// The Hessian of the objective at a point (the estimator's).
using HessianAt = std::function<Result<DenseMatrix>(std::span<const double>)>;

// Follows an end point x that lies on such a slope of the objective (the negative log
// posterior, whose normal priors are `priors`) along all its nearly flat directions, with
// the Hessians of `hessian_at`. A point the test does not single out is returned unchanged
// (moved false, Settled) with the Hessian taken there. Honours a cancel between gradients.
Result<SlopeFollow> follow_flat_slope(const kr::optimize::ObjectiveFunction& objective,
                                      const std::vector<Prior>& priors, std::vector<double> x, const Bounds& bounds,
                                      const HessianAt& hessian_at);

// "no mode within double precision along <names>: ...; not converged", naming the
// parameters that carry a tenth or more of the direction's largest component.
std::string no_mode_text(std::span<const double> direction, std::span<const std::string> names);

// A converged MAP fit `fit` of the model with its priors (the objective), its end point
// followed as above: unchanged where the follow neither moved nor found the mode missing;
// otherwise the fit at the followed point, with the value, gradient and the uncertainties
// of `hessian_at` there, not converged (and the message naming the direction) where no
// mode is resolved or the follow did not settle, nor where the point lies on a guard bound
// (`on_guard_at`).
Result<kr::FitResult> follow_map_fit(kr::FitResult&& fit, const kr::optimize::ObjectiveFunction& objective,
                                     const std::vector<Prior>& priors, const Bounds& bounds,
                                     std::span<const std::string> names,
                                     const HessianAt& hessian_at,
                                     const std::function<std::vector<bool>(std::span<const double>)>& on_guard_at);

}  // namespace kr::sampling::posterior
