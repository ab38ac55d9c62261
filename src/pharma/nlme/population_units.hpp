#pragma once
// The units of a population fit's data, where they lie far from unit size: doses in ng
// against concentrations in mg/L put the volumes and clearances 1e6 or 1e100 from 1, times in
// seconds or in 1e-100 hours move the rates and clearances, and concentrations in 1e-100 g/L
// sit below the predictions' floor. Fits from there stopped short without a word or ended on
// the floor. Such a fit runs on its view: the doses, observations and times divided by powers
// of two near their own scales (exact), so that the view's parameters are of ordinary size;
// its result is mapped back (volumes times dose / concentration unit, clearances over the time
// unit besides, rates over the time unit; Omega, the effects and a proportional residual
// scale stay; an additive one moves with the concentrations, the objective by 2 ln(unit) per
// observation).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "models/pk/error_model.hpp"
#include "pharma/nlme/foce.hpp"
#include "pharma/nlme/omega.hpp"
#include "pharma/nlme/population_data.hpp"
#include "pharma/nlme/saem.hpp"

namespace kr::pharma {

enum class ModelKind : std::uint8_t;

// Binary exponents of the view's units: its doses are the caller's times 2^-dose, and so on.
struct PopulationUnits {
  int dose = 0;
  int conc = 0;
  int time = 0;
};

// The units of a fit of `data` under `em`; none where every unit is 1. A time or concentration
// unit is taken where the spread of the times or observations lies beyond 2^+-8, the dose unit
// where the largest dose over the largest observation (a volume, in the view's concentrations)
// does. Concentrations keep their unit under the exponential and power error models (whose
// terms the view does not map).
std::optional<PopulationUnits> population_units(const PopulationData& data, const ErrorModel& em);

// The view's data, error model and start, owned; data() borrows them with the caller's
// subjects.
struct PopulationView {
  Vector times;
  Vector y;
  Vector doses;
  ErrorModel em;
  Vector theta_init;
  std::optional<double> lloq;
  PopulationData data(const PopulationData& user) const {
    return {times, y, user.subject_idx, user.n_subjects, doses};
  }
};
PopulationView population_view(ModelKind kind, const PopulationData& data, const ErrorModel& em,
                               const Vector& theta_init, const std::optional<double>& lloq,
                               const PopulationUnits& units);
// The observations not below the LLOQ (all without one): those whose density, not a
// probability, enters the objective.
std::size_t observations_with_density(const Vector& y, const std::optional<double>& lloq);

// A result of the view's fit under the caller's error model `em`, in the caller's units, for
// `n_obs` observations.
void result_from_view(ModelKind kind, const ErrorModel& em, const PopulationUnits& units, std::size_t n_obs,
                      FoceResult& r);
// Theta (each component of a trace entry) and objective values of the view in the caller's
// units; the sentinel of a failed objective stays.
// A SAEM fit of the view in the caller's units: its result, objective trace and theta trace.
void saem_fit_from_view(ModelKind kind, const ErrorModel& em, const PopulationUnits& units, std::size_t n_obs,
                        SaemFit& fit);
void theta_from_view(ModelKind kind, const PopulationUnits& units, Vector& theta);
// The factor (a power of two) taking theta_k of the view to the caller's units.
double theta_unit(ModelKind kind, std::size_t k, const PopulationUnits& units);
void ofv_from_view(const PopulationUnits& units, std::size_t n_obs, double& ofv);

// `fit(data, em, theta_init, lloq, units)` on the unit view of the data where there is one
// (units: those of the view, to move the times of a fit's other inputs by), its result taken
// back to the caller's units by `back(result, units, n_density)` (n_density: the observations
// whose density enters the objective, those not below the LLOQ); on the data as given (units
// all 0) otherwise, and for an error model the fit refuses, so that its refusal speaks of the
// caller's values in the fit's own order of checks.
template <class Fit, class Back>
auto on_unit_view(ModelKind kind, const PopulationData& d, const ErrorModel& em, const std::optional<double>& lloq,
                  const Vector& theta_init, Fit&& fit, Back&& back)
    -> decltype(fit(d, em, theta_init, lloq, PopulationUnits{})) {
  const std::optional<PopulationUnits> units = population_units(d, em);
  if (!units || !em.validate()) return fit(d, em, theta_init, lloq, PopulationUnits{});
  const PopulationView view = population_view(kind, d, em, theta_init, lloq, *units);
  auto r = fit(view.data(d), view.em, view.theta_init, view.lloq, *units);
  if (r) back(*r, *units, observations_with_density(d.y, lloq));
  return r;
}

// on_unit_view for a FOCE or SAEM fit: `fit(estimator, data, em, theta_init, units)` with the
// estimator's LLOQ in the view's units, and its result mapped back.
template <class Fit>
Result<FoceResult> foce_on_unit_view(const FoceEstimator& est, ModelKind kind, const PopulationData& d,
                                     const ErrorModel& em, const Vector& theta_init, Fit&& fit) {
  return on_unit_view(
      kind, d, em, est.config.lloq, theta_init,
      [&](const PopulationData& data, const ErrorModel& e, const Vector& theta, const std::optional<double>& lloq,
          const PopulationUnits& u) {
        FoceEstimator at = est;
        at.config.lloq = lloq;
        return fit(at, data, e, theta, u);
      },
      [&](FoceResult& r, const PopulationUnits& u, std::size_t n) { result_from_view(kind, em, u, n, r); });
}

template <class Fit>
Result<SaemFit> saem_on_unit_view(const SaemEstimator& est, ModelKind kind, const PopulationData& d,
                                  const ErrorModel& em, const Vector& theta_init, Fit&& fit) {
  return on_unit_view(
      kind, d, em, est.lloq, theta_init,
      [&](const PopulationData& data, const ErrorModel& e, const Vector& theta, const std::optional<double>& lloq,
          const PopulationUnits& u) {
        SaemEstimator at = est;
        at.lloq = lloq;
        return fit(at, data, e, theta, u);
      },
      [&](SaemFit& r, const PopulationUnits& u, std::size_t n) { saem_fit_from_view(kind, em, u, n, r); });
}

}  // namespace kr::pharma
