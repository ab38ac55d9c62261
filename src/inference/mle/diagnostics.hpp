#pragma once
// From the minimiser's result to the fields of a fit result: the optimiser diagnostics,
// the lean result of a minimum-only fit, and the completion of a full fit once the
// Hessian at the minimum is known.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/aliased.hpp"
#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "core/model.hpp"
#include "inference/mle/hessian.hpp"
#include "optimize/objective.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::inference::mle {

// Target of the fit log records.
inline constexpr std::string_view kLogTarget = "kr_inference::mle";
inline constexpr std::string_view kInversionFailedMessage = "Hessian inversion failed, using diagonal approximation";
inline constexpr std::string_view kInvalidDiagonalMessage = "Invalid covariance diagonal; omitting covariance matrix";

struct FitDiagnostics {
  std::string termination_reason;
  double final_grad_norm = 0.0;   // NaN when the minimiser gave no final gradient
  double initial_nll = 0.0;
  std::uint64_t n_active_bounds = 0;
  double edm = 0.0;
};

// Euclidean norm of the final gradient (squares summed in index order), NaN without one.
double final_grad_norm(const kr::optimize::OptimizationResult& result);

FitDiagnostics diagnostics_from_opt(const kr::optimize::OptimizationResult& result,
                                    const Bounds& bounds);

// What a model tells the driver about the ends of its parameter space: `guard` marks a
// parameter whose bounds are only numerical guards (a result on one is no optimum), and
// `zero_limit` one whose lower end is a legitimate limit (a log-scale variance running to
// zero), which the check below leaves alone there. Empty lists mean none.
struct ParameterEnds {
  std::vector<bool> guard;
  std::vector<bool> zero_limit;
};

// The parameters that sit on a guard bound: within 1e-9 max(1, |bound|) of it, or within
// 1e-3 of the width of a finite box.
std::vector<bool> on_guard_bounds(std::span<const double> x, const Bounds& bounds, const ParameterEnds& ends);

// The Hessian of the objective at the point a run reached, or none when it cannot be had.
using HessianAt = std::function<std::optional<DenseMatrix>()>;
// The same in the arrow shape of a large model's layout, where it has one.
using ArrowHessianAt = std::function<std::optional<kr::core::ArrowMatrix>()>;

// The check that an optimum exists where the run ended. A parameter on a guard bound, or
// a direction in which the objective still falls when the move along it is made once more
// (and does not rise, beyond a tenth of that fall, when made three times more), make the run not converged, with the
// message "no finite maximum: ..." naming the parameters that run off (`names` is asked
// for them only then). The directions tried: the whole move from `start`, when some
// parameter moved off towards an open side (or a guard) of its box; then, with
// `hessian_at` (models whose likelihood can separate), each parameter that moved and along
// which the objective is nearly flat, alone, and the nearly flat directions of the Hessian
// at the point in natural units, each with the length of the move along it; along these
// a run that ended where the fall is below rounding (flat ahead, rising clearly the whole
// way back) runs off too. Three evaluations of the objective per direction at most; one
// while it rises. A run that did not converge and whose edm is above 1 (a Newton step
// would still gain half a unit) is left with its own verdict: its move falls because it
// stopped short.
void check_finite_optimum(const kr::optimize::ObjectiveFunction& objective, std::span<const double> start,
                          const Bounds& bounds, std::span<const double> scales,
                          const std::function<std::vector<std::string>()>& names, const ParameterEnds& ends,
                          const HessianAt* hessian_at, kr::optimize::OptimizationResult& result,
                          const ArrowHessianAt* arrow_at = nullptr);

// A converged run whose parameter lies far beyond its natural scale (|x| above 1e3 units)
// can sit on a slope the gradient test cannot see: a variance flung to 7e14 by a first step
// from 1e-8, where the objective falls as 4 ln(sigma) does, has a gradient of 2e-13 and a
// curvature of -8e-30. Each such parameter is moved by 1e-3 of its value either way (kept in
// the box); a move that lowers the objective by more than max(tol, 1e-9 (|nll| + 1)) makes
// the run not converged, with the message "stopped on a slope: ...". Two evaluations per
// such parameter, none for a run that did not converge, nor for one whose closed-form
// Hessian at the end point (`hessian`, n x n row-major, when there is one) is positive
// definite over the parameters off their bounds: a strict minimum in that face.
void check_far_slopes(const kr::optimize::ObjectiveFunction& objective, const Bounds& bounds,
                      std::span<const double> scales, const std::function<std::vector<std::string>()>& names,
                      double tol, const std::vector<double>* hessian, kr::optimize::OptimizationResult& result);

// A FitResult of a minimum-only fit: zero uncertainties, no covariance, NaN diagnostics.
kr::FitResult fit_result_from_opt(kr::optimize::OptimizationResult&& result);

// Uncertainties and covariance from the Hessian: sqrt(C_ii) where the inverse has a
// finite positive diagonal entry, the diagonal fallback elsewhere; the covariance only
// when every entry passed. Logs one of the two warnings when it falls back.
struct Uncertainties {
  std::vector<double> values;
  std::optional<std::vector<double>> covariance;  // column after column
};
Uncertainties uncertainties_from_hessian(const DenseMatrix& hessian, std::size_t n);
// The same from H in the arrow shape: the diagonal of the inverse from the block
// factorisation; the inverse itself (n x n) only when `covariance` asks for it and it fits
// in memory (else the reason is logged at warning level and no covariance is given).
Uncertainties uncertainties_from_hessian(const kr::core::ArrowMatrix& hessian, bool covariance);

// Of two runs, `candidate` replaces `result` when `take` is set; either way the run kept
// carries the work of both and the value at the first start (`result`'s, where it has one).
void keep_run(kr::optimize::OptimizationResult& result, kr::optimize::OptimizationResult&& candidate, bool take);

// keep_run with the lower end point: `candidate` replaces `result` when its value is lower
// (the earlier run stands on a tie). True when it replaced it.
bool keep_lower(kr::optimize::OptimizationResult& result, kr::optimize::OptimizationResult&& candidate);

// Of two routes' results from the same start, the lower converged minimum (the first on
// a tie, or when neither converged); its counts cover both runs.
kr::optimize::OptimizationResult better_of_routes(kr::optimize::OptimizationResult&& first,
                                                  kr::optimize::OptimizationResult&& second);

// A full FitResult from the minimiser's result, the model's bounds and names and the
// Hessian at the best fit. `with_warnings` false leaves `warnings` empty (the binned fits
// on a scratch).
// Parameters marked in `on_guard` (on a guard bound) get a NaN uncertainty and covariance
// row and are held at their value for the others' covariance; so are the parameters on a
// declared bound when the Hessian of the rest is not positive definite (with a warning
// naming each, "Parameter '<name>': on its bound, held there for the covariance").
// `zero_limit` marks the parameters that may run to a limit the model declares (see
// ParameterEnds); one that the run took so far towards it that its curvature is nothing
// beside the others' is held the same way when the Hessian is not positive definite.
kr::FitResult complete_fit(kr::optimize::OptimizationResult&& result, const Bounds& bounds,
                           const DenseMatrix& hessian, std::span<const std::string> names,
                           bool with_warnings = true, const std::vector<bool>& on_guard = {},
                           const std::vector<bool>& zero_limit = {});
// The same from the Hessian in the arrow shape of the model's layout, with no n x n matrix
// unless `covariance` asks for the covariance matrix (the uncertainties are the diagonal
// of the inverse either way).
kr::FitResult complete_fit(kr::optimize::OptimizationResult&& result, const Bounds& bounds,
                           const kr::core::ArrowMatrix& hessian, std::span<const std::string> names,
                           bool with_warnings, const std::vector<bool>& on_guard, bool covariance,
                           const std::vector<bool>& zero_limit = {});

// Where `value` (the model's nll) is not finite at `start`, the error that names the
// parameters that make it so: those whose own start (`own`) alone makes the value finite
// again, else every one that differs from its own start. None where the value is finite.
// At most one evaluation per parameter, and only when the start's value is not finite.
std::optional<kr::Error> non_finite_start(std::span<const double> start, std::span<const double> own,
                                          const std::function<double(std::span<const double>)>& value,
                                          const std::function<std::vector<std::string>()>& names);

// The aliased coefficients of a full fit (held at 0 in it) reported as R reports them: NaN
// for the value, the uncertainty and the covariance's row and column, each one's note a
// warning.
void mark_aliased(kr::FitResult& fit, std::span<const kr::core::AliasedCoefficient> aliased);

}  // namespace kr::inference::mle
