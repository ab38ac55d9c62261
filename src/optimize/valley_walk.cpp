#include "optimize/valley_walk.hpp"

#include <algorithm>
#include <limits>
#include <cmath>
#include <utility>
#include <vector>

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

// The direction of the valley at a point: x moves by `length` times `step` for a trial of
// that length; `lead` is the parameter held while the trial is taken to the floor.
struct Direction {
  std::vector<double> step;
  std::size_t lead = 0;
  double newton_length = 0.0;  // the length of the Newton step along it (infinite for lambda <= 0)
  double slope = 0.0;          // |g . v| in the scaled coordinates: the fall per unit of length
};

// The valley's direction at x (gradient g), downhill, when the Newton step along the
// flattest direction of the scaled Hessian is longer than one unit; none otherwise.
Result<std::optional<Direction>> flat_direction(const ObjectiveFunction& objective, std::span<const double> x,
                                                std::span<const double> g, std::span<const Bound> bounds,
                                                std::span<const double> scales, std::uint64_t& n_gev) {
  const std::size_t n = x.size();
  std::vector<double> h;
  if (auto exact = objective.exact_hessian(x)) {
    h = std::move(*exact);
  } else {
    auto fd = forward_difference_hessian(objective, x, g, bounds);
    n_gev += n;
    KR_TRY(fd);
    h = std::move(*fd);
  }
  if (h.size() != n * n) return std::optional<Direction>{};
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [lo, hi] = bounds[i];
    const double tol = 1e-12 * scales[i];
    const bool held = lo == hi || (x[i] <= lo + tol && g[i] > 0.0) || (x[i] >= hi - tol && g[i] < 0.0);
    if (!held) free.push_back(i);
  }
  const auto m = static_cast<Eigen::Index>(free.size());
  if (m == 0) return std::optional<Direction>{};
  Eigen::VectorXd unit(m);
  for (Eigen::Index c = 0; c < m; ++c) {
    const double d = h[free[c] * n + free[c]];
    if (!(d > 0.0) || !std::isfinite(d)) return std::optional<Direction>{};
    unit(c) = 1.0 / std::sqrt(d);
  }
  Eigen::MatrixXd a(m, m);
  for (Eigen::Index c = 0; c < m; ++c)
    for (Eigen::Index r = 0; r < m; ++r) a(r, c) = h[free[c] * n + free[r]] * unit(r) * unit(c);
  if (!a.allFinite()) return std::optional<Direction>{};
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(a);
  if (eig.info() != Eigen::Success) return std::optional<Direction>{};
  const double lambda = eig.eigenvalues()(0);
  const Eigen::VectorXd v = eig.eigenvectors().col(0);
  double slope = 0.0;  // g . v in the scaled coordinates
  for (Eigen::Index c = 0; c < m; ++c) slope += g[free[c]] * unit(c) * v(c);
  if (!std::isfinite(slope) || !(lambda <= 0.0 || std::fabs(slope) > lambda)) return std::optional<Direction>{};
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
  return std::optional<Direction>{std::move(out)};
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
  if (n == 0 || n > kMaxDim || bounds.size() != n || scales.size() != n || !std::isfinite(from.nll)) {
    return std::optional<OptimizationResult>{};
  }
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

}  // namespace kr::optimize
