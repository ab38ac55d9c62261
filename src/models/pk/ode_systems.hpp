#pragma once
// Nonlinear PK right-hand sides for the ODE PK solver: a transit-absorption chain feeding a
// one- or two-compartment disposition, saturable (Michaelis-Menten) elimination, target-
// mediated drug disposition, and the wrapper that adds constant infusion rates to any of
// them. States are amounts. Each system gives its Jacobian in closed form (a state counted
// as max(., 0) contributes its slope from above: at 0 and beyond, none below), where central
// differences would cost two right-hand sides per state.

#include <cstdint>
#include <span>

#include "ode/adaptive/ode_system.hpp"

namespace kr::models::pk {

using kr::ode::adaptive::OdeSystem;

// States: the n_transit transit amounts, the central amount, then (two compartments) the
// peripheral amount. dT0 = -ktr T0, dTi = ktr (T(i-1) - Ti); the central compartment
// receives ktr T(n_transit - 1) (nothing without a chain). Amounts are not clamped.
class ParameterizedTransitOde final : public OdeSystem {
 public:
  ParameterizedTransitOde(std::uint64_t n_transit, std::uint32_t n_cpt, double ktr, double cl, double v1, double q,
                          double v2)
      : n_transit_(n_transit), n_cpt_(n_cpt), ktr_(ktr), cl_(cl), v1_(v1), q_(q), v2_(v2) {}
  std::uint64_t ndim() const override { return n_transit_ + n_cpt_; }
  void rhs(double t, std::span<const double> y, std::span<double> dydt) const override;
  void jacobian(double t, std::span<const double> y, kr::ode::adaptive::RowMatrix& jac) const override;

 private:
  std::uint64_t n_transit_;
  std::uint32_t n_cpt_;  // 1 or 2
  double ktr_, cl_, v1_, q_, v2_;
};

// With C1 = max(A1, 0) / v1: dA1 = -vmax C1 / (km + C1) - q (C1 - max(A2, 0) / v2) and
// dA2 = q (C1 - max(A2, 0) / v2); the q terms only with two compartments.
class MichaelisMentenPkOde final : public OdeSystem {
 public:
  MichaelisMentenPkOde(std::uint32_t n_cpt, double vmax, double km, double v1, double q, double v2)
      : n_cpt_(n_cpt), vmax_(vmax), km_(km), v1_(v1), q_(q), v2_(v2) {}
  std::uint64_t ndim() const override { return n_cpt_; }
  void rhs(double t, std::span<const double> y, std::span<double> dydt) const override;
  void jacobian(double t, std::span<const double> y, kr::ode::adaptive::RowMatrix& jac) const override;

 private:
  std::uint32_t n_cpt_;  // 1 or 2
  double vmax_, km_, v1_, q_, v2_;
};

// States C (free drug), R (free target), RC (complex), each counted as max(., 0) in every
// rate term; with b = kon C R and u = koff RC: dC = u - b - kel C, dR = ksyn - kdeg R - b + u,
// dRC = b - u - kint RC. v is kept for the caller and does not enter the equations.
class TmddOde final : public OdeSystem {
 public:
  TmddOde(double kon, double koff, double kel, double ksyn, double kdeg, double kint, double v)
      : kon_(kon), koff_(koff), kel_(kel), ksyn_(ksyn), kdeg_(kdeg), kint_(kint), v_(v) {}
  std::uint64_t ndim() const override { return 3; }
  void rhs(double t, std::span<const double> y, std::span<double> dydt) const override;
  void jacobian(double t, std::span<const double> y, kr::ode::adaptive::RowMatrix& jac) const override;
  double v() const noexcept { return v_; }

 private:
  double kon_, koff_, kel_, ksyn_, kdeg_, kint_, v_;
};

// inner's derivatives plus one constant rate per state; rates beyond the state dimension
// are ignored, states beyond the rates get nothing; the Jacobian is inner's. Borrows both
// for one integration.
class InfusionWrapper final : public OdeSystem {
 public:
  InfusionWrapper(const OdeSystem& inner, std::span<const double> rates) : inner_(inner), rates_(rates) {}
  std::uint64_t ndim() const override { return inner_.ndim(); }
  void rhs(double t, std::span<const double> y, std::span<double> dydt) const override;
  void jacobian(double t, std::span<const double> y, kr::ode::adaptive::RowMatrix& jac) const override {
    inner_.jacobian(t, y, jac);
  }

 private:
  const OdeSystem& inner_;
  std::span<const double> rates_;
};

}  // namespace kr::models::pk
