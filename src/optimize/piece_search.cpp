#include "core/try.hpp"
#include "optimize/piece_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/math/tools/minima.hpp>

#include "optimize/held_hessian.hpp"
#include "optimize/lbfgsb_optimizer.hpp"
#include "optimize/relaxed_move.hpp"
#include "optimize/restricted_run.hpp"
#include "platform/cancel.hpp"
#include "platform/memory.hpp"
#include "platform/pool.hpp"

namespace kr::optimize {

Pieces Pieces::among(std::span<const std::size_t> free, std::size_t n) const {
  std::vector<std::size_t> position(n, n);
  for (std::size_t k = 0; k < free.size(); ++k) {
    if (free[k] < n) position[free[k]] = k;
  }
  auto moved = [&](std::span<const Knot> from) {
    std::vector<Knot> out;
    for (const Knot& k : from) {
      if (k.index < n && position[k.index] < n) out.push_back({position[k.index], k.at});
    }
    return out;
  };
  Pieces out;
  out.knots = moved(knots);
  out.turns = moved(turns);
  if (line && *line < n && position[*line] < n) out.line = position[*line];
  out.line_held = line_held || (line && !out.line);
  out.search = search;
  return out;
}

Pieces Pieces::knots_only(bool with_search) const {
  Pieces out;
  out.knots = knots;
  out.line_held = line_held;
  out.search = with_search;
  return out;
}

std::vector<std::vector<double>> knots_inside(std::span<const Knot> knots, std::span<const Bound> bounds) {
  const std::size_t n = bounds.size();
  std::vector<std::vector<double>> out(n);
  for (const Knot& k : knots) {
    if (k.index < n && k.at > bounds[k.index].first && k.at < bounds[k.index].second) out[k.index].push_back(k.at);
  }
  return out;
}

double nearest_knot(const std::vector<double>& knots, double v) noexcept {
  double best = std::numeric_limits<double>::quiet_NaN();
  for (double k : knots) {
    if (std::isnan(best) || std::fabs(v - k) < std::fabs(v - best)) best = k;
  }
  return best;
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The lanes of a search: objectives of their own (ObjectiveFunction::concurrent), `width` at
// most (the pool's threads), on which runs from the same minimum go side by side; none where
// the objective has none, the pool has one thread, or the search runs inside a task of the
// pool (whose runs stay on its thread). Every run on a lane is the run it would be on the
// objective, and the searches take the runs in the order they would make them one after the
// other, dropping those that order would not have made: their answers and counters are those
// of one thread on any number.
std::vector<std::unique_ptr<ObjectiveFunction>> lanes_of(const ObjectiveFunction& objective, std::size_t width) {
  std::vector<std::unique_ptr<ObjectiveFunction>> lanes;
  width = std::min(width, kr::platform::current_num_threads());
  if (width < 2 || kr::platform::in_pool_task()) return lanes;
  for (std::size_t k = 0; k < width; ++k) {
    auto lane = objective.concurrent();
    if (!lane) return {};
    lanes.push_back(std::move(lane));
  }
  return lanes;
}

// A run made on a lane.
struct LaneRun {
  Result<OptimizationResult> run;
};

// fn(k, lane) for every k below `count`, side by side on `lanes` (at least one), no lane in two
// tasks at once: in batches of one task per lane. The results in the order of k; fn returns
// them as values (a failed run inside one), so that each is judged in that order. What the
// batch's threads freed goes back to the system after each batch.
template <class F>
auto on_lanes(const std::vector<std::unique_ptr<ObjectiveFunction>>& lanes, std::size_t count, F&& fn)
    -> Result<std::vector<std::invoke_result_t<F&, std::size_t, const ObjectiveFunction&>>> {
  using R = std::invoke_result_t<F&, std::size_t, const ObjectiveFunction&>;
  std::vector<R> out;
  out.reserve(count);
  for (std::size_t first = 0; first < count && !lanes.empty(); first += lanes.size()) {
    KR_TRY_ASSIGN(some, kr::platform::parallel_map(std::min(lanes.size(), count - first), [&](std::size_t k) {
                    return fn(first + k, *lanes[k]);
                  }));
    for (R& r : some) out.push_back(std::move(r));
    // Each run had temporaries of the model's size on a thread of its own.
    kr::platform::release_free_memory();
  }
  return out;
}

// The box with every parameter that rests on a knot (within kRestsOnKnot of its scale) held
// there. The active set holds such a parameter, and its gradient there is a one-sided slope,
// not zero: a Newton step of the others from the Hessian at a minimum (Relaxation) takes it
// as free and moves it across its knot by that slope, which prices every move far above the
// value the others reach.
constexpr double kRestsOnKnot = 1e-6;
Bounds resting_held(std::span<const Bound> bounds, std::span<const Knot> knots, std::span<const double> x,
                    std::span<const double> s) {
  Bounds out(bounds.begin(), bounds.end());
  for (const Knot& knot : knots) {
    const std::size_t i = knot.index;
    if (i >= out.size() || i >= x.size()) continue;
    const double scale = i < s.size() && std::isfinite(s[i]) && s[i] > 0.0 ? s[i] : 1.0;
    if (std::fabs(x[i] - knot.at) <= kRestsOnKnot * scale) out[i] = {x[i], x[i]};
  }
  return out;
}

// A value below another by more than this share of it (at least of 1) is lower: far beyond
// the rounding of a sum over bins, far below any gain a fit's tolerance resolves.
constexpr double kValueRounding = 1e-11;

// A knot can part two basins: the active set decides a side only by the one-sided slope at
// the knot, so a parameter resting in a basin beside its knot (or on it) is never tried on
// the other side. At a converged point each parameter with a knot has the minimum along it,
// the others held, sought on each piece beside its nearest knot that the point does not lie
// on: a bounded Brent search of a few values (the far end at most kFarPiece scales from the
// knot). Those moves are priced and crossed together (cross_knots). Counters cover every
// run.
constexpr double kFarPiece = 8.0;
// Bits of the Brent search along a piece (a position to about 5e-4 of the parameter's scale,
// the value then to its curvature times 2.5e-7), and its evaluations at most.
constexpr int kPieceBits = 12;
constexpr std::uintmax_t kPieceEvaluations = 40;
// The values that screen a piece are this far and twice as far (in scales) from its knot.
constexpr double kScreenStep = 1e-3;
// A piece's minimum this far (in scales) from its knot is a basin of its own.
constexpr double kBasinOffKnot = 1e-3;
// The short run that prices a move across a knot: its iterations at most, and the gradient
// tolerance it stops at (or the caller's, if looser): a value below the minimum is all it
// looks for.
constexpr std::uint64_t kKnotProbeIterations = 25;
// Moves priced so, those that rise least once the others follow first: each costs a run over
// the terms of one parameter; on 317-parameter knotted models ten reached the basins that
// pricing every move reached, at half the iterations (three stopped 0.004 above).
constexpr std::size_t kKnotProbes = 10;
constexpr double kKnotProbeTol = 1e-3;
// The search's values at most, in units of those of the runs that found its start: each
// round costs about one minimisation of the whole model, and a model whose basins chain
// across its knots ends at the lowest one found within a few.
constexpr std::uint64_t kKnotSearchWork = 6;
// A moved parameter this close (in scales) to an end of its side rests on it.
constexpr double kOnSide = 1e-6;

struct KnotMove {
  double gain;
  std::size_t index;
  double to;
  Bound piece;  // the side of the knot moved to
  // Where the others following the move lower its value (price_knot_moves): that point.
  std::vector<double> start = {};
};

// A knot move gains when it lowers the value by more than the fit resolves: the caller's
// tolerance, and this share of the value (at least of 1), far below any change of a test
// statistic that a result reports, far above the gains of the moves that chained without
// end on a 5,000-parameter model (a run of the whole model each).
constexpr double kKnotGainShare = 1e-7;
double knot_gain_margin(const LbfgsbOptimizer& opt, double f) {
  return std::fmax(opt.tol, kKnotGainShare * std::fmax(1.0, std::fabs(f)));
}

// The moves across a knot from x (value f) into a basin on the other side, the largest gain
// (f less the value there) first.
Result<std::vector<KnotMove>> knot_moves(const ObjectiveFunction& objective, std::span<const Bound> bounds,
                                         const std::vector<double>& s,
                                         const std::vector<std::vector<double>>& knots_of,
                                         const std::vector<double>& x, double f, std::uint64_t& n_fev) {
  const std::size_t n = x.size();
  std::vector<KnotMove> moves;
  LinesFrom from(objective, x);
  for (std::size_t i = 0; i < n; ++i) {
    if (knots_of[i].empty()) continue;
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    const double k = nearest_knot(knots_of[i], x[i]);
    // The pieces beside k: up to the neighbouring knots, the box, and kFarPiece scales.
    double below = std::fmax(bounds[i].first, k - kFarPiece * s[i]);
    double above = std::fmin(bounds[i].second, k + kFarPiece * s[i]);
    for (double other : knots_of[i]) {
      if (other < k) below = std::fmax(below, other);
      if (other > k) above = std::fmin(above, other);
    }
    // The others held: the objective's values along parameter i. A point it refuses counts
    // as no lower.
    LineValues line(from, i);
    auto along = [&](double t) {
      auto v = line(t);
      ++n_fev;
      return v && !std::isnan(*v) ? *v : kInf;
    };
    const std::pair<double, double> pieces[2] = {{below, k}, {k, above}};
    for (int side = 0; side < 2; ++side) {
      const auto [a, b] = pieces[side];
      if (!(a < b)) continue;
      if ((side == 0 && x[i] < k) || (side == 1 && x[i] > k)) continue;  // the point's own piece
      // Two values just across the knot first: where the piece rises away from its knot it
      // holds no basin of its own (each piece of an interpolation is convex or nearly so
      // along one parameter), and the search, some twenty values, is spared.
      const double step = (side == 0 ? -kScreenStep : kScreenStep) * s[i];
      if (!(std::fabs(2.0 * step) < b - a) || !(along(k + 2.0 * step) < along(k + step))) continue;
      std::uintmax_t evaluations = kPieceEvaluations;
      const auto [t, v] = boost::math::tools::brent_find_minima(along, a, b, kPieceBits, evaluations);
      // A minimum of the piece away from the knot: a basin of its own on that side.
      if (std::fabs(t - k) > kBasinOffKnot * s[i] && v < kInf) {
        moves.push_back({f - v, i, t, side == 0 ? Bound{bounds[i].first, k} : Bound{k, bounds[i].second}, {}});
      }
    }
  }
  std::sort(moves.begin(), moves.end(), [](const KnotMove& l, const KnotMove& r) { return l.gain > r.gain; });
  return moves;
}

// The prices of the moves whose value with the others held lies no lower than f beyond
// `margin`: the others follow each by one Newton step of theirs on the Hessian at x from the
// gradient at the moved point (Relaxation); the lower of the two values is the move's price
// and its point the start of a run from it. A knot parts two pieces each smooth, so the step
// is as good a guess on the far piece as on the near one, and across many kinks it tells the
// moves that gain once the others follow from those that only rise.
Result<void> price_knot_moves(const ObjectiveFunction& objective, std::span<const Bound> bounds,
                              std::span<const Knot> knots, const std::vector<double>& s,
                              const std::vector<double>& x, double f,
                              double margin, std::vector<KnotMove>& moves, std::uint64_t& n_fev,
                              std::uint64_t& n_gev) {
  std::vector<std::size_t> rising;
  for (std::size_t m = 0; m < moves.size(); ++m) {
    if (!(moves[m].gain > margin)) rising.push_back(m);
  }
  if (rising.empty()) return {};
  KR_TRY_ASSIGN(relaxation, Relaxation::at(objective, x, resting_held(bounds, knots, x, s), s));
  if (!relaxation.valid()) return {};
  const std::vector<std::unique_ptr<ObjectiveFunction>> lanes = lanes_of(objective, kr::platform::current_num_threads());
  // The gradients in chunks: their memory stays that of a few points, and a cancel is seen
  // between them.
  constexpr std::size_t kChunk = 32;
  for (std::size_t c = 0; c < rising.size(); c += kChunk) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    const std::size_t end = std::min(rising.size(), c + kChunk);
    std::vector<std::vector<double>> points;
    points.reserve(end - c);
    for (std::size_t r = c; r < end; ++r) {
      points.push_back(x);
      points.back()[moves[rising[r]].index] = moves[rising[r]].to;
    }
    KR_TRY_ASSIGN(slopes, objective.gradients(points));
    n_gev += points.size();
    std::vector<std::size_t> held;
    held.reserve(end - c);
    for (std::size_t r = c; r < end; ++r) held.push_back(moves[rising[r]].index);
    KR_TRY_ASSIGN(steps, relaxation.steps(slopes, held));
    // The relaxed points (none where the gradient was refused), their values on the lanes.
    std::vector<std::vector<double>> relaxed(end - c);
    for (std::size_t r = c; r < end; ++r) {
      if (slopes[r - c].size() != x.size()) continue;
      const std::vector<double>& d = steps[r - c];
      std::vector<double> y = points[r - c];
      for (std::size_t j = 0; j < y.size(); ++j) y[j] += d[j];
      relaxed[r - c] = clamp_params(y, bounds);
    }
    struct Value {
      Result<double> v;
    };
    auto value_of = [&](std::size_t k, const ObjectiveFunction& on) {
      return Value{relaxed[k].empty() ? Result<double>(kInf) : on.eval(relaxed[k])};
    };
    std::vector<Value> values;
    if (lanes.size() > 1) {
      KR_TRY_ASSIGN(side, on_lanes(lanes, relaxed.size(), value_of));
      values = std::move(side);
    } else {
      for (std::size_t k = 0; k < relaxed.size(); ++k) values.push_back(value_of(k, objective));
    }
    for (std::size_t r = c; r < end; ++r) {
      KnotMove& move = moves[rising[r]];
      if (relaxed[r - c].empty()) continue;
      const Result<double>& v = values[r - c].v;
      ++n_fev;
      if (v && std::isfinite(*v) && f - *v > move.gain) {
        move.gain = f - *v;
        move.start = std::move(relaxed[r - c]);
      }
    }
  }
  return {};
}

LbfgsbOptimizer from_a_minimum(const LbfgsbOptimizer& caller);

// The moves that still rise once the others follow by a Newton step, the few that rise least
// (`moves` in the order of their prices), are priced by a short run confined to the far side
// over the parameters that share terms with the moved one (minimize_sharing: the terms it
// reaches, not the whole model): the others' answer across their own kinks, which one step on
// the Hessian at x does not see.
Result<void> price_knot_moves_locally(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                                      std::span<const Bound> bounds, const std::vector<double>& s,
                                      const Pieces& knots, const std::vector<double>& x, double f,
                                      double margin, std::vector<KnotMove>& moves, std::uint64_t& n_iter,
                                      std::uint64_t& n_fev, std::uint64_t& n_gev) {
  LbfgsbOptimizer probe_opt = from_a_minimum(opt);
  probe_opt.tol = std::fmax(opt.tol, kKnotProbeTol);
  probe_opt.max_iter = kKnotProbeIterations;
  std::vector<std::size_t> chosen;
  for (std::size_t m = 0; m < moves.size() && chosen.size() < kKnotProbes; ++m) {
    if (!(moves[m].gain > margin)) chosen.push_back(m);
  }
  auto probe_of = [&](std::size_t m, const ObjectiveFunction& on) {
    const KnotMove& move = moves[m];
    std::vector<double> start = x;
    start[move.index] = move.to;
    Bounds side(bounds.begin(), bounds.end());
    side[move.index] = move.piece;
    return LaneRun{minimize_sharing(probe_opt, on, x, f, start, side, s, knots, move.index,
                                    /*whole=*/nullptr, /*or_whole=*/false)};
  };
  // The runs go side by side on the lanes (lanes_of), taken in the order of the moves.
  const std::vector<std::unique_ptr<ObjectiveFunction>> lanes = lanes_of(objective, chosen.size());
  std::vector<LaneRun> ahead;
  if (lanes.size() > 1) {
    KR_TRY_ASSIGN(side, on_lanes(lanes, chosen.size(),
                                 [&](std::size_t k, const ObjectiveFunction& on) { return probe_of(chosen[k], on); }));
    ahead = std::move(side);
  }
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    KnotMove& move = moves[chosen[k]];
    auto probe = ahead.empty() ? probe_of(chosen[k], objective).run : std::move(ahead[k].run);
    KR_TRY(probe);
    if (probe->nll == kInf && probe->n_fev == 0) continue;  // no local run for this parameter
    n_iter += probe->n_iter;
    n_fev += probe->n_fev;
    n_gev += probe->n_gev;
    if (std::isfinite(probe->nll) && f - probe->nll > move.gain && probe->parameters.size() == x.size()) {
      move.gain = f - probe->nll;
      move.to = probe->parameters[move.index];
      move.start = std::move(probe->parameters);
    }
  }
  return {};
}

// The search across the knots from the converged minimum `best`. Each round costs about one
// minimisation of the whole model, whatever the count of kinks: the moves across the knots
// (knot_moves) are priced (price_knot_moves, and where none gains so,
// price_knot_moves_locally), and every parameter whose move gains more than the fit resolves
// crosses at once, the others let go, in one run kept on the new sides, then one in the whole
// box; where that ends no lower, the move of the largest gain alone. The search ends when no
// move is priced below the minimum by more than the fit's tolerance, or when the moves so
// priced end no lower, or when its values pass kKnotSearchWork times those of the runs that
// found `best`. (Moves tried one at a time, two whole runs each, while any lowered the value
// by its rounding, took a 5,000-parameter model with 1,500 kinks past 900 s.) `gaining_left`
// becomes the count of moves priced below the end that crossed no lower (1 where the budget
// ended the search).
Result<OptimizationResult> cross_knots(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                                        std::span<const Bound> bounds, const std::vector<double>& s,
                                        const std::vector<std::vector<double>>& knots_of, const Pieces& knots,
                                        OptimizationResult best, std::size_t* gaining_left = nullptr,
                                        std::vector<KnotMove>* first_moves = nullptr) {
  std::uint64_t n_iter = 0, n_fev = 0, n_gev = 0;
  const std::uint64_t budget = kKnotSearchWork * std::max<std::uint64_t>(best.n_fev, kKnotProbeIterations);
  while (true) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    const double margin = knot_gain_margin(opt, best.nll);
    // The first round's moves may have been found at `best` already.
    std::vector<KnotMove> moves;
    if (first_moves) {
      moves = std::move(*first_moves);
      first_moves = nullptr;
    } else {
      KR_TRY_ASSIGN(at_best, knot_moves(objective, bounds, s, knots_of, best.parameters, best.nll, n_fev));
      moves = std::move(at_best);
    }
    KR_TRY(price_knot_moves(objective, bounds, knots.knots, s, best.parameters, best.nll, margin, moves, n_fev,
                            n_gev));
    // The moves that gain, largest gain first; one parameter once, at its largest gain.
    auto gaining = [&] {
      std::stable_sort(moves.begin(), moves.end(),
                       [](const KnotMove& l, const KnotMove& r) { return l.gain > r.gain; });
      std::vector<KnotMove> out;
      std::vector<char> taken(best.parameters.size(), 0);
      for (const KnotMove& move : moves) {
        if (!(move.gain > margin)) break;
        if (!taken[move.index]) {
          taken[move.index] = 1;
          out.push_back(move);
        }
      }
      return out;
    };
    std::vector<KnotMove> together = gaining();
    // Where no move gains once the others follow by a step, the short local runs price them.
    if (together.empty()) {
      KR_TRY(price_knot_moves_locally(opt, objective, bounds, s, knots, best.parameters, best.nll, margin, moves,
                                      n_iter, n_fev, n_gev));
      together = gaining();
    }
    std::optional<OptimizationResult> lowest;
    // The run first keeps the moved parameters on their new sides (the active set would hold
    // one on its knot as soon as its slope points there, and let it go to the side it came
    // from), then runs in the whole box from the minimum on those sides, and keeps the end
    // where it is converged and lower. Each run has the caller's budget of iterations: it
    // is a fresh minimisation.
    auto try_moves = [&](std::span<const KnotMove> together) -> Result<void> {
      std::vector<double> from = together.size() == 1 && !together[0].start.empty() ? together[0].start
                                                                                      : best.parameters;
      Bounds side(bounds.begin(), bounds.end());
      for (const KnotMove& move : together) {
        from[move.index] = move.to;
        side[move.index] = move.piece;
      }
      from = clamp_params(from, side);
      auto there = opt.minimize(objective, from, side, s, knots);
      KR_TRY(there);
      n_iter += there->n_iter;
      n_fev += there->n_fev;
      n_gev += there->n_gev;
      if (!std::isfinite(there->nll)) return {};
      // A moved parameter that ended inside its new side is at a minimum of the whole box
      // there; one that rests on its knot may descend back across it.
      const bool on_a_knot = std::any_of(together.begin(), together.end(), [&](const KnotMove& move) {
        const double at = there->parameters[move.index];
        return std::fabs(at - move.piece.first) <= kOnSide * s[move.index] ||
               std::fabs(at - move.piece.second) <= kOnSide * s[move.index];
      });
      if (!on_a_knot) {
        if (there->converged && there->nll < best.nll - margin) lowest = std::move(*there);
        return {};
      }
      auto again = opt.minimize(objective, there->parameters, bounds, s, knots);
      KR_TRY(again);
      n_iter += again->n_iter;
      n_fev += again->n_fev;
      n_gev += again->n_gev;
      if (again->converged && again->nll < best.nll - margin) lowest = std::move(*again);
      return {};
    };
    if (gaining_left) *gaining_left = together.size();
    if (together.empty()) break;
    KR_TRY(try_moves(together));
    if (!lowest && together.size() > 1) KR_TRY(try_moves(std::span<const KnotMove>(together.data(), 1)));
    if (!lowest) break;
    if (gaining_left) *gaining_left = 0;
    const double initial = best.initial_nll;
    n_iter += best.n_iter;
    n_fev += best.n_fev;
    n_gev += best.n_gev;
    best = std::move(*lowest);
    best.n_iter = best.n_fev = best.n_gev = 0;
    best.initial_nll = initial;
    // Past its budget the search ends at the lower end, the moves from there unpriced: what
    // it leaves is evidence of another basin.
    if (n_fev >= budget) {
      if (gaining_left) *gaining_left = 1;
      break;
    }
  }
  best.n_iter += n_iter;
  best.n_fev += n_fev;
  best.n_gev += n_gev;
  return best;
}

// Several knots can part basins together: from a point where the parameters rest on one side
// of their knots, no move of one of them across its knot lowers the value, and the lower basin
// lies where several cross at once. The minimum of the smooth twin (the same variations
// interpolated without knots) has every parameter on the side the data pull it to. The run
// from there (the knots' active set, no search) is made where the end of the direct fit
// (`best`, converged) has a basin beside a knot, and the lower converged end stands (else
// the lower end); the search across single knots goes on from it. (Made after that search,
// the run from the twin's minimum ended below where its rounds had taken the direct fit's
// end: on a 5,000-parameter knotted model 13 s of rounds to 12289.874, the twin's run to
// 12289.531 in 1.4 s.) Counters cover every run.
Result<OptimizationResult> from_smooth_twin(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                                            const ObjectiveFunction& twin, OptimizationResult best,
                                            std::span<const double> x0, std::span<const Bound> bounds,
                                            const std::vector<double>& s, const Pieces& knots) {
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  auto smooth = opt.minimize(twin, x0, bounds, s);
  KR_TRY(smooth);
  const double initial = best.initial_nll;
  std::uint64_t n_iter = smooth->n_iter, n_fev = smooth->n_fev, n_gev = smooth->n_gev;
  if (std::isfinite(smooth->nll)) {
    auto there = opt.minimize(objective, smooth->parameters, bounds, s, knots);
    KR_TRY(there);
    const double margin = kValueRounding * std::fmax(1.0, std::fabs(best.nll));
    const bool lower = there->converged == best.converged ? there->nll < best.nll - margin : there->converged;
    if (lower) std::swap(best, *there);
    n_iter += there->n_iter;
    n_fev += there->n_fev;
    n_gev += there->n_gev;
  }
  best.n_iter += n_iter;
  best.n_fev += n_fev;
  best.n_gev += n_gev;
  best.initial_nll = initial;
  return best;
}

// The probe's distance from the minimum: this share of the parameter's size (at least of 1).
constexpr double kProbeStep = 0.1;
// Sweep points to each side, in widths of the profile.
constexpr int kSweepPoints = 2;
// The sweep's conditional fits stop at this gradient tolerance (or the caller's, if looser):
// a value below the minimum is all they look for, and a path to follow.
constexpr double kSweepTol = 1e-3;
// The finest gap between the sweep's points that its interpolation splits, in widths of the
// profile: a conditional fit lands at least half of it from the points beside it.
constexpr double kFinestGap = 1.0 / 16.0;
// A gap of the sweep across which the profile rises by less than this share of what the
// parabola of its width says is split at its middle.
constexpr double kFlatShare = 0.5;

// The search along a turning parameter reaches this many scales past its centre.
constexpr double kFarSide = 8.0;
// Bits of that Brent search (a position to about 5e-4 of the range), its values at most.
constexpr int kSideBits = 12;
constexpr std::uintmax_t kSideEvaluations = 40;
// Moves run from after one search, in order of their gain (where none lowers the value, of
// their prices: how little a move rises with the others held tells little of the minimum
// the others reach when let go); runs made at most.
constexpr std::size_t kTurnMovesTried = 3;
// A move lands at least as far past the centre as the point it leaves lies before it, and
// this many scales: where the value rises all the way from the centre, the search ends at
// the centre itself, and a minimisation from there slides back into the basin it left.
constexpr double kPastCentre = 0.1;
// Moves tried where none lowers the value by itself; iterations of the short run that prices
// each move confined to the far side of its centre.
constexpr std::size_t kTurnMovesTriedRising = 4;
constexpr std::uint64_t kTurnProbeIterations = 25;
// The turning stage's work at most, in units of the minimisation that found its start.
constexpr std::uint64_t kTurnSearchWork = 6;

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

// A point of a profile: the conditional minimum held at `at`, its value and the profile's
// slope there (the objective's derivative along the held parameter, the others at their
// minimum).
struct ProfilePoint {
  double at;
  double value;
  double slope;
  std::vector<double> parameters;
};

// Where the cubic through two points of a profile (their values and slopes) has its lowest
// minimum strictly between them, and its value there; nullopt where it has none inside.
std::optional<std::pair<double, double>> cubic_dip(const ProfilePoint& a, const ProfilePoint& b) {
  const double h = b.at - a.at;
  if (!(h > 0.0) || !std::isfinite(a.slope) || !std::isfinite(b.slope)) return std::nullopt;
  // p(u) = fa + ga u + c2 u^2 + c3 u^3 on [0, h].
  const double secant = (b.value - a.value) / h;
  const double c2 = (3.0 * secant - 2.0 * a.slope - b.slope) / h;
  const double c3 = (a.slope + b.slope - 2.0 * secant) / (h * h);
  auto p = [&](double u) { return a.value + u * (a.slope + u * (c2 + u * c3)); };
  // p'(u) = ga + 2 c2 u + 3 c3 u^2; a minimum where p'' = 2 c2 + 6 c3 u > 0.
  std::optional<std::pair<double, double>> out;
  auto consider = [&](double u) {
    if (!(u > 0.0 && u < h) || !(2.0 * c2 + 6.0 * c3 * u > 0.0)) return;
    const double v = p(u);
    if (!out || v < out->second) out = {{a.at + u, v}};
  };
  if (std::fabs(c3) * h < 1e-12 * (std::fabs(c2) + std::fabs(a.slope) / h)) {
    if (c2 > 0.0) consider(-a.slope / (2.0 * c2));
    return out;
  }
  const double disc = c2 * c2 - 3.0 * c3 * a.slope;
  if (!(disc >= 0.0)) return out;
  const double root = std::sqrt(disc);
  consider((-c2 + root) / (3.0 * c3));
  consider((-c2 - root) / (3.0 * c3));
  return out;
}

// The sweep along the line parameter `index` (see search_pieces): from the converged
// minimum `best`, the minimum with the parameter held at one probe beside it gives the width
// of the profile there (sigma from the rise, as of a parabola; the whole box where it does
// not rise), then the conditional minima (to a loose tolerance) at 1 and 2 sigmas to each
// side, each run from the one before (moved along the path the minima before it showed)
// and clipped to the box. Between the points of the profile so found, their values and
// slopes are the evidence of a dip the points stepped over: a gap across which the profile
// rises by less than half of what the parabola says gets the conditional minimum at its
// middle, and where the cubic through two neighbours reaches below `best` between them,
// the conditional minimum there is sought; each run from between the neighbours' minima,
// each splitting their gap, until no cubic reaches below or the gaps are a sixteenth of
// sigma. The first of the profile's points below `best`
// (by more than the fits' tolerance) starts the minimisation again from its point; a lower
// converged minimum replaces `best` and the sweep is made again around it.
Result<void> sweep_line(const LbfgsbOptimizer& caller, const ObjectiveFunction& objective,
                        std::span<const Bound> bounds, std::span<const double> scales, const Pieces& knots,
                        std::size_t index, OptimizationResult& best) {
  if (index >= bounds.size() || best.parameters.size() != bounds.size()) return {};
  const LbfgsbOptimizer opt = from_a_minimum(caller);
  const auto [lo, hi] = bounds[index];
  if (!(lo < hi)) return {};
  OptimizationResult work;  // the sweep's counters
  // Its conditional fits give the profile's values and paths, unjudged: a point below the
  // minimum is judged by the run from there. Each is searched across its knots: a dip of the
  // profile past a barrier can lie where several parameters sit across their knots.
  LbfgsbOptimizer sweep_opt = opt;
  sweep_opt.tol = std::fmax(opt.tol, kSweepTol);
  sweep_opt.verdict = false;
  auto slope_between = [&](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> slope(a.size(), 0.0);
    const double d = b[index] - a[index];
    if (d != 0.0 && b.size() == a.size()) {
      for (std::size_t i = 0; i < a.size(); ++i) slope[i] = (b[i] - a[i]) / d;
    }
    return slope;
  };
  // The profile's slope at x (NaN where the objective gives no gradient there).
  auto slope_at = [&](const std::vector<double>& x) {
    auto g = objective.gradient(x);
    ++work.n_gev;
    return g && index < g->size() ? (*g)[index] : std::numeric_limits<double>::quiet_NaN();
  };
  // The conditional minimum at v, run from `from` moved along `slope` (the change of the
  // other parameters per unit of this one, as the minima before showed it; empty: none).
  // On `on` (the objective or a lane), its work not yet counted.
  auto held_on = [&](const ObjectiveFunction& on, double v, const std::vector<double>& from,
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
    return sweep_opt.minimize(on, x, held, scales, knots);
  };
  auto held_at = [&](double v, const std::vector<double>& from,
                     const std::vector<double>& slope) -> Result<OptimizationResult> {
    auto run = held_on(objective, v, from, slope);
    KR_TRY(run);
    add_work(work, *run);
    return run;
  };
  // The sides' walks and the flat gaps' fits go side by side (lanes_of).
  const std::vector<std::unique_ptr<ObjectiveFunction>> lanes = lanes_of(objective, kr::platform::current_num_threads());
  while (true) {
    if (!best.converged || !std::isfinite(best.nll)) break;
    const double margin = std::fmax(opt.tol, 1e-12 * std::fmax(1.0, std::fabs(best.nll)));
    const double m0 = best.parameters[index];
    // The probe, on the side where the box leaves room.
    const double step = kProbeStep * std::fmax(1.0, std::fabs(m0));
    const double probe_at = m0 - step >= lo ? m0 - step : std::fmin(m0 + step, hi);
    if (probe_at == m0) break;
    std::optional<OptimizationResult> lower;
    // The profile's points this round (the minimum's own first).
    std::vector<ProfilePoint> profile{{m0, best.nll, slope_at(best.parameters), best.parameters}};
    // A conditional minimum found: the first below `best` is kept, a finite one joins the
    // profile. True where it is below.
    auto seen = [&](OptimizationResult&& there) {
      if (there.nll < best.nll - margin) {
        lower = std::move(there);
        return true;
      }
      if (std::isfinite(there.nll)) {
        const double at = there.parameters[index];
        profile.push_back({at, there.nll, slope_at(there.parameters), std::move(there.parameters)});
      }
      return false;
    };
    KR_TRY_ASSIGN(probe, held_at(probe_at, best.parameters, {}));
    const std::vector<double> first_slope = slope_between(best.parameters, probe.parameters);
    const double rise = probe.nll - best.nll;
    if (!seen(std::move(probe))) {
      // The width of the profile: sigma where 2 (f(probe) - f) = (step / sigma)^2.
      double sigma = rise > 0.0 && std::isfinite(rise) ? std::fabs(probe_at - m0) / std::sqrt(2.0 * rise)
                                                       : hi - lo;
      if (!std::isfinite(sigma)) sigma = std::fabs(probe_at - m0) * 10.0;
      // A side's walk on `on`: its conditional minima in order, to the first below `best`
      // or the first error.
      auto walk = [&](double side, const ObjectiveFunction& on) {
        std::vector<LaneRun> out;
        std::vector<double> from = best.parameters;
        std::vector<double> slope = first_slope;
        double last = m0;
        for (int k = 1; k <= kSweepPoints; ++k) {
          const double v = std::fmin(std::fmax(m0 + side * k * sigma, lo), hi);
          if (v == last) break;
          last = v;
          out.push_back({held_on(on, v, from, slope)});
          const Result<OptimizationResult>& there = out.back().run;
          if (!there) break;
          if (!std::isfinite(there->nll)) continue;
          if (there->nll < best.nll - margin) break;
          slope = slope_between(from, there->parameters);
          from = there->parameters;
        }
        return out;
      };
      std::vector<std::vector<LaneRun>> walks;
      if (lanes.size() >= 2) {
        KR_TRY_ASSIGN(both, on_lanes(lanes, 2, [&](std::size_t k, const ObjectiveFunction& on) {
                        return walk(k == 0 ? -1.0 : 1.0, on);
                      }));
        walks = std::move(both);
      }
      for (std::size_t k = 0; k < 2 && !lower; ++k) {
        std::vector<LaneRun> runs = walks.empty() ? walk(k == 0 ? -1.0 : 1.0, objective) : std::move(walks[k]);
        for (LaneRun& r : runs) {
          KR_TRY(r.run);
          add_work(work, *r.run);
          if (!std::isfinite(r.run->nll)) continue;
          if (seen(std::move(*r.run))) break;
        }
      }
      auto by_position = [&] {
        std::sort(profile.begin(), profile.end(),
                  [](const ProfilePoint& l, const ProfilePoint& r) { return l.at < r.at; });
      };
      // A gap between the walk's points across which the profile rises by less than a share
      // of what its width says flattens where the parabola does not: the conditional minimum
      // at its middle is sought, once.
      by_position();
      const std::vector<ProfilePoint> walked = profile;
      std::vector<std::size_t> flat;  // the gaps after each walked point that are split
      for (std::size_t k = 0; k + 1 < walked.size() && !lower; ++k) {
        const ProfilePoint& a = walked[k];
        const ProfilePoint& b = walked[k + 1];
        const bool outward = std::fabs(b.at - m0) > std::fabs(a.at - m0);
        const ProfilePoint& inner = outward ? a : b;
        const ProfilePoint& outer = outward ? b : a;
        const double width = (outer.at - m0) * (outer.at - m0) - (inner.at - m0) * (inner.at - m0);
        if (outer.value - inner.value < kFlatShare * width / (2.0 * sigma * sigma)) flat.push_back(k);
      }
      auto split = [&](std::size_t k, const ObjectiveFunction& on) {
        const ProfilePoint& a = walked[k];
        const ProfilePoint& b = walked[k + 1];
        const bool outward = std::fabs(b.at - m0) > std::fabs(a.at - m0);
        const ProfilePoint& inner = outward ? a : b;
        const ProfilePoint& outer = outward ? b : a;
        return LaneRun{held_on(on, 0.5 * (a.at + b.at), inner.parameters,
                               slope_between(inner.parameters, outer.parameters))};
      };
      std::vector<LaneRun> splits;
      if (lanes.size() >= 2 && flat.size() > 1) {
        KR_TRY_ASSIGN(side, on_lanes(lanes, flat.size(),
                                     [&](std::size_t k, const ObjectiveFunction& on) { return split(flat[k], on); }));
        splits = std::move(side);
      }
      for (std::size_t k = 0; k < flat.size() && !lower; ++k) {
        LaneRun r = splits.empty() ? split(flat[k], objective) : std::move(splits[k]);
        KR_TRY(r.run);
        add_work(work, *r.run);
        seen(std::move(*r.run));
      }
      // The dips between the profile's points, the deepest the cubics show first.
      const double finest = kFinestGap * sigma;
      while (!lower) {
        by_position();
        std::optional<std::pair<std::size_t, std::pair<double, double>>> deepest;
        for (std::size_t k = 0; k + 1 < profile.size(); ++k) {
          const ProfilePoint& a = profile[k];
          const ProfilePoint& b = profile[k + 1];
          if (!(b.at - a.at > finest)) continue;
          auto dip = cubic_dip(a, b);
          if (!dip || !(dip->second < best.nll - margin)) continue;
          if (!deepest || dip->second < deepest->second.second) deepest = {{k, *dip}};
        }
        if (!deepest) break;
        const ProfilePoint& a = profile[deepest->first];
        const ProfilePoint& b = profile[deepest->first + 1];
        const double v = std::fmin(std::fmax(deepest->second.first, a.at + 0.5 * finest), b.at - 0.5 * finest);
        KR_TRY_ASSIGN(there, held_at(v, a.parameters, slope_between(a.parameters, b.parameters)));
        if (seen(std::move(there))) break;
        if (profile.back().at != v) break;  // a point the objective refused: nothing to split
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

// A crossing's runs move every parameter a little; one moved further than this share of its
// scale carries its terms with it, as a crossed one does.
constexpr double kMovedFar = 0.1;

}  // namespace

std::vector<char> touched_by_crossing(const ObjectiveFunction& objective, std::span<const double> before,
                                      std::span<const double> after, std::span<const std::size_t> crossed,
                                      std::span<const double> scales) {
  const std::size_t n = after.size();
  std::vector<char> moved(n, 0);
  for (std::size_t i : crossed) {
    if (i < n) moved[i] = 1;
  }
  for (std::size_t i = 0; i < n && before.size() == n; ++i) {
    const double scale = i < scales.size() && std::isfinite(scales[i]) && scales[i] > 0.0 ? scales[i] : 1.0;
    if (!(std::fabs(after[i] - before[i]) <= kMovedFar * scale)) moved[i] = 1;
  }
  std::vector<char> touched(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!moved[i]) continue;
    for (std::size_t j : objective.sharing(i, n)) {
      if (j < n) touched[j] = 1;
    }
  }
  return touched;
}

namespace {

// Of moves of the parameters `moved` (in the order they are worth trying), those whose terms
// meet no earlier chosen one's but through the parameters that reach most of the model (a
// signal strength, a luminosity): each such move carries those along, and the answers to
// moves that meet there only add. The positions in `moved` of the moves chosen.
std::vector<std::size_t> apart_moves(const ObjectiveFunction& objective, std::span<const std::size_t> moved,
                                     std::size_t n) {
  std::vector<signed char> wide(n, -1);  // unknown, no, yes
  auto is_wide = [&](std::size_t j) {
    if (wide[j] < 0) wide[j] = 2 * objective.sharing(j, n).size() > n ? 1 : 0;
    return wide[j] == 1;
  };
  std::vector<char> taken(n, 0);
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < moved.size(); ++k) {
    if (moved[k] >= n) continue;
    std::vector<std::size_t> narrow;
    for (std::size_t j : objective.sharing(moved[k], n)) {
      if (j < n && (j == moved[k] || !is_wide(j))) narrow.push_back(j);
    }
    if (std::any_of(narrow.begin(), narrow.end(), [&](std::size_t j) { return taken[j]; })) continue;
    for (std::size_t j : narrow) taken[j] = 1;
    out.push_back(k);
  }
  return out;
}

// A move of a turning parameter beyond its centre.
struct TurnMove {
  double gain;  // the minimum's value less the value at the move, the others held
  std::size_t index;
  double to;
  double centre;
  // The value where the others followed the move (relax_moves), and that point; the line's
  // minimum and the moved point where that is no lower.
  double price;
  std::vector<double> start;
  // The value at `start`.
  double at_start;
};

// The prices of the moves from the converged minimum `best`, the moves then in order of
// their price: the others follow each by one Newton step of theirs on the Hessian at `best`
// from the gradient at the moved point (Relaxation). Along a variation that turns back the
// slopes of the others change sign with the moved parameter, and the value they reach then
// sorts the moves as the confined runs do, which the value with the others held does not: on
// a 5,022-parameter model the two moves that end lower were the 67th and 85th of 100 by
// their rise alone, the first two by price. A price below the minimum is a point below it:
// the run from there ends lower. Without a Hessian the moves keep their order and the moved
// points. `curvature` becomes the inverse of the Hessian's factor (null without one).
Result<void> relax_moves(const ObjectiveFunction& objective, std::span<const Bound> bounds,
                         std::span<const Knot> knots, std::span<const double> scales, const OptimizationResult& best,
                         std::vector<TurnMove>& moves, OptimizationResult& work,
                         std::shared_ptr<const InverseCurvature>& curvature) {
  for (TurnMove& move : moves) {
    move.start = best.parameters;
    move.start[move.index] = move.to;
  }
  const core::ArrowMatrix* at_best = held_hessian_at(best, best.parameters);
  auto known = [&] { return at_best ? std::optional<core::ArrowMatrix>(*at_best) : std::nullopt; };
  KR_TRY_ASSIGN(whole, Relaxation::at(objective, best.parameters, bounds, scales, known()));
  // The probes' first guess of the inverse Hessian lets the parameters on their knots move;
  // the prices hold them there.
  curvature = whole.inverse_curvature();
  const Bounds resting = resting_held(bounds, knots, best.parameters, scales);
  std::optional<Relaxation> held_on_knots;
  if (!std::equal(resting.begin(), resting.end(), bounds.begin(), bounds.end())) {
    KR_TRY_ASSIGN(r, Relaxation::at(objective, best.parameters, resting, scales, known()));
    held_on_knots = std::move(r);
  }
  const Relaxation& relaxation = held_on_knots ? *held_on_knots : whole;
  if (!relaxation.valid()) return {};
  std::vector<std::vector<double>> points;
  points.reserve(moves.size());
  for (const TurnMove& move : moves) points.push_back(move.start);
  KR_TRY_ASSIGN(slopes, objective.gradients(points));
  work.n_gev += moves.size();
  std::vector<std::size_t> held;
  held.reserve(moves.size());
  for (const TurnMove& move : moves) held.push_back(move.index);
  KR_TRY_ASSIGN(steps, relaxation.steps(slopes, held));
  for (std::size_t m = 0; m < moves.size(); ++m) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    TurnMove& move = moves[m];
    if (slopes[m].size() != move.start.size()) continue;
    const std::vector<double>& d = steps[m];
    std::vector<double> x = move.start;
    for (std::size_t j = 0; j < x.size(); ++j) x[j] += d[j];
    x = clamp_params(x, bounds);
    auto v = objective.eval(x);
    ++work.n_fev;
    if (v && std::isfinite(*v) && *v < move.price) {
      move.price = *v;
      move.at_start = *v;
      move.start = std::move(x);
    }
  }
  std::stable_sort(moves.begin(), moves.end(), [](const TurnMove& l, const TurnMove& r) { return l.price < r.price; });
  return {};
}


// The moves beyond turning centres (see search_pieces): from the converged minimum `best`,
// for each of `turns` free in `bounds`, the minimum along it on the other side of the
// centre (the others held; a bounded Brent search of a few values, out to 8 scales; at
// least as far past the centre as the minimum lies before it, and a tenth of a scale), and
// the minimisation runs again from the moves that lower the value (a few, largest gain
// first; where none does, from the few points that the others reach by following the
// moves (relax_moves), lowest first, until one ends lower (`held`, a conditional fit: from
// those below the minimum only); where none of those ends lower, the moves are priced in the
// order of their prices by a short run confined to their far side, and from those that reach
// below the minimum the run goes on confined from where those runs ended, then in the whole
// box: all of them together, then those apart (apart_moves) together, then each alone, lowest
// first); a lower
// converged minimum replaces `best` and the search is made again around it. A round prices
// again only the moves that the last crossing touched (touched_by_crossing); the others keep
// their prices, and a move that ended no lower alone is not tried alone again until touched.
// The stage spends at most kTurnSearchWork times the values of the runs that found `best`
// (its probes counted as the pricing counts them). The confined runs below the minimum that
// the last round ran no whole run from are counted in `best.basins_beside`.
Result<void> cross_turns(const LbfgsbOptimizer& caller, const ObjectiveFunction& objective,
                         std::span<const Bound> bounds, std::span<const double> scales, const Pieces& knots,
                         std::span<const Knot> turns, bool held, OptimizationResult& best) {
  const std::size_t n = bounds.size();
  if (turns.empty() || best.parameters.size() != n) return {};
  const LbfgsbOptimizer opt = from_a_minimum(caller);
  const std::uint64_t fit_work = best.n_fev;  // the values of the runs that found `best`
  constexpr double kInf = std::numeric_limits<double>::infinity();
  OptimizationResult work;  // the search's counters
  // The loose runs (the pricing, the confined runs, the guesses) give starts and values: the
  // run to the fit's own tolerance from a start below the minimum judges the point it ends at.
  // Only that run is searched across the knots: the loose ones run the active set alone (on a
  // 5,000-parameter knotted model 18,000 pricing runs each made a search of its own, 110 of
  // the fit's 280 s).
  LbfgsbOptimizer rising_opt = opt;
  rising_opt.tol = std::fmax(opt.tol, kSweepTol);
  rising_opt.verdict = false;
  const Pieces pricing = knots.knots_only(/*with_search=*/false);
  const std::uint64_t stage_budget = kTurnSearchWork * std::max<std::uint64_t>(fit_work, kTurnProbeIterations);
  std::uint64_t stage_spent = 0;
  // The last prices of each turning parameter's move, at the value `base` of the minimum they
  // were made from; the confined run's value (`probed`) where the move was probed.
  struct Kept {
    TurnMove move;
    double base;
    std::optional<double> probed = std::nullopt;
    double probed_to = 0.0;
    bool ran = false;    // run from its relaxed point, no lower
    bool tried = false;  // run from alone after its probe, no lower
  };
  std::vector<std::optional<Kept>> kept(n);
  // The lanes of its runs from one minimum (lanes_of).
  const std::vector<std::unique_ptr<ObjectiveFunction>> lanes =
      lanes_of(objective, kr::platform::current_num_threads());
  std::vector<char> touched(n, 1);
  std::size_t seen = 0;  // the basins beyond a centre priced below the minimum and not run from
  while (true) {
    seen = 0;
    if (!best.converged || !std::isfinite(best.nll)) break;
    const double margin = std::fmax(opt.tol, 1e-12 * std::fmax(1.0, std::fabs(best.nll)));
    std::vector<TurnMove> moves;
    std::vector<TurnMove> fresh;
    LinesFrom from(objective, best.parameters);
    for (const Knot& turn : turns) {
      const std::size_t i = turn.index;
      if (i >= n || !(bounds[i].first < bounds[i].second)) continue;
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
      if (!touched[i] && kept[i]) {
        // Untouched: the terms of its move changed by none of the crossing, its price stands
        // (the others where they are now but for those the move carries with it).
        Kept& k = *kept[i];
        const double shift = best.nll - k.base;
        k.base = best.nll;
        k.move.price += shift;
        k.move.at_start += shift;
        if (k.probed) *k.probed += shift;
        std::vector<double> start = best.parameters;
        for (std::size_t j : objective.sharing(i, n)) {
          if (j < n && j < k.move.start.size()) start[j] = k.move.start[j];
        }
        k.move.start = std::move(start);
        moves.push_back(k.move);
        continue;
      }
      kept[i].reset();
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
      // The value where the move lands: pushed past the centre, that is not the line's
      // minimum, and a confined run from there reported from the minimum's value showed a
      // basin below the minimum wherever the value rose from it to the landing point.
      const double landing = to == t ? v : along(to);
      if (v < kInf && landing < kInf) fresh.push_back({best.nll - v, i, to, c, v, {}, landing});
    }
    const bool lowers = std::any_of(moves.begin(), moves.end(), [&](const TurnMove& m) { return m.gain > margin; }) ||
                        std::any_of(fresh.begin(), fresh.end(), [&](const TurnMove& m) { return m.gain > margin; });
    std::shared_ptr<const InverseCurvature> curvature;
    if (!lowers) KR_TRY(relax_moves(objective, bounds, knots.knots, scales, best, fresh, work, curvature));
    for (TurnMove& move : fresh) {
      if (!lowers) kept[move.index] = Kept{move, best.nll};
      moves.push_back(std::move(move));
    }
    std::fill(touched.begin(), touched.end(), 0);
    if (moves.empty()) break;
    if (lowers) {
      std::sort(moves.begin(), moves.end(), [](const TurnMove& l, const TurnMove& r) { return l.gain > r.gain; });
    } else {
      std::stable_sort(moves.begin(), moves.end(),
                       [](const TurnMove& l, const TurnMove& r) { return l.price < r.price; });
    }
    std::optional<OptimizationResult> lowest;
    std::vector<std::size_t> crossed;  // the moved parameters of the run that ended lowest
    // A run's end `again` (from `run_opt` with the pieces it takes), judged: from a loose run
    // that ended below the minimum, the run to the fit's own tolerance; kept where it ends
    // converged and lowest. True where it is kept.
    auto judge = [&](const LbfgsbOptimizer& run_opt, OptimizationResult again,
                     std::vector<std::size_t> moved) -> Result<bool> {
      add_work(work, again);
      stage_spent += again.n_fev;
      if (&run_opt != &opt && std::isfinite(again.nll) && again.nll < best.nll - margin) {
        if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
        auto polished = opt.minimize(objective, again.parameters, bounds, scales, knots);
        KR_TRY(polished);
        add_work(work, *polished);
        stage_spent += polished->n_fev;
        again = std::move(*polished);
      }
      if (again.converged && again.nll < best.nll - margin && (!lowest || again.nll < lowest->nll)) {
        lowest = std::move(again);
        crossed = std::move(moved);
        return true;
      }
      return false;
    };
    // The run from `start`, then (a guess, at the sweep's loose tolerance and unjudged) to the
    // fit's own tolerance only from where it ended below the minimum (judge).
    auto try_from = [&](const LbfgsbOptimizer& run_opt, std::vector<double> start,
                        std::vector<std::size_t> moved) -> Result<bool> {
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
      auto again = run_opt.minimize(objective, start, bounds, scales, &run_opt == &opt ? knots : pricing);
      KR_TRY(again);
      return judge(run_opt, std::move(*again), std::move(moved));
    };
    auto moved = [&](const TurnMove& move) {
      std::vector<double> x = best.parameters;
      x[move.index] = move.to;
      return x;
    };
    // The moved parameter kept on the far side of its centre: let go at once, the others
    // still where they were, it may slide back into the basin it left.
    auto far_side = [&](const TurnMove& move) {
      Bounds side(bounds.begin(), bounds.end());
      const std::size_t i = move.index;
      side[i] = best.parameters[i] > move.centre ? Bound{bounds[i].first, move.centre}
                                                 : Bound{move.centre, bounds[i].second};
      return side;
    };
    // Several moves that lower the value by themselves cross together first; where that ends
    // lower, the moves alone are not tried.
    if (lowers && moves.size() > 1 && moves[1].gain > margin) {
      std::vector<double> start = best.parameters;
      std::vector<std::size_t> together;
      for (const TurnMove& move : moves) {
        if (!(move.gain > margin)) break;
        start[move.index] = move.to;
        together.push_back(move.index);
      }
      KR_TRY(try_from(opt, std::move(start), std::move(together)));
    }
    // The moves of `together` kept on the far sides `sides` in one run from `start`, then the
    // run from its end in the whole box (try_from).
    auto cross_confined = [&](std::vector<double> start, const Bounds& sides,
                              std::vector<std::size_t> together) -> Result<bool> {
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
      auto confined = rising_opt.minimize(objective, clamp_params(start, sides), sides, scales, pricing);
      KR_TRY(confined);
      add_work(work, *confined);
      stage_spent += confined->n_fev;
      if (!std::isfinite(confined->nll)) return false;
      return try_from(rising_opt, std::move(confined->parameters), std::move(together));
    };
    // Where moves lower the value by themselves, runs of the fit from the few that lower it
    // most, one after the other, until one ends lower.
    for (std::size_t m = 0, runs = 0; lowers && m < moves.size() && runs < kTurnMovesTried; ++m) {
      if (lowest || !(moves[m].gain > margin)) break;
      ++runs;
      KR_TRY(try_from(opt, moved(moves[m]), {moves[m].index}));
    }
    if (!lowers) {
      // Where none lowers the value by itself, the moves in the order of their prices, until
      // a run ends lower (one from a price below the minimum does). A conditional fit runs
      // from the prices below its minimum only and leaves the others to the short confined
      // runs below, which price them at a share of a run's cost: every held fit of a limit
      // made four whole runs from points above its minimum. A kept move that ended no lower
      // is not run from again.
      std::vector<std::size_t> chosen;
      for (std::size_t m = 0; m < moves.size() && chosen.size() < kTurnMovesTriedRising; ++m) {
        if (held && !(moves[m].price < best.nll - margin)) break;
        const std::optional<Kept>& record = kept[moves[m].index];
        if (record && record->ran) continue;
        chosen.push_back(m);
      }
      // Their loose runs go side by side where there are lanes (each the run it would be
      // alone) and are judged in their order; those after the first that ends lower are
      // dropped with their work.
      std::vector<LaneRun> ahead;
      if (lanes.size() > 1 && chosen.size() > 1) {
        KR_TRY_ASSIGN(side, on_lanes(lanes, std::min(chosen.size(), lanes.size()),
                                     [&](std::size_t k, const ObjectiveFunction& on) {
                                       return LaneRun{rising_opt.minimize(on, moves[chosen[k]].start, bounds, scales,
                                                                          pricing)};
                                     }));
        ahead = std::move(side);
      }
      for (std::size_t k = 0; k < chosen.size() && !lowest; ++k) {
        const TurnMove& move = moves[chosen[k]];
        if (k >= ahead.size()) {
          KR_TRY_ASSIGN(lower, try_from(rising_opt, move.start, {move.index}));
          if (!lower && kept[move.index]) kept[move.index]->ran = true;
          continue;
        }
        KR_TRY(ahead[k].run);
        KR_TRY_ASSIGN(lower, judge(rising_opt, std::move(*ahead[k].run), {move.index}));
        if (!lower && kept[move.index]) kept[move.index]->ran = true;
      }
    }
    if (!lowest && !lowers && stage_spent < stage_budget) {
      // Where none of those ends lower, the value a short run confined to the far side
      // reaches is the better evidence of a basin there (the others follow the move): every
      // move is priced so, and from the confined minima that promise most (below the
      // minimum first) the run goes on in the whole box, until one ends lower.
      // The probes step on the minimum's Hessian from their first iteration. (The runs that
      // may end lower keep the identity: from a start beside the minimum a run on its
      // Hessian settles in the nearest basin, where one that learns the curvature on the way
      // slid on into the lower one of a model of shared turning variations.)
      LbfgsbOptimizer probe_opt = rising_opt;
      probe_opt.max_iter = kTurnProbeIterations;
      probe_opt.curvature = curvature;
      struct Priced {
        double value;
        std::size_t move;
        double to;  // where the confined run took the moved parameter
        // Where the confined run took every parameter it moved from the minimum (its entries
        // that differ; none for a price kept from an earlier round).
        std::vector<std::pair<std::size_t, double>> shift = {};
      };
      // The confined run's end `y` as its shift from the minimum.
      auto shift_of = [&](const std::vector<double>& y) {
        std::vector<std::pair<std::size_t, double>> out;
        for (std::size_t j = 0; j < n && y.size() == n; ++j) {
          if (y[j] != best.parameters[j]) out.emplace_back(j, y[j] - best.parameters[j]);
        }
        return out;
      };
      // A priced move's confined end: the minimum shifted by the run, the moved parameter
      // where the run took it.
      auto end_of = [&](const Priced& p) {
        std::vector<double> y = best.parameters;
        for (const auto& [j, d] : p.shift) y[j] += d;
        y[moves[p.move].index] = p.to;
        return y;
      };
      std::vector<Priced> priced;
      // The pricing's values are bounded by twice those of the fit that found the minimum,
      // the moves priced in the order of their prices: a model of thousands of parameters with
      // hundreds of turning variations priced every one at 25 iterations of the whole
      // likelihood (a 5,022-parameter fit 1.8 -> 35 s). The budget counts the values of the
      // probes from the identity, which it was set for: the first probe that steps on the
      // minimum's Hessian (over every parameter: a restricted one has coordinates of its own)
      // is made from the identity too, the lower of the two prices its move, and the ratio
      // of their values is the rate at which the later ones count theirs. So the same moves
      // are priced as from the identity, each for less where the Hessian saves iterations
      // (29,982 parameters: 6 values against 18, and every one of the 21 priced lower), and
      // as many where it saves none (a knotted 317-parameter model, whose conditional fit
      // lost a basin when its probes counted their values twice). A kept probe costs nothing.
      const std::uint64_t budget = 2 * std::max<std::uint64_t>(fit_work, kTurnProbeIterations);
      std::uint64_t spent = 0;
      double rate = 1.0;  // values from the identity per value from the Hessian
      bool rated = !probe_opt.curvature;
      // The probe of move m on `on` (the objective, or one beside it).
      struct Probe {
        Result<OptimizationResult> run;
        bool whole = false;
      };
      auto probe_of = [&](std::size_t m, const ObjectiveFunction& on) {
        bool whole = false;
        auto run = minimize_sharing(probe_opt, on, moves[m].start, moves[m].at_start, moves[m].start,
                                    far_side(moves[m]), scales, pricing, moves[m].index, &whole);
        return Probe{std::move(run), whole};
      };
      // The probes go side by side on the lanes, each the run it would be alone from the same
      // minimum; they are taken in their order while the budget lasts, and a run past it is
      // dropped with its work. (A 4,902-parameter model spent 4.1 of its 7.4 s in 83 probes
      // one after the other.)
      for (std::size_t m = 0; m < moves.size() && spent < budget;) {
        if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
        // The next moves without a kept price, one per lane.
        std::vector<std::size_t> batch;
        for (std::size_t k = m; k < moves.size() && batch.size() < std::max<std::size_t>(lanes.size(), 1); ++k) {
          const std::size_t i = moves[k].index;
          if (!(kept[i] && kept[i]->probed)) batch.push_back(k);
        }
        std::vector<Probe> runs;
        if (batch.size() > 1) {
          KR_TRY_ASSIGN(side, on_lanes(lanes, batch.size(), [&](std::size_t b, const ObjectiveFunction& on) {
                          return probe_of(batch[b], on);
                        }));
          runs = std::move(side);
        } else if (batch.size() == 1) {
          runs.push_back(probe_of(batch[0], objective));
        }
        // The kept prices and the runs in the order of the moves.
        std::size_t taken = 0;
        for (; m < moves.size() && spent < budget; ++m) {
          const std::size_t i = moves[m].index;
          if (kept[i] && kept[i]->probed) {
            if (*kept[i]->probed < best.nll - margin) priced.push_back({*kept[i]->probed, m, kept[i]->probed_to});
            continue;
          }
          if (taken == runs.size()) break;
          Probe& p = runs[taken++];
          auto& probe = p.run;
          const bool whole = p.whole;
          KR_TRY(probe);
          add_work(work, *probe);
          std::uint64_t cost = 0;
          bool rating = false;
          if (whole && !rated) {
            rated = rating = true;
            LbfgsbOptimizer cold_opt = probe_opt;
            cold_opt.curvature.reset();
            auto cold = minimize_sharing(cold_opt, objective, moves[m].start, moves[m].at_start, moves[m].start,
                                         far_side(moves[m]), scales, pricing, i);
            KR_TRY(cold);
            add_work(work, *cold);
            rate = std::fmax(1.0, static_cast<double>(cold->n_fev) / static_cast<double>(std::max<std::uint64_t>(probe->n_fev, 1)));
            cost = cold->n_fev;
            // Where the Hessian saves no values the later probes keep the identity.
            if (rate <= 1.0) probe_opt.curvature.reset();
            if (cold->nll < probe->nll) probe = std::move(cold);
          } else {
            cost = static_cast<std::uint64_t>(std::ceil(static_cast<double>(probe->n_fev) * (whole ? rate : 1.0)));
          }
          spent += cost;
          stage_spent += cost;
          if (probe->parameters.size() == n) {
            if (kept[i]) {
              kept[i]->probed = probe->nll;
              kept[i]->probed_to = probe->parameters[i];
            }
            // Only a confined run that reached below the minimum shows a basin there: one that
            // ends at or above it slid back to the centre, or rose in a basin no lower.
            if (std::isfinite(probe->nll) && probe->nll < best.nll - margin) {
              priced.push_back({probe->nll, m, probe->parameters[i], shift_of(probe->parameters)});
            }
          }
          // The rate found, the probes may have let the Hessian go: the batch's later runs
          // are made again with the settings the next ones take.
          if (rating) {
            ++m;
            break;
          }
        }
      }
      std::sort(priced.begin(), priced.end(), [](const Priced& l, const Priced& r) { return l.value < r.value; });
      // The moves of `chosen` cross together, in one run confined to their far sides, then in
      // the whole box, from the minimum shifted by the sum of their confined runs' shifts (the
      // others' answers to moves that meet few common terms add; the moved parameters where
      // their runs took them).
      auto cross_together = [&](std::span<const Priced> chosen) -> Result<void> {
        std::vector<double> start = best.parameters;
        Bounds sides(bounds.begin(), bounds.end());
        std::vector<std::size_t> together;
        for (const Priced& p : chosen) {
          for (const auto& [j, d] : p.shift) start[j] += d;
        }
        for (const Priced& p : chosen) {
          const TurnMove& move = moves[p.move];
          start[move.index] = p.to;
          sides[move.index] = far_side(move)[move.index];
          together.push_back(move.index);
        }
        KR_TRY(cross_confined(std::move(start), sides, std::move(together)));
        return {};
      };
      // Several confined minima below the minimum: their moves cross together first, as the
      // knots' moves do (one at a time, a round of the whole stage each, a 5,000-parameter
      // knotted fit took fifteen rounds of 6 s); then those apart from a lower one (apart_moves:
      // their gains add); then each alone.
      if (priced.size() > 1) KR_TRY(cross_together(priced));
      if (!lowest && priced.size() > 2) {
        std::vector<std::size_t> indices;
        for (const Priced& p : priced) indices.push_back(moves[p.move].index);
        std::vector<Priced> apart;
        for (std::size_t k : apart_moves(objective, indices, n)) apart.push_back(priced[k]);
        if (apart.size() > 1 && apart.size() < priced.size()) KR_TRY(cross_together(apart));
      }
      // Every one not yet run from (within the stage's budget): a basin priced below the
      // minimum and left unexplored sends the free fit to its conditional fits, which cost as
      // much as the free fit each (a 5,000-parameter knotted fit 24 -> 76 s for one).
      for (std::size_t k = 0; k < priced.size() && !lowest && stage_spent < stage_budget; ++k) {
        const TurnMove& move = moves[priced[k].move];
        std::optional<Kept>& record = kept[move.index];
        if (record && record->tried) continue;
        KR_TRY_ASSIGN(lower, cross_confined(priced[k].shift.empty() ? move.start : end_of(priced[k]), far_side(move),
                                            {move.index}));
        if (!lower && record) record->tried = true;
      }
      // The basins priced below the minimum that no run alone has looked into.
      seen = static_cast<std::size_t>(std::count_if(priced.begin(), priced.end(), [&](const Priced& p) {
        const std::optional<Kept>& record = kept[moves[p.move].index];
        return !record || !record->tried;
      }));
    }
    if (!lowest) break;
    const std::vector<double> before = best.parameters;
    take_lower(best, std::move(*lowest), work);
    touched = touched_by_crossing(objective, before, best.parameters, crossed, scales);
    // The stage's work is bounded by the model's own: past it, the lowest minimum found stands.
    if (stage_spent >= stage_budget) break;
  }
  best.basins_beside = std::max(best.basins_beside, seen);
  add_work(best, work);
  return {};
}

}  // namespace

Result<void> search_pieces(const LbfgsbOptimizer& opt, const ObjectiveFunction& objective,
                           std::span<const Bound> bounds, const std::vector<double>& s, const Pieces& pieces,
                           std::span<const double> x0, OptimizationResult& best) {
  const std::size_t n = bounds.size();
  if (!pieces.search || best.parameters.size() != n) return {};
  const std::vector<std::vector<double>> knots_of = knots_inside(pieces.knots, bounds);
  const bool knotted = std::any_of(knots_of.begin(), knots_of.end(), [](const auto& v) { return !v.empty(); });
  // The runs from the knot moves run their active set and no search of their own.
  const Pieces bare = pieces.knots_only(/*with_search=*/false);
  // The knots' moves that gain and crossed no lower.
  std::size_t gaining_left = 0;
  // The knot moves from the direct end, where the search across single knots starts from it.
  std::optional<std::vector<KnotMove>> moves_at_end;
  if (knotted && opt.smooth_start && best.converged) {
    if (auto twin = objective.smoothed()) {
      // A basin beside a knot: the evidence that another basin may lie across several.
      KR_TRY_ASSIGN(beside, knot_moves(objective, bounds, s, knots_of, best.parameters, best.nll, best.n_fev));
      if (!beside.empty()) {
        const std::vector<double> end = best.parameters;
        KR_TRY_ASSIGN(lower, from_smooth_twin(opt, objective, *twin, std::move(best), x0, bounds, s, bare));
        best = std::move(lower);
        if (best.parameters == end) moves_at_end = std::move(beside);
      } else {
        moves_at_end = std::move(beside);
      }
    }
  }
  if (knotted && best.converged) {
    KR_TRY_ASSIGN(crossed, cross_knots(opt, objective, bounds, s, knots_of, bare, std::move(best), &gaining_left,
                                       moves_at_end ? &*moves_at_end : nullptr));
    best = std::move(crossed);
  }
  best.basins_beside = gaining_left;
  // The runs of the line and turning strategies start beside a minimum and are searched
  // across their knots (but for the turning stage's pricing runs).
  const Pieces knots = pieces.knots_only(/*with_search=*/true);
  if (pieces.line && *pieces.line < n && !pieces.turns.empty()) {
    KR_TRY(sweep_line(opt, objective, bounds, s, knots, *pieces.line, best));
  }
  if (!pieces.turns.empty()) {
    KR_TRY(cross_turns(opt, objective, bounds, s, knots, pieces.turns, pieces.line_held, best));
  }
  return {};
}

}  // namespace kr::optimize
