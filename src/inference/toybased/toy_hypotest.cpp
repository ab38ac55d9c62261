// Toy-based q-tilde CLs of the binned model.
#include "inference/toybased/toy_hypotest.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include "core/try.hpp"
#include "inference/hypotest/asymptotic.hpp"
#include "inference/mle/free_fit_owner.hpp"
#include "inference/mle/histfactory_fits.hpp"
#include "inference/toys/poisson_toys.hpp"
#include "platform/number_text.hpp"
#include "platform/pool.hpp"

namespace kr::inference::toybased {

using kr::core::Bounds;
using kr::inference::mle::FreeFit;
using kr::inference::mle::MaximumLikelihoodEstimator;
using kr::inference::mle::MinimumRoad;
using kr::models::histfactory::HistFactoryModel;
using kr::models::histfactory::NllScratch;

namespace {

// What the fits of all toys share, read only. The pointers borrow the arguments and locals of
// hypotest_qtilde_toys_impl, so a Setup must not outlive that call. The two bounds differ only in
// the POI's entry, which bounds_mu closes to the pair {mu_test, mu_test}.
struct Setup {
  const MaximumLikelihoodEstimator* mle;
  const HistFactoryModel* model;
  std::uint64_t poi;
  double mu_test;
  const Bounds* free_bounds;
  const Bounds* bounds_mu;
};

// The conditional fit at mu (bounds: the POI held there) from the free fit's point, searched
// across the model's pieces: at a fixed POI a fit stays in the basin of its start, and the
// free fit's basin need not hold the conditional minimum.
Result<kr::optimize::OptimizationResult> conditional_fit(const Setup& s, const HistFactoryModel& data_model,
                                                         double mu, const Bounds& bounds,
                                                         std::span<const double> free_point, NllScratch* scratch) {
  // The start has to agree with the held POI, so its POI entry moves to mu while the nuisance
  // parameters keep their free-fit values.
  std::vector<double> x(free_point.begin(), free_point.end());
  x[s.poi] = mu;
  return s.mle->fit_minimum_histfactory_on_scratch(data_model, x, bounds, scratch);
}

// Fits freely first and at mu_test only when mu_hat doesn't exceed it; otherwise q stays 0 and
// fixed_converged keeps its default of true. With mu_hat 0.4, mu_test 1, a free NLL of 100 and a
// fixed NLL of 101.5, q is 2 * 1.5 = 3.
Result<QtildeOutcome> qtilde_for_dataset(const Setup& s, const HistFactoryModel& data_model,
                                         std::span<const double> start, NllScratch& scratch) {
  const MinimumRoad road = kr::inference::mle::scratch_road(*s.mle, data_model, &scratch);
  auto free_fit = FreeFit::find(*s.mle, data_model, start, *s.free_bounds, road, kr::inference::mle::Restarts::offered);
  KR_TRY(free_fit);
  QtildeOutcome out;
  if (free_fit->mu_hat() <= s.mu_test) {
    auto fixed = conditional_fit(s, data_model, s.mu_test, *s.bounds_mu, free_fit->minimum().parameters, &scratch);
    KR_TRY(fixed);
    // The offer can change the free fit and with it mu_hat, which is why mu_hat is compared with
    // mu_test again before q is formed. If it now lies above, q stays 0.
    KR_TRY(free_fit->offer(road, *fixed));
    if (free_fit->mu_hat() <= s.mu_test) {
      out.q = clamp_q(fixed->nll - free_fit->nll());
      out.fixed_converged = fixed->converged;
    }
  }
  // Read after the offer, so that mu_hat and nll_hat describe the same minimum that q was measured
  // from.
  out.mu_hat = free_fit->mu_hat();
  out.nll_hat = free_fit->nll();
  out.free_converged = free_fit->minimum().converged;
  return out;
}

// Gives one entry per toy, in toy order. The draw of toy i depends only on the expected counts,
// the seed and first_toy + i, so the scheduling of the workers doesn't alter it. gen_params, the
// point the toys are generated at, is also where each toy's free fit starts.
Result<std::vector<ToyEntry>> run_ensemble(const Setup& s, std::span<const double> expected,
                                           std::span<const double> gen_params, std::uint64_t n_toys,
                                           std::uint64_t seed, std::uint64_t first_toy) {
  return kr::platform::parallel_map(static_cast<std::size_t>(n_toys), [&](std::size_t i) -> ToyEntry {
    const std::vector<double> toy =
        kr::inference::toys::poisson_main_from_expected(expected, seed, first_toy + static_cast<std::uint64_t>(i));
    auto toy_model = s.model->with_observed_main(toy);
    // A toy that can't be built or fitted becomes an error entry and the rest go on;
    // finish_toy_hypotest counts such entries and keeps them out of the tail probabilities.
    if (!toy_model) return ToyEntry{true, 0.0, false};
    // Made inside the task, so that no two toys fitted at the same time write to one scratch.
    NllScratch scratch = NllScratch::for_model(*toy_model);
    auto q = qtilde_for_dataset(s, *toy_model, gen_params, scratch);
    if (!q) return ToyEntry{true, 0.0, false};
    return ToyEntry{false, q->q, q->free_converged && q->fixed_converged};
  });
}

// The standard normal distribution function. erfc keeps precision in the lower tail, where 1 + erf
// would cancel: phi(-2) is about 0.0228, phi(1) about 0.8413.
double phi(double z) noexcept { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

bool total_less(double a, double b) noexcept {
  // IEEE-754 total order on finite values: numeric order with -0 before +0.
  if (a == b) return std::signbit(a) && !std::signbit(b);
  return a < b;
}

}  // namespace

// Without the band, one counting pass per ensemble is enough and nothing is stored. With it, the q
// values are collected and sorted, because each b-only value needs its own tail probabilities.
// Both ways form a tail probability as (k + 1) / (n + 1), with k the valid toys at or above the
// threshold.
Result<ToyHypotestResult> finish_toy_hypotest(double mu_test, double mu_hat, double q_obs, std::uint64_t n_toys,
                                              const std::vector<ToyEntry>& b_entries,
                                              const std::vector<ToyEntry>& sb_entries, bool expected_set) {
  ToyHypotestResult out;
  out.mu_test = mu_test;
  out.q_obs = q_obs;
  out.mu_hat = mu_hat;
  out.n_toys_b = n_toys;
  out.n_toys_sb = n_toys;

  if (!expected_set) {
    auto count = [q_obs](const std::vector<ToyEntry>& entries) {
      ToyCounts c;
      for (const ToyEntry& e : entries) {
        if (e.error || !std::isfinite(e.q)) {
          c += ToyCounts{0, 0, 1, 0};
        } else {
          // A q equal to q_obs belongs to the tail, which matters because many toys can have
          // exactly q = 0. A toy whose fits did not converge still counts as valid and is only
          // reported in its own counter.
          c += ToyCounts{e.q >= q_obs ? 1u : 0u, 1, 0, e.converged ? 0u : 1u};
        }
      }
      return c;
    };
    const ToyCounts cb = count(b_entries);
    const ToyCounts csb = count(sb_entries);
    // With no valid toy the formulas below would give 1 / 1 = 1, which looks like a real
    // probability, so an empty ensemble has to be an error.
    if (cb.n_valid == 0 || csb.n_valid == 0) {
      return fail(Error::validation("All toys failed: b_only_valid=" + std::to_string(cb.n_valid) +
                                    " sb_valid=" + std::to_string(csb.n_valid)));
    }
    // The added one keeps the estimate above 0 however few toys reach q_obs: 30 of 999 valid toys
    // give 31 / 1000 = 0.031, and none of 999 gives 0.001.
    out.clsb = static_cast<double>(csb.n_q_ge + 1) / static_cast<double>(csb.n_valid + 1);
    out.clb = static_cast<double>(cb.n_q_ge + 1) / static_cast<double>(cb.n_valid + 1);
    out.n_error_b = cb.n_error;
    out.n_error_sb = csb.n_error;
    out.n_nonconverged_b = cb.n_nonconverged;
    out.n_nonconverged_sb = csb.n_nonconverged;
    out.cls = kr::inference::hypotest::guarded_cls_ratio(out.clsb, out.clb);
    return out;
  }

  auto collect = [](const std::vector<ToyEntry>& entries, std::uint64_t& n_error, std::uint64_t& n_nonconv) {
    std::vector<double> qs;
    for (const ToyEntry& e : entries) {
      if (e.error) {
        ++n_error;
        continue;
      }
      if (!std::isfinite(e.q)) {
        ++n_error;
      } else {
        qs.push_back(e.q);
      }
      if (!e.converged) ++n_nonconv;
    }
    // tail_prob_sorted and quantile_sorted both rely on ascending order. Only finite values get
    // this far, so the comparison never meets a NaN.
    std::stable_sort(qs.begin(), qs.end(), total_less);
    return qs;
  };
  const std::vector<double> qb = collect(b_entries, out.n_error_b, out.n_nonconverged_b);
  const std::vector<double> qsb = collect(sb_entries, out.n_error_sb, out.n_nonconverged_sb);
  if (qb.empty() || qsb.empty()) {
    return fail(Error::validation("Toy ensembles are empty after filtering errors: b_only=" +
                                  std::to_string(qb.size()) + " sb=" + std::to_string(qsb.size())));
  }
  out.clsb = tail_prob_sorted(qsb, q_obs);
  out.clb = tail_prob_sorted(qb, q_obs);
  out.cls = kr::inference::hypotest::guarded_cls_ratio(out.clsb, out.clb);
  std::vector<double> band_cls;
  band_cls.reserve(qb.size());
  // Each b-only toy takes the place of the observation in turn, so band_cls holds the CLs values
  // to be expected if there is no signal. For every q this costs two binary searches.
  for (const double q : qb) {
    band_cls.push_back(
        kr::inference::hypotest::guarded_cls_ratio(tail_prob_sorted(qsb, q), tail_prob_sorted(qb, q)));
  }
  std::stable_sort(band_cls.begin(), band_cls.end(), total_less);
  std::array<double, 5> band{};
  // The normal probabilities at -2, -1, 0, 1 and 2 sigma, about 0.023, 0.159, 0.5, 0.841 and
  // 0.977. The band therefore runs from the smallest expected CLs to the largest, with the median
  // at index 2.
  const double probs[5] = {phi(-2.0), phi(-1.0), 0.5, phi(1.0), phi(2.0)};
  for (int k = 0; k < 5; ++k) band[static_cast<std::size_t>(k)] = quantile_sorted(band_cls, probs[k]);
  out.expected = band;
  return out;
}

// lower_bound returns the number of entries below x, so ties stay in the tail: for {0, 1, 1, 3}
// and x = 1, k is 1 and the result is (4 - 1 + 1) / 5 = 0.8. A NaN x leaves k at 0, which gives 1.
double tail_prob_sorted(std::span<const double> v, double x) noexcept {
  const std::size_t n = v.size();
  if (n == 0) return 0.0;
  std::size_t k = 0;
  if (!std::isnan(x)) k = static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), x) - v.begin());
  return static_cast<double>(n - k + 1) / static_cast<double>(n + 1);
}

double quantile_sorted(std::span<const double> v, double p) noexcept {
  const std::size_t n = v.size();
  if (n == 0) return std::nan("");
  if (std::isnan(p) || p <= 0.0) return v[0];
  if (p >= 1.0) return v[n - 1];
  const double h = p * static_cast<double>(n - 1);
  const double lo = std::floor(h);
  const double hi = std::ceil(h);
  const auto l = static_cast<std::size_t>(lo);
  const auto u = static_cast<std::size_t>(hi);
  if (l == u) return v[l];
  return v[l] + (v[u] - v[l]) * (h - lo);
}

// The observed data are fitted three times: freely, at mu_test and at 0. The two conditional fits
// supply the nuisance values at which the s+b and b-only toys are generated, and q_obs comes from
// the same fits. Only then do the ensembles run.
Result<ToyHypotestResult> hypotest_qtilde_toys_impl(const MaximumLikelihoodEstimator& mle,
                                                    const HistFactoryModel& model, std::uint64_t n_toys,
                                                    std::uint64_t seed, bool expected_set, double mu_test) {
  using kr::platform::plain_float;
  if (n_toys == 0) return fail(Error::validation("n_toys must be > 0"));
  // Two ensembles of entries, then their statistics sorted in a copy.
  KR_TRY(kr::inference::toys::check_toy_count(n_toys, 2 * (sizeof(ToyEntry) + sizeof(double))));
  if (!model.poi_index) return fail(Error::validation("No POI defined"));
  KR_TRY(kr::inference::hypotest::check_poi_free(model));
  const std::uint64_t poi = *model.poi_index;
  const Bounds free_bounds = model.parameter_bounds();
  // Has to come before poi is used to index the bounds here and the start vector in
  // conditional_fit.
  if (poi >= free_bounds.size()) {
    return fail(Error::validation("POI index out of bounds: poi=" + std::to_string(poi) +
                                  " bounds_len=" + std::to_string(free_bounds.size())));
  }
  Bounds bounds_mu = free_bounds;
  bounds_mu[poi] = {mu_test, mu_test};
  Bounds bounds_zero = free_bounds;
  bounds_zero[poi] = {0.0, 0.0};
  const std::vector<double> start = model.parameter_init();

  const Setup setup{&mle, &model, poi, mu_test, &free_bounds, &bounds_mu};
  // The observed data's free fit is the one every other consumer of these data reads.
  const MinimumRoad road = kr::inference::mle::direct_road(mle, model);
  auto free_fit = FreeFit::find(mle, model, start, free_bounds, road);
  KR_TRY(free_fit);
  // q_obs and both generation points rest on this fit, so failing to converge ends the test,
  // whereas in a toy it is only counted.
  if (!free_fit->minimum().converged) {
    return fail(Error::validation("Observed-data free fit did not converge: " + free_fit->minimum().message));
  }
  auto sb_fit = conditional_fit(setup, model, mu_test, bounds_mu, free_fit->minimum().parameters, nullptr);
  KR_TRY(sb_fit);
  if (!sb_fit->converged) {
    return fail(Error::validation("Failed to fit generation point at mu=" + plain_float(mu_test) + ": " +
                                  sb_fit->message));
  }
  auto b_fit = conditional_fit(setup, model, 0.0, bounds_zero, free_fit->minimum().parameters, nullptr);
  KR_TRY(b_fit);
  if (!b_fit->converged) {
    return fail(Error::validation("Failed to fit generation point at mu=0: " + b_fit->message));
  }
  // Both conditional minima are offered before mu_hat and nll_hat are read, so that q_obs is taken
  // against the free fit as it stands afterwards.
  KR_TRY(free_fit->offer(road, std::array{*sb_fit, *b_fit}));
  const double mu_hat = free_fit->mu_hat();
  const double nll_hat = free_fit->nll();
  // The statistic is one-sided: a best fit above the tested value doesn't speak against that
  // value, so q_obs is 0, the same rule as for the toys.
  const double q_obs = mu_hat > mu_test ? 0.0 : clamp_q(sb_fit->nll - nll_hat);

  auto exp_sb = model.expected_data_pyhf_main(sb_fit->parameters);
  KR_TRY(exp_sb);
  auto exp_b = model.expected_data_pyhf_main(b_fit->parameters);
  KR_TRY(exp_b);
  // A fit passes through negative expected counts (floored in its likelihood), but no toy
  // can be drawn from one.
  for (const auto& [expected, fitted, at] :
       {std::tuple{&*exp_sb, &sb_fit->parameters, mu_test}, std::tuple{&*exp_b, &b_fit->parameters, 0.0}}) {
    // Checked once per generation point before any toy is drawn, so that the error can name the mu
    // at fault.
    if (auto ok = kr::inference::toys::check_toy_expectation(model, *expected, *fitted); !ok) {
      return fail(Error::validation("generation point at mu=" + plain_float(at) + ": " + ok.error().message()));
    }
  }

  // Both ensembles are tested at the same mu_test with the same seed; they differ in expected
  // counts, fit start and stream range.
  auto b_entries = run_ensemble(setup, *exp_b, b_fit->parameters, n_toys, seed, 0);
  KR_TRY(b_entries);
  auto sb_entries = run_ensemble(setup, *exp_sb, sb_fit->parameters, n_toys, seed, kSbFirstToy);
  KR_TRY(sb_entries);

  return finish_toy_hypotest(mu_test, mu_hat, q_obs, n_toys, *b_entries, *sb_entries, expected_set);
}

}  // namespace kr::inference::toybased
