// Profiled test statistics q0 and q_mu of a binned model with their gradients with
// respect to one sample's nominal main-bin yields. The fitted points are held fixed
// in the gradient: d/dnominal of 2 (nll(theta_c) - nll(theta_hat)).
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/try.hpp"
#include "inference/mle/free_fit_owner.hpp"
#include "inference/mle/histfactory_fits.hpp"
#include "platform/number_text.hpp"
#include "models/histfactory/model.hpp"

namespace kr::inference::mle {

using kr::models::histfactory::HistFactoryModel;
using kr::models::histfactory::NllScratch;

namespace {

using LossResult = Result<std::pair<double, std::vector<double>>>;

// The gradient has one zero per bin of the channel, the same length as in the nonzero case, so
// callers need not treat a zero statistic apart.
LossResult zero_loss(const HistFactoryModel& model, std::uint64_t channel_idx) {
  auto bins = model.channel_bin_count(channel_idx);
  KR_TRY(bins);
  return std::pair<double, std::vector<double>>{0.0, std::vector<double>(static_cast<std::size_t>(*bins), 0.0)};
}

// q0 when held_mu is 0 and discovery is true; q_mu otherwise.
LossResult profiled_loss(const MaximumLikelihoodEstimator& est, const HistFactoryModel& model,
                         std::uint64_t channel_idx, std::uint64_t sample_idx, double held_mu, bool discovery) {
  // The checks on the POI and the sample come before the first fit, so a rejected request costs no
  // minimisation.
  if (!model.poi_index) return fail(Error::validation("No POI defined"));
  KR_TRY(check_poi_free(model));
  const std::size_t poi = static_cast<std::size_t>(*model.poi_index);
  KR_TRY(model.validate_sample_nominal_override_linear_safe(channel_idx, sample_idx));
  // The road keeps working on this scratch and both gradients reuse it, so it has to outlive every
  // call of `road`.
  NllScratch scratch = NllScratch::for_model(model);
  const MinimumRoad road = scratch_road(est, model, &scratch);
  auto owner = FreeFit::find(est, model, model.parameter_init(), model.parameter_bounds(), road);
  KR_TRY(owner);
  if (!owner->minimum().converged) {
    return fail(Error::validation("Free fit at the sample's nominal yields did not converge: " +
                                  owner->minimum().message));
  }

  Bounds bounds = model.parameter_bounds();
  // Equal bounds pin the POI, and the start takes the same value so that it lies within them. The
  // other parameters start from the free minimum.
  bounds[poi] = {held_mu, held_mu};
  std::vector<double> start = owner->minimum().parameters;
  start[poi] = held_mu;
  auto fixed_fit = road(start, bounds);
  KR_TRY(fixed_fit);
  if (!fixed_fit->converged) {
    const std::string mu_text = discovery ? std::string("0") : kr::platform::plain_float(held_mu);
    return fail(Error::validation("Fixed fit (mu=" + mu_text + ") did not converge: " + fixed_fit->message));
  }
  // The fixed point is also a point of the free problem, so it may lower the free minimum.
  // `free_fit` is therefore read only after this offer.
  KR_TRY(owner->offer(road, *fixed_fit));
  const OptimizationResult* free_fit = &owner->minimum();
  const double mu_hat = free_fit->parameters[poi];
  const double nll_free = free_fit->nll;

  // The statistic is one-sided. For q_mu with held_mu = 1, a mu_hat of 1.3 gives zero while 0.7
  // goes on; for q0 a negative mu_hat gives zero.
  if (discovery ? (mu_hat < 0.0) : (mu_hat > held_mu)) return zero_loss(model, channel_idx);
  const double diff = 2.0 * (fixed_fit->nll - nll_free);
  // NaN and negative differences become exactly 0, which the next test relies on. NLLs of 105.2
  // fixed and 103.2 free give t = 4.
  const double t = (std::isnan(diff) || !(diff > 0.0)) ? 0.0 : diff;
  if (t == 0.0) return zero_loss(model, channel_idx);

  const auto prepared = model.prepare();
  auto bins = model.channel_bin_count(channel_idx);
  KR_TRY(bins);
  const auto n = static_cast<std::size_t>(*bins);
  std::vector<double> g_free(n, 0.0);
  std::vector<double> g_fixed(n, 0.0);
  KR_TRY(prepared.grad_nll_wrt_sample_nominal_main_reuse(free_fit->parameters, scratch, channel_idx, sample_idx,
                                                         g_free));
  KR_TRY(prepared.grad_nll_wrt_sample_nominal_main_reuse(fixed_fit->parameters, scratch, channel_idx, sample_idx,
                                                         g_fixed));
  std::vector<double> grad(n);
  // Each fit sits at a minimum over the parameters it could move, so their shift adds nothing at
  // first order and only the direct derivatives remain. With 0.5 fixed and 0.2 free the entry is
  // 0.6.
  for (std::size_t k = 0; k < n; ++k) grad[k] = 2.0 * (g_fixed[k] - g_free[k]);
  return std::pair<double, std::vector<double>>{t, std::move(grad)};
}

}  // namespace

Result<std::pair<double, std::vector<double>>> MaximumLikelihoodEstimator::q0_like_loss_and_grad_sample_nominal(
    const HistFactoryModel& model, std::uint64_t channel_idx, std::uint64_t sample_idx) const {
  return profiled_loss(*this, model, channel_idx, sample_idx, 0.0, true);
}

// At mu_test = 0 this still differs from q0: it is zero for a positive mu_hat, where q0 is zero
// for a negative one.
Result<std::pair<double, std::vector<double>>> MaximumLikelihoodEstimator::qmu_like_loss_and_grad_sample_nominal(
    const HistFactoryModel& model, std::uint64_t channel_idx, std::uint64_t sample_idx, double mu_test) const {
  return profiled_loss(*this, model, channel_idx, sample_idx, mu_test, false);
}

}  // namespace kr::inference::mle
