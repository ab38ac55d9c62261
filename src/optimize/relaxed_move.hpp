#pragma once
// The answer of the other parameters to a move of one, from a minimum: one Newton step of
// the parameters the box leaves free, the moved one held, on the Hessian at the minimum and
// the gradient at the moved point. Where the value turns back along one parameter (a basin
// on each side of a centre) the others' pull at the far side is what a move there gains or
// loses once they follow; the value with the others held tells little of it.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "optimize/lbfgsb_optimizer.hpp"
#include "optimize/objective.hpp"

namespace kr::optimize {

class Relaxation {
 public:
  // The Hessian at the minimum x over the parameters free in `bounds` (closed form where the
  // objective gives one, in its arrow shape or dense; else forward differences of the
  // gradient), factored once in the scales `s`, with the smallest ridge that gives a factor.
  // A Relaxation that relaxes nothing (valid() false) where no factor exists; the error of a
  // gradient that fails, or of a cancel. `known`: the objective's arrow Hessian at x where
  // the caller holds it (the polish's at its end point), taken in place of a fresh one.
  static Result<Relaxation> at(const ObjectiveFunction& objective, std::span<const double> x,
                               std::span<const Bound> bounds, std::span<const double> s,
                               std::optional<core::ArrowMatrix> known = std::nullopt);

  Relaxation();
  Relaxation(Relaxation&&) noexcept;
  Relaxation& operator=(Relaxation&&) noexcept;
  ~Relaxation();

  bool valid() const noexcept;
  // Per move k, the step d = -H_FF^-1 g_F over the free parameters F but held[k] (its entry
  // and those of the parameters held by the box are zero), g = gradients[k] the gradient at
  // the moved point; all zero where !valid() or the gradient is not of the Hessian's order.
  // The moves are solved in batches of right-hand sides, one pass over the factor for each;
  // the error of a cancel.
  Result<std::vector<std::vector<double>>> steps(std::span<const std::vector<double>> gradients,
                                                 std::span<const std::size_t> held) const;
  // The factor's inverse as a first guess for runs beside the minimum in the same scales
  // (LbfgsbOptimizer::curvature): v in u = x / s goes to A^-1 v over the free parameters, A
  // the scaled Hessian with its ridge, and to 0 elsewhere; null where !valid().
  std::shared_ptr<const InverseCurvature> inverse_curvature() const;
  // That guess at x where the objective gives its Hessian in the arrow shape there (null
  // else: a dense one, or differences of the gradient, cost more than a run's first
  // iterations save); the error of a cancel.
  static Result<std::shared_ptr<const InverseCurvature>> curvature_at(const ObjectiveFunction& objective,
                                                                      std::span<const double> x,
                                                                      std::span<const Bound> bounds,
                                                                      std::span<const double> s);

 private:
  struct Factor;
  std::shared_ptr<const Factor> factor_;
};

}  // namespace kr::optimize
