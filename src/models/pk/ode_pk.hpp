#pragma once
// Runs a PK ODE system through a dosing history: bolus and oral doses are jumps of the
// state (an oral dose scaled by its bioavailability), an infusion adds amount / duration
// to its compartment from its time to time + duration. The system is integrated with the
// chosen adaptive solver from a zero state at time 0 through the dose, infusion-stop and
// observation times; at one time the order is: integrate up to it, apply the doses due,
// record the observations due. The integration starts afresh after every dose, infusion
// start or stop, and carries on (step size and method history kept, the steps cut to land
// on it) across a time where only observations fall. Dose and observation times must be
// finite; every observation time is a breakpoint, so each one is read from the state
// itself, never interpolated.
//
// The concentrations and states stay in the caller's order of observations; the summaries
// are taken in time order: `auc` is the trapezoidal sum over consecutive observation times
// (equal times add nothing), `cmax` the largest value and `tmax` the earliest time at which
// it occurs.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "models/pk/dosing.hpp"
#include "ode/adaptive/integrate.hpp"
#include "ode/adaptive/ode_system.hpp"

namespace kr::models::pk {

struct OdePkResult {
  std::vector<double> concentrations;       // obs_compartment at each observation, caller's order
  std::vector<std::vector<double>> states;  // the whole state at each observation
  std::vector<double> times;                // the observation times as given
  double auc = 0.0;
  double cmax = 0.0;
  double tmax = 0.0;
};

class OdePkSolver {
 public:
  using Method = kr::ode::adaptive::OdeSolverType;

  // h0 <= 0 asks the solvers for their automatic start step. Where the dose and observation
  // times lie far from unit size, h0 is taken in the times' own unit, a power of two near their
  // spread, and so are, where that unit is below 1, the solvers' smallest step (1e-14) and the
  // 1e-15 within which two times are one.
  // `atol_each`, when not empty, is one absolute tolerance per state (in place of atol).
  OdePkSolver(std::unique_ptr<kr::ode::adaptive::OdeSystem> system, double rtol, double atol,
              std::uint64_t max_steps, double h0, Method method, std::vector<double> atol_each = {})
      : system_(std::move(system)), rtol_(rtol), atol_(atol), max_steps_(max_steps), h0_(h0), method_(method),
        atol_each_(std::move(atol_each)) {}

  const kr::ode::adaptive::OdeSystem& system() const noexcept { return *system_; }

  // Validation errors "ode_pk: ..." for an empty history or observation list, a
  // compartment outside the state, a non-finite dose or observation time and an infusion
  // whose duration is not finite and > 0; tolerances are checked by the first integration,
  // whose errors pass through unchanged.
  kr::Result<OdePkResult> solve(std::span<const DosingEvent> doses, std::span<const double> obs_times,
                                std::uint64_t dose_compartment, std::uint64_t obs_compartment) const;

 private:
  std::unique_ptr<kr::ode::adaptive::OdeSystem> system_;
  double rtol_;
  double atol_;
  std::uint64_t max_steps_;
  double h0_;
  Method method_;
  std::vector<double> atol_each_;
};

// Gaussian negative log-likelihood of observed amounts with standard deviation sigma:
// 0.5 S / sigma^2 + N/2 ln(2 pi sigma^2), S the sum of squared residuals. Checks the two
// lengths, then sigma (finite and > 0), then solves.
kr::Result<double> ode_pk_nll(const OdePkSolver& solver, std::span<const DosingEvent> doses,
                              std::span<const double> obs_times, std::span<const double> obs_values, double sigma,
                              std::uint64_t dose_compartment, std::uint64_t obs_compartment);

}  // namespace kr::models::pk
