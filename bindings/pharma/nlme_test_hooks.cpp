// Private functions through which the Python tests reach parts of the FOCE engine that the
// population functions (nlme_foce and its kin) do not expose one by one: the generic fit with a
// random-intercept prediction, the one-compartment oral fit, the objective, the inner problem
// and the covariance step. Test builds only.
#ifdef KR_PY_TEST_HOOKS

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "interrupt.hpp"
#include "pharma/nlme/bootstrap.hpp"
#include "pharma/nlme/foce.hpp"
#include "pharma/nlme/imp.hpp"
#include "pharma/nlme/model_kinds.hpp"
#include "pharma/nlme_results.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

using kr::pharma::ConcFn;
using kr::pharma::CovarianceStepResult;
using kr::pharma::ErrorModel;
using kr::pharma::FoceConfig;
using kr::pharma::FoceEstimator;
using kr::pharma::FoceResult;
using kr::pharma::Matrix;
using kr::pharma::OmegaMatrix;
using kr::pharma::SubjectObs;
using kr::pharma::Vector;

// Random-intercept prediction, linear in eta: ln(theta_0) + t eta_0 (t carries the design
// coefficient of the observation; 1 for a plain random intercept).
double ri_conc(std::span<const double> theta, std::span<const double> eta, double, double t) {
  // The unnamed third argument is the dose, which has no effect here. theta[0] must be positive
  // for a finite logarithm. With theta_0 = 1, eta_0 = 0.5 and t = 2 the prediction is 0 + 2 * 0.5
  // = 1.
  return std::log(theta[0]) + t * eta[0];
}

// Random intercept and slope, linear in eta: (ln theta_0 + eta_0) + t (ln theta_1 + eta_1).
double rs_conc(std::span<const double> theta, std::span<const double> eta, double, double t) {
  // With theta = (1, e), eta = (0.1, 0.2) and t = 2 this gives 0 + 0.1 + 2 * (1 + 0.2) = 2.5. Both
  // thetas must be positive; the dose is ignored here too.
  return std::log(theta[0]) + eta[0] + t * (std::log(theta[1]) + eta[1]);
}

// Bridges the engine's error values to Python: a failed Result becomes a ValueError carrying its
// display text, a good one has its value moved out. The parameter is taken by value, so a named
// Result is passed in with std::move.
template <class T>
T unwrap(kr::Result<T> r) {
  if (!r) throw nb::value_error(r.error().display().c_str());
  return std::move(*r);
}

// `a` feeds each of the kinds, while `b` is used by "combined" and "power" only and is ignored for
// the rest. The names are matched exactly, so "Additive" raises.
ErrorModel error_model(const std::string& kind, double a, double b) {
  ErrorModel em;
  if (kind == "additive") em = ErrorModel::additive(a);
  else if (kind == "proportional") em = ErrorModel::proportional(a);
  else if (kind == "combined") em = ErrorModel::combined(a, b);
  else if (kind == "exponential") em = ErrorModel::exponential(a);
  else if (kind == "power") em = ErrorModel::power(a, b);
  else throw nb::value_error("unknown error model kind");
  return em;
}

// Starts from the engine's default FoceConfig and overrides just the keys found in the dict. A key
// that is not listed here is ignored without an error, so a misspelt setting leaves the default in
// force.
FoceConfig config_of(nb::dict d) {
  FoceConfig c;
  if (d.contains("lloq")) c.lloq = nb::cast<double>(d["lloq"]);
  if (d.contains("omega_fixed")) c.omega_fixed = nb::cast<std::vector<bool>>(d["omega_fixed"]);
  if (d.contains("max_outer_iter")) c.max_outer_iter = nb::cast<unsigned>(d["max_outer_iter"]);
  if (d.contains("max_inner_iter")) c.max_inner_iter = nb::cast<unsigned>(d["max_inner_iter"]);
  if (d.contains("tol")) c.tol = nb::cast<double>(d["tol"]);
  if (d.contains("rel_tol")) c.rel_tol = nb::cast<double>(d["rel_tol"]);
  if (d.contains("omega_damping")) c.omega_damping = nb::cast<double>(d["omega_damping"]);
  if (d.contains("omega_max_ratio")) c.omega_max_ratio = nb::cast<double>(d["omega_max_ratio"]);
  if (d.contains("interaction")) c.interaction = nb::cast<bool>(d["interaction"]);
  if (d.contains("estimate_sigma")) c.estimate_sigma = nb::cast<bool>(d["estimate_sigma"]);
  if (d.contains("diagonal_omega")) c.diagonal_omega = nb::cast<bool>(d["diagonal_omega"]);
  return c;
}

// Splits flat observation columns into one list per subject, keeping the input order within a
// subject. For t = {0, 1, 0}, y = {5, 4, 6}, idx = {0, 0, 1} and n = 2 the result is {(0,5),
// (1,4)} and {(0,6)}. A subject without observations keeps an empty entry, so that positions still
// agree with the doses and etas.
std::vector<SubjectObs> group(const Vector& t, const Vector& y, const std::vector<std::size_t>& idx, std::size_t n) {
  std::vector<SubjectObs> s(n);
  for (std::size_t m = 0; m < t.size(); ++m) {
    // Indices are zero-based, so idx equal to n is already out of range; without this test the
    // next line would write past the vector.
    if (idx[m] >= n) throw nb::value_error("subject index out of range");
    s[idx[m]].push_back({t[m], y[m]});
  }
  return s;
}

// ---- Sampling estimators, model kinds, covariates and the bootstrap ----

using kr::pharma::CovariateRelationshipKind;
using kr::pharma::CovariateSpec;
using kr::pharma::ImpConfig;
using kr::pharma::ImpDiagnostics;
using kr::pharma::ItsConfig;
using kr::pharma::ModelKind;
using kr::pharma::PopulationData;
using kr::pharma::SaemDiagnostics;
using kr::pharma::SaemEstimator;

// Deduces the type to cast to from the field itself and leaves the field untouched when the key is
// absent, so the defaults of the engine's structs stay in one place.
template <class T>
void read(nb::dict d, const char* key, T& out) {
  if (d.contains(key)) out = nb::cast<T>(d[key]);
}

SaemEstimator saem_of(nb::dict d) {
  SaemEstimator s;
  // Cast to a plain double here, whereas read would cast to the field's own declared type.
  if (d.contains("lloq")) s.lloq = nb::cast<double>(d["lloq"]);
  read(d, "n_burn", s.n_burn);
  read(d, "n_iter", s.n_iter);
  read(d, "n_chains", s.n_chains);
  read(d, "seed", s.seed);
  read(d, "tol", s.tol);
  read(d, "return_theta_trace", s.return_theta_trace);
  read(d, "covariance_step", s.covariance_step);
  return s;
}

ImpConfig imp_of(nb::dict d) {
  ImpConfig c;
  read(d, "n_iter", c.n_iter);
  read(d, "n_samples", c.n_samples);
  read(d, "proposal_scale", c.proposal_scale);
  read(d, "seed", c.seed);
  read(d, "tol", c.tol);
  read(d, "e_only", c.e_only);
  return c;
}

// The keys carry the its_ prefix of the fields, so "tol" in this dict has no effect; "its_tol" is
// the one that counts.
ItsConfig its_of(nb::dict d) {
  ItsConfig c;
  read(d, "its_max_iter", c.its_max_iter);
  read(d, "its_max_individual_iter", c.its_max_individual_iter);
  read(d, "its_tol", c.its_tol);
  read(d, "its_omega_damping", c.its_omega_damping);
  return c;
}

// A looser reader than parse_covariates: the relationship may be left out and then means "power",
// the words are case-sensitive, and the number of values is not compared with a subject count. A
// missing "param_idx", "values" or "reference" raises KeyError from the dict access.
std::vector<CovariateSpec> covariates_of(nb::list items) {
  std::vector<CovariateSpec> out;
  for (nb::handle h : items) {
    nb::dict d = nb::cast<nb::dict>(h);
    CovariateSpec c;
    c.param_idx = nb::cast<std::size_t>(d["param_idx"]);
    c.values = nb::cast<Vector>(d["values"]);
    c.reference = nb::cast<double>(d["reference"]);
    const std::string rel = d.contains("relationship") ? nb::cast<std::string>(d["relationship"]) : "power";
    if (rel == "power") c.relationship.kind = CovariateRelationshipKind::Power;
    else if (rel == "exponential") c.relationship.kind = CovariateRelationshipKind::Exponential;
    else if (rel == "proportional") c.relationship.kind = CovariateRelationshipKind::Proportional;
    else if (rel == "categorical") c.relationship.kind = CovariateRelationshipKind::Categorical;
    else throw nb::value_error("unknown relationship");
    // Read whatever the relationship is; when absent, the exponent keeps the default of the C++
    // struct instead of a number chosen here.
    read(d, "exponent", c.relationship.exponent);
    out.push_back(std::move(c));
  }
  return out;
}

ModelKind kind_of(const std::string& name) { return unwrap(kr::pharma::model_kind_from_name(name)); }

// The common entries come from foce_result_to_py, so a fit that carries a message also raises its
// RuntimeWarning here. The sampler's diagnostics are then added to the same dict under keys of
// their own.
nb::dict saem_to_py(const kr::pharma::SaemFit& f) {
  nb::dict d = foce_result_to_py(f.result);
  const SaemDiagnostics& g = f.diagnostics;
  d["acceptance_rates"] = nb::cast(g.acceptance_rates);
  d["ofv_trace"] = nb::cast(g.ofv_trace);
  d["theta_trace"] = nb::cast(g.theta_trace);
  d["relative_change"] = nb::cast(g.relative_change);
  // The scores are optional in the diagnostics; None tells a test that none were computed, as
  // distinct from an empty list.
  d["geweke_scores"] = g.geweke_scores ? nb::cast(*g.geweke_scores) : nb::none();
  d["burn_in_only"] = g.burn_in_only;
  d["estimate_covariance"] = nb::cast(g.estimate_covariance);
  return d;
}

// Built like saem_to_py, on top of the common result dict, but with the traces of the importance
// sampler in place of the SAEM diagnostics.
nb::dict imp_to_py(const kr::pharma::ImpFit& f) {
  nb::dict d = foce_result_to_py(f.result);
  const ImpDiagnostics& g = f.diagnostics;
  d["ofv_trace"] = nb::cast(g.ofv_trace);
  d["ess_fraction_trace"] = nb::cast(g.ess_fraction_trace);
  d["max_weight_trace"] = nb::cast(g.max_weight_trace);
  return d;
}

// Evaluates a model kind's concentration function directly, with no fit and no residual error. The
// same theta, eta and dose serve for the whole list of times, and the output follows the order of
// the times; an empty list gives an empty result.
Vector predict(const std::string& kind, const Vector& theta, const Vector& eta, double dose, double f,
               const Vector& times) {
  // `f` is bound into the function when it is made, which is why it is not among the arguments of
  // the calls below.
  const ConcFn fn = kr::pharma::model_kind_conc_fn(kind_of(kind), f);
  Vector out;
  for (double t : times) out.push_back(fn(theta, eta, dose, t));
  return out;
}

// One dispatcher over the estimators of a model kind. `omega` is a full matrix for foce, fo
// (one- and two-compartment) and saem, a list of standard deviations otherwise.
nb::dict fit_kind(const std::string& method, const std::string& kind_name, const Vector& t, const Vector& y,
                  const std::vector<std::size_t>& idx, std::size_t n_subjects, const Vector& doses, double f,
                  const std::string& err_kind, double a, double b, const Vector& theta_init, nb::object omega,
                  nb::dict foce_cfg, nb::dict settings, nb::list covariates) {
  // Both names are resolved before omega or the dicts are touched, so an unknown model or error
  // kind is the first thing reported.
  const ModelKind kind = kind_of(kind_name);
  const ErrorModel em = error_model(err_kind, a, b);
  const PopulationData data{t, y, idx, n_subjects, doses};
  // Built for each method, including the two SAEM ones that never use it; a value of the wrong
  // type in `config` therefore raises for those as well.
  const FoceEstimator est{config_of(foce_cfg)};
  // Kept as a lambda so that omega is cast to a matrix only in the branches that expect one. Done
  // up front, the cast would reject the plain list of standard deviations that the other methods
  // receive.
  auto full = [&] { return unwrap(OmegaMatrix::from_covariance(nb::cast<Matrix>(omega))); };
  if (method == "foce" || method == "fo") {
    OmegaMatrix om = full();
    // The Python arguments are converted before this call and the Result is unwrapped after it, so
    // the lambda itself handles C++ values only. The same split is kept in the other branches.
    auto r = run_interruptible([&] {
      return method == "foce" ? kr::pharma::fit_kind_correlated(est, kind, data, f, em, theta_init, om)
                              : kr::pharma::fit_kind_fo_correlated(est, kind, data, f, em, theta_init, om);
    });
    return foce_result_to_py(unwrap(std::move(r)));
  }
  if (method == "fo_sd" || method == "its") {
    // These two fits take the standard deviations as they are, without building an OmegaMatrix.
    // The settings dict is read for both, although only "its" passes the values on.
    const Vector sds = nb::cast<Vector>(omega);
    const ItsConfig its = its_of(settings);
    auto r = run_interruptible([&] {
      return method == "its" ? kr::pharma::fit_kind_its(est, kind, data, f, em, theta_init, sds, its)
                             : kr::pharma::fit_kind_fo(est, kind, data, f, em, theta_init, sds);
    });
    return foce_result_to_py(unwrap(std::move(r)));
  }
  if (method == "imp") {
    // The list of standard deviations becomes a diagonal matrix, so the random effects start out
    // uncorrelated. For the full-matrix methods the off-diagonal terms come from the caller.
    const OmegaMatrix om = unwrap(OmegaMatrix::from_diagonal(nb::cast<Vector>(omega)));
    const ImpConfig imp = imp_of(settings);
    auto r = run_interruptible([&] { return kr::pharma::fit_kind_imp(est, kind, data, f, em, theta_init, om, imp); });
    return imp_to_py(unwrap(std::move(r)));
  }
  // From here on the settings are read with SAEM's keys. This happens before the remaining method
  // names are tested, so a badly typed setting is reported ahead of an unknown method.
  const SaemEstimator saem = saem_of(settings);
  if (method == "saem") {
    OmegaMatrix om = full();
    auto r = run_interruptible(
        [&] { return kr::pharma::saem_fit_kind_correlated(saem, kind, data, f, em, theta_init, om); });
    return saem_to_py(unwrap(std::move(r)));
  }
  if (method == "saem_cov") {
    const OmegaMatrix om = unwrap(OmegaMatrix::from_diagonal(nb::cast<Vector>(omega)));
    // This is the one branch that reads the covariates argument; the other methods ignore whatever
    // is passed there.
    const std::vector<CovariateSpec> covs = covariates_of(covariates);
    auto r = run_interruptible([&] {
      return kr::pharma::saem_fit_kind_with_covariates(saem, kind, data, f, em, theta_init, om, covs);
    });
    return saem_to_py(unwrap(std::move(r)));
  }
  throw nb::value_error("unknown method");
}

// Random-intercept fits by imp and SAEM (prediction ln theta_0 + t eta_0, additive error).
nb::dict ri_sampling_fit(const std::string& method, const Vector& t, const Vector& y,
                         const std::vector<std::size_t>& idx, std::size_t n_subjects, double theta0, double omega_sd,
                         double sigma, nb::dict foce_cfg, nb::dict settings) {
  // A single standard deviation gives a 1x1 matrix, matching the one eta that ri_conc reads.
  const OmegaMatrix om = unwrap(OmegaMatrix::from_diagonal({omega_sd}));
  // ri_conc ignores the dose, so zeros serve as placeholders, one per subject.
  const Vector doses(n_subjects, 0.0);
  const ConcFn fn = ri_conc;
  const ErrorModel em = ErrorModel::additive(sigma);
  // Any word other than "imp" runs SAEM, so a misspelt method is not reported. foce_cfg is read in
  // this branch only.
  if (method == "imp") {
    const FoceEstimator est{config_of(foce_cfg)};
    const ImpConfig imp = imp_of(settings);
    auto r = run_interruptible(
        [&] { return kr::pharma::fit_imp_generic(est, t, y, idx, n_subjects, doses, em, {theta0}, om, 1, fn, imp); });
    return imp_to_py(unwrap(std::move(r)));
  }
  const SaemEstimator saem = saem_of(settings);
  auto r = run_interruptible(
      [&] { return saem.fit_generic_cov(t, y, idx, n_subjects, doses, em, {theta0}, om, 1, fn, {}); });
  return saem_to_py(unwrap(std::move(r)));
}

// Runs the SAEM bootstrap from given estimates, without fitting the original data here first:
// theta and omega_sds are passed in by the test. The omegas are standard deviations, not a matrix.
nb::dict bootstrap(const std::string& kind_name, const Vector& t, const Vector& y, const std::vector<std::size_t>& idx,
                   std::size_t n_subjects, const Vector& doses, double f, const std::string& err_kind, double a,
                   double b, const Vector& theta, const Vector& omega_sds, std::uint64_t n_bootstrap,
                   const std::string& ci_method, std::uint64_t seed, nb::dict settings, nb::list covariates,
                   double conf_level) {
  const ModelKind kind = kind_of(kind_name);
  const ErrorModel em = error_model(err_kind, a, b);
  const SaemEstimator saem = saem_of(settings);
  const std::vector<CovariateSpec> covs = covariates_of(covariates);
  // Only the exact word "bca" selects that method; any other text, "BCa" included, means
  // percentile intervals.
  const auto method = ci_method == "bca" ? kr::pharma::SaemCiMethod::Bca : kr::pharma::SaemCiMethod::Percentile;
  auto r = run_interruptible([&] {
    return kr::pharma::bootstrap_saem(saem, t, y, idx, n_subjects, theta, omega_sds, n_bootstrap, method, seed, kind,
                                      f, em, doses, covs, conf_level);
  });
  const kr::pharma::SaemBootstrapResult res = unwrap(std::move(r));
  nb::dict d;
  d["theta_ci"] = nb::cast(res.theta_ci);
  d["omega_ci"] = nb::cast(res.omega_ci);
  d["theta_se"] = nb::cast(res.theta_se);
  d["omega_se"] = nb::cast(res.omega_se);
  d["n_successful"] = res.n_successful;
  return d;
}

// Reaches the interval computation alone, on replicate values supplied by the test, so it can be
// checked without running any fits. The method word follows the same rule as in bootstrap.
std::pair<double, double> compute_ci(const Vector& values, double theta_hat, double conf_level,
                                     const std::string& method) {
  return unwrap(kr::pharma::compute_ci(values, theta_hat, conf_level,
                                       method == "bca" ? kr::pharma::SaemCiMethod::Bca
                                                       : kr::pharma::SaemCiMethod::Percentile));
}

// Returns the theta of one subject after the covariate effects; the theta passed in is const and
// stays as it was.
Vector apply_covariates(const Vector& theta, nb::list covariates, std::size_t subject) {
  const auto covs = covariates_of(covariates);
  for (const CovariateSpec& c : covs) {
    // Stops a subject index past the end of a covariate's values: with three values, subject 3
    // raises. A spec whose param_idx lies outside theta is exempt from the test, whatever the
    // subject.
    if (c.param_idx < theta.size() && subject >= c.values.size()) throw nb::value_error("subject out of range");
  }
  return kr::pharma::apply_all_covariates(theta, covs, subject);
}

// Shows how the ITS settings translate into the FOCE configuration, starting from a default
// FoceConfig. No fit is run; the four entries returned let a test compare the mapped numbers.
nb::dict its_settings(nb::dict its) {
  // The inner call is qualified because this wrapper has the same name as the engine function.
  const FoceConfig c = kr::pharma::its_settings(FoceConfig{}, its_of(its));
  nb::dict d;
  d["max_outer_iter"] = c.max_outer_iter;
  d["max_inner_iter"] = c.max_inner_iter;
  d["tol"] = c.tol;
  d["omega_damping"] = c.omega_damping;
  return d;
}

// The covariance step the SAEM fit ends with, at given estimates and etas.
nb::object covariance_step_kind(const std::string& kind_name, const Vector& t, const Vector& y,
                                const std::vector<std::size_t>& idx, std::size_t n_subjects, const Vector& doses,
                                double f, const std::string& err_kind, double a, double b, const Vector& theta,
                                const Matrix& omega, const std::vector<Vector>& etas) {
  const ModelKind kind = kind_of(kind_name);
  // The etas are matched to these groups by position, so etas[i] must belong to the subject with
  // index i.
  const auto subjects = group(t, y, idx, n_subjects);
  const OmegaMatrix om = unwrap(OmegaMatrix::from_covariance(omega));
  const ConcFn fn = kr::pharma::model_kind_conc_fn(kind, f);
  auto cs = run_interruptible([&] {
    return kr::pharma::compute_covariance_step_generic(subjects, theta, om, std::nullopt, error_model(err_kind, a, b),
                                                      etas, kr::pharma::model_kind_size(kind), doses, fn);
  });
  // There is no unwrap here: the step hands back an optional and not a Result, so the lack of a
  // result reaches Python as None and not as an exception.
  return covariance_step_to_py(cs);
}

// -2 log-likelihood of a model kind at two points by importance sampling on common draws, and
// the Monte Carlo errors of each and of their difference.
nb::dict paired_m2ll_kind(const std::string& kind_name, const Vector& t, const Vector& y,
                          const std::vector<std::size_t>& idx, std::size_t n_subjects, const Vector& doses, double f,
                          const std::string& err_kind, double a1, double a2, const Vector& theta1,
                          const Matrix& omega1, const Vector& theta2, const Matrix& omega2, std::uint64_t n_samples,
                          std::uint64_t seed) {
  const ModelKind kind = kind_of(kind_name);
  const auto subjects = group(t, y, idx, n_subjects);
  const OmegaMatrix om1 = unwrap(OmegaMatrix::from_covariance(omega1));
  const OmegaMatrix om2 = unwrap(OmegaMatrix::from_covariance(omega2));
  // The second error parameter is fixed at 0.0, so this hook is meant for error kinds that need
  // one parameter; the Python names sigma1 and sigma2 are these a1 and a2.
  const ErrorModel em1 = error_model(err_kind, a1, 0.0), em2 = error_model(err_kind, a2, 0.0);
  // Left empty and handed over for both points, so neither evaluation is given etas from an
  // earlier fit.
  const std::vector<Vector> etas;
  const ConcFn fn = kr::pharma::model_kind_conc_fn(kind, f);
  // Both points go through one call with one seed, which is what lets them share draws. The inner
  // iteration limit is taken from a default FoceConfig, so it follows the engine's default if that
  // changes.
  auto r = unwrap(run_interruptible([&] {
    return kr::pharma::paired_importance_m2ll_generic(subjects, {theta1, om1, em1, etas}, {theta2, om2, em2, etas},
                                                      doses, std::nullopt, fn, FoceConfig{}.max_inner_iter, n_samples, seed);
  }));
  nb::dict d;
  d["first"] = r.first.value;
  d["first_error"] = r.first.mc_error;
  d["second"] = r.second.value;
  d["second_error"] = r.second.mc_error;
  // Taken from the engine and not derived from the two errors above. Independent errors of 0.3 and
  // 0.4 would combine to 0.5, but common draws make the two estimates correlated, so that formula
  // does not apply.
  d["difference_error"] = r.difference_mc_error;
  return d;
}

// The FOCE counterpart of ri_sampling_fit: the same prediction, zero doses and additive error, so
// estimates from the different methods can be compared on the same data.
nb::dict ri_fit(const Vector& t, const Vector& y, const std::vector<std::size_t>& idx, std::size_t n_subjects,
                double theta0, double omega_sd, double sigma, nb::dict cfg) {
  FoceEstimator est{config_of(cfg)};
  const OmegaMatrix om = unwrap(OmegaMatrix::from_diagonal({omega_sd}));
  const Vector doses(n_subjects, 0.0);
  const ConcFn fn = ri_conc;
  auto r = run_interruptible([&] {
    return est.fit_generic(t, y, idx, n_subjects, doses, ErrorModel::additive(sigma), {theta0}, om, 1, fn);
  });
  return foce_result_to_py(unwrap(std::move(r)));
}

nb::dict rs_fit(const Vector& t, const Vector& y, const std::vector<std::size_t>& idx, std::size_t n_subjects,
                const Vector& theta, const Matrix& omega, double sigma, nb::dict cfg) {
  FoceEstimator est{config_of(cfg)};
  // A full matrix is taken here, unlike in ri_fit, so the intercept and slope effects may be
  // correlated. It has to be 2x2, as rs_conc reads eta[0] and eta[1].
  const OmegaMatrix om = unwrap(OmegaMatrix::from_covariance(omega));
  const Vector doses(n_subjects, 0.0);
  const ConcFn fn = rs_conc;
  auto r = run_interruptible([&] {
    return est.fit_generic(t, y, idx, n_subjects, doses, ErrorModel::additive(sigma), theta, om, 2, fn);
  });
  return foce_result_to_py(unwrap(std::move(r)));
}

// Evaluates the FOCE objective once at the given theta, omega and etas; no outer fit takes place.
double ri_ofv(const Vector& t, const Vector& y, const std::vector<std::size_t>& idx, std::size_t n_subjects,
              double theta0, double omega_sd, double sigma, const Vector& etas, bool interaction) {
  const auto subjects = group(t, y, idx, n_subjects);
  const OmegaMatrix om = unwrap(OmegaMatrix::from_diagonal({omega_sd}));
  // The caller passes one number per subject, while the engine expects a vector per subject: {0.1,
  // -0.2} becomes {{0.1}, {-0.2}}.
  std::vector<Vector> e;
  for (double v : etas) e.push_back({v});
  const Vector doses(n_subjects, 0.0);
  return unwrap(kr::pharma::compute_foce_ofv_generic(subjects, {theta0}, om, 0.0, ErrorModel::additive(sigma), e, 1,
                                                     doses, ri_conc, false, interaction));
}

// Solves the inner problem for a single subject, so no subject index is needed. As the prediction
// is linear in eta, the mode has a closed form for normal residuals and a normal eta: sum(t (y -
// ln theta0)) / sigma^2 divided by (sum(t^2) / sigma^2 + 1 / omega_sd^2). With theta0, sigma and
// omega_sd all 1 and one observation t = 1, y = 1, that is 1 / 2 = 0.5.
nb::dict ri_inner(const Vector& t, const Vector& y, double theta0, double omega_sd, double sigma, double eta0) {
  SubjectObs obs;
  for (std::size_t m = 0; m < t.size(); ++m) obs.push_back({t[m], y[m]});
  const OmegaMatrix om = unwrap(OmegaMatrix::from_diagonal({omega_sd}));
  const ErrorModel em = ErrorModel::additive(sigma);
  // eta0 is only the starting point of the search. The Hessian and the objective below are taken
  // at the mode found, so this call has to come first.
  const Vector mode = unwrap(kr::pharma::inner_optimize_eta_generic(obs, {theta0}, om, 0.0, 0.0, em, {eta0}, 20,
                                                                     ri_conc, false));
  nb::dict d;
  d["mode"] = mode[0];
  // With one random effect the Hessian is 1x1, and its only element is returned as a plain number.
  d["hessian"] = kr::pharma::inner_hessian_generic(obs, {theta0}, om, em, 0.0, 0.0, mode, ri_conc, false)[0][0];
  d["objective"] = kr::pharma::inner_objective_generic(obs, {theta0}, om, em, 0.0, 0.0, mode, ri_conc, false);
  return d;
}

// The covariance step for the random-intercept prediction at given estimates. The etas come as one
// number per subject and are wrapped as in ri_ofv; the result is None when the step yields
// nothing.
nb::object ri_covariance_step(const Vector& t, const Vector& y, const std::vector<std::size_t>& idx,
                              std::size_t n_subjects, double theta0, double omega_sd, double sigma,
                              const Vector& etas) {
  const auto subjects = group(t, y, idx, n_subjects);
  const OmegaMatrix om = unwrap(OmegaMatrix::from_diagonal({omega_sd}));
  std::vector<Vector> e;
  for (double v : etas) e.push_back({v});
  const Vector doses(n_subjects, 0.0);
  auto cs = run_interruptible([&] {
    return kr::pharma::compute_covariance_step_generic(subjects, {theta0}, om, std::nullopt,
                                                      ErrorModel::additive(sigma), e, 1, doses, ri_conc);
  });
  return covariance_step_to_py(cs);
}

// Calls the estimator's own one-compartment oral method and not the model-kind dispatcher of
// fit_kind. `kind` names the error model here, not the pharmacokinetic model.
nb::dict fit_1cpt(const Vector& t, const Vector& y, const std::vector<std::size_t>& idx, std::size_t n_subjects,
                  const Vector& doses, double f, const std::string& kind, double a, double b, const Vector& theta_init,
                  const Matrix& omega, nb::dict cfg) {
  FoceEstimator est{config_of(cfg)};
  const ErrorModel em = error_model(kind, a, b);
  OmegaMatrix om = unwrap(OmegaMatrix::from_covariance(omega));
  auto r = run_interruptible([&] {
    return est.fit_1cpt_oral_correlated(t, y, idx, n_subjects, doses, f, em, theta_init, om);
  });
  return foce_result_to_py(unwrap(std::move(r)));
}

// The nested Laplace objective of the one-compartment oral fit at x, its inner searches
// warm-started from `etas`; the value, the gradient when asked, and the cache afterwards.
nb::dict nested_ofv(const Vector& t, const Vector& y, const std::vector<std::size_t>& idx, std::size_t n_subjects,
                    const Vector& doses, double f, const std::string& kind, double a, double b, const Vector& x,
                    const std::vector<Vector>& etas, unsigned max_inner_iter, bool with_gradient,
                    bool interaction) {
  const auto subjects = group(t, y, idx, n_subjects);
  // The etas given here seed the cache that is read back at the end. They are matched to the
  // subjects by position, and `kind` is again the error model's name.
  kr::pharma::FoceNestedOfv nested(subjects, doses, f, std::nullopt, max_inner_iter, error_model(kind, a, b), true,
                                   etas, interaction);
  nb::dict d;
  // The order of these steps matters: the objective is evaluated first, then the gradient if asked
  // for, and the cache is read last, so that "eta" shows the state left by the calls before it.
  d["ofv"] = unwrap(nested.laplace_ofv(x));
  // Without the flag the key is missing altogether, not None, so a test must ask for the gradient
  // before indexing it.
  if (with_gradient) d["gradient"] = unwrap(nested.gradient(x));
  d["eta"] = nb::cast(nested.cache());
  return d;
}

}  // namespace

// Registers the hooks on the given module under names that start with _test_nlme_. nb::arg names
// are tied to the C++ parameters by position, so a reordered parameter needs the same change here;
// swapping two of the same type, such as `a` and `b`, would still compile and silently exchange
// their values.
void register_nlme_test_hooks(nb::module_& m) {
  m.def("_test_nlme_predict", &predict, nb::arg("kind"), nb::arg("theta"), nb::arg("eta"), nb::arg("dose"),
        nb::arg("f"), nb::arg("times"));
  m.def("_test_nlme_fit_kind", &fit_kind, nb::arg("method"), nb::arg("kind"), nb::arg("times"), nb::arg("y"),
        nb::arg("subject_idx"), nb::arg("n_subjects"), nb::arg("doses"), nb::arg("f"), nb::arg("error_kind"),
        nb::arg("a"), nb::arg("b"), nb::arg("theta_init"), nb::arg("omega"), nb::arg("config"), nb::arg("settings"),
        nb::arg("covariates"));
  m.def("_test_nlme_ri_sampling_fit", &ri_sampling_fit, nb::arg("method"), nb::arg("times"), nb::arg("y"),
        nb::arg("subject_idx"), nb::arg("n_subjects"), nb::arg("theta0"), nb::arg("omega_sd"), nb::arg("sigma"),
        nb::arg("config"), nb::arg("settings"));
  m.def("_test_nlme_bootstrap", &bootstrap, nb::arg("kind"), nb::arg("times"), nb::arg("y"), nb::arg("subject_idx"),
        nb::arg("n_subjects"), nb::arg("doses"), nb::arg("f"), nb::arg("error_kind"), nb::arg("a"), nb::arg("b"),
        nb::arg("theta"), nb::arg("omega_sds"), nb::arg("n_bootstrap"), nb::arg("ci_method"), nb::arg("seed"),
        nb::arg("settings"), nb::arg("covariates"), nb::arg("conf_level"));
  m.def("_test_nlme_compute_ci", &compute_ci, nb::arg("values"), nb::arg("theta_hat"), nb::arg("conf_level"),
        nb::arg("method"));
  m.def("_test_nlme_apply_covariates", &apply_covariates, nb::arg("theta"), nb::arg("covariates"),
        nb::arg("subject"));
  // Bound straight to the engine function with no wrapper, so its argument and result rely on
  // nanobind's own conversions.
  m.def("_test_nlme_geweke", &kr::pharma::geweke_score, nb::arg("x"));
  m.def("_test_nlme_its_settings", &its_settings, nb::arg("its"));
  m.def("_test_nlme_covariance_step_kind", &covariance_step_kind, nb::arg("kind"), nb::arg("times"), nb::arg("y"),
        nb::arg("subject_idx"), nb::arg("n_subjects"), nb::arg("doses"), nb::arg("f"), nb::arg("error_kind"),
        nb::arg("a"), nb::arg("b"), nb::arg("theta"), nb::arg("omega"), nb::arg("etas"));
  m.def("_test_nlme_paired_m2ll_kind", &paired_m2ll_kind, nb::arg("kind"), nb::arg("times"), nb::arg("y"),
        nb::arg("subject_idx"), nb::arg("n_subjects"), nb::arg("doses"), nb::arg("f"), nb::arg("error_kind"),
        nb::arg("sigma1"), nb::arg("sigma2"), nb::arg("theta1"), nb::arg("omega1"), nb::arg("theta2"),
        nb::arg("omega2"), nb::arg("n_samples"), nb::arg("seed"));
  m.def("_test_nlme_ri_fit", &ri_fit, nb::arg("times"), nb::arg("y"), nb::arg("subject_idx"), nb::arg("n_subjects"),
        nb::arg("theta0"), nb::arg("omega_sd"), nb::arg("sigma"), nb::arg("config"));
  m.def("_test_nlme_rs_fit", &rs_fit, nb::arg("times"), nb::arg("y"), nb::arg("subject_idx"), nb::arg("n_subjects"),
        nb::arg("theta"), nb::arg("omega"), nb::arg("sigma"), nb::arg("config"));
  m.def("_test_nlme_ri_ofv", &ri_ofv, nb::arg("times"), nb::arg("y"), nb::arg("subject_idx"), nb::arg("n_subjects"),
        nb::arg("theta0"), nb::arg("omega_sd"), nb::arg("sigma"), nb::arg("etas"), nb::arg("interaction"));
  m.def("_test_nlme_ri_inner", &ri_inner, nb::arg("times"), nb::arg("y"), nb::arg("theta0"), nb::arg("omega_sd"),
        nb::arg("sigma"), nb::arg("eta0"));
  m.def("_test_nlme_ri_covariance_step", &ri_covariance_step, nb::arg("times"), nb::arg("y"), nb::arg("subject_idx"),
        nb::arg("n_subjects"), nb::arg("theta0"), nb::arg("omega_sd"), nb::arg("sigma"), nb::arg("etas"));
  m.def("_test_nlme_fit_1cpt", &fit_1cpt, nb::arg("times"), nb::arg("y"), nb::arg("subject_idx"),
        nb::arg("n_subjects"), nb::arg("doses"), nb::arg("f"), nb::arg("kind"), nb::arg("a"), nb::arg("b"),
        nb::arg("theta_init"), nb::arg("omega"), nb::arg("config"));
  // `interaction` is the only argument with a default among these hooks; in _test_nlme_ri_ofv it
  // has to be passed.
  m.def("_test_nlme_nested_ofv", &nested_ofv, nb::arg("times"), nb::arg("y"), nb::arg("subject_idx"),
        nb::arg("n_subjects"), nb::arg("doses"), nb::arg("f"), nb::arg("kind"), nb::arg("a"), nb::arg("b"),
        nb::arg("x"), nb::arg("etas"), nb::arg("max_inner_iter"), nb::arg("with_gradient"),
        nb::arg("interaction") = true);
}

}  // namespace kr::py

#endif  // KR_PY_TEST_HOOKS
