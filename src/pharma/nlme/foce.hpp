#pragma once
// FOCE and FOCEI population estimation: settings, the result of every population fit, the
// generic outer iteration over a prediction function, and the one-compartment oral fit with
// its nested Laplace objective and covariance step.
//
// The objective `ofv` is -2 log-likelihood in Laplace form, with n_obs ln(2 pi) included;
// NONMEM's OFV is `ofv` - n_obs ln(2 pi).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "pharma/nlme/covariance_step.hpp"
#include "pharma/nlme/inner.hpp"
#include "pharma/nlme/random_effect_transform.hpp"

namespace kr::pharma {

struct FoceConfig {
  std::optional<double> lloq;
  // One flag per random effect, true where its variance is held at its start (none given:
  // every variance free); a list of another length is refused (check_omega_fixed).
  std::optional<std::vector<bool>> omega_fixed;
  unsigned max_outer_iter = 100;
  unsigned max_inner_iter = 20;
  double tol = 1e-4;
  double rel_tol = 1e-8;
  double omega_damping = 0.7;
  double omega_max_ratio = 100.0;
  bool interaction = true;
  bool estimate_sigma = true;
  bool diagonal_omega = false;
};

struct FoceResult {
  Vector theta;
  Vector omega;
  OmegaMatrix omega_matrix;
  Matrix correlation;
  std::vector<Vector> eta;
  double ofv = kOfvSentinel;
  bool converged = false;
  unsigned n_iter = 0;
  double sigma = 0.0;
  double sigma_init = 0.0;
  // The proportional part of a combined residual model at the end (sigma is its additive
  // part); absent for the other kinds.
  std::optional<double> sigma_prop;
  // The objective at the start, with each subject at its mode there (where the fit took it).
  double start_ofv = kOfvSentinel;
  std::optional<CovarianceStepResult> covariance_step;
  // Why a fit that ran to its end is not converged, where a cause is known (empty otherwise).
  std::string message;
  // Not converged only because the variance of a random effect that the data do not
  // identify falls toward 0: the rest of the estimates stand at the optimum on that boundary.
  bool effect_vanishes = false;
  // The first random effect whose removal does not raise the objective by tol at the end
  // (whether or not the Newton steps confirmed the rest), if any.
  std::optional<std::size_t> vanishing_effect;
};

// Why a fit whose random effect k (ending at SD sd) vanishes is not converged.
std::string vanishing_effect_message(std::size_t k, double sd);

// A fit whose correlation of two random effects reaches +-0.999 is on the boundary of the
// correlations, not at a converged estimate: it is not converged, and says which.
void judge_correlation_bound(FoceResult& r);

// A fit whose every prediction sits on the floor at its estimates is not converged, and says
// why: conc(i, t) is subject i's prediction at time t under r's theta and effects.
template <class Conc>
void judge_predictions_on_floor(FoceResult& r, const std::vector<SubjectObs>& subjects, Conc&& conc) {
  if (some_prediction_above_floor(subjects, conc)) return;
  r.converged = false;
  r.message = kPredictionsOnFloorMessage;
}

struct FoceEstimator {
  FoceConfig config;

  // `transforms` (one per theta, or empty for all log-normal) fixes the scale on which the
  // mean random effects move into theta: theta exp(m), or a shift on the logit scale; a
  // logit-normal theta is kept inside its bounds throughout.
  Result<FoceResult> fit_generic(const Vector& times, const Vector& y, const std::vector<std::size_t>& subject_idx,
                                 std::size_t n_subjects, const Vector& doses, const ErrorModel& error_model,
                                 const Vector& theta_init, OmegaMatrix omega, std::size_t n_eta,
                                 const ConcFn& conc_fn,
                                 std::span<const RandomEffectTransform> transforms = {}) const;

  // fit_generic from the given start alone (fit_generic adds, for a full Omega, the start at
  // the converged diagonal fit).
  Result<FoceResult> fit_generic_once(const Vector& times, const Vector& y,
                                      const std::vector<std::size_t>& subject_idx, std::size_t n_subjects,
                                      const Vector& doses, const ErrorModel& error_model, const Vector& theta_init,
                                      OmegaMatrix omega, std::size_t n_eta, const ConcFn& conc_fn,
                                      std::span<const RandomEffectTransform> transforms = {}) const;

  Result<FoceResult> fit_1cpt_oral_correlated(const Vector& times, const Vector& y,
                                              const std::vector<std::size_t>& subject_idx, std::size_t n_subjects,
                                              const Vector& doses, double f, const ErrorModel& error_model,
                                              const Vector& theta_init, OmegaMatrix omega) const;
};

struct OuterStep {
  Vector theta;
  OmegaMatrix omega;
};

// How the outer step moves theta: by absolute steps (differences of 1e-7, a step of 1% of
// theta's mean magnitude) or by relative ones, steepest descent in ln theta, which no unit of
// the parameters changes.
enum class ThetaSteps : std::uint8_t { Absolute, Relative };

OuterStep outer_step_generic(const std::vector<SubjectObs>& subjects, const Vector& theta, const OmegaMatrix& omega,
                             double lloq, bool censored, const ErrorModel& em, const std::vector<Vector>& etas,
                             std::size_t n_eta, const Vector& doses, const ConcFn& conc_fn,
                             ThetaSteps steps = ThetaSteps::Absolute);
// (1 - w) candidate + w current, variances clamped into [1e-4, max(v_k r, 1e-4)] and
// correlations bounded by 0.999; a NaN variance fails the blend.
Result<OmegaMatrix> damped_omega_blend(const OmegaMatrix& current, const OmegaMatrix& candidate,
                                       const Vector& ref_variances, double w, double ratio);
ErrorModel blend_sigma(const ErrorModel& old_model, const ErrorModel& new_model);
void apply_omega_fixed_matrix(OmegaMatrix& omega, const Matrix& reference, const std::vector<bool>& fixed);
// A flag list of omega_fixed whose length is not n_eta, the random effects it flags (the
// occasion effects included), refused by its length and the length expected: extra flags were
// ignored and missing ones taken as free. Every fit that reads the flags checks them so.
Result<void> check_omega_fixed(const FoceConfig& config, std::size_t n_eta);
void enforce_diagonal_omega(OmegaMatrix& omega);
// omega_fixed (variances held at `reference`'s, uncorrelated) then diagonal_omega.
void hold_omega_settings(OmegaMatrix& omega, const Matrix& reference, const FoceConfig& config);

// The nested Laplace objective of the one-compartment oral fit over
// x = (ln CL, ln V, ln ka, ln sd_0..2[, free residual entries]), with each subject's mode
// re-optimised inside every evaluation from a warm-start cache: the FOCEI objective, or with
// `interaction` clear the FOCE one (the objective the fit reports). Not a pure function of x:
// one instance must never be evaluated concurrently.
class FoceNestedOfv {
 public:
  FoceNestedOfv(const std::vector<SubjectObs>& subjects, const Vector& doses, double f, std::optional<double> lloq,
                unsigned max_inner_iter, const ErrorModel& em, bool estimate_sigma, std::vector<Vector> cache,
                bool interaction = true);

  struct Unpacked {
    Vector theta;
    OmegaMatrix omega;
    ErrorModel error_model;
  };
  Result<Unpacked> unpack(const Vector& x) const;
  Result<double> laplace_ofv(const Vector& x);
  Result<Vector> gradient(const Vector& x);
  // x of given values.
  Vector pack(const Vector& theta, const Vector& sds, const ErrorModel& em) const;

  std::vector<Vector>& cache() { return cache_; }

 private:
  const std::vector<SubjectObs>& subjects_;
  const Vector& doses_;
  double f_;
  std::optional<double> lloq_;
  unsigned max_inner_iter_;
  ErrorModel fixed_em_;
  bool estimate_sigma_;
  std::vector<Vector> cache_;
  bool interaction_;
};

}  // namespace kr::pharma
