/*
 * Decides whether the analytic perturbative solution can be used for a prepared specification, and
 * builds the result when it can. An attempt passes from refusal tests through the profile minimum
 * and the interval bounds to validity checks at all three points. It ends in an accepted result, a
 * plain error, or an outside-validity outcome that may carry a warm start. The work is done in a
 * rescaled unit, and results and warm starts are converted back before they leave.
 */
#include "combination/validity.hpp"

#include <cmath>

#include "combination/bartlett.hpp"
#include "combination/fixed_variance.hpp"
#include "core/internal_fault.hpp"

namespace kr::combination {

Error validity_error() { return Error::computation(kValidityRadiusMessage); }

// Recognises the error by kind and exact text, so errors meant to count as validity failures must
// be built from the same message constant.
bool is_validity_error(const Error& e) noexcept {
  return e.kind() == core::ErrorKind::Computation && e.message() == kValidityRadiusMessage;
}

// For each systematic the condition value is 2 e^2 q, with e its error-on-error and q the
// quadratic form of theta with the pseudo-inverse correlation. With e = 0.5, q = 1 gives 0.5 and
// is within the threshold.
PerturbativeValidityDiagnostics compute_perturbative_validity(const PreparedSpecShared& shared,
                                                              const std::vector<Vector>& thetas) {
  KR_ASSERT(thetas.size() >= shared.systematics.size(), "kr::combination::compute_perturbative_validity",
            "fewer theta vectors than uncertain systematics");
  PerturbativeValidityDiagnostics out;
  out.threshold = 1.0;
  for (std::size_t k = 0; k < shared.systematics.size(); ++k) {
    const SystematicPrepared& s = shared.systematics[k];
    const double q = thetas[k].dot(s.corr_pinv * thetas[k]);
    const double c = q * (2.0 * s.error_on_error * s.error_on_error);
    out.systematic_names.push_back(s.name);
    out.condition_values.push_back(c);
    // The comparison is strict: a value of exactly 1 is outside, and so is NaN.
    out.within_threshold.push_back(c < out.threshold);
  }
  return out;
}

Result<void> ensure_perturbative_validity(const PreparedSpecShared& shared, const std::vector<Vector>& thetas) {
  const auto diag = compute_perturbative_validity(shared, thetas);
  for (bool ok : diag.within_threshold) {
    if (!ok) return fail(validity_error());
  }
  return {};
}

// The raw profile carries no validity check of its own here, so the thetas it returns are tested
// before the state is handed out.
Result<ProfiledGvmState> analytic_profile_at_mu(const PreparedSpec& prepared, std::uint64_t refinements, double mu) {
  auto state = AnalyticPerturbativeSolver(prepared).profile_at_mu_raw(refinements, mu);
  if (!state) return state;
  auto ok = ensure_perturbative_validity(*prepared.shared, state->thetas);
  if (!ok) return fail(std::move(ok.error()));
  return state;
}

// Returns the reason for refusing, or null when the analytic route may be tried.
const char* analytic_refusal(const PreparedSpecShared& sh) {
  // The expansion weighs residuals by the fixed precision; for a singular fixed covariance
  // that is a pseudo-inverse, which leaves the directions outside its range free instead of
  // forbidden.
  if (!is_well_conditioned_spd(sh.fixed_covariance)) return kSingularFixedCovarianceMessage;
  // tr(sum S_k) tr(W) bounds the ratio of the largest systematic variance to the smallest
  // fixed one from above. Up to about 1e26 the one-step answer holds to 1e-8 of sigma;
  // at 2e32 sigma was 2 % short, at 2e34 70 % (a systematic 1e17 times the statistics).
  double systematic = 0.0;
  for (const SystematicPrepared& s : sh.systematics) systematic += s.scaled_corr_regularized.trace();
  // Written as a negated comparison so that a NaN product is refused too.
  if (!(systematic * sh.fixed_precision.trace() <= kAnalyticDynamicRange)) return kAnalyticDynamicRangeMessage;
  return nullptr;
}

namespace {

// Whether a second refinement step leaves the profile at mu where the first put it.
Result<bool> refinement_converged(const PreparedSpec& prepared, double mu, double nll_one_step) {
  auto two = AnalyticPerturbativeSolver(prepared).profile_at_mu_raw(2, mu);
  if (!two) return fail(std::move(two.error()));
  // The tolerance is relative for values above 1 in size and absolute below: at 50 it is 50 times
  // the constant, at 0.2 the constant itself.
  return std::fabs(two->nll - nll_one_step) <= kRefinementTolerance * std::fmax(1.0, std::fabs(nll_one_step));
}

// The order matters: the warm start is made as soon as a minimum exists, before the first check
// that could reject it, so that later validity failures can hand it over.
AnalyticPerturbativeAttempt attempt_in_unit(PreparedSpec prepared, double ci_level, bool require_converged) {
  const PreparedSpecShared& sh = *prepared.shared;
  if (analytic_refusal(sh)) return AnalyticOutsideValidity{};
  auto state = minimize_analytic_profile(prepared, sh.mu_bounds.first, sh.mu_bounds.second);
  if (!state) {
    if (is_validity_error(state.error())) return AnalyticOutsideValidity{};
    return std::move(state.error());
  }
  auto guide = paper_warm_start_from_profiled_state(prepared, *state, state->mu);
  // Every failure past this point: the validity error hands over the warm start.
  auto outcome = [&](Error e) -> AnalyticPerturbativeAttempt {
    if (is_validity_error(e)) return AnalyticOutsideValidity{std::move(guide)};
    return e;
  };
  if (auto ok = ensure_perturbative_validity(sh, state->thetas); !ok) return outcome(std::move(ok.error()));
  const double q = chi2_quantile_1df(ci_level);
  // The interval ends where the profile has risen by half the chi-square quantile. At a level near
  // 0.683 the quantile is about 1, so the rise is 0.5.
  const double target = state->nll + q / 2.0;
  const double scale = sh.sigma_total <= 0.001 ? 0.001 : sh.sigma_total;
  auto [lower, upper] = analytic_profile_bound_pair(prepared, 1, state->mu, scale, target);
  if (!lower) return outcome(std::move(lower.error()));
  if (!upper) return outcome(std::move(upper.error()));
  // Validity at the minimum does not imply validity at the bounds, where the thetas differ, so
  // both ends are profiled and checked again.
  auto at_lower = analytic_profile_at_mu(prepared, 1, *lower);
  if (!at_lower) return outcome(std::move(at_lower.error()));
  auto at_upper = analytic_profile_at_mu(prepared, 1, *upper);
  if (!at_upper) return outcome(std::move(at_upper.error()));
  if (require_converged) {
    const std::pair<double, double> points[] = {
        {state->mu, state->nll}, {*lower, at_lower->nll}, {*upper, at_upper->nll}};
    for (const auto& [mu, nll] : points) {
      auto converged = refinement_converged(prepared, mu, nll);
      if (!converged) return outcome(std::move(converged.error()));
      // Missing convergence is treated as outside validity, not as an error, and keeps the warm
      // start.
      if (!*converged) return AnalyticOutsideValidity{std::move(guide)};
    }
  }

  GvmResultParts parts;
  parts.mu_hat = state->mu;
  parts.ci_level = ci_level;
  parts.lower = *lower;
  parts.upper = *upper;
  // The profile is zero at perfect agreement, so twice its minimum is the statistic.
  parts.chi2 = 2.0 * std::fmax(state->nll, 0.0);
  parts.gof_method = "analytic_perturbative_profile";
  parts.converged = true;
  parts.optimizer = {"analytic_perturbative_order_eps2", 1, 0, 0, "perturbative profile in original theta basis"};
  parts.thetas = state->thetas;
  parts.variance_scales = state->sigma2;
  parts.theta_l2_norms = state->theta_l2_norms;
  return AnalyticAccepted{gvm_result(prepared, std::move(parts))};
}

}  // namespace

// Solves in a unit scaled by k and undoes the scaling afterwards: an accepted result is unscaled
// with k, a warm start is multiplied back with 1/k, and an error needs no conversion.
AnalyticPerturbativeAttempt analytic_perturbative_attempt(PreparedSpec prepared, double ci_level,
                                                          bool require_converged) {
  const double k = unit_scale(*prepared.shared);
  if (k == 1.0) return attempt_in_unit(std::move(prepared), ci_level, require_converged);
  auto attempt = attempt_in_unit(prepared.scaled(k), ci_level, require_converged);
  if (auto* ok = std::get_if<AnalyticAccepted>(&attempt)) unscale_result(ok->result, k);
  if (auto* out = std::get_if<AnalyticOutsideValidity>(&attempt); out && out->guide) {
    out->guide = scaled_guide(*out->guide, 1.0 / k);
  }
  return attempt;
}

Result<MeasurementCombinationResult> analytic_perturbative_gvm_result(PreparedSpec prepared, double ci_level) {
  // Tested here as well because the attempt folds a refusal into the outside-validity outcome,
  // which would lose the specific message.
  if (const char* why = analytic_refusal(*prepared.shared)) return fail(Error::computation(why));
  auto attempt = analytic_perturbative_attempt(std::move(prepared), ci_level);
  if (auto* ok = std::get_if<AnalyticAccepted>(&attempt)) return std::move(ok->result);
  if (auto* e = std::get_if<Error>(&attempt)) return fail(std::move(*e));
  // What remains is the outside-validity outcome; its warm start is dropped, as this caller has no
  // fallback to pass it to.
  return fail(validity_error());
}

}  // namespace kr::combination
