/*
 * Fits the one-compartment oral model by FOCE or SAEM when covariates shift the typical parameters
 * over time. A public fit moves the data to a unit view, converts the trajectories' times to
 * match, checks the inputs and hands the generic estimator a prediction function. The estimator's
 * dose argument carries the subject's index here; the prediction function turns it back into that
 * subject's trajectories and real dose. Validation has to come before prediction, because the
 * evaluation code skips what it cannot apply instead of reporting it.
 */
#include "pharma/nlme/time_varying.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "pharma/nlme/population_units.hpp"
#include "pharma/nlme/regimen_fits.hpp"

namespace kr::pharma {

namespace {

std::string covariate_name(std::size_t c) { return "time-varying covariate[" + std::to_string(c) + "]"; }

// Returns at the first failure. The counts are settled before any point is read, and the messages
// give covariate, subject and point as zero-based indices.
Result<void> check_one(const TimeVaryingCovariateSpec& cov, std::size_t c, std::size_t n_subjects) {
  const std::string name = covariate_name(c);
  if (cov.param_idx > 2) {
    return fail(Error::validation(name + " param_idx " + std::to_string(cov.param_idx) +
                                  " out of range for model with 3 parameters"));
  }
  if (cov.trajectories.size() != n_subjects) {
    return fail(Error::validation(name + " trajectories length " + std::to_string(cov.trajectories.size()) +
                                  " != n_subjects " + std::to_string(n_subjects)));
  }
  if (!std::isfinite(cov.reference)) return fail(Error::validation(name + " reference must be finite"));
  for (std::size_t s = 0; s < cov.trajectories.size(); ++s) {
    const CovariateTrajectory& points = cov.trajectories[s];
    const std::string subject = name + " subject " + std::to_string(s);
    if (points.empty()) return fail(Error::validation(subject + " trajectory must not be empty"));
    for (std::size_t j = 0; j < points.size(); ++j) {
      // Finiteness is tested before order because a comparison with NaN is false, so a NaN time
      // would slip through the sort test below.
      if (!std::isfinite(points[j].first) || !std::isfinite(points[j].second)) {
        return fail(Error::validation(subject + " point " + std::to_string(j) + " must be finite"));
      }
      // Equal times pass: (0, 70), (5, 80), (5, 90) is accepted as a jump at 5, while (5, 80), (4,
      // 90) is refused.
      if (j > 0 && points[j].first < points[j - 1].first) {
        return fail(Error::validation(subject + " trajectory must be sorted by time"));
      }
    }
  }
  return {};
}

}  // namespace

// Works in two passes: the structure of all covariates is checked before any relationship, so a
// bad trajectory in covariate 1 is reported ahead of a relationship without a formula in covariate
// 0.
Result<void> validate_time_varying_covariates(const std::vector<TimeVaryingCovariateSpec>& covariates,
                                              std::size_t n_subjects) {
  for (std::size_t c = 0; c < covariates.size(); ++c) {
    if (auto ok = check_one(covariates[c], c, n_subjects); !ok) return ok;
  }
  for (std::size_t c = 0; c < covariates.size(); ++c) {
    const TimeVaryingCovariateSpec& cov = covariates[c];
    // The evaluation skips relationships other than power without a word, so refusing them here
    // keeps a fit from running as if the covariate were absent.
    if (cov.relationship.kind != CovariateRelationshipKind::Power) {
      return fail(Error::not_implemented(covariate_name(c) + " (param_idx " + std::to_string(cov.param_idx) +
                                         "): the " + std::string(relationship_name(cov.relationship.kind)) +
                                         " relationship has no formula; only power covariates are applied"));
    }
    // (x / reference)^exponent: a zero, negative or NaN operand has no meaning here.
    const std::string name = covariate_name(c);
    if (auto ok = check_power_reference(name + " reference", cov.reference); !ok) return ok;
    if (!std::isfinite(cov.relationship.exponent)) {
      return fail(Error::validation(name + " exponent must be finite"));
    }
    // A value on the line between two positive points is positive too, so testing the points is
    // enough for the interpolated values.
    for (std::size_t s = 0; s < cov.trajectories.size(); ++s) {
      for (std::size_t j = 0; j < cov.trajectories[s].size(); ++j) {
        if (auto ok = check_power_operand(name + " subject " + std::to_string(s) + " point " + std::to_string(j) +
                                              " value",
                                          cov.trajectories[s][j].second);
            !ok) {
          return ok;
        }
      }
    }
  }
  return {};
}

// Expects points sorted by time, since the search is binary. With (0, 70) and (10, 80), t = 4
// gives 70 under Locf and 70 + 10 * 4 / 10 = 74 under Linear.
double covariate_value_at(const CovariateTrajectory& points, CovariateInterpolation interpolation, double t) {
  const std::size_t n = points.size();
  if (n == 0) return 0.0;
  if (n == 1 || t <= points[0].first) return points[0].second;
  // NaN fails the comparison above and has to be caught here. Past this line t lies strictly
  // between the first and last times, so the search always finds a point.
  if (std::isnan(t) || t >= points[n - 1].first) return points[n - 1].second;
  // Starting at the second point makes k at least 1, so points[k - 1] exists.
  const auto it = std::lower_bound(points.begin() + 1, points.end(), t,
                                   [](const std::pair<double, double>& p, double x) { return p.first < x; });
  const std::size_t k = static_cast<std::size_t>(it - points.begin());
  const auto& [t0, v0] = points[k - 1];
  const auto& [t1, v1] = points[k];
  // At an inner point's own time Locf still gives the value before it: with times 0, 5, 10 and
  // values 70, 80, 90, t = 5 gives k = 1 and so 70.
  if (interpolation == CovariateInterpolation::Locf) return v0;
  // A gap this small counts as a jump to the later value, which avoids dividing by a tiny
  // difference.
  if (std::fabs(t1 - t0) < 1e-12) return v1;
  return v0 + (v1 - v0) * (t - t0) / (t1 - t0);
}

// Starts from a fresh copy of theta, so repeated calls do not compound, while covariates on the
// same parameter multiply. For theta[0] = 5, x = 35, reference 70 and exponent 0.75 the factor is
// 0.5^0.75, about 0.595, which gives about 2.97. `out` must not be the same vector as theta.
void apply_all_time_varying_covariates(const Vector& theta, const std::vector<TimeVaryingCovariateSpec>& covariates,
                                       std::size_t subject, double t, Vector& out) {
  out.assign(theta.begin(), theta.end());
  for (const TimeVaryingCovariateSpec& c : covariates) {
    // A skipped entry leaves its parameter unchanged; these tests also guard the indexing of `out`
    // and the trajectories below.
    if (c.param_idx >= theta.size() || subject >= c.trajectories.size()) continue;
    if (c.relationship.kind != CovariateRelationshipKind::Power) continue;
    // Written as a negated >= so that a NaN reference is skipped too, not just one too close to
    // zero to divide by.
    if (!(std::fabs(c.reference) >= 1e-30)) continue;
    const double x = covariate_value_at(c.trajectories[subject], c.interpolation, t);
    out[c.param_idx] *= std::pow(x / c.reference, c.relationship.exponent);
  }
}

Vector apply_all_time_varying_covariates(const Vector& theta, const std::vector<TimeVaryingCovariateSpec>& covariates,
                                         std::size_t subject, double t) {
  Vector out;
  apply_all_time_varying_covariates(theta, covariates, subject, t, out);
  return out;
}

ConcFn time_varying_conc_fn(std::vector<TimeVaryingCovariateSpec> covariates, Vector doses, double f) {
  struct Held {
    std::vector<TimeVaryingCovariateSpec> covariates;
    Vector doses;
  };
  // Copies of the returned function share this constant block, so copying does not duplicate the
  // trajectories, and concurrent calls can read it without a lock.
  auto held = std::make_shared<const Held>(Held{std::move(covariates), std::move(doses)});
  return ThreadSafeClosure{[held, f](std::span<const double> theta, std::span<const double> eta, double d, double t) {
    // With no doses, size() - 1 below would wrap around to a huge index.
    if (held->doses.empty()) return 0.0;
    // Indices past the last subject read the last one (the fits never pass them).
    const std::size_t s = std::min<std::uint64_t>(subject_from_slot(d), held->doses.size() - 1);
    // Per-thread buffers spare an allocation at each prediction once they have grown. Both are
    // refilled before use, so no value carries over between calls.
    thread_local Vector base, typical;
    base.assign(theta.begin(), theta.begin() + 3);
    apply_all_time_varying_covariates(base, held->covariates, s, t, typical);
    // The random effect multiplies the covariate-adjusted value: 5 with an eta of 0.1 becomes 5 *
    // exp(0.1), about 5.53.
    const double p[3] = {typical[0] * std::exp(eta[0]), typical[1] * std::exp(eta[1]),
                         typical[2] * std::exp(eta[2])};
    // `d` has served as the subject's slot, so the amount comes from the held doses.
    return model_kind_conc_individual(ModelKind::OneCptOral, p, held->doses[s], f, t);
  }};
}

namespace {

// Steps shared by both estimators: counts, doses, covariates and F.
Result<void> prepare(const PopulationData& d, double f, const Vector& theta_init, const OmegaMatrix& omega_init,
                     const std::vector<TimeVaryingCovariateSpec>& covariates, bool saem) {
  // The prediction function reads three thetas and three etas without testing their lengths, so
  // both sizes are fixed here.
  if (omega_init.dim() != 3) return fail(Error::validation("omega_init must have 3 elements"));
  if (theta_init.size() != 3) return fail(Error::validation("theta_init must have 3 elements"));
  // The estimators receive slots in place of doses, so a wrong dose count would not show there;
  // with too few doses the prediction function would reuse the last one.
  if (d.doses.size() != d.n_subjects) {
    const std::string m = std::to_string(d.doses.size()), n = std::to_string(d.n_subjects);
    return fail(Error::validation(saem ? "doses.len()=" + m + " != n_subjects=" + n
                                       : "doses length " + m + " != n_subjects " + n));
  }
  // The doses are checked here because they disappear into the prediction function, where the
  // generic fit cannot see them.
  if (auto ok = check_finite_data({}, {}, d.doses); !ok) return fail(ok.error());
  if (auto ok = validate_time_varying_covariates(covariates, d.n_subjects); !ok) return fail(ok.error());
  return check_bioavailability(ModelKind::OneCptOral, f);
}

}  // namespace

namespace {

// The trajectories' times in the time unit of a unit view.
std::vector<TimeVaryingCovariateSpec> covariates_in_units(const std::vector<TimeVaryingCovariateSpec>& covariates,
                                                          const PopulationUnits& u) {
  // Each time is multiplied by 2^-u.time on a copy, which keeps the order: with u.time = 3, 24
  // becomes 3. Values and reference stay as they are, since only their ratio enters the model.
  std::vector<TimeVaryingCovariateSpec> out = covariates;
  for (TimeVaryingCovariateSpec& c : out)
    for (CovariateTrajectory& points : c.trajectories)
      for (auto& point : points) point.first = std::ldexp(point.first, -u.time);
  return out;
}

Result<FoceResult> fit_1cpt_oral_with_time_varying_as_given(const FoceEstimator& est, const PopulationData& d,
                                                            double f, const ErrorModel& em, const Vector& theta_init,
                                                            const OmegaMatrix& omega_init,
                                                            const std::vector<TimeVaryingCovariateSpec>& covariates) {
  if (auto ok = prepare(d, f, theta_init, omega_init, covariates, false); !ok) return fail(ok.error());
  // The slots stand where the estimator expects doses; the real doses travel inside the prediction
  // function.
  return est.fit_generic(d.times, d.y, d.subject_idx, d.n_subjects, subject_slots(d.n_subjects), em, theta_init,
                         omega_init, 3, time_varying_conc_fn(covariates, d.doses, f));
}

Result<SaemFit> saem_fit_1cpt_oral_with_time_varying_as_given(
    const SaemEstimator& est, const PopulationData& d, double f, const ErrorModel& em, const Vector& theta_init,
    const OmegaMatrix& omega_init, const std::vector<TimeVaryingCovariateSpec>& covariates) {
  if (auto ok = prepare(d, f, theta_init, omega_init, covariates, true); !ok) return fail(ok.error());
  const Vector slots = subject_slots(d.n_subjects);
  // One prediction function serves the SAEM run, the FOCEI fit from its end point and the verdict
  // on the objective, so they all judge the same model. The problem passed below refers to it, so
  // it must live until the mode test returns.
  const ConcFn conc = time_varying_conc_fn(covariates, d.doses, f);
  auto fit = est.fit_generic_cov(d.times, d.y, d.subject_idx, d.n_subjects, slots, em, theta_init, omega_init, 3,
                                 conc, {});
  return require_saem_mode(std::move(fit), est, em,
                           [&](const FoceEstimator& focei, const ErrorModel& at_end, const Vector& theta,
                               OmegaMatrix start) {
                             // Calls the generic fit directly, because the inputs have passed
                             // prepare and are already in the units of this run.
                             return focei.fit_generic(d.times, d.y, d.subject_idx, d.n_subjects, slots, at_end, theta,
                                                      std::move(start), 3, conc);
                           },
                           {{d.times, d.y, d.subject_idx, d.n_subjects, slots}, conc});
}

}  // namespace

Result<FoceResult> fit_1cpt_oral_with_time_varying_covariates(const FoceEstimator& est, const PopulationData& d,
                                                              double f, const ErrorModel& em,
                                                              const Vector& theta_init, const OmegaMatrix& omega_init,
                                                              const std::vector<TimeVaryingCovariateSpec>& covariates) {
  // The trajectories are converted inside the callback because it is what receives the units; left
  // in the caller's unit, they would be read at the wrong times. Omega passes through unchanged,
  // as effects on the log scale have no unit.
  return foce_on_unit_view(est, ModelKind::OneCptOral, d, em, theta_init,
                           [&](const FoceEstimator& at, const PopulationData& data, const ErrorModel& e,
                               const Vector& theta, const PopulationUnits& u) {
                             return fit_1cpt_oral_with_time_varying_as_given(at, data, f, e, theta, omega_init,
                                                                             covariates_in_units(covariates, u));
                           });
}

Result<SaemFit> saem_fit_1cpt_oral_with_time_varying_covariates(
    const SaemEstimator& est, const PopulationData& d, double f, const ErrorModel& em, const Vector& theta_init,
    const OmegaMatrix& omega_init, const std::vector<TimeVaryingCovariateSpec>& covariates) {
  // The mode test runs inside this callback as well, so its FOCEI fit sees the same data and
  // converted trajectories as the SAEM run.
  return saem_on_unit_view(est, ModelKind::OneCptOral, d, em, theta_init,
                           [&](const SaemEstimator& at, const PopulationData& data, const ErrorModel& e,
                               const Vector& theta, const PopulationUnits& u) {
                             return saem_fit_1cpt_oral_with_time_varying_as_given(
                                 at, data, f, e, theta, omega_init, covariates_in_units(covariates, u));
                           });
}

}  // namespace kr::pharma
