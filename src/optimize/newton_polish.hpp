#pragma once
// The last stage of every minimisation: damped Newton steps inside the box on a
// finite-difference Hessian, and the verdict on the point reached. A point is a
// minimum when the estimated distance to the minimum, edm = g_F^T H_FF^-1 g_F over the
// parameters F not held at a bound by their gradient, is below the target; edm is the
// drop in twice the objective that a Newton step would still give on a quadratic. Where
// that drop is above the rounding of the value, the quadratic model must also hold at the
// length of its own step: the full step past the verdict may not raise the value by more
// than the edm, and the edm on the Hessian past it falls at least tenfold (Newton
// converging quadratically); else the verdict is refuted and the run goes on. Where such
// a crawl (or a full step of a tiny edm on a Hessian that is not positive definite) moves
// along a direction in which the objective keeps falling, the run doubles that move while
// the value falls; where the value goes flat within its rounding, at the far end of a
// slope that falls without bound, the run ends there on the verdict of its Hessian.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "optimize/objective.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::optimize {

// Step of the forward-difference Hessian for a coordinate: max(|x|, 1) * 1e-4 (1e-4 for
// a NaN coordinate).
double hessian_step(double x) noexcept;
// The same for a coordinate whose natural size `scale` is below 1 (a coefficient of a
// covariate in large units): max(|x|, scale) * 1e-4, so the step moves the model as much
// as a step of 1e-4 moves a coordinate of unit size. A scale of 1 or more, or none (not
// finite and positive), gives hessian_step(x).
double hessian_step(double x, double scale) noexcept;

// H = 0.5 (J + J^T), J(j, i) = (g_j(x + h_i e_i) - g_j(x)) / h_i, stored column after
// column. With a box, a step that would leave it is taken backwards (or, in a box
// narrower than the step, towards the wider side), so every point lies in the box.
// `g0` is the gradient at x; the n shifted gradients come from one batch call. The step
// of coordinate i is hessian_step(x_i, scales_i) (scales may be shorter than x).
Result<std::vector<double>> forward_difference_hessian(const ObjectiveFunction& objective, std::span<const double> x,
                                                       std::span<const double> g0, std::span<const Bound> bounds,
                                                       std::span<const double> scales);

// Asked after each fresh dense Hessian h (n x n) at x, where the gradient is g: true ends
// the run there, not converged.
using HessianCheck =
    std::function<bool(std::span<const double> h, std::span<const double> x, std::span<const double> g)>;

struct PolishSettings {
  double edm_target = 1e-6;
  std::uint64_t max_steps = 50;     // accepted or refused Newton steps
  std::uint64_t max_hessians = 6;   // finite-difference Hessians
  const HessianCheck* stop_at = nullptr;
  // A dense Hessian the run begins on instead of taking one (n x n, empty: none): the one
  // at the start itself (counted in the budget, as a fresh one is), or one from a point near
  // (a first step on it, and a fresh Hessian wherever the steps would take one after a move).
  std::span<const double> first_hessian;
  bool first_hessian_at_start = true;
  // A verdict whose edm is at or below this takes no step past it (0: every one does).
  double settled_edm = 0.0;
  // The start lies on a face of the box that its caller found to hold the minimum (the
  // lowest point of a flat valley that runs into a bound). There the gradient of the
  // parameter on its bound may pull inwards by no more than the rounding of the others'
  // floor, while the Newton step runs far out along the valley and is clamped and cut to a
  // sliver: a parameter on its bound is held there, on each dense Hessian, while its reduced
  // gradient (with the other free parameters at the lowest point of the quadratic model)
  // pushes it out, the model's lowest point in the box lying on that face.
  bool face_first = false;
  // The objective's knots, where its slope along a parameter may jump (a piecewise
  // interpolation's), when the caller knows them all: where the steps stall, only the
  // parameters with a knot are probed for a kink (four values each; every parameter is
  // probed without them, seconds at thousands of parameters). Empty: not known.
  std::span<const Knot> knots;
};

// Why a verdict whose edm was below the target was not taken: the quadratic model failed
// at the length of its own step. Along a nearly flat valley that bends, a straight Newton
// step lands a hair inside the curved floor, where the Hessian curves along the valley
// hundreds of times more than the floor does, and its edm is far below the fall still left.
enum class Refuted : std::uint8_t {
  None,
  StepRises,  // the full Newton step raised the value by more than the edm
  Crawls,     // the edm on the Hessian past the full step fell less than tenfold
};

struct PolishOutcome {
  std::vector<double> x;
  double f = 0.0;
  std::vector<double> gradient;  // projected: 0 where the parameter is held at a bound
  double edm = 0.0;
  bool converged = false;
  // The Hessian at x, scaled to a unit diagonal, is not positive definite (edm is then the
  // one of the ridged system, and says nothing of the distance to a minimum).
  bool indefinite = false;
  std::uint64_t steps = 0;
  std::uint64_t n_fev = 0;
  std::uint64_t n_gev = 0;
  // The run ended with a full step past the verdict, kept on the Hessian at its end point.
  bool stepped_past_verdict = false;
  // The settings' stop_at check ended the run.
  bool stopped = false;
  // The run followed a direction along which the objective falls without end to where it
  // is flat within its rounding, and ended there.
  bool runs_off = false;
  // Not converged although edm is below the target: the verdict at x was refuted so.
  Refuted refuted = Refuted::None;
  // The Hessian held at the end, where it was formed at x (null else).
  std::shared_ptr<const HeldArrowHessian> hessian;
};

// Why a polished point is no minimum, for a run's message: "edm = 3.1e-4 above tolerance
// 1.0e-6", "Hessian not positive definite (edm = 9.8e-10 with a ridge)", or for a refuted
// verdict "edm = 8.1e-8 does not fall quadratically past the full Newton step" or "edm =
// 2.3e-7 but the full Newton step rises", and for a run that ended on the flat far end of
// a slope "edm = 1.2e-19 on the flat far end of a slope that falls without bound".
std::string stall_reason(const PolishOutcome& polished, double tol);

// Polishes (x, f) within the box. `scales` (one positive number per parameter) set the
// coordinates in which the Hessian is regularised when it is not positive definite and
// the tolerance of a bound. `g` is the gradient at x when the caller has it (empty: the
// polish takes it). Fails only when the gradient at x fails; a step that meets an error
// or a non-finite value is refused and shortened.
Result<PolishOutcome> newton_polish(const ObjectiveFunction& objective, std::vector<double> x, double f,
                                    std::vector<double> g, std::span<const Bound> bounds,
                                    std::span<const double> scales, const PolishSettings& settings);

// The Newton road of a model with a closed-form Hessian (a GLM): damped Newton steps from
// x0 (clamped into the box) with a backtracking line search, a fresh Hessian whenever the
// last step did not cut the edm tenfold, and the same verdict as every route: converged
// exactly when the edm over the parameters not held at a bound is below `tol`. At most
// max_iter steps (line-search trials included) and max_hessians Hessians; the message is
// "Solver converged" or "Newton stalled: edm = ..." (the caller then takes another road).
// `stop_at` (when given) is asked after each fresh Hessian; where it answers true the run
// ends there with the message kNewtonStopped.
inline constexpr const char* kNewtonStopped = "Newton stopped by its caller's check";
// Where a run begins at a point whose value, gradient and Hessian the caller holds (the
// end of another run): none of them is taken again. `hessian`, `settled_edm` and
// `face_first` as in PolishSettings.
struct NewtonStart {
  double f = 0.0;
  std::span<const double> gradient;
  std::span<const double> hessian;
  bool hessian_at_start = true;
  double settled_edm = 0.0;
  bool face_first = false;
};
Result<OptimizationResult> newton_minimize(const ObjectiveFunction& objective, std::span<const double> x0,
                                           std::span<const Bound> bounds, std::span<const double> scales,
                                           double tol, std::uint64_t max_iter, std::uint64_t max_hessians,
                                           const HessianCheck* stop_at = nullptr,
                                           const NewtonStart* start = nullptr);

}  // namespace kr::optimize
