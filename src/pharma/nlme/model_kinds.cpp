/*
 * Ties the six built-in compartment kinds to the population estimators. A table indexed by the
 * kind gives its parameter count, absorption flag and messages, and each kind has a prediction at
 * one time, a batch form and a form for ready-made individual parameters, which must agree. A
 * public FOCE, IMP or SAEM fit enters through a unit view, whose callback runs an `_as_given`
 * function on the data, error model and theta it is handed; that function checks the input and
 * calls the estimator. IMP and SAEM fits then go through a mode test that can refit with FOCEI.
 * The prediction caches are per thread, so one prediction function can serve several threads.
 */
#include "pharma/nlme/model_kinds.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "models/pk/concentrations.hpp"
#include "models/pk/kernels.hpp"
#include "platform/cancel.hpp"
#include "pharma/nlme/param_cache.hpp"
#include "pharma/nlme/population_units.hpp"
#include "pharma/nlme/regimen_fits.hpp"
#include "pharma/nlme/two_cpt_oral_lanes.hpp"
#include "platform/number_text.hpp"

namespace kr::pharma {

namespace pk = kr::models::pk;

namespace {

// What differs between the kinds outside their formulas. The messages are string literals, so the
// pointers stay valid for the whole run.
struct KindInfo {
  std::string_view name;
  // Serves at once as the length of theta, the number of random effects and the dimension of
  // Omega: each parameter has its own effect.
  std::size_t n;
  bool oral;
  const char* theta_message;
  const char* omega_init_message;
};

// Rows stand in the order of ModelKind's enumerators, because lookups use the enumerator's value
// as the index in both directions. A new kind goes at the same position in both, or a name would
// select another kind's size and formula. The bracketed names in the messages give the theta order
// that the prediction functions index by.
constexpr KindInfo kKinds[] = {
    {"1cpt_iv", 2, false, "theta_init must have 2 elements [CL, V]", "omega_init must have 2 elements for 1-cpt IV"},
    {"1cpt_oral", 3, true, "theta_init must have 3 elements", "omega_init must have 3 elements"},
    {"2cpt_iv", 4, false, "theta_init must have 4 elements [CL, V1, Q, V2]",
     "omega_init must have 4 elements for 2-cpt IV"},
    {"2cpt_oral", 5, true, "theta_init must have 5 elements [CL, V1, Q, V2, Ka]",
     "omega_init must have 5 elements for 2-cpt oral"},
    {"3cpt_iv", 6, false, "theta_init must have 6 elements [CL, V1, Q2, V2, Q3, V3]",
     "omega_init must have 6 elements for 3-cpt IV"},
    {"3cpt_oral", 7, true, "theta_init must have 7 elements [CL, V1, Q2, V2, Q3, V3, Ka]",
     "omega_init must have 7 elements for 3-cpt oral"},
};

// No bounds check: the argument must be one of the enumerators that has a row in the table.
const KindInfo& info(ModelKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// The unnamed double is the bioavailability. An intravenous kind ignores it but keeps the
// parameter, so that all kinds share the one function pointer type of ThreadSafeConc.
double conc_1cpt_iv(std::span<const double> theta, std::span<const double> eta, double dose, double, double t) {
  const auto& p = individual<2>(theta, eta);
  return pk::conc_iv_1cpt(dose, t, p[0], p[1]);
}

double conc_2cpt_iv(std::span<const double> theta, std::span<const double> eta, double dose, double, double t) {
  const auto& p = individual<4>(theta, eta);
  // Theta runs CL, V1, Q, V2, while the kernel takes the second volume before the flow, hence p[3]
  // ahead of p[2]. Theta (5, 20, 3, 40) reaches it as 5, 20, 40, 3. Passing the four in theta's
  // order would still compile and give a wrong curve.
  return pk::conc_iv_2cpt(dose, t, p[0], p[1], p[3], p[2]);
}

double conc_3cpt_iv(std::span<const double> theta, std::span<const double> eta, double dose, double, double t) {
  const auto& p = individual<6>(theta, eta);
  return pk::conc_iv_3cpt_macro(dose, t, p[0], p[1], p[2], p[3], p[4], p[5]);
}

// The disposition rates of the three-compartment oral kind: k21, k31 and the roots of the
// characteristic cubic, in solve_cubic's order.
void three_cpt_rates(const std::array<double, 7>& p, pk::ThreeCompartmentRates& rates) {
  // Each rate is a flow over the volume it leaves. With CL 2, V1 10, Q2 5, V2 20, Q3 1, V3 50 this
  // gives k10 0.2, k12 0.5, k21 0.25, k13 0.1 and k31 0.02, and the cubic's coefficients are a =
  // -1.07, b = 0.094 and c = -0.001. The absorption constant p[6] plays no part in disposition.
  const double k10 = p[0] / p[1], k12 = p[2] / p[1], k21 = p[2] / p[3], k13 = p[4] / p[1], k31 = p[4] / p[5];
  const double a = -(k10 + k12 + k21 + k13 + k31);
  const double b = k12 * k31 + k13 * k21 + k21 * k31 + k10 * k31 + k10 * k21;
  const double c = -(k31 * k10 * k21);
  const auto roots = pk::solve_cubic(a, b, c);
  rates = {k21, k31, roots[0], roots[1], roots[2]};
}

double conc_1cpt_oral(std::span<const double> theta, std::span<const double> eta, double dose, double f, double t) {
  const auto& p = individual<3>(theta, eta);
  return pk::conc_oral_1cpt(dose, f, p[0], p[1], p[2], t);
}

// The two-compartment oral kernel of individual parameters (CL, V1, Q, V2, ka), dose and
// bioavailability: pk's constants, evaluated by the vector lanes (pk::conc_oral_2cpt's function;
// the exponentials are the lanes' own, within about one unit in the last place of libm's).
two_cpt_oral_lanes::Coefs two_cpt_oral_coefs(const std::array<double, 5>& p, double dose, double f) {
  // The kernel's parameter list is positional and puts V2 before Q, so p[3] and p[2] trade places
  // here; callers hand over p in theta's order. Dose and bioavailability go into the constants, so
  // a result belongs to that one dose only.
  const auto k = pk::detail::TwoCptOral<double>::make({p[0], p[1], p[3], p[2], p[4]}, dose, f);
  return {k.lead, k.cb, k.ca, k.alpha, k.beta, k.ka_used};
}

// Built once per parameter set.
double conc_2cpt_oral(std::span<const double> theta, std::span<const double> eta, double dose, double f, double t) {
  // Dose and f belong to the key, as the two extra values, since the cached coefficients contain
  // them. Two subjects with equal theta and eta but doses 100 and 200 would otherwise share the
  // first one's curve.
  thread_local ParamCache<5, two_cpt_oral_lanes::Coefs, 2> cache;
  const auto& c = cache.get(
      theta, eta,
      [](const std::array<double, 5>& p, const std::array<double, 2>& df, two_cpt_oral_lanes::Coefs& k) {
        k = two_cpt_oral_coefs(p, df[0], df[1]);
      },
      {dose, f});
  return two_cpt_oral_lanes::at(c.derived, t);
}

double conc_3cpt_oral(std::span<const double> theta, std::span<const double> eta, double dose, double f, double t) {
  // Only the rates are cached, and they depend on neither dose nor f, so the key needs no extra
  // values: a change of dose reuses the cubic's roots. The dose enters afterwards, in the kernel
  // call.
  thread_local ParamCache<7, pk::ThreeCompartmentRates> cache;
  const auto& c = cache.get(theta, eta, three_cpt_rates);
  return pk::conc_oral_3cpt(c.derived, dose * f, 1.0, c.p[1], c.p[6], t);
}

// The batch forms: the individual parameters p_k = theta_k exp(eta_k) and the kernel built
// once, then the kernel at every observation time; the same numbers as the functions above.
// exp(eta_k) is kept per thread and slot for the last eta_k seen: the estimators' finite
// differences move one or two effects at a time (and the outer step none), so most of the
// exponentials are the previous call's. Slots start at eta 0 (bits 0), whose exp is 1.
template <std::size_t N>
struct EtaExp {
  // Holds the bit pattern of the eta whose exponential sits in the same slot of `value`. The two
  // arrays change together; the constructor's 1.0 matches the zero bits here, so a first call with
  // eta 0 is a valid hit.
  std::array<std::uint64_t, N> bits{};
  std::array<double, N> value;
  EtaExp() { value.fill(1.0); }
};

// Each N has its own thread-local slots, shared by the batch functions of that size. That is
// harmless because a slot depends on eta alone and not on the kind, theta or subject.
template <std::size_t N>
std::array<double, N> individual_params(std::span<const double> theta, std::span<const double> eta) {
  thread_local EtaExp<N> last;
  EtaExp<N>& c = last;
  std::array<double, N> p;
  for (std::size_t i = 0; i < N; ++i) {
    const auto b = std::bit_cast<std::uint64_t>(eta[i]);
    // Comparing bits makes a hit exact: the stored exponential is that of the very same number. It
    // also lets a repeated NaN hit, where a comparison of doubles would miss each time, and treats
    // -0.0 as a new value, which merely costs one more exp.
    if (b != c.bits[i]) {
      c.bits[i] = b;
      c.value[i] = std::exp(eta[i]);
    }
    // Theta is not part of the cache, so the product is formed on every call. With eta 0.2 kept,
    // theta 10 gives 12.214, and a later theta 11 gives 13.435 without a second exp.
    p[i] = theta[i] * c.value[i];
  }
  return p;
}

// Kernel is any type whose `at(t)` gives the concentration at time t. `out` must have room for n
// values and is filled in the order of the observations; n = 0 writes nothing.
template <class Kernel>
void kernel_at_times(const Kernel& k, const Observation* obs, std::size_t n, double* out) {
  for (std::size_t m = 0; m < n; ++m) out[m] = k.at(obs[m].t);
}

void batch_1cpt_iv(std::span<const double> theta, std::span<const double> eta, double dose, double, const Observation* obs,
                   std::size_t n, double* out) {
  const auto p = individual_params<2>(theta, eta);
  for (std::size_t m = 0; m < n; ++m) out[m] = pk::conc_iv_1cpt(dose, obs[m].t, p[0], p[1]);
}

void batch_1cpt_oral(std::span<const double> theta, std::span<const double> eta, double dose, double f,
                     const Observation* obs, std::size_t n, double* out) {
  const auto p = individual_params<3>(theta, eta);
  kernel_at_times(pk::detail::OneCptOral<double>::make({p[0], p[1], p[2]}, dose, f), obs, n, out);
}

void batch_2cpt_iv(std::span<const double> theta, std::span<const double> eta, double dose, double, const Observation* obs,
                   std::size_t n, double* out) {
  const auto p = individual_params<4>(theta, eta);
  // The same exchange of V2 and Q as in the point form; the two have to change together.
  kernel_at_times(pk::detail::TwoCptIv<double>::make({p[0], p[1], p[3], p[2]}, dose), obs, n, out);
}

void batch_2cpt_oral(std::span<const double> theta, std::span<const double> eta, double dose, double f,
                     const Observation* obs, std::size_t n, double* out) {
  const auto k = two_cpt_oral_coefs(individual_params<5>(theta, eta), dose, f);
  // The lanes read a plain array of times, while an Observation interleaves t and y, so the times
  // are copied into a stack buffer in runs of at most 64. With 150 observations the runs are 64,
  // 64 and 22, written from out + 0, out + 64 and out + 128. The coefficients are built once,
  // ahead of the runs.
  constexpr std::size_t kRun = 64;
  double t[kRun];
  for (std::size_t from = 0; from < n; from += kRun) {
    const std::size_t m = std::min(kRun, n - from);
    for (std::size_t j = 0; j < m; ++j) t[j] = obs[from + j].t;
    two_cpt_oral_lanes::at_times(k, t, m, out + from);
  }
}

void batch_3cpt_iv(std::span<const double> theta, std::span<const double> eta, double dose, double, const Observation* obs,
                   std::size_t n, double* out) {
  const auto p = individual_params<6>(theta, eta);
  kernel_at_times(pk::detail::ThreeCptIv<double>::make(p, dose), obs, n, out);
}

void batch_3cpt_oral(std::span<const double> theta, std::span<const double> eta, double dose, double f,
                     const Observation* obs, std::size_t n, double* out) {
  const auto p = individual_params<7>(theta, eta);
  pk::ThreeCompartmentRates r;
  three_cpt_rates(p, r);
  // conc_oral_3cpt with the absorbed amount dose f and bioavailability 1.
  const double absorbed = dose * f;
  // The leading factor is absorbed · ka / V1. It keeps the multiplication by 1.0 and the order of
  // operations of a call with bioavailability 1, since regrouping floating-point products can
  // change the last bits and the batch form has to return the point form's numbers.
  kernel_at_times(pk::detail::ThreeCptOral<double>::from_rates(r.k21, r.k31, {r.lambda1, r.lambda2, r.lambda3}, p[6],
                                                              absorbed * (1.0 * p[6]) / p[1]),
                  obs, n, out);
}

// Only oral kinds use f, so an intravenous kind passes with any value, NaN included. For an oral
// kind zero, negative, infinite and NaN values are refused.
Result<void> check_f(ModelKind kind, double f) {
  if (info(kind).oral && !(std::isfinite(f) && f > 0.0)) {
    return fail(Error::validation("F must be finite and > 0, got " + kr::platform::plain_float(f)));
  }
  return {};
}

Result<void> check_omega_size(ModelKind kind, const OmegaMatrix& omega) {
  const std::size_t n = info(kind).n;
  if (omega.dim() != n) return fail(Error::validation("omega must be " + std::to_string(n) + "×" + std::to_string(n)));
  return {};
}

Result<void> check_theta_and_omega(ModelKind kind, const Vector& theta_init, const OmegaMatrix& omega) {
  if (theta_init.size() != info(kind).n) return fail(Error::validation(info(kind).theta_message));
  return check_omega_size(kind, omega);
}

// Step A: theta count, Omega size, lengths, doses count, error model.
Result<void> check_step_a(ModelKind kind, const PopulationData& d, const ErrorModel& em, const Vector& theta_init,
                          const OmegaMatrix& omega) {
  if (auto ok = check_theta_and_omega(kind, theta_init, omega); !ok) return ok;
  if (d.times.size() != d.y.size() || d.times.size() != d.subject_idx.size()) {
    return fail(Error::validation("times/y/subject_idx length mismatch"));
  }
  if (d.doses.size() != d.n_subjects) {
    return fail(Error::validation("doses length " + std::to_string(d.doses.size()) + " != n_subjects " +
                                  std::to_string(d.n_subjects)));
  }
  return em.validate();
}

// The length is tested first so that the error names the kind's own count.
Result<OmegaMatrix> diagonal_omega(ModelKind kind, const Vector& omega_init) {
  if (omega_init.size() != info(kind).n) return fail(Error::validation(info(kind).omega_init_message));
  return OmegaMatrix::from_diagonal(omega_init);
}

// The kind's prediction with the subject's covariate effects applied to theta, for a fit whose
// dose slots carry the subject indices (the SAEM covariate road applies them per subject
// before its own prediction calls). Holds `covariates` and `doses` by reference.
ConcFn covariate_conc_fn(ModelKind kind, double f, const std::vector<CovariateSpec>& covariates, const Vector& doses) {
  // Wrapped as ThreadSafeClosure so that conc_fn_thread_safe recognises it and subjects may run on
  // the pool. Because of the captured references, the returned function must not outlive the
  // covariates or the doses.
  return ThreadSafeClosure{[kind, f, &covariates, &doses](std::span<const double> theta, std::span<const double> eta,
                                                          double slot, double t) {
    // The argument in the dose position is a subject index in disguise: it selects both the
    // covariate row and the real dose, doses[s]. Passing a true dose here would be read as some
    // subject's number.
    const std::uint64_t s = subject_from_slot(slot);
    // A prediction function has no way to report an error, so a slot that names no subject yields
    // NaN instead of reading past the doses.
    if (s >= doses.size()) return std::numeric_limits<double>::quiet_NaN();
    // Per thread, so that concurrent subjects do not share them, and static in storage so that
    // repeated calls can reuse their memory. `base` is refilled from theta on each call, so
    // nothing carries over from the previous subject.
    thread_local Vector base, typical;
    base.assign(theta.begin(), theta.end());
    apply_all_covariates(base, covariates, s, typical);
    std::array<double, 7> p{};
    // Covariates act on the typical value first and the random effect multiplies the result: an
    // adjusted typical value of 12 with eta 0 stays 12. Seven places suffice for the largest kind,
    // 3cpt_oral.
    for (std::size_t k = 0; k < typical.size() && k < p.size(); ++k) p[k] = typical[k] * std::exp(eta[k]);
    // The parameters are already individual here, so they go to the form that applies no eta; the
    // kind's ordinary function would multiply by exp(eta) a second time.
    return model_kind_conc_individual(kind, std::span<const double>(p.data(), typical.size()), doses[s], f, t);
  }};
}

}  // namespace

std::string_view model_kind_name(ModelKind kind) { return info(kind).name; }

Result<ModelKind> model_kind_from_name(std::string_view name) {
  for (std::size_t k = 0; k < std::size(kKinds); ++k) {
    // The match is exact and case-sensitive, and the row number becomes the enumerator, the
    // inverse of the table lookup.
    if (kKinds[k].name == name) return static_cast<ModelKind>(k);
  }
  return fail(Error::validation("unknown model kind '" + std::string(name) +
                                "' (expected 1cpt_iv, 1cpt_oral, 2cpt_iv, 2cpt_oral, 3cpt_iv or 3cpt_oral)"));
}

std::size_t model_kind_size(ModelKind kind) { return info(kind).n; }

Result<void> check_kind_sizes(ModelKind kind, const Vector& theta_init, const OmegaMatrix& omega) {
  return check_theta_and_omega(kind, theta_init, omega);
}
bool model_kind_is_oral(ModelKind kind) { return info(kind).oral; }

std::vector<NothingBefore> model_kind_nothing_before(ModelKind kind, std::size_t n_subjects) {
  return std::vector<NothingBefore>(n_subjects, NothingBefore{0.0, info(kind).oral});
}

// The returned ConcFn holds a ThreadSafeConc, which the estimators can recover by its type to
// learn that it may run on several threads and has a batch form. Wrapping it in a lambda would
// hide both. A kind's point and batch functions must describe the same curve.
ConcFn model_kind_conc_fn(ModelKind kind, double f) {
  switch (kind) {
    case ModelKind::OneCptIv: return ThreadSafeConc{conc_1cpt_iv, f, batch_1cpt_iv};
    // Only this kind carries a mirror. CL 2, V 10, ka 1 has elimination rate 0.2; its mirror CL 2,
    // V 2, ka 0.2 has elimination rate 1 and predicts the same concentrations.
    case ModelKind::OneCptOral: return ThreadSafeConc{conc_1cpt_oral, f, batch_1cpt_oral, flip_flop_mirror};
    case ModelKind::TwoCptIv: return ThreadSafeConc{conc_2cpt_iv, f, batch_2cpt_iv};
    case ModelKind::TwoCptOral: return ThreadSafeConc{conc_2cpt_oral, f, batch_2cpt_oral};
    case ModelKind::ThreeCptIv: return ThreadSafeConc{conc_3cpt_iv, f, batch_3cpt_iv};
    case ModelKind::ThreeCptOral: return ThreadSafeConc{conc_3cpt_oral, f, batch_3cpt_oral};
  }
  return ThreadSafeConc{conc_1cpt_iv, f, batch_1cpt_iv};
}

// `p` holds at least the kind's number of individual parameters, in theta's order and with the
// effects already applied. The length is not checked.
double model_kind_conc_individual(ModelKind kind, std::span<const double> p, double dose, double f, double t) {
  switch (kind) {
    case ModelKind::OneCptIv: return pk::conc_iv_1cpt(dose, t, p[0], p[1]);
    case ModelKind::OneCptOral: return pk::conc_oral_1cpt(dose, f, p[0], p[1], p[2], t);
    case ModelKind::TwoCptIv: return pk::conc_iv_2cpt(dose, t, p[0], p[1], p[3], p[2]);
    case ModelKind::TwoCptOral: return two_cpt_oral_lanes::at(two_cpt_oral_coefs({p[0], p[1], p[2], p[3], p[4]}, dose, f), t);
    case ModelKind::ThreeCptIv: return pk::conc_iv_3cpt_macro(dose, t, p[0], p[1], p[2], p[3], p[4], p[5]);
    case ModelKind::ThreeCptOral: {
      // The rates are kept per thread for the last parameter set, as in the plain kind.
      thread_local ParamCache<7, pk::ThreeCompartmentRates> cache;
      // The cache takes theta and eta, while p is already individual, so the effects handed over
      // are zero, which leave p unchanged. This cache is separate from the one in conc_3cpt_oral,
      // so neither evicts the other's entry.
      const std::array<double, 7> zero{};
      const auto& c = cache.get(p, zero, three_cpt_rates, {}, false);
      return pk::conc_oral_3cpt(c.derived, dose * f, 1.0, c.p[1], c.p[6], t);
    }
  }
  return 0.0;
}

Result<void> check_bioavailability(ModelKind kind, double f) { return check_f(kind, f); }

namespace {

Result<FoceResult> fit_kind_correlated_as_given(const FoceEstimator& est, ModelKind kind, const PopulationData& d,
                                                double f, const ErrorModel& em, const Vector& theta_init,
                                                OmegaMatrix omega) {
  // The one-compartment oral road's nested objective holds a diagonal Omega: a full one is
  // estimated on the generic road.
  if (kind == ModelKind::OneCptOral && est.config.diagonal_omega) {
    // This branch returns before the checks below, which serve the generic road only; moving omega
    // here is fine because nothing after it runs.
    return est.fit_1cpt_oral_correlated(d.times, d.y, d.subject_idx, d.n_subjects, d.doses, f, em, theta_init,
                                        std::move(omega));
  }
  if (auto ok = check_step_a(kind, d, em, theta_init, omega); !ok) return fail(ok.error());
  if (auto ok = check_f(kind, f); !ok) return fail(ok.error());
  return est.fit_generic(d.times, d.y, d.subject_idx, d.n_subjects, d.doses, em, theta_init, std::move(omega),
                         model_kind_size(kind), model_kind_conc_fn(kind, f));
}

}  // namespace

Result<FoceResult> fit_kind_correlated(const FoceEstimator& est, ModelKind kind, const PopulationData& d, double f,
                                       const ErrorModel& em, const Vector& theta_init, OmegaMatrix omega) {
  // The callback must use the estimator, data, error model and theta it receives, not the outer
  // ones, since those may be in other units. Omega goes in unchanged: the effects act through
  // exp(eta), so rescaling theta leaves them alone. It is copied on each call, not moved, so the
  // callback can run more than once.
  return foce_on_unit_view(est, kind, d, em, theta_init,
                           [&](const FoceEstimator& at, const PopulationData& data, const ErrorModel& e,
                               const Vector& theta, const PopulationUnits&) {
                             return fit_kind_correlated_as_given(at, kind, data, f, e, theta, omega);
                           });
}

Result<FoceResult> fit_kind_fo_correlated(const FoceEstimator& est, ModelKind kind, const PopulationData& d, double f,
                                          const ErrorModel& em, const Vector& theta_init, OmegaMatrix omega) {
  // This function and fit_kind_fo divide the kinds between them: three-compartment kinds start
  // from omega_init there, the others from a full Omega here.
  if (kind == ModelKind::ThreeCptIv || kind == ModelKind::ThreeCptOral) {
    return fail(Error::validation("FO of " + std::string(model_kind_name(kind)) +
                                  " starts from omega_init (standard deviations), not a full Omega"));
  }
  // FO works on a copy of the estimator with interaction switched off, so the caller's settings
  // stay as they were; the rest of the path is the one FOCE takes.
  FoceEstimator fo = est;
  fo.config.interaction = false;
  return fit_kind_correlated(fo, kind, d, f, em, theta_init, std::move(omega));
}

Result<FoceResult> fit_kind_fo(const FoceEstimator& est, ModelKind kind, const PopulationData& d, double f,
                               const ErrorModel& em, const Vector& theta_init, const Vector& omega_init) {
  if (kind != ModelKind::ThreeCptIv && kind != ModelKind::ThreeCptOral) {
    return fail(Error::validation("FO of " + std::string(model_kind_name(kind)) +
                                  " starts from a full Omega, not omega_init"));
  }
  FoceEstimator fo = est;
  fo.config.interaction = false;
  auto omega = diagonal_omega(kind, omega_init);
  if (!omega) return fail(omega.error());
  return fit_kind_correlated(fo, kind, d, f, em, theta_init, std::move(*omega));
}

FoceConfig its_settings(const FoceConfig& config, const ItsConfig& its) {
  FoceConfig c = config;
  // Zero iterations becomes one, so that the outer loop and the individual searches each have at
  // least one step.
  c.max_outer_iter = its.its_max_iter == 0 ? 1 : its.its_max_iter;
  c.max_inner_iter = its.its_max_individual_iter == 0 ? 1 : its.its_max_individual_iter;
  // The tolerance never falls below 1e-12: 1e-4 stays, while 0, -1 and NaN all become 1e-12.
  c.tol = std::isnan(its.its_tol) ? 1e-12 : std::fmax(its.its_tol, 1e-12);
  double damping = its.its_omega_damping;
  // Damping is held to [0, 1]: -0.2 becomes 0 and 1.5 becomes 1.
  if (damping < 0.0) damping = 0.0;
  if (damping > 1.0) damping = 1.0;
  c.omega_damping = damping;
  return c;
}

Result<FoceResult> fit_kind_its(const FoceEstimator& est, ModelKind kind, const PopulationData& d, double f,
                                const ErrorModel& em, const Vector& theta_init, const Vector& omega_init,
                                const ItsConfig& its) {
  // ITS has no estimator of its own: it is the correlated fit run under the converted settings.
  FoceEstimator copy{its_settings(est.config, its)};
  auto omega = diagonal_omega(kind, omega_init);
  if (!omega) return fail(omega.error());
  return fit_kind_correlated(copy, kind, d, f, em, theta_init, std::move(*omega));
}

namespace {

Result<ImpFit> fit_kind_imp_as_given(const FoceEstimator& est, ModelKind kind, const PopulationData& d, double f,
                                     const ErrorModel& em, const Vector& theta_init, OmegaMatrix omega,
                                     const ImpConfig& imp) {
  if (auto ok = check_theta_and_omega(kind, theta_init, omega); !ok) return fail(ok.error());
  if (auto ok = check_f(kind, f); !ok) return fail(ok.error());
  const ConcFn conc = model_kind_conc_fn(kind, f);
  auto fit = fit_imp_generic(est, d.times, d.y, d.subject_idx, d.n_subjects, d.doses, em, theta_init,
                             std::move(omega), model_kind_size(kind), conc, imp);
  // An objective that has stopped moving is no mode by itself: from a poor start the EM
  // steps crawl (Theoph from CL 8, V 10, Ka 0.3 settles 35 above the optimum's OFV with Ka at
  // 0.21 against 1.56). The end point must pass the mode test of the SAEM runs.
  if (!fit) return fit;
  // The callback lets the mode test start a FOCEI fit of the same kind and data from the point it
  // chooses. The Monte Carlo error of the IMP objective goes along with the data and prediction
  // function. If the test fails, the caller gets its error and not the fit.
  auto ok = require_mode(fit->result, est.config.lloq, em,
                         [&](const FoceEstimator& focei, const ErrorModel& at_end, const Vector& theta,
                             OmegaMatrix start) {
                           return fit_kind_correlated(focei, kind, d, f, at_end, theta, std::move(start));
                         },
                         ObjectiveCheck{{d, conc},
                                        fit->diagnostics.objective_mc_error});
  if (!ok) return fail(std::move(ok.error()));
  return fit;
}

Result<SaemFit> saem_fit_kind_correlated_as_given(const SaemEstimator& est, ModelKind kind, const PopulationData& d,
                                                  double f, const ErrorModel& em, const Vector& theta_init,
                                                  OmegaMatrix omega) {
  // Only 1cpt_iv has its array lengths, dose count and error model checked at this point; for the
  // other kinds just theta and Omega are checked before the estimator is called.
  if (kind == ModelKind::OneCptIv) {
    if (auto ok = check_step_a(kind, d, em, theta_init, omega); !ok) return fail(ok.error());
  } else if (auto ok = check_theta_and_omega(kind, theta_init, omega); !ok) {
    return fail(ok.error());
  }
  if (auto ok = check_f(kind, f); !ok) return fail(ok.error());
  const ConcFn conc = model_kind_conc_fn(kind, f);
  // The empty braces are the covariate list: a fit without covariates takes the same road as one
  // with them.
  auto fit = est.fit_generic_cov(d.times, d.y, d.subject_idx, d.n_subjects, d.doses, em, theta_init,
                                 std::move(omega), model_kind_size(kind), conc, {});
  return require_saem_mode(std::move(fit), est, em,
                           [&](const FoceEstimator& focei, const ErrorModel& at_end, const Vector& theta,
                               OmegaMatrix start) {
                             return fit_kind_correlated(focei, kind, d, f, at_end, theta, std::move(start));
                           },
                           {d, conc});
}

}  // namespace

Result<ImpFit> fit_kind_imp(const FoceEstimator& est, ModelKind kind, const PopulationData& d, double f,
                            const ErrorModel& em, const Vector& theta_init, const OmegaMatrix& omega,
                            const ImpConfig& imp) {
  return on_unit_view(
      kind, d, em, est.config.lloq, theta_init,
      [&](const PopulationData& data, const ErrorModel& e, const Vector& theta, const std::optional<double>& lloq,
          const PopulationUnits&) {
        // The LLOQ lives in the estimator's configuration and is a concentration like y, so it has
        // to be replaced by the view's value. Keeping the caller's would censor against a limit in
        // other units.
        FoceEstimator at = est;
        at.config.lloq = lloq;
        return fit_kind_imp_as_given(at, kind, data, f, e, theta, omega, imp);
      },
      [&](ImpFit& fit, const PopulationUnits& u, std::size_t n) {
        result_from_view(kind, em, u, n, fit.result);
        // The trace holds objectives computed on the view's data, so each entry is converted like
        // the final result; otherwise the trace and the reported objective would be on different
        // scales.
        for (double& v : fit.diagnostics.ofv_trace) ofv_from_view(u, n, v);
      });
}

Result<SaemFit> saem_fit_kind_correlated(const SaemEstimator& est, ModelKind kind, const PopulationData& d, double f,
                                         const ErrorModel& em, const Vector& theta_init, OmegaMatrix omega) {
  return saem_on_unit_view(est, kind, d, em, theta_init,
                           [&](const SaemEstimator& at, const PopulationData& data, const ErrorModel& e,
                               const Vector& theta, const PopulationUnits&) {
                             return saem_fit_kind_correlated_as_given(at, kind, data, f, e, theta, omega);
                           });
}

namespace {

Result<SaemFit> saem_fit_kind_with_covariates_as_given(const SaemEstimator& est, ModelKind kind,
                                                       const PopulationData& d, double f, const ErrorModel& em,
                                                       const Vector& theta_init, OmegaMatrix omega,
                                                       const std::vector<CovariateSpec>& covariates) {
  if (kind == ModelKind::OneCptIv) {
    return fail(Error::validation("SAEM with covariates is offered for 2cpt_iv, 3cpt_iv, 1cpt_oral, 2cpt_oral and "
                                  "3cpt_oral, not 1cpt_iv"));
  }
  const std::size_t n = model_kind_size(kind);
  if (auto ok = check_omega_size(kind, omega); !ok) return fail(ok.error());
  if (theta_init.size() != n) {
    return fail(Error::validation("theta_init must have " + std::to_string(n) + " elements"));
  }
  if (auto ok = check_covariate_layout(covariates, n, d.n_subjects); !ok) return fail(ok.error());
  if (auto ok = check_f(kind, f); !ok) return fail(ok.error());
  // The estimator applies the covariates itself, so it gets the plain prediction function and the
  // real doses. Giving it the covariate-aware function as well would apply the effects twice.
  auto fit = est.fit_generic_cov(d.times, d.y, d.subject_idx, d.n_subjects, d.doses, em, theta_init,
                                 std::move(omega), n, model_kind_conc_fn(kind, f), covariates);
  // The verdict sees the covariates through the prediction function, as FOCEI does.
  const Vector slots = subject_slots(d.n_subjects);
  const ConcFn with_covariates = covariate_conc_fn(kind, f, covariates, d.doses);
  return require_saem_mode(std::move(fit), est, em,
                           [&](const FoceEstimator& focei, const ErrorModel& at_end, const Vector& theta,
                               OmegaMatrix start) {
                             return focei_fit_kind_with_covariates(focei, kind, d, f, at_end, theta, std::move(start),
                                                                   covariates);
                           },
                           {{d.times, d.y, d.subject_idx, d.n_subjects, slots}, with_covariates});
}

}  // namespace

// The covariate effects multiply theta by powers of the covariates: no unit moves them.
Result<SaemFit> saem_fit_kind_with_covariates(const SaemEstimator& est, ModelKind kind, const PopulationData& d,
                                              double f, const ErrorModel& em, const Vector& theta_init,
                                              const OmegaMatrix& omega, const std::vector<CovariateSpec>& covariates) {
  // The covariates are passed through in their own units; only data, error model and theta come
  // from the view.
  return saem_on_unit_view(est, kind, d, em, theta_init,
                           [&](const SaemEstimator& at, const PopulationData& data, const ErrorModel& e,
                               const Vector& theta, const PopulationUnits&) {
                             return saem_fit_kind_with_covariates_as_given(at, kind, data, f, e, theta, omega,
                                                                           covariates);
                           });
}

Result<FoceResult> focei_fit_kind_with_covariates(const FoceEstimator& est, ModelKind kind, const PopulationData& d,
                                                  double f, const ErrorModel& em, const Vector& theta_init,
                                                  OmegaMatrix omega, const std::vector<CovariateSpec>& covariates) {
  // FOCEI sees the covariates through the prediction function: its dose slots carry the
  // subject indices.
  return est.fit_generic(d.times, d.y, d.subject_idx, d.n_subjects, subject_slots(d.n_subjects), em, theta_init,
                         std::move(omega), model_kind_size(kind), covariate_conc_fn(kind, f, covariates, d.doses));
}

}  // namespace kr::pharma
