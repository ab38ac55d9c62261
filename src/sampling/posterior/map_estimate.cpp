/*
 * Turns a posterior into something a minimiser can work on, and a finished fit of it into a MAP
 * estimate. A caller has the start and tolerance checked first, then minimises the negated log
 * posterior, then hands the fit over to be unpacked. Unpacking evaluates the model again at the
 * mode, so that likelihood and prior are reported apart, and may run a second fit without priors
 * for the shrinkage. Trouble with standard errors or shrinkage ends in a warning and an absent
 * field, while a bad start or tolerance is an error. The matrix inversion at the end stands alone
 * and shares no state with the rest.
 */
#include "sampling/posterior/map_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "optimize/given_start.hpp"
#include "core/try.hpp"
#include "inference/mle/estimator.hpp"
#include "inference/mle/hessian.hpp"
#include "core/fit_result.hpp"
#include "platform/log.hpp"
#include "platform/number_text.hpp"

namespace kr::sampling::posterior {

namespace {

// Sum of the normal-prior kernels at x; unusable widths and flat priors add nothing.
double log_prior_at(const std::vector<Prior>& priors, std::span<const double> x) {
  double total = 0.0;
  const std::size_t n = std::min(priors.size(), x.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Prior& p = priors[i];
    // Written as a negated "usable" test so that a NaN width is skipped along with zero, negative
    // and infinite ones.
    if (!p.is_normal() || !(p.width > 0.0 && std::isfinite(p.width))) continue;
    const double z = (x[i] - p.center) / p.width;
    // The kernel carries no normalising constant: center 0, width 2 and x = 3 give z = 1.5 and add
    // -1.125.
    total += (z * -0.5) * z;
  }
  return total;
}

std::optional<std::vector<double>> shrinkage_against_mle(const kr::core::ModelView& model,
                                                         std::span<const double> params) {
  // The reference fit has settings of its own, so the caller's `tol` and `max_iter` do not reach
  // it.
  kr::inference::mle::MaximumLikelihoodEstimator mle;
  mle.max_iter = 1000;
  mle.tol = 1e-6;
  mle.m = 0;
  mle.smooth_bounds = false;
  auto fit = mle.fit(model);
  if (!fit) {
    kr::platform::log::warn(kLogTarget, "MAP: MLE fit for shrinkage failed: " + fit.error().display());
    return std::nullopt;
  }
  const std::vector<double>& best = fit->parameters;
  const std::size_t k = std::min(best.size(), params.size());
  std::vector<double> out(k);
  for (std::size_t i = 0; i < k; ++i) {
    const double d = params[i] - best[i];
    // Dividing by the signed estimate makes a pull towards zero negative on either side: 2 to 1.5
    // and -2 to -1.5 both give -0.25. Near zero the ratio would blow up, so the plain difference
    // stands in.
    out[i] = std::abs(best[i]) < 1e-15 ? d : d / best[i];
  }
  return out;
}


}  // namespace

Result<double> MapObjective::eval(std::span<const double> x) const {
  auto lp = posterior_.logpdf(x);
  KR_TRY(lp);
  return -*lp;
}

Result<std::vector<double>> MapObjective::gradient(std::span<const double> x) const {
  auto g = posterior_.grad(x);
  KR_TRY(g);
  for (double& v : *g) v = -v;
  return g;
}

// Length is tested before the entries, and the entries before the model's own start check, which
// therefore sees only a finite vector of the right size.
Result<void> check_map_config(const kr::core::ModelView& model, const MapEstimateConfig& config) {
  const std::uint64_t n = model.dim();
  if (config.init && config.init->size() != n) {
    return fail(Error::validation("map_estimate: init length " + std::to_string(config.init->size()) +
                                  " != model.dim() " + std::to_string(n)));
  }
  if (config.init) {
    const std::vector<double>& init = *config.init;
    for (std::size_t i = 0; i < init.size(); ++i) {
      if (!std::isfinite(init[i])) {
        return fail(Error::validation("map_estimate: init[" + std::to_string(i) + "] must be finite, got " +
                                      kr::platform::plain_float(init[i])));
      }
    }
    KR_TRY(kr::optimize::check_given_start(model, init, "map_estimate: init"));
  }
  // Every gradient passes an infinite tolerance: the start itself would be called converged.
  // NaN and negative tolerances are the optimiser's to refuse.
  if (config.tol == std::numeric_limits<double>::infinity()) {
    return fail(Error::validation("map_estimate: tol must be finite, got inf"));
  }
  return {};
}

MapEstimateResult map_result_of(const Posterior& posterior, kr::FitResult&& fit, const MapEstimateConfig& config) {
  const kr::core::ModelView& model = posterior.model();
  const std::size_t n = static_cast<std::size_t>(model.dim());
  MapEstimateResult out;
  out.n_iter = fit.n_iter;
  out.converged = fit.converged;
  out.nll_posterior = fit.nll;
  // The fit's point is moved out here; everything below must read `out.params`, not
  // `fit.parameters`.
  out.params = std::move(fit.parameters);
  // Matched by prefix against the wording of `no_mode_text`; changing that text alone would
  // silence this warning.
  if (!fit.converged && fit.termination_reason.starts_with("no mode within double precision")) {
    kr::platform::log::warn(kLogTarget, "MAP: " + fit.termination_reason);
  }
  auto nll = model.nll(out.params);
  // A failed evaluation becomes NaN, so the rest of the estimate still reaches the caller.
  out.nll = nll ? *nll : std::numeric_limits<double>::quiet_NaN();
  out.log_prior = log_prior_at(posterior.priors(), out.params);
  std::vector<std::string> names = model.parameter_names();
  if (!names.empty()) out.param_names = std::move(names);
  if (config.compute_se) {
    // The fit's standard errors, the inverse of its Hessian of the negative log posterior;
    // none where the fit kept no covariance (the curvature unusable: the estimator's
    // diagonal fallback stands in its uncertainties).
    if (fit.uncertainties.size() == n && fit.covariance) {
      out.se = std::move(fit.uncertainties);
    } else {
      kr::platform::log::warn(kLogTarget, "MAP: Hessian inversion failed, standard errors unavailable");
    }
  }
  if (config.compute_shrinkage) out.shrinkage = shrinkage_against_mle(model, out.params);
  return out;
}

std::optional<std::vector<std::vector<double>>> invert_spd(const std::vector<std::vector<double>>& rows) {
  const std::size_t n = rows.size();
  kr::inference::mle::DenseMatrix a = kr::inference::mle::DenseMatrix::zeros(n, n);
  for (std::size_t r = 0; r < n; ++r) {
    // Entries missing from a short row stay zero: rows {4} and {0, 2, 9} are read as the 2 by 2
    // matrix with diagonal 4, 2.
    const std::size_t cols = std::min(n, rows[r].size());
    for (std::size_t c = 0; c < cols; ++c) a(r, c) = rows[r][c];
  }
  auto inverse = kr::inference::mle::invert_with_ridge(a, n);
  if (!inverse) return std::nullopt;
  std::vector<std::vector<double>> out(n, std::vector<double>(n));
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) out[r][c] = (*inverse)(r, c);
  }
  return out;
}

}  // namespace kr::sampling::posterior
