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

#include <cmath>
#include <cstdint>
#include <span>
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

template <kr::LogDensityModel M>
Result<ProfileCiResult> profile_ci(const M& model, std::span<const double> best_fit, std::uint64_t param_idx,
                                   const kr::inference::mle::MaximumLikelihoodEstimator& estimator, double nll_hat,
                                   double bracket_lo, double bracket_hi, double chi2_level, double tol) {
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
  std::uint64_t count = 0;

  // Conditional fit at v from s (its entry k replaced by v): (value, parameters).
  auto cond_fit = [&](double v, std::span<const double> s) -> Result<std::pair<double, std::vector<double>>> {
    held[k] = {v, v};
    std::vector<double> start(s.begin(), s.end());
    start[k] = v;
    auto r = estimator.fit_minimum_within(model, start, held);
    KR_TRY(r);
    count += r->n_fev;
    return std::pair<double, std::vector<double>>{r->nll, std::move(r->parameters)};
  };

  // The end and whether bisection found it (else it is the bracket end, exact).
  auto search = [&](double end) -> Result<std::pair<double, bool>> {
    auto fe = cond_fit(end, x);
    KR_TRY(fe);
    if (2.0 * (fe->first - nll_hat) - chi2_level <= 0.0) return std::pair{end, false};
    double inside = b;
    double outside = end;
    std::vector<double> s = x;
    for (int it = 0; it < 100; ++it) {
      const double mid = (outside + inside) * 0.5;
      if (tol > std::fabs(inside - outside)) return std::pair{mid, true};
      auto fm = cond_fit(mid, s);
      KR_TRY(fm);
      s = std::move(fm->second);
      if (2.0 * (fm->first - nll_hat) > chi2_level) {
        outside = mid;
      } else {
        inside = mid;
      }
    }
    return std::pair{(outside + inside) * 0.5, true};
  };

  auto lower = search(bracket_lo);
  KR_TRY(lower);
  auto upper = search(bracket_hi);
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
  return ProfileCiResult{param_idx, b, lo, hi, count};
}

}  // namespace kr::inference::profile_likelihood
