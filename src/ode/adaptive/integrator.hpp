#pragma once
// An integration that stops at given times and carries on from them. The step size and
// whatever the method keeps between steps (the last slope, the iteration matrix and its
// factors, the multistep history) survive a stop, so a run through many stop times takes
// about the steps of one run to the last, each step that would cross a stop cut to land on
// it. `restart` begins afresh, as a jump of the state or a change of the right-hand side
// requires. The one-call solvers (rk45, esdirk4, lsoda) are one restart and one advance.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "ode/adaptive/ode_system.hpp"
#include "ode/fixed/ode_solution.hpp"

namespace kr::ode::adaptive {

class Integrator {
 public:
  explicit Integrator(const OdeOptions& options) : options_(options) {}
  virtual ~Integrator() = default;
  Integrator(const Integrator&) = delete;
  Integrator& operator=(const Integrator&) = delete;

  // The one-call solvers' entry checks with their texts (options, the state's length, a
  // finite time, a finite state), then a fresh start at (t, y) on `system`, which stays
  // borrowed until the next restart. Nothing of an earlier integration is kept.
  kr::Result<void> restart(const OdeSystem& system, double t, std::span<const double> y);

  // Integrates from time() to t1 (finite and >= time(); an h_max that needs more than
  // max_steps steps is refused first); max_steps bounds the attempts of this call. After
  // an error only restart may follow.
  virtual kr::Result<void> advance(double t1) = 0;

  double time() const noexcept { return t_; }
  std::span<const double> state() const noexcept { return y_; }
  // Appends every accepted step to `sink` (nullptr: none); the starting point is not appended.
  void record_into(ode::fixed::OdeSolution* sink) noexcept { sink_ = sink; }

 protected:
  virtual std::string_view name() const noexcept = 0;
  // The method's own start after the common checks; t_, y_, n_ and system_ are set.
  virtual kr::Result<void> on_restart() = 0;
  // The checks of advance: t1 finite and not before time(), and the h_max budget.
  kr::Result<void> check_advance(double t1) const;
  void record() {
    if (sink_ != nullptr) sink_->push(t_, y_);
  }

  const OdeOptions options_;
  const OdeSystem* system_ = nullptr;
  std::size_t n_ = 0;
  double t_ = 0.0;
  std::vector<double> y_;
  ode::fixed::OdeSolution* sink_ = nullptr;
};

// The integrators behind rk45, esdirk4 and lsoda; each holds its own work space.
std::unique_ptr<Integrator> make_rk45_integrator(const OdeOptions& options);
std::unique_ptr<Integrator> make_esdirk4_integrator(const OdeOptions& options);
std::unique_ptr<Integrator> make_lsoda_integrator(const OdeOptions& options);

}  // namespace kr::ode::adaptive
