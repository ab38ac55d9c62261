#pragma once
// Adaptive explicit Dormand-Prince 5(4) integration with first-same-as-last reuse.

#include <span>

#include "core/error.hpp"
#include "inference/ode/ode_solution.hpp"
#include "inference/ode_adaptive/ode_system.hpp"

namespace kr::inference::ode_adaptive {

kr::Result<ode::OdeSolution> rk45(const OdeSystem& system, std::span<const double> y0, double t0, double t1,
                                  const OdeOptions& options);

}  // namespace kr::inference::ode_adaptive
