#pragma once
// One subject of a population fit at fixed theta, Omega and residual model: the negative
// log joint density F(eta) of its observations and random effects (without normalising
// constants), its finite-difference Hessian and the conditional mode of eta by damped
// Newton; and the population objective built from them, the Laplace form of
// -2 log-likelihood, with FOCEI (curvature of F) or FOCE (curvature of the weighted
// residuals) and the residual-scale re-estimate.
//
// Two roads share every step: the one-compartment oral road, whose prediction is written
// in (theta = CL, V, ka; eta_k acts on theta_k; bioavailability F passed apart), and the
// generic road, whose prediction is the caller's ConcFn.

#include <algorithm>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "models/pk/error_model.hpp"
#include "pharma/nlme/omega.hpp"
#include "platform/pool.hpp"

namespace kr::pharma {

using kr::models::pk::ErrorKind;
using kr::models::pk::ErrorModel;

struct Observation {
  double t = 0.0;
  double y = 0.0;
};
using SubjectObs = std::vector<Observation>;

// Whether some observation is quantified (not below the LLOQ; every one without an LLOQ).
// With every observation censored the likelihood is a plateau wherever the predictions fall
// far below the LLOQ, which has no optimum: a fit there is never converged.
inline bool any_quantified(const std::vector<SubjectObs>& subjects, const std::optional<double>& lloq) {
  if (!lloq) return true;
  for (const SubjectObs& s : subjects) {
    for (const Observation& o : s) {
      if (!(*lloq > o.y)) return true;
    }
  }
  return false;
}

// The floor under every prediction inside a residual variance or a logarithm.
inline constexpr double kPredictionFloor = 1e-30;
// Why a fit whose every prediction sits on that floor is no estimate: the predictions no
// longer move with the parameters, and with a residual variance that scales with the
// prediction the likelihood grows without bound as they fall (every observation 0 under a
// proportional error), so whatever point the iteration stops at is set by the floor.
inline constexpr const char* kPredictionsOnFloorMessage =
    "every prediction sits on the 1e-30 floor at the estimates: the data say nothing of the parameters there, and "
    "the objective is set by the floor, not by an optimum";

// Whether some prediction at an observation rises above the floor: conc(i, t) is subject i's
// prediction at time t under the fit's estimates.
template <class Conc>
bool some_prediction_above_floor(const std::vector<SubjectObs>& subjects, Conc&& conc) {
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    for (const Observation& o : subjects[i]) {
      if (conc(i, o.t) > kPredictionFloor) return true;
    }
  }
  return false;
}

// (theta, eta, dose, t) -> predicted concentration. Must not fail.
using ConcFn = std::function<double(std::span<const double> theta, std::span<const double> eta, double dose, double t)>;

// A subject's predictions at its observation times in one call: out[m] is
// fn(theta, eta, dose, f, obs[m].t), the same number, with the individual parameters and the
// kernel built once for all of them.
using BatchConc = void (*)(std::span<const double> theta, std::span<const double> eta, double dose, double f,
                           const Observation* obs, std::size_t n, double* out);

// A prediction function that may run on several threads at once: a plain function of its
// arguments (thread-local caches allowed) with the bioavailability bound to it, and
// optionally its batch form. The built-in model kinds hand theirs out in this form; any other
// ConcFn (a caller's, one that holds state) is evaluated on one thread.
// The effects of the same one-compartment oral curve (individual parameters theta e^eta) with
// absorption and elimination traded (flip-flop): (CL, V, ka) and (CL, CL / ka, CL / V) predict
// the same concentrations.
Vector flip_flop_mirror(std::span<const double> theta, std::span<const double> eta);

struct ThreadSafeConc {
  double (*fn)(std::span<const double> theta, std::span<const double> eta, double dose, double f, double t) = nullptr;
  double f = 1.0;
  BatchConc batch = nullptr;
  // Other effects of the same predictions (flip_flop_mirror), where the model has them: the
  // mode searches try them too.
  Vector (*mirror)(std::span<const double> theta, std::span<const double> eta) = nullptr;
  double operator()(std::span<const double> theta, std::span<const double> eta, double dose, double t) const {
    return fn(theta, eta, dose, f, t);
  }
};
// The same predictions with no mirror for the mode searches to try.
ConcFn without_mirror(const ConcFn& fn);
// A prediction function the library builds around data it only reads (regimens, occasion
// layouts, covariate trajectories, transforms; its caches are per thread): as safe on several
// threads as ThreadSafeConc.
struct ThreadSafeClosure {
  ConcFn fn;
  double operator()(std::span<const double> theta, std::span<const double> eta, double dose, double t) const {
    return fn(theta, eta, dose, t);
  }
};
inline bool conc_fn_thread_safe(const ConcFn& fn) {
  return fn.target<ThreadSafeConc>() != nullptr || fn.target<ThreadSafeClosure>() != nullptr;
}

// body(i) for every subject index i in [0, n), its values in index order: on the pool when
// `parallel`, else one after another. A body returning a Result makes the call fail with the
// error of the lowest failing index. Callers combine the values in index order, so their
// results do not depend on the thread count. On the pool, a cancel request fails the tasks
// that have not started.
template <class F>
auto map_subjects(std::size_t n, bool parallel, F&& body)
    -> Result<std::vector<typename kr::platform::detail::TaskResult<
        std::remove_cvref_t<std::invoke_result_t<F&, std::size_t>>>::value_type>> {
  using Traits = kr::platform::detail::TaskResult<std::remove_cvref_t<std::invoke_result_t<F&, std::size_t>>>;
  using Values = std::vector<typename Traits::value_type>;
  // Subjects [from, to) one after another; the first failure ends the run.
  auto run = [&body](std::size_t from, std::size_t to) -> Result<Values> {
    Values out;
    out.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) {
      if constexpr (Traits::is_result) {
        auto r = body(i);
        if (!r) return fail(std::move(r.error()));
        out.push_back(std::move(*r));
      } else {
        out.push_back(body(i));
      }
    }
    return out;
  };
  if (!parallel || n < 2) return run(0, n);
  // A subject's work is often a few microseconds: the pool takes runs of subjects, a few per
  // thread, so that handing out tasks costs little beside them.
  const std::size_t n_runs = std::min(n, 4 * kr::platform::current_num_threads());
  auto runs = kr::platform::parallel_map(n_runs, [&](std::size_t r) { return run(r * n / n_runs, (r + 1) * n / n_runs); });
  if (!runs) return fail(std::move(runs.error()));
  Values out;
  out.reserve(n);
  for (Values& part : *runs) {
    for (auto& v : part) out.push_back(std::move(v));
  }
  return out;
}

inline constexpr double kLn2Pi = 1.8378770664093453;
// The ln(2 pi) that a subject's observations bring to -2LL: one per observation that enters as
// a density; a censored one (below the lloq, with censoring on) enters as a probability,
// -2 ln Phi(z), which has none.
double density_constant(const SubjectObs& obs, double lloq, bool censored);
// The combined error's scales (a, b) minimising sum_k w_k (ln V_k + r_k^2 / V_k) with
// V_k = a^2 + b^2 f_k^2 (predictions f, residuals r), from (a, b); each at least 1e-6.
std::pair<double, double> combined_error_scales(const Vector& f, const Vector& r, const Vector& w, double a,
                                                double b);
// The value of a population objective that cannot be evaluated.
inline constexpr double kOfvSentinel = 1.7976931348623157e308;

double individual_conc(const Vector& theta, const Vector& eta, double dose, double f, double t);

double inner_objective(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega, const ErrorModel& em,
                       double dose, double f, double lloq, const Vector& eta, bool censored);
double inner_objective_generic(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega,
                               const ErrorModel& em, double dose, double lloq, const Vector& eta,
                               const ConcFn& conc_fn, bool censored);
Matrix inner_hessian(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega, const ErrorModel& em,
                     double dose, double f, double lloq, const Vector& eta, bool censored);
// *centre, when given, receives F(eta) (inner_objective_generic's value).
Matrix inner_hessian_generic(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega,
                             const ErrorModel& em, double dose, double lloq, const Vector& eta,
                             const ConcFn& conc_fn, bool censored, double* centre = nullptr);
Result<Vector> inner_optimize_eta(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega, double dose,
                                  double f, double lloq, const ErrorModel& em, const Vector& eta0,
                                  unsigned max_iter, bool censored);
// The one-compartment oral mode from eta0 with F and the inner Hessian at it: the values of
// inner_optimize_eta, inner_objective and inner_hessian, with no evaluation made twice.
struct InnerLaplace {
  Vector eta;
  double objective = 0.0;
  Matrix hessian;
};
InnerLaplace inner_laplace(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega, double dose, double f,
                           double lloq, const ErrorModel& em, const Vector& eta0, unsigned max_iter, bool censored);
Result<Vector> inner_optimize_eta_generic(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega,
                                          double dose, double lloq, const ErrorModel& em, const Vector& eta0,
                                          unsigned max_iter, const ConcFn& conc_fn, bool censored);
// Every subject's conditional mode from its entry of `etas` (subjects without observations
// keep theirs), on the pool when conc_fn is thread-safe; the first failure in subject order.
Result<void> update_modes_generic(const std::vector<SubjectObs>& subjects, const Vector& theta,
                                  const OmegaMatrix& omega, const Vector& doses, double lloq, const ErrorModel& em,
                                  std::vector<Vector>& etas, unsigned max_iter, const ConcFn& conc_fn, bool censored);

// A subject whose eta is no resolved conditional mode at a fit's estimates: F's Hessian there
// is not positive definite (decrease infinite) or a Newton step promises to lower F by
// `decrease`, more than the mode searches leave.
struct UnresolvedMode {
  std::size_t subject = 0;
  double decrease = 0.0;
};
// The first such subject in subject order (subjects without observations have no mode).
std::optional<UnresolvedMode> unresolved_mode_1cpt(const std::vector<SubjectObs>& subjects, const Vector& theta,
                                                   const OmegaMatrix& omega, double f, double lloq,
                                                   const ErrorModel& em, const Vector& doses,
                                                   const std::vector<Vector>& etas, bool censored);
std::optional<UnresolvedMode> unresolved_mode_generic(const std::vector<SubjectObs>& subjects, const Vector& theta,
                                                      const OmegaMatrix& omega, double lloq, const ErrorModel& em,
                                                      const Vector& doses, const std::vector<Vector>& etas,
                                                      const ConcFn& conc_fn, bool censored);
// Why a fit with such a subject is not converged.
std::string unresolved_mode_message(const UnresolvedMode& u);

// Sum over subjects with observations of 2 F_i + ln det H_i + ln det Omega + n_i ln(2 pi):
// -2 log-likelihood in Laplace form (exact for a model linear in eta with additive error).
// NONMEM reports this value less N_obs ln(2 pi).
Result<double> compute_foce_ofv(const std::vector<SubjectObs>& subjects, const Vector& theta,
                                const OmegaMatrix& omega, double f, double lloq, const ErrorModel& em,
                                const Vector& doses, const std::vector<Vector>& etas, std::size_t q, bool censored,
                                bool interaction);
Result<double> compute_foce_ofv_generic(const std::vector<SubjectObs>& subjects, const Vector& theta,
                                        const OmegaMatrix& omega, double lloq, const ErrorModel& em,
                                        const std::vector<Vector>& etas, std::size_t q, const Vector& doses,
                                        const ConcFn& conc_fn, bool censored, bool interaction);

ErrorModel estimate_sigma_mle_1cpt(const std::vector<SubjectObs>& subjects, const Vector& theta,
                                   const std::vector<Vector>& etas, double f, const Vector& doses,
                                   const ErrorModel& current);
ErrorModel estimate_sigma_mle_generic(const std::vector<SubjectObs>& subjects, const Vector& theta,
                                      const std::vector<Vector>& etas, const Vector& doses, const ErrorModel& current,
                                      const ConcFn& conc_fn);

}  // namespace kr::pharma
