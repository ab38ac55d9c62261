#include "models/pk/ode_systems.hpp"

#include <algorithm>
#include <cmath>

namespace kr::models::pk {

void ParameterizedTransitOde::rhs(double, std::span<const double> y, std::span<double> dydt) const {
  const std::size_t n = static_cast<std::size_t>(n_transit_);
  double input = 0.0;
  if (n > 0) {
    dydt[0] = -ktr_ * y[0];
    for (std::size_t i = 1; i < n; ++i) dydt[i] = ktr_ * (y[i - 1] - y[i]);
    input = ktr_ * y[n - 1];
  }
  const double ac = y[n];
  double dac = input - (cl_ / v1_) * ac;
  if (n_cpt_ == 2) {
    const double ap = y[n + 1];
    dac += -(q_ / v1_) * ac + (q_ / v2_) * ap;
    dydt[n + 1] = (q_ / v1_) * ac - (q_ / v2_) * ap;
  }
  dydt[n] = dac;
}

void MichaelisMentenPkOde::rhs(double, std::span<const double> y, std::span<double> dydt) const {
  const double c1 = std::fmax(y[0], 0.0) / v1_;
  double d1 = -vmax_ * c1 / (km_ + c1);
  if (n_cpt_ == 2) {
    const double flow = q_ * (c1 - std::fmax(y[1], 0.0) / v2_);
    d1 -= flow;
    dydt[1] = flow;
  }
  dydt[0] = d1;
}

void TmddOde::rhs(double, std::span<const double> y, std::span<double> dydt) const {
  const double c = std::fmax(y[0], 0.0);
  const double r = std::fmax(y[1], 0.0);
  const double rc = std::fmax(y[2], 0.0);
  const double b = kon_ * c * r;
  const double u = koff_ * rc;
  dydt[0] = u - b - kel_ * c;
  dydt[1] = ksyn_ - kdeg_ * r - b + u;
  dydt[2] = b - u - kint_ * rc;
}

void InfusionWrapper::rhs(double t, std::span<const double> y, std::span<double> dydt) const {
  inner_.rhs(t, y, dydt);
  const std::size_t m = std::min(rates_.size(), dydt.size());
  for (std::size_t i = 0; i < m; ++i) dydt[i] += rates_[i];
}

}  // namespace kr::models::pk
