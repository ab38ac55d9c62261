/*
 * Fits the combination in the measurement basis and finds the confidence interval on mu. The
 * specification and any guide are first brought to a common unit; the closed-form profiled fit is
 * then tried, and the explicit numerical fit with a search on each side takes over when that does
 * not apply or fails. Guides, built from the analytic solution if none is given, only supply
 * starting points: failing to make one is tolerated, while an error in the explicit fit or in its
 * bound search is returned.
 */
#include "combination/paper.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "combination/fork_join.hpp"
#include "combination/profiled_fit.hpp"
#include "combination/validity.hpp"

namespace kr::combination {

namespace {

// Clamp that keeps a NaN.
double clamp_value(double x, double lo, double hi) { return std::isnan(x) ? x : std::fmin(hi, std::fmax(lo, x)); }

// A guide point at one end of the analytic interval, none when any step fails.
std::optional<GuidePoint> analytic_end(const PaperMeasurementCombineObjective& objective,
                                       const ProfiledGvmState& state, int direction, double scale, double target) {
  // Three steps: find the mu where the analytic profile reaches the target, take the profiled
  // state there, and spread it over the objective's layout. The guide's own mu stays as found,
  // while the copy in x[0] is clamped to the bounds.
  const PreparedSpec& prepared = objective.prepared();
  auto mu = find_analytic_profile_bound(prepared, 1, state.mu, direction, scale, target);
  if (!mu) return std::nullopt;
  auto at = AnalyticPerturbativeSolver(prepared).profile_at_mu_raw(1, *mu);
  if (!at) return std::nullopt;
  auto x = init_params_from_profiled_state(objective, *at, *mu);
  if (!x) return std::nullopt;
  return GuidePoint{std::move(*x), *mu};
}

}  // namespace

// Turns a profiled state into a full parameter vector, clamping its values so that the minimiser
// gets a bounded start. A state with the wrong number of systematics or a wrong theta length is
// refused before it can be read or written out of range.
Result<std::vector<double>> init_params_from_profiled_state(const PaperMeasurementCombineObjective& objective,
                                                            const ProfiledGvmState& state, double mu) {
  const PreparedSpecShared& sh = *objective.prepared().shared;
  const std::size_t count = sh.systematics.size();
  const std::size_t n = objective.prepared().n();
  if (state.thetas.size() != count || state.sigma2.size() != count) {
    return fail(Error::validation("paper warm-start state does not match the prepared systematics layout"));
  }
  std::vector<double> x(objective.n_params(), 0.0);
  x[0] = clamp_value(mu, sh.mu_bounds.first, sh.mu_bounds.second);
  for (std::size_t k = 0; k < count; ++k) {
    const Vector& theta = state.thetas[k];
    if (static_cast<std::size_t>(theta.size()) != n) {
      return fail(Error::validation("paper warm-start theta length mismatch for systematic '" + sh.systematics[k].name +
                                    "': got=" + std::to_string(theta.size()) + " expected=" + std::to_string(n)));
    }
    const IndexRange& range = objective.theta_ranges()[k];
    for (std::size_t i = 0; i < n; ++i) {
      x[range.start + i] = clamp_value(theta(static_cast<Eigen::Index>(i)), -kThetaBound, kThetaBound);
    }
    // A NaN scale stays NaN through the clamp and the floor takes it to 1e-12.
    const double tau = clamp_value(state.sigma2[k], 1e-6, 1e6);
    x[objective.log_variance_indices()[k]] = std::log(std::isnan(tau) ? 1e-12 : std::fmax(tau, 1e-12));
  }
  return x;
}

// Supplies a centre only, leaving both interval ends empty; a state that does not fit the layout
// gives no guide instead of an error.
std::optional<PaperWarmStartGuide> paper_warm_start_from_profiled_state(const PreparedSpec& prepared,
                                                                        const ProfiledGvmState& state, double mu) {
  const PaperMeasurementCombineObjective objective(prepared);
  auto x = init_params_from_profiled_state(objective, state, mu);
  if (!x) return std::nullopt;
  return PaperWarmStartGuide{std::move(*x), std::nullopt, std::nullopt};
}

// Empty when the problem is too large, the level is out of range or the analytic fit fails. Each
// of these costs only the head start, since the fit can begin without a guide.
std::optional<PaperWarmStartGuide> default_numerical_paper_warm_start(const PaperMeasurementCombineObjective& objective,
                                                                      double ci_level) {
  const PreparedSpec& prepared = objective.prepared();
  const PreparedSpecShared& sh = *prepared.shared;
  const std::size_t n = prepared.n();
  // Compares by division before the product is formed, because n * n_systematics could wrap round
  // and slip under the limit. The zero test guards the division.
  if (sh.n_systematics != 0 && n > std::numeric_limits<std::size_t>::max() / sh.n_systematics) return std::nullopt;
  if (n * sh.n_systematics >= kWarmStartLimit) return std::nullopt;
  // Written as a negated range so that a NaN level is refused too.
  if (!(ci_level > 0.0 && ci_level < 1.0)) return std::nullopt;
  auto state = minimize_analytic_profile(prepared, sh.mu_bounds.first, sh.mu_bounds.second);
  if (!state) return std::nullopt;
  auto center = init_params_from_profiled_state(objective, *state, state->mu);
  if (!center) return std::nullopt;
  PaperWarmStartGuide guide{std::move(*center), std::nullopt, std::nullopt};
  // Outside the validity range the analytic centre is still kept as a start, but its interval ends
  // are not computed.
  if (!ensure_perturbative_validity(sh, state->thetas)) return guide;
  const double q = chi2_quantile_1df(ci_level);
  // The floor keeps the search scale above zero when sigma_total is 0.
  const double scale = std::fmax(sh.sigma_total, 0.001);
  // The interval ends where twice the rise of the objective equals the quantile: at a level of
  // about 68.3% q is 1, so the target lies 0.5 above the minimum.
  const double target = state->nll + q / 2.0;
  // The two ends are independent: one may be missing while the other still guides its side.
  guide.lower = analytic_end(objective, *state, -1, scale, target);
  guide.upper = analytic_end(objective, *state, +1, scale, target);
  return guide;
}

// Picks its start in order of preference: the one given, the analytic minimum, then the
// fixed-variance solution. The result reports variances and projected pulls, not the raw
// parameters alone.
Result<NumericalGvmFit> numerical_paper_gvm_fit(const PaperMeasurementCombineObjective& objective,
                                                const optimize::Bounds& bounds,
                                                const std::optional<std::vector<double>>& start) {
  const PreparedSpec& prepared = objective.prepared();
  const PreparedSpecShared& sh = *prepared.shared;
  std::optional<std::vector<double>> x0 = start;
  if (!x0) {
    auto state = minimize_analytic_profile(prepared, sh.mu_bounds.first, sh.mu_bounds.second);
    if (state) {
      auto x = init_params_from_profiled_state(objective, *state, state->mu);
      if (x) x0 = std::move(*x);
    }
  }
  // Computed whichever start is used, and an error here ends the fit even when a start is already
  // at hand.
  auto fixed = fixed_variance_solution(prepared);
  if (!fixed) return fail(std::move(fixed.error()));
  if (!x0) {
    // Zeros mean no nuisance shift and, through exp(0), unit variance scales; only mu needs a
    // value.
    x0 = std::vector<double>(objective.n_params(), 0.0);
    (*x0)[0] = fixed->mu_hat;
  }
  auto opt = run_minimizer(best_fit_settings(), objective, *x0, bounds);
  if (!opt) return fail(std::move(opt.error()));
  unconverged_on_a_guard_bound(*opt, bounds);
  NumericalGvmFit fit;
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) {
    fit.profiled_variance_scales.push_back(std::exp(opt->parameters[objective.log_variance_indices()[k]]));
    // Takes the projected theta, so components that move no prediction do not inflate the pulls or
    // their norms.
    Vector pull = objective.effective_theta(opt->parameters, k);
    fit.theta_l2_norms.push_back(pull.norm());
    fit.systematic_pulls.push_back(std::move(pull));
  }
  // Moved last, because the loop above still reads the fitted parameters.
  fit.optimization = std::move(*opt);
  return fit;
}

// Finds each end as the mu where the profiled objective reaches f_hat + q / 2; with f_hat = 3 and
// q = 3.84 that is 4.92. The objective must be the one that produced x_hat and f_hat, or the
// target has no meaning.
Result<std::pair<double, double>> profile_ci_mu_paper(const PaperMeasurementCombineObjective& objective,
                                                      const optimize::Bounds& bounds, const std::vector<double>& x_hat,
                                                      double f_hat, double q, const PaperWarmStartGuide* guide) {
  const PreparedSpecShared& sh = *objective.prepared().shared;
  const double target = f_hat + q / 2.0;
  const double scale = std::fmax(sh.sigma_total, 0.001);
  const auto bracketing = bracketing_settings();
  const auto refinement = refinement_settings();
  const double eps_max = sh.max_error_on_error();
  const double mu_hat = x_hat.at(0);
  const std::optional<GuidePoint> none;
  // These references bind to the guide or to the local empty optional without copying, so both
  // must stay alive until the two searches have joined.
  const std::optional<GuidePoint>& lower_guide = guide ? guide->lower : none;
  const std::optional<GuidePoint>& upper_guide = guide ? guide->upper : none;
  auto side = [&](int d, const std::optional<GuidePoint>& point) -> Result<double> {
    auto r = find_profile_bound_paper(objective, bounds, bracketing, refinement, mu_hat, f_hat, d, scale, target, x_hat,
                                      point, eps_max);
    if (!r) return fail(std::move(r.error()));
    return r->bound;
  };
  // The sides may run at the same time on one objective, which the lock around its cache permits.
  // An error on either side leaves no interval.
  return both_or_first_error(
      fork_join_pair<double>([&] { return side(-1, lower_guide); }, [&] { return side(+1, upper_guide); }));
}

// Only mu carries the unit of the measurements; thetas count in units of the magnitudes and
// log-variances are pure numbers, so they stay. With k = 10 a mu of 50 becomes 5 and a theta of
// 0.3 remains 0.3.
PaperWarmStartGuide scaled_guide(const PaperWarmStartGuide& guide, double k) {
  PaperWarmStartGuide out = guide;
  if (!out.center.empty()) out.center[0] /= k;
  for (auto* point : {&out.lower, &out.upper}) {
    if (!*point) continue;
    (*point)->mu /= k;
    // The mu inside x is a second copy of the point's mu and must be divided as well, or the two
    // would disagree.
    if (!(*point)->x.empty()) (*point)->x[0] /= k;
  }
  return out;
}

namespace {

Result<MeasurementCombinationResult> paper_result_in_unit(PreparedSpec prepared, const PaperWarmStartGuide* guide,
                                                          double ci_level) {
  if (ProfiledPaperObjective::applies(prepared)) {
    // The guide's mu and log-variances start the closed-form fit.
    std::optional<std::vector<double>> start;
    const std::size_t n = prepared.n();
    const std::size_t count = prepared.shared->systematics.size();
    // The length must match the measurement-basis layout before entries are picked out of it;
    // otherwise the closed-form fit runs without a start.
    if (guide && guide->center.size() == 1 + count * (n + 1)) {
      start.emplace(1 + count);
      (*start)[0] = guide->center[0];
      // Skips the n thetas of each block to reach its log-variance: for n = 3 and two systematics,
      // entries 4 and 8 of the 9.
      for (std::size_t k = 0; k < count; ++k) (*start)[1 + k] = guide->center[1 + k * (n + 1) + n];
    }
    // An error here is dropped and control goes on to the explicit fit, which is why `prepared` is
    // not moved into the call.
    if (auto r = closed_form_profiled_result(prepared, start, ci_level, "profile_penalty_proxy_paper_theta",
                                             "numerical_profile_gvm_original_theta")) {
      return std::move(*r);
    }
  }
  const PaperMeasurementCombineObjective objective(prepared);
  const optimize::Bounds bounds = objective.bounds();
  // Owns a guide built here. `guide` is then pointed into it, so it has to live until the interval
  // search below is done.
  std::optional<PaperWarmStartGuide> made;
  if (!guide) {
    made = default_numerical_paper_warm_start(objective, ci_level);
    if (made) guide = &*made;
  }
  std::optional<std::vector<double>> start;
  if (guide) start = guide->center;
  auto fit = numerical_paper_gvm_fit(objective, bounds, start);
  if (!fit) return fail(std::move(fit.error()));
  const double q = chi2_quantile_1df(ci_level);
  const double f_hat = fit->optimization.nll;
  // The same guide that started the fit now gives each search its end point, if it has one.
  auto ci = profile_ci_mu_paper(objective, bounds, fit->optimization.parameters, f_hat, q, guide);
  if (!ci) return fail(std::move(ci.error()));
  return numerical_gvm_result_from_fit(prepared, std::move(*fit), *ci, ci_level, "profile_penalty_proxy_paper_theta",
                                       "numerical_profile_gvm_original_theta");
}

}  // namespace

Result<MeasurementCombinationResult> numerical_paper_gvm_result_with_warm_start(PreparedSpec prepared,
                                                                                const PaperWarmStartGuide* guide,
                                                                                double ci_level) {
  return solve_in_unit_scale(std::move(prepared), [&](PreparedSpec p, double k) {
    // At k = 1 the caller's guide is passed through as it is; otherwise a scaled copy lives just
    // for this call and the caller's own stays untouched.
    if (!guide || k == 1.0) return paper_result_in_unit(std::move(p), guide, ci_level);
    const PaperWarmStartGuide in_unit = scaled_guide(*guide, k);
    return paper_result_in_unit(std::move(p), &in_unit, ci_level);
  });
}

}  // namespace kr::combination
