#pragma once
// Profile-likelihood confidence interval of one parameter of any model: each end found
// by bisection between the best-fit value and a bracket end, every evaluation a
// conditional fit of the model with that parameter held by equal bounds: the road of the
// model's own fits (its scales, prepared state, exact Hessian, guard bounds, zero limits,
// kinks and restarts), the held entry hidden from the minimiser.
//
// `tol` is absolute, in the parameter's units: a bisected end lies within tol / 2 of the
// crossing. An interval with a bisected end that is not wider than tol says nothing about
// where its ends are, and is refused (the Validation error "the profile interval of
// parameter {k}, [{lo}, {hi}], is not wider than tol = {tol}, so its ends are not
// resolved; give a tol below the parameter's uncertainty"). An end where the bracket
// itself is inside the level (a bound, or a parameter held by equal bounds) is exact.
//
// A conditional fit that did not converge gives a value at or above the profile there: read
// inside the level it is inside, but read outside it says nothing, and bisecting on it put
// both ends next to the best fit (a mixed model's slope, REML, with the covariate 700 from
// zero: [10.389, 10.467] for a profile of [8.88, 12.05]). Such a fit runs again from the
// point on the line between the nearest converged fits found inside and outside (the profile
// path runs smoothly between them), from the best fit and from the inside point, and the
// lowest end stands (a fit held at a bound may have no minimum to converge to: a Weibull
// shape held at its lower bound sends the scale to its guard).

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "core/try.hpp"
#include "inference/mle/estimator.hpp"
#include "platform/number_text.hpp"

namespace kr::inference::profile_likelihood {

struct ProfileCiResult {
  std::uint64_t param_idx = 0;
  double mle = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  std::uint64_t n_evals = 0;
};

// The interval of a binned model (profile_ci.cpp): its conditional fits are fits of the
// model's data, and the free fit is the one of the model and its data. `best_fit` and
// `nll_hat` are that free minimum as the caller holds it (a user's fit result): the free fit
// runs from best_fit, and where it ends below nll_hat by more than the fits' tolerance its
// end is the free minimum instead; a conditional fit of the search that ends below the free
// minimum hands its point to the free fit, which restarts the free minimisation from there,
// and the search runs again from the lower minimum. nll_hat and `mle` come from the lowest
// free minimum and both ends are bisected against it, so the interval does not depend on
// which fit of the model the caller gave. `mle` differs from best_fit[param_idx] when a lower
// minimum was found.
Result<ProfileCiResult> profile_ci_histfactory(const kr::models::histfactory::HistFactoryModel& model,
                                               std::span<const double> best_fit, std::uint64_t param_idx,
                                               const kr::inference::mle::MaximumLikelihoodEstimator& estimator,
                                               double nll_hat, double bracket_lo, double bracket_hi,
                                               double chi2_level, double tol);

namespace detail {

// The search against one free minimum (best_fit, nll_hat). `seen` is shown the parameters
// and value of every conditional fit, and returns true for one below the free minimum: the
// search then stops and gives no result (the caller lowers the free minimum and searches
// again). `count` gains the evaluations of the fits made either way, and is the
// result's n_evals.
template <kr::LogDensityModel M, class Seen>
Result<std::optional<ProfileCiResult>> profile_ci_against(const M& model, std::span<const double> best_fit,
                                                          std::uint64_t param_idx,
                                                          const kr::inference::mle::MaximumLikelihoodEstimator& estimator,
                                                          double nll_hat, double bracket_lo, double bracket_hi,
                                                          double chi2_level, double tol, std::uint64_t& count,
                                                          Seen&& seen) {
  const std::uint64_t dim = static_cast<std::uint64_t>(model.dim());
  if (param_idx >= dim) {
    return fail(Error::validation("param_idx " + std::to_string(param_idx) + " out of range (dim=" +
                                  std::to_string(dim) + ")"));
  }
  if (best_fit.size() <= param_idx) {
    return fail(Error::validation("best_fit length " + std::to_string(best_fit.size()) +
                                  " does not hold param_idx " + std::to_string(param_idx)));
  }
  if (best_fit.size() != dim) {
    return fail(Error::validation("best_fit length " + std::to_string(best_fit.size()) + " != model.dim() " +
                                  std::to_string(dim)));
  }
  const std::size_t k = static_cast<std::size_t>(param_idx);
  const double b = best_fit[k];
  const std::vector<double> x(best_fit.begin(), best_fit.end());
  Bounds held = model.parameter_bounds();
  // A fit below the free minimum ends the search: its error only carries it out.
  bool lowered = false;

  struct Conditional {
    double nll;
    std::vector<double> parameters;
    bool converged;
    std::string message;
  };
  // Conditional fit at v from s (its entry k replaced by v).
  auto cond_fit = [&](double v, std::span<const double> s) -> Result<Conditional> {
    held[k] = {v, v};
    std::vector<double> start(s.begin(), s.end());
    start[k] = v;
    auto r = estimator.fit_minimum_within(model, start, held);
    KR_TRY(r);
    count += r->n_fev;
    if (seen(std::as_const(*r))) {
      lowered = true;
      return fail(Error::computation("a conditional fit ended below the free minimum"));
    }
    return Conditional{r->nll, std::move(r->parameters), r->converged, std::move(r->message)};
  };
  auto outside_level = [&](double nll) { return 2.0 * (nll - nll_hat) > chi2_level; };
  // The fit at v from s, run again where it did not converge and reads outside the level:
  // from the point at v on the line between `inside` (a converged fit inside the level, at
  // inside[k]) and `outside` (one outside it, or empty), then from the best fit and from
  // `inside`; the lowest end stands.
  auto settled_fit = [&](double v, std::span<const double> s, std::span<const double> inside,
                         std::span<const double> outside) -> Result<Conditional> {
    auto f = cond_fit(v, s);
    KR_TRY(f);
    std::vector<double> between;
    if (!outside.empty() && outside[k] != inside[k]) {
      const double w = (v - inside[k]) / (outside[k] - inside[k]);
      between.resize(inside.size());
      for (std::size_t j = 0; j < inside.size(); ++j) between[j] = inside[j] + w * (outside[j] - inside[j]);
    }
    for (const std::span<const double> again : {std::span<const double>(between), std::span<const double>(x), inside}) {
      if (again.empty()) continue;
      if (f->converged || !outside_level(f->nll)) break;
      auto g = cond_fit(v, again);
      KR_TRY(g);
      if (g->nll < f->nll || (g->converged && !(f->nll < g->nll))) f = std::move(g);
    }
    return f;
  };

  // The end and whether bisection found it (else it is the bracket end, exact).
  auto search = [&](double end) -> Result<std::pair<double, bool>> {
    // A bracket end far from the best fit may be out of a plain fit's reach from there: then
    // the nearest of b + (end - b) / 2^j whose fit converges lends the end its start, the
    // line from the best fit through it carried on to the end.
    std::vector<double> toward;
    {
      auto direct = cond_fit(end, x);
      KR_TRY(direct);
      if (!direct->converged && outside_level(direct->nll)) {
        double t = 0.5;
        for (int j = 0; j < 6; ++j, t *= 0.5) {
          auto near = cond_fit(b + t * (end - b), x);
          KR_TRY(near);
          if (!near->converged) continue;
          toward.resize(x.size());
          for (std::size_t i = 0; i < x.size(); ++i) toward[i] = x[i] + (near->parameters[i] - x[i]) / t;
          break;
        }
      }
    }
    auto fe = settled_fit(end, toward.empty() ? std::span<const double>(x) : std::span<const double>(toward), x, {});
    KR_TRY(fe);
    if (!outside_level(fe->nll)) return std::pair{end, false};
    double inside = b;
    double outside = end;
    std::vector<double> s = x;
    std::vector<double> inside_point = x;
    std::vector<double> outside_point = fe->parameters;
    for (int it = 0; it < 100; ++it) {
      const double mid = (outside + inside) * 0.5;
      if (tol > std::fabs(inside - outside)) return std::pair{mid, true};
      auto fm = settled_fit(mid, s, inside_point, outside_point);
      KR_TRY(fm);
      s = std::move(fm->parameters);
      if (outside_level(fm->nll)) {
        outside = mid;
        if (fm->converged) outside_point = s;
      } else {
        inside = mid;
        inside_point = s;
      }
    }
    return std::pair{(outside + inside) * 0.5, true};
  };

  auto lower = search(bracket_lo);
  if (!lower && lowered) return std::optional<ProfileCiResult>{};
  KR_TRY(lower);
  auto upper = search(bracket_hi);
  if (!upper && lowered) return std::optional<ProfileCiResult>{};
  KR_TRY(upper);
  const auto [lo, lo_bisected] = *lower;
  const auto [hi, hi_bisected] = *upper;
  // A NaN tol never stops the bisection early: its 100 halvings resolve the ends.
  if ((lo_bisected || hi_bisected) && hi - lo <= tol) {
    using kr::platform::debug_float;
    return fail(Error::validation("the profile interval of parameter " + std::to_string(param_idx) + ", [" +
                                  debug_float(lo) + ", " + debug_float(hi) + "], is not wider than tol = " +
                                  debug_float(tol) +
                                  ", so its ends are not resolved; give a tol below the parameter's uncertainty"));
  }
  return std::optional<ProfileCiResult>{ProfileCiResult{param_idx, b, lo, hi, count}};
}

}  // namespace detail

template <kr::LogDensityModel M>
Result<ProfileCiResult> profile_ci(const M& model, std::span<const double> best_fit, std::uint64_t param_idx,
                                   const kr::inference::mle::MaximumLikelihoodEstimator& estimator, double nll_hat,
                                   double bracket_lo, double bracket_hi, double chi2_level, double tol) {
  if constexpr (std::is_same_v<M, kr::models::histfactory::HistFactoryModel>) {
    return profile_ci_histfactory(model, best_fit, param_idx, estimator, nll_hat, bracket_lo, bracket_hi, chi2_level,
                                  tol);
  } else {
    std::uint64_t count = 0;
    KR_TRY_ASSIGN(found, detail::profile_ci_against(model, best_fit, param_idx, estimator, nll_hat, bracket_lo,
                                                    bracket_hi, chi2_level, tol, count,
                                                    [](const kr::optimize::OptimizationResult&) { return false; }));
    return std::move(*found);
  }
}

}  // namespace kr::inference::profile_likelihood
