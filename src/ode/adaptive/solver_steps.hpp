#pragma once
// Pieces shared by the adaptive solvers: entry checks, the automatic initial step and the
// step-budget message.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "ode/fixed/ode_solution.hpp"
#include "ode/adaptive/ode_system.hpp"

namespace kr::ode::adaptive::detail {

// The start of a solve after the entry checks (options, start-state length, finite and
// ordered times, finite start state, then a budget that h_max makes impossible: more steps
// than max_steps, or more recorded values than the fixed-step solvers' limit): `done` with the one point (t0, y0) for a zero-length
// span; else the solution holding the start point when dense output is asked for.
// The checks of begin before the budget, in its order: options, start-state length, finite
// and ordered times, finite start state.
kr::Result<void> check_start(std::string_view solver, const OdeSystem& system, std::span<const double> y0, double t0,
                             double t1, const OdeOptions& options);
// Finite t0 and t1, then t0 <= t1.
kr::Result<void> check_times(std::string_view solver, double t0, double t1);
// A budget that h_max makes impossible on [t0, t1]: more steps than max_steps, or (with
// dense output) more recorded values than the fixed-step solvers' limit.
kr::Result<void> check_budget(std::string_view solver, const OdeOptions& options, std::uint64_t n, double t0,
                              double t1);

struct Start {
  ode::fixed::OdeSolution solution;
  bool done = false;
};
kr::Result<Start> begin(std::string_view solver, const OdeSystem& system, std::span<const double> y0, double t0,
                        double t1, const OdeOptions& options);

// The end of a solve after the attempts: the max_steps error when t has not reached t1
// (up to rounding of the summed steps); otherwise the solution, holding only (t, y) without dense output.
kr::Result<ode::fixed::OdeSolution> finish(std::string_view solver, const OdeOptions& options, double t, double t1,
                                    std::span<const double> y, ode::fixed::OdeSolution solution);

// t has reached t1 up to a few units of rounding of the summed steps.
bool reached(double t, double t1);

// The numerical failures (Computation errors; a budget that the inputs make impossible, or an
// input, is a Validation error).
// "<solver>: step size fell below h_min=<h_min> at t=<t> before reaching t1=<t1> (rtol=..,
// atol=..)": a step that failed at the smallest allowed size ends the solve.
kr::Error step_below_h_min(std::string_view solver, const OdeOptions& options, double t, double t1);

// "<solver>: step size <h> does not advance t=<t> before reaching t1=<t1> (rtol=.., atol=..): the
// step collapsed; ...": t + h == t, the step cut below the spacing of the doubles near t.
kr::Error step_below_spacing(std::string_view solver, const OdeOptions& options, double h, double t, double t1);

// h0 when positive, else min(h_max, max(h_min, 0.001 * span)); then cut to the span.
double initial_step(const OdeOptions& options, double span);

// "<solver>: exceeded max_steps=<n> at t=<t> before reaching t1=<t1>": a Computation error, the
// steps the solve took on valid inputs (a budget known too small from the inputs is check_budget's).
kr::Error exceeded_max_steps(std::string_view solver, std::uint64_t max_steps, double t, double t1);

// Root mean square of the scaled components; the mean is 0 for an empty state.
inline double mean_or_zero(double sum, std::size_t n) { return n == 0 ? 0.0 : sum / static_cast<double>(n); }

}  // namespace kr::ode::adaptive::detail
