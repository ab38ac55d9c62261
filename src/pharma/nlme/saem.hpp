#pragma once
// SAEM: stochastic approximation EM for a population model given by its prediction function.
// The E-step moves each subject's n_chains chains of eta by Metropolis-Hastings steps under the
// subject's log posterior (kIndependenceSteps, kComponentSweeps, kBlockSteps); the M-step
// averages the chains' second moment of eta into Omega with a decreasing step and absorbs the
// mean eta into theta (predictions see theta exp(eta)).
//
// The residual scale (additive, proportional, exponential; without an LLOQ) is updated from
// the residuals' second moment at the chains' etas; other error models keep theirs. In the
// exploration phase the variances shrink by at most a factor kAnnealing per iteration. The
// reported `ofv`
// (compute_marginal_ofv_generic) has neither ln det Omega nor 2 pi terms, so it is not -2
// log-likelihood and not comparable with FOCE's. The run always performs n_burn + n_iter
// iterations; `converged` is the stability test below and, on every entry point's road, the
// mode test of kModeShift (require_saem_mode).

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "pharma/nlme/covariates.hpp"
#include "pharma/nlme/foce.hpp"
#include "pharma/nlme/population_data.hpp"

namespace kr::pharma {

struct SaemDiagnostics {
  Vector acceptance_rates;             // per subject, accepted / proposed since the last reset
  Vector ofv_trace;                    // after iterations 0, 10, 20, ... and the last
  std::vector<Vector> theta_trace;     // theta after each averaging iteration (when asked)
  Vector relative_change;              // per theta component, between the last two trace entries
  // Per random effect, when the trace has >= 20 entries, from theta's trace column of the same
  // index; NaN for a random effect beyond theta's length (it has no column).
  std::optional<Vector> geweke_scores;
  bool burn_in_only = false;
  // The Monte Carlo covariance of the averaged estimates on the covariance step's scale (ln
  // theta, ln SD of each random effect, ln of the residual scales), from kMcBatches batch means
  // of the averaging window; empty when the window holds fewer iterations than batches.
  Matrix estimate_covariance;
};

struct SaemFit {
  FoceResult result;
  SaemDiagnostics diagnostics;
};

// The most chains per subject a run accepts.
inline constexpr std::uint64_t kMaxChains = 1'000'000;
// n_chains = kAutoChains (the default) runs ceil(kAutoChainTotal / subjects with observations)
// chains per subject (at least one) over the first half of the burn-in, and
// ceil(kAutoSettlingChainTotal / subjects) from there to the end: few subjects give the
// M-step's moments few draws. The burn-in's last state is where the averaging phase starts,
// and its spread (the chains' Monte Carlo error, with the steps at 1) is what that phase has
// to average away: on Theoph (12 subjects) the end lay 0.48 above the optimum's -2
// log-likelihood (median over 16 runs) with 5 chains throughout and steps 1 / k, 0.43 with 17
// in the averaging phase alone; under the steps and averaging below, 0.27 with 17 in the
// averaging phase alone, 0.13 with 17 over the last half of the burn-in as well.
inline constexpr std::uint64_t kAutoChains = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kAutoChainTotal = 50;
inline constexpr std::uint64_t kAutoSettlingChainTotal = 200;
// The E-step's kernels: per chain and iteration, kIndependenceSteps steps of an independence
// proposal from N(0, Omega), kComponentSweeps sweeps of one-effect random walks (one step per
// effect), then kBlockSteps random walks of all effects together (Kuhn and Lavielle's
// SAEM-MCMC).
inline constexpr std::uint64_t kIndependenceSteps = 2;
inline constexpr std::uint64_t kComponentSweeps = 2;
inline constexpr std::uint64_t kBlockSteps = 2;
// The averaging phase's M-step takes steps (k - n_burn + 1)^-kStepExponent, and the estimates
// are the averages of its iterates (theta on its transform's free scale, Omega, the residual
// variance) over the phase's last kAveragedShare (Polyak and Ruppert's averaging): steps
// 1 / k froze the burn-in's last spread (1,000 averaging iterations ended where 100 did), while
// the average of iterates under longer steps has the 1 / k rate without freezing.
inline constexpr double kStepExponent = 0.6;
inline constexpr double kAveragedShare = 0.5;
// The batches of the averaging window whose means give the averages' Monte Carlo covariance.
inline constexpr std::size_t kMcBatches = 5;
// The convergence test: over the last quarter of the averaging phase (at least kStableWindow
// iterations) every estimate (theta, the SDs of Omega; the averages once they are taken) stays
// within kStableRange on the log scale, and no SD is below kCollapsedSd.
inline constexpr std::uint64_t kStableWindow = 20;
inline constexpr double kStableRange = 0.05;
inline constexpr double kCollapsedSd = 0.05;
// A converged run must also sit at a mode: a FOCEI fit started at its end point moves no
// theta by more than this on the log scale.
inline constexpr double kModeShift = 0.25;
// The outer iterations that FOCEI fit may take.
inline constexpr unsigned kModeCheckIterations = 500;
// The residual models SAEM estimates: the combined one is refused.
Result<void> check_saem_error_model(const ErrorModel& em);
// The verdict on a run's objective: -2 log-likelihood at its end point and at the FOCEI
// optimum reached from there, by paired importance sampling (kVerdictDraws draws per subject
// on one fixed stream), may differ by at most what the Monte Carlo error explains. A run that
// states the Monte Carlo covariance of its estimates (SAEM, from its batch means): the excess
// that error leaves above the optimum on average (ExpectedExcess) plus kObjectiveErrorZ times
// the spread of that excess and the error of the paired difference, combined. Another (imp):
// kObjectiveErrorZ times its own error of the objective (its importance weights) or the two
// evaluations' errors combined as if independent, whichever is larger.
inline constexpr std::uint64_t kVerdictDraws = 1000;
inline constexpr std::uint64_t kVerdictSeed = 0x5eed;
inline constexpr double kObjectiveErrorZ = 3.0;

// The data and prediction of a fit as the generic roads take them (`doses`: what each
// subject's prediction reads as its dose, a slot on the roads that carry their own dosing).
struct PopulationProblem {
  PopulationData data;
  const ConcFn& conc_fn;
};

// What the verdict on the objective reads: the fit's problem, the Monte Carlo error of the
// run's own objective (0 without one) and the Monte Carlo covariance of its estimates on the
// covariance step's scale (empty without one).
struct ObjectiveCheck {
  PopulationProblem problem;
  double run_mc_error = 0.0;
  Matrix estimate_covariance = {};
};

// What a run's Monte Carlo error of its estimates, covariance S on the covariance step's
// scale, adds to -2 log-likelihood above the optimum, to second order with H its Hessian there
// (the covariance step's R): on average 1/2 tr(H S), with the SD sqrt(1/2 tr(H S H S)) (a
// quadratic form of normal errors). Both 0 when the two do not match.
struct ExpectedExcess {
  double mean = 0.0;
  double sd = 0.0;
};
ExpectedExcess expected_excess(const Matrix& hessian, const Matrix& estimate_covariance);
// In the exploration phase a variance (Omega's diagonal, the residual variance) is at least
// this share of its value after the previous iteration.
inline constexpr double kAnnealing = 0.95;

struct SaemEstimator {
  std::optional<double> lloq;
  std::uint64_t n_burn = 200;
  std::uint64_t n_iter = 100;
  std::uint64_t n_chains = kAutoChains;  // chains per subject
  double proposal_scale = 0.5;
  double target_accept_low = 0.2;
  double target_accept_high = 0.45;
  std::uint64_t seed = 12345;
  double tol = 1e-4;  // carried into bootstrap replicates; no step of the run reads it
  bool return_theta_trace = false;
  // Run the covariance step at the end (FoceResult::covariance_step). The bootstrap's refits
  // turn it off: it draws no random numbers and changes no estimate, and they never read it.
  bool covariance_step = true;

  // Checks, in order: lengths ("times/y/subject_idx length mismatch"), doses
  // ("doses.len()=m != n_subjects=n"), the error model, the LLOQ, then (ours) subject
  // indices, finite data, Omega's dimension against n_eta and theta's length, the
  // covariates (a relationship without a formula is NotImplemented) and n_chains (1 to
  // kMaxChains). `transforms` (one per
  // theta, or empty for all log-normal) fixes the scale of the M-step's move of the mean
  // random effect into theta (see FoceEstimator::fit_generic).
  // n_chains (1 to kMaxChains), then the memory of a theta trace of n_iter rows of
  // n_theta values, before any work: "return_theta_trace with n_iter = N keeps about B bytes,
  // more than the A bytes of memory available".
  Result<void> check_run_settings(std::size_t n_theta) const;
  // The chains per subject of a run on n_active subjects with observations, in the first half
  // of the burn-in or (settling) from there on.
  std::uint64_t chains_per_subject(std::size_t n_active, bool settling = false) const;

  Result<SaemFit> fit_generic_cov(const Vector& times, const Vector& y, const std::vector<std::size_t>& subject_idx,
                                  std::size_t n_subjects, const Vector& doses, const ErrorModel& error_model,
                                  const Vector& theta_init, OmegaMatrix omega, std::size_t n_eta,
                                  const ConcFn& conc_fn, const std::vector<CovariateSpec>& covariates,
                                  std::span<const RandomEffectTransform> transforms = {}) const;
};

// A FOCEI fit of the run's own model (its prediction function, covariates and transforms)
// with the given settings, residual model, start theta and start Omega.
using FoceiFromEnd =
    std::function<Result<FoceResult>(const FoceEstimator&, const ErrorModel&, const Vector&, OmegaMatrix)>;

// The mode test of a run that says converged: a FOCEI fit from its end point (its theta, the
// diagonal of its Omega, its residual scale) that converges and moves some theta by more than
// kModeShift on the log scale (or to a value of another sign) makes the run not converged. A
// FOCEI fit that fails or does not converge proves nothing either way; only an interrupt
// fails the run.
Result<SaemFit> require_saem_mode(Result<SaemFit> fit, const SaemEstimator& est, const ErrorModel& em,
                                  const FoceiFromEnd& focei, const PopulationProblem& problem);
// The mode test alone, on any run's end point: false when the FOCEI fit from there converges
// and moves some theta by more than kModeShift on the log scale (or to a value of another
// sign), true otherwise; only an interrupt fails it.
Result<bool> saem_end_is_mode(const SaemFit& fit, const SaemEstimator& est, const ErrorModel& em,
                              const FoceiFromEnd& focei);
// The same test on the end point of any estimator's fit (its theta, the diagonal of its
// Omega, its residual scale as the first number of `em`), with the fit's LLOQ.
Result<bool> end_is_mode(const FoceResult& end, const std::optional<double>& lloq, const ErrorModel& em,
                         const FoceiFromEnd& focei);
// The test with its reason: empty at a mode, else which theta the FOCEI fit moves, from
// where to where. With `objective` the run's verdict also compares -2 log-likelihood at its
// end point with that at the FOCEI optimum reached from there (kObjectiveErrorZ), in the
// run's own Omega structure (a correlated run is refitted with its whole Omega; the
// bootstrap's short refits are judged by their theta alone).
Result<std::string> off_mode_reason(const FoceResult& end, const std::optional<double>& lloq, const ErrorModel& em,
                                    const FoceiFromEnd& focei, const ObjectiveCheck* objective = nullptr);
// The test on a fit that says converged: one off its mode is marked not converged, with the
// reason as its message.
Result<void> require_mode(FoceResult& r, const std::optional<double>& lloq, const ErrorModel& em,
                          const FoceiFromEnd& focei, const ObjectiveCheck& objective);

// The subject's log posterior up to constants: minus the observation terms and
// 0.5 eta^T Omega^-1 eta, minus 0.5 ln det Omega.
double individual_log_posterior_generic(const SubjectObs& obs, const Vector& theta_i, const OmegaMatrix& omega,
                                        const ErrorModel& em, const Vector& eta_i, double dose, const ConcFn& conc_fn,
                                        std::optional<double> lloq);

// 2 sum over subjects with observations of (observation terms + 0.5 eta^T Omega^-1 eta) at the
// subjects' typical values: no ln det Omega, no 2 pi.
double compute_marginal_ofv_generic(const std::vector<SubjectObs>& subjects, const Vector& theta,
                                    const OmegaMatrix& omega, const ErrorModel& em, const std::vector<Vector>& etas,
                                    const Vector& doses, const ConcFn& conc_fn,
                                    const std::vector<CovariateSpec>& covariates, std::optional<double> lloq);

// Geweke's z of a sequence: the first 10% against the last 50% (0 when they overlap or the
// standard error is below 1e-30).
double geweke_score(const Vector& x);

}  // namespace kr::pharma
