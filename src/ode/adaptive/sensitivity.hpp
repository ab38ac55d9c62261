#pragma once
// Forward sensitivities of a parametric ODE dy/dt = f(t, y, params): the state and the
// n x p matrix S = dy/dparams are integrated together, dS/dt = J_y S + J_p, as one
// augmented system handed to an adaptive solver.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "ode/adaptive/integrate.hpp"
#include "ode/adaptive/ode_system.hpp"

namespace kr::ode::adaptive {

class ParamOdeSystem {
 public:
  virtual ~ParamOdeSystem() = default;
  virtual std::uint64_t ndim() const = 0;
  virtual std::uint64_t nparams() const = 0;
  // Writes f(t, y, params) into every entry of dydt. Cannot fail.
  virtual void rhs_param(double t, std::span<const double> y, std::span<const double> params,
                         std::span<double> dydt) const = 0;
  // jac arrives as n rows of n zeros; becomes df/dy.
  virtual void jac_y(double t, std::span<const double> y, std::span<const double> params, RowMatrix& jac) const = 0;
  // jac arrives as n rows of p zeros; becomes df/dparams.
  virtual void jac_params(double t, std::span<const double> y, std::span<const double> params,
                          RowMatrix& jac) const = 0;
};

// The state followed by the p sensitivity columns, parameter-major: entry n + k*n + i is
// dy_i/dparams_k. The Jacobian is the default central difference over all entries.
class AugmentedSensitivitySystem final : public OdeSystem {
 public:
  AugmentedSensitivitySystem(const ParamOdeSystem& system, std::span<const double> params)
      : system_(system), params_(params), n_(system.ndim()), p_(params.size()) {}
  std::uint64_t ndim() const override { return n_ * (p_ + 1); }
  void rhs(double t, std::span<const double> z, std::span<double> dz) const override;

 private:
  const ParamOdeSystem& system_;
  std::span<const double> params_;
  std::uint64_t n_;
  std::uint64_t p_;
};

struct OdeSensitivitySolution {
  std::vector<double> t;
  std::vector<std::vector<double>> y;
  std::vector<RowMatrix> sens;  // sens[m][i][k] = dy_i/dparams_k at t[m]
};

kr::Result<OdeSensitivitySolution> forward_sensitivity_solve(const ParamOdeSystem& system,
                                                             std::span<const double> params,
                                                             std::span<const double> y0, double t0, double t1,
                                                             const OdeOptions& options, OdeSolverType solver);

}  // namespace kr::ode::adaptive
