#pragma once
// Stiffness-switching integration: the interval is cut into segments of a fixed nominal
// length, each integrated whole with rk45 or esdirk4; between segments the next method is
// chosen from the segment length times the Jacobian infinity norm. A failed explicit
// segment is redone implicitly.

#include <span>

#include "core/error.hpp"
#include "ode/fixed/ode_solution.hpp"
#include "ode/adaptive/ode_system.hpp"

namespace kr::ode::adaptive {

kr::Result<ode::fixed::OdeSolution> lsoda(const OdeSystem& system, std::span<const double> y0, double t0, double t1,
                                   const OdeOptions& options);

}  // namespace kr::ode::adaptive
