#include "optimize/valley_walk.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <cmath>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "core/try.hpp"
#include "optimize/newton_polish.hpp"
#include "platform/cancel.hpp"

namespace kr::optimize {

namespace {

constexpr std::size_t kMaxDim = 64;
// Newton's limits for taking one trial point to the floor of the valley: the floor is a
// well-conditioned problem once the leading parameter is held.
constexpr std::uint64_t kFloorSteps = 15;
constexpr std::uint64_t kFloorHessians = 6;
// Trial lengths in units of the scaled coordinates: the first, and the shortest tried.
constexpr double kFirstLength = 1.0;
constexpr double kShortestLength = 1.0 / 16.0;

// A parameter on a bound (within tol) whose gradient pushes it out, or one held by equal bounds.
bool held_at(double x, double g, const Bound& b, double tol) noexcept {
  return b.first == b.second || (x <= b.first + tol && g > 0.0) || (x >= b.second - tol && g < 0.0);
}

// The direction of the valley at a point: x moves by `length` times `step` for a trial of
// that length; `lead` is the parameter held while the trial is taken to the floor.
struct Direction {
  std::vector<double> step;
  std::size_t lead = 0;
  double newton_length = 0.0;  // the length of the Newton step along it (infinite for lambda <= 0)
  double slope = 0.0;          // |g . v| in the scaled coordinates: the fall per unit of length
  double lambda = 0.0;         // the scaled curvature along it
  double unit = 1.0;           // the scale of the leading parameter in those coordinates
};

// The valley's direction at x (gradient g), downhill, when the Newton step along the
// flattest direction of the scaled Hessian is longer than one unit; none otherwise.
std::optional<Direction> flat_direction_of(std::span<const double> h, std::span<const double> x,
                                           std::span<const double> g, std::span<const Bound> bounds,
                                           std::span<const double> scales) {
  const std::size_t n = x.size();
  if (h.size() != n * n) return std::nullopt;
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < n; ++i) {
    if (!held_at(x[i], g[i], bounds[i], 1e-12 * scales[i])) free.push_back(i);
  }
  const auto m = static_cast<Eigen::Index>(free.size());
  if (m == 0) return std::nullopt;
  Eigen::VectorXd unit(m);
  for (Eigen::Index c = 0; c < m; ++c) {
    const double d = h[free[c] * n + free[c]];
    if (!(d > 0.0) || !std::isfinite(d)) return std::nullopt;
    unit(c) = 1.0 / std::sqrt(d);
  }
  Eigen::MatrixXd a(m, m);
  for (Eigen::Index c = 0; c < m; ++c)
    for (Eigen::Index r = 0; r < m; ++r) a(r, c) = h[free[c] * n + free[r]] * unit(r) * unit(c);
  if (!a.allFinite()) return std::nullopt;
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(a);
  if (eig.info() != Eigen::Success) return std::nullopt;
  const double lambda = eig.eigenvalues()(0);
  const Eigen::VectorXd v = eig.eigenvectors().col(0);
  double slope = 0.0;  // g . v in the scaled coordinates
  for (Eigen::Index c = 0; c < m; ++c) slope += g[free[c]] * unit(c) * v(c);
  if (!std::isfinite(slope) || !(lambda <= 0.0 || std::fabs(slope) > lambda)) return std::nullopt;
  const double downhill = slope > 0.0 ? -1.0 : 1.0;
  Direction out;
  out.step.assign(n, 0.0);
  Eigen::Index lead = 0;
  for (Eigen::Index c = 0; c < m; ++c) {
    out.step[free[c]] = downhill * unit(c) * v(c);
    if (std::fabs(v(c)) > std::fabs(v(lead))) lead = c;
  }
  out.lead = free[lead];
  out.slope = std::fabs(slope);
  out.newton_length = lambda > 0.0 ? std::fabs(slope) / lambda : std::numeric_limits<double>::infinity();
  out.lambda = lambda;
  out.unit = unit(lead);
  return out;
}

// flat_direction_of at x on the closed-form Hessian, or on differences of the gradient.
Result<std::optional<Direction>> flat_direction(const ObjectiveFunction& objective, std::span<const double> x,
                                                std::span<const double> g, std::span<const Bound> bounds,
                                                std::span<const double> scales, std::uint64_t& n_gev) {
  std::vector<double> h;
  if (auto exact = objective.exact_hessian(x)) {
    h = std::move(*exact);
  } else {
    auto fd = forward_difference_hessian(objective, x, g, bounds, scales);
    n_gev += x.size();
    KR_TRY(fd);
    h = std::move(*fd);
  }
  return flat_direction_of(h, x, g, bounds, scales);
}


// A start the walks can take: at least `fewest` and at most kMaxDim parameters, a bound and
// a scale for each, a finite value.
bool walkable(const OptimizationResult& from, std::span<const Bound> bounds, std::span<const double> scales,
              std::size_t fewest) {
  const std::size_t n = from.parameters.size();
  return n >= fewest && n <= kMaxDim && bounds.size() == n && scales.size() == n && std::isfinite(from.nll);
}

void add_work(OptimizationResult& total, const OptimizationResult& run) {
  total.n_iter += run.n_iter;
  total.n_fev += run.n_fev;
  total.n_gev += run.n_gev;
}

}  // namespace

Result<std::optional<OptimizationResult>> walk_flat_valley(const ObjectiveFunction& objective,
                                                           const OptimizationResult& from,
                                                           std::span<const Bound> bounds,
                                                           std::span<const double> scales,
                                                           const ValleyWalkSettings& settings) {
  const std::size_t n = from.parameters.size();
  if (!walkable(from, bounds, scales, 1)) return std::optional<OptimizationResult>{};
  OptimizationResult work;  // the counters of every run
  std::vector<double> x = from.parameters;
  double f = from.nll;
  auto g = objective.gradient(x);
  ++work.n_gev;
  KR_TRY(g);
  if (g->size() != n) return std::optional<OptimizationResult>{};
  double length = kFirstLength;
  std::uint64_t trials = 0;
  bool taken = false;
  bool exhausted = false;
  auto steps_left = [&] { return settings.max_steps > work.n_iter ? settings.max_steps - work.n_iter : 0; };
  while (trials < settings.max_trials && steps_left() > 0) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    auto direction = flat_direction(objective, x, *g, bounds, scales, work.n_gev);
    KR_TRY(direction);
    if (!*direction || !((*direction)->slope > 0.0)) break;
    const Direction& d = **direction;
    // The first trial along a direction is long enough for its fall to show above the
    // rounding of the value, and where the valley curves up no trial goes beyond the Newton
    // step along it.
    const double rounding = 1e-12 * std::fabs(f);
    length = std::fmin(std::fmax(length, 4.0 * rounding / d.slope), d.newton_length);
    bool moved = false;
    for (; length >= kShortestLength && trials < settings.max_trials && steps_left() > 0; length *= 0.5) {
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
      std::vector<double> y(n);
      for (std::size_t i = 0; i < n; ++i) y[i] = x[i] + length * d.step[i];
      y = clamp_params(y, bounds);
      if (y[d.lead] == x[d.lead]) break;  // the leading parameter is on its bound
      std::vector<Bound> held(bounds.begin(), bounds.end());
      held[d.lead] = {y[d.lead], y[d.lead]};
      ++trials;
      auto floor = newton_minimize(objective, y, held, scales, settings.tol, std::min(kFloorSteps, steps_left()),
                                   kFloorHessians);
      if (!floor) {
        if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
        continue;
      }
      add_work(work, *floor);
      if (!(floor->nll < f - rounding)) continue;
      auto gf = objective.gradient(floor->parameters);
      ++work.n_gev;
      if (!gf || gf->size() != n) continue;
      x = std::move(floor->parameters);
      f = floor->nll;
      g = std::move(gf);
      moved = true;
      break;
    }
    if (!moved) {
      // Every length down to the shortest tried: no point along the flattest direction lies
      // lower than this one by more than the value's rounding.
      exhausted = length < kShortestLength;
      break;
    }
    taken = true;
    length *= 2.0;
  }
  if (!taken) return std::optional<OptimizationResult>{};
  auto last = newton_minimize(objective, x, bounds, scales, settings.tol, std::max<std::uint64_t>(steps_left(), 1),
                              kFloorHessians * 4);
  KR_TRY(last);
  OptimizationResult out = std::move(*last);
  if (!(out.nll <= f + 1e-12 * std::fabs(f))) {
    // The last run ended higher than the walk by more than the rounding of the value (its
    // last step may rise within that, for a smaller edm); the walk's point stands, not
    // converged.
    out.parameters = std::move(x);
    out.nll = f;
    out.converged = false;
    out.final_gradient = std::move(*g);
    out.message = "Newton stalled at the end of a walk along a flat valley";
  }
  if (!out.converged && exhausted && out.edm < settings.tol && out.nll <= f + 1e-12 * std::fabs(f)) {
    // The last run's Hessian is not positive definite only along a direction in which the
    // walk found no fall above the value's rounding, and its edm is below the target: the
    // point is a minimum to the precision of the value.
    out.converged = true;
    out.message = "Solver converged";
  }
  add_work(out, work);
  out.initial_nll = from.nll;
  return std::optional<OptimizationResult>{std::move(out)};
}

namespace {

// The valleys the profile search takes: a scaled curvature along the flat direction below
// kProfileFlat in size, and a Newton step along it longer than kProfileLength units (a
// valley that Newton's straight steps, each bent off after a few units, walk in hundreds).
constexpr double kProfileFlat = 1e-3;
constexpr double kProfileLength = 1e3;

// Where the valley is flatter still, a shorter Newton step along it is walked in as many.
constexpr double kProfileVeryFlat = 1e-5;
constexpr double kProfileVeryFlatLength = 1e2;

bool long_and_flat(const Direction& d) {
  const double lambda = std::fabs(d.lambda);
  return (lambda < kProfileFlat && d.newton_length > kProfileLength) ||
         (lambda < kProfileVeryFlat && d.newton_length > kProfileVeryFlatLength);
}
// Newton steps to one floor, and the share of the edm each must keep at most before the
// Hessian carried along is refreshed.
constexpr std::uint64_t kProfileFloorSteps = 12;
// The start's own floor may lie farther: where the other background trades events with the
// series too, its floor bends towards a coefficient's bound over tens of short steps.
constexpr std::uint64_t kStartFloorSteps = 3 * kProfileFloorSteps;
// The length, in units of the parameters' scales, past which a step of the start's own floor
// that fails whole is next tried at its first halving within it. On the start's Hessian,
// that floor's Newton step runs along the floor's own flat directions (shape coefficients
// that trade with the yields) out to where a density nears zero: such steps are refused
// halving after halving down to a few tens of units or less. The cuts after the skip have
// the lengths they had (a step cut as far as before ends where it would have), and a step
// taken whole is not cut.
constexpr double kStartFloorReach = 32.0;
constexpr double kCarriedHessianRate = 0.1;
// How far above the best floor a floor's start may lie for its first step to be taken on
// its own Hessian rather than on the one carried from the last floor (see floor()),
// and how many times that rise the carried Hessian's edm must exceed.
constexpr double kOwnHessianRise = 64.0;
constexpr double kCarriedOverreach = 3.0;
// Halvings of a floor's step: on a Hessian of the floor itself, and on one carried from the
// last floor.
constexpr int kFloorCuts = 12;
constexpr int kCarriedCuts = 2;
// The floors' edm target, as a share of the search's: along a valley this flat the
// profile's slope is of the order of its error on a floor of edm tol (sqrt(edm times the
// curvature)), and its sign is what the search goes by. Newton's last step to the floor
// costs a value and a gradient. Never below the rounding of the value (1e-15 of it).
constexpr double kFloorPrecision = 1e-4;
// Before a value is bracketed, a trial's floor settles once its edm is below this share of
// the fall from the floor before the best one to the best, where that exceeds the floors'
// target: the search compares such floors by differences of that size, and reads their slope
// with the reduced gradient's correction for the rest of the way to the floor, so the last
// Newton steps to the floor buy it nothing. The floors inside a bracket keep the target.
constexpr double kTrialFloorShare = 1e-3;
// A floor higher than the best one by more than this is no floor of the same valley (along
// a valley the value changes by a small part of one unit).
constexpr double kOffValley = 0.5;
// A first trial's floor that does not settle, or settles above the highest the search takes,
// within this of the start: the valley goes on there, past the point the start's slope
// pointed to (it bends), and the search goes on from the start's own floor, as where the
// trial's start had no value (a density below zero at some event). Farther above: the trial
// left the valley.
constexpr double kNearValley = 4.0 * kOffValley;
// Inside a bracket: the share of its width, two trials back, above which it shrinks too slowly.
constexpr double kBracketShrink = 2.0 / 3.0;

// One floor of the valley: the point (the leading parameter at t, the others at their
// lowest), its value and gradient, the last Hessian taken on the way (near the point), and
// from that Hessian the profile's slope dP/dt (the reduced gradient), its curvature (the
// Schur complement) and the floor's tangent dx/dt.
struct Floor {
  std::vector<double> x, g, h;
  double f = 0.0;
  double slope = 0.0;
  double curvature = 0.0;
  std::vector<double> tangent;
  bool settled = false;  // the floor's edm fell below the target
};

// The free parameters of a floor: not the lead, not held at a bound.
std::vector<std::size_t> floor_free(const std::vector<double>& x, const std::vector<double>& g,
                                    std::span<const Bound> bounds, std::span<const double> scales, std::size_t lead) {
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i != lead && !held_at(x[i], g[i], bounds[i], 1e-12 * scales[i])) free.push_back(i);
  }
  return free;
}

// The Cholesky factor of H over `free`, with the smallest ridge of 0, 1e-10, 1e-9, ... of
// the largest diagonal entry for which it exists; none when no ridge up to 1e-2 serves.
std::optional<Eigen::LLT<Eigen::MatrixXd>> free_factor(std::span<const double> h, std::size_t n,
                                                       const std::vector<std::size_t>& free) {
  const auto m = static_cast<Eigen::Index>(free.size());
  Eigen::MatrixXd a(m, m);
  double largest = 0.0;
  for (Eigen::Index c = 0; c < m; ++c) {
    for (Eigen::Index r = 0; r < m; ++r) a(r, c) = h[free[c] * n + free[r]];
    largest = std::fmax(largest, std::fabs(a(c, c)));
  }
  if (!a.allFinite()) return std::nullopt;
  double ridge = 0.0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    Eigen::MatrixXd w = a;
    w.diagonal().array() += ridge;
    Eigen::LLT<Eigen::MatrixXd> llt(w);
    if (llt.info() == Eigen::Success) return llt;
    ridge = ridge == 0.0 ? 1e-10 * std::fmax(largest, 1e-300) : 10.0 * ridge;
  }
  return std::nullopt;
}

class ProfileSearch {
 public:
  ProfileSearch(const ObjectiveFunction& objective, std::span<const Bound> bounds, std::span<const double> scales,
                const ValleyProfileSettings& settings, std::size_t lead, OptimizationResult& work)
      : objective_(objective), bounds_(bounds), scales_(scales), settings_(settings), lead_(lead), work_(work) {}

  std::uint64_t hessians = 0;

  // The parameter the floors hold (the valley's lead, or another one for a floor on its bound).
  void hold(std::size_t i) { lead_ = i; }

  // Takes `start` (lead at t) to the floor, beginning on the Hessian h (from a point near;
  // `carried` where that point is another floor); not settled where the floor's quadratic
  // model lies above `ceiling` (the highest floor the search would take) by more than twice
  // its fall. The floor settles where its edm is below the floors' target or `settle_edm`.
  // A step that fails whole is next tried at its first halving within `reach` units of the
  // parameters' scales.
  Result<std::optional<Floor>> floor(std::vector<double> start, double t, std::vector<double> h, double ceiling,
                                     std::uint64_t max_steps = kProfileFloorSteps, bool carried = false,
                                     double settle_edm = 0.0,
                                     double reach = std::numeric_limits<double>::infinity()) {
    const std::size_t n = start.size();
    start[lead_] = t;
    Floor out;
    out.x = clamp_params(start, bounds_);
    auto f = objective_.eval(out.x);
    ++work_.n_fev;
    if (!f || !std::isfinite(*f)) return std::optional<Floor>{};
    auto g = objective_.gradient(out.x);
    ++work_.n_gev;
    if (!g || g->size() != n) return std::optional<Floor>{};
    out.f = *f;
    out.g = std::move(*g);
    out.h = std::move(h);
    bool fresh = false;
    bool taken = false;  // a step taken in this floor
    double previous = std::numeric_limits<double>::infinity();
    for (std::uint64_t step = 0; step < max_steps; ++step) {
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
      std::vector<std::size_t> free = floor_free(out.x, out.g, bounds_, scales_, lead_);
      if (free.empty()) break;
      std::vector<double> d(n, 0.0);
      double edm = 0.0;
      // The step onto the face of the box it reaches, or where that does not descend (a
      // bound met along a direction of little curvature), the step clamped into the box.
      for (bool pin : {true, false}) {
        if (!newton_to_box(out, free, pin, d)) {
          edm = std::numeric_limits<double>::quiet_NaN();
          continue;
        }
        edm = 0.0;
        for (std::size_t i = 0; i < n; ++i) edm -= out.g[i] * d[i];
        if (edm > 0.0) break;
      }
      // (An edm at or below zero by the rounding of a vanishing gradient is below it too.)
      if (std::fabs(edm) < std::max({kFloorPrecision * settings_.tol, 1e-15 * std::fabs(out.f), settle_edm})) {
        out.settled = true;
        break;
      }
      // A floor whose quadratic model stays above the ceiling even at twice the fall it
      // predicts lies off the valley: the search will not take it.
      if (edm > 0.0 && out.f - edm > ceiling) break;
      // A start on the valley's wall, above the best floor by up to kOwnHessianRise, where the
      // Hessian carried from another floor promises a fall (half the edm) well beyond that
      // rise (the floors of a valley this flat lie within a small part of a unit of each
      // other, and on a wall that is quadratic the two agree): along a bent valley that
      // Hessian is off there, and its first step would be cut twice and given up at the cost
      // of two values; the start's own Hessian takes it instead (where the search has
      // Hessians left).
      // Farther up (off the valley) the carried Hessian, a model of the floor, takes the
      // first step, as it does from a start below the best floor (where it mostly holds).
      const double rise = out.f - (ceiling - kOffValley);
      if (carried && !fresh && !taken && rise > 0.0 && rise <= kOwnHessianRise &&
          edm > kCarriedOverreach * rise && refresh(out)) {
        fresh = true;
        --step;
        continue;
      }
      if (!(edm > 0.0)) {
        if (fresh || !refresh(out)) break;
        fresh = true;
        continue;
      }
      if (!fresh && !(edm <= kCarriedHessianRate * previous) && std::isfinite(previous)) {
        if (!refresh(out)) return std::optional<Floor>{};
        fresh = true;
        --step;
        previous = std::numeric_limits<double>::infinity();
        continue;
      }
      // Backtracking along the projected step. On the Hessian carried from the last floor, a
      // step that must be cut more than once says that Hessian is far off here (the floor
      // moved far along a bent valley): the floor's own Hessian, which the floor would take
      // after its first step anyway, takes the step instead of ten more cuts.
      double s = 1.0;
      bool accepted = false;
      std::vector<double> xt(n);
      double ft = 0.0;
      // A fall within ten times the rounding of the value: one full step, and where the
      // value does not fall along it, the floor has settled as far as the value resolves
      // (cuts of that step compare values that differ by their rounding).
      const bool unresolved = edm < 1e-14 * std::fabs(out.f);
      const int cuts = unresolved ? 1 : fresh || !carried || taken ? kFloorCuts : kCarriedCuts;
      double length = 0.0;  // of the whole step, in units of the scales
      for (std::size_t i = 0; i < n; ++i) length = std::fmax(length, std::fabs(d[i]) / scales_[i]);
      int skipped = 0;  // the halvings skipped after the whole step
      while (skipped + 2 < cuts && std::ldexp(length, -(skipped + 1)) > reach) ++skipped;
      for (int trial = 0; trial < cuts && !accepted; ++trial, s *= 0.5) {
        xt = out.x;
        for (std::size_t i = 0; i < n; ++i) xt[i] += s * d[i];
        xt = clamp_params(xt, bounds_);
        double fall = 0.0;
        for (std::size_t i = 0; i < n; ++i) fall += out.g[i] * (xt[i] - out.x[i]);
        auto v = objective_.eval(xt);
        ++work_.n_fev;
        ++work_.n_iter;
        if (v && std::isfinite(*v) && *v <= out.f + 1e-4 * fall && *v <= out.f) {
          ft = *v;
          accepted = true;
        } else if (trial == 0) {
          s = std::ldexp(s, -skipped);
          trial += skipped;
        }
      }
      if (!accepted) {
        if (unresolved) {
          out.settled = true;
          break;
        }
        if (fresh || !refresh(out)) break;
        fresh = true;
        continue;
      }
      auto gt = objective_.gradient(xt);
      ++work_.n_gev;
      if (!gt || gt->size() != n) break;
      out.x = std::move(xt);
      out.f = ft;
      out.g = std::move(*gt);
      previous = edm;
      fresh = false;
      if (!taken) {
        // The Hessian carried from the last floor took the first step; the floor's own, at
        // the point reached, takes the others and gives the profile's curvature there.
        taken = true;
        if (!refresh(out)) return std::optional<Floor>{};
        fresh = true;
        previous = std::numeric_limits<double>::infinity();
      }
    }
    // A floor settled where it began, on the Hessian of another floor: the profile's slope
    // and curvature are read on its own (the reduced gradient on a Hessian from elsewhere
    // can have the wrong sign where the floor bends, its gradient's large entries cancelling
    // only on the Hessian of the point).
    if (out.settled && carried && !taken && !fresh && !refresh(out)) return std::optional<Floor>{};
    if (!profile_terms(out)) return std::optional<Floor>{};
    return std::optional<Floor>{std::move(out)};
  }

 private:
  // The Newton step d over `free` on the floor's Hessian, with every parameter whose step
  // would leave the box moved onto its bound instead (and the others' step solved for that):
  // the step to the lowest point of the quadratic model on the face of the box it reaches.
  bool newton_to_box(const Floor& at, const std::vector<std::size_t>& free_in, bool pin, std::vector<double>& d) const {
    const std::size_t n = at.x.size();
    std::vector<std::size_t> free = free_in;
    std::vector<std::pair<std::size_t, double>> pinned;  // (parameter, the bound it is moved to)
    for (std::size_t round = 0; round <= free_in.size(); ++round) {
      std::fill(d.begin(), d.end(), 0.0);
      for (const auto& [i, to] : pinned) d[i] = to - at.x[i];
      if (free.empty()) return true;
      auto factor = free_factor(at.h, n, free);
      if (!factor) return false;
      Eigen::VectorXd b(static_cast<Eigen::Index>(free.size()));
      for (std::size_t k = 0; k < free.size(); ++k) {
        double r = -at.g[free[k]];
        for (const auto& [i, to] : pinned) r -= at.h[i * n + free[k]] * d[i];
        b(static_cast<Eigen::Index>(k)) = r;
      }
      const Eigen::VectorXd y = factor->solve(b);
      if (!y.allFinite()) return false;
      std::vector<std::size_t> kept;
      for (std::size_t k = 0; k < free.size(); ++k) {
        const std::size_t i = free[k];
        d[i] = y(static_cast<Eigen::Index>(k));
        if (!pin) {
          kept.push_back(i);
        } else if (at.x[i] + d[i] < bounds_[i].first) {
          pinned.emplace_back(i, bounds_[i].first);
        } else if (at.x[i] + d[i] > bounds_[i].second) {
          pinned.emplace_back(i, bounds_[i].second);
        } else {
          kept.push_back(i);
        }
      }
      if (kept.size() == free.size()) return true;
      free = std::move(kept);
    }
    return true;
  }

  bool refresh(Floor& at) {
    if (hessians >= settings_.max_hessians) return false;
    auto h = objective_.exact_hessian(at.x);
    ++hessians;
    if (!h || h->size() != at.x.size() * at.x.size()) return false;
    at.h = std::move(*h);
    return true;
  }

  // The profile's slope and curvature and the floor's tangent, on the floor's Hessian.
 public:
  bool profile_terms(Floor& at) const {
    const std::size_t n = at.x.size();
    const std::vector<std::size_t> free = floor_free(at.x, at.g, bounds_, scales_, lead_);
    at.tangent.assign(n, 0.0);
    at.tangent[lead_] = 1.0;
    at.slope = at.g[lead_];
    at.curvature = at.h[lead_ * n + lead_];
    if (free.empty()) return std::isfinite(at.slope);
    auto factor = free_factor(at.h, n, free);
    if (!factor) return false;
    const auto m = static_cast<Eigen::Index>(free.size());
    Eigen::MatrixXd b(m, 2);
    for (Eigen::Index k = 0; k < m; ++k) {
      b(k, 0) = at.h[lead_ * n + free[k]];
      b(k, 1) = at.g[free[k]];
    }
    const Eigen::MatrixXd y = factor->solve(b);
    if (!y.allFinite()) return false;
    for (Eigen::Index k = 0; k < m; ++k) {
      at.tangent[free[k]] = -y(k, 0);
      at.slope -= b(k, 0) * y(k, 1);
      at.curvature -= b(k, 0) * y(k, 0);
    }
    return std::isfinite(at.slope) && std::isfinite(at.curvature);
  }

 private:
  const ObjectiveFunction& objective_;
  std::span<const Bound> bounds_;
  std::span<const double> scales_;
  const ValleyProfileSettings& settings_;
  std::size_t lead_;
  OptimizationResult& work_;
};

// The minimiser of the cubic through (a, fa, da) and (b, fb, db) when it lies strictly
// between them; none otherwise.
std::optional<double> cubic_minimiser(double a, double fa, double da, double b, double fb, double db) {
  const double d1 = da + db - 3.0 * (fa - fb) / (a - b);
  const double disc = d1 * d1 - da * db;
  if (!(disc >= 0.0)) return std::nullopt;
  const double d2 = std::copysign(std::sqrt(disc), b - a);
  const double den = db - da + 2.0 * d2;
  if (den == 0.0) return std::nullopt;
  const double t = b - (b - a) * (db + d2 - d1) / den;
  if (!std::isfinite(t) || !((t - a) * (t - b) < 0.0)) return std::nullopt;
  return t;
}

// The offset of a floor's parameter at dt from the best floor, from its tangent there and
// its change over span to another floor: the ratio of two linear functions of dt with that
// value, slope and change (exact where the parameter is such a ratio along the valley, as a
// coefficient of a series whose yield moves linearly, and for a straight floor), where that
// ratio keeps its denominator away from zero over both; else the parabola with them.
double bent_offset(double tangent, double change, double span, double dt) {
  const double q = change != 0.0 ? tangent * span / change : 0.0;
  if (q >= 0.25 && q <= 4.0) {
    const double rate = (q - 1.0) / span;
    if (1.0 + rate * dt >= 0.25) return tangent * dt / (1.0 + rate * dt);
  }
  const double bend = (change - tangent * span) / (span * span);
  return (tangent + bend * dt) * dt;
}

// For a parameter bounded below by zero (a yield, a width) at two floors t0 and t1 of the
// same sign: the length of the secant step on the profile's slope in log t, where
// dP/d(log t) = t dP/dt, when that slope grows along log t between them (the profile curves
// up in log t); none otherwise. Where two backgrounds trade events the profile of a yield
// is far closer to a parabola in log t than in t (its curvature in t changes a hundredfold
// along the valley), and the secant in log t lands near the lowest floor where the one in t
// goes far past it.
std::optional<double> log_secant_step(double lo, double t0, double slope0, double t1, double slope1) {
  if (!(lo >= 0.0) || !(t0 > 0.0) || !(t1 > 0.0) || t0 == t1) return std::nullopt;
  const double u = std::log(t1 / t0);
  const double s0 = t0 * slope0;
  const double rate = (t1 * slope1 - s0) / u;
  if (!(rate > 0.0) || !std::isfinite(rate) || !std::isfinite(s0)) return std::nullopt;
  const double step = std::fabs(t0 * std::expm1(-s0 / rate));
  if (!std::isfinite(step)) return std::nullopt;
  return step;
}

// Inside a bracket where the valley ends with a yield near its bound of zero (the yield that
// trades events with the lead, or the lead itself): Newton's step on the profile in that yield's
// log, where the profile is close to a parabola. In t it rises far more steeply on the yield's
// side than on the other, and the cubic through the bracket's ends, or Newton on the secant in t,
// lands a few times too far from the minimum, floor after floor. The yield: of the parameters
// bounded below by zero (the lead among them, its tangent 1), the one that reaches zero soonest
// along the floor's tangent. With y its value, y' its tangent entry and P', P'' the profile's
// slope and curvature in t (the floor's bend left out), the profile in ln y has the slope
// g = y P' / y' and the curvature y^2 P'' / y'^2 + g. Taken only where the bracket spans at least
// kLogBracketShare of y (narrower, the two models agree) and that curvature is at least
// kLogCurvature (the data hold y within a factor e; before the valley's end its floors fall along
// ln y almost straight); none elsewhere, nor where the step is not downhill (`sign`). The step's
// length in t.
constexpr double kLogBracketShare = 0.01;
constexpr double kLogCurvature = 1.0;

std::optional<double> log_yield_step(const Floor& at, std::span<const Bound> bounds, double sign, double width) {
  const std::size_t n = at.x.size();
  std::size_t yield = n;
  double soonest = std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < n; ++j) {
    if (!(bounds[j].first == 0.0) || !(at.tangent[j] != 0.0)) continue;
    const double to_zero = at.x[j] / std::fabs(at.tangent[j]);
    if (to_zero < soonest) {
      soonest = to_zero;
      yield = j;
    }
  }
  if (yield == n) return std::nullopt;
  const double y = at.x[yield], dy = at.tangent[yield];
  if (!(y > 0.0) || !(std::fabs(dy * width) >= kLogBracketShare * y)) return std::nullopt;
  const double g = y * (at.slope / dy);
  const double curvature = y * y * (at.curvature / (dy * dy)) + g;
  if (!(curvature >= kLogCurvature) || !std::isfinite(g)) return std::nullopt;
  const double dt = y * std::expm1(-g / curvature) / dy;
  if (!(sign * dt > 0.0) || !std::isfinite(dt)) return std::nullopt;
  return std::fabs(dt);
}

// The parameter a profile search holds along the valley of direction d (Hessian h), and its
// scale: a yield (bounded below by zero) whose entry of the scaled direction is at least
// half the largest, else the largest entry's parameter. Where backgrounds trade events, a
// shape parameter (a slope, a series' coefficient) may edge the yields out, but its floors
// still hold their trade (a valley of their own, a dozen steps and Hessians each) and its
// steps, sized for a yield, shrink to slivers where it crosses zero.
std::pair<std::size_t, double> profile_lead(const Direction& d, std::span<const double> h,
                                            std::span<const Bound> bounds) {
  const std::size_t n = d.step.size();
  const auto entry = [&](std::size_t i) { return std::fabs(d.step[i]) * std::sqrt(std::fabs(h[i * n + i])); };
  const double largest = entry(d.lead);
  std::size_t lead = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (bounds[i].first >= 0.0 && entry(i) >= 0.5 * largest && (lead == n || entry(i) > entry(lead))) lead = i;
  }
  if (lead == n || lead == d.lead) return {d.lead, d.unit};
  return {lead, 1.0 / std::sqrt(std::fabs(h[lead * n + lead]))};
}

}  // namespace

bool long_flat_valley(std::span<const double> h, std::span<const double> x, std::span<const double> g,
                      std::span<const Bound> bounds, std::span<const double> scales) {
  if (x.size() > kMaxDim || bounds.size() != x.size() || scales.size() != x.size() || g.size() != x.size()) {
    return false;
  }
  const std::optional<Direction> d = flat_direction_of(h, x, g, bounds, scales);
  return d && long_and_flat(*d);
}

namespace {

// walk_valley_profile with its counters in `work` (copied into the floor it returns).
Result<std::optional<OptimizationResult>> search_valley_profile(const ObjectiveFunction& objective,
                                                                const OptimizationResult& from,
                                                                std::span<const Bound> bounds,
                                                                std::span<const double> scales,
                                                                const ValleyProfileSettings& settings,
                                                                ProfileEnd* end, OptimizationResult& work) {
  const std::size_t n = from.parameters.size();
  if (!walkable(from, bounds, scales, 2)) return std::optional<OptimizationResult>{};
  auto g0 = objective.gradient(from.parameters);
  ++work.n_gev;
  KR_TRY(g0);
  auto h0 = objective.exact_hessian(from.parameters);
  if (!h0 || g0->size() != n) return std::optional<OptimizationResult>{};
  const std::optional<Direction> direction = flat_direction_of(*h0, from.parameters, *g0, bounds, scales);
  if (!direction || !long_and_flat(*direction)) {
    if (end != nullptr) *end = ProfileEnd{std::move(*g0), std::move(*h0), true};
    return std::optional<OptimizationResult>{};
  }
  const std::pair<std::size_t, double> held = profile_lead(*direction, *h0, bounds);
  const std::size_t lead = held.first;
  const double lead_unit = held.second;
  ProfileSearch search(objective, bounds, scales, settings, lead, work);
  search.hessians = 1;
  // The search begins at `from` itself, on its Hessian (a point near the floor: the first
  // trial takes the parameters to the floor on the way).
  Floor best;
  best.x = from.parameters;
  best.f = from.nll;
  best.g = std::move(*g0);
  best.h = std::move(*h0);
  if (!search.profile_terms(best)) return std::optional<OptimizationResult>{};
  // Another floor than the best, for the bend of the floor between them and the secant of
  // the profile's slope: (t, point, slope).
  struct Other {
    double t;
    std::vector<double> x;
    double slope;
  };
  std::optional<Other> other;
  bool on_floor = false;  // whether the best point is a floor (the start is not)
  bool start_tried = false;  // whether the start was taken to its own floor
  // Once, where a trial from the start finds no floor the search would take, or none at all:
  // the start taken to its own floor (its reduced slope, off the floor, may point away from
  // where the floor falls), from which the search goes on by a settled slope; whether that
  // floor was found.
  auto floor_of_start = [&]() -> Result<bool> {
    if (start_tried) return false;
    start_tried = true;
    auto own = search.floor(from.parameters, from.parameters[lead], best.h, best.f + kOffValley, kStartFloorSteps,
                            false, 0.0, kStartFloorReach);
    KR_TRY(own);
    if (!*own || !(*own)->settled || !((*own)->f <= best.f)) return false;
    best = std::move(**own);
    on_floor = true;
    return true;
  };
  // The search gives way at its start: the caller's Newton run goes on from there.
  const std::vector<double> g_from = best.g;
  const std::vector<double> h_from = best.h;
  auto give_way = [&] {
    if (end != nullptr) *end = ProfileEnd{g_from, h_from, true};
    return std::optional<OptimizationResult>{};
  };
  // The far end of the bracket, once a value is bracketed: (t, P, slope).
  std::optional<std::array<double, 3>> far;
  double last_step = 0.0;
  double last_gain = 0.0;  // how far the best floor lies below the floor before it (0 before two floors)
  double reach = std::numeric_limits<double>::infinity();  // the longest step after a trial found no floor
  // The bracket's widths at the last two trials inside it, and the number of floors in a row
  // that ended above the best one.
  constexpr double kUnbracketed = std::numeric_limits<double>::infinity();
  std::array<double, 2> widths{kUnbracketed, kUnbracketed};
  int higher = 0;
  // After a trial at t from t0 (slope `fall` there) that found no floor the search takes (the
  // value where it stopped, if any, and whether a floor settled there): the next trial goes
  // half as far, from the best floor, or from the start's own floor where the best point is
  // the start (no limit on the step where that floor's slope turns back); false where the
  // search gives way instead: where the first trial stopped far above the valley, from the
  // start itself or on a floor that settled there (the profile rises by far more than a
  // valley's within one step: the start's flat direction was no valley's).
  auto shorter_or_start = [&](double t, double t0, double fall, std::optional<double> stopped, bool settled,
                              bool first) -> Result<bool> {
    reach = 0.5 * std::fabs(t - t0);
    if (first && (settled || !on_floor) && stopped && !(*stopped <= best.f + kNearValley)) return false;
    if (on_floor) return true;
    KR_TRY_ASSIGN(found, floor_of_start());
    if (found && (best.slope > 0.0) != (fall > 0.0)) reach = std::numeric_limits<double>::infinity();
    return found;
  };
  const auto [lo, hi] = bounds[lead];
  // The search begins on the start's own floor: off the floor, the start's reduced slope may
  // point away from where the floor falls (a first trial along it then finds nothing it
  // takes, at the cost of a dozen cuts), and a slope read on a floor is one the search can
  // go by. Where that floor is not found the first trial goes from the start itself.
  KR_TRY(floor_of_start());
  const double start_floor_t = on_floor ? best.x[lead] : std::numeric_limits<double>::quiet_NaN();
  // Where the other floor, one that a trial found (not the start's own floor, which keeps
  // the bounds that Newton's clamped steps ran into), lies downhill of the best one, with the
  // profile's slope turned back, and on a bound of a parameter that the best floor has free,
  // the profile bends where the floor runs onto that bound, and its lowest point is often
  // the bend itself (the profile falls to it on one side and rises from it on the other).
  // Once: the floor with that parameter held on its bound and the lead free, one Newton
  // solve that lands on the bend. It ends the search where it lies below the best floor and the profile in the held
  // parameter falls outwards there (the bound holds it); else the search goes on.
  bool kink_tried = false;
  bool on_face = false;
  auto floor_on_kink = [&](double dt, double span) -> Result<std::optional<Floor>> {
    if (kink_tried || !on_floor || !other || other->t == start_floor_t || span == 0.0 ||
        !(span * dt > 0.0) || (other->slope > 0.0) == (best.slope > 0.0)) {
      return std::optional<Floor>{};
    }
    std::size_t at = n;
    double to = 0.0;
    for (std::size_t i = 0; i < n && at == n; ++i) {
      if (i == lead || held_at(best.x[i], best.g[i], bounds[i], 1e-12 * scales[i])) continue;
      const auto [blo, bhi] = bounds[i];
      const double tol = 1e-12 * scales[i];
      if (other->x[i] <= blo + tol) {
        at = i;
        to = blo;
      } else if (other->x[i] >= bhi - tol) {
        at = i;
        to = bhi;
      }
    }
    if (at == n) return std::optional<Floor>{};
    kink_tried = true;
    // The floor's start: where the best floor's tangent meets the bound, within the other
    // floor's reach, bent as the floor bends between the two.
    double d = best.tangent[at] != 0.0 ? (to - best.x[at]) / best.tangent[at] : span;
    if (!(d * span > 0.0) || !(std::fabs(d) <= std::fabs(span))) d = span;
    std::vector<double> y(best.x);
    for (std::size_t i = 0; i < n; ++i) {
      const double bend = (other->x[i] - best.x[i] - best.tangent[i] * span) / (span * span);
      y[i] += (best.tangent[i] + bend * d) * d;
    }
    search.hold(at);
    auto kink = search.floor(std::move(y), to, best.h, best.f + kOffValley, kProfileFloorSteps, true);
    search.hold(lead);
    KR_TRY(kink);
    if (!*kink || !(*kink)->settled || !((*kink)->f < best.f - 1e-15 * std::fabs(best.f))) {
      return std::optional<Floor>{};
    }
    // The profile's slope in the held parameter, at the floor on its bound.
    const bool outwards = to == bounds[at].second ? (*kink)->slope < 0.0 : (*kink)->slope > 0.0;
    if (!outwards) return std::optional<Floor>{};
    return std::move(*kink);
  };
  for (std::uint64_t trial = 1; trial < settings.max_trials; ++trial) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    const double t0 = best.x[lead];
    const double fall = best.slope;
    if (!(fall != 0.0)) break;
    const double sign = fall > 0.0 ? -1.0 : 1.0;  // downhill in t
    // Newton's step on the profile where it curves up (its curvature the secant of the
    // slopes of two floors where there are two, else the Schur complement), else unbounded;
    // for a parameter bounded below by zero, with two floors, the secant in log t where
    // the profile curves up there.
    const double curvature =
        other && other->t != t0 ? (other->slope - best.slope) / (other->t - t0) : best.curvature;
    double newton = curvature > 0.0 ? std::fabs(fall) / curvature : std::numeric_limits<double>::infinity();
    if (const std::optional<double> log_step = log_secant_step(lo, t0, best.slope, other ? other->t : 0.0,
                                                               other ? other->slope : 0.0)) {
      newton = *log_step;
    }
    // A far end that lies uphill of the best floor's slope brackets nothing: the search
    // goes on beyond the best floor.
    if (far && sign * ((*far)[0] - t0) < 0.0) far.reset();
    if (!far) widths = {kUnbracketed, kUnbracketed};
    double t = 0.0;
    if (far) {
      // Inside the bracket: Newton's step in the log of a yield near zero where that applies
      // and lands there (log_yield_step), else Newton's step where it lands there, else the
      // cubic through both ends, else the middle; not too near either end, so the bracket
      // shrinks. Where it shrank by less than a third in the last two trials (a profile that
      // bends where a parameter of the floor meets its bound, which neither model follows),
      // the middle.
      const double width = (*far)[0] - t0;
      const bool slow = std::fabs(width) > kBracketShrink * widths[1];
      widths = {std::fabs(width), widths[0]};
      const std::optional<double> cubic = cubic_minimiser(t0, best.f, best.slope, (*far)[0], (*far)[1], (*far)[2]);
      const std::optional<double> in_log = log_yield_step(best, bounds, sign, width);
      if (in_log && sign * width > 0.0 && *in_log < 0.95 * std::fabs(width)) {
        t = t0 + sign * *in_log;
      } else if (slow) {
        t = t0 + 0.5 * width;
      } else if (sign * width > 0.0 && newton < std::fabs(width)) {
        t = t0 + sign * newton;
      } else {
        t = cubic ? *cubic : t0 + 0.5 * width;
      }
      t = std::fmin(std::fmax(t, std::fmin(t0 + 0.05 * width, t0 + 0.95 * width)),
                    std::fmax(t0 + 0.05 * width, t0 + 0.95 * width));
      t = t0 + std::copysign(std::fmin(std::fabs(t - t0), reach), t - t0);
    } else {
      double step = newton;
      if (last_step > 0.0) step = std::fmin(step, 4.0 * last_step);
      // Within half the way to the bound, and within half of t's own size (a yield, whose
      // floor at half or one and a half times its value is as far as a tangent carries)
      // or eight units of its scale, whichever is larger.
      const double room = sign > 0.0 ? hi - t0 : t0 - lo;
      step = std::fmin(step, 0.5 * std::fmin(room, std::fmax(std::fabs(t0), 8.0 * lead_unit)));
      // And within half the way to where a yield that falls along the best floor's tangent
      // would reach zero: where the lead is the yield that rises, the floors beyond have
      // its partner below zero, and none settles there.
      for (std::size_t j = 0; j < n; ++j) {
        if (j == lead || !(bounds[j].first >= 0.0) || !(sign * best.tangent[j] < 0.0)) continue;
        step = std::fmin(step, 0.5 * (best.x[j] - bounds[j].first) / std::fabs(best.tangent[j]));
      }
      if (!std::isfinite(step)) step = 4.0 * std::fmax(last_step, lead_unit);
      step = std::fmin(step, reach);
      t = t0 + sign * step;
      last_step = step;
    }
    // The fall that this trial can still win, by the slope at the best floor: below the
    // target it is not worth a floor.
    if (!(std::fabs((t - t0) * fall) > 0.1 * settings.tol) || t == t0) break;
    // The start of the floor: along the tangent, bent as the floor bends between the best
    // floor and the other one.
    std::vector<double> start(best.x);
    const double dt = t - t0;
    const double span = other ? other->t - t0 : 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      start[i] += span != 0.0 ? bent_offset(best.tangent[i], other->x[i] - best.x[i], span, dt)
                              : best.tangent[i] * dt;
    }
    KR_TRY_ASSIGN(kink, floor_on_kink(dt, span));
    if (kink) {
      best = std::move(*kink);
      on_face = true;
      break;
    }
    auto next = search.floor(std::move(start), t, best.h, best.f + kOffValley, kProfileFloorSteps, on_floor,
                             far ? 0.0 : kTrialFloorShare * last_gain);
    KR_TRY(next);
    if (!*next || !(*next)->settled) {
      // No floor found there (the step ran into a region the tangent does not reach, or a
      // bound): the next trial goes half as far. Where the first trial stopped far above the
      // valley (the start's flat direction was no valley's) the search gives way to Newton at
      // once, having spent a few Hessians, where shorter trials would each take a floor of six
      // or more; where it went from the start itself (off the floor, its reduced slope may
      // point away from where the floor falls), the search goes on from the start's own floor.
      if (search.hessians >= settings.max_hessians) break;
      KR_TRY_ASSIGN(settled, shorter_or_start(t, t0, fall, *next ? std::optional<double>((*next)->f) : std::nullopt,
                                                     false, trial == 1));
      if (!settled) return give_way();
      continue;
    }
    Floor& fl = **next;
    if (!(fl.f > best.f + kOffValley)) reach = std::numeric_limits<double>::infinity();
    if (fl.f > best.f + kOffValley) {
      // Far above the best floor: not the valley's floor (the tangent led into another
      // basin of the other parameters); the next trial goes half as far, and after the
      // first trial the search goes on from the start's own floor, or gives way, as above.
      KR_TRY_ASSIGN(settled, shorter_or_start(t, t0, fall, fl.f, true, trial == 1));
      if (!settled) return give_way();
      continue;
    }
    const double rounding = 1e-15 * std::fabs(best.f);
    if (fl.f < best.f - rounding || !on_floor) {
      // Lower (or the first floor, which replaces the start): a slope that turns back
      // brackets the minimum between it and the old best, where that was a floor (the
      // start's value lies above the floor, and brackets nothing).
      if (on_floor) {
        last_gain = best.f - fl.f;
        if ((fl.slope > 0.0) != (best.slope > 0.0)) far = std::array<double, 3>{t0, best.f, best.slope};
        other = Other{t0, std::move(best.x), best.slope};
      }
      best = std::move(fl);
      on_floor = true;
      higher = 0;
    } else {
      far = std::array<double, 3>{t, fl.f, fl.slope};
      other = Other{t, std::move(fl.x), fl.slope};
      // Two floors in a row above the best one, downhill of it by its slope: at this
      // flatness that slope's sign is within the floors' precision, and Newton from the best
      // floor finishes the search.
      if (++higher >= 2) break;
    }
  }
  if (!(best.f < from.nll)) return on_floor ? std::optional<OptimizationResult>{} : give_way();
  OptimizationResult out = work;
  out.parameters = std::move(best.x);
  out.nll = best.f;
  out.final_gradient = std::move(best.g);
  out.initial_nll = from.nll;
  out.converged = false;
  out.message = "walked along a flat valley";
  if (end != nullptr) *end = ProfileEnd{out.final_gradient.value(), std::move(best.h), false, on_face};
  return std::optional<OptimizationResult>{std::move(out)};
}

}  // namespace

Result<std::optional<OptimizationResult>> walk_valley_profile(const ObjectiveFunction& objective,
                                                              const OptimizationResult& from,
                                                              std::span<const Bound> bounds,
                                                              std::span<const double> scales,
                                                              const ValleyProfileSettings& settings,
                                                              ProfileEnd* end) {
  OptimizationResult work;  // the counters of every floor
  auto found = search_valley_profile(objective, from, bounds, scales, settings, end, work);
  if (end != nullptr && found) {
    end->n_iter = work.n_iter;
    end->n_fev = work.n_fev;
    end->n_gev = work.n_gev;
  }
  return found;
}

}  // namespace kr::optimize
