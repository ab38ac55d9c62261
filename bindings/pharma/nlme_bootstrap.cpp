// bootstrap_nlme: the subject bootstrap of SAEM fits over the closed-form model kinds (not
// 1cpt_iv). Every refit starts from the user's theta and the diagonal Omega of `omega`; "bca"
// centres its bias correction on those same values, so they should be the fitted estimates.
// The data checks (lengths, subject indices, one dose per subject) run before any refit.

#include <cstdint>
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
#include "pharma/nlme/bootstrap.hpp"
#include "pharma/nlme/model_kinds.hpp"
#include "pharma/nlme/population_data.hpp"
#include "pharma/nlme_records.hpp"
#include "pharma/population_args.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace ph = kr::pharma;

// Each interval becomes a two-element [low, high] list, in the order of the input; no intervals
// give an empty list.
nb::list interval_list(const std::vector<std::pair<double, double>>& cis) {
  nb::list out;
  for (const auto& [lo, hi] : cis) {
    nb::list pair;
    pair.append(nb::float_(lo));
    pair.append(nb::float_(hi));
    out.append(pair);
  }
  return out;
}

// Converts and checks everything once, before the first refit, because a fault in the shared
// inputs would otherwise come up again in each replicate. It then makes a single call to
// bootstrap_saem and packs the intervals, standard errors and success count.
nb::dict bootstrap_nlme_py(nb::handle times_o, nb::handle y_o, nb::handle subject_idx_o, nb::handle n_subjects_o,
                           nb::handle model_o, nb::handle doses_o, nb::handle f_o, nb::handle error_model_o,
                           nb::handle sigma_o, nb::handle sigma_add_o, nb::handle theta_o, nb::handle omega_o,
                           nb::handle covariates_o, nb::handle n_bootstrap_o, nb::handle conf_level_o,
                           nb::handle ci_method_o, nb::handle n_burn_o, nb::handle n_iter_o, nb::handle n_chains_o,
                           nb::handle seed_o, nb::handle tol_o) {
  // Conversions, in signature order.
  const std::vector<double> times = arg_f64_seq(times_o, "times");
  const std::vector<double> y = arg_f64_seq(y_o, "y");
  const std::vector<std::uint64_t> idx64 = count_arg(arg_u64_seq, subject_idx_o, "subject_idx");
  const std::uint64_t n_subjects = u64_arg(n_subjects_o, "n_subjects");
  check_subject_count(n_subjects);
  const std::string model = arg_str(model_o, "model");
  // Not const, unlike its neighbours, because the broadcast below replaces it.
  std::vector<double> doses = arg_f64_seq(doses_o, "doses");
  const double f = arg_f64(f_o, "bioavailability");
  const std::string error_word = arg_str(error_model_o, "error_model");
  const double sigma = arg_f64(sigma_o, "sigma");
  const std::optional<double> sigma_add = arg_opt_f64(sigma_add_o, "sigma_add");
  const std::vector<double> theta = arg_f64_seq(theta_o, "theta");
  const std::vector<double> omega = arg_f64_seq(omega_o, "omega");
  check_list_or_none(covariates_o, "covariates");
  const std::uint64_t n_bootstrap = u64_arg(n_bootstrap_o, "n_bootstrap");
  const double conf_level = arg_f64(conf_level_o, "conf_level");
  const std::string ci_word = arg_str(ci_method_o, "ci_method");
  // Settings shared by all the refits; the data and start values travel separately in the
  // bootstrap_saem call.
  ph::SaemEstimator est;
  est.n_burn = u64_arg(n_burn_o, "n_burn");
  est.n_iter = u64_arg(n_iter_o, "n_iter");
  // None leaves the estimator's own rule for the number of chains in force.
  if (!n_chains_o.is_none()) est.n_chains = u64_arg(n_chains_o, "n_chains");
  // Used twice: as the estimator's seed and as the bootstrap's own seed argument.
  const std::uint64_t seed = u64_arg(seed_o, "seed");
  est.seed = seed;
  est.tol = arg_f64(tol_o, "tol");
  // The standard errors returned come from the spread of the replicates, so no refit needs a
  // covariance step of its own.
  est.covariance_step = false;

  const ph::ErrorModel em = parse_error_model(error_word, sigma, sigma_add);
  doses = broadcast_doses(std::move(doses), n_subjects);
  auto kind = ph::model_kind_from_name(model);
  // The test for an empty kind must come first, since the second half dereferences it. '1cpt_iv'
  // is a known word but gets the same error as an unknown one, which is why this list has five
  // models and nlme_model_kind, with its six, is not used.
  if (!kind || *kind == ph::ModelKind::OneCptIv) {
    raise_value_error("Unknown model '" + model +
                      "'. Supported: '1cpt_oral', '2cpt_iv', '2cpt_oral', '3cpt_iv', '3cpt_oral'.");
  }
  const std::size_t n = ph::model_kind_size(*kind);
  // For '2cpt_iv', which has four thetas, a list of three stops here.
  if (theta.size() != n) {
    raise_value_error("model '" + model + "' requires " + std::to_string(n) + " theta parameters, got " +
                      std::to_string(theta.size()));
  }
  // Case is ignored, so 'BCa' is accepted; a refused word is quoted back in lower case.
  const std::string ci = ascii_lower(ci_word);
  if (ci != "percentile" && ci != "bca") {
    raise_value_error("Unknown ci_method '" + ci + "'. Use 'percentile' or 'bca'.");
  }
  // Only two words can get this far, so anything other than "bca" is "percentile". A third method
  // would need the check above and this choice changed together.
  const ph::SaemCiMethod method = ci == "bca" ? ph::SaemCiMethod::Bca : ph::SaemCiMethod::Percentile;
  std::vector<ph::CovariateSpec> covariates;
  // Stays empty on None and is passed on either way, so fits with and without covariates share one
  // call.
  if (!covariates_o.is_none()) covariates = parse_covariates(covariates_o, n_subjects);
  check_subject_count(n_subjects);
  // Ours, before any refit: F of the oral kinds and covariates acting on a parameter of the
  // model (the core checks lengths, subject indices and doses).
  if (auto ok = ph::check_bioavailability(*kind, f); !ok) raise_core_error("", ok.error());
  // Runs after the theta check, as it judges the covariates against the model's n parameters.
  if (auto ok = ph::check_covariate_layout(covariates, n, static_cast<std::size_t>(n_subjects)); !ok) {
    raise_core_error("", ok.error());
  }

  // Quotes "theta", this function's own argument name, where the single fits say "theta_init".
  if (auto ok = ph::check_population_start(times, doses, "doses", theta, "theta"); !ok) raise_core_error("", ok.error());
  // Every refit starts from this Omega: a refusal would skip every replicate.
  (void)unwrap_or_raise(ph::OmegaMatrix::from_diagonal(omega));

  const std::vector<std::size_t> subject_idx(idx64.begin(), idx64.end());
  // One wrapper covers the whole bootstrap, not one per refit, so the result comes back only when
  // all replicates are done or the run fails.
  auto r = run_interruptible([&] {
    return ph::bootstrap_saem(est, times, y, subject_idx, static_cast<std::size_t>(n_subjects), theta, omega,
                              n_bootstrap, method, seed, *kind, f, em, doses, covariates, conf_level);
  });
  const ph::SaemBootstrapResult res = unwrap_or_raise(std::move(r));
  nb::dict d;
  d["theta_ci"] = interval_list(res.theta_ci);
  d["omega_ci"] = interval_list(res.omega_ci);
  d["theta_se"] = nb::cast(res.theta_se);
  d["omega_se"] = nb::cast(res.omega_se);
  // Can be lower than n_bootstrap, since a replicate whose refit fails is skipped; the intervals
  // and standard errors rest on this many refits.
  d["n_successful"] = res.n_successful;
  return d;
}

}  // namespace

// As with the single fits, the param order must match the C++ handles and the defaults must agree
// with the signature text. At the default conf_level of 0.95 a percentile interval leaves 2.5% in
// each tail, about 5 of the 200 default replicates, so its ends rest on few refits.
void register_nlme_bootstrap(nb::module_& m) {
  m.def("bootstrap_nlme", &bootstrap_nlme_py, param("times"), param("y"), param("subject_idx"), param("n_subjects"),
        nb::kw_only(), param("model") = "1cpt_oral", param("doses"), param("bioavailability") = 1.0,
        param("error_model") = "proportional", param("sigma") = 0.1, param("sigma_add") = nb::none(), param("theta"),
        param("omega"), param("covariates") = nb::none(), param("n_bootstrap") = 200, param("conf_level") = 0.95,
        param("ci_method") = "percentile", param("n_burn") = 200, param("n_iter") = 100, param("n_chains") = nb::none(),
        param("seed") = 42, param("tol") = 1e-4,
        nb::sig("def bootstrap_nlme(times, y, subject_idx, n_subjects, *, model=\"1cpt_oral\", doses, "
                "bioavailability=1.0, error_model=\"proportional\", sigma=0.1, sigma_add=None, theta, omega, "
                "covariates=None, n_bootstrap=200, conf_level=0.95, ci_method=\"percentile\", n_burn=200, "
                "n_iter=100, n_chains=None, seed=42, tol=1e-4)"),
        "Nonparametric bootstrap for SAEM: resample subjects, refit, collect CIs/SEs.\n\n"
        "Every refit starts from `theta` and the diagonal Omega of `omega`, and ci_method=\"bca\" centres its\n"
        "bias correction on these same values: pass the fitted estimates (from nlme_saem), not rough guesses.\n"
        "n_chains is the refits' chains per subject (None: as nlme_saem's).");
}

}  // namespace kr::py
