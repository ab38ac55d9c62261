// nlme_foce: population PK fits by FO, FOCE/FOCEI, its and imp over the six closed-form
// model kinds. The model word is matched with case, the method word after ASCII
// lower-casing; the data checks (lengths, doses, subject indices) are the estimators' own and
// run before any iteration.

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
#include "pharma/nlme_results.hpp"
#include "pharma/population_args.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace ph = kr::pharma;

// Iteration limits held as 32-bit counts: a larger request means "no practical limit".
unsigned saturate_u32(std::uint64_t v) {
  return static_cast<unsigned>(std::min<std::uint64_t>(v, std::numeric_limits<unsigned>::max()));
}

// Counts and seeds: a negative or too large integer is a value of the wrong kind here, raised
// as TypeError naming the argument (the kit raises an unnamed OverflowError).
template <class Read>
auto count_arg(Read read, nb::handle obj, const char* arg) {
  try {
    return read(obj, arg);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_OverflowError)) throw;
    raise_type_error(std::string(arg) + " must be a non-negative integer below 2**64, got " +
                     nb::cast<std::string>(nb::repr(obj)));
  }
}

std::uint64_t u64_arg(nb::handle obj, const char* arg) { return count_arg(arg_u64, obj, arg); }

ph::ModelKind nlme_model_kind(const std::string& model) {
  auto kind = ph::model_kind_from_name(model);
  if (!kind) {
    raise_value_error("Unknown model '" + model +
                      "'. Supported: '1cpt_iv', '1cpt_oral', '2cpt_iv', '2cpt_oral', '3cpt_iv', '3cpt_oral'.");
  }
  return *kind;
}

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
                      nb::handle imp_e_only_o) {
  // Conversions, in signature order.
  const std::vector<double> times = arg_f64_seq(times_o, "times");
  const std::vector<double> y = arg_f64_seq(y_o, "y");
  const std::vector<std::uint64_t> idx64 = count_arg(arg_u64_seq, subject_idx_o, "subject_idx");
  const std::uint64_t n_subjects = u64_arg(n_subjects_o, "n_subjects");
  const std::string model = arg_str(model_o, "model");
  const std::string method_given = arg_str(method_o, "method");
  std::vector<double> doses = arg_f64_seq(doses_o, "doses");
  const double f = arg_f64(f_o, "bioavailability");
  const std::string error_word = arg_str(error_model_o, "error_model");
  const double sigma = arg_f64(sigma_o, "sigma");
  const std::optional<double> sigma_add = arg_opt_f64(sigma_add_o, "sigma_add");
  const std::vector<double> theta_init = arg_f64_seq(theta_init_o, "theta_init");
  std::vector<double> omega_init = arg_f64_seq(omega_init_o, "omega_init");
  std::optional<std::vector<std::vector<double>>> omega_matrix;
  if (!omega_matrix_o.is_none()) omega_matrix = arg_f64_rows(omega_matrix_o, "omega_matrix");
  ph::FoceConfig config;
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
  ph::ItsConfig its;
  its.its_max_iter = saturate_u32(u64_arg(its_max_iter_o, "its_max_iter"));
  its.its_max_individual_iter = saturate_u32(u64_arg(its_max_individual_iter_o, "its_max_individual_iter"));
  its.its_tol = arg_f64(its_tol_o, "its_tol");
  its.its_omega_damping = arg_f64(its_omega_damping_o, "its_omega_damping");
  ph::ImpConfig imp;
  imp.n_iter = u64_arg(imp_n_iter_o, "imp_n_iter");
  imp.n_samples = u64_arg(imp_n_samples_o, "imp_n_samples");
  imp.proposal_scale = arg_f64(imp_proposal_scale_o, "imp_proposal_scale");
  imp.seed = u64_arg(imp_seed_o, "imp_seed");
  imp.tol = arg_f64(imp_tol_o, "imp_tol");
  imp.e_only = arg_bool(imp_e_only_o, "imp_e_only");

  // 1-3: error model, settings, doses.
  const ph::ErrorModel em = parse_error_model(error_word, sigma, sigma_add);
  const ph::FoceEstimator est{config};
  doses = broadcast_doses(std::move(doses), n_subjects);
  // 4-6: model word and the counts it fixes.
  const ph::ModelKind kind = nlme_model_kind(model);
  const std::size_t n = ph::model_kind_size(kind);
  if (theta_init.size() != n) {
    raise_value_error("model '" + model + "' requires " + std::to_string(n) + " theta parameters, got " +
                      std::to_string(theta_init.size()));
  }
  if (!omega_matrix && omega_init.size() != n) {
    raise_value_error("model '" + model + "' requires " + std::to_string(n) + " omega_init values, got " +
                      std::to_string(omega_init.size()));
  }
  // 7: a held random effect may start at zero.
  for (std::size_t i = 0; i < config.omega_fixed.size() && i < omega_init.size(); ++i) {
    if (config.omega_fixed[i] && omega_init[i] <= 0.0) omega_init[i] = 1e-10;
  }
  // 8: Omega and its standard deviations.
  const ph::OmegaMatrix omega = unwrap_or_raise(omega_matrix ? ph::OmegaMatrix::from_covariance(*omega_matrix)
                                                             : ph::OmegaMatrix::from_diagonal(omega_init));
  const std::vector<double> sds = omega.sds();
  // 11 and 16: dispatch on the lower-cased method.
  const std::string method = ascii_lower(method_given);
  if (n_subjects > std::numeric_limits<std::size_t>::max()) check_subject_count(n_subjects);
  const std::vector<std::size_t> subject_idx(idx64.begin(), idx64.end());
  const ph::PopulationData data{times, y, subject_idx, static_cast<std::size_t>(n_subjects), doses};
  const bool three = kind == ph::ModelKind::ThreeCptIv || kind == ph::ModelKind::ThreeCptOral;
  if (method == "foce" || method == "focei") {
    auto r = run_interruptible([&] { return ph::fit_kind_correlated(est, kind, data, f, em, theta_init, omega); });
    return result_with_imp(unwrap_or_raise(std::move(r)), nullptr);
  }
  if (method == "fo") {
    auto r = run_interruptible([&] {
      return three ? ph::fit_kind_fo(est, kind, data, f, em, theta_init, sds)
                   : ph::fit_kind_fo_correlated(est, kind, data, f, em, theta_init, omega);
    });
    return result_with_imp(unwrap_or_raise(std::move(r)), nullptr);
  }
  if (method == "its") {
    auto r = run_interruptible([&] { return ph::fit_kind_its(est, kind, data, f, em, theta_init, sds, its); });
    return result_with_imp(unwrap_or_raise(std::move(r)), nullptr);
  }
  if (method == "imp") {
    auto r = run_interruptible([&] { return ph::fit_kind_imp(est, kind, data, f, em, theta_init, sds, imp); });
    const ph::ImpFit fit = unwrap_or_raise(std::move(r));
    return result_with_imp(fit.result, &fit.diagnostics);
  }
  raise_core_error("", kr::Error::validation("Unknown method '" + method +
                                             "'. Supported: 'foce', 'focei', 'fo', 'its', 'imp'."));
}

}  // namespace

void register_nlme_api(nb::module_& m) {
  m.def("nlme_foce", &nlme_foce_py, param("times"), param("y"), param("subject_idx"), param("n_subjects"),
        nb::kw_only(), param("model") = "1cpt_oral", param("method") = "focei", param("doses"),
        param("bioavailability") = 1.0, param("error_model") = "proportional", param("sigma") = 0.1,
        param("sigma_add") = nb::none(), param("theta_init"), param("omega_init"), param("omega_matrix") = nb::none(),
        param("omega_fixed") = nb::none(), param("diagonal_omega") = false, param("max_outer_iter") = 100,
        param("max_inner_iter") = 20, param("tol") = 1e-4, param("rel_tol") = 1e-8, param("interaction") = true,
        param("omega_damping") = 0.7, param("omega_max_ratio") = 100.0, param("estimate_sigma") = true,
        param("lloq") = nb::none(), param("its_max_iter") = 30, param("its_max_individual_iter") = 60,
        param("its_tol") = 1e-4, param("its_omega_damping") = 0.3, param("imp_n_iter") = 15,
        param("imp_n_samples") = 300, param("imp_proposal_scale") = 1.0, param("imp_seed") = 42,
        param("imp_tol") = 1e-4, param("imp_e_only") = false,
        nb::sig("def nlme_foce(times, y, subject_idx, n_subjects, *, model=\"1cpt_oral\", method=\"focei\", doses, "
                "bioavailability=1.0, error_model=\"proportional\", sigma=0.1, sigma_add=None, theta_init, "
                "omega_init, omega_matrix=None, omega_fixed=None, diagonal_omega=False, max_outer_iter=100, "
                "max_inner_iter=20, tol=1e-4, rel_tol=1e-8, interaction=True, omega_damping=0.7, "
                "omega_max_ratio=100.0, estimate_sigma=True, lloq=None, its_max_iter=30, "
                "its_max_individual_iter=60, its_tol=1e-4, its_omega_damping=0.3, imp_n_iter=15, "
                "imp_n_samples=300, imp_proposal_scale=1.0, imp_seed=42, imp_tol=1e-4, imp_e_only=False)"),
        "FOCE/FOCEI population PK estimation with model dispatch.");
}

}  // namespace kr::py
