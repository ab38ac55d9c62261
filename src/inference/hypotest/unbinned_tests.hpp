#pragma once
// Profile-likelihood statistics and nuisance-parameter ranking of the unbinned model: the one-sided q_mu (and the
// discovery q0 where the POI range holds 0) from minimum-only fits, and the scan of q_mu
// over POI values.

#include <cstdint>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "inference/mle/estimator.hpp"
#include "inference/mle/ranking.hpp"
#include "inference/profile_likelihood/scan.hpp"
#include "unbinned/model/unbinned_model.hpp"

namespace kr::inference::hypotest {

struct UnbinnedHypotestResult {
  double mu_test = 0.0;
  double mu_hat = 0.0;
  double nll_hat = 0.0;
  double nll_mu = 0.0;
  double q_mu = 0.0;
  std::optional<double> q0;
  std::optional<double> nll_mu0;
  bool converged_hat = false;
  bool converged_mu = false;
  std::uint64_t n_iter_hat = 0;
  std::uint64_t n_iter_mu = 0;
};

// Free fit, fit at mu and, when the POI's bounds hold 0, the fit at 0; each conditional fit
// the lower of the runs from the free fit's point and from the model's start values (the
// POI at its held value in both). A fit error ends the call; a fit that did not converge does
// not (its flag is reported).
Result<UnbinnedHypotestResult> unbinned_hypotest_impl(const kr::unbinned::model::UnbinnedModel& model,
                                                      const kr::inference::mle::MaximumLikelihoodEstimator& mle,
                                                      std::uint64_t poi_index, double mu);

// Free fit, then one fit per mu (in the given order) with the POI held at mu, each the
// lower of the runs from the model's start values and from the free fit's point.
Result<kr::inference::profile_likelihood::ProfileLikelihoodScan> unbinned_profile_scan(
    const kr::unbinned::model::UnbinnedModel& model, const kr::inference::mle::MaximumLikelihoodEstimator& mle,
    std::span<const double> mu_values);

// Impact on the POI of each constrained nuisance parameter: refits with the parameter held
// one constraint width above and below its constraint mean (within its bounds), from a
// nominal fit that must converge. A row whose refits stopped short or failed says so
// (RankingEntry::refits; NaN on a failed side). Sorted by impact.
Result<std::vector<kr::inference::mle::RankingEntry>> unbinned_ranking_impl(
    const kr::unbinned::model::UnbinnedModel& model, const kr::inference::mle::MaximumLikelihoodEstimator& mle,
    std::uint64_t poi_index);

}  // namespace kr::inference::hypotest
