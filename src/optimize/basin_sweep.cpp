#include "core/try.hpp"
#include "optimize/basin_sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <boost/math/tools/minima.hpp>

#include "optimize/restricted_run.hpp"
#include "platform/cancel.hpp"

namespace kr::optimize {

namespace {

// The probe's distance from the minimum: this share of the parameter's size (at least of 1).
constexpr double kProbeStep = 0.1;
// Sweep points to each side, in widths of the profile.
constexpr int kSweepPoints = 2;
// The sweep's conditional fits stop at this gradient tolerance (or the caller's, if looser):
// a value below the minimum is all they look for, and a path to follow.
constexpr double kSweepTol = 1e-3;
// Sweeps made, each around the lower minimum the one before found.
constexpr int kSweepRounds = 3;

// The search along a turning parameter reaches this many scales past its centre.
constexpr double kFarSide = 8.0;
// Bits of that Brent search (a position to about 5e-4 of the range), its values at most.
constexpr int kSideBits = 12;
constexpr std::uintmax_t kSideEvaluations = 40;
// Moves run from after one search, in order of their gain (where none lowers the value, the
// ones that rise least: how little a move rises with the others held tells little of the
// minimum the others reach when let go); searches made at most.
constexpr std::size_t kTurnMovesTried = 3;
// A move lands at least as far past the centre as the point it leaves lies before it, and
// this many scales: where the value rises all the way from the centre, the search ends at
// the centre itself, and a minimisation from there slides back into the basin it left.
constexpr double kPastCentre = 0.1;
// Moves tried where none lowers the value by itself; iterations of the short run that prices
// each move confined to the far side of its centre.
constexpr std::size_t kTurnMovesTriedRising = 4;
constexpr std::uint64_t kTurnProbeIterations = 25;
constexpr int kTurnRounds = 8;

// The caller's settings for the runs of a search from a minimum: their starts lie beside it,
// so the smooth twin's minimum (the caller's run went from there) is no start of theirs.
LbfgsbOptimizer from_a_minimum(const LbfgsbOptimizer& caller) {
  LbfgsbOptimizer opt = caller;
  opt.smooth_start = false;
  return opt;
}

void add_work(OptimizationResult& to, const OptimizationResult& run) {
  to.n_iter += run.n_iter;
  to.n_fev += run.n_fev;
  to.n_gev += run.n_gev;
}

// `lower` stands for `best`: the work of best's run joins `work`, best's start value stays.
void take_lower(OptimizationResult& best, OptimizationResult&& lower, OptimizationResult& work) {
  add_work(work, best);
  const double initial = best.initial_nll;
  best = std::move(lower);
  best.n_iter = best.n_fev = best.n_gev = 0;
  best.initial_nll = initial;
}

}  // namespace

Result<void> lowest_along(const LbfgsbOptimizer& caller, const ObjectiveFunction& objective,
                          std::span<const Bound> bounds, std::span<const double> scales,
                          std::span<const Knot> knots, std::size_t index, OptimizationResult& best) {
  if (index >= bounds.size() || best.parameters.size() != bounds.size()) return {};
  const LbfgsbOptimizer opt = from_a_minimum(caller);
  const auto [lo, hi] = bounds[index];
  if (!(lo < hi)) return {};
  OptimizationResult work;  // the sweep's counters
  LbfgsbOptimizer sweep_opt = opt;
  sweep_opt.tol = std::fmax(opt.tol, kSweepTol);
  // The conditional minimum at v, run from `from` moved along `slope` (the change of the
  // other parameters per unit of this one, as the minima before showed it; empty: none).
  auto held_at = [&](double v, const std::vector<double>& from,
                     const std::vector<double>& slope) -> Result<OptimizationResult> {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    std::vector<double> x = from;
    const double dv = v - from[index];
    for (std::size_t i = 0; i < x.size() && i < slope.size(); ++i) {
      if (!std::isfinite(slope[i])) continue;
      x[i] = std::fmin(std::fmax(x[i] + dv * slope[i], bounds[i].first), bounds[i].second);
    }
    x[index] = v;
    Bounds held(bounds.begin(), bounds.end());
    held[index] = {v, v};
    auto run = sweep_opt.minimize(objective, x, held, scales, knots);
    KR_TRY(run);
    add_work(work, *run);
    return run;
  };
  for (int round = 0; round < kSweepRounds; ++round) {
    if (!best.converged || !std::isfinite(best.nll)) break;
    const double margin = std::fmax(opt.tol, 1e-12 * std::fmax(1.0, std::fabs(best.nll)));
    const double m0 = best.parameters[index];
    // The probe, on the side where the box leaves room.
    const double step = kProbeStep * std::fmax(1.0, std::fabs(m0));
    const double probe_at = m0 - step >= lo ? m0 - step : std::fmin(m0 + step, hi);
    if (probe_at == m0) break;
    std::optional<OptimizationResult> lower;
    KR_TRY_ASSIGN(probe, held_at(probe_at, best.parameters, {}));
    auto slope_between = [&](const std::vector<double>& a, const std::vector<double>& b) {
      std::vector<double> slope(a.size(), 0.0);
      const double d = b[index] - a[index];
      if (d != 0.0 && b.size() == a.size()) {
        for (std::size_t i = 0; i < a.size(); ++i) slope[i] = (b[i] - a[i]) / d;
      }
      return slope;
    };
    if (probe.nll < best.nll - margin) {
      lower = std::move(probe);
    } else {
      // The width of the profile: sigma where 2 (f(probe) - f) = (step / sigma)^2.
      const double rise = probe.nll - best.nll;
      double sigma = rise > 0.0 && std::isfinite(rise) ? std::fabs(probe_at - m0) / std::sqrt(2.0 * rise)
                                                       : hi - lo;
      if (!std::isfinite(sigma)) sigma = std::fabs(probe_at - m0) * 10.0;
      const std::vector<double> first_slope = slope_between(best.parameters, probe.parameters);
      for (const double side : {-1.0, 1.0}) {
        std::vector<double> from = best.parameters;
        std::vector<double> slope = first_slope;
        double last = m0;
        for (int k = 1; k <= kSweepPoints && !lower; ++k) {
          const double v = std::fmin(std::fmax(m0 + side * k * sigma, lo), hi);
          if (v == last) break;
          last = v;
          KR_TRY_ASSIGN(there, held_at(v, from, slope));
          if (there.nll < best.nll - margin) {
            lower = std::move(there);
          } else if (std::isfinite(there.nll)) {
            slope = slope_between(from, there.parameters);
            from = std::move(there.parameters);
          }
        }
        if (lower) break;
      }
    }
    if (!lower) break;
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    auto again = opt.minimize(objective, lower->parameters, bounds, scales, knots);
    KR_TRY(again);
    add_work(work, *again);
    if (!(again->converged && again->nll < best.nll - margin)) break;
    take_lower(best, std::move(*again), work);
  }
  add_work(best, work);
  return {};
}

Result<void> across_turns(const LbfgsbOptimizer& caller, const ObjectiveFunction& objective,
                          std::span<const Bound> bounds, std::span<const double> scales,
                          std::span<const Knot> knots, std::span<const Knot> turns, OptimizationResult& best) {
  const std::size_t n = bounds.size();
  if (turns.empty() || best.parameters.size() != n) return {};
  const LbfgsbOptimizer opt = from_a_minimum(caller);
  const std::uint64_t fit_work = best.n_fev;  // the values of the run that found `best`
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Move {
    double gain;
    std::size_t index;
    double to;
    double centre;
  };
  OptimizationResult work;  // the search's counters
  LbfgsbOptimizer rising_opt = opt;
  rising_opt.tol = std::fmax(opt.tol, kSweepTol);
  std::size_t seen = 0;  // the basins beyond a centre that the last round's pricing found
  for (int round = 0; round < kTurnRounds; ++round) {
    seen = 0;
    if (!best.converged || !std::isfinite(best.nll)) break;
    const double margin = std::fmax(opt.tol, 1e-12 * std::fmax(1.0, std::fabs(best.nll)));
    std::vector<Move> moves;
    LinesFrom from(objective, best.parameters);
    for (const Knot& turn : turns) {
      const std::size_t i = turn.index;
      if (i >= n || !(bounds[i].first < bounds[i].second)) continue;
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
      const double scale = i < scales.size() && std::isfinite(scales[i]) && scales[i] > 0.0 ? scales[i] : 1.0;
      const double x = best.parameters[i];
      const double c = turn.at;
      const double a = x > c ? std::fmax(bounds[i].first, c - kFarSide * scale) : std::fmax(bounds[i].first, c);
      const double b = x > c ? std::fmin(bounds[i].second, c) : std::fmin(bounds[i].second, c + kFarSide * scale);
      if (!(a < b)) continue;
      // The others held: the objective's values along parameter i. A point it refuses counts
      // as no lower.
      LineValues line(from, i);
      auto along = [&](double t) {
        auto v = line(t);
        ++work.n_fev;
        return v && !std::isnan(*v) ? *v : kInf;
      };
      std::uintmax_t evaluations = kSideEvaluations;
      const auto [t, v] = boost::math::tools::brent_find_minima(along, a, b, kSideBits, evaluations);
      const double past = std::fmax(std::fabs(x - c), kPastCentre * scale);
      const double to = x > c ? std::fmin(t, std::fmax(a, c - past)) : std::fmax(t, std::fmin(b, c + past));
      if (v < kInf) moves.push_back({best.nll - v, i, to, c});
    }
    if (moves.empty()) break;
    std::sort(moves.begin(), moves.end(), [](const Move& l, const Move& r) { return l.gain > r.gain; });
    const bool lowers = moves[0].gain > margin;
    std::optional<OptimizationResult> lowest;
    // The run from `start`, then (a guess, at the sweep's loose tolerance) to the fit's own
    // tolerance only from where it ended below the minimum; kept where it ends lowest.
    auto try_from = [&](const LbfgsbOptimizer& run_opt, std::vector<double> start) -> Result<void> {
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
      auto again = run_opt.minimize(objective, start, bounds, scales, knots);
      KR_TRY(again);
      add_work(work, *again);
      if (&run_opt != &opt && again->converged && again->nll < best.nll - margin) {
        if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
        auto polished = opt.minimize(objective, again->parameters, bounds, scales, knots);
        KR_TRY(polished);
        add_work(work, *polished);
        again = std::move(polished);
      }
      if (again->converged && again->nll < best.nll - margin && (!lowest || again->nll < lowest->nll)) {
        lowest = std::move(*again);
      }
      return {};
    };
    auto moved = [&](const Move& move) {
      std::vector<double> x = best.parameters;
      x[move.index] = move.to;
      return x;
    };
    // The moved parameter kept on the far side of its centre: let go at once, the others
    // still where they were, it may slide back into the basin it left.
    auto far_side = [&](const Move& move) {
      Bounds side(bounds.begin(), bounds.end());
      const std::size_t i = move.index;
      side[i] = best.parameters[i] > move.centre ? Bound{bounds[i].first, move.centre}
                                                 : Bound{move.centre, bounds[i].second};
      return side;
    };
    for (std::size_t m = 0; m < moves.size() && m < (lowers ? kTurnMovesTried : kTurnMovesTriedRising); ++m) {
      if (lowers && !(moves[m].gain > margin)) break;
      KR_TRY(try_from(lowers ? opt : rising_opt, moved(moves[m])));
    }
    if (!lowest && !lowers) {
      // Where none of those ends lower, the value a short run confined to the far side
      // reaches is the better evidence of a basin there (the others follow the move): every
      // move is priced so, and from the few confined minima that promise most (below the
      // minimum first) the run goes on in the whole box, until one ends lower.
      LbfgsbOptimizer probe_opt = rising_opt;
      probe_opt.max_iter = kTurnProbeIterations;
      struct Priced {
        double value;
        std::size_t move;
      };
      std::vector<Priced> priced;
      // The pricing's values are bounded by twice those of the fit that found the minimum,
      // the moves that rise least priced first: a model of thousands of parameters with
      // hundreds of turning variations priced every one at 25 iterations of the whole
      // likelihood (a 5,022-parameter fit 1.8 -> 35 s).
      const std::uint64_t budget = 2 * std::max<std::uint64_t>(fit_work, kTurnProbeIterations);
      std::uint64_t spent = 0;
      for (std::size_t m = 0; m < moves.size() && spent < budget; ++m) {
        if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
        auto probe = minimize_sharing(probe_opt, objective, best.parameters, best.nll, moved(moves[m]),
                                      far_side(moves[m]), scales, knots, moves[m].index);
        KR_TRY(probe);
        add_work(work, *probe);
        spent += probe->n_fev;
        // Only a confined run that reached below the minimum shows a basin there: one that
        // ends at or above it slid back to the centre, or rose in a basin no lower.
        if (std::isfinite(probe->nll) && probe->nll < best.nll - margin) priced.push_back({probe->nll, m});
      }
      std::sort(priced.begin(), priced.end(), [](const Priced& l, const Priced& r) { return l.value < r.value; });
      seen = priced.size();
      for (std::size_t k = 0; k < priced.size() && k < kTurnMovesTriedRising && !lowest; ++k) {
        const Move& move = moves[priced[k].move];
        auto confined = rising_opt.minimize(objective, moved(move), far_side(move), scales, knots);
        KR_TRY(confined);
        add_work(work, *confined);
        if (!std::isfinite(confined->nll)) continue;
        KR_TRY(try_from(rising_opt, std::move(confined->parameters)));
      }
    }
    if (!lowest) break;
    take_lower(best, std::move(*lowest), work);
  }
  best.basins_beside = std::max(best.basins_beside, seen);
  add_work(best, work);
  return {};
}

}  // namespace kr::optimize
