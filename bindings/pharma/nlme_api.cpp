// Population PK fits over the six closed-form model kinds: nlme_foce (FOCE/FOCEI, imp; the
// words 'fo' and 'its' are refused) and nlme_saem (SAEM, optionally with subject-level
// covariates), both with at most one option per call: per-subject dosing regimens or
// occasion-level random effects. The model word is matched with case, the method word after ASCII lower-casing; the data checks
// (lengths, doses, subject indices) are the estimators' own and run before any iteration.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "convert.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "models/pk_keywords.hpp"
#include "pharma/nlme/model_kinds.hpp"
#include "pharma/nlme/population_data.hpp"
#include "pharma/nlme/time_varying.hpp"
#include "pharma/nlme/transforms.hpp"
#include "pharma/nlme_records.hpp"
#include "pharma/nlme_results.hpp"
#include "pharma/nlme/regimen_fits.hpp"
#include "pharma/population_args.hpp"
#include "pharma/population_args_regimens.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace ph = kr::pharma;

// Iteration limits held as 32-bit counts: a larger request means "no practical limit".
unsigned saturate_u32(std::uint64_t v) {
  // Takes the minimum in 64 bits before narrowing, because the cast alone keeps only the low bits:
  // with a 32-bit unsigned, 4294967296 would become 0 iterations, while here it becomes
  // 4294967295.
  return static_cast<unsigned>(std::min<std::uint64_t>(v, std::numeric_limits<unsigned>::max()));
}

// Turns the model word into the kind that sizes theta and selects the fit. The dereference at the
// end relies on raise_value_error not returning, so an empty lookup never reaches it.
ph::ModelKind nlme_model_kind(const std::string& model) {
  auto kind = ph::model_kind_from_name(model);
  if (!kind) {
    raise_value_error("Unknown model '" + model +
                      "'. Supported: '1cpt_iv', '1cpt_oral', '2cpt_iv', '2cpt_oral', '3cpt_iv', '3cpt_oral'.");
  }
  return *kind;
}

// Reports the expected and the given count together, naming the model. For '1cpt_oral', which has
// three thetas, a list of two gives "requires 3 theta parameters, got 2".
void check_theta_count(const std::string& model, std::size_t n, std::size_t given) {
  if (given != n) {
    raise_value_error("model '" + model + "' requires " + std::to_string(n) + " theta parameters, got " +
                      std::to_string(given));
  }
}

// The arguments the population fits share, converted in signature order: the data and the
// model word first, then (after nlme_foce's method) the doses, error model, theta and Omega.
struct PopulationArgs {
  // These two and subject_idx run in parallel, with entry i of each describing the same
  // observation.
  std::vector<double> times, y;
  // Held in the 64-bit form the converter yields; both entry points copy it into a size_t vector
  // once the argument checks have passed.
  std::vector<std::uint64_t> subject_idx;
  std::uint64_t n_subjects = 0;
  std::string model;
  // Holds the user's list only until broadcast_doses replaces it; the checks and the fits see the
  // replaced list.
  std::vector<double> doses;
  // Handed to the fits as a separate argument, except with regimens, where parse_regimens receives
  // it instead.
  double f = 1.0;
  std::string error_word;
  double sigma = 0.0;
  // Empty when Python passed None, which keeps "not given" distinct from an explicit 0.0 when
  // parse_error_model reads it.
  std::optional<double> sigma_add;
  std::vector<double> theta_init, omega_init;
  // Takes precedence over omega_init when it holds a value.
  std::optional<std::vector<std::vector<double>>> omega_matrix;
};

// Kept apart from read_model_args because nlme_foce reads its method word between the two groups.
// Converting strictly in signature order means that, of several bad arguments, the first in the
// signature is the one reported.
void read_data_args(PopulationArgs& a, nb::handle times, nb::handle y, nb::handle subject_idx, nb::handle n_subjects,
                    nb::handle model) {
  a.times = arg_f64_seq(times, "times");
  a.y = arg_f64_seq(y, "y");
  a.subject_idx = count_arg(arg_u64_seq, subject_idx, "subject_idx");
  a.n_subjects = u64_arg(n_subjects, "n_subjects");
  // Placed before the model word is read, so a refused count is reported first and never reaches
  // broadcast_doses or the later casts to size_t.
  check_subject_count(a.n_subjects);
  a.model = arg_str(model, "model");
}

// Second half of the shared conversion. It only converts: whether theta and Omega fit the model is
// decided later, once the model word has been resolved to a kind.
void read_model_args(PopulationArgs& a, nb::handle doses, nb::handle f, nb::handle error_model, nb::handle sigma,
                     nb::handle sigma_add, nb::handle theta_init, nb::handle omega_init, nb::handle omega_matrix) {
  a.doses = arg_f64_seq(doses, "doses");
  // The label is the Python keyword, not the C++ name, so an error message names what the caller
  // typed.
  a.f = arg_f64(f, "bioavailability");
  a.error_word = arg_str(error_model, "error_model");
  a.sigma = arg_f64(sigma, "sigma");
  a.sigma_add = arg_opt_f64(sigma_add, "sigma_add");
  a.theta_init = arg_f64_seq(theta_init, "theta_init");
  a.omega_init = arg_f64_seq(omega_init, "omega_init");
  // Only None leaves the optional empty. An empty list is still a given matrix and goes to
  // omega_from_rows rather than falling back to omega_init.
  if (!omega_matrix.is_none()) a.omega_matrix = arg_f64_rows(omega_matrix, "omega_matrix");
}

// Omega from its rows when given, else from omega_init's standard deviations.
ph::OmegaMatrix build_omega(const PopulationArgs& a) {
  if (a.omega_matrix) return omega_from_rows(*a.omega_matrix, "omega_matrix");
  // A refusal from from_diagonal comes back as a value, and unwrap_or_raise turns it into a Python
  // exception.
  return unwrap_or_raise(ph::OmegaMatrix::from_diagonal(a.omega_init));
}

// Observations, doses and theta, refused before any work.
void check_start(const PopulationArgs& a, const char* theta_name) {
  // Must run after broadcast_doses, since it looks at the doses the fit will use. theta_name is
  // the Python argument name to quote in a refusal.
  if (auto ok = ph::check_population_start(a.times, a.doses, "doses", a.theta_init, theta_name); !ok) {
    raise_core_error("", ok.error());
  }
}

// An observation above 0 where the model predicts 0 for any parameters, under an error that
// gives it no likelihood there.
void check_predicted_zero(const PopulationArgs& a, const std::vector<std::size_t>& subject_idx,
                          const ph::ErrorModel& em, const std::optional<double>& lloq, ph::ModelKind kind,
                          const std::optional<std::vector<ph::DosingRegimen>>& regimens) {
  // With regimens, the dosing is described by them and not by a.doses, so the bound is taken from
  // them; otherwise the model kind and the subject count are enough.
  const auto first = regimens ? ph::regimen_nothing_before(*regimens)
                              : ph::model_kind_nothing_before(kind, static_cast<std::size_t>(a.n_subjects));
  // The callers pass the same lloq that the estimator holds, so this check and the fit agree on
  // which limit applies to the observations.
  if (auto ok = ph::check_predicted_zero(a.times, a.y, subject_idx, em, lloq, first); !ok) {
    raise_core_error("", ok.error());
  }
}

// Extends the common FOCE dict with an "imp" key. The key is present for every method, None when
// imp is null, so Python code can read it without first testing for it.
nb::dict result_with_imp(const ph::FoceResult& r, const ph::ImpDiagnostics* imp) {
  nb::dict d = foce_result_to_py(r);
  if (imp != nullptr) {
    nb::dict g;
    g["ofv_trace"] = nb::cast(imp->ofv_trace);
    g["ess_fraction_trace"] = nb::cast(imp->ess_fraction_trace);
    g["max_weight_trace"] = nb::cast(imp->max_weight_trace);
    d["imp"] = g;
  } else {
    d["imp"] = nb::none();
  }
  return d;
}

// Takes raw handles so that this function, not nanobind, decides the order of conversion and the
// wording of errors. It converts everything, then checks the settings against the model, parses
// the options, and lastly runs exactly one fit. The option branches return before the method word
// is dispatched, which is why the method has to be checked beside each option.
nb::dict nlme_foce_py(nb::handle times_o, nb::handle y_o, nb::handle subject_idx_o, nb::handle n_subjects_o,
                      nb::handle model_o, nb::handle method_o, nb::handle doses_o, nb::handle f_o,
                      nb::handle error_model_o, nb::handle sigma_o, nb::handle sigma_add_o, nb::handle theta_init_o,
                      nb::handle omega_init_o, nb::handle omega_matrix_o, nb::handle omega_fixed_o,
                      nb::handle diagonal_omega_o, nb::handle max_outer_iter_o, nb::handle max_inner_iter_o,
                      nb::handle tol_o, nb::handle rel_tol_o, nb::handle interaction_o, nb::handle omega_damping_o,
                      nb::handle omega_max_ratio_o, nb::handle estimate_sigma_o, nb::handle lloq_o,
                      nb::handle its_max_iter_o, nb::handle its_max_individual_iter_o, nb::handle its_tol_o,
                      nb::handle its_omega_damping_o, nb::handle imp_n_iter_o, nb::handle imp_n_samples_o,
                      nb::handle imp_proposal_scale_o, nb::handle imp_seed_o, nb::handle imp_tol_o,
                      nb::handle imp_e_only_o, nb::handle time_varying_o, nb::handle iov_o, nb::handle transforms_o,
                      nb::handle regimens_o) {
  // Conversions, in signature order.
  PopulationArgs a;
  read_data_args(a, times_o, y_o, subject_idx_o, n_subjects_o, model_o);
  // Kept as typed here and lower-cased later, just before its first use.
  const std::string method_given = arg_str(method_o, "method");
  read_model_args(a, doses_o, f_o, error_model_o, sigma_o, sigma_add_o, theta_init_o, omega_init_o, omega_matrix_o);
  ph::FoceConfig config;
  // None leaves the config's own default in place, which differs from passing an empty list.
  if (!omega_fixed_o.is_none()) config.omega_fixed = arg_bool_seq(omega_fixed_o, "omega_fixed");
  config.diagonal_omega = arg_bool(diagonal_omega_o, "diagonal_omega");
  config.max_outer_iter = saturate_u32(u64_arg(max_outer_iter_o, "max_outer_iter"));
  config.max_inner_iter = saturate_u32(u64_arg(max_inner_iter_o, "max_inner_iter"));
  config.tol = arg_f64(tol_o, "tol");
  config.rel_tol = arg_f64(rel_tol_o, "rel_tol");
  config.interaction = arg_bool(interaction_o, "interaction");
  config.omega_damping = arg_f64(omega_damping_o, "omega_damping");
  config.omega_max_ratio = arg_f64(omega_max_ratio_o, "omega_max_ratio");
  config.estimate_sigma = arg_bool(estimate_sigma_o, "estimate_sigma");
  config.lloq = arg_opt_f64(lloq_o, "lloq");
  // The its settings are still converted (and checked) in signature order; the method is not
  // offered.
  (void)u64_arg(its_max_iter_o, "its_max_iter");
  (void)u64_arg(its_max_individual_iter_o, "its_max_individual_iter");
  (void)arg_f64(its_tol_o, "its_tol");
  (void)arg_f64(its_omega_damping_o, "its_omega_damping");
  // These settings are converted whatever the method is, so a malformed imp_seed raises even under
  // 'focei'; only the 'imp' branch uses them.
  ph::ImpConfig imp;
  imp.n_iter = u64_arg(imp_n_iter_o, "imp_n_iter");
  imp.n_samples = u64_arg(imp_n_samples_o, "imp_n_samples");
  imp.proposal_scale = arg_f64(imp_proposal_scale_o, "imp_proposal_scale");
  imp.seed = u64_arg(imp_seed_o, "imp_seed");
  imp.tol = arg_f64(imp_tol_o, "imp_tol");
  imp.e_only = arg_bool(imp_e_only_o, "imp_e_only");
  // Only the outer container is checked at this point. The contents are parsed further down,
  // because the transforms need the model's parameter count and the regimens need the model word.
  check_list_or_none(time_varying_o, "time_varying_covariates");
  check_dict_or_none(iov_o, "iov");
  check_list_or_none(transforms_o, "random_effect_transforms");
  check_list_or_none(regimens_o, "regimens");

  // 1-3: error model, settings, doses.
  const ph::ErrorModel em = parse_error_model(a.error_word, a.sigma, a.sigma_add);
  const ph::FoceEstimator est{config};
  // Assigned back to the same member, so the moved-from list is never read and all later code sees
  // the broadcast doses.
  a.doses = broadcast_doses(std::move(a.doses), a.n_subjects);
  // 4-6: model word and the counts it fixes.
  const ph::ModelKind kind = nlme_model_kind(a.model);
  // The one size that theta_init, omega_init and the transforms are all measured against.
  const std::size_t n = ph::model_kind_size(kind);
  check_theta_count(a.model, n, a.theta_init.size());
  // Skipped when omega_matrix is given, since omega_init is then not used. For '2cpt_oral', with
  // five parameters, an omega_init of four values raises unless a matrix comes with it.
  if (!a.omega_matrix && a.omega_init.size() != n) {
    raise_value_error("model '" + a.model + "' requires " + std::to_string(n) + " omega_init values, got " +
                      std::to_string(a.omega_init.size()));
  }
  // 7-8: Omega. A held standard deviation is refused as a free one is, by its index: the
  // objective takes Omega's inverse, and a held 0 (or a negative one) once became 1e-10 unsaid,
  // whose objective was the sentinel 1.8e308 under FOCE and a held SD of 1e-10 under IMP.
  const ph::OmegaMatrix omega = build_omega(a);
  // 9-15: the options (each counts as given whenever it is not None).
  const bool has_tv = !time_varying_o.is_none(), has_iov = !iov_o.is_none();
  const bool has_transforms = !transforms_o.is_none(), has_regimens = !regimens_o.is_none();
  std::vector<ph::TimeVaryingCovariateSpec> time_varying;
  if (has_tv) time_varying = parse_time_varying_covariates(time_varying_o, a.n_subjects);
  std::optional<ph::IovSpec> iov;
  if (has_iov) {
    iov = parse_iov_spec(iov_o, a.n_subjects);
    // Refused here to give this pair its own message, ahead of the general one-option check. The
    // iov argument has been parsed by now, so a malformed iov is reported before the clash.
    if (has_tv) {
      raise_value_error("Use either time_varying_covariates or iov in one nlme_foce call (combined mode is not yet "
                        "exposed).");
    }
  }
  const std::string method = ascii_lower(method_given);
  // The two words are handled alike from here on: the estimator is given config, with its
  // interaction flag, and not the method word.
  const bool foce_family = method == "foce" || method == "focei";
  // The two fits behind these options are specific to the one-compartment oral model and take no
  // kind argument, so another model must be stopped here. With '2cpt_iv', or with method 'imp',
  // the call raises even if the option itself parsed well.
  if ((has_tv || has_iov) && !(kind == ph::ModelKind::OneCptOral && foce_family)) {
    raise_value_error("time_varying_covariates/iov are currently supported only for model='1cpt_oral' with "
                      "method='foce' or 'focei'.");
  }
  std::vector<ph::RandomEffectTransform> transforms;
  if (has_transforms) {
    // Takes n, so it has to follow the model lookup.
    transforms = parse_random_effect_transforms(transforms_o, n);
    // Without this test the transforms branch below would run a FOCE fit for 'imp' or for an
    // unknown word, because it returns before the method is examined. The same reason holds for
    // the regimens test.
    if (!foce_family) {
      raise_value_error("random_effect_transforms are currently supported only with method='foce' or 'focei'.");
    }
  }
  std::optional<std::vector<ph::DosingRegimen>> regimens;
  if (has_regimens) {
    // Bioavailability goes in here because neither RegimenData nor the regimen fit takes it; a
    // change that drops a.f from this call would lose it without a compile error elsewhere.
    regimens = parse_regimens(regimens_o, a.n_subjects, a.model, a.f);
    if (!foce_family) raise_value_error("regimens are supported for all models with method='foce' or 'focei'.");
  }
  // Once this has passed, at most one of the branches below can match, so their order does not
  // decide which option wins.
  check_one_foce_option(has_tv, has_iov, has_transforms, has_regimens);
  check_start(a, "theta_init");
  // 16: dispatch on the lower-cased method and the option.
  const std::vector<std::size_t> subject_idx(a.subject_idx.begin(), a.subject_idx.end());
  // Comes last among the checks because it needs the error model, the kind and the parsed regimens
  // together.
  check_predicted_zero(a, subject_idx, em, config.lloq, kind, regimens);
  const ph::PopulationData data{a.times, a.y, subject_idx, static_cast<std::size_t>(a.n_subjects), a.doses};
  // Each option branch passes nullptr for the diagnostics, since importance sampling cannot be
  // combined with any option.
  if (iov) {
    // The fit runs inside run_interruptible and hands back its outcome, failure included; only
    // after that does unwrap_or_raise turn a failure into a Python exception.
    auto r = run_interruptible([&] { return ph::fit_1cpt_oral_with_iov(est, data, a.f, em, a.theta_init, omega, *iov); });
    return result_with_imp(unwrap_or_raise(std::move(r)), nullptr);
  }
  if (regimens) {
    // Takes the regimens in the place where PopulationData holds one list of doses, so a.doses
    // plays no part in this fit.
    const ph::RegimenData rd{a.times, a.y, subject_idx, static_cast<std::size_t>(a.n_subjects), *regimens};
    auto r = run_interruptible(
        [&] { return ph::fit_kind_with_regimens_correlated(est, kind, rd, em, a.theta_init, omega); });
    return result_with_imp(unwrap_or_raise(std::move(r)), nullptr);
  }
  if (has_tv) {
    // No kind is passed: this call depends on the '1cpt_oral' check made above.
    auto r = run_interruptible([&] {
      return ph::fit_1cpt_oral_with_time_varying_covariates(est, data, a.f, em, a.theta_init, omega, time_varying);
    });
    return result_with_imp(unwrap_or_raise(std::move(r)), nullptr);
  }
  if (has_transforms) {
    auto r = run_interruptible([&] {
      return ph::fit_kind_with_transforms_correlated(est, kind, data, a.f, em, a.theta_init, omega, transforms);
    });
    return result_with_imp(unwrap_or_raise(std::move(r)), nullptr);
  }
  // The plain fit, reached only when no option was given.
  if (foce_family) {
    auto r = run_interruptible([&] { return ph::fit_kind_correlated(est, kind, data, a.f, em, a.theta_init, omega); });
    return result_with_imp(unwrap_or_raise(std::move(r)), nullptr);
  }
  // Gives these two words a message of their own instead of the unknown-method one. By now no
  // option is in play, since each option has already insisted on 'foce' or 'focei'.
  if (method == "fo" || method == "its") {
    // First-order estimation linearises the model at eta = 0 and the iterative two-stage
    // method fits each subject on its own: neither is built here, and the FOCE iteration under
    // those names gave FOCE's numbers.
    raise_core_error("", kr::Error::validation("method '" + method + "' is not offered: use 'foce', 'focei' or "
                                               "'imp'."));
  }
  if (method == "imp") {
    auto r = run_interruptible([&] { return ph::fit_kind_imp(est, kind, data, a.f, em, a.theta_init, omega, imp); });
    // Needs a name: result_with_imp receives a pointer to its diagnostics, so the fit has to
    // outlive that call.
    const ph::ImpFit fit = unwrap_or_raise(std::move(r));
    return result_with_imp(fit.result, &fit.diagnostics);
  }
  // The function ends without a return statement, so it relies on raise_core_error not returning.
  // The message shows the lower-cased word: 'LAPLACE' is reported as 'laplace'.
  raise_core_error("", kr::Error::validation("Unknown method '" + method + "'. Supported: 'foce', 'focei', 'imp'."));
}


// ---- nlme_saem -----------------------------------------------------------------------------

nb::dict pack_saem_result(const ph::SaemFit& fit, bool return_theta_trace) {
  nb::dict d = foce_result_to_py(fit.result);
  // SAEM is run here with the covariance step off, so the entry is removed rather than returned
  // without content. The key must exist: PyDict_DelItemString on a missing one returns -1 and
  // leaves a KeyError set.
  PyDict_DelItemString(d.ptr(), "covariance_step");
  const ph::SaemDiagnostics& g = fit.diagnostics;
  nb::dict s;
  s["acceptance_rates"] = nb::cast(g.acceptance_rates);
  s["ofv_trace"] = nb::cast(g.ofv_trace);
  s["burn_in_only"] = g.burn_in_only;
  // Needs both the user's request and a recorded trace; asking for it does not guarantee the key.
  if (return_theta_trace && !g.theta_trace.empty()) s["theta_trace"] = nb::cast(g.theta_trace);
  if (!g.relative_change.empty()) s["relative_change"] = nb::cast(g.relative_change);
  if (g.geweke_scores) s["geweke_scores"] = nb::cast(*g.geweke_scores);
  d["saem"] = s;
  return d;
}

// Follows the same path as nlme_foce_py, without a method word: convert, check against the model,
// parse options, then run one fit. Here covariates join the mutually exclusive inputs, and Omega
// is built after the options rather than before them, so a bad option is reported ahead of a bad
// Omega.
nb::dict nlme_saem_py(nb::handle times_o, nb::handle y_o, nb::handle subject_idx_o, nb::handle n_subjects_o,
                      nb::handle model_o, nb::handle doses_o, nb::handle f_o, nb::handle error_model_o,
                      nb::handle sigma_o, nb::handle sigma_add_o, nb::handle theta_init_o, nb::handle omega_init_o,
                      nb::handle omega_matrix_o, nb::handle covariates_o, nb::handle time_varying_o,
                      nb::handle iov_o, nb::handle transforms_o, nb::handle regimens_o, nb::handle n_burn_o,
                      nb::handle n_iter_o,
                      nb::handle n_chains_o, nb::handle seed_o, nb::handle tol_o, nb::handle return_theta_trace_o,
                      nb::handle lloq_o) {
  PopulationArgs a;
  read_data_args(a, times_o, y_o, subject_idx_o, n_subjects_o, model_o);
  read_model_args(a, doses_o, f_o, error_model_o, sigma_o, sigma_add_o, theta_init_o, omega_init_o, omega_matrix_o);
  check_list_or_none(covariates_o, "covariates");
  check_list_or_none(time_varying_o, "time_varying_covariates");
  check_dict_or_none(iov_o, "iov");
  check_list_or_none(transforms_o, "random_effect_transforms");
  check_list_or_none(regimens_o, "regimens");
  ph::SaemEstimator est;
  // These counts stay 64-bit and need no saturation, unlike the FOCE iteration limits.
  est.n_burn = u64_arg(n_burn_o, "n_burn");
  est.n_iter = u64_arg(n_iter_o, "n_iter");
  // Left unset on None, so the estimator picks the count by the rule in the docstring below. With
  // 12 subjects that is ceil(50 / 12) = 5 chains over the first half of the burn-in and ceil(200 /
  // 12) = 17 from there.
  if (!n_chains_o.is_none()) est.n_chains = u64_arg(n_chains_o, "n_chains");
  est.seed = u64_arg(seed_o, "seed");
  est.tol = arg_f64(tol_o, "tol");
  est.return_theta_trace = arg_bool(return_theta_trace_o, "return_theta_trace");
  est.lloq = arg_opt_f64(lloq_o, "lloq");
  // Goes together with pack_saem_result, which deletes the covariance_step key; turning the step
  // on means changing both.
  est.covariance_step = false;  // the result carries none

  const ph::ErrorModel em = parse_error_model(a.error_word, a.sigma, a.sigma_add);
  a.doses = broadcast_doses(std::move(a.doses), a.n_subjects);
  const ph::ModelKind kind = nlme_model_kind(a.model);
  const std::size_t n = ph::model_kind_size(kind);
  check_theta_count(a.model, n, a.theta_init.size());
  // 6-8: the optional inputs; an empty covariate or time-varying list counts as absent.
  std::vector<ph::CovariateSpec> covariates;
  if (!covariates_o.is_none()) covariates = parse_covariates(covariates_o, a.n_subjects);
  std::vector<ph::TimeVaryingCovariateSpec> time_varying;
  if (!time_varying_o.is_none()) time_varying = parse_time_varying_covariates(time_varying_o, a.n_subjects);
  std::optional<ph::IovSpec> iov;
  if (!iov_o.is_none()) iov = parse_iov_spec(iov_o, a.n_subjects);
  std::vector<ph::RandomEffectTransform> transforms;
  if (!transforms_o.is_none()) transforms = parse_random_effect_transforms(transforms_o, n);
  std::optional<std::vector<ph::DosingRegimen>> regimens;
  if (!regimens_o.is_none()) regimens = parse_regimens(regimens_o, a.n_subjects, a.model, a.f);
  // Tests the parsed list, not the handle, so an empty one falls through to the plain fit. An
  // empty iov, transforms or regimens argument still counts as given.
  const bool has_tv = !time_varying.empty(), has_iov = !iov_o.is_none();
  const bool has_transforms = !transforms_o.is_none(), has_regimens = !regimens_o.is_none();
  // Covariates are counted too because only the last fit call below receives them; combined with
  // another option they would be dropped without a word.
  check_one_saem_option(!covariates.empty(), has_tv, has_iov, has_transforms, has_regimens);
  // Both of these fits are bound to the one-compartment oral model and take no kind, so they would
  // otherwise run that model whatever the caller asked for.
  if ((has_tv || has_iov) && kind != ph::ModelKind::OneCptOral) {
    raise_value_error("time_varying_covariates and iov are currently supported only for model='1cpt_oral' in "
                      "nlme_saem.");
  }
  // 9-10: Omega, then the dispatch.
  const ph::OmegaMatrix omega = build_omega(a);
  check_start(a, "theta_init");
  const std::vector<std::size_t> subject_idx(a.subject_idx.begin(), a.subject_idx.end());
  check_predicted_zero(a, subject_idx, em, est.lloq, kind, regimens);
  const ph::PopulationData data{a.times, a.y, subject_idx, static_cast<std::size_t>(a.n_subjects), a.doses};
  // Shared tail of every branch: run the fit, raise if it failed, pack the result. It is generic
  // because each branch passes a lambda of a different type.
  auto run = [&](auto fit) { return pack_saem_result(unwrap_or_raise(run_interruptible(fit)), est.return_theta_trace); };
  // Tests the parsed optional, which holds a value exactly when has_iov is true.
  if (iov) return run([&] { return ph::saem_fit_1cpt_oral_with_iov(est, data, a.f, em, a.theta_init, omega, *iov); });
  if (regimens) {
    // Bioavailability is already inside the parsed regimens, which is why this fit takes no a.f.
    const ph::RegimenData rd{a.times, a.y, subject_idx, static_cast<std::size_t>(a.n_subjects), *regimens};
    return run([&] { return ph::saem_fit_kind_with_regimens_correlated(est, kind, rd, em, a.theta_init, omega); });
  }
  if (has_tv) {
    return run([&] {
      return ph::saem_fit_1cpt_oral_with_time_varying_covariates(est, data, a.f, em, a.theta_init, omega, time_varying);
    });
  }
  if (has_transforms) {
    return run([&] {
      return ph::saem_fit_kind_with_transforms_correlated(est, kind, data, a.f, em, a.theta_init, omega, transforms);
    });
  }
  // Must come before the '1cpt_iv' refusal below, so that this model can still be fitted when no
  // covariates are given.
  if (covariates.empty()) {
    return run([&] { return ph::saem_fit_kind_correlated(est, kind, data, a.f, em, a.theta_init, omega); });
  }
  if (kind == ph::ModelKind::OneCptIv) {
    raise_core_error("", kr::Error::validation("covariates mode is not yet implemented for model='1cpt_iv' in "
                                               "nlme_saem."));
  }
  return run([&] {
    return ph::saem_fit_kind_with_covariates(est, kind, data, a.f, em, a.theta_init, omega, covariates);
  });
}

}  // namespace

// Registers both functions. Arguments bind by position, so the param list must keep the order of
// the C++ handles even where the names differ, as with bioavailability and f_o. Each default
// appears twice: the param value is what a call uses, while the nb::sig text is only displayed, so
// a change has to be made in both. The keyword-only marker lets required arguments such as doses
// and theta_init follow ones with defaults.
void register_nlme_api(nb::module_& m) {
  m.def("nlme_foce", &nlme_foce_py, param("times"), param("y"), param("subject_idx"), param("n_subjects"),
        nb::kw_only(), param("model") = "1cpt_oral", param("method") = "focei", param("doses"),
        param("bioavailability") = 1.0, param("error_model") = "proportional", param("sigma") = 0.1,
        param("sigma_add") = nb::none(), param("theta_init"), param("omega_init"), param("omega_matrix") = nb::none(),
        param("omega_fixed") = nb::none(), param("diagonal_omega") = false, param("max_outer_iter") = 100,
        param("max_inner_iter") = 20, param("tol") = 1e-4, param("rel_tol") = 1e-8, param("interaction") = true,
        param("omega_damping") = 0.7, param("omega_max_ratio") = 100.0, param("estimate_sigma") = true,
        param("lloq") = nb::none(), param("its_max_iter") = 30, param("its_max_individual_iter") = 60,
        param("its_tol") = 1e-4, param("its_omega_damping") = 0.3, param("imp_n_iter") = 100,
        param("imp_n_samples") = 300, param("imp_proposal_scale") = 1.0, param("imp_seed") = 42,
        param("imp_tol") = 1e-4, param("imp_e_only") = false, param("time_varying_covariates") = nb::none(),
        param("iov") = nb::none(), param("random_effect_transforms") = nb::none(), param("regimens") = nb::none(),
        nb::sig("def nlme_foce(times, y, subject_idx, n_subjects, *, model=\"1cpt_oral\", method=\"focei\", doses, "
                "bioavailability=1.0, error_model=\"proportional\", sigma=0.1, sigma_add=None, theta_init, "
                "omega_init, omega_matrix=None, omega_fixed=None, diagonal_omega=False, max_outer_iter=100, "
                "max_inner_iter=20, tol=1e-4, rel_tol=1e-8, interaction=True, omega_damping=0.7, "
                "omega_max_ratio=100.0, estimate_sigma=True, lloq=None, its_max_iter=30, "
                "its_max_individual_iter=60, its_tol=1e-4, its_omega_damping=0.3, imp_n_iter=100, "
                "imp_n_samples=300, imp_proposal_scale=1.0, imp_seed=42, imp_tol=1e-4, imp_e_only=False, "
                "time_varying_covariates=None, iov=None, random_effect_transforms=None, regimens=None)"),
        "FOCE/FOCEI population PK estimation with model dispatch.");
  // The same pairing of param list, handle order and signature text applies here. The docstring
  // also states the chain counts and step rule of the estimator, so it has to follow any change
  // made there.
  m.def("nlme_saem", &nlme_saem_py, param("times"), param("y"), param("subject_idx"), param("n_subjects"),
        nb::kw_only(), param("model") = "1cpt_oral", param("doses"), param("bioavailability") = 1.0,
        param("error_model") = "proportional", param("sigma") = 0.1, param("sigma_add") = nb::none(),
        param("theta_init"), param("omega_init"), param("omega_matrix") = nb::none(),
        param("covariates") = nb::none(), param("time_varying_covariates") = nb::none(), param("iov") = nb::none(),
        param("random_effect_transforms") = nb::none(), param("regimens") = nb::none(), param("n_burn") = 200, param("n_iter") = 100, param("n_chains") = nb::none(),
        param("seed") = 12345, param("tol") = 1e-4, param("return_theta_trace") = false, param("lloq") = nb::none(),
        nb::sig("def nlme_saem(times, y, subject_idx, n_subjects, *, model=\"1cpt_oral\", doses, "
                "bioavailability=1.0, error_model=\"proportional\", sigma=0.1, sigma_add=None, theta_init, "
                "omega_init, omega_matrix=None, covariates=None, time_varying_covariates=None, iov=None, "
                "random_effect_transforms=None, regimens=None, n_burn=200, n_iter=100, n_chains=None, seed=12345, "
                "tol=1e-4, return_theta_trace=False, lloq=None)"),
        "SAEM population PK estimation with model dispatch.\n\n"
        "Each iteration moves n_chains chains per subject, each by 2 independence steps from\n"
        "N(0, Omega), 2 sweeps of one-effect random walks and 2 random walks of all effects;\n"
        "n_chains=None takes ceil(50 / subjects with observations) chains (at least 1) over the\n"
        "first half of the burn-in and ceil(200 / subjects) from there. The averaging phase steps\n"
        "by k^-0.6 and returns the mean of its last half of iterates.\n\n"
        "Supported models: \"1cpt_iv\" (2\u03b8), \"1cpt_oral\" (3\u03b8), \"2cpt_iv\" (4\u03b8),\n"
        "\"2cpt_oral\" (5\u03b8), \"3cpt_iv\" (6\u03b8), \"3cpt_oral\" (7\u03b8).");
}

}  // namespace kr::py
