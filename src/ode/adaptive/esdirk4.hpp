#pragma once
// Adaptive implicit integration for stiff systems: the five-stage, L-stable SDIRK method of
// order 4 with an embedded third-order solution (diagonal 1/4), simplified Newton iterations
// on one shared iteration matrix I - h*gamma*J, reused while h*gamma changes by at most 20 %,
// and the local error estimate filtered through that matrix.

#include <span>

#include "core/error.hpp"
#include "ode/fixed/ode_solution.hpp"
#include "ode/adaptive/ode_system.hpp"

namespace kr::ode::adaptive {

kr::Result<ode::fixed::OdeSolution> esdirk4(const OdeSystem& system, std::span<const double> y0, double t0, double t1,
                                     const OdeOptions& options);

}  // namespace kr::ode::adaptive
