/*
 * Carries a specification through checks, preparation and a fit, and returns either a result or
 * the first error met. combine_measurements_with_solver settles the cases that need no solver
 * choice, moves the problem to a reference value of mu, and lets solve_uncertain pick the fit. The
 * automatic choice tries the perturbative formula first and falls back to the numerical-paper fit,
 * noting in the diagnostics which one was used. The mu-valued results are moved back only at the
 * end, so everything inside solve_uncertain works in shifted mu.
 */
#include "combination/driver.hpp"

#include <cmath>
#include <variant>

#include "combination/fixed_variance.hpp"
#include "combination/paper.hpp"
#include "combination/profile.hpp"
#include "combination/profiled_fit.hpp"
#include "combination/validity.hpp"
#include "platform/number_text.hpp"

namespace kr::combination {

// These spellings are also what parse_solver accepts, so changing one changes the accepted input
// too.
std::string_view solver_name(MeasurementCombineSolver solver) noexcept {
  switch (solver) {
    case MeasurementCombineSolver::Numerical: return "numerical";
    case MeasurementCombineSolver::NumericalPaper: return "numerical-paper";
    case MeasurementCombineSolver::AnalyticPerturbative: return "analytic-perturbative";
    case MeasurementCombineSolver::Auto: return "auto";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "auto";
}

// Matching is exact and case-sensitive: "auto" gives Auto, while "Auto" gives nullopt. A new
// enumerator must be added to this list as well as to solver_name, or its name will not parse.
std::optional<MeasurementCombineSolver> parse_solver(std::string_view name) noexcept {
  for (auto s : {MeasurementCombineSolver::Numerical, MeasurementCombineSolver::NumericalPaper,
                 MeasurementCombineSolver::AnalyticPerturbative, MeasurementCombineSolver::Auto}) {
    if (solver_name(s) == name) return s;
  }
  return std::nullopt;
}

std::pair<std::string_view, std::string_view> maybe_solver_dispatch(MeasurementCombineSolver effective) noexcept {
  if (effective == MeasurementCombineSolver::AnalyticPerturbative) return {"auto", "analytic-perturbative"};
  // Every other value lands here, Numerical included. The automatic road passes only
  // AnalyticPerturbative or NumericalPaper.
  return {"auto", "numerical-paper"};
}

namespace {

MeasurementCombinationResult dispatched(MeasurementCombinationResult r, MeasurementCombineSolver effective) {
  const auto [requested, used] = maybe_solver_dispatch(effective);
  r.diagnostics.requested_solver = std::string(requested);
  r.diagnostics.effective_solver = std::string(used);
  return r;
}

}  // namespace

namespace {

Result<MeasurementCombinationResult> numerical_gvm_result_in_unit(PreparedSpec prepared, double ci_level) {
  // When a closed form yields a result, no minimisation is run. Both ways out carry the same two
  // labels.
  if (auto r = closed_form_profiled_result(prepared, std::nullopt, ci_level, "profile_penalty_proxy",
                                           "numerical_profile_gvm")) {
    return std::move(*r);
  }
  const optimize::Bounds bounds = prepared.bounds();
  const MeasurementCombineObjective objective(prepared);
  auto fit = numerical_gvm_fit(prepared, objective, bounds);
  if (!fit) return fail(std::move(fit.error()));
  const PreparedSpecShared& sh = *prepared.shared;
  // The cut for the interval grows with the level: 0.95 gives about 3.84, the chi-square quantile
  // with one degree of freedom.
  const double q = chi2_quantile_1df(ci_level);
  const double f_hat = fit->optimization.nll;
  // The interval starts from the fitted parameters and is measured against f_hat, so it must
  // follow the fit and come before fit is moved into the result below.
  auto ci = profile_ci_mu(objective, bounds, fit->optimization.parameters, sh.sigma_total, f_hat, q,
                          sh.max_error_on_error());
  if (!ci) return fail(std::move(ci.error()));
  return numerical_gvm_result_from_fit(prepared, std::move(*fit), *ci, ci_level, "profile_penalty_proxy",
                                       "numerical_profile_gvm");
}

}  // namespace

Result<MeasurementCombinationResult> numerical_gvm_result(PreparedSpec prepared, double ci_level) {
  return solve_in_unit_scale(std::move(prepared),
                             [&](PreparedSpec p, double) { return numerical_gvm_result_in_unit(std::move(p), ci_level); });
}

namespace {

// The solver roads of a specification with uncertain systematics.
Result<MeasurementCombinationResult> solve_uncertain(PreparedSpec prepared, MeasurementCombineSolver solver,
                                                     double ci_level) {
  switch (solver) {
    case MeasurementCombineSolver::NumericalPaper:
      return numerical_paper_gvm_result_with_warm_start(std::move(prepared), nullptr, ci_level);
    case MeasurementCombineSolver::AnalyticPerturbative:
      return analytic_perturbative_gvm_result(std::move(prepared), ci_level);
    case MeasurementCombineSolver::Auto: {
      // prepared is passed without a move, because the fallback below still needs it. An Error
      // ends the road at once; only AnalyticOutsideValidity leads to the numerical fit.
      auto attempt = analytic_perturbative_attempt(prepared, ci_level, /*require_converged=*/true);
      if (auto* e = std::get_if<Error>(&attempt)) return fail(std::move(*e));
      if (auto* ok = std::get_if<AnalyticAccepted>(&attempt)) {
        return dispatched(std::move(ok->result), MeasurementCombineSolver::AnalyticPerturbative);
      }
      auto& fallback = std::get<AnalyticOutsideValidity>(attempt);
      // The guide pointer refers into attempt, which outlives this call. Without a guide it is
      // null, the same cold start the explicit NumericalPaper case asks for.
      auto r = numerical_paper_gvm_result_with_warm_start(std::move(prepared),
                                                          fallback.guide ? &*fallback.guide : nullptr, ci_level);
      if (!r) return r;
      return dispatched(std::move(*r), MeasurementCombineSolver::NumericalPaper);
    }
    case MeasurementCombineSolver::Numerical:
      break;
  }
  return numerical_gvm_result(std::move(prepared), ci_level);
}

}  // namespace

Result<MeasurementCombinationResult> combine_measurements_with_solver(const MeasurementCombinationSpec& spec,
                                                                      MeasurementCombineSolver solver,
                                                                      double ci_level) {
  if (auto ok = spec.validate(); !ok) return fail(std::move(ok.error()));
  // Written as a negated range so that NaN, for which both comparisons are false, is refused along
  // with 0 and 1.
  if (!(ci_level > 0.0 && ci_level < 1.0)) {
    return fail(Error::validation("ci_level must satisfy 0 < ci_level < 1, got=" + kr::platform::plain_float(ci_level)));
  }
  auto prepared = PreparedSpec::from_spec(spec);
  if (!prepared) return fail(std::move(prepared.error()));
  if (prepared->shared->systematics.empty()) return fixed_variance_result(std::move(*prepared), ci_level);
  // The fits run in mu less a reference value; the result's mu-valued fields are moved back.
  const double ref = mu_reference(*prepared);
  // With a zero reference nothing needs moving back, so the prepared data can be handed over
  // without a shifted copy.
  if (ref == 0.0) return solve_uncertain(std::move(*prepared), solver, ci_level);
  auto r = solve_uncertain(prepared->shifted(ref), solver, ci_level);
  if (r) {
    // With ref 172.5, a fit of 0.3 with limits -0.4 and 1.0 becomes 172.8 with limits 172.1 and
    // 173.5. sigma is a width, which a shift does not change, so it is left alone.
    r->mu_hat += ref;
    r->confidence_interval.lower += ref;
    r->confidence_interval.upper += ref;
  }
  return r;
}

}  // namespace kr::combination
