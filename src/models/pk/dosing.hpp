#pragma once
// One subject's dosing history: doses at their own times by IV bolus, by first-order
// oral absorption with a bioavailability, or by zero-order infusion over a duration.
// from_events checks and orders the history once; the prediction operations give the
// central concentration at any time by superposition of the single-dose responses of a
// linear one-, two- or three-compartment model (dt = t - dose time; a dose at t counts,
// a later dose adds nothing). Predictions never fail and do not check the model
// parameters (positive and finite is the caller's duty).
//
// Parameter orders of the regimen routines: (cl, v1, v2, q[, ka]) and
// (cl, v1, v2, q2, v3, q3[, ka]) -- each peripheral volume before its clearance.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace kr::models::pk {

enum class DoseRouteKind : std::uint8_t { IvBolus = 0, Oral = 1, Infusion = 2 };

// `value` is the bioavailability of an Oral dose, the duration of an Infusion.
struct DoseRoute {
  DoseRouteKind kind = DoseRouteKind::IvBolus;
  double value = 0.0;

  static DoseRoute iv_bolus() { return {DoseRouteKind::IvBolus, 0.0}; }
  static DoseRoute oral(double bioavailability) { return {DoseRouteKind::Oral, bioavailability}; }
  static DoseRoute infusion(double duration) { return {DoseRouteKind::Infusion, duration}; }
};

struct DosingEvent {
  double time = 0.0;
  double amount = 0.0;
  DoseRoute route;
};

// Roots of x^3 + a2 x^2 + a1 x + a0, largest first. With one real root x the result is
// (x, 0.99 x, 0.98 x), spread so that the regimen's partial fractions stay finite.
std::array<double, 3> solve_cubic_eigenvalues(double a2, double a1, double a0);

class DosingRegimen {
 public:
  // Refuses an empty list ("dosing regimen must have ≥1 event") and, per event i in the
  // given order, a time not finite or < 0, an amount not finite or <= 0, an oral
  // bioavailability outside (0, 1], an infusion duration not finite or <= 0. The events
  // are then sorted stably by time (-0.0 before +0.0, equal times in given order).
  static Result<DosingRegimen> from_events(std::vector<DosingEvent> events);

  const std::vector<DosingEvent>& events() const noexcept { return events_; }

  // One-compartment model (k = cl / v), all routes; one concentration per time.
  std::vector<double> predict_1cpt(std::span<const double> times, double cl, double v, double ka) const;
  // The same at one time, allocating nothing.
  double conc_1cpt(double cl, double v, double ka, double t) const;
  // Two-compartment model; the IV form ignores oral doses.
  double conc_2cpt_iv(double cl, double v1, double v2, double q, double t) const;
  double conc_2cpt_oral(double cl, double v1, double v2, double q, double ka, double t) const;
  // Three-compartment model; the IV form ignores oral doses.
  double conc_3cpt_iv(double cl, double v1, double v2, double q2, double v3, double q3, double t) const;
  double conc_3cpt_oral(double cl, double v1, double v2, double q2, double v3, double q3, double ka,
                        double t) const;

 private:
  std::vector<DosingEvent> events_;
};

}  // namespace kr::models::pk
