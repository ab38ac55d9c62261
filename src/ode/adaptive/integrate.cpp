#include "ode/adaptive/integrate.hpp"

#include "ode/adaptive/esdirk4.hpp"
#include "ode/adaptive/lsoda.hpp"
#include "ode/adaptive/rk45.hpp"

namespace kr::ode::adaptive {

kr::Result<ode::fixed::OdeSolution> integrate_dyn(OdeSolverType method, const OdeSystem& system,
                                                  std::span<const double> y0, double t0, double t1,
                                                  const OdeOptions& options) {
  switch (method) {
    case OdeSolverType::Rk45: return rk45(system, y0, t0, t1, options);
    case OdeSolverType::Esdirk4: return esdirk4(system, y0, t0, t1, options);
    case OdeSolverType::Lsoda: break;
  }
  return lsoda(system, y0, t0, t1, options);
}

}  // namespace kr::ode::adaptive
