// The korvalis._core module: calls every binding family (registry.hpp), then publishes
// the registered names in the fixed registration order below. `__all__` lists them in
// that order, the module's attributes follow it, and the three aliases follow at the end
// for whichever of their targets exist. Names whose family is not built are absent.
#include <array>
#include <string_view>

#include <nanobind/nanobind.h>

#include "errors.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace {

// Every public name of the module, in registration order.
constexpr std::string_view kRegistrationOrder[] = {
    "__version__",
    // Functions.
    "from_pyhf", "workspace_audit", "workspace_combine",
    "measurement_combine_build_spec_json",
    "measurement_combine_build_spec_from_manifest_json",
    "measurement_combine_json",
    "measurement_combine_calibrate_json",
    "measurement_combine_calibrate_study_json",
    "measurement_combine_scenario_study_json",
    "measurement_combine_calibration_campaign_json",
    "measurement_combine_solver_parity_scenario_study_json",
    "measurement_combine_solver_parity_calibration_campaign_json",
    "measurement_combine_solver_parity_scenario_study_reports_json",
    "measurement_combine_solver_parity_calibration_campaign_reports_json",
    "measurement_combine_solver_parity_scenario_study_markdown",
    "measurement_combine_solver_parity_calibration_campaign_markdown",
    "measurement_combine_solver_parity_scenario_study_summary_json",
    "measurement_combine_solver_parity_scenario_study_summary_markdown",
    "measurement_combine_solver_parity_calibration_campaign_summary_json",
    "measurement_combine_solver_parity_calibration_campaign_summary_markdown",
    "measurement_combine_calibration_campaign_summary_json",
    "measurement_combine_calibration_campaign_summary_markdown",
    "measurement_combine_calibration_campaign_brief_json",
    "measurement_combine_calibration_campaign_brief_markdown",
    "measurement_combine_calibration_campaign_family_report_json",
    "measurement_combine_calibration_campaign_family_report_markdown",
    "measurement_combine_calibration_campaign_family_matrix_json",
    "measurement_combine_calibration_campaign_family_matrix_markdown",
    "measurement_combine_calibration_campaign_portfolio_json",
    "measurement_combine_calibration_campaign_portfolio_markdown",
    "measurement_combine_calibration_campaign_portfolio_stability_json",
    "measurement_combine_calibration_campaign_portfolio_stability_markdown",
    "workspace_prune", "workspace_rename", "workspace_sorted", "workspace_digest", "workspace_to_xml",
    "simplemodel_uncorrelated", "simplemodel_correlated",
    "apply_patchset",
    "from_histfactory", "histfactory_bin_edges_by_channel",
    "read_root_histogram", "_read_root_histogram_bytes",
    "fit", "map_fit", "fit_batch", "fit_toys",
    "set_eval_mode", "set_threads", "get_eval_mode", "has_accelerate", "has_cuda", "has_metal",
    "asimov_data", "poisson_toys", "ranking",
    "lsoda", "lsoda_callback", "forward_sensitivity_solve", "forward_sensitivity_solve_callback",
    "rk4_linear", "rk4_linear_dde",
    "ols_fit",
    "hypotest", "hypotest_toys", "profile_scan", "upper_limit", "upper_limits",
    "sample", "sample_walnuts", "sample_mams",
    "cls_curve",
    "ads_hill", "ads_adstock_geometric",
    "kalman_filter", "kalman_smooth", "kalman_em", "kalman_forecast", "kalman_simulate",
    "garch11_fit", "sv_logchi2_fit", "egarch11_fit", "gjr_garch11_fit",
    "emax_predict", "emax_nll", "sigmoid_emax_predict", "sigmoid_emax_nll", "idr_simulate", "idr_nll",
    "cumulative_incidence", "gray_test", "fine_gray_fit",
    "ode_pk_solve", "ode_pk_nll_py",
    "panel_fe", "did", "event_study", "iv_2sls", "aipw_ate", "rosenbaum_bounds",
    "nlme_foce", "nlme_saem", "bootstrap_nlme", "pk_vpc", "pk_gof", "pk_npde",
    "read_nonmem", "read_xpt", "write_xpt", "xpt_to_nonmem", "scm",
    "kaplan_meier", "log_rank_test",
    "churn_generate_data", "churn_retention", "churn_risk_model", "churn_uplift", "churn_diagnostics",
    "churn_cohort_matrix", "churn_compare", "churn_uplift_survival", "churn_bootstrap_hr", "churn_ingest",
    "from_arrow_ipc", "from_parquet", "from_parquet_with_modifiers", "to_arrow_yields_ipc",
    "to_arrow_params_ipc",
    // Classes.
    "HistFactoryModel", "UnbinnedModel", "HybridModel", "Posterior", "BetaBinomialModel",
    "DelayCorrectionModel", "KalmanModel", "GaussianMeanModel", "FunnelModel", "FunnelNcpModel",
    "StdNormalModel", "LinearRegressionModel", "LogisticRegressionModel", "OrderedLogitModel",
    "OrderedProbitModel", "PoissonRegressionModel", "NegativeBinomialRegressionModel",
    "GammaRegressionModel", "TweedieRegressionModel", "GevModel", "GpdModel", "EightSchoolsModel",
    "meta_fixed", "meta_random", "chain_ladder", "mack_chain_ladder",
    "ComposedGlmModel", "LmmMarginalModel", "ExponentialSurvivalModel", "WeibullSurvivalModel",
    "LogNormalAftModel", "CoxPhModel", "IntervalCensoredWeibullModel",
    "IntervalCensoredWeibullAftModel", "IntervalCensoredExponentialModel",
    "IntervalCensoredLogNormalModel", "OneCompartmentOralPkModel", "OneCompartmentOralPkNlmeModel",
    "TwoCompartmentIvPkModel", "TwoCompartmentOralPkModel", "ThreeCompartmentIvPkModel",
    "ThreeCompartmentOralPkModel", "MaximumLikelihoodEstimator", "FitResult", "FitMinimumResult",
    "fault_tree_mc", "fault_tree_mc_ce_is",
    // Functions.
    "profile_ci_py",
    "beta_binomial_design_analyze_json", "beta_binomial_design_operating_characteristics_json",
    "beta_binomial_design_posterior_predictive_json", "beta_binomial_design_prior_sensitivity_json",
    "beta_binomial_design_report_json", "beta_binomial_design_report_markdown",
    "normal_normal_design_analyze_json", "normal_normal_design_operating_characteristics_json",
    "normal_normal_design_posterior_predictive_json", "normal_normal_design_prior_sensitivity_json",
    "normal_normal_design_report_json", "normal_normal_design_report_markdown",
    "average_be", "be_power", "be_sample_size", "simulate_trial",
    "map_estimate",
    "ads_cuped_adjust", "ads_cure_adjust",
    "render_viz",
};
static_assert(std::size(kRegistrationOrder) == 198);

// Older names kept for the objects registered under the newer ones.
struct Alias {
  std::string_view name;
  std::string_view target;
};
constexpr Alias kAliases[] = {
    {"PyModel", "HistFactoryModel"},
    {"PyFitResult", "FitResult"},
    {"PyFitMinimumResult", "FitMinimumResult"},
};

nb::str py_name(std::string_view name) { return nb::str(name.data(), name.size()); }

// Moves `name` to the end of the module's attribute order and lists it in `__all__`.
void publish(nb::module_& m, nb::list& all, std::string_view name, nb::handle value) {
  nb::str key = py_name(name);
  nb::object keep = nb::borrow(value);
  if (nb::hasattr(m, key)) nb::delattr(m, key);
  nb::setattr(m, key, keep);
  all.append(key);
}

}  // namespace

NB_MODULE(_core, m) {
  kr::py::install_fault_translator();
#ifdef KR_PY_RELEASE
  // nanobind reports at exit every instance still alive. Objects of other extensions
  // that the garbage collector cannot traverse (a Minuit object in a script's globals,
  // holding a function whose globals hold ours) keep a whole module dictionary alive
  // past the end, and the report then names our objects though nothing leaked. Debug
  // builds keep the report.
  nb::set_leak_warnings(false);
#endif
  m.attr("__doc__") = "Python submodule: korvalis._core";
  m.attr("__version__") = "0.10.1";

#define KR_PY_REGISTER_FAMILY(family) kr::py::register_##family(m);
  KR_PY_FAMILIES(KR_PY_REGISTER_FAMILY)
#undef KR_PY_REGISTER_FAMILY

  nb::list all;
  for (std::string_view name : kRegistrationOrder) {
    nb::str key = py_name(name);
    if (nb::hasattr(m, key)) publish(m, all, name, m.attr(key));
  }
  for (const Alias& alias : kAliases) {
    nb::str target = py_name(alias.target);
    if (nb::hasattr(m, target)) publish(m, all, alias.name, m.attr(target));
  }
  m.attr("__all__") = all;

#ifdef KR_PY_TEST_HOOKS
  kr::py::register_test_hooks(m);
#endif
  kr::py::name_internal_faults(m);
}
