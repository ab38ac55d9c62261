#pragma once
// Importance-sampling EM: each iteration finds every subject's conditional mode, samples the
// subject's random effects from a normal proposal centred there (covariance s^2 H^-1, H the
// Hessian of the subject's joint objective at the mode: the spread of the effects given the
// subject's data; s^2 Omega where H is not positive definite; every tenth sample is drawn from
// N(mode, s^2 Omega) and all are weighted over the mixture of the two), weights the samples
// by the subject's joint density over the proposal density, and takes the M-step: ln theta_k
// (of the individual parameters theta_k exp(eta_k)) moves by the weighted mean of eta_k,
// Omega is the weighted second moments about that mean (each variance at least 1e-4 and
// within 100 times the current one), the residual error the weighted residual moments (or the
// FOCE re-estimate), and components of theta without an effect take a FOCE outer step in
// ln theta. No step is taken in the units of theta or of the data. The FOCE/FOCEI objective of
// the modes is the convergence measure and the reported `ofv`.
//
// With correlated effects the EM crawls along the ridge of the correlation, where nearly all
// the information is missing. With a full, free Omega, where the run would stop (up to three
// times), Newton's step on the likelihood estimated from the last iterations' draws, held,
// moves theta's effect components and Omega to that estimate's minimum where the objective
// is lower there, and the run goes on.
//
// The draws make the objective jitter from one iteration to the next, and the EM steps crawl
// near the end: a change between two iterations tells neither apart. The run is settled when,
// over the last kImpWindow iterations, the least-squares trend of the objective is no more
// than kImpTrendZ of its standard errors from flat and the drift it makes over the window is
// below the Monte Carlo error of the objective (that of the importance-weight estimate of -2
// log-likelihood of the iteration's draws), or below tol whatever the noise. An iteration that
// leaves the objective exactly as it was (nothing moved) is settled too.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "pharma/nlme/foce.hpp"

namespace kr::pharma {

struct ImpConfig {
  std::uint64_t n_iter = 100;    // 0 runs one iteration
  std::uint64_t n_samples = 300; // per subject and iteration; 0 draws one
  double proposal_scale = 1.0;   // finite and > 0
  std::uint64_t seed = 42;
  double tol = 1e-4;  // absolute OFV drift over the stop window; >= 0
  bool e_only = false;
};

struct ImpDiagnostics {
  Vector ofv_trace;
  // The Monte Carlo error of -2 log-likelihood from the last iteration's importance weights:
  // 2 sqrt(sum over subjects of 1 / ESS_i - 1 / M), the delta-method error of each subject's
  // mean weight.
  double objective_mc_error = 0.0;
  Vector ess_fraction_trace;  // mean over subjects with observations of ESS_i / M
  Vector max_weight_trace;    // largest normalised weight of any subject
};

struct ImpFit {
  FoceResult result;
  ImpDiagnostics diagnostics;
};

// The stop rule's window of iterations and its bound on the trend, in standard errors.
inline constexpr std::size_t kImpWindow = 8;
inline constexpr double kImpTrendZ = 2.0;

// What the stop rule reads of the last kImpWindow objectives: their least-squares drift over
// the window and that drift over its standard error (0 for a flat window).
struct ObjectiveTrend {
  double drift = 0.0;
  double z = 0.0;
};
ObjectiveTrend objective_trend(const double* last_window);

// -2 log-likelihood by importance sampling, with its Monte Carlo error.
struct ImportanceM2ll {
  double value = 0.0;     // every ln(2 pi) of the FOCE objective kept
  double mc_error = 0.0;  // 2 sqrt(sum over subjects of 1 / ESS_i - 1 / M)
};

// A point at which -2 log-likelihood is estimated, with the subjects' starts for their modes.
struct ImportancePoint {
  const Vector& theta;
  const OmegaMatrix& omega;
  const ErrorModel& em;
  const std::vector<Vector>& etas;
};

// -2 log-likelihood at two points by importance sampling, with imp's weights, and the Monte
// Carlo error of their difference: per subject with observations, n_samples draws (at least 1)
// from N(mode, Omega) about the subject's conditional mode at each point (searched from its
// entry of `etas`), one set of standard normals (drawn in subject order from one stream seeded
// by `seed`) mapped through both proposals. The difference's error is that of the paired
// per-subject terms (2 sqrt(sum over subjects and draws of the squared differences of the two
// points' normalised weights)): far below the two errors combined where the points are near.
// The subjects run on the pool with a thread-safe prediction; the sums run in subject order.
struct PairedM2ll {
  ImportanceM2ll first;
  ImportanceM2ll second;
  double difference_mc_error = 0.0;
};
Result<PairedM2ll> paired_importance_m2ll_generic(const std::vector<SubjectObs>& subjects, const ImportancePoint& first,
                                                  const ImportancePoint& second, const Vector& doses,
                                                  const std::optional<double>& lloq, const ConcFn& conc_fn,
                                                  unsigned max_inner_iter, std::uint64_t n_samples,
                                                  std::uint64_t seed);

// At most this many random effects.
inline constexpr std::size_t kImpMaxEta = 7;

// Reads lloq, max_inner_iter, interaction and estimate_sigma of the FOCE settings. Checks
// (ours; the first failure is returned): the LLOQ, lengths, doses, subject indices, finite
// data, Omega's dimension against n_eta (at most 7), theta's length (at least n_eta), the
// error model, proposal_scale finite and > 0, tol not NaN and >= 0.
Result<ImpFit> fit_imp_generic(const FoceEstimator& estimator, const Vector& times, const Vector& y,
                               const std::vector<std::size_t>& subject_idx, std::size_t n_subjects,
                               const Vector& doses, const ErrorModel& error_model, const Vector& theta_init,
                               OmegaMatrix omega, std::size_t n_eta, const ConcFn& conc_fn, const ImpConfig& imp);

}  // namespace kr::pharma
