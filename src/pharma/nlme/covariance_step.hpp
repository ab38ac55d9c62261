#pragma once
// The covariance step of a population fit: R, the finite-difference Hessian of the
// population OFV (-2 log-likelihood) over the parameters on a log scale, S, the sum of the
// outer products of the subjects' OFV gradients, the covariance 2 R^-1 (R is twice the
// observed information), the sandwich R^-1 S R^-1, standard errors on the natural scale and
// the eigenvalues of R. Every objective re-optimises each subject's conditional mode,
// warm-started from the fitted etas, so the step differentiates the marginal likelihood.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "pharma/nlme/inner.hpp"

namespace kr::pharma {

struct CovarianceStepResult {
  std::vector<std::string> parameter_names;
  Matrix r_matrix;
  Matrix s_matrix;
  Matrix covariance;
  Matrix robust_covariance;
  Vector se;
  Vector rse_pct;
  Vector r_eigenvalues;
  double r_condition_number = 0.0;
};

struct CovPack {
  Vector values;
  std::vector<bool> log_scale;
  std::vector<std::string> names;
  std::uint8_t kind_code = 0;
};

struct CovUnpacked {
  ErrorModel error_model;
  Vector theta;
  OmegaMatrix omega;
  Vector natural;
};

using PackedObjective = std::function<Result<double>(const Vector& x)>;
using SubjectObjective = std::function<Result<double>(std::size_t subject, const Vector& x)>;

CovPack pack_log_params_for_cov(const Vector& theta, const OmegaMatrix& omega, const ErrorModel& em);
Result<CovUnpacked> unpack_log_params_for_cov(const Vector& x, std::size_t n_theta, std::size_t n_eta,
                                              std::uint8_t kind_code);
Result<Vector> numeric_grad_fn(const PackedObjective& f, const Vector& x);

// Absent when x is empty, an evaluation fails, or R is singular (a pivot below 1e-20) or
// its inverse has a diagonal entry that is not finite and > 0.
// R is the central second difference of the population objective with step 1e-2 on the
// packed scale, S sums the outer products of central first differences with step 1e-3.
// parallel_subjects: per_subject may run on several threads at once (the subjects' first
// differences are then computed on the pool and summed in list order).
std::optional<CovarianceStepResult> compute_covariance_step_from_objectives(
    const Vector& x, const std::vector<bool>& log_scale, const std::vector<std::string>& names,
    const PackedObjective& population, const SubjectObjective& per_subject, const std::vector<std::size_t>& subjects,
    bool parallel_subjects = false);

std::optional<CovarianceStepResult> compute_covariance_step_generic(
    const std::vector<SubjectObs>& subjects, const Vector& theta, const OmegaMatrix& omega, std::optional<double> lloq,
    const ErrorModel& em, const std::vector<Vector>& etas, std::size_t n_eta, const Vector& doses,
    const ConcFn& conc_fn, unsigned max_inner_iter = 20);

std::optional<CovarianceStepResult> compute_covariance_step_1cpt(
    const std::vector<SubjectObs>& subjects, const Vector& theta, const OmegaMatrix& omega, double f,
    std::optional<double> lloq, const ErrorModel& em, const Vector& doses, const std::vector<Vector>& etas,
    unsigned max_inner_iter = 20);

}  // namespace kr::pharma
