#pragma once
// Inter-occasion variability (IOV) for the one-compartment oral kind (theta = CL, V, Ka): a
// subject studied on several occasions gets, besides its three between-subject effects, one
// occasion-level effect per named parameter and occasion. The subject's random-effect vector
// is [eta_CL, eta_V, eta_Ka, then for occasion 0 the m occasion effects, for occasion 1 the
// next m, ...] of length 3 + m n_occ, where m is the number of named parameters and n_occ the
// largest number of occasions of any subject; the estimators treat the occasion effects like
// any other random effect, with Omega enlarged to match.
//
// As in the regimen fits, the generic estimators receive the subject indices in place of the
// doses, and the prediction function reads the subject's dose and occasions itself.

#include <cstddef>
#include <vector>

#include "core/error.hpp"
#include "pharma/nlme/population_data.hpp"
#include "pharma/nlme/saem.hpp"

namespace kr::pharma {

struct IovSpec {
  std::vector<std::size_t> param_indices;          // each below 3 (0 = CL, 1 = V, 2 = Ka)
  std::vector<Vector> occasion_start_times;        // per subject, non-decreasing, at least one
  Vector omega_iov_init;                           // one initial SD per entry of param_indices
};

// Checks, in order: param_indices not empty, omega_iov_init as long as param_indices, one
// start-time list per subject, then per position j the index (< 3) and the SD (finite, > 0),
// then per subject a non-empty list of finite, non-decreasing start times.
Result<void> validate_iov_spec(const IovSpec& iov, std::size_t n_subjects);

// n_occ: the largest number of start times of any subject, at least 1.
std::size_t iov_occasion_count(const IovSpec& iov);

// The initial Omega of dimension 3 + m n_occ: the between-subject block as given (its
// correlations kept; "omega_init must have 3 elements" otherwise), then omega_iov_init
// repeated n_occ times on the diagonal.
Result<OmegaMatrix> build_iov_omega(const OmegaMatrix& omega_iiv, const IovSpec& iov);

// The occasion of an observation at t: 0 up to and including the first start time (and for a
// NaN t), otherwise the last k with starts[k] <= t.
std::size_t occasion_of(const Vector& starts, double t);

// The prediction function: subject from the dose slot, the occasion's effects applied to the
// named parameters, then the one-compartment oral concentration of the subject's dose times
// f. `iov` and `doses` must outlive the function; a subject index beyond them predicts NaN.
ConcFn iov_conc_fn(const IovSpec& iov, const Vector& doses, double f);

// FOCE/FOCEI. Checks, in order: "omega_init must have 3 elements", "theta_init must have 3
// elements", "doses length m != n_subjects n", the error model, the IOV record, the enlarged
// Omega; the generic fit then checks lengths, subject indices and finite values.
Result<FoceResult> fit_1cpt_oral_with_iov(const FoceEstimator& est, const PopulationData& data, double f,
                                          const ErrorModel& em, const Vector& theta_init, const OmegaMatrix& omega_init,
                                          const IovSpec& iov);

// SAEM, the same checks with the SAEM dose-count text ("doses.len()=m != n_subjects=n") and the
// error model left to the SAEM fit.
Result<SaemFit> saem_fit_1cpt_oral_with_iov(const SaemEstimator& est, const PopulationData& data, double f,
                                            const ErrorModel& em, const Vector& theta_init,
                                            const OmegaMatrix& omega_init, const IovSpec& iov);

}  // namespace kr::pharma
