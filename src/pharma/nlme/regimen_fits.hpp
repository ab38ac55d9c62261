#pragma once
// Population fits in which every subject has its own dosing history: any number of doses by
// IV bolus, first-order oral absorption (with the dose's own bioavailability) or zero-order
// infusion (with its own duration), at any times. The model kinds, theta layouts and
// individual parameters p_k = theta_k exp(eta_k) are those of the single-dose fits; only the
// prediction changes, to the superposition of the subject's doses.
//
// The generic estimators pass one number per subject to the prediction function. Here that
// number is the subject's index: the entry points hand the estimators the list 0, 1, ...,
// n_subjects - 1 in place of the doses, and the prediction function reads the subject's
// regimen from the list it holds.

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "models/pk/dosing.hpp"
#include "pharma/nlme/model_kinds.hpp"

namespace kr::pharma {

using kr::models::pk::DosingRegimen;

// The subject index carried in the dose slot, converted with saturation: the fraction is cut
// towards zero, a negative or NaN value gives 0, a value of 2^64 or more gives 2^64 - 1.
std::uint64_t subject_from_slot(double d);

// The list 0.0, 1.0, ..., n - 1 that stands in for the doses.
Vector subject_slots(std::size_t n);

// The kind's prediction function over the regimens; the dose argument is the subject's index.
// One-compartment kinds count every route (for 1cpt_iv an oral dose is absorbed at rate 1 per
// time unit); the two- and three-compartment IV kinds leave oral doses out. `regimens` must
// outlive the function. A subject index beyond the list predicts NaN.
ConcFn regimen_conc_fn(ModelKind kind, const std::vector<DosingRegimen>& regimens);

// Borrowed views of one regimen fit's data: the observations and one regimen per subject.
struct RegimenData {
  const Vector& times;
  const Vector& y;
  const std::vector<std::size_t>& subject_idx;
  std::size_t n_subjects;
  const std::vector<DosingRegimen>& regimens;
};

// Where each subject's regimen leaves every prediction 0: before its first event, and at it
// when no event at that time is a bolus.
std::vector<NothingBefore> regimen_nothing_before(const std::vector<DosingRegimen>& regimens);

// FOCE/FOCEI with a full Omega through the generic iteration. Checks, in order: the number of
// regimens ("regimens length m != n_subjects n"), theta count and Omega size (the kind's
// texts), "times/y/subject_idx length mismatch", the error model; the generic fit then checks
// subject indices and finite values before it iterates.
Result<FoceResult> fit_kind_with_regimens_correlated(const FoceEstimator& est, ModelKind kind, const RegimenData& data,
                                                     const ErrorModel& em, const Vector& theta_init,
                                                     OmegaMatrix omega);

// SAEM with a full Omega and no covariates. Checks the number of regimens, theta count and
// Omega size; the SAEM fit checks the rest.
Result<SaemFit> saem_fit_kind_with_regimens_correlated(const SaemEstimator& est, ModelKind kind,
                                                       const RegimenData& data, const ErrorModel& em,
                                                       const Vector& theta_init, OmegaMatrix omega);

}  // namespace kr::pharma
