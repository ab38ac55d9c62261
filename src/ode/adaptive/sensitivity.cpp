/*
 * Computes how an ODE solution changes with its parameters by integrating state and sensitivities
 * as one larger system. The solve function checks the inputs, estimates the memory, builds the
 * extended start vector and tolerances, and hands the augmented system to the chosen solver.
 * During the solve, the augmented right-hand side calls the parametric system for the slope and
 * both Jacobians. Afterwards each recorded flat vector is split back into a state and a
 * sensitivity matrix.
 */
#include "ode/adaptive/sensitivity.hpp"

#include <cmath>
#include <string>

#include "platform/memory.hpp"
#include "platform/number_text.hpp"

namespace kr::ode::adaptive {

void AugmentedSensitivitySystem::rhs(double t, std::span<const double> z, std::span<double> dz) const {
  const auto n = static_cast<std::size_t>(n_);
  const auto p = static_cast<std::size_t>(p_);
  const auto y = z.first(n);
  system_.rhs_param(t, y, params_, dz.first(n));
  // Fresh zero matrices on each call let a system write just its nonzero derivatives; reused ones
  // would carry over values from the previous evaluation.
  RowMatrix jy(n, std::vector<double>(n, 0.0));
  RowMatrix jp(n, std::vector<double>(p, 0.0));
  system_.jac_y(t, y, params_, jy);
  system_.jac_params(t, y, params_, jp);
  for (std::size_t k = 0; k < p; ++k) {
    // With n = 2, parameter k = 1 has its column at entries 4 and 5, after the state (0, 1) and
    // the first column (2, 3).
    const std::size_t col = n + k * n;
    for (std::size_t i = 0; i < n; ++i) {
      // Starts from the direct effect of the parameter and adds row i of df/dy times the
      // sensitivity column.
      double v = jp[i][k];
      for (std::size_t j = 0; j < n; ++j) v += jy[i][j] * z[col + j];
      dz[col + i] = v;
    }
  }
}

kr::Result<OdeSensitivitySolution> forward_sensitivity_solve(const ParamOdeSystem& system,
                                                             std::span<const double> params,
                                                             std::span<const double> y0, double t0, double t1,
                                                             const OdeOptions& options, OdeSolverType solver) {
  if (params.size() != system.nparams()) {
    return kr::core::fail(kr::Error::validation("forward_sensitivity_solve: params.len()=" +
                                                std::to_string(params.size()) +
                                                " != nparams()=" + std::to_string(system.nparams())));
  }
  if (y0.size() != system.ndim()) {
    return kr::core::fail(kr::Error::validation("forward_sensitivity_solve: y0.len()=" + std::to_string(y0.size()) +
                                                " != ndim()=" + std::to_string(system.ndim())));
  }
  // Checked before the copy below, which reads one tolerance per state.
  if (!options.atol_each.empty() && options.atol_each.size() != y0.size()) {
    return kr::core::fail(kr::Error::validation("forward_sensitivity_solve: atol.len()=" +
                                                std::to_string(options.atol_each.size()) +
                                                " != ndim()=" + std::to_string(y0.size())));
  }
  for (const double v : params) {
    if (!std::isfinite(v)) return kr::core::fail(kr::Error::validation("forward_sensitivity_solve: params must be finite"));
  }
  const std::size_t n = y0.size();
  const std::size_t p = params.size();
  // Every evaluation of the augmented system forms the n×n and n×p Jacobians; the implicit
  // solvers add two dense square matrices (the Jacobian and the iteration matrix) over the
  // whole augmented state of n (p + 1) values. Refused by size before the allocator meets
  // them (2 states and 20000 parameters would ask for 25.6 GB).
  const double nd = static_cast<double>(n);
  // Computed in double so that huge sizes cannot wrap around and slip under the limit.
  const double m = nd * (static_cast<double>(p) + 1.0);
  // Rk45 needs no square matrices: 2 states and 20000 parameters then count as 2 * 40002 values,
  // or 640032 bytes.
  const double need = (nd * m + (solver != OdeSolverType::Rk45 ? 2.0 * m * m : 0.0)) * static_cast<double>(sizeof(double));
  if (need > static_cast<double>(kr::platform::available_memory_bytes())) {
    return kr::core::fail(kr::Error::validation(
        "forward_sensitivity_solve: y0 of " + std::to_string(n) + " states with params of " + std::to_string(p) +
        " give " + kr::platform::plain_float(m) + " states with their sensitivities, whose dense matrices need " +
        kr::platform::plain_float(need) + " bytes, more than the memory available"));
  }
  // Sensitivities start at zero because y0 is taken as independent of the parameters.
  std::vector<double> z0(n * (p + 1), 0.0);
  for (std::size_t i = 0; i < n; ++i) z0[i] = y0[i];

  // Tolerances per state hold for the state's sensitivities too.
  OdeOptions augmented_options = options;
  if (!options.atol_each.empty()) {
    // resize keeps the first n tolerances for the state, so copying starts at k = 1. With one
    // parameter, {1e-6, 1e-8} becomes {1e-6, 1e-8, 1e-6, 1e-8}. The scalar atol needs no update,
    // since the copies add no new values.
    augmented_options.atol_each.resize(n * (p + 1));
    for (std::size_t k = 1; k <= p; ++k) {
      for (std::size_t i = 0; i < n; ++i) augmented_options.atol_each[k * n + i] = options.atol_each[i];
    }
  }
  // Holds a reference to the system and a view of params, so both must stay alive through the
  // solve.
  const AugmentedSensitivitySystem augmented(system, params);
  kr::Result<ode::fixed::OdeSolution> solved = integrate_dyn(solver, augmented, z0, t0, t1, augmented_options);
  if (!solved) return kr::core::fail(solved.error());

  OdeSensitivitySolution out;
  out.t = std::move(solved->t);
  out.y.reserve(out.t.size());
  out.sens.reserve(out.t.size());
  for (const auto& z : solved->y) {
    out.y.emplace_back(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(n));
    RowMatrix s(n, std::vector<double>(p, 0.0));
    for (std::size_t k = 0; k < p; ++k) {
      // Turns the parameter-major layout into rows by state: with n = 2, z[4] goes to s[0][1].
      for (std::size_t i = 0; i < n; ++i) s[i][k] = z[n + k * n + i];
    }
    out.sens.push_back(std::move(s));
  }
  return out;
}

}  // namespace kr::ode::adaptive
