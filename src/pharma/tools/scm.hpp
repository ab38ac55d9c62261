#pragma once
// Stepwise covariate modelling for the one-compartment oral population model: forward
// selection of covariate-parameter relations by the chi-square(1) test of the drop in OFV,
// then backward elimination by the rise. The base model is the population FOCEI fit of the
// engine (diagonal Omega, residual model held); every covariate model is fitted to its own
// optimum of the same objective from its parent's estimates, once: backward elimination takes
// the converged fits of the forward steps. A fit that does not converge is skipped and
// reported. Pure: nothing is kept between calls.
//
// The OFV is the FOCEI -2 log-likelihood in Laplace form, n_i ln(2 pi) included per subject
// (the convention of the population fits); selection uses differences only.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "models/pk/error_model.hpp"
#include "pharma/nlme/foce.hpp"
#include "pharma/nlme/omega.hpp"

namespace kr::pharma {

enum class ScmRelationship : std::uint8_t { Power = 0, Proportional = 1, Exponential = 2 };

std::string_view scm_relationship_name(ScmRelationship r);

struct CovariateCandidate {
  std::string name;
  std::size_t param_index = 0;  // 0 CL, 1 V, 2 Ka
  std::vector<double> values;   // one per subject
  double reference = 0.0;
  ScmRelationship relationship = ScmRelationship::Power;
};

// The search reads forward_alpha and backward_alpha; each fit reads max_outer_iter,
// max_inner_iter and tol of the FOCE settings (the other fields are carried).
struct ScmEstimator {
  FoceConfig config;
  double forward_alpha = 0.05;
  double backward_alpha = 0.01;
};

struct ScmStep {
  std::string name;
  std::size_t param_index = 0;
  ScmRelationship relationship = ScmRelationship::Power;
  double delta_ofv = 0.0;
  double p_value = 1.0;
  double coefficient = 0.0;
  bool included = false;
};

struct ScmResult {
  std::vector<ScmStep> selected;
  // Candidate fits that did not converge: never selected nor removed on their OFV.
  std::vector<ScmStep> skipped;
  // Whether the base fit converged; without it the search selects nothing.
  bool base_converged = false;
  std::vector<ScmStep> forward_trace;
  std::vector<ScmStep> backward_trace;
  std::vector<double> theta;
  OmegaMatrix omega;
  double final_ofv = 0.0;
  double base_ofv = 0.0;
};

struct CovFitResult {
  std::vector<double> theta;
  OmegaMatrix omega;
  double ofv = 0.0;
  bool converged = false;
  std::vector<Vector> etas;  // each subject's mode at the end point
};

using SubjectData = std::vector<std::vector<std::pair<double, double>>>;  // (time, y) per subject

// Upper tail of chi-square(1) through the three-term erf approximation (A&S 7.1.25), and
// its inverse by 60 bisection steps on [0, 30].
double chi2_sf_1df(double x);
double chi2_critical_1df(double alpha);

// The covariate-model FOCEI fit (diagonal Omega, residual model held): Newton steps on the
// population objective from theta (CL, V, Ka then one coefficient per relation, each scaled in
// the optimiser's coordinates by its covariate's spread, so that a covariate's unit does not
// change the fit) and omega,
// the modes warm-started from `etas` (zeros when empty); converged only when the expected
// decrease to the optimum of the local quadratic model passes the tolerance.
Result<CovFitResult> fit_cov_foce(const SubjectData& subjects, std::size_t n_subjects,
                                  const kr::models::pk::ErrorModel& em, const std::vector<double>& theta, double dose,
                                  double bioavailability, const OmegaMatrix& omega,
                                  const std::vector<const CovariateCandidate*>& relations,
                                  const ScmEstimator& settings, std::vector<Vector> etas = {});

Result<ScmResult> run_scm_1cpt_oral(const ScmEstimator& settings, const std::vector<double>& times,
                                    const std::vector<double>& y, const std::vector<std::uint64_t>& subject_idx,
                                    std::size_t n_subjects, double dose, double bioavailability,
                                    const kr::models::pk::ErrorModel& em, const std::vector<double>& theta_init,
                                    const OmegaMatrix& omega_init, const std::vector<CovariateCandidate>& candidates);

}  // namespace kr::pharma
