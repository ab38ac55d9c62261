#include "core/try.hpp"
#include "optimize/lbfgsb_optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "optimize/bounded_problem.hpp"
#include "optimize/lbfgs.hpp"
#include "optimize/newton_polish.hpp"
#include "platform/number_text.hpp"

namespace kr::optimize {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kGoldenRatio = 0.6180339887498949;  // (sqrt(5) - 1) / 2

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
            std::vector<double> gradient = {}) {
  if (ending == Ending::AtMinimum) snap_held_to_bounds(objective, bounds, scales, result);
  if (ending != Ending::Unverified || !(target > 0.0) || !std::isfinite(result.nll)) return;
  PolishSettings settings;
  settings.edm_target = target;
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
  if (polished->f <= result.nll) {
    result.parameters = std::move(polished->x);
    result.nll = polished->f;
    result.final_gradient = std::move(polished->gradient);
  }
  if (result.message == kGoldenSectionMessage) return;
  if (polished->converged) {
    result.message = std::string(prefix) + kSolverConverged;
  } else if (stalled) {
    result.message = std::string(prefix) + "Solver stalled: edm = " + platform::sci_float(result.edm, 1) +
                     " above tolerance " + platform::sci_float(target, 1);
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

// From the start, downhill in steps that grow by the golden ratio until the value rises
// or the box ends: the interval returned holds the lowest value met inside it.
struct Bracket {
  double lo;
  double hi;
  std::uint64_t n_fev;
};

Result<Bracket> bracket_minimum(const std::function<Result<double>(double)>& eval_at, double xc, double f0,
                                double step, double lo, double hi) {
  constexpr double kGrow = 1.6180339887498949;
  auto inside = [&](double v) { return std::fmin(std::fmax(v, lo), hi); };
  Bracket out{lo, hi, 0};
  double xa = xc, fa = f0;
  double xb = inside(xc + step);
  if (xb == xc) xb = inside(xc - step);
  auto fb_r = eval_at(xb);
  ++out.n_fev;
  KR_TRY(fb_r);
  double fb = *fb_r;
  if (!(fb < fa)) {
    // Uphill (or level): look on the other side of the start.
    const double xo = inside(xc - (xb - xc));
    if (xo == xc) {
      if (fb == fa) return out;
      out.lo = std::fmin(xc, xb);
      out.hi = std::fmax(xc, xb);
      return out;
    }
    auto fo = eval_at(xo);
    ++out.n_fev;
    KR_TRY(fo);
    if (!(*fo < fa)) {
      // Level on a side (a plateau, or a slope too small to show in the value over one
      // step): nothing points the way, so the whole box is searched.
      if (*fo == fa || fb == fa) return out;
      out.lo = std::fmin(xo, xb);
      out.hi = std::fmax(xo, xb);
      return out;
    }
    xb = xo;
    fb = *fo;
  }
  for (int k = 0; k < 2000; ++k) {
    const double next = xb + kGrow * (xb - xa);
    const double xn = std::isfinite(next) ? inside(next) : (xb > xa ? hi : lo);
    if (xn == xb) {  // the box ends here
      out.lo = std::fmin(xa, xb);
      out.hi = std::fmax(xa, xb);
      return out;
    }
    auto fn = eval_at(xn);
    ++out.n_fev;
    KR_TRY(fn);
    if (!(*fn < fb)) {
      out.lo = std::fmin(xa, xn);
      out.hi = std::fmax(xa, xn);
      return out;
    }
    xa = xb;
    xb = xn;
    fb = *fn;
  }
  out.lo = std::fmin(xa, xb);
  out.hi = std::fmax(xa, xb);
  return out;
}

Result<OptimizationResult> golden_section(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective, double xc,
                                          double lo, double hi, double scale) {
  OptimizationResult result;
  if (hi - lo == 0.0) return result_at_point(objective, {lo}, kDegenerate1dMessage);

  std::function<Result<double>(double)> eval_at = [&](double x) -> Result<double> {
    const double point[1] = {x};
    return objective.eval(point);
  };

  // Interior points of [a, b]: c = b - r (b - a) and d = a + r (b - a); for a box
  // wider than the largest double the weighted forms avoid the overflow of b - a.
  auto lower_point = [](double a, double b) {
    const double w = b - a;
    return std::isfinite(w) ? b - kGoldenRatio * w : (1.0 - kGoldenRatio) * b + kGoldenRatio * a;
  };
  auto upper_point = [](double a, double b) {
    const double w = b - a;
    return std::isfinite(w) ? a + kGoldenRatio * w : (1.0 - kGoldenRatio) * a + kGoldenRatio * b;
  };

  auto f0 = eval_at(xc);
  KR_TRY(f0);

  // The search runs on an interval that brackets the minimum downhill of the start: on
  // a wide box the whole-box search can settle on a plateau far from any minimum.
  double a = lo;
  double b = hi;
  std::uint64_t bracket_fev = 0;
  if (opt.max_iter > 0) {
    auto bracket = bracket_minimum(eval_at, xc, *f0, scale, lo, hi);
    KR_TRY(bracket);
    a = bracket->lo;
    b = bracket->hi;
    bracket_fev = bracket->n_fev;
  }
  double c = lower_point(a, b);
  double d = upper_point(a, b);
  auto fc_r = eval_at(c);
  KR_TRY(fc_r);
  double fc = *fc_r;
  auto fd_r = eval_at(d);
  KR_TRY(fd_r);
  double fd = *fd_r;

  const double t = opt.tol > 0.0 ? opt.tol : 1e-8;
  std::uint64_t count = opt.max_iter;
  bool stopped = false;
  for (std::uint64_t k = 1; k <= opt.max_iter; ++k) {
    // ((|a| + |b|) / 2 + 1) t, halved before the sum (the same number, without overflow).
    if (std::fabs(b - a) <= (std::fabs(a) / 2.0 + std::fabs(b) / 2.0 + 1.0) * t) {
      count = k;
      stopped = true;
      break;
    }
    if (fd > fc) {
      b = d;
      d = c;
      fd = fc;
      c = lower_point(a, b);
      auto v = eval_at(c);
      KR_TRY(v);
      fc = *v;
    } else {
      a = c;
      c = d;
      fc = fd;
      d = upper_point(a, b);
      auto v = eval_at(d);
      KR_TRY(v);
      fd = *v;
    }
  }

  const bool take_c = fc < fd;
  result.parameters = {take_c ? c : d};
  result.nll = take_c ? fc : fd;
  result.n_iter = count;
  result.n_fev = (stopped ? count + 2 : opt.max_iter + 3) + bracket_fev;
  result.n_gev = 0;
  result.message = kGoldenSectionMessage;
  result.initial_nll = *f0;
  result.converged = count < opt.max_iter && is_usable_minimum(result.nll);
  const Bound box[1] = {{lo, hi}};
  const double scales[1] = {scale};
  finish(objective, box, scales, stopped ? Ending::Unverified : Ending::OutOfSteps, t, result);
  return result;
}

Result<OptimizationResult> run_lbfgs_route(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                                           std::vector<double> xc, std::span<const Bound> bounds,
                                           std::vector<double> scales, int restarts);

// Far from the minimum (where the route stalled on a strongly curved stretch) Newton steps
// can run out before the edm is small: L-BFGS then starts afresh from the point reached,
// with the iterations left. The continuation's result replaces the run's when it is no
// worse; the counters add up and the first start value stays.
void continue_if_stalled(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                         std::span<const Bound> bounds, const std::vector<double>& scales, Ending ending,
                         int restarts, OptimizationResult& result, std::string_view prefix = {}) {
  if (result.converged || ending != Ending::Unverified || restarts <= 0 || result.n_iter >= opt.max_iter ||
      opt.tol == 0.0 || !std::isfinite(result.nll)) {
    return;
  }
  LbfgsbOptimizer rest = opt;
  rest.max_iter = opt.max_iter - result.n_iter;
  auto again = run_lbfgs_route(rest, objective, result.parameters, bounds, scales, restarts - 1);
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
                                           std::vector<double> scales, int restarts) {
  KR_TRY(opt.validate());
  auto initial = objective.eval(xc);
  KR_TRY(initial);

  const ScaledObjective scaled(scales, objective);
  auto counters = std::make_shared<EvalCounters>();
  const BoundedProblem problem(scaled, scaled.to_u(bounds), counters);
  auto run = run_lbfgs(problem, scaled.to_u(xc), lbfgs_settings(opt, bounds.size()));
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
  if (ending == Ending::AtMinimum && !run->best_is_last) ending = Ending::Unverified;
  finish(objective, bounds, scales, ending, opt.tol, result);
  continue_if_stalled(opt, objective, bounds, scales, ending, restarts, result);
  return result;
}

// The gradient test in the unbounded coordinates says nothing about a point near a
// bound (the maps flatten there), so every run of this route is polished in x.
Result<OptimizationResult> run_smooth_route(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                                            const std::vector<double>& xc, std::span<const Bound> bounds,
                                            const std::vector<double>& scales) {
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

  const TransformedObjective transformed(std::move(entries), objective);
  auto counters = std::make_shared<EvalCounters>();
  const BoundedProblem problem(transformed, Bounds(n, Bound{-kInf, kInf}), counters);
  auto run = run_lbfgs(problem, std::move(z0), lbfgs_settings(opt, n));
  if (!run) return fail(Error::validation("Optimization failed: " + run.error().display()));
  if (!run->best_param) return fail(Error::validation("No best parameters found"));

  std::vector<double> x_best = transformed.to_x(*run->best_param);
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
  finish(objective, bounds, scales, ending, opt.tol, result, "smooth-bounds: ", std::move(*grad));
  continue_if_stalled(opt, objective, bounds, scales, ending, 2, result, "smooth-bounds: ");
  return result;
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
                                                     std::span<const Bound> bounds,
                                                     std::span<const double> scales) const {
  if (x0.size() != bounds.size()) {
    return fail(Error::validation("Parameter and bounds length mismatch: " + std::to_string(x0.size()) +
                                  " != " + std::to_string(bounds.size())));
  }
  KR_TRY(check_bounds(bounds));
  std::vector<double> xc = clamp_params(x0, bounds);
  const std::size_t n = xc.size();
  std::vector<double> s = power_of_two_scales(scales, n);

  if (n == 1 && std::isfinite(bounds[0].first) && std::isfinite(bounds[0].second)) {
    return golden_section(*this, objective, xc[0], bounds[0].first, bounds[0].second, s[0]);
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
      auto inner = minimize(reduced, x_free, bounds_free, scales_free);
      KR_TRY(inner);
      OptimizationResult result = std::move(*inner);
      result.parameters = reduced.expand(result.parameters);
      if (result.final_gradient) {
        std::vector<double> full(n, 0.0);
        const auto& g = *result.final_gradient;
        for (std::size_t k = 0; k < free_indices.size() && k < g.size(); ++k) full[free_indices[k]] = g[k];
        result.final_gradient = std::move(full);
      }
      result.message = "fixed-dim reduction: " + result.message;
      return result;
    }
    if (smooth_bounds) return run_smooth_route(*this, objective, xc, bounds, s);
  }
  return run_lbfgs_route(*this, objective, std::move(xc), bounds, std::move(s), 1);
}

}  // namespace kr::optimize
