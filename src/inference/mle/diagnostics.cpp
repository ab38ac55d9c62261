#include "inference/mle/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "core/guard_bound.hpp"
#include "optimize/arrow_cholesky.hpp"
#include "platform/log.hpp"
#include "platform/number_text.hpp"

namespace kr::inference::mle {

using kr::optimize::OptimizationResult;

namespace {
constexpr double kInfinity = std::numeric_limits<double>::infinity();
}  // namespace

double final_grad_norm(const OptimizationResult& result) {
  if (!result.final_gradient) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;
  for (double g : *result.final_gradient) sum += g * g;
  return std::sqrt(sum);
}

FitDiagnostics diagnostics_from_opt(const OptimizationResult& result, const Bounds& bounds) {
  FitDiagnostics d;
  d.termination_reason = result.message;
  d.final_grad_norm = final_grad_norm(result);
  d.initial_nll = result.initial_nll;
  d.n_active_bounds = kr::core::n_active_bounds(result.parameters, bounds);
  d.edm = result.edm;
  return d;
}

void keep_run(OptimizationResult& result, OptimizationResult&& candidate, bool take) {
  candidate.n_iter += result.n_iter;
  candidate.n_fev += result.n_fev;
  candidate.n_gev += result.n_gev;
  if (!std::isnan(result.initial_nll)) candidate.initial_nll = result.initial_nll;
  if (take) {
    result = std::move(candidate);
  } else {
    result.n_iter = candidate.n_iter;
    result.n_fev = candidate.n_fev;
    result.n_gev = candidate.n_gev;
    result.initial_nll = candidate.initial_nll;
  }
}

bool keep_lower(OptimizationResult& result, OptimizationResult&& candidate) {
  const bool take = candidate.nll < result.nll;
  keep_run(result, std::move(candidate), take);
  return take;
}

OptimizationResult better_of_routes(OptimizationResult&& first, OptimizationResult&& second) {
  const bool take_second = second.converged && (!first.converged || second.nll < first.nll);
  keep_run(first, std::move(second), take_second);
  return std::move(first);
}

std::vector<bool> on_guard_bounds(std::span<const double> x, const Bounds& bounds, const ParameterEnds& ends) {
  std::vector<bool> out(x.size(), false);
  for (std::size_t i = 0; i < x.size() && i < bounds.size(); ++i) {
    if (i >= ends.guard.size() || !ends.guard[i] || bounds[i].first == bounds[i].second) continue;
    for (const double b : {bounds[i].first, bounds[i].second})
      if (kr::core::near_guard_end(x[i], bounds[i].first, bounds[i].second, b)) out[i] = true;
  }
  return out;
}

void check_finite_optimum(const kr::optimize::ObjectiveFunction& objective, std::span<const double> start,
                          const Bounds& bounds, std::span<const double> scales,
                          const std::function<std::vector<std::string>()>& names_of,
                          const ParameterEnds& ends, const HessianAt* hessian_at, OptimizationResult& result,
                          const ArrowHessianAt* arrow_at) {
  const std::vector<double>& x = result.parameters;
  const std::size_t n = x.size();
  // No optimum where the objective is not finite (a model at its guard value, or infinite,
  // all over the box leaves the run where it started).
  if (!std::isfinite(result.nll)) {
    if (result.converged) {
      result.converged = false;
      result.message = "the objective is not finite where the run ended: nll " + kr::platform::plain_float(result.nll);
    }
    return;
  }
  if (start.size() != n || bounds.size() != n) return;
  std::vector<std::string> names;
  auto name = [&](std::size_t i) {
    if (names.empty()) names = names_of();
    return i < names.size() ? names[i] : "parameter " + std::to_string(i);
  };
  const std::vector<bool>& guard = ends.guard;
  auto scale = [&](std::size_t i) {
    return i < scales.size() && scales[i] > 0.0 && std::isfinite(scales[i]) ? scales[i] : 1.0;
  };

  // A guard bound is never an optimum. The parameters off the guards are still looked at
  // below, with those on a guard held there: a negative binomial whose dispersion sits on its
  // Poisson guard can have a category that the data separate, and naming only the guard hid
  // the coefficient that runs off.
  const bool run_converged = result.converged;
  std::string held;
  const std::vector<bool> on_guard = on_guard_bounds(x, bounds, ends);
  for (std::size_t i = 0; i < n; ++i) {
    if (!on_guard[i]) continue;
    const double b = std::fabs(x[i] - bounds[i].first) <= std::fabs(x[i] - bounds[i].second) ? bounds[i].first
                                                                                               : bounds[i].second;
    held += (held.empty() ? "" : ", ") + name(i) + " at " + kr::platform::plain_float(b);
  }
  if (!held.empty()) {
    result.converged = false;
    result.message = "no finite maximum inside the guard bounds: " + held;
  }

  // A run that stopped where a Newton step would still gain more than half a unit of the
  // objective (edm above 1) stopped short of whatever lies ahead: the objective falls along
  // its move because the run is unfinished, which says nothing of a fall without end. Its
  // own verdict stands (a fit stalled 57 units above a finite optimum was once called
  // separated here). Runs that follow a direction without end stop where the fall left
  // is below the tolerance, with an edm to match.
  constexpr double kUnfinished = 1.0;
  if (!run_converged && result.edm > kUnfinished) return;

  // Whether parameter i may run off without bound in the direction of `step`: towards an
  // open side or a guard of its box, and not down to a legitimate zero limit.
  auto may_run = [&](std::size_t i, double step) {
    if (!std::isfinite(step) || step == 0.0 || on_guard[i]) return false;
    const bool open = step > 0.0 ? bounds[i].second == kInfinity : bounds[i].first == -kInfinity;
    const bool zero_limit = step < 0.0 && i < ends.zero_limit.size() && ends.zero_limit[i];
    return (open || (i < guard.size() && guard[i])) && !zero_limit;
  };
  // The objective at x + t dir, clamped into the box (NaN where it fails).
  auto at = [&](const std::vector<double>& dir, double t) {
    std::vector<double> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = std::fmin(std::fmax(x[i] + t * dir[i], bounds[i].first), bounds[i].second);
    auto f = objective.eval(p);
    result.n_fev += 1;
    return f ? *f : std::numeric_limits<double>::quiet_NaN();
  };
  // The objective falls when the move `dir` is made once more from x and does not rise
  // when it is made three times more, beyond a tenth of that fall (the parameters with a
  // finite optimum sit on it only to the fit's tolerance, which a long move shows).
  auto keeps_falling = [&](const std::vector<double>& dir) {
    const double f1 = at(dir, 1.0);
    if (!(f1 < result.nll)) return false;
    const double f3 = at(dir, 3.0);
    return f3 <= f1 + 0.1 * (result.nll - f1);
  };
  // A run that went far along a falling slope can end where the slope is below rounding:
  // the objective is flat ahead (once and three times the move, `ahead` the move kept
  // inside the box), yet rises clearly the whole way back.
  auto flat_after_falling = [&](const std::vector<double>& ahead, const std::vector<double>& dir) {
    const double eps = 1e-12 * std::fmax(1.0, std::fabs(result.nll));
    const double f1 = at(ahead, 1.0);
    if (!(std::fabs(f1 - result.nll) <= eps)) return false;
    const double f3 = at(ahead, 3.0);
    if (!(std::fabs(f3 - result.nll) <= eps)) return false;
    return at(dir, -1.0) > result.nll + 1e6 * eps;
  };
  auto runs_off = [&](const std::vector<double>& ahead, const std::vector<double>& dir) {
    return keeps_falling(ahead) || flat_after_falling(ahead, dir);
  };
  // A move without its parts that go down to a legitimate zero limit: a variance component
  // that falls to 0 (lme4's Dyestuff2, whose batch variance is 0) keeps the objective falling
  // along any move that carries it, flat as the fall is, which named the parameters beside
  // it, on their finite optimum, as running off.
  // The parameters held on a guard do not move either.
  auto off_zero_limits = [&](std::vector<double> dir) {
    for (std::size_t i = 0; i < n; ++i) {
      if ((i < ends.zero_limit.size() && ends.zero_limit[i] && dir[i] < 0.0) || on_guard[i]) dir[i] = 0.0;
    }
    return dir;
  };
  // A direction made short enough that three moves along it stay inside the box: a bound
  // on the way would bend it.
  auto inside = [&](std::vector<double> dir) {
    double shrink = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double room = dir[i] > 0.0 ? bounds[i].second - x[i] : x[i] - bounds[i].first;
      if (dir[i] != 0.0 && std::isfinite(room)) shrink = std::fmin(shrink, room / (3.0 * std::fabs(dir[i])));
    }
    for (double& v : dir) v *= std::fmax(shrink, 0.0);
    return dir;
  };
  // The parameters of `dir` that run off: those that may run and take at least a tenth of
  // the largest such move in natural units. Empty when none may run.
  auto runners = [&](const std::vector<double>& dir) {
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (may_run(i, dir[i])) largest = std::fmax(largest, std::fabs(dir[i]) / scale(i));
    }
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n && largest > 0.0; ++i) {
      if (may_run(i, dir[i]) && std::fabs(dir[i]) / scale(i) >= 0.1 * largest) out.push_back(i);
    }
    return out;
  };
  auto report = [&](const std::vector<double>& dir, const std::vector<std::size_t>& running) {
    std::string grows, falls;
    for (std::size_t i : running) {
      std::string& list = dir[i] > 0.0 ? grows : falls;
      list += (list.empty() ? "" : ", ") + name(i);
    }
    std::string what;
    if (!grows.empty()) what = grows + (grows.find(',') == std::string::npos ? " grows" : " grow") + " without bound";
    if (!falls.empty()) {
      what += (what.empty() ? "" : "; ") + falls + (falls.find(',') == std::string::npos ? " falls" : " fall") +
              " without bound";
    }
    result.converged = false;
    result.message = "no finite maximum: " + what + " (separation)";
    if (!held.empty()) result.message += "; on the guard bounds: " + held;
  };

  // The whole move from the start, when some parameter moved off towards an open side.
  std::vector<double> d(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double step = x[i] - std::fmin(std::fmax(start[i], bounds[i].first), bounds[i].second);
    if (std::isfinite(step)) d[i] = step;
  }
  d = off_zero_limits(std::move(d));
  const std::vector<std::size_t> moved = runners(d);
  if (moved.empty()) return;
  // Along it the objective keeps falling, or is flat where the run drove it down to its
  // rounding (the likelihood of a separated fit underflows to its supremum, and its
  // gradient and Hessian with it, so that no direction below shows a fall).
  if (runs_off(d, d)) return report(d, moved);
  if (hessian_at == nullptr) return;

  // The whole move also shifts the parameters that have a finite optimum, so the
  // objective can rise along it while one direction still falls without end (a category
  // whose few observations all fall on one side). Each direction in which the objective
  // is nearly flat is tried alone: the parameters that moved, one at a time, and the
  // flat directions of the Hessian, with the length of the move along them (shortened
  // where three such moves would leave the box).
  // A large model's Hessian in the arrow shape of its layout where it has one (no n x n
  // matrix), else the dense one.
  std::optional<kr::core::ArrowMatrix> arrow;
  if (arrow_at != nullptr) arrow = (*arrow_at)();
  if (arrow && arrow->size() != n) arrow.reset();
  std::optional<DenseMatrix> h;
  if (!arrow) {
    h = (*hessian_at)();
    if (!h || h->rows != n || h->cols != n) return;
  }
  auto diagonal = [&](std::size_t i) { return arrow ? arrow->at(i, i) : (*h)(i, i); };
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < n; ++i) {
    if (bounds[i].first != bounds[i].second) free.push_back(i);
  }
  constexpr double kFlat = 1e-4;
  double curvature = 0.0;
  for (std::size_t i : free) curvature = std::fmax(curvature, diagonal(i) * scale(i) * scale(i));
  for (std::size_t i : moved) {
    if (!(diagonal(i) * scale(i) * scale(i) <= kFlat * curvature)) continue;
    std::vector<double> dir(n, 0.0);
    dir[i] = d[i];
    if (runs_off(inside(dir), dir)) return report(dir, {i});
  }
  for (std::vector<double>& dir :
       arrow ? flat_directions(*arrow, scales, free, kFlat) : flat_directions(*h, scales, free, kFlat)) {
    // The length of the move along the direction, in natural units.
    double along = 0.0;
    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      along += dir[i] / scale(i) * d[i] / scale(i);
      norm += dir[i] / scale(i) * dir[i] / scale(i);
    }
    if (!(norm > 0.0) || along == 0.0 || !std::isfinite(along)) continue;
    for (double& v : dir) v *= along / norm;
    dir = off_zero_limits(std::move(dir));
    const std::vector<std::size_t> running = runners(dir);
    if (!running.empty() && runs_off(inside(dir), dir)) return report(dir, running);
  }
}

void check_far_slopes(const kr::optimize::ObjectiveFunction& objective, const Bounds& bounds,
                      std::span<const double> scales, const std::function<std::vector<std::string>()>& names_of,
                      double tol, const std::vector<double>* hessian, OptimizationResult& result) {
  constexpr double kFar = 1e3;
  constexpr double kShare = 1e-3;
  if (!result.converged || !std::isfinite(result.nll)) return;
  const std::size_t n = result.parameters.size();
  if (bounds.size() != n) return;
  if (hessian != nullptr && hessian->size() == n * n) {
    // A Hessian at the end point positive definite over the parameters off their bounds: a
    // strict minimum in that face (a bound holds the others), no slope to find.
    std::vector<Eigen::Index> free;
    for (std::size_t i = 0; i < n; ++i)
      if (result.parameters[i] > bounds[i].first && result.parameters[i] < bounds[i].second)
        free.push_back(static_cast<Eigen::Index>(i));
    const auto m = static_cast<Eigen::Index>(free.size());
    Eigen::MatrixXd h(m, m);
    for (Eigen::Index a = 0; a < m; ++a)
      for (Eigen::Index b = 0; b < m; ++b)
        h(a, b) = (*hessian)[static_cast<std::size_t>(free[a]) * n + static_cast<std::size_t>(free[b])];
    kr::optimize::PanelCholesky factor;
    bool cancelled = false;
    if (h.allFinite() && factor.compute(h, cancelled)) return;
    if (cancelled) return;  // the call ends on the cancel
  }
  const double gain_needed = std::fmax(tol, 1e-9 * (std::fabs(result.nll) + 1.0));
  for (std::size_t i = 0; i < n; ++i) {
    const double xi = result.parameters[i];
    const double scale = i < scales.size() && scales[i] > 0.0 && std::isfinite(scales[i]) ? scales[i] : 1.0;
    if (bounds[i].first == bounds[i].second || !(std::fabs(xi) > kFar * scale)) continue;
    for (const double sign : {-1.0, 1.0}) {
      std::vector<double> p = result.parameters;
      p[i] = std::fmin(std::fmax(xi * (1.0 + sign * kShare), bounds[i].first), bounds[i].second);
      if (p[i] == xi) continue;
      auto f = objective.eval(p);
      result.n_fev += 1;
      if (!f || !(*f < result.nll - gain_needed)) continue;
      const std::vector<std::string> names = names_of();
      const std::string name = i < names.size() ? names[i] : "parameter " + std::to_string(i);
      result.converged = false;
      result.message = "stopped on a slope: the objective falls by " + kr::platform::sci_float(result.nll - *f, 1) +
                       " as " + name + " moves from " + kr::platform::plain_float(xi) + " to " +
                       kr::platform::plain_float(p[i]);
      return;
    }
  }
}

kr::FitResult fit_result_from_opt(OptimizationResult&& result) {
  kr::FitResult out;
  const std::size_t n = result.parameters.size();
  out.parameters = std::move(result.parameters);
  out.uncertainties.assign(n, 0.0);
  out.nll = result.nll;
  out.converged = result.converged;
  out.n_iter = result.n_iter;
  out.n_fev = result.n_fev;
  out.n_gev = result.n_gev;
  return out;
}

namespace {

// The uncertainties from the diagonal of an inverse (none: the inversion failed) and the
// diagonal fallback; the covariance kept only when every diagonal entry passed.
Uncertainties uncertainties_from_inverse(const std::optional<std::vector<double>>& diagonal,
                                         std::vector<double> fallback, std::optional<std::vector<double>> covariance) {
  Uncertainties out;
  if (!diagonal) {
    kr::platform::log::warn(kLogTarget, kInversionFailedMessage);
    out.values = std::move(fallback);
    return out;
  }
  const std::size_t n = fallback.size();
  out.values.resize(n);
  bool all_valid = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = (*diagonal)[i];
    if (c > 0.0 && std::isfinite(c)) {
      out.values[i] = std::sqrt(c);
    } else {
      out.values[i] = fallback[i];
      all_valid = false;
    }
  }
  if (all_valid) {
    out.covariance = std::move(covariance);
  } else {
    kr::platform::log::warn(kLogTarget, kInvalidDiagonalMessage);
  }
  return out;
}

}  // namespace

Uncertainties uncertainties_from_hessian(const DenseMatrix& hessian, std::size_t n) {
  // The fallback is formed before the inversion is tried.
  std::vector<double> fallback = diagonal_uncertainties(hessian, n);
  auto inverse = invert_hessian(hessian, n);
  if (!inverse) return uncertainties_from_inverse(std::nullopt, std::move(fallback), std::nullopt);
  std::vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = (*inverse)(i, i);
  return uncertainties_from_inverse(d, std::move(fallback), std::move(inverse->data));
}

Uncertainties uncertainties_from_hessian(const kr::core::ArrowMatrix& hessian, bool covariance) {
  std::vector<double> fallback = diagonal_uncertainties(hessian);
  auto inverse = invert_hessian(hessian, covariance);
  if (!inverse) return uncertainties_from_inverse(std::nullopt, std::move(fallback), std::nullopt);
  if (!inverse->note.empty()) kr::platform::log::warn(kLogTarget, inverse->note);
  return uncertainties_from_inverse(std::move(inverse->diagonal), std::move(fallback), std::move(inverse->covariance));
}

namespace {

// The reads of complete_fit on a dense Hessian and on one in the arrow shape.
DenseMatrix restricted_to(const DenseMatrix& hessian, const std::vector<std::size_t>& idx) {
  const std::size_t n = hessian.rows;
  const std::size_t m = idx.size();
  DenseMatrix b = DenseMatrix::zeros(m, m);
  for (std::size_t c = 0; c < m; ++c)
    for (std::size_t r = 0; r < m; ++r) b.data[c * m + r] = hessian.data[idx[c] * n + idx[r]];
  return b;
}
kr::core::ArrowMatrix restricted_to(const kr::core::ArrowMatrix& hessian, const std::vector<std::size_t>& idx) {
  // Increasing indices of blocks no larger than the whole's: the shape always holds.
  return *hessian.restricted(idx);
}
bool definite(const DenseMatrix& h) { return positive_definite(h, h.rows); }
double diagonal_of(const DenseMatrix& h, std::size_t i) { return h(i, i); }
double diagonal_of(const kr::core::ArrowMatrix& h, std::size_t i) { return h.at(i, i); }
bool definite(const kr::core::ArrowMatrix& h) { return positive_definite(h); }
Uncertainties uncertainties_of(const DenseMatrix& h, bool) { return uncertainties_from_hessian(h, h.rows); }
Uncertainties uncertainties_of(const kr::core::ArrowMatrix& h, bool covariance) {
  return uncertainties_from_hessian(h, covariance);
}
std::vector<std::string> warnings_of(const DenseMatrix& h, std::span<const std::string> names,
                                     std::span<const double> unc) {
  return identifiability_warnings(h, h.rows, names, unc);
}
std::vector<std::string> warnings_of(const kr::core::ArrowMatrix& h, std::span<const std::string> names,
                                     std::span<const double> unc) {
  return identifiability_warnings(h, names, unc);
}

template <class H>
kr::FitResult complete_fit_on(OptimizationResult&& result, const Bounds& bounds, const H& hessian,
                              std::span<const std::string> names, bool with_warnings,
                              const std::vector<bool>& on_guard, bool covariance, const std::vector<bool>& zero_limit);

}  // namespace

kr::FitResult complete_fit(OptimizationResult&& result, const Bounds& bounds, const DenseMatrix& hessian,
                           std::span<const std::string> names, bool with_warnings, const std::vector<bool>& on_guard,
                           const std::vector<bool>& zero_limit) {
  return complete_fit_on(std::move(result), bounds, hessian, names, with_warnings, on_guard, true, zero_limit);
}

kr::FitResult complete_fit(OptimizationResult&& result, const Bounds& bounds, const kr::core::ArrowMatrix& hessian,
                           std::span<const std::string> names, bool with_warnings, const std::vector<bool>& on_guard,
                           bool covariance, const std::vector<bool>& zero_limit) {
  return complete_fit_on(std::move(result), bounds, hessian, names, with_warnings, on_guard, covariance, zero_limit);
}

namespace {

template <class H>
kr::FitResult complete_fit_on(OptimizationResult&& result, const Bounds& bounds, const H& hessian,
                              std::span<const std::string> names, bool with_warnings,
                              const std::vector<bool>& on_guard, bool covariance, const std::vector<bool>& zero_limit) {
  FitDiagnostics diag = diagnostics_from_opt(result, bounds);
  const std::size_t n = result.parameters.size();

  // A parameter held by equal bounds is not a degree of freedom of the fit: it has no
  // uncertainty and must not widen the others, so the covariance comes from the Hessian
  // of the free parameters alone (as pyhf and MINUIT treat fixed parameters). A parameter
  // on a guard bound is held there the same way, but its uncertainty is undefined (NaN).
  std::vector<std::size_t> free;
  std::vector<bool> held(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const bool fixed = i < bounds.size() && bounds[i].first == bounds[i].second;
    held[i] = i < on_guard.size() && on_guard[i] && !fixed;
    if (!fixed && !held[i]) free.push_back(i);
  }
  // A minimum on a declared bound is a one-sided one: the two-sided curvature there need
  // not be positive, and a parameter that the bound stops in a nearly flat valley makes H
  // singular to rounding. When H over the free parameters has no Cholesky factor, the
  // parameters on a declared bound are held there like those on a guard (NaN uncertainty,
  // the others' covariance that of the fit with them fixed, as MINUIT's limits give it);
  // a positive definite H is inverted whole, as before.
  bool on_bound_held = false;
  std::vector<bool> limit_held(n, false);
  const bool is_definite = free.size() == n ? definite(hessian) : definite(restricted_to(hessian, free));
  if (!is_definite) {
    // So is a parameter at the far end of a range that runs to a limit the model declares (a
    // variance run down to where it adds nothing), whose curvature is nothing beside the
    // others': the objective is flat along it to the rounding, and its two-sided curvature
    // may come out of either sign. Left in, no inverse of the others has a valid diagonal
    // (a mixed model's errors of its fixed effects were lost so, with days + 1e4, and its
    // intercept's read off the centred one).
    constexpr double kFlatShare = 1e-8;
    double largest = 0.0;
    for (std::size_t k : free) largest = std::fmax(largest, std::fabs(diagonal_of(hessian, k)));
    const auto at_limit = [&](std::size_t k) {
      return k < zero_limit.size() && zero_limit[k] && std::fabs(diagonal_of(hessian, k)) <= kFlatShare * largest;
    };
    std::vector<std::size_t> kept;
    for (std::size_t k : free) {
      limit_held[k] = at_limit(k);
      const bool on_bound = limit_held[k] ||
                            (k < bounds.size() && (std::fabs(result.parameters[k] - bounds[k].first) <= 1e-10 ||
                                                   std::fabs(result.parameters[k] - bounds[k].second) <= 1e-10));
      held[k] = on_bound;
      on_bound_held = on_bound_held || on_bound;
      if (!on_bound) kept.push_back(k);
    }
    free = std::move(kept);
  }
  const bool any_held = std::find(held.begin(), held.end(), true) != held.end();
  Uncertainties unc;
  std::optional<H> free_hessian;
  std::vector<std::string> free_names;
  if (free.size() == n) {
    unc = uncertainties_of(hessian, covariance);
  } else {
    const std::size_t m = free.size();
    free_hessian.emplace(restricted_to(hessian, free));
    Uncertainties reduced = m > 0 ? uncertainties_of(*free_hessian, covariance) : Uncertainties{{}, std::vector<double>{}};
    unc.values.assign(n, 0.0);
    for (std::size_t k = 0; k < m; ++k) unc.values[free[k]] = reduced.values[k];
    if (reduced.covariance && covariance) {
      std::vector<double> full(n * n, 0.0);
      for (std::size_t c = 0; c < m; ++c)
        for (std::size_t r = 0; r < m; ++r) full[free[c] * n + free[r]] = (*reduced.covariance)[c * m + r];
      unc.covariance = std::move(full);
    }
    for (std::size_t k : free) {
      if (k < names.size()) free_names.push_back(names[k]);
    }
  }

  if (any_held) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < n; ++i) {
      if (!held[i]) continue;
      unc.values[i] = kNaN;
      if (!unc.covariance) continue;
      for (std::size_t k = 0; k < n; ++k) (*unc.covariance)[i * n + k] = (*unc.covariance)[k * n + i] = kNaN;
    }
  }

  kr::FitResult out;
  out.parameters = std::move(result.parameters);
  out.uncertainties = std::move(unc.values);
  out.covariance = std::move(unc.covariance);
  out.nll = result.nll;
  out.converged = result.converged;
  out.n_iter = result.n_iter;
  out.n_fev = result.n_fev;
  out.n_gev = result.n_gev;
  out.termination_reason = std::move(diag.termination_reason);
  out.final_grad_norm = diag.final_grad_norm;
  out.initial_nll = diag.initial_nll;
  out.n_active_bounds = diag.n_active_bounds;
  out.edm = diag.edm;
  if (std::isnan(out.edm) && result.final_gradient) {
    // The minimiser measured no distance to the minimum (its gradient test ended the run):
    // take it from the Hessian at the minimum, over the parameters not on a bound.
    std::vector<std::size_t> inner;
    for (std::size_t k : free) {
      const bool on_bound = k < bounds.size() && (std::fabs(out.parameters[k] - bounds[k].first) <= 1e-10 ||
                                                  std::fabs(out.parameters[k] - bounds[k].second) <= 1e-10);
      if (!on_bound) inner.push_back(k);
    }
    out.edm = edm_on(hessian, *result.final_gradient, inner);
  }
  if (with_warnings) {
    if (free.size() == n) {
      out.warnings = warnings_of(hessian, names, out.uncertainties);
    } else {
      std::vector<double> free_unc;
      for (std::size_t k : free) free_unc.push_back(out.uncertainties[k]);
      out.warnings = warnings_of(*free_hessian, free_names, free_unc);
    }
    for (std::size_t i = 0; i < n && on_bound_held; ++i) {
      const bool guard = i < on_guard.size() && on_guard[i];
      if (held[i] && !guard && i < names.size()) {
        out.warnings.push_back("Parameter '" + names[i] + "': " + (limit_held[i] ? "at its limit" : "on its bound") +
                               ", held there for the covariance");
      }
    }
  }
  return out;
}

}  // namespace

std::optional<kr::Error> non_finite_start(std::span<const double> start, std::span<const double> own,
                                          const std::function<double(std::span<const double>)>& value,
                                          const std::function<std::vector<std::string>()>& names_of) {
  const double at_start = value(start);
  if (std::isfinite(at_start)) return std::nullopt;
  const std::size_t n = start.size();
  std::vector<std::size_t> culprits;
  std::vector<std::size_t> differ;
  std::vector<double> p(start.begin(), start.end());
  for (std::size_t i = 0; i < n && own.size() == n; ++i) {
    if (start[i] == own[i]) continue;
    differ.push_back(i);
    p[i] = own[i];
    if (std::isfinite(value(p))) culprits.push_back(i);
    p[i] = start[i];
  }
  if (culprits.empty()) culprits = std::move(differ);
  const std::vector<std::string> names = names_of();
  std::string list;
  for (std::size_t i : culprits) {
    list += (list.empty() ? "" : ", ") + (i < names.size() ? names[i] : "parameter " + std::to_string(i)) + " = " +
            kr::platform::debug_float(start[i]);
  }
  std::string message = "the model's value is not finite at the start (nll " + kr::platform::debug_float(at_start) + ")";
  if (!list.empty()) message += ": " + list;
  return Error::validation(message);
}

void mark_aliased(kr::FitResult& fit, std::span<const kr::core::AliasedCoefficient> aliased) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::size_t n = fit.parameters.size();
  for (const kr::core::AliasedCoefficient& a : aliased) {
    if (a.index >= n) continue;
    fit.parameters[a.index] = kNaN;
    if (a.index < fit.uncertainties.size()) fit.uncertainties[a.index] = kNaN;
    if (fit.covariance && fit.covariance->size() == n * n) {
      for (std::size_t k = 0; k < n; ++k) (*fit.covariance)[a.index * n + k] = (*fit.covariance)[k * n + a.index] = kNaN;
    }
    fit.warnings.push_back(a.note);
  }
}

}  // namespace kr::inference::mle
