/*
 * Fits mu and one log-variance per uncertain systematic on the profiled objective, then recovers
 * the nuisance vectors from the minimum and, for the full result, scans the interval of mu on that
 * same objective. Both entry points test that the closed form applies before building the
 * objective. An empty optional means the closed form cannot be used, while a failed Result inside
 * it is a real error, and the two must stay distinct.
 */
#include "combination/profiled_fit.hpp"

#include <cmath>
#include <utility>

#include "combination/fixed_variance.hpp"
#include "combination/objective.hpp"
#include "combination/profile.hpp"

namespace kr::combination {

namespace {

// Parameters are laid out as mu at 0 and the log-variance of systematic k at 1 + k.
std::optional<Result<NumericalGvmFit>> fit_on(const ProfiledPaperObjective& objective, const PreparedSpec& prepared,
                                              const std::optional<std::vector<double>>& start) {
  const PreparedSpecShared& sh = *prepared.shared;
  const std::size_t count = sh.systematics.size();
  const optimize::Bounds bounds = objective.bounds();
  std::vector<double> x0(objective.n_params(), 0.0);
  // A start of the wrong length is treated like an absent one.
  if (start && start->size() == x0.size()) {
    x0 = *start;
  } else {
    auto fixed = fixed_variance_solution(prepared);
    if (!fixed) return fail(std::move(fixed.error()));
    x0[0] = fixed->mu_hat;
    // For rank 2 and error_on_error 0.5 this is -ln(1 + 2 * 2 * 0.25) = -ln 2, a variance scale of
    // one half.
    for (std::size_t k = 0; k < count; ++k) x0[1 + k] = sh.systematics[k].agreement_log_variance();
  }
  // A NaN start goes to the lower bound.
  for (std::size_t i = 0; i < x0.size(); ++i) {
    x0[i] = std::isnan(x0[i]) ? bounds[i].first : std::fmin(bounds[i].second, std::fmax(bounds[i].first, x0[i]));
  }
  auto opt = run_minimizer(best_fit_settings(), objective, x0, bounds);
  if (!opt) return fail(std::move(opt.error()));
  unconverged_on_a_guard_bound(*opt, bounds);
  auto thetas = objective.thetas(opt->parameters);
  if (!thetas) return fail(std::move(thetas.error()));
  for (const Vector& theta : *thetas) {
    // The minimiser never sees this box, because the nuisance vectors are not among its
    // parameters, so it is checked afterwards. The negated comparison also rejects a NaN maximum.
    if (!(theta.cwiseAbs().maxCoeff() <= kThetaBound)) return std::nullopt;
  }
  NumericalGvmFit fit;
  for (std::size_t k = 0; k < count; ++k) {
    // The fit stores variance scales, not their logarithms. Scales and norms are read here because
    // the vectors and the parameters are moved away just below.
    fit.profiled_variance_scales.push_back(std::exp(opt->parameters[1 + k]));
    fit.theta_l2_norms.push_back((*thetas)[k].norm());
  }
  fit.systematic_pulls = std::move(*thetas);
  fit.optimization = std::move(*opt);
  return fit;
}

}  // namespace

std::optional<Result<NumericalGvmFit>> closed_form_profiled_fit(const PreparedSpec& prepared,
                                                               const std::optional<std::vector<double>>& start) {
  if (!ProfiledPaperObjective::applies(prepared)) return std::nullopt;
  return fit_on(ProfiledPaperObjective(prepared), prepared, start);
}

std::optional<Result<MeasurementCombinationResult>> closed_form_profiled_result(
    const PreparedSpec& prepared, const std::optional<std::vector<double>>& start, double ci_level,
    std::string gof_method, std::string optimizer_method) {
  if (!ProfiledPaperObjective::applies(prepared)) return std::nullopt;
  const ProfiledPaperObjective objective(prepared);
  auto fit = fit_on(objective, prepared, start);
  // Passes on the refusal of a fit whose nuisance parameters left their box, before any interval
  // fits are spent on it.
  if (!fit) return std::nullopt;
  if (!*fit) return fail(std::move(fit->error()));
  const PreparedSpecShared& sh = *prepared.shared;
  const optimize::Bounds bounds = objective.bounds();
  const optimize::OptimizationResult& opt = (*fit)->optimization;
  const double q = chi2_quantile_1df(ci_level);
  // The interval must start from this objective's own minimum, since the target is opt.nll plus
  // q/2. opt refers into the fit, so this has to run before the fit is moved into the result.
  auto ci = profile_ci_mu(objective, bounds, opt.parameters, sh.sigma_total, opt.nll, q, sh.max_error_on_error());
  if (!ci) return fail(std::move(ci.error()));
  return numerical_gvm_result_from_fit(prepared, std::move(**fit), *ci, ci_level, std::move(gof_method),
                                       std::move(optimizer_method));
}

}  // namespace kr::combination
