#pragma once
// Fixed-step RK4 for the linear delay system dy/dt = A y(t) + B y(t - tau) with a constant
// pre-history, by the method of steps (dt <= tau); delayed states between records are
// interpolated linearly.

#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "core/error.hpp"
#include "ode/fixed/ode_solution.hpp"

namespace kr::ode::dde {

kr::Result<ode::fixed::OdeSolution> rk4_linear_dde(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b,
                                            std::span<const double> y0, std::span<const double> y_history,
                                            double t0, double t1, double tau, double dt, std::uint64_t max_steps);

// The delayed state at q: the pre-history up to and including t0, the first or last record
// outside the recorded range, else linear interpolation between the bracketing records.
std::vector<double> interp_history(double q, std::span<const double> times,
                                   const std::vector<std::vector<double>>& states, double t0,
                                   std::span<const double> history);

// out[i] = sum_j m(i, j) x[j], summed in increasing j.
void matvec(const Eigen::MatrixXd& m, std::span<const double> x, std::span<double> out);

}  // namespace kr::ode::dde
