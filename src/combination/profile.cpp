/*
 * Finds where the profile of an objective, minimised over every parameter but mu, has risen from
 * its minimum to a target value on either side of the best fit. A search walks outward from the
 * best fit until a fit reaches the target, then hands the last point below and the first at or
 * above it to a refinement that narrows the bracket. Every probe is a full minimisation with mu
 * pinned, started from the parameters of neighbouring probes. Parameter 0 of each vector and box
 * must be mu.
 */
#include "combination/profile.hpp"

#include <cmath>

#include "combination/fixed_variance.hpp"
#include "combination/fork_join.hpp"
#include "core/try.hpp"
#include "platform/cancel.hpp"

namespace kr::combination {

namespace {

// One finished fixed-mu fit: x is the minimising vector at that mu and is kept because it seeds
// the next fits nearby.
struct ProfilePoint {
  double mu = 0.0;
  double value = 0.0;
  std::vector<double> x;
};

// A NaN mu comes out as lo, since fmax and fmin return their other argument when one is NaN.
double clamp_mu(double mu, double lo, double hi) { return std::fmin(hi, std::fmax(lo, mu)); }

// Cancellation is polled before each fit, so a long search stops between minimisations and reports
// it as an ordinary error.
Result<ProfilePoint> profile_point(const optimize::ObjectiveFunction& objective, const optimize::Bounds& bounds,
                                   std::vector<double> seed, double mu, const optimize::LbfgsbOptimizer& settings) {
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  auto opt = profile_at_mu_with_optimizer(objective, bounds, std::move(seed), mu, settings);
  if (!opt) return fail(std::move(opt.error()));
  return ProfilePoint{mu, opt->nll, std::move(opt->parameters)};
}

// The false-position step on sqrt(f - f_hat) between the inner point g and the outer u.
double next_trial(const ProfilePoint& g, const ProfilePoint& u, double f_hat, double delta) {
  // A bracket with no usable width gives no slope to divide by, so the inner end itself is
  // returned.
  const double w = std::abs(u.mu - g.mu);
  if (!std::isfinite(w) || w < 1e-12) return g.mu;
  const double a = std::sqrt(std::fmax(g.value - f_hat, 0.0));
  const double b = std::sqrt(std::fmax(u.value - f_hat, 0.0));
  // Equal heights at both ends would make the division below blow up; bisect instead.
  if (!std::isfinite(std::abs(b - a)) || std::abs(b - a) < 1e-12) return (g.mu + u.mu) / 2.0;
  // The square root turns a parabola into a straight line: with f_hat 0, g at (0, 0), u at (3,
  // 4.5) and delta 0.5, t is 0.707/2.121 = 1/3 and mu is 1, the exact crossing of mu^2/2. Keeping
  // t within [0.05, 0.95] makes every trial cut at least 5% off the bracket, whichever end it
  // replaces.
  const double t = std::fmin(std::fmax((std::sqrt(delta) - a) / (b - a), 0.05), 0.95);
  const double mu = g.mu + (u.mu - g.mu) * t;
  return std::isfinite(mu) ? mu : (g.mu + u.mu) / 2.0;
}

// Refinement of a bracket (inner below the target, outer at or above it).
Result<ProfileBoundResult> refine(const optimize::ObjectiveFunction& objective, const optimize::Bounds& bounds,
                                  const optimize::LbfgsbOptimizer& settings, ProfilePoint inner, ProfilePoint outer,
                                  double f_hat, double target, double scale, double eps_max, std::size_t fits) {
  const double delta = std::fmax(target - f_hat, 0.0);
  for (int i = 0; i < 80; ++i) {
    const double w = std::abs(outer.mu - inner.mu);
    const double mu_star = next_trial(inner, outer, f_hat, delta);
    auto seed = interpolate_profile_seed(inner.x, outer.x, mu_star, inner.mu, outer.mu, scale, eps_max);
    auto p = profile_point(objective, bounds, std::move(seed), mu_star, settings);
    if (!p) return fail(std::move(p.error()));
    ++fits;
    // w is the width before this trial, so a bracket already narrower than 1e-6 still gets one
    // last fit, and its mu is the answer.
    if (w < 1e-6 || std::abs(p->value - target) < 1e-7) return ProfileBoundResult{mu_star, fits};
    if (p->value < target) {
      inner = std::move(*p);
    } else {
      outer = std::move(*p);
    }
  }
  // Out of iterations: the crossing is taken as the middle of what remains of the bracket.
  return ProfileBoundResult{(inner.mu + outer.mu) / 2.0, fits};
}

}  // namespace

Result<optimize::OptimizationResult> profile_at_mu_with_optimizer(const optimize::ObjectiveFunction& objective,
                                                                  const optimize::Bounds& bounds,
                                                                  std::vector<double> seed, double mu,
                                                                  const optimize::LbfgsbOptimizer& settings) {
  // Equal lower and upper bounds hold mu fixed while the minimiser keeps its usual parameter
  // vector; the seed must carry the same mu to start inside that box.
  optimize::Bounds held = bounds;
  if (!held.empty()) held[0] = {mu, mu};
  if (!seed.empty()) seed[0] = mu;
  return run_minimizer(settings, objective, seed, held);
}

std::vector<double> interpolate_profile_seed(const std::vector<double>& inner, const std::vector<double>& outer,
                                             double mu_star, double g, double u, double scale, double eps_max) {
  const double h = std::abs(u - g);
  // Vectors of different lengths cannot be blended, and a zero width would divide by zero in t.
  if (h < 1e-12 || inner.size() != outer.size()) return inner;
  const double t = (mu_star - g) / (u - g);
  if (!std::isfinite(t)) return inner;
  // A trial within a tenth of either end, or beyond it, takes that end's vector unblended.
  if (std::abs(u - mu_star) > h || t <= 0.1) return inner;
  if (std::abs(mu_star - g) > h) return inner;
  if (t >= 0.9) return outer;
  // The widest bracket over which a linear blend is used, shrinking as the size uncertainty grows:
  // 3 scales at eps_max 0, 2.6 at 0.4 and 2 from 1 upwards. Beyond it the nearer end is the seed,
  // the inner one on a tie.
  const double reach = std::fmax(scale, 0.001) * std::fmax(3.0 - std::fmin(1.0, std::fmax(eps_max, 0.0)), 1.5);
  if (h > reach) return std::abs(u - mu_star) >= std::abs(mu_star - g) ? inner : outer;
  std::vector<double> out(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) out[i] = inner[i] + t * (outer[i] - inner[i]);
  return out;
}

Result<double> find_profile_bound(const optimize::ObjectiveFunction& objective, const optimize::Bounds& bounds,
                                  const optimize::LbfgsbOptimizer& settings, const std::vector<double>& x_hat,
                                  double mu_hat, double f_hat, int direction, double scale, double target,
                                  double eps_max) {
  const auto [lo, hi] = bounds.at(0);
  const double d = direction < 0 ? -1.0 : 1.0;
  const double delta = std::fmax(target - f_hat, 0.0);
  scale = std::fmax(scale, 0.001);
  // For a parabola of width scale the crossing lies at scale * sqrt(2 delta), so the first probe
  // aims half as far again: with delta 0.5 it is 1.5 scales out.
  double step = std::fmax(1.5 * scale * std::sqrt(2.0 * delta), scale);
  ProfilePoint inner{mu_hat, f_hat, x_hat};
  double mu_try = mu_hat;
  for (int i = 0; i < 40; ++i) {
    // The offset is counted from mu_hat, not from the last point, so the probes sit at 1, 2, 4...
    // times the first step.
    mu_try = clamp_mu(mu_hat + d * step, lo, hi);
    auto p = profile_point(objective, bounds, inner.x, mu_try, settings);
    if (!p) return fail(std::move(p.error()));
    if (p->value >= target || std::abs(mu_try - inner.mu) < 1e-12) {
      // Clamping has left the probe on the point already held, so the box edge is the end of the
      // interval.
      if (mu_try == inner.mu) return mu_try;
      auto r = refine(objective, bounds, settings, std::move(inner), std::move(*p), f_hat, target, scale, eps_max, 0);
      if (!r) return fail(std::move(r.error()));
      return r->bound;
    }
    inner = std::move(*p);
    step *= 2.0;
  }
  return mu_try;
}

Result<std::pair<double, double>> profile_ci_mu(const optimize::ObjectiveFunction& objective,
                                                const optimize::Bounds& bounds, const std::vector<double>& x_hat,
                                                double sigma, double f_hat, double q, double eps_max) {
  const double scale = std::fmax(sigma, 0.001);
  // q is on the chi-square scale, twice the rise in the objective: q = 3.84 asks for a rise of
  // 1.92.
  const double target = f_hat + 0.5 * q;
  const auto settings = best_fit_settings();
  const double mu_hat = x_hat.at(0);
  // Both searches share the objective and the locals by reference, so evaluating the objective
  // must tolerate two callers at once.
  return both_or_first_error(fork_join_pair<double>(
      [&] { return find_profile_bound(objective, bounds, settings, x_hat, mu_hat, f_hat, -1, scale, target, eps_max); },
      [&] { return find_profile_bound(objective, bounds, settings, x_hat, mu_hat, f_hat, +1, scale, target, eps_max); }));
}

Result<ProfileBoundResult> find_profile_bound_paper(const optimize::ObjectiveFunction& objective,
                                                    const optimize::Bounds& bounds,
                                                    const optimize::LbfgsbOptimizer& bracketing,
                                                    const optimize::LbfgsbOptimizer& refinement, double mu_hat,
                                                    double f_hat, int direction, double scale, double target,
                                                    const std::vector<double>& start,
                                                    const std::optional<GuidePoint>& guide, double eps_max) {
  const auto [lo, hi] = bounds.at(0);
  const double d = direction < 0 ? -1.0 : 1.0;
  const double delta = std::fmax(target - f_hat, 0.0);
  scale = std::fmax(scale, 0.001);
  double step = std::fmax(1.5 * scale * std::sqrt(2.0 * delta), scale);
  ProfilePoint inner{mu_hat, f_hat, start};
  std::size_t fits = 0;
  if (guide) {
    const double mu_g = clamp_mu(guide->mu, lo, hi);
    // A guide on the wrong side of mu_hat, or on top of it, is ignored.
    if (d * (mu_g - mu_hat) > 1e-12) {
      auto p = profile_point(objective, bounds, guide->x, mu_g, bracketing);
      if (!p) return fail(std::move(p.error()));
      ++fits;
      if (p->value >= target) {
        return refine(objective, bounds, refinement, std::move(inner), std::move(*p), f_hat, target, scale, eps_max,
                      fits);
      }
      // The guide fell short of the target: it becomes the inner point, and the next step repeats
      // the distance it covered, or one scale if that is larger.
      const double dist = std::abs(mu_g - mu_hat);
      step = std::isnan(dist) ? scale : std::fmax(scale, dist);
      inner = std::move(*p);
    }
  }
  double mu_try = inner.mu;
  for (int i = 0; i < 40; ++i) {
    // Steps here start from the latest inner point, so a first step of 1.5 puts unguided probes at
    // 1.5, 4.5 and 10.5 from mu_hat.
    mu_try = clamp_mu(inner.mu + d * step, lo, hi);
    auto p = profile_point(objective, bounds, inner.x, mu_try, bracketing);
    if (!p) return fail(std::move(p.error()));
    ++fits;
    if (p->value >= target || std::abs(mu_try - inner.mu) < 1e-12) {
      if (mu_try == inner.mu) return ProfileBoundResult{mu_try, fits};
      return refine(objective, bounds, refinement, std::move(inner), std::move(*p), f_hat, target, scale, eps_max,
                    fits);
    }
    inner = std::move(*p);
    step *= 2.0;
  }
  return ProfileBoundResult{mu_try, fits};
}

}  // namespace kr::combination
