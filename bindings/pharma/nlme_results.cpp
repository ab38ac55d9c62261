/*
 * Copies the results of a population fit into Python dicts. foce_result_to_py warns first, then
 * fills its dict and gets the last entry from covariance_step_to_py; in both, a missing optional
 * result becomes None.
 */
#include "pharma/nlme_results.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace nb = nanobind;

namespace kr::py {

nb::object covariance_step_to_py(const std::optional<kr::pharma::CovarianceStepResult>& cs) {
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

nb::dict foce_result_to_py(const kr::pharma::FoceResult& r) {
  // A fit that knows why it is not converged says so where the caller sees it.
  if (!r.message.empty()) {
    const std::string text = "the fit is not converged: " + r.message;
    // When a Python warnings filter turns this warning into an error, PyErr_WarnEx returns
    // non-zero with the exception set. It has to be thrown on, and the caller then gets no dict.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw nb::python_error();
  }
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
  // The key is present in either case, so Python code can index it without testing for it first.
  d["sigma_prop"] = r.sigma_prop ? nb::cast(*r.sigma_prop) : nb::none();
  d["covariance_step"] = covariance_step_to_py(r.covariance_step);
  return d;
}

}  // namespace kr::py
