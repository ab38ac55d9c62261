// Asymptotic q-tilde CLs, expected band and upper limits of the binned model.
#include "core/try.hpp"
#include "inference/hypotest/asymptotic.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "inference/mle/free_fit_owner.hpp"
#include "inference/mle/histfactory_fits.hpp"
#include "inference/profile_likelihood/scan.hpp"
#include "platform/log.hpp"
#include "platform/number_text.hpp"

namespace kr::inference::hypotest {

namespace {

constexpr const char* kLogTarget = "kr_inference::hypotest";

using kr::platform::plain_float;

std::string num(double v) { return plain_float(v); }

// Solves f(mu) = alpha for a falling curve: bracket from [lo, hi], doubling hi, then bisect.
// The bisection ends when the bracket is narrower than rtol (relative to hi, at least 1) or
// holds no double between its ends; when max_iter steps end it first, *short_of_rtol is set
// and the midpoint of the last bracket is returned.
template <class F, class LowerMsg, class BracketMsg>
Result<double> bracket_and_bisect(F&& f, double alpha, double lo, double hi, double rtol, std::uint64_t max_iter,
                                  LowerMsg&& lower_msg, BracketMsg&& bracket_msg, bool* short_of_rtol) {
  if (lo < 0.0) lo = 0.0;
  if (!(lo < hi) || !std::isfinite(hi)) {
    return fail(Error::validation("Invalid bracket: lo=" + num(lo) + " hi=" + num(hi)));
  }
  auto flo = f(lo);
  KR_TRY(flo);
  if (*flo - alpha < 0.0) return fail(Error::validation(lower_msg(lo, *flo)));
  auto fhi = f(hi);
  KR_TRY(fhi);
  int doublings = 0;
  while (*fhi > alpha) {
    if (doublings == 50 || !std::isfinite(hi + hi)) return fail(Error::validation(bracket_msg(*fhi)));
    hi = hi + hi;
    ++doublings;
    fhi = f(hi);
    KR_TRY(fhi);
  }
  bool reached = false;
  for (std::uint64_t it = 0; it < max_iter; ++it) {
    const double mid = (lo + hi) * 0.5;
    if (!(lo < mid && mid < hi)) {
      reached = true;
      break;
    }
    auto fm = f(mid);
    KR_TRY(fm);
    if (*fm > alpha) {
      lo = mid;
    } else {
      hi = mid;
    }
    if (std::fabs(hi - lo) / std::fmax(std::fabs(hi), 1.0) < rtol) {
      reached = true;
      break;
    }
  }
  if (!reached && short_of_rtol != nullptr) *short_of_rtol = true;
  return (lo + hi) * 0.5;
}

Result<void> check_alpha(double alpha) {
  if (!(alpha > 0.0 && alpha < 1.0)) return fail(Error::validation("alpha must be in (0,1), got " + num(alpha)));
  return {};
}

// Fit of a pinned copy; returns the optimisation result.
Result<kr::optimize::OptimizationResult> pinned_fit(const MaximumLikelihoodEstimator& mle,
                                                                const HistFactoryModel& model,
                                                                std::uint64_t poi_index, double mu,
                                                                std::span<const double> start) {
  const HistFactoryModel pinned = pinned_copy(model, poi_index, mu);
  if (start.empty()) {
    const std::vector<double> init = pinned.parameter_init();
    return mle.fit_minimum_from(pinned, init);
  }
  return mle.fit_minimum_from(pinned, start);
}

// The fit of the pinned copy from the model's start (the POI at mu): the one among the free
// fit's restarts `runs` made there where they made it, else a run of its own.
Result<kr::optimize::OptimizationResult> pinned_fit_from_start(const MaximumLikelihoodEstimator& mle,
                                                               const HistFactoryModel& model, std::uint64_t poi_index,
                                                               std::span<const kr::inference::mle::HeldRun> runs,
                                                               double mu) {
  std::vector<double> start = model.parameter_init();
  if (poi_index < start.size()) start[static_cast<std::size_t>(poi_index)] = mu;
  if (const auto* made = kr::inference::mle::held_run(runs, mu, start)) return *made;
  return pinned_fit(mle, model, poi_index, mu, {});
}

// q of a conditional fit. At mu = mu_hat the conditional problem is the free one, so
// its minimum is the free minimum and q is 0: two runs of the minimiser agree only to
// its tolerance, and where q_A is 0 as well (mu_hat on its lower bound) the CLs formula
// turns a difference of 1e-12 into CLs = 0.
double conditional_q(double mu_hat, double mu, double nll_mu, double nll_hat) noexcept {
  if (mu_hat == mu) return 0.0;
  return one_sided_q(mu_hat, mu, nll_mu, nll_hat);
}

}  // namespace

double normal_tail(double x) noexcept {
  const double z = x / 1.4142135623730951;
  if (std::isnan(z)) return std::numeric_limits<double>::quiet_NaN();
  if (z == std::numeric_limits<double>::infinity()) return 0.0;
  if (z == -std::numeric_limits<double>::infinity()) return 1.0;
  return 0.5 * std::erfc(z);
}

double guarded_cls_ratio(double clsb, double clb) noexcept {
  if (!std::isfinite(clsb) || !std::isfinite(clb)) return 0.0;
  if (clb <= 1e-300) return clsb > 1e-300 ? 1.0 : 0.0;
  const double r = clsb / clb;
  if (r < 0.0) return 0.0;
  if (r > 1.0) return 1.0;
  return r;
}

double one_sided_q(double mu_hat, double mu, double nll_mu, double nll_hat) noexcept {
  if (mu_hat > mu) return 0.0;
  const double q = 2.0 * (nll_mu - nll_hat);
  if (std::isnan(q)) return 0.0;
  return q > 0.0 ? q : 0.0;
}

namespace {

// log(normal_tail(x + a) / normal_tail(x)) for x >= 30, where both tails may underflow: the
// tails' asymptotic series 1 - 1/x^2 + 3/x^4 - ..., written so that nothing large cancels.
double log_tail_ratio_far(double x, double a) noexcept {
  auto series = [](double y) {
    const double u = 1.0 / (y * y);
    return 1.0 - u * (1.0 - u * (3.0 - u * (15.0 - u * 105.0)));
  };
  return -0.5 * a * (2.0 * x + a) - std::log1p(a / x) + std::log(series(x + a) / series(x));
}

}  // namespace

AsymptoticCLsResult cls_from_q(double mu, double q_mu, double q_mu_asimov, double mu_hat) noexcept {
  const double s = std::sqrt(q_mu);
  const double a = std::sqrt(q_mu_asimov);
  const double t = (a >= s) ? s - a : (q_mu - q_mu_asimov) / (2.0 * std::fmax(a, 1e-16));
  AsymptoticCLsResult r;
  r.mu_test = mu;
  r.clsb = normal_tail(a + t);
  r.clb = normal_tail(t);
  r.cls = guarded_cls_ratio(r.clsb, r.clb);
  // Far in the tail (a q_mu_asimov near 0 beside a q_mu of the minimiser's noise gives t in
  // the thousands) both tails vanish while their ratio need not: take it from the series,
  // with the floor of sqrt(q_mu_asimov) that t used, so that CLs tends to exp(-q_mu / 2) as
  // q_mu_asimov tends to 0.
  if (r.clb <= 1e-300 && t >= 30.0 && std::isfinite(t) && std::isfinite(a)) {
    r.cls = std::fmin(1.0, std::exp(log_tail_ratio_far(t, std::fmax(a, 1e-16))));
  }
  r.teststat = t;
  r.q_mu = q_mu;
  r.q_mu_asimov = q_mu_asimov;
  r.mu_hat = mu_hat;
  return r;
}

Band expected_cls_band_from_sqrtq_a(double x) noexcept {
  Band band{};
  for (int k = 0; k < 5; ++k) {
    const double n = static_cast<double>(2 - k);
    band[static_cast<std::size_t>(k)] = guarded_cls_ratio(normal_tail(x + n), normal_tail(n));
  }
  return band;
}

HistFactoryModel pinned_copy(const HistFactoryModel& model, std::uint64_t poi_index, double mu) {
  HistFactoryModel copy = model;
  if (poi_index < copy.parameters.size()) {
    auto& p = copy.parameters[static_cast<std::size_t>(poi_index)];
    p.init = mu;
    p.bounds = {mu, mu};
  }
  return copy;
}

Result<QmuLikeResult> qmu_like_with_free(const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model,
                                         std::uint64_t poi_index, FreeFit& free_fit, double mu,
                                         std::span<const kr::inference::mle::HeldRun> runs) {
  auto fit = pinned_fit_from_start(mle, model, poi_index, runs, mu);
  KR_TRY(fit);
  if (kr::inference::mle::several_basins_possible(model)) {
    // Where the conditional problem can have several basins, the run from the model's start
    // and the one from the free minimum (the POI moved to mu) can end in different ones: the
    // lower stands, as in a profile scan, whose first point runs from both.
    std::vector<double> from = free_fit.minimum().parameters;
    if (poi_index < from.size()) {
      from[static_cast<std::size_t>(poi_index)] = mu;
      auto near = pinned_fit(mle, model, poi_index, mu, from);
      KR_TRY(near);
      if (near->nll < fit->nll) fit = std::move(near);
    }
  }
  KR_TRY(free_fit.offer(kr::inference::mle::direct_road(mle, model), *fit));
  if (!fit->converged) {
    kr::platform::log::warn(kLogTarget, "hypotest: fixed fit did not converge for mu_test=" + num(mu) + ": " +
                                            fit->message + " (continuing with best-found)");
  }
  QmuLikeResult r;
  r.nll_mu = fit->nll;
  r.q_mu = conditional_q(free_fit.mu_hat(), mu, fit->nll, free_fit.nll());
  r.n_iter = fit->n_iter;
  r.converged = fit->converged;
  return r;
}

Result<AsymptoticCLsContext> AsymptoticCLsContext::create(const MaximumLikelihoodEstimator& mle,
                                                          const HistFactoryModel& model) {
  if (!model.poi_index) return fail(Error::validation("No POI defined"));
  KR_TRY(check_poi_free(model));
  const std::uint64_t poi = *model.poi_index;

  const std::vector<double> start = model.parameter_init();
  std::vector<kr::inference::mle::HeldRun> runs;
  auto free_fit = FreeFit::find(mle, model, start, model.parameter_bounds(), kr::inference::mle::direct_road(mle, model),
                                kr::inference::mle::Restarts::anchored, &runs);
  KR_TRY(free_fit);
  if (!free_fit->minimum().converged) {
    return fail(Error::validation("Free fit on observed data did not converge: " + free_fit->minimum().message));
  }

  std::vector<double> theta0;
  {
    auto bkg_fit = pinned_fit_from_start(mle, model, poi, runs, 0.0);
    KR_TRY(bkg_fit);
    if (!bkg_fit->converged) {
      return fail(Error::validation("Fit for Asimov nuisances (mu=0) did not converge: " + bkg_fit->message));
    }
    KR_TRY(free_fit->offer(kr::inference::mle::direct_road(mle, model), *bkg_fit));
    theta0 = std::move(bkg_fit->parameters);
  }

  auto main = model.expected_data(theta0);
  KR_TRY(main);
  auto step1 = model.with_observed_main(*main);
  KR_TRY(step1);
  auto step2 = step1->with_constraint_centers(theta0);
  KR_TRY(step2);
  auto asimov = step2->with_shapesys_aux_observed_from_params(theta0);
  KR_TRY(asimov);

  const std::vector<double> asimov_start = asimov->parameter_init();
  std::vector<kr::inference::mle::HeldRun> asimov_runs;
  auto asimov_fit =
      FreeFit::find(mle, *asimov, asimov_start, asimov->parameter_bounds(), kr::inference::mle::direct_road(mle, *asimov),
                    kr::inference::mle::Restarts::anchored, &asimov_runs);
  KR_TRY(asimov_fit);
  if (!asimov_fit->minimum().converged) {
    return fail(Error::validation("Free fit on Asimov data did not converge: " + asimov_fit->minimum().message));
  }

  AsymptoticCLsContext ctx{model, std::move(*asimov)};
  ctx.poi_index = poi;
  ctx.free_obs = std::move(*free_fit);
  ctx.free_asimov = std::move(*asimov_fit);
  ctx.held_obs = std::move(runs);
  ctx.held_asimov = std::move(asimov_runs);
  return ctx;
}

Result<AsymptoticCLsResult> AsymptoticCLsContext::hypotest_qtilde(const MaximumLikelihoodEstimator& mle,
                                                                  double mu) const {
  auto obs = qmu_like_with_free(mle, model, poi_index, free_obs, mu, held_obs);
  KR_TRY(obs);
  auto asi = qmu_like_with_free(mle, asimov_model, poi_index, free_asimov, mu, held_asimov);
  KR_TRY(asi);
  return cls_from_q(mu, obs->q_mu, asi->q_mu, free_obs.mu_hat());
}

Result<double> AsymptoticCLsContext::upper_limit_qtilde(const MaximumLikelihoodEstimator& mle, double alpha,
                                                        double lo, double hi, double rtol,
                                                        std::uint64_t max_iter, bool* short_of_rtol) const {
  KR_TRY(check_alpha(alpha));
  auto f = [&](double mu) -> Result<double> {
    auto r = hypotest_qtilde(mle, mu);
    KR_TRY(r);
    return r->cls;
  };
  return bracket_and_bisect(
      f, alpha, lo, hi, rtol, max_iter,
      [&](double l, double fl) {
        return "Lower bracket does not satisfy CLs(lo) >= alpha: CLs(" + num(l) + ")=" + num(fl) + " < " + num(alpha);
      },
      [&](double fh) {
        return "Failed to bracket limit: CLs(hi)=" + num(fh) + " still > alpha=" + num(alpha) + " after expansions";
      },
      short_of_rtol);
}

Result<std::pair<double, Band>> AsymptoticCLsContext::upper_limits_qtilde_bisection(
    const MaximumLikelihoodEstimator& mle, double alpha, double lo, double hi, double rtol,
    std::uint64_t max_iter, bool* short_of_rtol) const {
  auto obs = upper_limit_qtilde(mle, alpha, lo, hi, rtol, max_iter, short_of_rtol);
  KR_TRY(obs);
  Band limits{};
  for (std::size_t k = 0; k < 5; ++k) {
    auto f = [&](double mu) -> Result<double> {
      auto q = qmu_like_with_free(mle, asimov_model, poi_index, free_asimov, mu, held_asimov);
      KR_TRY(q);
      return expected_cls_band_from_sqrtq_a(std::sqrt(q->q_mu))[k];
    };
    auto lim = bracket_and_bisect(
        f, alpha, lo, hi, rtol, max_iter,
        [&](double l, double fl) {
          const double v = (fl - alpha) + alpha;
          return "Lower bracket does not satisfy f(lo) >= alpha: f(" + num(l) + ")=" + num(v) + " < " + num(alpha);
        },
        [](double) { return std::string("Failed to bracket limit after expansions"); }, short_of_rtol);
    KR_TRY(lim);
    limits[k] = *lim;
  }
  return std::pair<double, Band>{*obs, limits};
}

Result<UpperLimitsScanResult> AsymptoticCLsContext::upper_limits_qtilde_linear_scan_result(
    const MaximumLikelihoodEstimator& mle, std::span<const double> scan, double alpha) const {
  if (scan.size() < 2) return fail(Error::validation("scan must have at least 2 points"));
  KR_TRY(check_alpha(alpha));
  const std::size_t p = static_cast<std::size_t>(poi_index);
  KR_TRY(kr::inference::profile_likelihood::check_poi_values(scan, model.parameter_bounds()[p], "scan"));

  UpperLimitsScanResult out;
  out.mu_values.assign(scan.begin(), scan.end());
  out.cls_obs.reserve(scan.size());
  out.cls_exp.reserve(scan.size());
  // Where fits can end in several basins the first point runs from the free minimum as
  // well, as a profile scan's does.
  std::vector<double> warm_obs, warm_asimov;
  if (kr::inference::mle::several_basins_possible(model)) {
    warm_obs = free_obs.minimum().parameters;
    warm_asimov = free_asimov.minimum().parameters;
  }

  // One warm-started pinned fit (and one from the model's start).
  auto run = [&](const HistFactoryModel& m, std::vector<double>& warm, double mu,
                 const char* label) -> Result<kr::optimize::OptimizationResult> {
    std::vector<double> start;
    if (!warm.empty()) {
      start = warm;
      if (p < start.size()) start[p] = mu;
    }
    auto fit = pinned_fit(mle, m, poi_index, mu, start);
    KR_TRY(fit);
    if (!start.empty()) {
      // A warm start can hold the fit in the basin of the previous point's minimum where the
      // conditional problem has two: the model's own start runs as well, as in hypotest.
      auto own = pinned_fit(mle, m, poi_index, mu, {});
      KR_TRY(own);
      if (own->nll < fit->nll) fit = std::move(own);
    }
    if (fit->converged) {
      warm = fit->parameters;
    } else {
      kr::platform::log::warn(kLogTarget, std::string("hypotest scan: fixed fit") + label +
                                              " did not converge for mu_test=" + num(mu) + ": " + fit->message +
                                              " (continuing with best-found)");
    }
    return fit;
  };

  // Along the points in increasing mu, as a profile scan runs them.
  std::vector<kr::optimize::OptimizationResult> fits_obs(scan.size()), fits_asimov(scan.size());
  for (const std::size_t k : kr::inference::profile_likelihood::ascending_order(scan)) {
    auto obs = run(model, warm_obs, scan[k], "");
    KR_TRY(obs);
    fits_obs[k] = std::move(*obs);
    auto asi = run(asimov_model, warm_asimov, scan[k], " (Asimov)");
    KR_TRY(asi);
    fits_asimov[k] = std::move(*asi);
  }
  // The fits made consistent, as in a profile scan: along the scan, and with the free fits.
  KR_TRY(kr::inference::profile_likelihood::settle_scan(mle, model, scan, fits_obs));
  KR_TRY(kr::inference::profile_likelihood::settle_scan(mle, asimov_model, scan, fits_asimov));
  KR_TRY(free_obs.offer(kr::inference::mle::direct_road(mle, model), fits_obs));
  KR_TRY(free_asimov.offer(kr::inference::mle::direct_road(mle, asimov_model), fits_asimov));
  for (std::size_t k = 0; k < scan.size(); ++k) {
    const double mu = scan[k];
    const double q_obs = conditional_q(free_obs.mu_hat(), mu, fits_obs[k].nll, free_obs.nll());
    const double q_a = conditional_q(free_asimov.mu_hat(), mu, fits_asimov[k].nll, free_asimov.nll());
    out.cls_obs.push_back(cls_from_q(mu, q_obs, q_a, free_obs.mu_hat()).cls);
    out.cls_exp.push_back(expected_cls_band_from_sqrtq_a(std::sqrt(q_a)));
  }

  auto obs_limit = interp_limit(out.mu_values, out.cls_obs, alpha);
  KR_TRY(obs_limit);
  out.obs_limit = *obs_limit;
  std::vector<double> curve(scan.size());
  for (std::size_t k = 0; k < 5; ++k) {
    for (std::size_t i = 0; i < scan.size(); ++i) curve[i] = out.cls_exp[i][k];
    auto lim = interp_limit(out.mu_values, curve, alpha);
    KR_TRY(lim);
    out.exp_limits[k] = *lim;
  }
  return out;
}

Result<double> interp_limit(std::span<const double> mu, std::span<const double> c, double target) {
  if (mu.size() != c.size()) return fail(Error::validation("interp input length mismatch"));
  const std::size_t n = c.size();
  if (n == 0) return fail(Error::validation("interp input is empty"));
  auto interp = [&](std::size_t i) { return mu[i] + (target - c[i]) / (c[i + 1] - c[i]) * (mu[i + 1] - mu[i]); };
  const bool falling = c[0] >= c[n - 1];
  if (falling) {
    if (target >= c[0]) return mu[0];
    if (c[n - 1] >= target) return mu[n - 1];
  } else {
    if (c[0] >= target) return mu[0];
    if (target >= c[n - 1]) return mu[n - 1];
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (std::fabs(c[i] - target) < 1e-18) return mu[i];
    const bool inside = falling ? (c[i] >= target && target >= c[i + 1]) : (c[i] <= target && target <= c[i + 1]);
    if (inside && std::fabs(c[i + 1] - c[i]) >= 1e-18) return interp(i);
  }
  kr::platform::log::warn(kLogTarget, "hypotest: non-monotonic CLs scan; using first sign-change fallback");
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double d0 = c[i] - target;
    const double d1 = c[i + 1] - target;
    if (d0 == 0.0) return mu[i];
    if ((d0 < 0.0 && d1 > 0.0) || (d0 > 0.0 && d1 < 0.0)) {
      if (std::fabs(c[i + 1] - c[i]) < 1e-18) return mu[i];
      return interp(i);
    }
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (std::fabs(c[i] - target) < std::fabs(c[best] - target)) best = i;
  }
  return mu[best];
}

}  // namespace kr::inference::hypotest
