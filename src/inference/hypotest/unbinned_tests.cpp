#include "inference/hypotest/unbinned_tests.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "core/try.hpp"
#include "inference/hypotest/asymptotic.hpp"
#include "inference/mle/diagnostics.hpp"
#include "platform/cancel.hpp"

namespace kr::inference::hypotest {

using kr::unbinned::model::UnbinnedModel;

namespace {

// A minimum of the model with the POI held at `value`, started from `start` with the POI
// element set to `value`.
Result<kr::optimize::OptimizationResult> pinned_fit(const UnbinnedModel& model,
                                                                 const kr::inference::mle::MaximumLikelihoodEstimator& mle,
                                                                 std::size_t poi, double value,
                                                                 std::vector<double> start) {
  const UnbinnedModel pinned = model.with_fixed_param(poi, value);
  start[poi] = value;
  return mle.fit_minimum_from(pinned, start);
}

// The conditional minimum with the POI held at `value`, run from the free fit's point and
// from the model's start values (the POI element set to `value` in both): a likelihood with
// several minima (free tail parameters, a shoulder) reaches different ones from the two,
// and a user who fixes the parameter and fits from either start expects the lower. The
// better converged run stands (better_of_routes); the work of both adds up. `from_start_first`
// orders the runs, so that the first start's value stays the reported initial value.
Result<kr::optimize::OptimizationResult> conditional_minimum(const UnbinnedModel& model,
                                                             const kr::inference::mle::MaximumLikelihoodEstimator& mle,
                                                             std::size_t poi, double value,
                                                             const std::vector<double>& fitted, bool from_start_first) {
  const std::vector<double> init = model.parameter_init();
  const std::vector<double>& first_start = from_start_first ? init : fitted;
  const std::vector<double>& second_start = from_start_first ? fitted : init;
  auto first = pinned_fit(model, mle, poi, value, first_start);
  KR_TRY(first);
  auto second = pinned_fit(model, mle, poi, value, second_start);
  if (!second) return first;
  return kr::inference::mle::better_of_routes(std::move(*first), std::move(*second));
}

}  // namespace

Result<UnbinnedHypotestResult> unbinned_hypotest_impl(const UnbinnedModel& model,
                                                      const kr::inference::mle::MaximumLikelihoodEstimator& mle,
                                                      std::uint64_t poi_index, double mu) {
  const std::size_t p = static_cast<std::size_t>(poi_index);
  if (p >= model.dim()) return fail(Error::validation("No POI defined"));
  auto free = mle.fit_minimum_from(model, model.parameter_init());
  KR_TRY(free);
  UnbinnedHypotestResult out;
  out.mu_test = mu;
  out.nll_hat = free->nll;
  out.mu_hat = free->parameters[p];
  out.converged_hat = free->converged;
  out.n_iter_hat = free->n_iter;
  auto at_mu = conditional_minimum(model, mle, p, mu, free->parameters, false);
  KR_TRY(at_mu);
  out.nll_mu = at_mu->nll;
  out.converged_mu = at_mu->converged;
  out.n_iter_mu = at_mu->n_iter;
  out.q_mu = one_sided_q(out.mu_hat, mu, out.nll_mu, out.nll_hat);
  const auto [lo, hi] = model.parameter_bounds()[p];
  if (lo <= 0.0 && hi >= 0.0) {
    auto at_zero = conditional_minimum(model, mle, p, 0.0, free->parameters, false);
    KR_TRY(at_zero);
    out.nll_mu0 = at_zero->nll;
    // Discovery: an excess (mu_hat >= 0) counts, a deficit gives 0.
    const double diff = 2.0 * (at_zero->nll - out.nll_hat);
    out.q0 = (out.mu_hat < 0.0 || std::isnan(diff)) ? 0.0 : std::fmax(diff, 0.0);
  }
  return out;
}

Result<kr::inference::profile_likelihood::ProfileLikelihoodScan> unbinned_profile_scan(
    const UnbinnedModel& model, const kr::inference::mle::MaximumLikelihoodEstimator& mle,
    std::span<const double> mu_values) {
  const auto poi = model.poi_index();
  if (!poi) return fail(Error::validation("No POI defined"));
  const std::size_t p = static_cast<std::size_t>(*poi);
  KR_TRY(kr::inference::profile_likelihood::check_poi_values(mu_values, model.parameter_bounds()[p], "mu_values"));
  auto free = mle.fit_minimum_from(model, model.parameter_init());
  KR_TRY(free);
  kr::inference::profile_likelihood::ProfileLikelihoodScan scan;
  scan.poi_index = *poi;
  scan.mu_hat = free->parameters[p];
  scan.nll_hat = free->nll;
  for (const double mu : mu_values) {
    auto fit = conditional_minimum(model, mle, p, mu, free->parameters, true);
    KR_TRY(fit);
    kr::inference::profile_likelihood::ProfilePoint point;
    point.mu = mu;
    point.nll_mu = fit->nll;
    point.q_mu = one_sided_q(scan.mu_hat, mu, fit->nll, scan.nll_hat);
    point.converged = fit->converged;
    point.n_iter = fit->n_iter;
    scan.points.push_back(std::move(point));
  }
  return scan;
}

Result<std::vector<kr::inference::mle::RankingEntry>> unbinned_ranking_impl(
    const UnbinnedModel& model, const kr::inference::mle::MaximumLikelihoodEstimator& mle, std::uint64_t poi_index) {
  const std::size_t poi = static_cast<std::size_t>(poi_index);
  auto nominal = mle.fit(model);
  KR_TRY(nominal);
  // Impacts are shifts of the POI from its best fit: from a point that is none they are
  // shifts from nowhere.
  if (!nominal->converged) {
    return fail(Error::validation("Nominal fit did not converge: " + nominal->termination_reason));
  }
  const double mu_hat = nominal->parameters[poi];
  using Entry = kr::inference::mle::RankingEntry;
  std::vector<Entry> rows;
  const auto& params = model.parameters();
  for (std::size_t j = 0; j < params.size(); ++j) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    const auto& p = params[j];
    const auto [lo, hi] = p.bounds;
    if (j == poi || !p.constraint || std::fabs(hi - lo) < 1e-12) continue;
    const double mean = p.constraint->mean, sigma = p.constraint->sigma;
    if (!(std::isfinite(sigma) && sigma > 0.0)) continue;
    const double up = std::isnan(mean + sigma) ? hi : std::fmin(hi, mean + sigma);
    const double down = std::isnan(mean - sigma) ? lo : std::fmax(lo, mean - sigma);
    Entry e;
    e.name = p.name;
    // The POI of one held refit: NaN when it failed, noted on the row either way (as the
    // binned ranking notes it).
    auto refit = [&](double value) -> double {
      auto r = pinned_fit(model, mle, j, value, nominal->parameters);
      if (!r) {
        if (e.refits != Entry::Refits::failed) e.failure = r.error().display();
        e.refits = Entry::Refits::failed;
        return std::numeric_limits<double>::quiet_NaN();
      }
      if (!r->converged && e.refits == Entry::Refits::converged) e.refits = Entry::Refits::not_converged;
      return r->parameters[poi];
    };
    e.delta_mu_up = refit(up) - mu_hat;
    e.delta_mu_down = refit(down) - mu_hat;
    e.pull = (nominal->parameters[j] - mean) / sigma;
    e.constraint = nominal->uncertainties[j] / sigma;
    rows.push_back(std::move(e));
  }
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  kr::inference::mle::sort_ranking(rows);
  return rows;
}

}  // namespace kr::inference::hypotest
