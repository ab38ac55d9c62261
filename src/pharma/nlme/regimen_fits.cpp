/*
 * Fits population models in which each subject has its own dosing regimen, by FOCE or SAEM. The
 * generic estimators get the subject's index in place of a dose, and the prediction function turns
 * that slot back into a regimen. The public fits go through regimens_on_unit_view, which rescales
 * data and regimens where the units are far from 1, calls the matching as_given fit and maps the
 * result back. Slots are built inside the as_given fits, after the scaling, so they are never
 * rescaled as doses.
 */
#include "pharma/nlme/regimen_fits.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/saturating.hpp"
#include "pharma/nlme/param_cache.hpp"
#include "pharma/nlme/population_units.hpp"

namespace kr::pharma {

namespace {

// A prediction function that looks up the subject's regimen and hands it, with the subject's
// parameters, to `conc`.
template <std::size_t N, class Conc>
ConcFn with_regimen(const std::vector<DosingRegimen>& regimens, Conc conc) {
  // The closure keeps a reference to the regimen list, so the list must outlive every use of the
  // returned function; conc is copied in.
  return ThreadSafeClosure{[&regimens, conc](std::span<const double> theta, std::span<const double> eta, double slot,
                                             double t) {
    const std::uint64_t j = subject_from_slot(slot);
    // A slot beyond the list predicts NaN instead of reading past its end.
    if (j >= regimens.size()) return std::numeric_limits<double>::quiet_NaN();
    return conc(regimens[j], individual<N>(theta, eta), t);
  }};
}

Result<void> check_regimen_count(const RegimenData& d) {
  if (d.regimens.size() != d.n_subjects) {
    return fail(Error::validation("regimens length " + std::to_string(d.regimens.size()) + " != n_subjects " +
                                  std::to_string(d.n_subjects)));
  }
  return {};
}

}  // namespace

std::uint64_t subject_from_slot(double d) { return kr::core::saturating_u64(d); }

// Subject 3 gets slot 3.0. A double holds whole numbers exactly up to 2^53, so the index survives
// the trip through the estimator.
Vector subject_slots(std::size_t n) {
  Vector slots(n);
  for (std::size_t i = 0; i < n; ++i) slots[i] = static_cast<double>(i);
  return slots;
}

// The front event is read as the first dose, so this relies on events() being in time order. A
// subject without events gets time 0 with zero_at true.
std::vector<NothingBefore> regimen_nothing_before(const std::vector<DosingRegimen>& regimens) {
  std::vector<NothingBefore> out;
  out.reserve(regimens.size());
  for (const DosingRegimen& r : regimens) {
    const auto& events = r.events();
    NothingBefore d{events.empty() ? 0.0 : events.front().time, true};
    for (const auto& e : events) {
      // Only events at exactly the first time decide zero_at. An oral dose and a bolus both at 0
      // make it false, since the bolus is in the central compartment at once; a bolus at 12 after
      // an oral dose at 0 changes nothing.
      if (e.time != d.time) break;
      if (e.route.kind == models::pk::DoseRouteKind::IvBolus) d.zero_at = false;
    }
    out.push_back(d);
  }
  return out;
}

ConcFn regimen_conc_fn(ModelKind kind, const std::vector<DosingRegimen>& regimens) {
  // Individual parameters go to the like-named arguments of the regimen routines, whose
  // order puts each peripheral volume before its clearance.
  switch (kind) {
    case ModelKind::OneCptIv:
      return with_regimen<2>(regimens, [](const DosingRegimen& r, const std::array<double, 2>& p, double t) {
        // This kind has no Ka among its two parameters, so the absorption argument is fixed at
        // 1.0. It matters once a regimen holds an oral dose, and regimens_on_unit_view then leaves
        // the time unit alone.
        return r.conc_1cpt(p[0], p[1], 1.0, t);
      });
    case ModelKind::OneCptOral:
      return with_regimen<3>(regimens, [](const DosingRegimen& r, const std::array<double, 3>& p, double t) {
        return r.conc_1cpt(p[0], p[1], p[2], t);
      });
    case ModelKind::TwoCptIv:
      return with_regimen<4>(regimens, [](const DosingRegimen& r, const std::array<double, 4>& p, double t) {
        return r.conc_2cpt_iv(p[0], p[1], p[3], p[2], t);
      });
    case ModelKind::TwoCptOral:
      return with_regimen<5>(regimens, [](const DosingRegimen& r, const std::array<double, 5>& p, double t) {
        return r.conc_2cpt_oral(p[0], p[1], p[3], p[2], p[4], t);
      });
    case ModelKind::ThreeCptIv:
      return with_regimen<6>(regimens, [](const DosingRegimen& r, const std::array<double, 6>& p, double t) {
        // The parameters come as CL, V, Q, V, Q, V, so each pair after the first two is swapped:
        // indices 3, 2 and then 5, 4. A mistake here would still compile, as all are doubles.
        return r.conc_3cpt_iv(p[0], p[1], p[3], p[2], p[5], p[4], t);
      });
    case ModelKind::ThreeCptOral:
      return with_regimen<7>(regimens, [](const DosingRegimen& r, const std::array<double, 7>& p, double t) {
        return r.conc_3cpt_oral(p[0], p[1], p[3], p[2], p[5], p[4], p[6], t);
      });
  }
  return {};
}

namespace {

// `fit(data, em, theta_init, lloq)` on the unit view of a regimen fit's data (population_units
// over each subject's largest amount; event times and infusion durations move with the
// times), its result taken back by `back(result, units, n_density)`; on the data as given
// otherwise (and for an error model the fit refuses, as on_unit_view). The one-compartment
// IV kind absorbs an oral dose at rate 1 per time unit, which a time unit would change: with
// an oral dose its times keep their unit.
template <class Fit, class Back>
auto regimens_on_unit_view(ModelKind kind, const RegimenData& d, const ErrorModel& em,
                           const std::optional<double>& lloq, const Vector& theta_init, Fit&& fit, Back&& back)
    -> decltype(fit(d, em, theta_init, lloq)) {
  // The loop below indexes regimens by subject, so a list of another length goes straight to the
  // fit, whose count check refuses it.
  if (d.regimens.size() != d.n_subjects) return fit(d, em, theta_init, lloq);
  // These amounts serve only to choose the dose unit. A subject without events stays at 0, which
  // cannot raise the maximum that population_units takes.
  Vector largest(d.n_subjects, 0.0);
  bool oral = false;
  for (std::size_t i = 0; i < d.n_subjects; ++i) {
    for (const auto& e : d.regimens[i].events()) {
      largest[i] = std::fmax(largest[i], e.amount);
      oral = oral || e.route.kind == kr::models::pk::DoseRouteKind::Oral;
    }
  }
  const PopulationData pd{d.times, d.y, d.subject_idx, d.n_subjects, largest};
  std::optional<PopulationUnits> units = population_units(pd, em);
  if (units && kind == ModelKind::OneCptIv && oral) {
    units->time = 0;
    // Once the time unit is dropped, a view with no other unit would equal the data, so it is
    // treated as having none.
    if (units->dose == 0 && units->conc == 0) units.reset();
  }
  if (!units || !em.validate()) return fit(d, em, theta_init, lloq);
  const PopulationView view = population_view(kind, pd, em, theta_init, lloq, *units);
  std::vector<DosingRegimen> regimens;
  regimens.reserve(d.n_subjects);
  for (const DosingRegimen& r : d.regimens) {
    // The caller's regimens are const, so the events are copied before their times and amounts are
    // changed.
    std::vector<kr::models::pk::DosingEvent> events = r.events();
    for (auto& e : events) {
      e.time = std::ldexp(e.time, -units->time);
      e.amount = std::ldexp(e.amount, -units->dose);
      // Only an infusion's route value is a duration here; other routes keep theirs. With a time
      // exponent of 12, an infusion lasting 8192 lasts 2 in the view.
      if (e.route.kind == kr::models::pk::DoseRouteKind::Infusion) e.route.value = std::ldexp(e.route.value, -units->time);
    }
    auto scaled = DosingRegimen::from_events(std::move(events));
    if (!scaled) return fit(d, em, theta_init, lloq);  // a value the view cannot hold: the data as given
    regimens.push_back(std::move(*scaled));
  }
  // The view and the scaled regimens are locals that stay alive through the fit call, which the
  // prediction function needs because it refers to the regimen list.
  const RegimenData vd{view.times, view.y, d.subject_idx, d.n_subjects, regimens};
  auto r = fit(vd, view.em, view.theta_init, view.lloq);
  // The count uses the caller's observations and limit, both in the same units. A failed fit skips
  // the mapping and is returned with its error as it is.
  if (r) back(*r, *units, observations_with_density(d.y, lloq));
  return r;
}

Result<FoceResult> fit_kind_with_regimens_as_given(const FoceEstimator& est, ModelKind kind, const RegimenData& d,
                                                   const ErrorModel& em, const Vector& theta_init,
                                                   OmegaMatrix omega) {
  // The count check comes before the slots are made, so that each slot below n_subjects has a
  // regimen behind it.
  if (auto ok = check_regimen_count(d); !ok) return fail(ok.error());
  if (auto ok = check_kind_sizes(kind, theta_init, omega); !ok) return fail(ok.error());
  if (d.times.size() != d.y.size() || d.times.size() != d.subject_idx.size()) {
    return fail(Error::validation("times/y/subject_idx length mismatch"));
  }
  if (auto ok = em.validate(); !ok) return fail(ok.error());
  const Vector slots = subject_slots(d.n_subjects);
  return est.fit_generic(d.times, d.y, d.subject_idx, d.n_subjects, slots, em, theta_init, std::move(omega),
                         model_kind_size(kind), regimen_conc_fn(kind, d.regimens));
}

Result<SaemFit> saem_fit_kind_with_regimens_as_given(const SaemEstimator& est, ModelKind kind, const RegimenData& d,
                                                     const ErrorModel& em, const Vector& theta_init,
                                                     OmegaMatrix omega) {
  if (auto ok = check_regimen_count(d); !ok) return fail(ok.error());
  if (auto ok = check_kind_sizes(kind, theta_init, omega); !ok) return fail(ok.error());
  const Vector slots = subject_slots(d.n_subjects);
  // Named because it is used twice: by the SAEM fit and by the data handed to require_saem_mode.
  const ConcFn conc = regimen_conc_fn(kind, d.regimens);
  auto fit = est.fit_generic_cov(d.times, d.y, d.subject_idx, d.n_subjects, slots, em, theta_init, std::move(omega),
                                 model_kind_size(kind), conc, {});
  return require_saem_mode(std::move(fit), est, em,
                           [&](const FoceEstimator& focei, const ErrorModel& at_end, const Vector& theta,
                               OmegaMatrix start) {
                             // The data here may already be a view. The nested fit chooses units
                             // for it afresh and maps its result back, so the answer is in the
                             // units of d, as the SAEM fit's is.
                             return fit_kind_with_regimens_correlated(focei, kind, d, at_end, theta, std::move(start));
                           },
                           {{d.times, d.y, d.subject_idx, d.n_subjects, slots}, conc});
}

}  // namespace

Result<FoceResult> fit_kind_with_regimens_correlated(const FoceEstimator& est, ModelKind kind, const RegimenData& d,
                                                     const ErrorModel& em, const Vector& theta_init,
                                                     OmegaMatrix omega) {
  return regimens_on_unit_view(
      kind, d, em, est.config.lloq, theta_init,
      [&](const RegimenData& data, const ErrorModel& e, const Vector& theta, const std::optional<double>& lloq) {
        // The estimator is const and its limit is in the caller's units, so a copy carries the
        // limit handed in, which matches the scaled observations. Omega goes in unscaled.
        FoceEstimator at = est;
        at.config.lloq = lloq;
        return fit_kind_with_regimens_as_given(at, kind, data, e, theta, omega);
      },
      [&](FoceResult& r, const PopulationUnits& u, std::size_t n) { result_from_view(kind, em, u, n, r); });
}

Result<SaemFit> saem_fit_kind_with_regimens_correlated(const SaemEstimator& est, ModelKind kind,
                                                       const RegimenData& d, const ErrorModel& em,
                                                       const Vector& theta_init, OmegaMatrix omega) {
  return regimens_on_unit_view(
      kind, d, em, est.lloq, theta_init,
      [&](const RegimenData& data, const ErrorModel& e, const Vector& theta, const std::optional<double>& lloq) {
        // As in the FOCE fit, a copy takes the limit in the units of the data being fitted; every
        // other setting stays as the caller gave it.
        SaemEstimator at = est;
        at.lloq = lloq;
        return saem_fit_kind_with_regimens_as_given(at, kind, data, e, theta, omega);
      },
      [&](SaemFit& fit, const PopulationUnits& u, std::size_t n) { saem_fit_from_view(kind, em, u, n, fit); });
}

}  // namespace kr::pharma
