/*
 * Brackets an adaptive solve: begin runs the entry checks and records the start point where
 * needed, the caller's loop takes the steps, and finish decides whether the end was reached and
 * returns the record. Bad inputs come back as validation errors before a step is taken; a spent
 * budget or a collapsed step is a computation error that names the solver and the time reached.
 * Nothing is kept between calls, so the solution travels from begin through the caller to finish.
 */
#include "ode/adaptive/solver_steps.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "ode/fixed/step_budget.hpp"
#include "platform/number_text.hpp"

namespace kr::ode::adaptive::detail {

// An empty atol_each means the scalar atol applies, so only a non-empty one has to match ndim().
kr::Result<void> check_start(std::string_view solver, const OdeSystem& system, std::span<const double> y0, double t0,
                             double t1, const OdeOptions& options) {
  if (auto ok = options.validate(); !ok) return kr::core::fail(ok.error());
  const std::uint64_t n = system.ndim();
  const std::string name(solver);
  if (y0.size() != n) {
    return kr::core::fail(kr::Error::validation(name + ": y0.len()=" + std::to_string(y0.size()) +
                                                " != ndim()=" + std::to_string(n)));
  }
  if (!options.atol_each.empty() && options.atol_each.size() != n) {
    return kr::core::fail(kr::Error::validation(name + ": atol.len()=" + std::to_string(options.atol_each.size()) +
                                                " != ndim()=" + std::to_string(n)));
  }
  if (auto ok = check_times(solver, t0, t1); !ok) return ok;
  for (const double v : y0) {
    if (!std::isfinite(v)) return kr::core::fail(kr::Error::validation(name + ": y0 must be finite"));
  }
  return {};
}

kr::Result<void> check_times(std::string_view solver, double t0, double t1) {
  // Finiteness comes first because t0 > t1 is false for a NaN, which would otherwise pass the
  // order test.
  if (!std::isfinite(t0) || !std::isfinite(t1)) {
    return kr::core::fail(kr::Error::validation(std::string(solver) + ": t0/t1 must be finite"));
  }
  if (t0 > t1) return kr::core::fail(kr::Error::validation(std::string(solver) + ": requires t1 >= t0"));
  return {};
}

kr::Result<void> check_budget(std::string_view solver, const OdeOptions& options, std::uint64_t n, double t0,
                              double t1) {
  const std::string name(solver);
  const double span = t1 - t0;
  // Without a finite h_max there is no lower bound on the number of steps, so nothing can be
  // refused in advance.
  if (span > 0.0 && std::isfinite(options.h_max) && options.h_max > 0.0) {
    // Steps no longer than h_max: a budget or a record that cannot hold them is refused now.
    const double needed = std::ceil(span / options.h_max);
    if (needed > static_cast<double>(options.max_steps)) {
      return kr::core::fail(kr::Error::validation(
          name + ": max_steps=" + std::to_string(options.max_steps) + " cannot reach t1=" +
          kr::platform::sci_float(t1, 6) + " with steps of at most h_max=" + kr::platform::sci_float(options.h_max) +
          " (at least " + kr::platform::sci_float(needed) + " steps)"));
    }
    // One record more than steps, for the start point, each holding the time and n components: a
    // span of 10 with h_max 0.25 and n = 3 gives 40 steps and 41 * 4 = 164 values.
    const double values = (needed + 1.0) * (static_cast<double>(n) + 1.0);
    if (options.dense_output && values > ode::fixed::kMaxRecordedValues) {
      return kr::core::fail(kr::Error::validation(
          name + ": (t1 - t0)/h_max=" + kr::platform::sci_float(needed) + " steps would record " +
          kr::platform::sci_float(values) + " values, more than the limit of " +
          kr::platform::sci_float(ode::fixed::kMaxRecordedValues) + "; use a larger h_max or dense_output=False"));
    }
  }
  return {};
}

kr::Result<Start> begin(std::string_view solver, const OdeSystem& system, std::span<const double> y0, double t0,
                        double t1, const OdeOptions& options) {
  if (auto ok = check_start(solver, system, y0, t0, t1, options); !ok) return kr::core::fail(ok.error());
  if (auto ok = check_budget(solver, options, system.ndim(), t0, t1); !ok) return kr::core::fail(ok.error());
  const double span = t1 - t0;
  Start start;
  start.done = span == 0.0;
  // A zero span gets its point here whatever the output mode, so that solution is complete;
  // passing it to finish without dense output would record the point twice.
  if (start.done || options.dense_output) start.solution.push(t0, y0);
  return start;
}

kr::Result<ode::fixed::OdeSolution> finish(std::string_view solver, const OdeOptions& options, double t, double t1,
                                    std::span<const double> y, ode::fixed::OdeSolution solution) {
  if (!reached(t, t1)) return kr::core::fail(exceeded_max_steps(solver, options.max_steps, t, t1));
  // t is recorded as summed, so the last time may differ from t1 by the rounding that reached
  // allows.
  if (!options.dense_output) solution.push(t, y);
  return solution;
}

bool reached(double t, double t1) {
  // The allowance is relative to t1: about 8.9e-16 at t1 = 1 and none at t1 = 0. A NaN t counts as
  // not reached.
  return t >= t1 || t1 - t <= 4.0 * std::numeric_limits<double>::epsilon() * std::abs(t1);
}

double initial_step(const OdeOptions& options, double span) {
  // For a span of 10 with h0 = 0, h_min = 1e-6 and h_max = 1 this gives 0.01; a positive h0
  // bypasses h_min and h_max and is limited here just by the span.
  double h = options.h0 > 0.0 ? options.h0 : std::fmin(options.h_max, std::fmax(options.h_min, 0.001 * span));
  return std::fmin(h, span);
}

kr::Error exceeded_max_steps(std::string_view solver, std::uint64_t max_steps, double t, double t1) {
  return kr::Error::computation(std::string(solver) + ": exceeded max_steps=" + std::to_string(max_steps) +
                               " at t=" + kr::platform::sci_float(t, 6) +
                               " before reaching t1=" + kr::platform::sci_float(t1, 6));
}

namespace {
// " (rtol=<rtol>, atol=<atol>)", the tolerances a failed step was held to.
std::string tolerances(const OdeOptions& options) {
  std::string atol;
  if (options.atol_each.empty()) {
    atol = kr::platform::sci_float(options.atol);
  } else {
    // An empty text marks the first entry, which opens the bracket; two tolerances give [a, b].
    for (const double v : options.atol_each) atol += (atol.empty() ? "[" : ", ") + kr::platform::sci_float(v);
    atol += "]";
  }
  return " (rtol=" + kr::platform::sci_float(options.rtol) + ", atol=" + atol + ")";
}
}  // namespace

kr::Error step_below_spacing(std::string_view solver, const OdeOptions& options, double h, double t, double t1) {
  return kr::Error::computation(std::string(solver) + ": step size " + kr::platform::sci_float(h) +
                                " does not advance t=" + kr::platform::sci_float(t, 6) + " before reaching t1=" +
                                kr::platform::sci_float(t1, 6) + tolerances(options) +
                                ": the step collapsed; components far below atol may need a smaller atol");
}

kr::Error step_below_h_min(std::string_view solver, const OdeOptions& options, double t, double t1) {
  return kr::Error::computation(std::string(solver) + ": step size fell below h_min=" +
                                kr::platform::sci_float(options.h_min) + " at t=" + kr::platform::sci_float(t, 6) +
                                " before reaching t1=" + kr::platform::sci_float(t1, 6) + tolerances(options));
}

}  // namespace kr::ode::adaptive::detail
