#include "inference/mle/fine_gray.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/try.hpp"
#include "models/survival/common.hpp"

KR_MLE_FIT_TEMPLATES(template, kr::models::survival::FineGrayModel)

namespace kr::inference::mle {

namespace sv = kr::models::survival;

Result<sv::FineGrayResult> fine_gray_fit(std::span<const double> times, std::span<const std::uint32_t> events,
                                         std::span<const std::vector<double>> x, std::uint32_t target_cause) {
  KR_TRY_ASSIGN(model, sv::FineGrayModel::create(times, events, x, target_cause));
  const MaximumLikelihoodEstimator estimator;
  KR_TRY_ASSIGN(fit, estimator.fit(model));
  // No result without an optimum: the fit says why (a covariate that separates the target
  // events runs off, "no finite maximum: ... (separation)").
  if (!fit.converged) return fail(Error::computation(fit.termination_reason));
  const std::size_t p = model.dim();
  std::vector<bool> held(p, false);
  for (const auto& a : model.aliased_coefficients()) held[a.index] = true;
  // A direction of the rest along which the information is singular up to rounding, though
  // no covariate is an exact combination of the others, leaves no standard error to give.
  std::vector<double> beta = fit.parameters;
  for (std::size_t j = 0; j < p; ++j)
    if (held[j]) beta[j] = 0.0;
  KR_TRY_ASSIGN(at, model.terms(beta));
  for (std::size_t j = 0; j < p; ++j) {
    if (!held[j]) continue;
    for (std::size_t k = 0; k < p; ++k) at.hessian[j * p + k] = at.hessian[k * p + j] = 0.0;
    at.hessian[j * p + j] = -1.0;
  }
  if (auto flat = sv::fine_gray_flat_direction(at.hessian, p)) {
    return fail(Error::computation("the information matrix is singular: " + *flat +
                                   " not identifiable (a constant or collinear covariate)"));
  }
  sv::FineGrayResult out;
  out.n = model.n();
  out.n_events = model.n_events();
  out.log_likelihood = -fit.nll;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::span<const double> spread = model.spread();
  for (std::size_t j = 0; j < p; ++j) {
    if (held[j]) {
      out.coefficients.push_back(nan);
      out.se.push_back(nan);
      out.z.push_back(nan);
      out.p_values.push_back(nan);
      continue;
    }
    const double se = fit.uncertainties[j];
    out.coefficients.push_back(fit.parameters[j] / spread[j]);
    out.se.push_back(se / spread[j]);
    if (se > 0.0 && std::isfinite(se)) {
      const double z = fit.parameters[j] / se;
      out.z.push_back(z);
      out.p_values.push_back(2.0 * (0.5 * std::erfc(std::abs(z) / sv::kSqrt2)));
    } else {
      out.z.push_back(0.0);
      out.p_values.push_back(1.0);
    }
  }
  for (const auto& a : model.aliased_coefficients()) out.warnings.push_back(a.note);
  return out;
}

}  // namespace kr::inference::mle
