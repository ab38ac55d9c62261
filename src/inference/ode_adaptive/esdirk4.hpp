#pragma once
// Adaptive implicit integration for stiff systems: the two-stage, L-stable SDIRK method of
// order 2 (diagonal 1 - sqrt(2)/2) with simplified Newton iterations on one shared
// iteration matrix I - h*gamma*J, reused while h*gamma changes by at most 20 %.

#include <span>

#include "core/error.hpp"
#include "inference/ode/ode_solution.hpp"
#include "inference/ode_adaptive/ode_system.hpp"

namespace kr::inference::ode_adaptive {

kr::Result<ode::OdeSolution> esdirk4(const OdeSystem& system, std::span<const double> y0, double t0, double t1,
                                     const OdeOptions& options);

}  // namespace kr::inference::ode_adaptive
