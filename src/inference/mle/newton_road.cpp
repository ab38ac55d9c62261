#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/try.hpp"
#include "inference/mle/estimator.hpp"
#include "optimize/newton_polish.hpp"
#include "optimize/objective.hpp"
#include "optimize/valley_walk.hpp"
#include "platform/cancel.hpp"

namespace kr::inference::mle {

Result<OptimizationResult> MaximumLikelihoodEstimator::newton_road(const kr::optimize::ObjectiveFunction& objective,
                                                                   std::span<const double> initial_params,
                                                                   const Bounds& bounds,
                                                                   std::span<const double> scales) const {
  const std::vector<double> s = kr::optimize::power_of_two_scales(scales, initial_params.size());
  auto newton = kr::optimize::newton_minimize(objective, initial_params, bounds, s, tol,
                                              std::min(kNewtonMaxSteps, max_iter), kNewtonMaxHessians);
  KR_TRY(newton);
  if (newton->converged || tol == 0.0 || max_iter <= newton->n_iter) return newton;
  // L-BFGS goes on from Newton's point when that is a usable start, else from the start.
  const bool usable = std::isfinite(newton->nll) && newton->nll <= newton->initial_nll;
  auto rest = optimizer();
  rest.max_iter = max_iter - newton->n_iter;
  auto again = rest.minimize(objective, usable ? std::span<const double>(newton->parameters) : initial_params,
                             bounds, scales);
  KR_TRY(again);
  keep_run(*newton, std::move(*again), /*take=*/true);
  return newton;
}

std::optional<OptimizationResult> MaximumLikelihoodEstimator::newton_in_curvature_scales(
    const kr::optimize::ObjectiveFunction& objective, std::span<const double> x0, const Bounds& bounds) const {
  const std::size_t n = x0.size();
  const auto h = objective.exact_hessian(x0);
  if (!h || h->size() != n * n) return std::nullopt;
  std::vector<double> s(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double c = (*h)[i * n + i];
    if (std::isfinite(c) && c > 0.0) s[i] = 1.0 / std::sqrt(c);
  }
  s = kr::optimize::power_of_two_scales(s, n);
  const std::uint64_t max_steps = std::min(kNewtonWalkMaxSteps, max_iter);
  // Where Newton's Hessians, after the first few, show a long flat valley (backgrounds that
  // trade events along a bent path), a search along the valley's profile takes the place of
  // the hundreds of short steps Newton would walk it in, and Newton goes on from the lowest
  // floor found, its verdict the run's. Elsewhere the run is Newton's alone.
  std::uint64_t seen = 0;
  const kr::optimize::HessianCheck long_valley = [&](std::span<const double> h, std::span<const double> x,
                                                     std::span<const double> g) {
    return ++seen >= kValleyProbeHessians && kr::optimize::long_flat_valley(h, x, g, bounds, s);
  };
  auto run = kr::optimize::newton_minimize(objective, x0, bounds, s, tol, max_steps, kNewtonWalkMaxHessians,
                                           tol > 0.0 ? &long_valley : nullptr);
  if (!run) return std::nullopt;
  if (run->converged || run->message != kr::optimize::kNewtonStopped) return std::move(*run);
  kr::optimize::ValleyProfileSettings along;
  along.tol = tol;
  // The Newton run after a search may meet a valley of its own (the first one ended on a
  // bound, and the backgrounds trade events along another); it looks for one once more.
  std::uint64_t used = 0;  // Hessians the checks saw, all runs together
  for (int search_round = 1;; ++search_round) {
    // The Newton run after the search begins on what the search took at its end point.
    kr::optimize::ProfileEnd end;
    auto valley = kr::optimize::walk_valley_profile(objective, *run, bounds, s, along, &end);
    if (kr::platform::cancel::cancelled()) return std::nullopt;
    const bool walked = valley && *valley && (*valley)->nll <= run->nll;
    if (walked) {
      keep_run(*run, std::move(**valley), /*take=*/true);
    } else {
      // A search that gave way or found nothing lower spent its floors all the same.
      run->n_iter += end.n_iter;
      run->n_fev += end.n_fev;
      run->n_gev += end.n_gev;
    }
    const kr::optimize::NewtonStart from{run->nll, end.gradient, end.hessian, end.at_from, kValleySettledEdm * tol,
                                         end.on_face};
    const bool held = !end.gradient.empty() && end.at_from != walked;
    if (run->n_iter >= max_steps) break;
    used = std::min(used + seen, kNewtonWalkMaxHessians);
    seen = 0;
    const bool again = search_round < kValleySearches;
    auto rest = kr::optimize::newton_minimize(objective, run->parameters, bounds, s, tol, max_steps - run->n_iter,
                                              kNewtonWalkMaxHessians - used, again ? &long_valley : nullptr,
                                              held ? &from : nullptr);
    if (!rest || !(rest->nll <= run->nll)) break;
    const bool stopped = !rest->converged && rest->message == kr::optimize::kNewtonStopped;
    keep_run(*run, std::move(*rest), /*take=*/true);
    if (!stopped) break;
  }
  return std::move(*run);
}

void MaximumLikelihoodEstimator::retry_in_scales(const kr::optimize::ObjectiveFunction& objective,
                                                 std::span<const double> initial_params, const Bounds& bounds,
                                                 std::span<const double> retry, std::span<const double> scales,
                                                 std::span<const kr::optimize::Knot> knots,
                                                 OptimizationResult& result) const {
  auto first = optimizer().minimize(objective, initial_params, bounds, retry, knots);
  if (!first) return;
  if (!first->converged) {
    auto again = optimizer().minimize(objective, first->parameters, bounds, scales, knots);
    if (again) keep_lower(*first, std::move(*again));
  }
  keep_lower(result, std::move(*first));
  if (result.converged || tol == 0.0) return;
  // A long bent valley (two backgrounds that trade events for a slope) is walked in many
  // short Newton steps, each on a fresh Hessian, more than the polish at the end of a run
  // takes: Newton's own limits from the lowest end point, where the model has the Hessian
  // in closed form (on differences of the gradient the walk would cost more than it wins).
  if (!objective.exact_hessian(result.parameters)) return;
  const std::vector<double> s = kr::optimize::power_of_two_scales(scales, result.parameters.size());
  if (result.n_iter < max_iter) {
    auto walk = kr::optimize::newton_minimize(objective, result.parameters, bounds, s, tol,
                                              std::min(kNewtonMaxSteps, max_iter - result.n_iter), kNewtonMaxHessians);
    if (walk && walk->nll <= result.nll) keep_run(result, std::move(*walk), /*take=*/true);
    if (result.converged) return;
  }
  // Newton stalls where the valley is so flat that its steps run straight out of it; the
  // walk goes along it to where it ends (a minimum, or a bound), a Newton run of its own
  // with a budget of its own (a Newton start may have spent the fit's iterations).
  kr::optimize::ValleyWalkSettings along;
  along.tol = tol;
  along.max_steps = std::min(kNewtonMaxSteps, max_iter);
  auto valley = kr::optimize::walk_flat_valley(objective, result, bounds, s, along);
  if (valley && *valley && (*valley)->nll <= result.nll) keep_run(result, std::move(**valley), /*take=*/true);
}

}  // namespace kr::inference::mle
