/*
 * Fits one-, two- and three-compartment models, IV or oral, by FOCE or SAEM with a random-effect
 * transform for each parameter. A public fit runs on a unit view, its bounds converted along with
 * theta, if the start passes the transform checks, and on the caller's values if not. The inner
 * fits validate, then pass the generic estimator a prediction function that turns theta and eta
 * into individual parameters and keeps the last ones in a per-thread cache. A SAEM run ends with a
 * mode test that goes back through the public FOCE fit.
 */
#include "pharma/nlme/transforms.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "pharma/nlme/population_units.hpp"

namespace kr::pharma {

namespace {

// There is no default case, so a compiler that warns about unhandled enum values points here when
// a kind is added. The empty text covers a value outside the enum.
const char* kind_label(ModelKind kind) {
  switch (kind) {
    case ModelKind::OneCptIv: return "1-cpt IV";
    case ModelKind::OneCptOral: return "1-cpt oral";
    case ModelKind::TwoCptIv: return "2-cpt IV";
    case ModelKind::TwoCptOral: return "2-cpt oral";
    case ModelKind::ThreeCptIv: return "3-cpt IV";
    case ModelKind::ThreeCptOral: return "3-cpt oral";
  }
  return "";
}

std::string count_text(std::size_t n) { return std::to_string(n); }

// Reads theta_init at each transform's position, so callers must compare the counts first; a
// shorter theta_init would be read past its end.
Result<void> check_transforms(const std::vector<RandomEffectTransform>& transforms, const Vector& theta_init) {
  for (std::size_t k = 0; k < transforms.size(); ++k) {
    if (auto ok = validate_random_effect_transform(transforms[k], theta_init[k]); !ok) return ok;
  }
  return {};
}

// Reports the first count that differs, theta before Omega before transforms. With n = 3 and four
// thetas the text is "theta_init must have 3 elements".
Result<void> check_counts_each(std::size_t n, const Vector& theta_init, const OmegaMatrix& omega,
                               const std::vector<RandomEffectTransform>& transforms) {
  const std::string k = count_text(n);
  if (theta_init.size() != n) return fail(Error::validation("theta_init must have " + k + " elements"));
  if (omega.dim() != n) return fail(Error::validation("omega must be " + k + "×" + k));
  if (transforms.size() != n) return fail(Error::validation("transforms must have " + k + " elements"));
  return {};
}

// Separate from the other data checks so that it can also run ahead of the transform checks for
// kinds other than 1-cpt oral.
Result<void> check_doses(const PopulationData& d) {
  if (d.doses.size() != d.n_subjects) {
    return fail(Error::validation("doses length " + std::to_string(d.doses.size()) + " != n_subjects " +
                                  std::to_string(d.n_subjects)));
  }
  return {};
}

Result<void> check_data_and_model(const PopulationData& d, const ErrorModel& em, const FoceConfig& c) {
  if (d.times.size() != d.y.size() || d.times.size() != d.subject_idx.size()) {
    return fail(Error::validation("times/y/subject_idx length mismatch"));
  }
  if (auto ok = check_doses(d); !ok) return ok;
  if (auto ok = em.validate(); !ok) return ok;
  return check_lloq_setting(c.lloq);
}

// The last individual parameters of each thread, keyed by the prediction function that made
// them (a number never reused) and its theta and eta: the estimators evaluate one subject's
// observations one after another with the same theta and eta.
struct IndividualCache {
  // Zero stands for no owner: next_owner starts at 1, so a fresh cache matches no function.
  std::uint64_t owner = 0;
  // theta takes positions 0 to 6 and eta 7 to 13, so a kind can have at most seven parameters; a
  // larger one needs wider arrays and a new offset.
  std::array<double, 14> key{};
  std::array<double, 7> p{};
};

std::atomic<std::uint64_t> next_owner{1};

}  // namespace

ConcFn transformed_conc_fn(ModelKind kind, double f, std::vector<RandomEffectTransform> transforms) {
  auto tr = std::make_shared<const std::vector<RandomEffectTransform>>(std::move(transforms));
  const std::size_t n = model_kind_size(kind);
  // Relaxed order is enough, as the number has to be unique but publishes no other data. Copies of
  // the function share it, which is right because they hold the same transforms.
  const std::uint64_t owner = next_owner.fetch_add(1, std::memory_order_relaxed);
  return ThreadSafeClosure{[kind, f, tr, n, owner](std::span<const double> theta, std::span<const double> eta,
                                                   double dose, double t) {
    // One cache per thread serves all the functions built here. Without the owner in the
    // comparison, two functions with equal theta and eta but different transforms would read each
    // other's parameters.
    thread_local IndividualCache cache;
    // Zeroed so that unused positions compare equal: for n = 3, positions 3 to 6 and 10 to 13 stay
    // 0.
    std::array<double, 14> key{};
    std::copy_n(theta.begin(), n, key.begin());
    std::copy_n(eta.begin(), n, key.begin() + 7);
    // Bytes are compared, so identical NaNs match, and 0.0 against -0.0 counts as a change that
    // costs just a recomputation. Dose and t are not in the key because the individual parameters
    // do not depend on them.
    if (cache.owner != owner || std::memcmp(key.data(), cache.key.data(), sizeof(key)) != 0) {
      for (std::size_t k = 0; k < n; ++k) cache.p[k] = transformed_value(transform_at(*tr, k), theta[k], eta[k]);
      cache.key = key;
      cache.owner = owner;
    }
    // Runs on each call, cached parameters or not, since dose and t change between observations.
    return model_kind_conc_individual(kind, std::span<const double>(cache.p.data(), n), dose, f, t);
  }};
}

namespace {

// The logit-normal bounds in the units of a unit view (they move as their theta does; the
// fraction (theta - L) / (U - L) and the effects stay).
std::vector<RandomEffectTransform> transforms_in_units(ModelKind kind, const std::vector<RandomEffectTransform>& t,
                                                       const PopulationUnits& u) {
  std::vector<RandomEffectTransform> out = t;
  for (std::size_t k = 0; k < out.size(); ++k) {
    // Bounds 0 and 10 with theta 4 and a unit of 2 become 0 and 5 with theta 2; the fraction is
    // 0.4 before and after.
    const double unit = theta_unit(kind, k, u);
    out[k].lower /= unit;
    out[k].upper /= unit;
  }
  return out;
}

// The view maps a start its checks accept; any other is fitted as given, so that its refusal
// speaks of the caller's values.
bool mappable(const std::vector<RandomEffectTransform>& transforms, const Vector& theta_init) {
  // The lengths are compared first because the loop reads theta_init at each transform's index.
  if (transforms.size() != theta_init.size()) return false;
  for (std::size_t k = 0; k < transforms.size(); ++k)
    if (!validate_random_effect_transform(transforms[k], theta_init[k])) return false;
  return true;
}

// `fit(estimator, data, em, theta_init, transforms)` on the unit view with the bounds moved,
// or as given for a start the view does not map.
template <class Estimator, class Fit>
auto transforms_on_unit_view(const Estimator& est, ModelKind kind, const PopulationData& d, const ErrorModel& em,
                             const Vector& theta_init, const std::vector<RandomEffectTransform>& transforms, Fit& fit)
    -> decltype(fit(est, d, em, theta_init, transforms)) {
  if (!mappable(transforms, theta_init)) return fit(est, d, em, theta_init, transforms);
  // The callback gets theta in the view's units, so the bounds must be converted with the same
  // `u`; left as given, they could exclude theta or change its fraction.
  auto on_view = [&](const Estimator& at, const PopulationData& data, const ErrorModel& e, const Vector& theta,
                     const PopulationUnits& u) { return fit(at, data, e, theta, transforms_in_units(kind, transforms, u)); };
  // Chosen at compile time, since the two views take different estimators and return different
  // results. Any type other than FoceEstimator takes the SAEM branch.
  if constexpr (std::is_same_v<Estimator, FoceEstimator>) {
    return foce_on_unit_view(est, kind, d, em, theta_init, on_view);
  } else {
    return saem_on_unit_view(est, kind, d, em, theta_init, on_view);
  }
}

Result<FoceResult> fit_kind_with_transforms_as_given(const FoceEstimator& est, ModelKind kind,
                                                     const PopulationData& d, double f, const ErrorModel& em,
                                                     const Vector& theta_init, OmegaMatrix omega,
                                                     const std::vector<RandomEffectTransform>& transforms) {
  const std::size_t n = model_kind_size(kind);
  // 1-cpt oral names the count that is wrong and tests the transforms before the doses. The other
  // kinds give one message for all three counts and test the dose count before the transforms, so
  // the order of calls decides which error a caller sees.
  if (kind == ModelKind::OneCptOral) {
    if (auto ok = check_counts_each(n, theta_init, omega, transforms); !ok) return fail(ok.error());
    if (auto ok = check_transforms(transforms, theta_init); !ok) return fail(ok.error());
    if (auto ok = check_data_and_model(d, em, est.config); !ok) return fail(ok.error());
  } else {
    if (theta_init.size() != n || omega.dim() != n || transforms.size() != n) {
      return fail(Error::validation(std::string(kind_label(kind)) + " transforms require theta/omega/transforms length " +
                                    count_text(n)));
    }
    if (auto ok = check_doses(d); !ok) return fail(ok.error());
    if (auto ok = check_transforms(transforms, theta_init); !ok) return fail(ok.error());
    // The dose count has already passed at this point; this call adds the data lengths, the error
    // model and the LLOQ.
    if (auto ok = check_data_and_model(d, em, est.config); !ok) return fail(ok.error());
  }
  if (auto ok = check_bioavailability(kind, f); !ok) return fail(ok.error());
  // The transforms go in twice and have to agree: the prediction function applies them to the
  // effects, and the estimator needs them for the scale of each theta.
  return est.fit_generic(d.times, d.y, d.subject_idx, d.n_subjects, d.doses, em, theta_init, std::move(omega), n,
                         transformed_conc_fn(kind, f, transforms), transforms);
}

Result<SaemFit> saem_fit_kind_with_transforms_as_given(const SaemEstimator& est, ModelKind kind,
                                                       const PopulationData& d, double f, const ErrorModel& em,
                                                       const Vector& theta_init, OmegaMatrix omega,
                                                       const std::vector<RandomEffectTransform>& transforms) {
  const std::size_t n = model_kind_size(kind);
  // The counts come first because the next check indexes by position. Data lengths, error model
  // and LLOQ are left to fit_generic_cov, which checks them itself.
  if (auto ok = check_counts_each(n, theta_init, omega, transforms); !ok) return fail(ok.error());
  if (auto ok = check_transforms(transforms, theta_init); !ok) return fail(ok.error());
  if (auto ok = check_bioavailability(kind, f); !ok) return fail(ok.error());
  // Shared by the run and the verdict on its objective. The problem passed to the mode test refers
  // to it, so it has to outlive that call.
  const ConcFn conc = transformed_conc_fn(kind, f, transforms);
  auto fit = est.fit_generic_cov(d.times, d.y, d.subject_idx, d.n_subjects, d.doses, em, theta_init,
                                 std::move(omega), n, conc, {}, transforms);
  return require_saem_mode(std::move(fit), est, em,
                           [&](const FoceEstimator& focei, const ErrorModel& at_end, const Vector& theta,
                               OmegaMatrix start) {
                             // The refit uses the same data and transforms as the run but builds
                             // its own prediction function, whose new owner number keeps it from
                             // picking up parameters cached by the run.
                             return fit_kind_with_transforms_correlated(focei, kind, d, f, at_end, theta,
                                                                        std::move(start), transforms);
                           },
                           {d, conc});
}

}  // namespace

Result<FoceResult> fit_kind_with_transforms_correlated(const FoceEstimator& est, ModelKind kind,
                                                       const PopulationData& d, double f, const ErrorModel& em,
                                                       const Vector& theta_init, OmegaMatrix omega,
                                                       const std::vector<RandomEffectTransform>& transforms) {
  // The bounds must come from `t`, which may hold converted ones, and not from `transforms`. Omega
  // is captured by reference and copied into the call, so the callback leaves it intact.
  auto fit = [&](const FoceEstimator& at, const PopulationData& data, const ErrorModel& e, const Vector& theta,
                 const std::vector<RandomEffectTransform>& t) {
    return fit_kind_with_transforms_as_given(at, kind, data, f, e, theta, omega, t);
  };
  return transforms_on_unit_view(est, kind, d, em, theta_init, transforms, fit);
}

Result<SaemFit> saem_fit_kind_with_transforms_correlated(const SaemEstimator& est, ModelKind kind,
                                                         const PopulationData& d, double f, const ErrorModel& em,
                                                         const Vector& theta_init, OmegaMatrix omega,
                                                         const std::vector<RandomEffectTransform>& transforms) {
  // The mode test runs inside this callback, so its FOCEI fit starts from the same data units and
  // bounds as the SAEM run.
  auto fit = [&](const SaemEstimator& at, const PopulationData& data, const ErrorModel& e, const Vector& theta,
                 const std::vector<RandomEffectTransform>& t) {
    return saem_fit_kind_with_transforms_as_given(at, kind, data, f, e, theta, omega, t);
  };
  return transforms_on_unit_view(est, kind, d, em, theta_init, transforms, fit);
}

}  // namespace kr::pharma
