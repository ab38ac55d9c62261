#include "core/try.hpp"
#include "optimize/lbfgsb_optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "optimize/bounded_problem.hpp"
#include "optimize/lbfgs.hpp"
#include "optimize/newton_polish.hpp"
#include "optimize/piece_search.hpp"
#include "optimize/relaxed_move.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::optimize {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A value that can stand as a minimum: NaN and +inf cannot (every point refused).
bool is_usable_minimum(double value) noexcept { return !std::isnan(value) && value != kInf; }

// The result of a box with no room to move: one evaluation at its only point.
Result<OptimizationResult> result_at_point(const ObjectiveFunction& objective, std::vector<double> x,
                                           const char* message) {
  auto value = objective.eval(x);
  KR_TRY(value);
  OptimizationResult result;
  result.parameters = std::move(x);
  result.nll = *value;
  result.initial_nll = *value;
  result.n_iter = 0;
  result.n_fev = 1;
  result.n_gev = 0;
  result.message = message;
  result.converged = is_usable_minimum(*value);
  return result;
}

Result<void> check_bounds(std::span<const Bound> bounds) {
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const auto [lo, hi] = bounds[i];
    if (std::isnan(lo) || std::isnan(hi) || lo > hi) {
      return fail(Error::validation("Parameter bounds must satisfy lo <= hi without NaN, got " +
                                    platform::debug_pair(lo, hi) + " for parameter " + std::to_string(i)));
    }
  }
  return {};
}


LbfgsSettings lbfgs_settings(const LbfgsbOptimizer& opt, std::size_t n) {
  LbfgsSettings s;
  s.memory = static_cast<std::size_t>(lbfgs_memory(opt.m, n));
  s.tol_grad = opt.tol;
  s.tol_cost = opt.tol == 0.0 ? 0.0 : std::fmax(0.1 * opt.tol, 1e-12);
  s.max_iter = opt.max_iter;
  s.target_cost = -kInf;
  switch (opt.line_search) {
    case LineSearchMode::Standard:
      s.line_search.c2 = 0.9;
      s.line_search.step_max = kInf;
      break;
    case LineSearchMode::TighterCurvature:
      s.line_search.c2 = 0.8;
      s.line_search.step_max = kInf;
      break;
    default:
      s.line_search.c2 = 0.9;
      s.line_search.step_max = 0.5;
      break;
  }
  return s;
}

// The gradient test counts a parameter within 1e-12 (in scaled units) of a bound, whose
// gradient points out of the box, as held there; such a parameter is put on the bound,
// where the minimum in the box is, when the value there is no higher.
void snap_held_to_bounds(const ObjectiveFunction& objective, std::span<const Bound> bounds,
                         std::span<const double> scales, OptimizationResult& result) {
  if (!result.final_gradient || result.final_gradient->size() != result.parameters.size()) return;
  std::vector<double> snapped = result.parameters;
  bool moved = false;
  for (std::size_t i = 0; i < snapped.size(); ++i) {
    if ((*result.final_gradient)[i] != 0.0) continue;
    const double tol = 1e-12 * scales[i];
    const auto [lo, hi] = bounds[i];
    const double b = snapped[i] - lo <= tol ? lo : (hi - snapped[i] <= tol ? hi : snapped[i]);
    if (b != snapped[i]) {
      snapped[i] = b;
      moved = true;
    }
  }
  if (!moved) return;
  auto value = objective.eval(snapped);
  ++result.n_fev;
  if (value && *value <= result.nll) {
    result.parameters = std::move(snapped);
    result.nll = *value;
  }
}

// What a route's ending says about its point.
enum class Ending : std::uint8_t {
  AtMinimum,   // the gradient test in the route's scaled coordinates, or the target cost
  Unverified,  // any other ending that may have stopped short: the Newton polish judges
  OutOfSteps,  // the iteration limit: the caller's budget is spent, the result stands
};

// The verdict on a finished run, the same for every route. An unverified ending is
// followed by damped Newton steps in the box; the run is converged exactly when the
// estimated distance to the minimum at the returned point is below `target`. The route's
// message stays unless the polish reached the minimum ("Solver converged") or the route
// had called a small cost change convergence away from a minimum. `gradient` is the
// caller's gradient at the result's point when the route has it.
void finish(const ObjectiveFunction& objective, std::span<const Bound> bounds, std::span<const double> scales,
            Ending ending, double target, OptimizationResult& result, std::string_view prefix = {},
            std::vector<double> gradient = {}, std::span<const Knot> knots = {}) {
  if (ending == Ending::AtMinimum) snap_held_to_bounds(objective, bounds, scales, result);
  if (ending != Ending::Unverified || !(target > 0.0) || !std::isfinite(result.nll)) return;
  PolishSettings settings;
  settings.edm_target = target;
  settings.knots = knots;
  auto polished =
      newton_polish(objective, result.parameters, result.nll, std::move(gradient), bounds, scales, settings);
  if (!polished) {
    result.converged = false;
    return;
  }
  result.n_iter += polished->steps;
  result.n_fev += polished->n_fev;
  result.n_gev += polished->n_gev;
  result.edm = polished->edm;
  const bool stalled = !polished->converged && result.converged;
  result.converged = polished->converged;
  // The polish's verdict and edm are of its own end point, which the result takes: past
  // its verdict the polish may step to a point whose value is higher by the rounding of a
  // long sum (1e-12 of it), the closer one to the minimum by its edm.
  const bool past_by_rounding =
      polished->stepped_past_verdict && polished->f <= result.nll + 1e-12 * std::fabs(result.nll);
  if (polished->f <= result.nll || past_by_rounding) {
    result.parameters = std::move(polished->x);
    result.nll = polished->f;
    result.final_gradient = std::move(polished->gradient);
    result.end_hessian = std::move(polished->hessian);
  }
  if (polished->converged) {
    result.message = std::string(prefix) + kSolverConverged;
  } else if (stalled) {
    result.message = std::string(prefix) + "Solver stalled: " + stall_reason(*polished, target);
  }
}

Ending lbfgs_ending(LbfgsStop stop) noexcept {
  switch (stop) {
    case LbfgsStop::GradientNorm:
    case LbfgsStop::TargetCost:
      return Ending::AtMinimum;
    case LbfgsStop::MaxIterations:
      return Ending::OutOfSteps;
    default:
      return Ending::Unverified;
  }
}

// `trust_gradient_test`: whether the gradient test ending a run is the verdict. A run
// from a point that the polish found to be no minimum is judged by the polish as well.
Result<OptimizationResult> run_lbfgs_route(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                                           std::vector<double> xc, std::span<const Bound> bounds,
                                           std::vector<double> scales, int restarts, bool trust_gradient_test = true,
                                           std::span<const Knot> knots = {});

// Far from the minimum (where the route stalled on a strongly curved stretch) Newton steps
// can run out before the edm is small: L-BFGS then starts afresh from the point reached,
// with the iterations left. The continuation's result replaces the run's when it is no
// worse; the counters add up and the first start value stays. Its gradient test is no
// verdict: along a nearly flat valley the gradient in the scaled coordinates is below the
// tolerance at points the polish has just found to be no minimum (the edm there, along the
// valley's direction of near-zero curvature, is far above the target), and L-BFGS started
// there passes the test at once.
void continue_if_stalled(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                         std::span<const Bound> bounds, const std::vector<double>& scales, Ending ending,
                         int restarts, OptimizationResult& result, std::string_view prefix = {},
                         std::span<const Knot> knots = {}) {
  if (result.converged || ending != Ending::Unverified || restarts <= 0 || result.n_iter >= opt.max_iter ||
      opt.tol == 0.0 || !opt.verdict || !std::isfinite(result.nll)) {
    return;
  }
  LbfgsbOptimizer rest = opt;
  rest.max_iter = opt.max_iter - result.n_iter;
  auto again = run_lbfgs_route(rest, objective, result.parameters, bounds, scales, restarts - 1,
                               /*trust_gradient_test=*/false, knots);
  if (!again || !(again->nll <= result.nll)) return;
  again->n_iter += result.n_iter;
  again->n_fev += result.n_fev;
  again->n_gev += result.n_gev;
  again->initial_nll = result.initial_nll;
  again->message = std::string(prefix) + again->message;
  result = std::move(*again);
}

// L-BFGS in the scaled coordinates u = x / s; the bridge works on the scaled box.
Result<OptimizationResult> run_lbfgs_route(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                                           std::vector<double> xc, std::span<const Bound> bounds,
                                           std::vector<double> scales, int restarts, bool trust_gradient_test,
                                           std::span<const Knot> knots) {
  KR_TRY(opt.validate());
  auto initial = objective.eval(xc);
  KR_TRY(initial);

  const ScaledObjective scaled(scales, objective);
  auto counters = std::make_shared<EvalCounters>();
  const BoundedProblem problem(scaled, scaled.to_u(bounds), counters);
  // Near the minimum of a sum over many terms the decrease a step promises falls below the
  // value's rounding while the gradient test, in absolute units, is still far off: a search
  // there would chase the rounding for its whole budget of trials, each a pass over the
  // data. It gives up at the first trial without decrease, and the Newton check judges the
  // point (with tol 0 no check follows, and the search goes on).
  LbfgsSettings settings = lbfgs_settings(opt, bounds.size());
  settings.line_search.stop_at_rounding = opt.tol > 0.0;
  if (opt.curvature && opt.curvature->scales == scales) settings.inverse_hessian = &opt.curvature->apply;
  // The start value just taken is the run's first: the scales are powers of two, so x / s
  // maps back onto the same x, and the value there is the same number. It counts as the
  // run's own.
  settings.start_cost = *initial;
  ++counters->n_fev;
  auto run = run_lbfgs(problem, scaled.to_u(xc), settings);
  if (!run) return fail(Error::validation("Optimization failed: " + run.error().display()));
  if (!run->best_param) return fail(Error::validation("No best parameters found"));

  OptimizationResult result;
  result.parameters = clamp_params(scaled.to_x(problem.clamp(*run->best_param)), bounds);
  result.nll = run->best_cost;
  result.converged = run->converged;
  result.n_iter = run->iterations;
  result.n_fev = counters->n_fev.load();
  result.n_gev = counters->n_gev.load();
  result.message = std::move(run->termination);
  result.initial_nll = *initial;
  if (run->gradient) {
    std::vector<double> g = std::move(*run->gradient);
    for (std::size_t i = 0; i < g.size() && i < scales.size(); ++i) g[i] /= scales[i];
    result.final_gradient = std::move(g);
  }
  // The stop tests ran at the last iterate; a best point elsewhere is not vouched for.
  Ending ending = lbfgs_ending(run->stop);
  if (ending == Ending::AtMinimum && (!run->best_is_last || !trust_gradient_test)) ending = Ending::Unverified;
  finish(objective, bounds, scales, ending, opt.verdict ? opt.tol : 0.0, result, {}, {}, knots);
  continue_if_stalled(opt, objective, bounds, scales, ending, restarts, result, {}, knots);
  // A value of +inf everywhere has a zero gradient everywhere: no minimum was found.
  if (!is_usable_minimum(result.nll)) result.converged = false;
  return result;
}

// The gradient test in the unbounded coordinates says nothing about a point near a
// bound (the maps flatten there), so every run of this route is polished in x.
Result<OptimizationResult> run_smooth_route(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                                            const std::vector<double>& xc, std::span<const Bound> bounds,
                                            const std::vector<double>& scales, std::span<const Knot> knots) {
  KR_TRY(opt.validate());
  const std::size_t n = bounds.size();
  std::vector<TransformEntry> entries(n);
  std::vector<double> z0(n);
  for (std::size_t i = 0; i < n; ++i) {
    entries[i] = TransformEntry::for_bounds(bounds[i].first, bounds[i].second);
    z0[i] = entries[i].to_z(xc[i]);
  }
  auto initial = objective.eval(xc);
  KR_TRY(initial);

  // Scales given for x carry over to z through the map's slope at the start, so that the
  // first step (the gradient itself) is of the size of the curvature there, not a jump to
  // the box's ends; without scales z keeps unit steps.
  std::vector<double> z_scales(n, 1.0);
  if (std::any_of(scales.begin(), scales.end(), [](double v) { return v != 1.0; })) {
    for (std::size_t i = 0; i < n && i < scales.size(); ++i) {
      const double slope = std::fabs(entries[i].dx_dz(z0[i]));
      if (slope > 0.0 && std::isfinite(slope)) z_scales[i] = scales[i] / slope;
    }
    z_scales = power_of_two_scales(z_scales, n);
  }
  const TransformedObjective transformed(std::move(entries), objective);
  const ScaledObjective scaled(z_scales, transformed);
  auto counters = std::make_shared<EvalCounters>();
  const BoundedProblem problem(scaled, Bounds(n, Bound{-kInf, kInf}), counters);
  // Every run of this route ends with the Newton check in x: a search at the value's
  // rounding gives up at once.
  LbfgsSettings settings = lbfgs_settings(opt, n);
  settings.line_search.stop_at_rounding = true;
  auto run = run_lbfgs(problem, scaled.to_u(z0), settings);
  if (!run) return fail(Error::validation("Optimization failed: " + run.error().display()));
  if (!run->best_param) return fail(Error::validation("No best parameters found"));

  std::vector<double> x_best = transformed.to_x(scaled.to_x(*run->best_param));
  auto value = objective.eval(x_best);
  KR_TRY(value);
  auto grad = objective.gradient(x_best);

  OptimizationResult result;
  result.nll = *value;
  if (grad) result.final_gradient = *grad;
  result.parameters = std::move(x_best);
  result.converged = run->converged;
  result.n_iter = run->iterations;
  result.n_fev = counters->n_fev.load();
  result.n_gev = counters->n_gev.load();
  result.message = "smooth-bounds: " + run->termination;
  result.initial_nll = *initial;
  if (!grad) {
    // Without the gradient at the returned point nothing says it is a minimum.
    result.converged = false;
    return result;
  }
  const Ending ending = run->stop == LbfgsStop::TargetCost      ? Ending::AtMinimum
                        : run->stop == LbfgsStop::MaxIterations ? Ending::OutOfSteps
                                                                : Ending::Unverified;
  finish(objective, bounds, scales, ending, opt.verdict ? opt.tol : 0.0, result, "smooth-bounds: ", std::move(*grad), knots);
  continue_if_stalled(opt, objective, bounds, scales, ending, 2, result, "smooth-bounds: ", knots);
  return result;
}

// The route a run takes through the box: through smooth maps when asked for and two or
// more parameters move, L-BFGS on the box otherwise. The Newton polish that ends it is
// told the objective's `knots`.
Result<OptimizationResult> run_route(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                                     std::vector<double> x, std::span<const Bound> bounds,
                                     std::vector<double> scales, std::span<const Knot> knots = {}) {
  if (opt.smooth_bounds && x.size() >= 2) return run_smooth_route(opt, objective, x, bounds, scales, knots);
  return run_lbfgs_route(opt, objective, std::move(x), bounds, std::move(scales), 1, true, knots);
}

// A held parameter's one-sided slopes are read this far (in its scale) to either side of
// its knot, on the piece of that side; the error, of the order of this distance times the
// curvature, is far below any slope the test counts.
constexpr double kKnotProbe = 1e-7;
// A parameter this close to a knot (in its scale) lies on it within rounding.
constexpr double kOnKnot = 1e-8;
// Rounds of the active set of knots: holding and letting go, each followed by a run.
constexpr int kMaxKnotRounds = 20;
// A run of the active set takes at most this share of the iterations: one run across many
// kinks crosses them back and forth (a 5,000-parameter model with 1,500 knotted parameters
// spent all 1,000 iterations of its budget in its first run and never held a parameter),
// while after a hold of the parameters it crosses the rest is smooth and settles in a few
// hundred.
constexpr std::uint64_t kKnotLegShare = 4;

// The active set of knots around the route (see LbfgsbOptimizer::minimize). After every
// run, in the scaled coordinates u = x / s:
//  - a held parameter whose right slope is below -t, or whose left slope is above t
//    (t = sqrt(tol / 100): a move along it would gain more than a hundredth of the edm
//    target), is let go towards the steeper descending side, one step of unit curvature
//    (at least 1e-3, at most 1), shortened until the value does not rise;
//  - a free parameter on its knot within rounding is held there, and so is one beside its
//    knot whose slope points at it, with a step of unit curvature reaching it (the stall of
//    a run that crosses the kink back and forth, or a small slope that a Hessian taken
//    across the kink hides from the edm); a parameter let go twice is no longer held from
//    beside;
//  - the others run again from there, with the held ones fixed on their knots.
// Each run has at most a share of the budget (kKnotLegShare); one stopped at the end of its
// share runs on from its point in the next round. The set is settled when a round changes
// nothing after a run that stopped on its own; the result is that of the last run,
// converged when that run passed its test in the smooth subspace. Counters cover every run.
Result<OptimizationResult> minimize_with_knots(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                                               std::vector<double> x0, std::span<const Bound> bounds,
                                               std::vector<double> s, const Pieces& pieces) {
  const std::size_t n = x0.size();
  const std::vector<std::vector<double>> knots_of = knots_inside(pieces.knots, bounds);
  const bool any = std::any_of(knots_of.begin(), knots_of.end(), [](const auto& v) { return !v.empty(); });
  const std::span<const Knot> knots = pieces.knots;
  const bool search = pieces.search && (any || !pieces.turns.empty());
  if (!any) {
    // The first run of a large model searched beyond its turning centres steps on the
    // Hessian at its start from the first iteration (the matrix and its factor are let go
    // when the run ends; see LbfgsbOptimizer::warm_first_run).
    auto run = [&]() -> Result<OptimizationResult> {
      LbfgsbOptimizer first = opt;
      if (search && opt.warm_first_run) {
        KR_TRY_ASSIGN(at_start, Relaxation::curvature_at(objective, x0, bounds, s));
        first.curvature = std::move(at_start);
      }
      return run_route(first, objective, search ? x0 : std::move(x0), bounds, s);
    }();
    KR_TRY(run);
    if (search) KR_TRY(search_pieces(opt, objective, bounds, s, pieces, x0, *run));
    return run;
  }

  const std::uint64_t leg = std::min(opt.max_iter, std::max<std::uint64_t>(1, opt.max_iter / kKnotLegShare));
  LbfgsbOptimizer first_leg = opt;
  first_leg.max_iter = leg;
  auto first = run_route(first_leg, objective, search ? x0 : std::move(x0), bounds, s, knots);
  KR_TRY(first);
  OptimizationResult current = std::move(*first);
  // Whether the last run stopped at its leg's end with budget left: the rounds go on from
  // its point even when the set of held parameters stays the same.
  bool cut = !current.converged && current.n_iter >= leg && leg < opt.max_iter;
  const double initial = current.initial_nll;
  std::uint64_t n_iter = current.n_iter, n_fev = current.n_fev, n_gev = current.n_gev;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> held(n, nan);  // the knot a parameter is held on, NaN when free
  std::vector<int> releases(n, 0);
  const double slope_tol = std::sqrt(0.01 * opt.tol);
  bool settled = false;
  bool out_of_steps = false;
  for (int round = 0; round < kMaxKnotRounds && std::isfinite(current.nll); ++round) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    const std::vector<double>& x = current.parameters;
    std::vector<std::vector<double>> points{x};
    const bool any_held = std::any_of(held.begin(), held.end(), [](double k) { return !std::isnan(k); });
    if (any_held) {
      std::vector<double> right = x, left = x;
      for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(held[i])) continue;
        right[i] = std::fmin(held[i] + kKnotProbe * s[i], bounds[i].second);
        left[i] = std::fmax(held[i] - kKnotProbe * s[i], bounds[i].first);
      }
      points.push_back(std::move(right));
      points.push_back(std::move(left));
    }
    auto gs = objective.gradients(points);
    n_gev += points.size();
    KR_TRY(gs);
    for (const auto& g : *gs) {
      if (g.size() != n) {
        return fail(Error::validation("Objective gradient length mismatch: " + std::to_string(g.size()) +
                                      " != " + std::to_string(n)));
      }
    }
    const std::vector<double>& g = (*gs)[0];
    std::vector<double> start = x;
    std::vector<double> step(n, 0.0);
    bool changed = false;
    for (std::size_t i = 0; any_held && i < n; ++i) {
      if (std::isnan(held[i])) continue;
      const double up = (*gs)[1][i] * s[i];
      const double down = (*gs)[2][i] * s[i];
      const bool right = up < -slope_tol && (*gs)[1][i] != 0.0;
      const bool left = down > slope_tol;
      if (!right && !left) continue;
      const double side = right && (!left || -up >= down) ? 1.0 : -1.0;
      const double slope = side > 0.0 ? -up : down;
      step[i] = side * std::fmin(std::fmax(slope, 1e-3), 1.0) * s[i];
      held[i] = nan;
      ++releases[i];
      changed = true;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (knots_of[i].empty() || !std::isnan(held[i]) || step[i] != 0.0) continue;
      const double k = nearest_knot(knots_of[i], x[i]);
      const double du = (x[i] - k) / s[i];
      const double gu = g[i] * s[i];
      const bool on = std::fabs(du) <= kOnKnot;
      const bool beside = releases[i] < 2 && du * gu > 0.0 && std::fabs(gu) >= std::fabs(du);
      if (!on && !beside) continue;
      held[i] = k;
      start[i] = k;
      changed = true;
    }
    if (!changed && !cut) {
      settled = true;
      break;
    }
    if (n_iter >= opt.max_iter) {
      out_of_steps = true;
      break;
    }
    if (std::any_of(step.begin(), step.end(), [](double d) { return d != 0.0; })) {
      auto reference = objective.eval(start);
      ++n_fev;
      KR_TRY(reference);
      std::vector<double> trial(n);
      for (double t = 1.0; t > 1e-9; t *= 0.5) {
        for (std::size_t i = 0; i < n; ++i) trial[i] = start[i] + t * step[i];
        trial = clamp_params(trial, bounds);
        auto value = objective.eval(trial);
        ++n_fev;
        if (value && *value <= *reference) break;
      }
      start = trial;
    }

    std::vector<std::size_t> free;
    std::vector<ReducedObjective::FixedEntry> fixed;
    std::vector<Knot> knots_free;  // the free parameters' knots, at their places among them
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isnan(held[i])) {
        for (double k : knots_of[i]) knots_free.push_back({free.size(), k});
        free.push_back(i);
      } else {
        fixed.push_back({i, held[i]});
      }
    }
    OptimizationResult next;
    if (free.empty()) {
      auto value = objective.eval(start);
      ++n_fev;
      KR_TRY(value);
      next.parameters = start;
      next.nll = *value;
      next.converged = is_usable_minimum(*value);
      next.edm = 0.0;
      next.message = kSolverConverged;
      next.final_gradient = std::vector<double>(n, 0.0);
      cut = false;
    } else {
      std::vector<double> x_free(free.size()), s_free(free.size());
      Bounds bounds_free(free.size());
      for (std::size_t k = 0; k < free.size(); ++k) {
        x_free[k] = start[free[k]];
        s_free[k] = s[free[k]];
        bounds_free[k] = bounds[free[k]];
      }
      const ReducedObjective reduced(free, fixed, objective, n);
      LbfgsbOptimizer rest = opt;
      rest.max_iter = std::min(opt.max_iter - n_iter, leg);
      auto inner = run_route(rest, reduced, std::move(x_free), bounds_free, std::move(s_free), knots_free);
      KR_TRY(inner);
      next = std::move(*inner);
      cut = !next.converged && next.n_iter >= rest.max_iter && n_iter + next.n_iter < opt.max_iter;
      next.parameters = reduced.expand(next.parameters);
      if (next.final_gradient) {
        std::vector<double> full(n, 0.0);
        for (std::size_t k = 0; k < free.size() && k < next.final_gradient->size(); ++k) {
          full[free[k]] = (*next.final_gradient)[k];
        }
        next.final_gradient = std::move(full);
      }
    }
    n_iter += next.n_iter;
    n_fev += next.n_fev;
    n_gev += next.n_gev;
    current = std::move(next);
  }
  current.n_iter = n_iter;
  current.n_fev = n_fev;
  current.n_gev = n_gev;
  current.initial_nll = initial;
  current.at_knots.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isnan(held[i])) current.at_knots.push_back(i);
  }
  if (!settled && current.converged) {
    current.converged = false;
    current.message = out_of_steps ? std::string(kMaxItersReached)
                                   : "Solver stalled: the parameters held on knots did not settle in " +
                                         std::to_string(kMaxKnotRounds) + " rounds";
  }
  if (search) KR_TRY(search_pieces(opt, objective, bounds, s, pieces, x0, current));
  return current;
}

}  // namespace

Result<void> LbfgsbOptimizer::validate() const {
  if (!(tol >= 0.0)) {
    return fail(Error::validation(
        "Invalid optimizer configuration (tol): Invalid parameter: \"`L-BFGS`: gradient tolerance must be >= 0.\""));
  }
  return {};
}

std::uint64_t lbfgs_memory(std::uint64_t m, std::size_t n) noexcept {
  if (m != 0) return m;
  const std::uint64_t fifth = static_cast<std::uint64_t>(n) / 5;
  return std::min<std::uint64_t>(std::max<std::uint64_t>(fifth, 10), 50);
}

Result<OptimizationResult> LbfgsbOptimizer::minimize(const ObjectiveFunction& objective, std::span<const double> x0,
                                                     std::span<const Bound> bounds, std::span<const double> scales,
                                                     std::span<const Knot> knots) const {
  Pieces pieces;
  pieces.knots.assign(knots.begin(), knots.end());
  return minimize(objective, x0, bounds, scales, pieces);
}

Result<OptimizationResult> LbfgsbOptimizer::minimize(const ObjectiveFunction& objective, std::span<const double> x0,
                                                     std::span<const Bound> bounds, std::span<const double> scales,
                                                     const Pieces& pieces) const {
  if (x0.size() != bounds.size()) {
    return fail(Error::validation("Parameter and bounds length mismatch: " + std::to_string(x0.size()) +
                                  " != " + std::to_string(bounds.size())));
  }
  KR_TRY(check_bounds(bounds));
  std::vector<double> xc = clamp_params(x0, bounds);
  const std::size_t n = xc.size();
  std::vector<double> s = power_of_two_scales(scales, n);

  // One parameter is the bounded route's problem like any other: its slope points the way.
  if (n == 1 && bounds[0].second - bounds[0].first == 0.0) {
    return result_at_point(objective, {bounds[0].first}, kDegenerate1dMessage);
  }
  if (n >= 2) {
    std::vector<std::size_t> free_indices;
    std::vector<ReducedObjective::FixedEntry> fixed;
    for (std::size_t i = 0; i < n; ++i) {
      if (bounds[i].second - bounds[i].first == 0.0) {
        fixed.push_back({i, bounds[i].first});
      } else {
        free_indices.push_back(i);
      }
    }
    if (!fixed.empty()) {
      if (free_indices.empty()) {
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = bounds[i].first;
        return result_at_point(objective, std::move(x), kAllFixedMessage);
      }
      std::vector<double> x_free(free_indices.size());
      Bounds bounds_free(free_indices.size());
      std::vector<double> scales_free(free_indices.size());
      for (std::size_t k = 0; k < free_indices.size(); ++k) {
        x_free[k] = xc[free_indices[k]];
        bounds_free[k] = bounds[free_indices[k]];
        scales_free[k] = s[free_indices[k]];
      }
      const ReducedObjective reduced(free_indices, fixed, objective, n);
      LbfgsbOptimizer held = *this;
      held.warm_first_run = false;
      auto inner = held.minimize(reduced, x_free, bounds_free, scales_free, pieces.among(free_indices, n));
      KR_TRY(inner);
      OptimizationResult result = std::move(*inner);
      result.parameters = reduced.expand(result.parameters);
      // The reduced run's Hessian is of the free parameters only: no reader of the whole
      // point can take it, and the conditional fits of a scan or a limit would each keep one.
      result.end_hessian.reset();
      for (std::size_t& i : result.at_knots) i = free_indices[i];
      if (result.final_gradient) {
        std::vector<double> full(n, 0.0);
        const auto& g = *result.final_gradient;
        for (std::size_t k = 0; k < free_indices.size() && k < g.size(); ++k) full[free_indices[k]] = g[k];
        result.final_gradient = std::move(full);
      }
      result.message = "fixed-dim reduction: " + result.message;
      return result;
    }
  }
  return minimize_with_knots(*this, objective, std::move(xc), bounds, std::move(s), pieces);
}

}  // namespace kr::optimize
