#pragma once
// The subject bootstrap of SAEM: whole subjects are drawn with replacement, each replicate is
// refitted by SAEM from the point estimates, and the kept replicates' theta and
// random-effect standard deviations give percentile or bias-corrected (not accelerated)
// intervals and standard errors.

#include <cstdint>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "pharma/nlme/model_kinds.hpp"
#include "pharma/nlme/saem.hpp"

namespace kr::pharma {

enum class SaemCiMethod : std::uint8_t { Percentile = 0, Bca = 1 };

struct SaemBootstrapResult {
  std::vector<std::pair<double, double>> theta_ci;
  std::vector<std::pair<double, double>> omega_ci;
  Vector theta_se;
  Vector omega_se;
  std::uint64_t n_successful = 0;
};

// The percentile interval, or the bias-corrected one (acceleration 0) when |z0| >= 1e-6.
Result<std::pair<double, double>> compute_ci(const Vector& values, double theta_hat, double conf_level,
                                             SaemCiMethod method);

// Checks (n_bootstrap >= 2, conf_level in (0, 1)), then ours before any resampling: lengths,
// subject indices, doses and covariate values for every subject, covariate relationships.
// Replicate b draws all its indices, then refits the model kind with seed + 1 + b; failed
// refits are dropped, and so are those whose end point fails the mode test of every SAEM entry
// point (saem_end_is_mode: a FOCEI fit of the replicate from there moves away), so that no
// refit off a mode is averaged in; n_successful counts the rest ("only k bootstrap
// replications converged (need >= 2)" below two).
Result<SaemBootstrapResult> bootstrap_saem(const SaemEstimator& settings, const Vector& times, const Vector& y,
                                           const std::vector<std::size_t>& subject_idx, std::size_t n_subjects,
                                           const Vector& theta, const Vector& omega_sds, std::uint64_t n_bootstrap,
                                           SaemCiMethod method, std::uint64_t seed, ModelKind kind, double f,
                                           const ErrorModel& error_model, const Vector& doses,
                                           const std::vector<CovariateSpec>& covariates, double conf_level);

}  // namespace kr::pharma
