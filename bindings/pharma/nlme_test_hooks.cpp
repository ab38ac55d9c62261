// Private functions through which the Python tests reach the FOCE engine (the generic fit
// with a random-intercept prediction, the one-compartment oral fit, the objective, the inner
// problem and the covariance step) until the population API lands. Test builds only.
#ifdef KR_PY_TEST_HOOKS

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "interrupt.hpp"
#include "pharma/nlme/foce.hpp"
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
  return std::log(theta[0]) + t * eta[0];
}

// Random intercept and slope, linear in eta: (ln theta_0 + eta_0) + t (ln theta_1 + eta_1).
double rs_conc(std::span<const double> theta, std::span<const double> eta, double, double t) {
  return std::log(theta[0]) + eta[0] + t * (std::log(theta[1]) + eta[1]);
}

template <class T>
T unwrap(kr::Result<T> r) {
  if (!r) throw nb::value_error(r.error().display().c_str());
  return std::move(*r);
}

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

nb::object cov_to_py(const std::optional<CovarianceStepResult>& cs) {
  if (!cs) return nb::none();
  nb::dict d;
  d["parameter_names"] = nb::cast(cs->parameter_names);
  d["r_matrix"] = nb::cast(cs->r_matrix);
  d["s_matrix"] = nb::cast(cs->s_matrix);
  d["covariance"] = nb::cast(cs->covariance);
  d["robust_covariance"] = nb::cast(cs->robust_covariance);
  d["se"] = nb::cast(cs->se);
  d["rse_pct"] = nb::cast(cs->rse_pct);
  d["r_eigenvalues"] = nb::cast(cs->r_eigenvalues);
  d["r_condition_number"] = cs->r_condition_number;
  return d;
}

nb::dict result_to_py(const FoceResult& r) {
  nb::dict d;
  d["theta"] = nb::cast(r.theta);
  d["omega"] = nb::cast(r.omega);
  d["omega_matrix"] = nb::cast(r.omega_matrix.to_matrix());
  d["correlation"] = nb::cast(r.correlation);
  d["eta"] = nb::cast(r.eta);
  d["ofv"] = r.ofv;
  d["converged"] = r.converged;
  d["n_iter"] = r.n_iter;
  d["sigma"] = r.sigma;
  d["sigma_init"] = r.sigma_init;
  d["covariance_step"] = cov_to_py(r.covariance_step);
  return d;
}

std::vector<SubjectObs> group(const Vector& t, const Vector& y, const std::vector<std::size_t>& idx, std::size_t n) {
  std::vector<SubjectObs> s(n);
  for (std::size_t m = 0; m < t.size(); ++m) {
    if (idx[m] >= n) throw nb::value_error("subject index out of range");
    s[idx[m]].push_back({t[m], y[m]});
  }
  return s;
}

nb::dict ri_fit(const Vector& t, const Vector& y, const std::vector<std::size_t>& idx, std::size_t n_subjects,
                double theta0, double omega_sd, double sigma, nb::dict cfg) {
  FoceEstimator est{config_of(cfg)};
  const OmegaMatrix om = unwrap(OmegaMatrix::from_diagonal({omega_sd}));
  const Vector doses(n_subjects, 0.0);
  const ConcFn fn = ri_conc;
  auto r = run_interruptible([&] {
    return est.fit_generic(t, y, idx, n_subjects, doses, ErrorModel::additive(sigma), {theta0}, om, 1, fn);
  });
  return result_to_py(unwrap(std::move(r)));
}

nb::dict rs_fit(const Vector& t, const Vector& y, const std::vector<std::size_t>& idx, std::size_t n_subjects,
                const Vector& theta, const Matrix& omega, double sigma, nb::dict cfg) {
  FoceEstimator est{config_of(cfg)};
  const OmegaMatrix om = unwrap(OmegaMatrix::from_covariance(omega));
  const Vector doses(n_subjects, 0.0);
  const ConcFn fn = rs_conc;
  auto r = run_interruptible([&] {
    return est.fit_generic(t, y, idx, n_subjects, doses, ErrorModel::additive(sigma), theta, om, 2, fn);
  });
  return result_to_py(unwrap(std::move(r)));
}

double ri_ofv(const Vector& t, const Vector& y, const std::vector<std::size_t>& idx, std::size_t n_subjects,
              double theta0, double omega_sd, double sigma, const Vector& etas, bool interaction) {
  const auto subjects = group(t, y, idx, n_subjects);
  const OmegaMatrix om = unwrap(OmegaMatrix::from_diagonal({omega_sd}));
  std::vector<Vector> e;
  for (double v : etas) e.push_back({v});
  const Vector doses(n_subjects, 0.0);
  return unwrap(kr::pharma::compute_foce_ofv_generic(subjects, {theta0}, om, 0.0, ErrorModel::additive(sigma), e, 1,
                                                     doses, ri_conc, false, interaction));
}

nb::dict ri_inner(const Vector& t, const Vector& y, double theta0, double omega_sd, double sigma, double eta0) {
  SubjectObs obs;
  for (std::size_t m = 0; m < t.size(); ++m) obs.push_back({t[m], y[m]});
  const OmegaMatrix om = unwrap(OmegaMatrix::from_diagonal({omega_sd}));
  const ErrorModel em = ErrorModel::additive(sigma);
  const Vector mode = unwrap(kr::pharma::inner_optimize_eta_generic(obs, {theta0}, om, 0.0, 0.0, em, {eta0}, 20,
                                                                     ri_conc, false));
  nb::dict d;
  d["mode"] = mode[0];
  d["hessian"] = kr::pharma::inner_hessian_generic(obs, {theta0}, om, em, 0.0, 0.0, mode, ri_conc, false)[0][0];
  d["objective"] = kr::pharma::inner_objective_generic(obs, {theta0}, om, em, 0.0, 0.0, mode, ri_conc, false);
  return d;
}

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
  return cov_to_py(cs);
}

nb::dict fit_1cpt(const Vector& t, const Vector& y, const std::vector<std::size_t>& idx, std::size_t n_subjects,
                  const Vector& doses, double f, const std::string& kind, double a, double b, const Vector& theta_init,
                  const Matrix& omega, nb::dict cfg) {
  FoceEstimator est{config_of(cfg)};
  const ErrorModel em = error_model(kind, a, b);
  OmegaMatrix om = unwrap(OmegaMatrix::from_covariance(omega));
  auto r = run_interruptible([&] {
    return est.fit_1cpt_oral_correlated(t, y, idx, n_subjects, doses, f, em, theta_init, om);
  });
  return result_to_py(unwrap(std::move(r)));
}

// The nested Laplace objective of the one-compartment oral fit at x, its inner searches
// warm-started from `etas`; the value, the gradient when asked, and the cache afterwards.
nb::dict nested_ofv(const Vector& t, const Vector& y, const std::vector<std::size_t>& idx, std::size_t n_subjects,
                    const Vector& doses, double f, const std::string& kind, double a, double b, const Vector& x,
                    const std::vector<Vector>& etas, unsigned max_inner_iter, bool with_gradient,
                    bool interaction) {
  const auto subjects = group(t, y, idx, n_subjects);
  kr::pharma::FoceNestedOfv nested(subjects, doses, f, std::nullopt, max_inner_iter, error_model(kind, a, b), true,
                                   etas, interaction);
  nb::dict d;
  d["ofv"] = unwrap(nested.laplace_ofv(x));
  if (with_gradient) d["gradient"] = unwrap(nested.gradient(x));
  d["eta"] = nb::cast(nested.cache());
  return d;
}

}  // namespace

void register_nlme_test_hooks(nb::module_& m) {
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
  m.def("_test_nlme_nested_ofv", &nested_ofv, nb::arg("times"), nb::arg("y"), nb::arg("subject_idx"),
        nb::arg("n_subjects"), nb::arg("doses"), nb::arg("f"), nb::arg("kind"), nb::arg("a"), nb::arg("b"),
        nb::arg("x"), nb::arg("etas"), nb::arg("max_inner_iter"), nb::arg("with_gradient"),
        nb::arg("interaction") = true);
}

}  // namespace kr::py

#endif  // KR_PY_TEST_HOOKS
