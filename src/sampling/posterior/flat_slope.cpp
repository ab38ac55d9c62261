#include "sampling/posterior/flat_slope.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/try.hpp"
#include "inference/mle/diagnostics.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::sampling::posterior {

namespace {

using kr::optimize::ObjectiveFunction;

// A posterior can be nearly flat along a direction in which the data put no finite bound on
// the likelihood (a rare category whose observations all fall on one side): the
// likelihood's slope there falls off exponentially, and only a wide prior stops it. The
// gradient test then ends the minimiser far short of the mode: a logistic slope under a
// normal prior of width 1e12 stops at -27.5 with a gradient of 1e-11, its mode lying at
// -53.5. Such an end point shows itself by its Newton step: long (a good part of one unit
// of the parameter), with a slope along it that falls less than tenfold over the step's
// full length, where near a mode it falls to nothing. The step is then followed: doubled
// while the slope along it descends, and the slope's change of sign bisected. The gradient
// resolves that slope far beyond the point where the value goes flat within its rounding.
// Where the slope vanishes without changing sign (the likelihood's terms and the prior's
// pull both underflow), the mode lies beyond what doubles resolve: not converged.
constexpr double kSlopeStep = 1e-3;     // Newton step, relative to max(|x|, 1), below which x stands
constexpr double kSlopeFall = 0.1;      // the slope along a step near a mode falls at least this much
constexpr double kSlopeJump = 1e-2;     // largest jump of the slope across a mode's bracket, per pull
constexpr double kSlopeFlatJump = 1e-12; // the same without a prior's pull, per the slope at the first step
constexpr int kSlopeRounds = 12;        // Hessians, each with at most one step taken
constexpr int kSlopeDoublings = 1100;   // enough to leave the doubles from any finite start
constexpr int kSlopeBisections = 200;   // ends earlier where the bracket no longer shrinks

double dot(std::span<const double> a, std::span<const double> b) {
  double total = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) total += a[i] * b[i];
  return total;
}

double largest_abs(std::span<const double> v) {
  double m = 0.0;
  for (const double e : v) m = std::fmax(m, std::abs(e));
  return m;
}

// The Newton step -H_FF^-1 g_F over the parameters strictly inside their bounds (zero on
// the others); none where H_FF is not positive definite or the step is not finite.
std::optional<std::vector<double>> newton_step(const DenseMatrix& h, std::span<const double> g,
                                               std::span<const double> x, const Bounds& bounds) {
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] > bounds[i].first && x[i] < bounds[i].second) free.push_back(i);
  }
  const auto k = static_cast<Eigen::Index>(free.size());
  if (k == 0) return std::nullopt;
  Eigen::MatrixXd hf(k, k);
  Eigen::VectorXd gf(k);
  for (Eigen::Index r = 0; r < k; ++r) {
    gf(r) = g[free[r]];
    for (Eigen::Index c = 0; c < k; ++c) hf(r, c) = h(free[r], free[c]);
  }
  const Eigen::LLT<Eigen::MatrixXd> llt(hf);
  if (llt.info() != Eigen::Success) return std::nullopt;
  const Eigen::VectorXd step = llt.solve(-gf);
  std::vector<double> d(x.size(), 0.0);
  for (Eigen::Index r = 0; r < k; ++r) {
    if (!std::isfinite(step(r))) return std::nullopt;
    d[free[r]] = step(r);
  }
  return d;
}

// Where the Hessian has no Cholesky factor: the parameters off their bounds and off their
// normal prior's centre along which it shows no curvature at all. A normal prior curves
// the objective by 1 / w^2 along its parameter whatever the likelihood does; where even
// that is lost in the rounding of the gradient's differences, the objective is flat
// there in the doubles, and its mode, where the prior's pull balances the likelihood's
// slope, is not resolved. The direction of those parameters (1 on each), or none.
std::vector<double> uncurved_under_prior(const DenseMatrix& h, std::span<const double> x,
                                         const std::vector<Prior>& priors, const Bounds& bounds) {
  std::vector<double> r(x.size(), 0.0);
  bool any = false;
  for (std::size_t i = 0; i < x.size() && i < priors.size(); ++i) {
    const Prior& p = priors[i];
    if (!p.is_normal() || !(p.width > 0.0 && std::isfinite(p.width)) || x[i] == p.center) continue;
    if (!(x[i] > bounds[i].first && x[i] < bounds[i].second) || h(i, i) > 0.0) continue;
    r[i] = 1.0;
    any = true;
  }
  return any ? r : std::vector<double>();
}

// The slope along d of the normal priors' part of the objective at x.
double prior_slope(const std::vector<Prior>& priors, std::span<const double> x, std::span<const double> d) {
  double total = 0.0;
  const std::size_t n = std::min({priors.size(), x.size(), d.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const Prior& p = priors[i];
    if (!p.is_normal() || !(p.width > 0.0 && std::isfinite(p.width)) || d[i] == 0.0) continue;
    total += (x[i] - p.center) / (p.width * p.width) * d[i];
  }
  return total;
}

// The largest t at which x + t d still lies in the box.
double ray_limit(std::span<const double> x, std::span<const double> d, const Bounds& bounds) {
  double t = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (d[i] > 0.0) t = std::fmin(t, (bounds[i].second - x[i]) / d[i]);
    if (d[i] < 0.0) t = std::fmin(t, (bounds[i].first - x[i]) / d[i]);
  }
  return t;
}

std::vector<double> ray_point(std::span<const double> x, std::span<const double> d, double t, const Bounds& bounds) {
  std::vector<double> p(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    p[i] = d[i] == 0.0 ? x[i] : std::fmin(std::fmax(x[i] + t * d[i], bounds[i].first), bounds[i].second);
  }
  return p;
}

// The slope of the objective along d at x + t d: none where the point is not finite or the
// gradient fails there for any reason but a cancel.
Result<std::optional<double>> slope_at(const ObjectiveFunction& objective, std::span<const double> x,
                                       std::span<const double> d, double t, const Bounds& bounds) {
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  const std::vector<double> p = ray_point(x, d, t, bounds);
  for (const double v : p) {
    if (!std::isfinite(v)) return std::optional<double>();
  }
  auto g = objective.gradient(p);
  if (!g) {
    if (kr::platform::cancel::is_cancelled_error(g.error())) return fail(std::move(g.error()));
    return std::optional<double>();
  }
  const double s = dot(*g, d);
  if (!std::isfinite(s)) return std::optional<double>();
  return std::optional<double>(s);
}

}  // namespace

Result<DenseMatrix> map_hessian(const ObjectiveFunction& objective, std::span<const double> x) {
  return kr::inference::mle::finite_difference_hessian(
      [&objective](std::span<const double> p) { return objective.gradient(p); }, x);
}

// Follows the Newton steps of an end point that lies on such a slope, as described above.
// A point the test does not single out is returned unchanged with the Hessian taken there.
Result<SlopeFollow> follow_flat_slope(const ObjectiveFunction& objective, const std::vector<Prior>& priors,
                                      std::vector<double> x, const Bounds& bounds) {
  SlopeFollow out;
  int round = 0;
  for (; round < kSlopeRounds; ++round) {
    if (round > 0 && kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    out.hessian = map_hessian(objective, x);
    if (!out.hessian) break;
    auto g = objective.gradient(x);
    if (!g) break;
    const auto step = newton_step(*out.hessian, *g, x, bounds);
    if (!step) {
      std::vector<double> flat = uncurved_under_prior(*out.hessian, x, priors, bounds);
      if (!flat.empty()) {
        out.end = SlopeEnd::NoMode;
        out.direction = std::move(flat);
      }
      break;
    }
    const std::vector<double>& d = *step;
    double reach = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      reach = std::fmax(reach, std::abs(d[i]) / std::fmax(std::abs(x[i]), 1.0));
    }
    const double slope0 = dot(*g, d);
    if (!(slope0 < 0.0)) break;
    if (reach < kSlopeStep) {
      // A short step ends the follow; one that left the slope takes the Newton steps of
      // the well-determined parameters, which the minimiser left within its gradient test.
      if (!out.moved || !(ray_limit(x, d, bounds) >= 1.0)) break;
      std::vector<double> next = ray_point(x, d, 1.0, bounds);
      auto g_next = objective.gradient(next);
      if (!g_next) break;
      if (!(largest_abs(*g_next) < largest_abs(*g))) break;
      x = std::move(next);
      continue;
    }
    const double limit = ray_limit(x, d, bounds);
    if (!(limit > 1.0)) break;
    auto slope1 = slope_at(objective, x, d, 1.0, bounds);
    KR_TRY(slope1);
    if (!*slope1) break;
    // A slope that turns within the step and rises there past its fall at the start has a
    // curvature along the step far above the one at its start (an exponential's; on a
    // quadratic the slope at the full step is nothing): the end point overshot the slope
    // (a minimiser that ran far out along it), and the mode lies inside the step.
    const bool overshot = **slope1 > -slope0;
    if (!overshot && !(**slope1 < kSlopeFall * slope0)) break;

    // The slope: the step's long components only. The short corrections of the
    // well-determined parameters, carried far out along it, would overshoot their minimum
    // and outweigh the slope's own fall with their rise.
    std::vector<double> r = d;
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (std::abs(r[i]) < kSlopeStep * std::fmax(std::abs(x[i]), 1.0)) r[i] = 0.0;
    }
    const double r_limit = ray_limit(x, r, bounds);
    if (!(dot(*g, r) < 0.0)) break;
    double lo = 0.0;
    double hi = std::numeric_limits<double>::quiet_NaN();
    bool flat = false;
    for (int k = 0; k < kSlopeDoublings; ++k) {
      const double t = std::fmin(lo == 0.0 ? 1.0 : 2.0 * lo, r_limit);
      auto s = slope_at(objective, x, r, t, bounds);
      KR_TRY(s);
      if (!*s) break;
      if (**s > 0.0) {
        hi = t;
        break;
      }
      if (**s == 0.0) {
        flat = true;
        break;
      }
      lo = t;
      if (t == r_limit) break;
    }
    if (flat) {
      out.end = SlopeEnd::NoMode;
      out.direction = std::move(r);
      break;
    }
    if (std::isnan(hi)) {
      if (lo == r_limit) {
        // The slope runs into a bound: the lowest point in the box lies on it.
        x = ray_point(x, r, lo, bounds);
        out.moved = true;
        continue;
      }
      out.end = SlopeEnd::NoMode;
      out.direction = std::move(r);
      break;
    }
    auto s_lo = slope_at(objective, x, r, lo, bounds);
    KR_TRY(s_lo);
    auto s_hi = slope_at(objective, x, r, hi, bounds);
    KR_TRY(s_hi);
    if (!*s_lo || !*s_hi) {
      out.end = SlopeEnd::NoMode;
      out.direction = std::move(r);
      break;
    }
    double slope_lo = **s_lo;
    double slope_hi = **s_hi;
    for (int k = 0; k < kSlopeBisections && slope_lo < 0.0 && slope_hi > 0.0; ++k) {
      const double mid = 0.5 * (lo + hi);
      if (!(mid > lo && mid < hi)) break;
      auto s = slope_at(objective, x, r, mid, bounds);
      KR_TRY(s);
      if (!*s) break;
      if (**s < 0.0) {
        lo = mid;
        slope_lo = **s;
      } else {
        hi = mid;
        slope_hi = **s;
      }
    }
    // A mode is where the prior's pull balances the likelihood's fall: the slope passes
    // through zero there, and across the last bracket it changes by far less than that
    // pull. A jump as large as the pull, or larger, is the rounding of the model's gradient
    // (a difference of probabilities near one, a weighted mean of centred covariates): the
    // slope there is below what the gradient resolves, and so is the mode.
    const double pull = std::abs(prior_slope(priors, ray_point(x, r, hi, bounds), r));
    const double jump = std::abs(slope_hi - slope_lo);
    const double reference = overshot ? std::abs(slope0) : std::abs(**slope1);
    if (!(jump <= kSlopeJump * pull || jump <= kSlopeFlatJump * reference)) {
      out.end = SlopeEnd::NoMode;
      out.direction = std::move(r);
      break;
    }
    x = ray_point(x, r, lo, bounds);
    out.moved = true;
  }
  if (round == kSlopeRounds) {
    out.end = SlopeEnd::Unsettled;
    out.hessian = map_hessian(objective, x);
  }
  out.x = std::move(x);
  return out;
}

std::string no_mode_text(std::span<const double> r, std::span<const std::string> names) {
  double largest = 0.0;
  for (const double v : r) largest = std::fmax(largest, std::abs(v));
  std::string text;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (!(std::abs(r[i]) >= 0.1 * largest)) continue;
    if (!text.empty()) text += ", ";
    text += i < names.size() ? names[i] : "parameter " + std::to_string(i);
  }
  return "no mode within double precision along " + text +
         ": the likelihood has no finite maximum along it and the prior alone sets the mode, farther out than the "
         "gradient resolves; not converged";
}

Result<kr::FitResult> follow_map_fit(kr::FitResult&& fit, const ObjectiveFunction& objective,
                                     const std::vector<Prior>& priors, const Bounds& bounds,
                                     std::span<const std::string> names,
                                     const std::function<Result<DenseMatrix>(std::span<const double>)>& hessian_at,
                                     const std::function<std::vector<bool>(std::span<const double>)>& on_guard_at) {
  if (!fit.converged) return std::move(fit);
  // The estimator's covariance is the inverse of its Hessian at the end point: where its
  // Newton step is short the end stands, and no Hessian of the follow's own is taken (one
  // by differences of gradients costs n + 1 of them: 7 s beside a 1 s fit at 5000
  // parameters). A flat slope makes that covariance, and so the step, large.
  const std::size_t n = fit.parameters.size();
  if (fit.covariance && fit.covariance->size() == n * n) {
    auto g = objective.gradient(fit.parameters);
    KR_TRY(g);
    const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> c(
        fit.covariance->data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    const Eigen::VectorXd d = -(c * Eigen::Map<const Eigen::VectorXd>(g->data(), static_cast<Eigen::Index>(n)));
    double reach = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double r = std::abs(d[static_cast<Eigen::Index>(i)]) / std::fmax(std::abs(fit.parameters[i]), 1.0);
      reach = std::isnan(r) ? std::numeric_limits<double>::infinity() : std::fmax(reach, r);
    }
    if (reach < kSlopeStep) return std::move(fit);
  }
  auto follow = follow_flat_slope(objective, priors, fit.parameters, bounds);
  KR_TRY(follow);
  if (!follow->moved && follow->end == SlopeEnd::Settled) return std::move(fit);

  kr::optimize::OptimizationResult opt;
  opt.parameters = std::move(follow->x);
  auto value = objective.eval(opt.parameters);
  KR_TRY(value);
  opt.nll = *value;
  opt.n_iter = fit.n_iter;
  opt.n_fev = fit.n_fev;
  opt.n_gev = fit.n_gev;
  opt.initial_nll = fit.initial_nll;
  opt.converged = follow->end == SlopeEnd::Settled;
  opt.message = fit.termination_reason;
  if (follow->end == SlopeEnd::NoMode) {
    opt.message = no_mode_text(follow->direction, names);
  } else if (follow->end == SlopeEnd::Unsettled) {
    opt.message = "the follow of a nearly flat slope did not settle; not converged";
  }
  auto hessian = hessian_at(opt.parameters);
  KR_TRY(hessian);
  auto gradient = objective.gradient(opt.parameters);
  KR_TRY(gradient);
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < opt.parameters.size(); ++i) {
    if (opt.parameters[i] > bounds[i].first && opt.parameters[i] < bounds[i].second) free.push_back(i);
  }
  opt.edm = kr::inference::mle::edm_on(*hessian, *gradient, free);
  opt.final_gradient = std::move(*gradient);
  const std::vector<bool> on_guard = on_guard_at(opt.parameters);
  std::string held;
  for (std::size_t i = 0; i < on_guard.size(); ++i) {
    if (!on_guard[i]) continue;
    held += (held.empty() ? "" : ", ") + (i < names.size() ? names[i] : "parameter " + std::to_string(i)) + " at " +
            kr::platform::plain_float(opt.parameters[i]);
  }
  if (!held.empty() && opt.converged) {
    opt.converged = false;
    opt.message = "no finite maximum inside the guard bounds: " + held;
  }
  return kr::inference::mle::complete_fit(std::move(opt), bounds, *hessian, names, true, on_guard);
}
}  // namespace kr::sampling::posterior
