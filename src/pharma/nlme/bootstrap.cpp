/*
 * Builds confidence intervals and standard errors for a population fit by redrawing whole subjects
 * with replacement and refitting each redrawn data set. The public entry checks the caller's
 * input, then runs the resampling inside a unit view and scales the theta results back. Each
 * replicate goes through resampling, a refit, tests for finite estimates and a mode test; one that
 * fails a test is left out of the summary. The supplied theta and omega_sds serve twice: as the
 * start of every refit and as the point estimates the intervals refer to. At least two kept
 * replicates are needed for a result.
 */
#include "pharma/nlme/bootstrap.hpp"

#include "pharma/nlme/population_units.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "applied/bootstrap_ci.hpp"
#include "pharma/nlme/population_data.hpp"
#include "pharma/nlme/population_units.hpp"
#include "platform/cancel.hpp"
#include "platform/chacha_rng.hpp"
#include "platform/variates.hpp"

namespace kr::pharma {

namespace {

// Keeps a probability off 0 and 1, where the normal quantile is infinite. A NaN comes out as
// 1e-12, because std::fmax returns its other argument when one is NaN.
double clamp_level(double p) { return std::fmin(std::fmax(p, 1e-12), 0.999999999999); }

// Mean-centred standard deviation with divisor n - 1.
double sample_sd(const Vector& v) {
  double mean = 0.0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double ss = 0.0;
  for (double x : v) ss += (x - mean) * (x - mean);
  // Needs at least two values, or the divisor is zero; the bootstrap refuses fewer than two kept
  // replicates before it gets here. For 1, 2, 3 the mean is 2, the squares sum to 2, and the
  // result is sqrt(2 / 2) = 1.
  return std::sqrt(ss / static_cast<double>(v.size() - 1));
}

Result<void> check_data(const Vector& times, const Vector& y, const std::vector<std::size_t>& subject_idx,
                        std::size_t n_subjects, const Vector& theta, const Vector& doses,
                        const std::vector<CovariateSpec>& covariates) {
  // The three vectors are parallel, one entry per observation, whereas doses and covariate values
  // hold one entry per subject.
  if (times.size() != y.size() || times.size() != subject_idx.size()) {
    return fail(Error::validation("times/y/subject_idx length mismatch"));
  }
  // The resampling later uses these indices directly as positions in per-subject arrays, with no
  // test of its own there, so they have to be checked first.
  if (auto ok = check_subject_indices(subject_idx, n_subjects); !ok) return ok;
  if (doses.size() != n_subjects) {
    return fail(Error::validation("doses.len()=" + std::to_string(doses.size()) +
                                  " != n_subjects=" + std::to_string(n_subjects)));
  }
  // Every covariate is resampled, whatever parameter it acts on.
  for (std::size_t i = 0; i < covariates.size(); ++i) {
    if (covariates[i].values.size() != n_subjects) {
      return fail(Error::validation("covariate[" + std::to_string(i) + "].values.len()=" +
                                    std::to_string(covariates[i].values.size()) +
                                    " != n_subjects=" + std::to_string(n_subjects)));
    }
  }
  return check_covariate_effects(covariates, theta.size(), n_subjects);
}

}  // namespace

// Either plain percentiles of the replicates or percentiles at levels shifted by z0, the bias
// correction estimated from where theta_hat falls among the values. A failure to estimate z0 is
// passed on to the caller.
Result<std::pair<double, double>> compute_ci(const Vector& values, double theta_hat, double conf_level,
                                             SaemCiMethod method) {
  if (method == SaemCiMethod::Percentile) return kr::applied::percentile_interval(values, conf_level);
  auto z0 = kr::applied::estimate_bias_correction_z0(values, theta_hat);
  if (!z0) return fail(z0.error());
  // With z0 this close to zero the shifted levels practically equal the nominal ones, so the plain
  // percentile interval is returned.
  if (std::fabs(*z0) < 1e-6) return kr::applied::percentile_interval(values, conf_level);
  // Moves a nominal level by twice z0 on the normal scale, with no acceleration term. With
  // conf_level 0.95 and z0 = 0.1, the lower level 0.025 has z = -1.96 and becomes cdf(-1.76),
  // about 0.039; the upper 0.975 becomes cdf(2.16), about 0.985. Both ends move the same way.
  auto adjusted = [&](double alpha) {
    const double z = kr::applied::normal_quantile(clamp_level(alpha));
    return clamp_level(kr::applied::normal_cdf(*z0 + (*z0 + z)));
  };
  const double lo = kr::applied::quantile_linear(values, adjusted((1.0 - conf_level) / 2.0));
  const double hi = kr::applied::quantile_linear(values, adjusted(1.0 - (1.0 - conf_level) / 2.0));
  return std::pair{std::fmin(lo, hi), std::fmax(lo, hi)};
}

namespace {

// The checks of bootstrap_saem, in their order, before any resampling.
Result<void> check_bootstrap(const SaemEstimator& settings, const Vector& times, const Vector& y,
                             const std::vector<std::size_t>& subject_idx, std::size_t n_subjects, const Vector& theta,
                             std::uint64_t n_bootstrap, const ErrorModel& error_model, const Vector& doses,
                             const std::vector<CovariateSpec>& covariates, double conf_level) {
  // Two replicates are the least from which a standard deviation with divisor n - 1 can be formed.
  // The order of the checks decides which error is reported when several apply.
  if (n_bootstrap < 2) return fail(Error::validation("n_bootstrap must be >= 2"));
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(conf_level > 0.0 && conf_level < 1.0)) return fail(Error::validation("conf_level must be in (0, 1)"));
  if (auto ok = check_data(times, y, subject_idx, n_subjects, theta, doses, covariates); !ok) return fail(ok.error());
  if (auto ok = check_log_scale_observations(y, error_model, settings.lloq); !ok) return fail(ok.error());
  if (auto ok = check_saem_error_model(error_model); !ok) return fail(ok.error());
  // A setting every refit refuses is the caller's error, not n_bootstrap failed replicates.
  return settings.check_run_settings(theta.size());
}

// Works wholly in the units of its arguments; the caller converts before and after. Replicates run
// one after another and share one random stream for the draws, so the drawn subjects depend on the
// seed and the replicate's position.
Result<SaemBootstrapResult> bootstrap_saem_as_given(const SaemEstimator& settings, const Vector& times,
                                                    const Vector& y, const std::vector<std::size_t>& subject_idx,
                                                    std::size_t n_subjects, const Vector& theta,
                                                    const Vector& omega_sds, std::uint64_t n_bootstrap,
                                                    SaemCiMethod method, std::uint64_t seed, ModelKind kind, double f,
                                                    const ErrorModel& error_model, const Vector& doses,
                                                    const std::vector<CovariateSpec>& covariates, double conf_level) {
  if (auto ok = check_bootstrap(settings, times, y, subject_idx, n_subjects, theta, n_bootstrap, error_model, doses,
                                covariates, conf_level);
      !ok) {
    return fail(ok.error());
  }

  // Observations are grouped by subject once, in their input order, so that a drawn subject can be
  // copied as a block, times and values together.
  std::vector<Vector> sub_t(n_subjects), sub_y(n_subjects);
  for (std::size_t m = 0; m < times.size(); ++m) {
    sub_t[subject_idx[m]].push_back(times[m]);
    sub_y[subject_idx[m]].push_back(y[m]);
  }
  // Resampling one observed subject repeats its data: the refits would differ only by the
  // estimator's own noise, and their spread would be reported as an interval.
  const auto observed =
      static_cast<std::size_t>(std::ranges::count_if(sub_t, [](const Vector& v) { return !v.empty(); }));
  if (observed < 2) {
    return fail(Error::validation("the subject bootstrap needs observations of at least 2 subjects, got " +
                                  std::to_string(observed)));
  }
  kr::platform::ChaCha12Rng rng = kr::platform::ChaCha12Rng::seed_from_u64(seed);
  // A refusal of omega_sds would skip every replicate; no refit can then be kept.
  auto omega0 = OmegaMatrix::from_diagonal(omega_sds);
  std::vector<Vector> kept_theta, kept_omega;
  std::vector<std::uint64_t> draws(n_subjects);
  Vector rt, ry, rdoses(n_subjects);
  std::vector<std::size_t> ridx;
  // The copy keeps each covariate's other settings and its length; the loop below overwrites just
  // the values.
  std::vector<CovariateSpec> rcov = covariates;
  const ConcFn conc_fn = model_kind_conc_fn(kind, f);
  const std::size_t n_eta = model_kind_size(kind);
  // When omega0 holds an error the loop body never runs, so the dereference of omega0 inside is
  // valid, and the function ends in the error for zero kept replicates.
  for (std::uint64_t b = 0; b < n_bootstrap && omega0; ++b) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    // Draws with replacement: with three subjects, draws of 2, 0, 2 use subject 2 twice and leave
    // subject 1 out.
    for (std::size_t k = 0; k < n_subjects; ++k) draws[k] = kr::platform::uniform_index(rng, n_subjects);
    rt.clear();
    ry.clear();
    ridx.clear();
    for (std::size_t k = 0; k < n_subjects; ++k) {
      const std::size_t d = draws[k];
      rt.insert(rt.end(), sub_t[d].begin(), sub_t[d].end());
      ry.insert(ry.end(), sub_y[d].begin(), sub_y[d].end());
      // The rows are labelled with the new position k, not the drawn subject d. A subject drawn
      // twice thus enters as two separate subjects; under d their rows would merge into one with
      // doubled observations. A subject without observations adds no rows but still fills its
      // place and dose.
      ridx.insert(ridx.end(), sub_t[d].size(), k);
      rdoses[k] = doses[d];
    }
    for (std::size_t c = 0; c < covariates.size(); ++c) {
      // Reads from the original covariates, since rcov still holds the previous replicate's draw.
      // The same draws index doses, observations and covariates, which keeps each subject's data
      // together.
      for (std::size_t k = 0; k < n_subjects; ++k) rcov[c].values[k] = covariates[c].values[draws[k]];
    }
    SaemEstimator refit = settings;
    // Gives every replicate its own estimator seed, apart from the one behind the draws: seed 42
    // leads to 43, 44, 45 and so on.
    refit.seed = seed + 1 + b;
    refit.return_theta_trace = false;
    // The standard errors reported come from the spread between replicates, so a refit's own
    // covariance and trace are not read here.
    refit.covariance_step = false;
    auto fit = refit.fit_generic_cov(rt, ry, ridx, n_subjects, rdoses, error_model, theta, *omega0, n_eta, conc_fn,
                                     rcov);
    if (!fit) {
      // Cancellation during a refit ends the whole bootstrap; any other refit error costs just
      // this replicate.
      if (kr::platform::cancel::is_cancelled_error(fit.error())) return fail(fit.error());
      continue;
    }
    // A replicate is kept when it averaged and its estimates are finite: the stability test
    // of a short run would drop most replicates of a bootstrap sized for speed.
    if (fit->diagnostics.burn_in_only) continue;
    const Vector& th = fit->result.theta;
    const Vector& sd = fit->result.omega;
    auto finite = [](const Vector& v) { return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); }); };
    if (!finite(th) || !finite(sd) || !std::isfinite(fit->result.ofv)) continue;
    // The mode test of every SAEM entry point, on the replicate's own data; a refit it
    // refuses is dropped like a failed one.
    const PopulationData data{rt, ry, ridx, n_subjects, rdoses};
    // The callback picks the fitting routine by whether covariates are present, and hands it the
    // resampled data and rcov rather than the caller's. The test has to run before the estimates
    // are moved out of fit below.
    auto mode = saem_end_is_mode(*fit, refit, error_model,
                                 [&](const FoceEstimator& focei, const ErrorModel& at_end, const Vector& start,
                                     OmegaMatrix omega) {
                                   if (rcov.empty()) return fit_kind_correlated(focei, kind, data, f, at_end, start,
                                                                                std::move(omega));
                                   return focei_fit_kind_with_covariates(focei, kind, data, f, at_end, start,
                                                                         std::move(omega), rcov);
                                 });
    // An error from the test itself stops the bootstrap, while a plain negative answer drops the
    // replicate.
    if (!mode) return fail(std::move(mode.error()));
    if (!*mode) continue;
    kept_theta.push_back(std::move(fit->result.theta));
    kept_omega.push_back(std::move(fit->result.omega));
  }
  const std::size_t n_kept = kept_theta.size();
  if (n_kept < 2) {
    return fail(Error::computation("only " + std::to_string(n_kept) + " bootstrap replications converged (need >= 2)"));
  }
  SaemBootstrapResult out;
  out.n_successful = n_kept;
  // Handles one parameter at a time: gathers its value from every kept replicate, then appends its
  // interval and standard error, so both outputs follow the order of point. Each kept vector must
  // have at least as many entries as point.
  auto summarise = [&](const std::vector<Vector>& kept, const Vector& point, auto& cis, Vector& ses) -> Result<void> {
    Vector values(n_kept);
    for (std::size_t p = 0; p < point.size(); ++p) {
      for (std::size_t r = 0; r < n_kept; ++r) values[r] = kept[r][p];
      auto ci = compute_ci(values, point[p], conf_level, method);
      if (!ci) return fail(ci.error());
      cis.push_back(*ci);
      ses.push_back(sample_sd(values));
    }
    return {};
  };
  if (auto ok = summarise(kept_theta, theta, out.theta_ci, out.theta_se); !ok) return fail(ok.error());
  if (auto ok = summarise(kept_omega, omega_sds, out.omega_ci, out.omega_se); !ok) return fail(ok.error());
  return out;
}

}  // namespace

// The statistics are computed in the units chosen by on_unit_view, and the callback at the end
// brings the theta results back to the caller's units.
Result<SaemBootstrapResult> bootstrap_saem(const SaemEstimator& settings, const Vector& times, const Vector& y,
                                           const std::vector<std::size_t>& subject_idx, std::size_t n_subjects,
                                           const Vector& theta, const Vector& omega_sds, std::uint64_t n_bootstrap,
                                           SaemCiMethod method, std::uint64_t seed, ModelKind kind, double f,
                                           const ErrorModel& error_model, const Vector& doses,
                                           const std::vector<CovariateSpec>& covariates, double conf_level) {
  auto as_given = [&](const PopulationData& d, const ErrorModel& em, const Vector& start,
                      const std::optional<double>& lloq, const PopulationUnits&) {
    // The quantification limit must be in the same units as the observations of the view, so it is
    // replaced in a copy of the settings. omega_sds and the covariates pass through unchanged.
    SaemEstimator at = settings;
    at.lloq = lloq;
    return bootstrap_saem_as_given(at, d.times, d.y, d.subject_idx, d.n_subjects, start, omega_sds, n_bootstrap,
                                   method, seed, kind, f, em, d.doses, covariates, conf_level);
  };
  const PopulationData data{times, y, subject_idx, n_subjects, doses};
  // The data's checks speak of the caller's values. The covariate effects multiply theta by
  // powers of the covariates: no unit moves them.
  if (auto ok = check_bootstrap(settings, times, y, subject_idx, n_subjects, theta, n_bootstrap, error_model, doses,
                                covariates, conf_level);
      !ok) {
    return fail(ok.error());
  }
  return on_unit_view(kind, data, error_model, settings.lloq, theta, as_given,
                      [&](SaemBootstrapResult& r, const PopulationUnits& u, std::size_t) {
                        // An interval and its standard error scale by the same factor: with a unit
                        // of 1000, an interval of 0.5 to 0.8 with error 0.1 becomes 500 to 800
                        // with error 100. The omega results are left as computed, matching the
                        // unconverted omega_sds.
                        for (std::size_t k = 0; k < r.theta_ci.size(); ++k) {
                          const double unit = theta_unit(kind, k, u);
                          r.theta_ci[k] = {r.theta_ci[k].first * unit, r.theta_ci[k].second * unit};
                          if (k < r.theta_se.size()) r.theta_se[k] *= unit;
                        }
                      });
}

}  // namespace kr::pharma
