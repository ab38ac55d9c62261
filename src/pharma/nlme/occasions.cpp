/*
 * Fits a one-compartment oral model whose parameters vary between subjects and also between
 * occasions within a subject. The extra effects are appended to each subject's eta vector: entries
 * 0 to 2 belong to the subject, followed by one block per occasion. Both entry points move to a
 * unit view, check the inputs, build the enlarged start Omega and run the generic estimator with a
 * prediction function that picks the occasion block from the observation time. Omega, the eta
 * count and the prediction function must agree on that layout. The generic fits carry a subject
 * slot where a dose normally goes, and the prediction function looks up the dose from it.
 */
#include "pharma/nlme/occasions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "models/pk/concentrations.hpp"
#include "pharma/nlme/population_units.hpp"
#include "pharma/nlme/regimen_fits.hpp"
#include "platform/number_text.hpp"

namespace kr::pharma {

namespace {

// Returns the bare unexpected value, which converts to whichever Result type the calling check
// returns.
std::unexpected<Error> validation(std::string text) { return fail(Error::validation(std::move(text))); }

// The checks the two entry points share after their own dose-count check.
Result<OmegaMatrix> iov_omega_checked(const OmegaMatrix& omega_init, const IovSpec& iov, std::size_t n_subjects) {
  // Validation has to come first: build_iov_omega sizes its blocks from omega_iov_init, while the
  // eta count and the prediction function use param_indices, and only this check makes the two
  // lengths equal.
  if (auto ok = validate_iov_spec(iov, n_subjects); !ok) return fail(ok.error());
  return build_iov_omega(omega_init, iov);
}

// The prediction function reads theta[0] to theta[2] without a bounds check, so the counts are
// settled before a fit starts. With both counts wrong, the Omega message is the one reported.
Result<void> check_counts(const Vector& theta_init, const OmegaMatrix& omega_init) {
  if (omega_init.dim() != 3) return validation("omega_init must have 3 elements");
  if (theta_init.size() != 3) return validation("theta_init must have 3 elements");
  return {};
}

// The doses and the bioavailability reach only the prediction function, so the generic fits
// (which see the subject indices in their place) cannot check them.
Result<void> check_dosing(const Vector& doses, double f) {
  using kr::platform::plain_float;
  for (std::size_t i = 0; i < doses.size(); ++i) {
    if (!std::isfinite(doses[i])) {
      return validation("doses[" + std::to_string(i) + "] must be finite, got " + plain_float(doses[i]));
    }
  }
  if (!(std::isfinite(f) && f > 0.0)) return validation("F must be finite and > 0, got " + plain_float(f));
  return {};
}

// Must equal the dimension build_iov_omega gives Omega. Two varying parameters over three
// occasions give 3 + 2 * 3 = 9 effects.
std::size_t eta_count(const IovSpec& iov) { return 3 + iov.param_indices.size() * iov_occasion_count(iov); }

}  // namespace

// The length checks precede the loops because those index omega_iov_init by j and
// occasion_start_times by s.
Result<void> validate_iov_spec(const IovSpec& iov, std::size_t n_subjects) {
  const std::size_t m = iov.param_indices.size();
  if (m == 0) return validation("IOV param_indices must not be empty");
  if (iov.omega_iov_init.size() != m) {
    return validation("IOV omega_iov_init length " + std::to_string(iov.omega_iov_init.size()) +
                      " must equal param_indices length " + std::to_string(m));
  }
  if (iov.occasion_start_times.size() != n_subjects) {
    return validation("IOV occasion_start_times length " + std::to_string(iov.occasion_start_times.size()) +
                      " != n_subjects " + std::to_string(n_subjects));
  }
  for (std::size_t j = 0; j < m; ++j) {
    // The index later addresses a three-element array in iov_conc_fn, which does no range check of
    // its own.
    if (iov.param_indices[j] > 2) {
      return validation("IOV param_indices[" + std::to_string(j) + "]=" + std::to_string(iov.param_indices[j]) +
                        " out of range for model with 3 parameters");
    }
    const double sd = iov.omega_iov_init[j];
    if (!(std::isfinite(sd) && sd > 0.0)) {
      return validation("IOV omega_iov_init[" + std::to_string(j) + "] must be finite and > 0");
    }
  }
  for (std::size_t s = 0; s < n_subjects; ++s) {
    const Vector& starts = iov.occasion_start_times[s];
    const std::string at = "IOV occasion_start_times[" + std::to_string(s) + "]";
    if (starts.empty()) return validation(at + " must contain at least one occasion start time");
    for (std::size_t j = 0; j < starts.size(); ++j) {
      if (!std::isfinite(starts[j])) return validation(at + "[" + std::to_string(j) + "] must be finite");
      // Equal neighbours pass. occasion_of relies on this order, as its scan stops at the first
      // start later than t.
      if (j > 0 && starts[j] < starts[j - 1]) return validation(at + " must be sorted ascending");
    }
  }
  return {};
}

// The largest count over the subjects, so that all of them share one eta layout: with 2 and 3
// start times the result is 3, and the first subject's third block exists but does not enter its
// predictions. Starting from 1 keeps n_occ - 1 in iov_conc_fn from wrapping around.
std::size_t iov_occasion_count(const IovSpec& iov) {
  std::size_t n = 1;
  for (const Vector& starts : iov.occasion_start_times) n = std::max(n, starts.size());
  return n;
}

Result<OmegaMatrix> build_iov_omega(const OmegaMatrix& omega_iiv, const IovSpec& iov) {
  if (omega_iiv.dim() != 3) return validation("omega_init must have 3 elements");
  const std::size_t n_occ = iov_occasion_count(iov), m = iov.omega_iov_init.size(), n = 3 + n_occ * m;
  // Block-diagonal, so its factor is the subject block's factor beside the occasions' SDs.
  Matrix l(n, Vector(n, 0.0));
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j <= i; ++j) l[i][j] = omega_iiv.chol()[i][j];
  // Each occasion starts from the same SDs, and effect j of occasion o sits at 3 + o * m + j. With
  // m = 2, the first effect of occasion 1 is at index 5. iov_conc_fn reads eta by the same
  // formula, so the two must change together.
  for (std::size_t o = 0; o < n_occ; ++o)
    for (std::size_t j = 0; j < m; ++j) l[3 + o * m + j][3 + o * m + j] = iov.omega_iov_init[j];
  return OmegaMatrix::from_cholesky(std::move(l));
}

// Index of the last start time not later than t; times at or before the first start, and a NaN
// time, give 0. With starts {0, 24, 48}, t = 23.9 gives 0 and t = 24 already gives 1. Where later
// starts are tied, the last of them wins.
std::size_t occasion_of(const Vector& starts, double t) {
  if (starts.empty() || !(t > starts[0])) return 0;
  std::size_t occ = 0;
  for (std::size_t k = 1; k < starts.size() && starts[k] <= t; ++k) occ = k;
  return occ;
}

// The closure keeps references to iov and doses, so both must outlive every call of it; f and the
// counts are copied.
ConcFn iov_conc_fn(const IovSpec& iov, const Vector& doses, double f) {
  const std::size_t n_occ = iov_occasion_count(iov);
  const std::size_t m = iov.param_indices.size();
  return ThreadSafeClosure{[&iov, &doses, f, n_occ, m](std::span<const double> theta, std::span<const double> eta,
                                                       double slot, double t) {
    const std::uint64_t s = subject_from_slot(slot);
    // A slot that maps to no subject yields NaN instead of reading past either vector.
    if (s >= doses.size() || s >= iov.occasion_start_times.size()) return std::numeric_limits<double>::quiet_NaN();
    std::array<double, 3> p = {theta[0], theta[1], theta[2]};
    const std::size_t o = std::min(occasion_of(iov.occasion_start_times[s], t), n_occ - 1);
    // Occasion and subject effects add on the log scale: theta 5 with subject effect 0.2 and
    // occasion effect -0.1 gives 5 * exp(0.1), about 5.53. The occasion selects only the
    // parameters; t is passed on unchanged, not counted from the occasion's start.
    for (std::size_t j = 0; j < m; ++j) p[iov.param_indices[j]] *= std::exp(eta[3 + o * m + j]);
    return models::pk::conc_oral_1cpt(doses[s], f, p[0] * std::exp(eta[0]), p[1] * std::exp(eta[1]),
                                      p[2] * std::exp(eta[2]), t);
  }};
}

namespace {

// The occasions' start times in the time unit of a unit view.
IovSpec iov_in_units(const IovSpec& iov, const PopulationUnits& u) {
  IovSpec out = iov;
  // Scaling by a power of two keeps the order and ties of ordinary start times, so occasion
  // boundaries stay where they were; with u.time = 3, a start of 24 becomes 3. Infinities and NaN
  // pass through and are still caught by validate_iov_spec.
  for (Vector& starts : out.occasion_start_times)
    for (double& t : starts) t = std::ldexp(t, -u.time);
  return out;
}

Result<FoceResult> fit_1cpt_oral_with_iov_as_given(const FoceEstimator& est, const PopulationData& d, double f,
                                                   const ErrorModel& em, const Vector& theta_init,
                                                   const OmegaMatrix& omega_init, const IovSpec& iov) {
  if (auto ok = check_counts(theta_init, omega_init); !ok) return fail(ok.error());
  if (d.doses.size() != d.n_subjects) {
    return validation("doses length " + std::to_string(d.doses.size()) + " != n_subjects " +
                      std::to_string(d.n_subjects));
  }
  if (auto ok = em.validate(); !ok) return fail(ok.error());
  if (auto ok = check_dosing(d.doses, f); !ok) return fail(ok.error());
  auto omega = iov_omega_checked(omega_init, iov, d.n_subjects);
  if (!omega) return fail(omega.error());
  // The slots stand in for the doses because the prediction function needs to know the subject,
  // both for its dose and for its occasion starts.
  const Vector slots = subject_slots(d.n_subjects);
  return est.fit_generic(d.times, d.y, d.subject_idx, d.n_subjects, slots, em, theta_init, std::move(*omega),
                         eta_count(iov), iov_conc_fn(iov, d.doses, f));
}

Result<SaemFit> saem_fit_1cpt_oral_with_iov_as_given(const SaemEstimator& est, const PopulationData& d, double f,
                                                     const ErrorModel& em, const Vector& theta_init,
                                                     const OmegaMatrix& omega_init, const IovSpec& iov) {
  if (auto ok = check_counts(theta_init, omega_init); !ok) return fail(ok.error());
  if (d.doses.size() != d.n_subjects) {
    return validation("doses.len()=" + std::to_string(d.doses.size()) +
                      " != n_subjects=" + std::to_string(d.n_subjects));
  }
  if (auto ok = check_dosing(d.doses, f); !ok) return fail(ok.error());
  auto omega = iov_omega_checked(omega_init, iov, d.n_subjects);
  if (!omega) return fail(omega.error());
  const Vector slots = subject_slots(d.n_subjects);
  // Held in a local because the SAEM run, the FOCEI fit started from its result and the last
  // argument of require_saem_mode all use this same function and the same slots.
  const ConcFn conc = iov_conc_fn(iov, d.doses, f);
  auto fit = est.fit_generic_cov(d.times, d.y, d.subject_idx, d.n_subjects, slots, em, theta_init, std::move(*omega),
                                 eta_count(iov), conc, {});
  // FOCEI starts from the run's whole Omega, the occasion effects' variances included.
  return require_saem_mode(std::move(fit), est, em,
                           [&](const FoceEstimator& focei, const ErrorModel& at_end, const Vector& theta,
                               OmegaMatrix start) {
                             return focei.fit_generic(d.times, d.y, d.subject_idx, d.n_subjects, slots, at_end, theta,
                                                      std::move(start), eta_count(iov), conc);
                           },
                           {{d.times, d.y, d.subject_idx, d.n_subjects, slots}, conc});
}

}  // namespace

Result<FoceResult> fit_1cpt_oral_with_iov(const FoceEstimator& est, const PopulationData& d, double f,
                                          const ErrorModel& em, const Vector& theta_init, const OmegaMatrix& omega_init,
                                          const IovSpec& iov) {
  return foce_on_unit_view(est, ModelKind::OneCptOral, d, em, theta_init,
                           [&](const FoceEstimator& at, const PopulationData& data, const ErrorModel& e,
                               const Vector& theta, const PopulationUnits& u) {
                             // omega_init is passed on unscaled, since the etas act through
                             // exp(eta) and carry no unit. The converted spec is a temporary that
                             // lives until this call returns, which covers the prediction
                             // function's reference to it during the fit.
                             return fit_1cpt_oral_with_iov_as_given(at, data, f, e, theta, omega_init,
                                                                    iov_in_units(iov, u));
                           });
}

Result<SaemFit> saem_fit_1cpt_oral_with_iov(const SaemEstimator& est, const PopulationData& d, double f,
                                            const ErrorModel& em, const Vector& theta_init,
                                            const OmegaMatrix& omega_init, const IovSpec& iov) {
  return saem_on_unit_view(est, ModelKind::OneCptOral, d, em, theta_init,
                           [&](const SaemEstimator& at, const PopulationData& data, const ErrorModel& e,
                               const Vector& theta, const PopulationUnits& u) {
                             // As in the FOCE road, the start times must be converted with the
                             // view's own time unit, because occasion_of compares them directly
                             // with the view's observation times.
                             return saem_fit_1cpt_oral_with_iov_as_given(at, data, f, e, theta, omega_init,
                                                                         iov_in_units(iov, u));
                           });
}

}  // namespace kr::pharma
