#pragma once
// L-BFGS (two-loop recursion) with the More-Thuente line search, run on a
// BoundedProblem. These are the iterations under LbfgsbOptimizer; callers outside
// the minimiser use LbfgsbOptimizer::minimize.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "optimize/bounded_problem.hpp"

namespace kr::optimize {

struct MoreThuenteSettings {
  double c1 = 1e-4;                         // sufficient decrease
  double c2 = 0.9;                          // curvature
  double step_min = 1.4901161193847656e-8;  // sqrt(machine epsilon)
  double step_max = std::numeric_limits<double>::infinity();
  double xtol = 1e-10;         // relative width of the interval of uncertainty
  double extrapolation = 4.0;  // growth of the trial step before a bracket
  double initial_step = 1.0;
  std::uint64_t max_evaluations = 20;  // trial points per search
  // Trial points refused by the objective (an error, or a non-finite cost or gradient
  // entry) are not counted above; a search gives up after this many of them.
  std::uint64_t max_refused = 64;
  // Give up at the first trial without decrease where the slope promises less over the
  // whole step than a few units of the value's rounding (shorter steps promise less
  // still), or where the value rose by more than the slopes allow but within the rounding
  // of a long sum: for runs whose end point is judged by a Newton check anyway, which
  // would otherwise spend the rest of the budget on steps that only rounding can tell
  // apart.
  bool stop_at_rounding = false;
};

// A point reached by the line search with its cost and (projected) gradient.
struct LinePoint {
  std::vector<double> x;
  double f = 0.0;
  std::vector<double> g;
};

// More-Thuente search from (x, f, g) along d. A trial point that the objective refuses
// (an error, or a non-finite cost or gradient entry) is a failed step: the search backs
// off halfway towards the best step so far and never again tries that step or one
// beyond it. Fails (with the failure text) when d is not a descent direction, and with
// the last refusal when no step of at least `step_min` was accepted before the trial
// step came below `step_min` or `max_refused` trials were refused; when a step was
// accepted, giving up returns the best step so far. A search that stops short of the
// strong Wolfe conditions (the evaluation budget, the smallest or largest step, rounding)
// returns its best step, never a last trial above it, and fails with "No decrease along
// the search direction" when no trial came below the start.
IterationResult<LinePoint> more_thuente_search(const BoundedProblem& problem, std::span<const double> x, double f,
                                               std::span<const double> g, std::span<const double> d,
                                               const MoreThuenteSettings& settings);

struct LbfgsSettings {
  std::size_t memory = 10;  // stored correction pairs
  double tol_grad = 1e-6;   // stop when ||g|| < tol_grad
  double tol_cost = 1e-7;   // stop when |previous cost - cost| < tol_cost
  std::uint64_t max_iter = 1000;
  double target_cost = -std::numeric_limits<double>::infinity();
  MoreThuenteSettings line_search;
  // A guess of the inverse Hessian, applied in place to a vector of the run's coordinates:
  // the two-loop recursion starts from it where it starts from the scaled identity
  // otherwise (null: the identity scaled by the last pair's curvature).
  const std::function<void(std::span<double>)>* inverse_hessian = nullptr;
  // The cost at x0 where the caller has taken it there (through the same problem's map to
  // the objective): the run starts from it and takes only the gradient.
  std::optional<double> start_cost;
};

inline constexpr const char* kSolverConverged = "Solver converged";
inline constexpr const char* kMaxItersReached = "Maximum number of iterations reached";
inline constexpr const char* kTargetCostReached = "Target cost value reached";

// The test that ended a run.
enum class LbfgsStop : std::uint8_t { GradientNorm, CostChange, MaxIterations, TargetCost, LineSearch };

struct LbfgsRun {
  // The iterate of lowest cost (a cost equal to the best one does not replace it;
  // an infinite cost replaces an infinite best of the same sign); absent when every
  // cost was NaN.
  std::optional<std::vector<double>> best_param;
  double best_cost = std::numeric_limits<double>::infinity();
  std::uint64_t iterations = 0;
  std::string termination;
  bool converged = false;
  LbfgsStop stop = LbfgsStop::MaxIterations;
  bool best_is_last = true;  // the best point is the last iterate (where the stop tests ran)
  std::optional<std::vector<double>> gradient;  // at the last iterate
};

// Runs L-BFGS from x0. The cost and gradient at x0 are taken first; their failure
// is the run's failure. A failing line search ends the run normally with
// "Line search terminated with: '{}'".
IterationResult<LbfgsRun> run_lbfgs(const BoundedProblem& problem, std::vector<double> x0,
                                    const LbfgsSettings& settings);

}  // namespace kr::optimize
