#pragma once
// Fixed-step classical RK4 for the linear system dy/dt = A y; every step is recorded and
// the last one is shortened to end on t1.

#include <cstdint>
#include <span>

#include <Eigen/Core>

#include "core/error.hpp"
#include "ode/fixed/ode_solution.hpp"

namespace kr::ode::fixed {

kr::Result<OdeSolution> rk4_linear(const Eigen::MatrixXd& a, std::span<const double> y0, double t0, double t1,
                                   double dt, std::uint64_t max_steps);

}  // namespace kr::ode::fixed
