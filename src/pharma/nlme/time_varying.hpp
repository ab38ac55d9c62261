#pragma once
// Covariates that change during a study, given per subject as (time, value) points and
// evaluated at each observation time (last value carried forward, or linear between points),
// for the one-compartment oral kind (CL, V, Ka). The effects are fixed inputs; the
// concentration at t is the single-dose one with the parameters that hold at t (no
// integration over the time since the dose).

#include <cstdint>
#include <utility>
#include <vector>

#include "pharma/nlme/covariates.hpp"
#include "pharma/nlme/model_kinds.hpp"

namespace kr::pharma {

enum class CovariateInterpolation : std::uint8_t { Locf = 0, Linear = 1 };

using CovariateTrajectory = std::vector<std::pair<double, double>>;  // (time, value) points

struct TimeVaryingCovariateSpec {
  std::size_t param_idx = 0;
  std::vector<CovariateTrajectory> trajectories;  // one per subject, by subject index
  double reference = 1.0;
  CovariateRelationship relationship;
  CovariateInterpolation interpolation = CovariateInterpolation::Locf;
};

// Per covariate in order: param_idx at most 2, one trajectory per subject, a finite reference,
// non-empty trajectories of finite points sorted by time (equal times pass); then every
// covariate must have a formula (power): the others are refused as NotImplemented, naming them.
Result<void> validate_time_varying_covariates(const std::vector<TimeVaryingCovariateSpec>& covariates,
                                              std::size_t n_subjects);

// The covariate's value at t: 0 without points; the first value at or before the first time;
// the last value at or after the last time (and for NaN); otherwise, with k the first point
// (from 1) whose time is >= t, v_(k-1) (Locf) or the straight line between points k-1 and k
// (Linear; v_k when their times differ by less than 1e-12).
double covariate_value_at(const CovariateTrajectory& points, CovariateInterpolation interpolation, double t);

// The subject's typical values at t: theta with each power covariate (param_idx inside theta,
// a trajectory for the subject, |reference| >= 1e-30) multiplied in by (x / reference)^exponent.
void apply_all_time_varying_covariates(const Vector& theta, const std::vector<TimeVaryingCovariateSpec>& covariates,
                                       std::size_t subject, double t, Vector& out);
Vector apply_all_time_varying_covariates(const Vector& theta, const std::vector<TimeVaryingCovariateSpec>& covariates,
                                         std::size_t subject, double t);

// The fits' prediction function: the number per subject is its index (as a float, converted
// back by a saturating cast); it holds copies of the covariates and doses.
ConcFn time_varying_conc_fn(std::vector<TimeVaryingCovariateSpec> covariates, Vector doses, double f);

// Checks, in order: omega_init has dimension 3, theta_init has 3 values, doses has n_subjects
// ("doses length m != n_subjects n"; SAEM "doses.len()=m != n_subjects=n"), the covariates, F
// (Omega starts as given, its correlations kept); then the fit with the subject indices in place of the doses (the
// FOCE fit checks the LLOQ, the lengths and the error model before any iteration).
Result<FoceResult> fit_1cpt_oral_with_time_varying_covariates(const FoceEstimator& est, const PopulationData& data,
                                                              double f, const ErrorModel& em,
                                                              const Vector& theta_init, const OmegaMatrix& omega_init,
                                                              const std::vector<TimeVaryingCovariateSpec>& covariates);
Result<SaemFit> saem_fit_1cpt_oral_with_time_varying_covariates(
    const SaemEstimator& est, const PopulationData& data, double f, const ErrorModel& em, const Vector& theta_init,
    const OmegaMatrix& omega_init, const std::vector<TimeVaryingCovariateSpec>& covariates);

}  // namespace kr::pharma
