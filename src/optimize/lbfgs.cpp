// L-BFGS: the two-loop recursion for the product of the limited-memory inverse
// Hessian with the gradient (J. Nocedal, "Updating quasi-Newton matrices with limited
// storage", Math. Comp. 35 (1980) 773-782; Nocedal and Wright, Numerical Optimization,
// 2nd ed., Algorithm 7.4), with the line search of J. J. More and D. J. Thuente, "Line
// search algorithms with guaranteed sufficient decrease", ACM Trans. Math. Softw. 20
// (1994) 286-307 (the safeguarded step of their dcstep, the stages of dcsrch).

#include "optimize/lbfgs.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include "core/try.hpp"
#include "platform/cancel.hpp"

namespace kr::optimize {

namespace {

// The line search's own failures; an objective's failure keeps its Error.
constexpr const char* kNotDescent = "Search direction must be a descent direction";
constexpr const char* kNonFiniteTrial = "NaN or Inf encountered during line search";
constexpr const char* kNoDecrease = "No decrease along the search direction";
// A few units of rounding of a value, relative to its size.
constexpr double kRoundingFloor = 4.0 * std::numeric_limits<double>::epsilon();
// The most rounding a value summed over many terms carries (some 2e7 terms of its size's
// order give a few 1e-9 of it), relative to its size.
constexpr double kSumRoundingCeiling = 1e-8;

// A failure as the termination text quotes it: the line search's own texts as they
// are, an objective's failure with its kind prefix.
std::string failure_text(const Error& e) {
  const bool own = e.kind() == ErrorKind::Computation &&
                   (e.message() == kNotDescent || e.message() == kNonFiniteTrial || e.message() == kNoDecrease);
  return own ? e.message() : e.display();
}

// Vectors from this length on are summed in four running sums.
constexpr std::size_t kLongSum = 256;

// The dot product. A short one is summed in order. A long one (the two-loop recursion
// takes four of them per stored pair, 200 per iteration at 5,000 parameters) keeps four
// running sums over the entries i mod 4, added pairwise at the end, so that an addition
// need not wait for the one before: the same number on every run, some four times faster.
double dot(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = a.size();
  if (n < kLongSum) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
  }
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  double s = (s0 + s1) + (s2 + s3);
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

double norm2(std::span<const double> a) { return std::sqrt(dot(a, a)); }

// Derivative of phi(a) = f(P(x + a d)), P the projection onto the box, at the point
// y = x + a d: a coordinate that sits on or beyond a bound and moves further out
// is held by the projection and contributes nothing.
double path_derivative(std::span<const double> g, std::span<const double> d, std::span<const double> y,
                       const Bounds& bounds) {
  double s = 0.0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (i < bounds.size()) {
      const auto [lo, hi] = bounds[i];
      if ((y[i] <= lo && d[i] < 0.0) || (y[i] >= hi && d[i] > 0.0)) continue;
    }
    s += g[i] * d[i];
  }
  return s;
}

bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// One end of the interval of uncertainty: a step with its value and derivative.
struct StepEnd {
  double step;
  double f;
  double d;
};

// The interval of uncertainty of the search: x has the lowest value so far, y is the
// other end; `bracketed` once a minimiser is known to lie between them.
struct SearchInterval {
  StepEnd x;
  StepEnd y;
  bool bracketed;
};

// Which case of the update a step took (More and Thuente's cases 1 to 4), or that the
// input broke the algorithm's assumptions (the caller then takes its last-resort step).
enum class StepCase : std::uint8_t { Rejected, HigherValue, OppositeSlopes, ShrinkingSlope, SteadySlope };

// One safeguarded step of More and Thuente: updates the interval with the trial
// (stp, fp, dp) and sets stp to the next trial step within [stpmin, stpmax].
StepCase safeguarded_step(SearchInterval& iv, double& stp, double fp, double dp, double stpmin, double stpmax) {
  double& stx = iv.x.step;
  double& fx = iv.x.f;
  double& dx = iv.x.d;
  double& sty = iv.y.step;
  double& fy = iv.y.f;
  double& dy = iv.y.d;
  bool& brackt = iv.bracketed;
  if ((brackt && (stp <= std::min(stx, sty) || stp >= std::max(stx, sty))) || dx * (stp - stx) >= 0.0 ||
      stpmax < stpmin) {
    return StepCase::Rejected;
  }
  const double sgnd = dp * (dx / std::fabs(dx));
  double stpf = stp;
  bool bound = false;
  StepCase info = StepCase::Rejected;

  if (fp > fx) {
    // Case 1: higher function value; the minimum is bracketed. Take the cubic step
    // if it is closer to stx than the quadratic step, else their average.
    info = StepCase::HigherValue;
    bound = true;
    const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
    const double s = std::max({std::fabs(theta), std::fabs(dx), std::fabs(dp)});
    double gamma = s * std::sqrt(std::fmax(0.0, (theta / s) * (theta / s) - (dx / s) * (dp / s)));
    if (stp < stx) gamma = -gamma;
    const double p = (gamma - dx) + theta;
    const double q = ((gamma - dx) + gamma) + dp;
    const double r = p / q;
    const double stpc = stx + r * (stp - stx);
    const double stpq = stx + ((dx / ((fx - fp) / (stp - stx) + dx)) / 2.0) * (stp - stx);
    if (std::fabs(stpc - stx) < std::fabs(stpq - stx)) {
      stpf = stpc;
    } else {
      stpf = stpc + (stpq - stpc) / 2.0;
    }
    brackt = true;
  } else if (sgnd < 0.0) {
    // Case 2: lower value, derivatives of opposite sign; the minimum is bracketed.
    // Take the step farther from stp of the cubic and secant steps.
    info = StepCase::OppositeSlopes;
    bound = false;
    const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
    const double s = std::max({std::fabs(theta), std::fabs(dx), std::fabs(dp)});
    double gamma = s * std::sqrt(std::fmax(0.0, (theta / s) * (theta / s) - (dx / s) * (dp / s)));
    if (stp > stx) gamma = -gamma;
    const double p = (gamma - dp) + theta;
    const double q = ((gamma - dp) + gamma) + dx;
    const double r = p / q;
    const double stpc = stp + r * (stx - stp);
    const double stpq = stp + (dp / (dp - dx)) * (stx - stp);
    stpf = std::fabs(stpc - stp) > std::fabs(stpq - stp) ? stpc : stpq;
    brackt = true;
  } else if (std::fabs(dp) < std::fabs(dx)) {
    // Case 3: lower value, same-sign derivatives, decreasing magnitude. The cubic
    // step is used only if the cubic tends to infinity in the step's direction or
    // its minimum lies beyond stp; otherwise the step bound is taken.
    info = StepCase::ShrinkingSlope;
    bound = true;
    const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
    const double s = std::max({std::fabs(theta), std::fabs(dx), std::fabs(dp)});
    double gamma = s * std::sqrt(std::fmax(0.0, (theta / s) * (theta / s) - (dx / s) * (dp / s)));
    if (stp > stx) gamma = -gamma;
    const double p = (gamma - dp) + theta;
    const double q = (gamma + (dx - dp)) + gamma;
    const double r = p / q;
    double stpc;
    if (r < 0.0 && gamma != 0.0) {
      stpc = stp + r * (stx - stp);
    } else if (stp > stx) {
      stpc = stpmax;
    } else {
      stpc = stpmin;
    }
    const double stpq = stp + (dp / (dp - dx)) * (stx - stp);
    if (brackt) {
      stpf = std::fabs(stp - stpc) < std::fabs(stp - stpq) ? stpc : stpq;
    } else {
      stpf = std::fabs(stp - stpc) > std::fabs(stp - stpq) ? stpc : stpq;
    }
  } else {
    // Case 4: lower value, same-sign derivatives, no decrease in magnitude.
    info = StepCase::SteadySlope;
    bound = false;
    if (brackt) {
      const double theta = 3.0 * (fp - fy) / (sty - stp) + dy + dp;
      const double s = std::max({std::fabs(theta), std::fabs(dy), std::fabs(dp)});
      double gamma = s * std::sqrt(std::fmax(0.0, (theta / s) * (theta / s) - (dy / s) * (dp / s)));
      if (stp > sty) gamma = -gamma;
      const double p = (gamma - dp) + theta;
      const double q = ((gamma - dp) + gamma) + dy;
      const double r = p / q;
      stpf = stp + r * (sty - stp);
    } else if (stp > stx) {
      stpf = stpmax;
    } else {
      stpf = stpmin;
    }
  }

  // Update the interval of uncertainty.
  if (fp > fx) {
    sty = stp;
    fy = fp;
    dy = dp;
  } else {
    if (sgnd < 0.0) {
      sty = stx;
      fy = fx;
      dy = dx;
    }
    stx = stp;
    fx = fp;
    dx = dp;
  }

  // Safeguard the new step.
  stpf = std::min(stpmax, stpf);
  stpf = std::max(stpmin, stpf);
  stp = stpf;
  if (brackt && bound) {
    if (sty > stx) {
      stp = std::min(stx + 0.66 * (sty - stx), stp);
    } else {
      stp = std::max(stx + 0.66 * (sty - stx), stp);
    }
  }
  return info;
}

// Evaluates a trial point into `trial` (cost, gradient, the point clamped into the box).
// The refusal of the objective, or the non-finite failure, when the point is unusable.
// The gradient is asked for first: an objective whose gradient pass makes the value on the
// way (the binned models) answers the value at the same point from it.
std::optional<Error> evaluate_trial(const BoundedProblem& problem, std::span<const double> y, LinePoint& trial) {
  auto grad = problem.gradient(y);
  auto cost = problem.cost(y);
  if (!cost) return std::move(cost.error());
  if (!grad) return std::move(grad.error());
  if (!std::isfinite(*cost) || !all_finite(*grad)) return Error::computation(kNonFiniteTrial);
  trial.f = *cost;
  trial.g = std::move(*grad);
  // The iterate is the point that was evaluated: the trial clamped into the box.
  trial.x = problem.clamp(y);
  return std::nullopt;
}

struct CorrectionPair {
  std::vector<double> s;
  std::vector<double> y;
  double rho;  // 1 / (s . y)
  double sy;
  double yy;
};

// q += a v, elementwise (the factor held in a local: a store into q cannot change it).
void add_scaled(std::vector<double>& q, double a, const std::vector<double>& v) {
  double* out = q.data();
  const double* in = v.data();
  const std::size_t n = q.size();
  for (std::size_t i = 0; i < n; ++i) out[i] += a * in[i];
}

// Two-loop recursion: d = -H g with the stored pairs (oldest first), from `inverse` where
// given (else the identity scaled by the last pair's curvature).
std::vector<double> search_direction(std::span<const double> g, const std::deque<CorrectionPair>& pairs,
                                     const std::function<void(std::span<double>)>* inverse) {
  std::vector<double> q(g.begin(), g.end());
  std::vector<double> alpha(pairs.size());
  for (std::size_t k = pairs.size(); k-- > 0;) {
    const auto& p = pairs[k];
    alpha[k] = p.rho * dot(p.s, q);
    add_scaled(q, -alpha[k], p.y);
  }
  if (inverse != nullptr) {
    (*inverse)(q);
  } else {
    const double gamma = pairs.empty() ? 1.0 : pairs.back().sy / pairs.back().yy;
    for (double& v : q) v *= gamma;
  }
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto& p = pairs[k];
    const double beta = p.rho * dot(p.y, q);
    add_scaled(q, alpha[k] - beta, p.s);
  }
  for (double& v : q) v = -v;
  return q;
}

}  // namespace

IterationResult<LinePoint> more_thuente_search(const BoundedProblem& problem, std::span<const double> x, double f,
                                               std::span<const double> g, std::span<const double> d,
                                               const MoreThuenteSettings& settings) {
  const Bounds& bounds = problem.bounds();
  const double dginit = path_derivative(g, d, x, bounds);
  if (!(dginit < 0.0)) return fail(Error::computation(kNotDescent));

  const double ftol = settings.c1;
  const double gtol = settings.c2;
  const double xtol = settings.xtol;
  const double stpmin = settings.step_min;
  const double stpmax = settings.step_max;
  const double xtrapf = settings.extrapolation;
  const std::uint64_t maxfev = std::max<std::uint64_t>(settings.max_evaluations, 1);

  bool brackt = false;
  bool stage1 = true;
  StepCase infoc = StepCase::HigherValue;
  std::uint64_t nfev = 0;
  const double finit = f;
  const double dgtest = ftol * dginit;
  double width = stpmax - stpmin;
  double width1 = width / 0.5;

  // (stx, fx, dgx): the step with the lowest value so far; (sty, fy, dgy): the
  // other end of the interval of uncertainty.
  double stx = 0.0, fx = finit, dgx = dginit;
  double sty = 0.0, fy = finit, dgy = dginit;
  double stp = settings.initial_step;
  double stmin = 0.0, stmax = 0.0;

  // Steps refused by the objective bound the search on either side of stx: trials stay
  // strictly inside (refused_below, refused_above). `best` is the evaluated point at stx
  // once a trial has become the best step.
  double refused_below = -std::numeric_limits<double>::infinity();
  double refused_above = std::numeric_limits<double>::infinity();
  std::uint64_t n_refused = 0;
  std::optional<LinePoint> best;

  LinePoint trial;
  std::vector<double> y(x.size());
  for (;;) {
    // Before each trial: a model whose passes do not look for a cancel themselves costs a
    // whole search of trials otherwise.
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    if (brackt) {
      stmin = std::min(stx, sty);
      stmax = std::max(stx, sty);
    } else {
      stmin = stx;
      stmax = stp + xtrapf * (stp - stx);
    }
    stp = std::max(stp, stpmin);
    stp = std::min(stp, stpmax);
    // On an unusual termination the last trial is the best step so far.
    if ((brackt && (stp <= stmin || stp >= stmax)) || nfev >= maxfev - 1 || infoc == StepCase::Rejected ||
        (brackt && stmax - stmin <= xtol * stmax)) {
      stp = stx;
    }

    // Back off from the refused steps: halfway from stx towards the nearest of them.
    if (stp >= refused_above) stp = stx + 0.5 * (refused_above - stx);
    if (stp <= refused_below) stp = stx - 0.5 * (stx - refused_below);

    for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] + stp * d[i];
    auto refusal = evaluate_trial(problem, y, trial);
    if (refusal) {
      // A cancel ends the search at once: it is no refusal of this step.
      if (kr::platform::cancel::is_cancelled_error(*refusal)) return fail(std::move(*refusal));
      ++n_refused;
      if (stp > stx) {
        refused_above = stp;
      } else {
        refused_below = stp;
      }
      const double retreat = 0.5 * std::fabs(stp - stx);
      if (retreat < stpmin || n_refused >= settings.max_refused) {
        if (best) return std::move(*best);
        return fail(std::move(*refusal));
      }
      continue;
    }
    ++nfev;
    const double dg = path_derivative(trial.g, d, y, bounds);
    const double ftest1 = finit + stp * dgtest;

    int info = 0;
    if ((brackt && (stp <= stmin || stp >= stmax)) || infoc == StepCase::Rejected) info = 6;  // rounding errors
    if (stp == stpmax && trial.f <= ftest1 && dg <= dgtest) info = 5;        // at the largest step
    if (stp == stpmin && (trial.f > ftest1 || dg >= dgtest)) info = 4;      // at the smallest step
    if (nfev >= maxfev) info = 3;                                            // evaluation budget
    if (brackt && stmax - stmin <= xtol * stmax) info = 2;                   // interval too narrow
    if (trial.f <= ftest1 && std::fabs(dg) <= gtol * (-dginit)) info = 1;   // strong Wolfe conditions
    if (info > 1 && trial.f > fx) {
      // A search that stops short of the strong Wolfe conditions ends on its best step:
      // a last trial above it (the smallest step, uphill of a minimum that lies closer
      // still) is never handed on, and with no step below the start there is none.
      if (best) return std::move(*best);
      return fail(Error::computation(kNoDecrease));
    }
    if (info != 0) return trial;
    if (settings.stop_at_rounding && !(trial.f < finit)) {
      // No decrease to see: the slope promises less than the value's rounding, or the
      // value rose by more than the slopes at the two ends of the step allow a smooth
      // function to (twice the step times the larger of them), by no more than a sum's
      // rounding: the values are rounding there, while the slopes still tell.
      const double rise = trial.f - finit;
      const bool below_rounding = -stp * dginit <= kRoundingFloor * std::fabs(finit);
      const bool rounding_rise = rise > 2.0 * stp * std::fmax(-dginit, std::fabs(dg)) &&
                                 rise <= kSumRoundingCeiling * std::fabs(finit);
      if (below_rounding || rounding_rise) {
        if (best) return std::move(*best);
        return fail(Error::computation(kNoDecrease));
      }
    }
    const double stx_before = stx;

    if (stage1 && trial.f <= ftest1 && dg >= std::min(ftol, gtol) * dginit) stage1 = false;

    if (stage1 && trial.f <= fx && trial.f > ftest1) {
      // Until a step with sufficient decrease and the curvature of the first stage
      // is found, work on the modified function psi(stp) = f(stp) - stp * dgtest.
      const double fm = trial.f - stp * dgtest;
      double fxm = fx - stx * dgtest;
      double fym = fy - sty * dgtest;
      const double dgm = dg - dgtest;
      double dgxm = dgx - dgtest;
      double dgym = dgy - dgtest;
      SearchInterval iv{{stx, fxm, dgxm}, {sty, fym, dgym}, brackt};
      infoc = safeguarded_step(iv, stp, fm, dgm, stmin, stmax);
      stx = iv.x.step, fxm = iv.x.f, dgxm = iv.x.d;
      sty = iv.y.step, fym = iv.y.f, dgym = iv.y.d;
      brackt = iv.bracketed;
      fx = fxm + stx * dgtest;
      fy = fym + sty * dgtest;
      dgx = dgxm + dgtest;
      dgy = dgym + dgtest;
    } else {
      SearchInterval iv{{stx, fx, dgx}, {sty, fy, dgy}, brackt};
      infoc = safeguarded_step(iv, stp, trial.f, dg, stmin, stmax);
      stx = iv.x.step, fx = iv.x.f, dgx = iv.x.d;
      sty = iv.y.step, fy = iv.y.f, dgy = iv.y.d;
      brackt = iv.bracketed;
    }

    // The trial that became the best step is kept for a search that gives up later.
    if (stx != stx_before) best = trial;

    // Force a sufficient decrease of the interval of uncertainty.
    if (brackt) {
      if (std::fabs(sty - stx) >= 0.66 * width1) stp = stx + 0.5 * (sty - stx);
      width1 = width;
      width = std::fabs(sty - stx);
    }
  }
}

IterationResult<LbfgsRun> run_lbfgs(const BoundedProblem& problem, std::vector<double> x0,
                                    const LbfgsSettings& settings) {
  LbfgsRun run;
  std::vector<double> x = std::move(x0);
  auto cost0 = settings.start_cost ? Result<double>(*settings.start_cost) : problem.cost(x);
  KR_TRY(cost0);
  auto grad0 = problem.gradient(x);
  KR_TRY(grad0);
  double f = *cost0;
  std::vector<double> g = std::move(*grad0);
  double prev_cost = std::numeric_limits<double>::infinity();

  auto update_best = [&]() {
    const bool same_infinity = std::isinf(f) && std::isinf(run.best_cost) && std::signbit(f) == std::signbit(run.best_cost);
    if (f < run.best_cost || same_infinity) {
      run.best_param = x;
      run.best_cost = f;
      run.best_is_last = true;
    } else {
      run.best_is_last = false;
    }
  };
  update_best();

  const std::size_t memory = std::max<std::size_t>(settings.memory, 1);
  std::deque<CorrectionPair> pairs;
  constexpr double kEps = std::numeric_limits<double>::epsilon();

  for (;;) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    if (norm2(g) < settings.tol_grad) {
      run.termination = kSolverConverged;
      run.converged = true;
      run.stop = LbfgsStop::GradientNorm;
      break;
    }
    if (std::fabs(prev_cost - f) < settings.tol_cost) {
      run.termination = kSolverConverged;
      run.converged = true;
      run.stop = LbfgsStop::CostChange;
      break;
    }
    if (run.iterations >= settings.max_iter) {
      run.termination = kMaxItersReached;
      run.stop = LbfgsStop::MaxIterations;
      break;
    }
    if (f <= settings.target_cost) {
      run.termination = kTargetCostReached;
      run.converged = true;
      run.stop = LbfgsStop::TargetCost;
      break;
    }

    std::vector<double> d = search_direction(g, pairs, settings.inverse_hessian);
    // A parameter held at a bound by its projected gradient stays there.
    for (std::size_t i = 0; i < d.size() && i < problem.bounds().size(); ++i) {
      const auto [lo, hi] = problem.bounds()[i];
      if (g[i] == 0.0 && (x[i] <= lo + 1e-12 || x[i] >= hi - 1e-12)) d[i] = 0.0;
    }
    auto step = more_thuente_search(problem, x, f, g, d, settings.line_search);
    ++run.iterations;
    if (!step) {
      if (kr::platform::cancel::is_cancelled_error(step.error())) return fail(std::move(step.error()));
      run.termination = "Line search terminated with: '" + failure_text(step.error()) + "'";
      run.stop = LbfgsStop::LineSearch;
      break;
    }

    // Keep the correction pair only when it has positive curvature, so that the
    // implicit inverse Hessian stays positive definite (the projected gradient at
    // an active bound can break the curvature condition).
    CorrectionPair pair;
    pair.s.resize(x.size());
    pair.y.resize(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      pair.s[i] = step->x[i] - x[i];
      pair.y[i] = step->g[i] - g[i];
    }
    pair.sy = dot(pair.s, pair.y);
    pair.yy = dot(pair.y, pair.y);
    if (std::isfinite(pair.sy) && std::isfinite(pair.yy) && pair.sy > kEps * pair.yy) {
      pair.rho = 1.0 / pair.sy;
      pairs.push_back(std::move(pair));
      if (pairs.size() > memory) pairs.pop_front();
    }

    prev_cost = f;
    x = std::move(step->x);
    f = step->f;
    g = std::move(step->g);
    update_best();
  }
  run.gradient = std::move(g);
  return run;
}

}  // namespace kr::optimize
