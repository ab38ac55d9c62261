/*
 * Turns a solver choice made at run time into a finished solve or a reusable integrator, and holds
 * the start and entry checks that integrators share. A one-call solve runs in a fixed order: entry
 * checks, restart, then a single advance. Restart stores the common state before the method's own
 * start hook reads it, and the first error ends the run and goes back to the caller.
 */
#include "ode/adaptive/integrate.hpp"

#include "ode/adaptive/esdirk4.hpp"
#include "ode/adaptive/integrator.hpp"
#include "ode/adaptive/lsoda.hpp"
#include "ode/adaptive/rk45.hpp"
#include "ode/adaptive/solver_steps.hpp"

namespace kr::ode::adaptive {

kr::Result<ode::fixed::OdeSolution> integrate_dyn(OdeSolverType method, const OdeSystem& system,
                                                  std::span<const double> y0, double t0, double t1,
                                                  const OdeOptions& options) {
  switch (method) {
    case OdeSolverType::Rk45: return rk45(system, y0, t0, t1, options);
    case OdeSolverType::Esdirk4: return esdirk4(system, y0, t0, t1, options);
    case OdeSolverType::Lsoda: break;
  }
  // Reached for Lsoda and also for a value outside the enum, so an unknown method still gets a
  // solver.
  return lsoda(system, y0, t0, t1, options);
}

std::unique_ptr<Integrator> make_integrator(OdeSolverType method, const OdeOptions& options) {
  switch (method) {
    case OdeSolverType::Rk45: return make_rk45_integrator(options);
    case OdeSolverType::Esdirk4: return make_esdirk4_integrator(options);
    case OdeSolverType::Lsoda: break;
  }
  return make_lsoda_integrator(options);
}

kr::Result<void> Integrator::restart(const OdeSystem& system, double t, std::span<const double> y) {
  // No end time is known yet, so t stands for both ends. A failed check returns before any member
  // changes.
  if (auto ok = detail::check_start(name(), system, y, t, t, options_); !ok) return ok;
  system_ = &system;
  n_ = y.size();
  t_ = t;
  y_.assign(y.begin(), y.end());
  // Runs last because the hook reads the members set above; lsoda evaluates the right-hand side at
  // t_ and y_ here.
  return on_restart();
}

kr::Result<void> Integrator::check_advance(double t1) const {
  if (auto ok = detail::check_times(name(), t_, t1); !ok) return ok;
  // With h_max 0.1 and max_steps 50, a span of 10 needs 100 steps and is refused before any work.
  return detail::check_budget(name(), options_, n_, t_, t1);
}

// One restart and one advance with the entry checks, texts and output of the one-call
// solvers: the start point and every accepted step with dense output, else the end point.
kr::Result<ode::fixed::OdeSolution> solve_once(Integrator& integrator, std::string_view solver,
                                               const OdeSystem& system, std::span<const double> y0, double t0,
                                               double t1, const OdeOptions& options) {
  auto start = detail::begin(solver, system, y0, t0, t1, options);
  if (!start) return kr::core::fail(start.error());
  // The integrator is left untouched on this path.
  if (start->done) return std::move(start->solution);
  ode::fixed::OdeSolution sol = std::move(start->solution);
  if (options.dense_output) integrator.record_into(&sol);
  if (auto ok = integrator.restart(system, t0, y0); !ok) return kr::core::fail(ok.error());
  if (auto ok = integrator.advance(t1); !ok) return kr::core::fail(ok.error());
  // With dense output the last accepted step is already in sol, so pushing here too would
  // duplicate the end point.
  if (!options.dense_output) sol.push(integrator.time(), integrator.state());
  return sol;
}

}  // namespace kr::ode::adaptive
