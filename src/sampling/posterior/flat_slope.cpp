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
// of the parameter). Several such categories give several such directions, each with its
// own mode: the eigenvectors of the Hessian along which the Newton step is long are each
// followed, the step along one doubled while the slope along it descends and the slope's
// change of sign bisected, and the Hessian is taken again until no long step is left. The
// gradient resolves that slope far beyond the point where the value goes flat within its
// rounding. Where the slope vanishes without changing sign (the likelihood's terms and the
// prior's pull both underflow), the mode lies beyond what doubles resolve: not converged.
constexpr double kSlopeStep = 1e-3;     // Newton step, relative to max(|x|, 1), below which x stands
constexpr double kSlopeJump = 1e-2;     // largest jump of the slope across a mode's bracket, per pull
constexpr double kSlopeFlatJump = 1e-12; // the same without a prior's pull, per the slope at the first step
constexpr int kSlopeRounds = 16;        // Hessians, each followed by one pass over the flat directions
constexpr int kSlopeDoublings = 1100;   // enough to leave the doubles from any finite start
constexpr int kSlopeBisections = 200;   // ends earlier where the bracket no longer shrinks
constexpr int kSlopePolish = 3;         // Newton steps of the well-determined parameters after a follow
constexpr int kSlopeShorter = 60;       // halvings of a first step that leaves the domain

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

// The largest component of the step d relative to max(|x|, 1).
double reach_of(std::span<const double> d, std::span<const double> x) {
  double reach = 0.0;
  for (std::size_t i = 0; i < x.size() && i < d.size(); ++i) {
    reach = std::fmax(reach, std::abs(d[i]) / std::fmax(std::abs(x[i]), 1.0));
  }
  return reach;
}

// A nearly flat direction: an eigenvector of the Hessian over the free parameters, scaled
// to a largest component of 1 with its components below kSlopeStep dropped (the small
// couplings to the well-determined parameters, which carried far out along it would
// outweigh the slope's own fall with their rise), and the length of the Newton step along it.
struct FlatDirection {
  std::vector<double> v;
  double length = 0.0;
};

// The eigen-directions of the Hessian over the free parameters along which the Newton step
// reaches a good part of a unit of some parameter: a likelihood without a finite maximum
// along them, its curvature fallen off with its slope, or a minimiser stopped far short.
std::vector<FlatDirection> flat_directions(const DenseMatrix& h, std::span<const double> g, std::span<const double> x,
                                           const Bounds& bounds) {
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] > bounds[i].first && x[i] < bounds[i].second) free.push_back(i);
  }
  const auto k = static_cast<Eigen::Index>(free.size());
  std::vector<FlatDirection> out;
  if (k == 0) return out;
  Eigen::MatrixXd hf(k, k);
  Eigen::VectorXd gf(k);
  for (Eigen::Index r = 0; r < k; ++r) {
    gf(r) = g[free[r]];
    for (Eigen::Index c = 0; c < k; ++c) hf(r, c) = 0.5 * (h(free[r], free[c]) + h(free[c], free[r]));
  }
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(hf);
  if (eig.info() != Eigen::Success) return out;
  for (Eigen::Index j = 0; j < k; ++j) {
    const double lambda = eig.eigenvalues()(j);
    if (!(lambda > 0.0)) continue;
    const Eigen::VectorXd u = eig.eigenvectors().col(j);
    const double c = -u.dot(gf) / lambda;
    if (!std::isfinite(c)) continue;
    std::vector<double> d(x.size(), 0.0);
    for (Eigen::Index r = 0; r < k; ++r) d[free[r]] = c * u(r);
    if (reach_of(d, x) < kSlopeStep) continue;
    const double top = u.cwiseAbs().maxCoeff();
    FlatDirection f;
    f.v.assign(x.size(), 0.0);
    for (Eigen::Index r = 0; r < k; ++r) {
      const double e = u(r) / top;
      if (std::abs(e) >= kSlopeStep) f.v[free[r]] = e;
    }
    f.length = std::abs(c) * top;
    out.push_back(std::move(f));
  }
  return out;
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

enum class Settle : std::uint8_t { Moved, Stood, NoMode, Failed };

// The slope of the objective along v from x is followed to the point where it changes sign
// (v a descent direction at x): t doubled from t0 while the slope descends, then the change
// of sign bisected. NoMode where the slope vanishes without changing sign, runs past every
// double, or where its jump across the last bracket is the gradient's rounding rather than
// the balance of the prior's pull and the likelihood's fall; a slope that runs into a bound
// ends on it.
Result<Settle> settle_along(const ObjectiveFunction& objective, const std::vector<Prior>& priors,
                            std::vector<double>& x, std::span<const double> v, double slope0, double t0,
                            const Bounds& bounds) {
  const double limit = ray_limit(x, v, bounds);
  if (!(limit > 0.0)) return Settle::Stood;
  double lo = 0.0;
  double hi = std::numeric_limits<double>::quiet_NaN();
  double first = std::numeric_limits<double>::quiet_NaN();
  bool flat = false;
  int shorter = 0;
  for (int k = 0; k < kSlopeDoublings; ++k) {
    const double t = std::fmin(lo == 0.0 ? t0 : 2.0 * lo, limit);
    auto s = slope_at(objective, x, v, t, bounds);
    KR_TRY(s);
    if (!*s && lo == 0.0 && shorter < kSlopeShorter) {
      // The first step left the model's domain: a shorter one.
      t0 *= 0.5;
      ++shorter;
      continue;
    }
    if (!*s) break;
    if (std::isnan(first)) first = **s;
    if (**s > 0.0) {
      hi = t;
      break;
    }
    if (**s == 0.0) {
      flat = true;
      break;
    }
    lo = t;
    if (t == limit) break;
  }
  if (flat) return Settle::NoMode;
  if (std::isnan(hi)) {
    if (lo == limit) {
      x = ray_point(x, v, lo, bounds);
      return Settle::Moved;
    }
    return lo == 0.0 ? Settle::Failed : Settle::NoMode;
  }
  double slope_lo = slope0;
  if (lo > 0.0) {
    auto s_lo = slope_at(objective, x, v, lo, bounds);
    KR_TRY(s_lo);
    if (!*s_lo) return Settle::NoMode;
    slope_lo = **s_lo;
  }
  auto s_hi = slope_at(objective, x, v, hi, bounds);
  KR_TRY(s_hi);
  if (!*s_hi) return Settle::NoMode;
  double slope_hi = **s_hi;
  for (int k = 0; k < kSlopeBisections && slope_lo < 0.0 && slope_hi > 0.0; ++k) {
    const double mid = 0.5 * (lo + hi);
    if (!(mid > lo && mid < hi)) break;
    auto s = slope_at(objective, x, v, mid, bounds);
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
  const double pull = std::abs(prior_slope(priors, ray_point(x, v, hi, bounds), v));
  const double jump = std::abs(slope_hi - slope_lo);
  const double reference = first < 0.0 ? std::abs(first) : std::abs(slope0);
  if (!(jump <= kSlopeJump * pull || jump <= kSlopeFlatJump * reference)) return Settle::NoMode;
  if (lo == 0.0) return Settle::Stood;
  x = ray_point(x, v, lo, bounds);
  return Settle::Moved;
}

}  // namespace

// Follows an end point that lies on such a slope, as described above, along every nearly
// flat direction of the objective at once: the eigenvectors of the Hessian (over the
// parameters inside their bounds) along which the Newton step is long. Each is followed to
// its slope's change of sign, and the Hessian taken again, until the Newton step is short
// along all of them. A point the test does not single out is returned unchanged with the
// Hessian taken there.
Result<SlopeFollow> follow_flat_slope(const ObjectiveFunction& objective, const std::vector<Prior>& priors,
                                      std::vector<double> x, const Bounds& bounds, const HessianAt& hessian_at) {
  SlopeFollow out;
  int round = 0;
  int polished = 0;
  for (; round < kSlopeRounds; ++round) {
    if (round > 0 && kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    out.hessian = hessian_at(x);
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
    if (!(dot(*g, d) < 0.0)) break;
    if (reach_of(d, x) < kSlopeStep) {
      // A short step ends the follow; one that left the slope takes the Newton steps of the
      // well-determined parameters, which the minimiser left within its gradient test, while
      // they lower the gradient.
      if (!out.moved || polished == kSlopePolish || !(ray_limit(x, d, bounds) >= 1.0)) break;
      std::vector<double> next = ray_point(x, d, 1.0, bounds);
      auto g_next = objective.gradient(next);
      if (!g_next) break;
      if (!(largest_abs(*g_next) < largest_abs(*g))) break;
      x = std::move(next);
      ++polished;
      continue;
    }
    polished = 0;
    std::vector<FlatDirection> flats = flat_directions(*out.hessian, *g, x, bounds);
    if (flats.empty()) break;
    bool moved = false;
    bool failed = false;
    for (FlatDirection& f : flats) {
      auto s0 = slope_at(objective, x, f.v, 0.0, bounds);
      KR_TRY(s0);
      if (!*s0 || **s0 == 0.0) continue;
      if (**s0 > 0.0) {
        for (double& e : f.v) e = -e;
      }
      auto settled = settle_along(objective, priors, x, f.v, -std::abs(**s0), f.length, bounds);
      KR_TRY(settled);
      if (*settled == Settle::NoMode) {
        out.end = SlopeEnd::NoMode;
        out.direction = std::move(f.v);
        break;
      }
      if (*settled == Settle::Failed) failed = true;
      if (*settled == Settle::Moved) moved = true;
    }
    if (out.end == SlopeEnd::NoMode || failed) break;
    if (!moved) break;
    out.moved = true;
  }
  if (round == kSlopeRounds) out.end = SlopeEnd::Unsettled;
  if (out.moved || round == kSlopeRounds) out.hessian = hessian_at(x);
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
                                     const HessianAt& hessian_at,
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
  auto follow = follow_flat_slope(objective, priors, fit.parameters, bounds, hessian_at);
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
  Result<DenseMatrix>& hessian = follow->hessian;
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
