#pragma once
// One entry over the three adaptive solvers for callers that choose the method at run time.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "ode/adaptive/integrator.hpp"
#include "ode/adaptive/ode_system.hpp"
#include "ode/fixed/ode_solution.hpp"

namespace kr::ode::adaptive {

enum class OdeSolverType : std::uint8_t { Rk45 = 0, Esdirk4 = 1, Lsoda = 2 };

// rk45, esdirk4 or lsoda on `system`; their errors pass through unchanged.
kr::Result<ode::fixed::OdeSolution> integrate_dyn(OdeSolverType method, const OdeSystem& system,
                                                  std::span<const double> y0, double t0, double t1,
                                                  const OdeOptions& options);

// The integrator of rk45, esdirk4 or lsoda, for runs that stop at many times.
std::unique_ptr<Integrator> make_integrator(OdeSolverType method, const OdeOptions& options);

// A one-call solve on `integrator` (which must be of the solver named): the solver's entry
// checks, one restart at (t0, y0) and one advance to t1; the start point and every accepted
// step with dense output, else the end point only.
kr::Result<ode::fixed::OdeSolution> solve_once(Integrator& integrator, std::string_view solver,
                                               const OdeSystem& system, std::span<const double> y0, double t0,
                                               double t1, const OdeOptions& options);

}  // namespace kr::ode::adaptive
