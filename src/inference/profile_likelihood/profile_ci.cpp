// The profile interval of a binned model's parameter, measured from the model's one free fit.
#include "inference/profile_likelihood/profile_ci.hpp"

#include <utility>
#include <vector>

#include "inference/mle/free_fit_owner.hpp"
#include "inference/mle/histfactory_fits.hpp"
#include "models/histfactory/model.hpp"

namespace kr::inference::profile_likelihood {

using kr::inference::mle::FreeFit;
using kr::optimize::OptimizationResult;

Result<ProfileCiResult> profile_ci_histfactory(const kr::models::histfactory::HistFactoryModel& model,
                                               std::span<const double> best_fit, std::uint64_t param_idx,
                                               const kr::inference::mle::MaximumLikelihoodEstimator& estimator,
                                               double nll_hat, double bracket_lo, double bracket_hi,
                                               double chi2_level, double tol) {
  const Bounds bounds = model.parameter_bounds();
  const kr::inference::mle::MinimumRoad road = kr::inference::mle::direct_road(estimator, model);
  OptimizationResult given;
  given.parameters.assign(best_fit.begin(), best_fit.end());
  given.nll = nll_hat;
  given.converged = true;
  FreeFit owner = FreeFit::at(estimator, model, bounds, std::move(given));
  // The caller's point is where the free fit is looked for: the free fit from there, kept
  // where it ends below that point (a fit result of another basin, or one that stopped short).
  {
    KR_TRY_ASSIGN(from_given, FreeFit::find(estimator, model, best_fit, bounds, road));
    if (owner.below(from_given.nll())) owner = std::move(from_given);
  }
  std::uint64_t count = 0;
  // Each search that a conditional fit below the free minimum ends lowers that minimum by
  // more than the fits' tolerance, so the searches end; the last one ran against a free
  // minimum that none of its fits went below.
  for (;;) {
    std::vector<OptimizationResult> lower;
    auto seen = [&](const OptimizationResult& fit) {
      if (!owner.below(fit.nll)) return false;
      lower.push_back(fit);
      return true;
    };
    const std::vector<double> from = owner.minimum().parameters;
    KR_TRY_ASSIGN(found, detail::profile_ci_against(model, from, param_idx, estimator, owner.nll(), bracket_lo,
                                                    bracket_hi, chi2_level, tol, count, seen));
    if (found) return std::move(*found);
    KR_TRY_ASSIGN(moved, owner.offer(road, lower));
    if (!moved) {
      // The free minimisation from the lower point failed: the search runs once more without
      // looking below, against the free minimum it has.
      KR_TRY_ASSIGN(last, detail::profile_ci_against(model, from, param_idx, estimator, owner.nll(), bracket_lo,
                                                     bracket_hi, chi2_level, tol, count,
                                                     [](const OptimizationResult&) { return false; }));
      return std::move(*last);
    }
  }
}

}  // namespace kr::inference::profile_likelihood
