#pragma once
// Stiffness-switching integration in the manner of LSODA, on SUNDIALS CVODE: variable-order
// Adams steps (orders 1-12, fixed-point corrector) while the problem is not stiff, and
// variable-order BDF steps (orders 1-5, Newton corrector with a dense LU that is reused
// across steps, Jacobian from the system) on stiff stretches. Stiffness is read from the
// Adams steps themselves: a step held at the stability limit (step times the spectral
// radius along its local error estimate) or a failing corrector switches to BDF; a BDF
// step small against the Jacobian norm switches back. max_steps counts accepted steps; a
// step that fails at h_min ends the solve.

#include <span>

#include "core/error.hpp"
#include "ode/fixed/ode_solution.hpp"
#include "ode/adaptive/ode_system.hpp"

namespace kr::ode::adaptive {

kr::Result<ode::fixed::OdeSolution> lsoda(const OdeSystem& system, std::span<const double> y0, double t0, double t1,
                                   const OdeOptions& options);

}  // namespace kr::ode::adaptive
