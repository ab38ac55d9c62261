#pragma once
// One entry over the three adaptive solvers for callers that choose the method at run time.

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "ode/adaptive/ode_system.hpp"
#include "ode/fixed/ode_solution.hpp"

namespace kr::ode::adaptive {

enum class OdeSolverType : std::uint8_t { Rk45 = 0, Esdirk4 = 1, Lsoda = 2 };

// rk45, esdirk4 or lsoda on `system`; their errors pass through unchanged.
kr::Result<ode::fixed::OdeSolution> integrate_dyn(OdeSolverType method, const OdeSystem& system,
                                                  std::span<const double> y0, double t0, double t1,
                                                  const OdeOptions& options);

}  // namespace kr::ode::adaptive
