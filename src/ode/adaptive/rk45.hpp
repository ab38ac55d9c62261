#pragma once
// Adaptive explicit Dormand-Prince 5(4) integration with first-same-as-last reuse.

#include <span>

#include "core/error.hpp"
#include "ode/fixed/ode_solution.hpp"
#include "ode/adaptive/ode_system.hpp"

namespace kr::ode::adaptive {

kr::Result<ode::fixed::OdeSolution> rk45(const OdeSystem& system, std::span<const double> y0, double t0, double t1,
                                  const OdeOptions& options);

}  // namespace kr::ode::adaptive
