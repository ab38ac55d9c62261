/*
 * Evaluates the time derivatives of the PK systems and their Jacobians, with row i the derivative
 * of dydt[i] and column j the state y[j]. Each Jacobian is worked out by hand from the rhs of the
 * same class, so a change to a rate term has to be made in both. The functions keep no state
 * between calls and ignore the time argument, apart from the wrapper, which hands it on.
 */
#include "models/pk/ode_systems.hpp"

#include <algorithm>
#include <cmath>

namespace kr::models::pk {

namespace {

using kr::ode::adaptive::RowMatrix;

// jac becomes n x n zeros.
void zero_rows(RowMatrix& jac, std::size_t n) {
  // The Jacobians below write only their nonzero entries, so values left from an earlier call
  // would survive without this fill.
  kr::ode::adaptive::reshape_rows(jac, n, n);
  for (auto& row : jac) std::fill(row.begin(), row.end(), 0.0);
}

// The slope of max(v, 0) from above: 1 at 0 and beyond, 0 below (and for NaN).
double from_above(double v) { return v >= 0.0 ? 1.0 : 0.0; }

}  // namespace

void ParameterizedTransitOde::rhs(double, std::span<const double> y, std::span<double> dydt) const {
  const std::size_t n = static_cast<std::size_t>(n_transit_);
  double input = 0.0;
  // Without a chain y[0] is the central amount and y[n - 1] would wrap around, so the whole block
  // has to be skipped.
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
    // Positive from central to peripheral; one value is taken from d1 and given to dydt[1], so the
    // exchange neither makes nor loses drug.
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
  // inner assigns dydt, so the rates can only be added after it has run.
  inner_.rhs(t, y, dydt);
  const std::size_t m = std::min(rates_.size(), dydt.size());
  for (std::size_t i = 0; i < m; ++i) dydt[i] += rates_[i];
}

void ParameterizedTransitOde::jacobian(double, std::span<const double>, RowMatrix& jac) const {
  const std::size_t n = static_cast<std::size_t>(n_transit_);
  zero_rows(jac, n + n_cpt_);
  for (std::size_t i = 0; i < n; ++i) {
    jac[i][i] = -ktr_;
    if (i > 0) jac[i][i - 1] = ktr_;
  }
  if (n > 0) jac[n][n - 1] = ktr_;
  jac[n][n] = -(cl_ / v1_);
  if (n_cpt_ == 2) {
    jac[n][n] += -(q_ / v1_);
    jac[n][n + 1] = q_ / v2_;
    jac[n + 1][n] = q_ / v1_;
    jac[n + 1][n + 1] = -(q_ / v2_);
  }
}

void MichaelisMentenPkOde::jacobian(double, std::span<const double> y, RowMatrix& jac) const {
  zero_rows(jac, n_cpt_);
  const double c1 = std::fmax(y[0], 0.0) / v1_;
  const double d1 = from_above(y[0]) / v1_;  // d c1 / d A1
  const double km_c = km_ + c1;
  // The slope of vmax c / (km + c) is vmax km / (km + c)^2. With vmax 10, km 2, v1 10 and A1 20,
  // c1 is 2 and the entry is -10 * 2 / 16 / 10 = -0.125.
  jac[0][0] = -vmax_ * km_ / (km_c * km_c) * d1;
  if (n_cpt_ == 2) {
    const double d2 = from_above(y[1]) / v2_;
    jac[0][0] -= q_ * d1;
    jac[0][1] = q_ * d2;
    jac[1][0] = q_ * d1;
    jac[1][1] = -q_ * d2;
  }
}

void TmddOde::jacobian(double, std::span<const double> y, RowMatrix& jac) const {
  zero_rows(jac, 3);
  const double c = std::fmax(y[0], 0.0);
  const double r = std::fmax(y[1], 0.0);
  const double ic = from_above(y[0]), ir = from_above(y[1]), irc = from_above(y[2]);
  // Product rule on b = kon c r: each slope keeps the other factor clamped, and a state below 0
  // has slope 0.
  const double db_dc = kon_ * r * ic, db_dr = kon_ * c * ir, du_drc = koff_ * irc;
  jac[0][0] = -db_dc - kel_ * ic;
  jac[0][1] = -db_dr;
  jac[0][2] = du_drc;
  jac[1][0] = -db_dc;
  jac[1][1] = -kdeg_ * ir - db_dr;
  jac[1][2] = du_drc;
  jac[2][0] = db_dc;
  jac[2][1] = db_dr;
  jac[2][2] = -du_drc - kint_ * irc;
}

}  // namespace kr::models::pk
