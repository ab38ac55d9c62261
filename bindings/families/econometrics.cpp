// Econometric functions from Python: iv_2sls, ols_fit, aipw_ate, rosenbaum_bounds, did,
// panel_fe and event_study. Each converts its arguments in signature order, refuses NaN and
// infinite data (naming the argument and the row), runs one core estimator and returns a new
// dict (a list for ols_fit). ols_fit, did, aipw_ate, the fits that absorb fixed effects
// (panel_fe, event_study) and iv_2sls run without the interpreter lock and stop on Ctrl-C. Matrices cross as one flat row-major list
// with their column count, except ols_fit's design (a float64 array, or rows). Cluster-robust standard errors of fewer
// than two clusters are not defined: they come back NaN with a RuntimeWarning.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "convert.hpp"
#include "econometrics/aipw.hpp"
#include "econometrics/did.hpp"
#include "econometrics/iv.hpp"
#include "econometrics/panel.hpp"
#include "errors.hpp"
#include "models/design_arg.hpp"
#include "interrupt.hpp"
#include "platform/number_text.hpp"
#include "models/regression/linear.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace ec = kr::econometrics;

// Wraps econometric estimators for Python: a wrapper copies its arguments into C++ vectors, checks
// the floating-point data, runs the estimator inside run_interruptible and copies the result
// struct into Python objects. Conversions, warnings and dict building touch Python objects, so
// they stay outside the lambda given to run_interruptible. Failures of the core become exceptions
// through unwrap_or_raise, before a warning is given or a dict is built. ols_fit departs from this
// path: it reads its design through DesignArg and tests the fitted coefficients instead of the
// inputs. register_econometrics binds the wrappers with their defaults and signatures.
std::optional<std::vector<std::uint64_t>> opt_ids(nb::handle obj, const char* arg) {
  if (obj.is_none()) return std::nullopt;
  return arg_u64_seq(obj, arg);
}

// ValueError "{name} must be finite: row {r} is {value}" (", column {c}" after the row for a
// matrix of `cols` columns) at the first NaN or infinite value.
void require_finite(const std::vector<double>& v, const char* name, std::uint64_t cols = 0) {
  // The scan follows storage order and reports one entry only, the first bad one. With cols = 3,
  // index 7 is reported as row 2, column 1 (7 / 3 and 7 % 3).
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::isfinite(v[i])) continue;
    // The division sits behind cols > 1, so a column count of 0 passed by the caller cannot divide
    // by zero; 0 and 1 both give the plain row form.
    const std::string where = cols > 1 ? "row " + std::to_string(i / cols) + ", column " + std::to_string(i % cols)
                                       : "row " + std::to_string(i);
    raise_value_error(std::string(name) + " must be finite: " + where + " is " + kr::platform::plain_float(v[i]));
  }
}

// The cluster-robust errors of one cluster (or none) are NaN; say why.
void warn_if_fewer_than_two_clusters(const std::vector<std::uint64_t>& ids) {
  // Looks for the first pair of unequal neighbours. If no neighbours differ, all ids are equal, so
  // unsorted ids need no sorting or counting: {5, 5, 7} returns here, while {5, 5}, {5} and an
  // empty list go on to the warning.
  if (std::adjacent_find(ids.begin(), ids.end(), std::not_equal_to<>()) != ids.end()) return;
  // A nonzero return means the warning became an exception, as under Python's "error" warning
  // filter. The Python error is already set then, and python_error carries it out; the caller gets
  // no result dict in that case.
  if (PyErr_WarnEx(PyExc_RuntimeWarning,
                   "cluster-robust standard errors need at least 2 clusters; se_cluster is NaN", 1) != 0) {
    throw nb::python_error();
  }
}

// None and an empty sequence give the same empty vector here, whereas opt_ids keeps them apart (no
// value against an empty list of ids).
std::vector<std::string> opt_names(nb::handle obj, const char* arg) {
  if (obj.is_none()) return {};
  return arg_str_seq(obj, arg);
}

nb::object iv_2sls_py(nb::handle y, nb::handle x_exog, nb::handle k_exog, nb::handle x_endog, nb::handle k_endog,
                      nb::handle z, nb::handle m, nb::handle exog_names, nb::handle endog_names,
                      nb::handle cluster_ids) {
  // All ten arguments are converted before any data check, so a wrong type in cluster_ids is
  // reported ahead of a NaN in y.
  auto ys = arg_f64_seq(y, "y");
  auto xe = arg_f64_seq(x_exog, "x_exog");
  const std::uint64_t ke = arg_u64(k_exog, "k_exog");
  auto xn = arg_f64_seq(x_endog, "x_endog");
  const std::uint64_t kn = arg_u64(k_endog, "k_endog");
  auto zs = arg_f64_seq(z, "z");
  const std::uint64_t ms = arg_u64(m, "m");
  auto en = opt_names(exog_names, "exog_names");
  auto nn = opt_names(endog_names, "endog_names");
  auto ids = opt_ids(cluster_ids, "cluster_ids");
  require_finite(ys, "y");
  // The column count lets the message name the column within the flat matrix; y has no columns and
  // is reported by row alone.
  require_finite(xe, "x_exog", ke);
  require_finite(xn, "x_endog", kn);
  require_finite(zs, "z", ms);
  // The matrices and their counts share types (xe, xn and zs; ke, kn and ms), so the compiler
  // would not notice a swapped pair in this call.
  auto r = unwrap_or_raise(run_interruptible([&] { return ec::iv_2sls(ys, xe, ke, xn, kn, zs, ms, en, nn, ids); }),
                           "iv_2sls failed: ");
  // Without cluster ids there are no cluster-robust errors to warn about.
  if (ids) warn_if_fewer_than_two_clusters(*ids);
  nb::list first_stage;
  for (const ec::FirstStageDiagnostics& fs : r.first_stage) {
    // A new dict for every regression: append stores a reference, so one dict reused across the
    // loop would leave the list holding the same last entry several times.
    nb::dict d;
    d["f_stat"] = fs.f_stat;
    d["r_squared"] = fs.r_squared;
    d["partial_r_squared"] = fs.partial_r_squared;
    d["passes_stock_yogo_10"] = fs.passes_stock_yogo_10;
    first_stage.append(d);
  }
  nb::dict out;
  out["coefficients"] = nb::cast(r.coefficients);
  out["names"] = nb::cast(r.names);
  out["se"] = nb::cast(r.se);
  // The key is present either way; its value is None when the core gives no clustered errors, so
  // Python callers can look it up without testing for it first.
  out["se_cluster"] = r.se_cluster ? nb::cast(*r.se_cluster) : nb::none();
  out["n_obs"] = r.n_obs;
  out["n_instruments"] = r.n_instruments;
  out["first_stage"] = first_stage;
  return out;
}

// Does not call require_finite. The result is tested after the fit instead, which catches
// coefficients that became NaN or infinite whatever the cause.
nb::object ols_fit_py(nb::handle x, nb::handle y, nb::handle include_intercept) {
  // A float64 array is read in place (copied once inside the fit) rather than row by row.
  DesignArg design(x, "x");
  auto ys = arg_f64_seq(y, "y");
  const bool intercept = arg_bool(include_intercept, "include_intercept");
  // ys is moved into the fit and must not be read after this call; design is captured by reference
  // and has to live until the run returns.
  auto r = run_interruptible(
      [&] { return kr::models::regression::ols_fit(design.copied_input(), std::move(ys), intercept); });
  // The result may be dereferenced only past this line, as the finite test and the cast below do.
  if (!r) raise_value_error(r.error().display());
  // Data whose products overflow solve to NaN: refused rather than returned.
  if (!std::ranges::all_of(*r, [](double b) { return std::isfinite(b); }))
    raise_value_error("Computation error: OLS products leave the doubles (data too large in size); rescale the data");
  return nb::cast(*r);
}

nb::object aipw_ate_py(nb::handle y, nb::handle treat, nb::handle propensity, nb::handle mu1, nb::handle mu0,
                       nb::handle trim) {
  auto ys = arg_f64_seq(y, "y");
  // treat is read as small integers, which cannot be NaN or infinite, so it has no require_finite
  // call below.
  auto ts = arg_u8_seq(treat, "treat", /*raw_bytes=*/true);
  auto ps = arg_f64_seq(propensity, "propensity");
  auto m1 = arg_f64_seq(mu1, "mu1");
  auto m0 = arg_f64_seq(mu0, "mu0");
  const double tr = arg_f64(trim, "trim");
  require_finite(ys, "y");
  require_finite(ps, "propensity");
  require_finite(m1, "mu1");
  require_finite(m0, "mu0");
  auto r = unwrap_or_raise(run_interruptible([&] { return ec::aipw_ate(ys, ts, ps, m1, m0, tr); }), "aipw_ate failed: ");
  nb::dict out;
  out["ate"] = r.ate;
  out["se"] = r.se;
  out["ci_lower"] = r.ci_lower;
  out["ci_upper"] = r.ci_upper;
  out["n_treated"] = r.n_treated;
  out["n_control"] = r.n_control;
  out["mean_propensity"] = r.mean_propensity;
  return out;
}

nb::object rosenbaum_bounds_py(nb::handle y_treated, nb::handle y_control, nb::handle gammas) {
  auto yt = arg_f64_seq(y_treated, "y_treated");
  auto yc = arg_f64_seq(y_control, "y_control");
  auto gs = arg_f64_seq(gammas, "gammas");
  require_finite(yt, "y_treated");
  require_finite(yc, "y_control");
  auto r = unwrap_or_raise(run_interruptible([&] { return ec::rosenbaum_bounds(yt, yc, gs); }),
                           "rosenbaum_bounds failed: ");
  nb::dict out;
  out["gammas"] = nb::cast(r.gammas);
  out["p_upper"] = nb::cast(r.p_upper);
  out["p_lower"] = nb::cast(r.p_lower);
  // None stands for a result in which the core found no critical gamma to report.
  out["gamma_critical"] = r.gamma_critical ? nb::cast(*r.gamma_critical) : nb::none();
  return out;
}

nb::object did_py(nb::handle y, nb::handle treat, nb::handle post, nb::handle cluster_ids) {
  auto ys = arg_f64_seq(y, "y");
  auto ts = arg_u8_seq(treat, "treat", /*raw_bytes=*/true);
  auto ps = arg_u8_seq(post, "post", /*raw_bytes=*/true);
  // Cluster ids are required here, so they are read directly and not through opt_ids; passing None
  // is not a way to leave them out.
  auto ids = arg_u64_seq(cluster_ids, "cluster_ids");
  require_finite(ys, "y");
  auto r = unwrap_or_raise(run_interruptible([&] { return ec::did_canonical(ys, ts, ps, ids); }), "did failed: ");
  // Comes after the unwrap, so a failed fit raises its own error without a cluster warning in
  // front of it.
  warn_if_fewer_than_two_clusters(ids);
  nb::dict out;
  out["att"] = r.att;
  out["se"] = r.se;
  out["se_cluster"] = r.se_cluster;
  out["t_stat"] = r.t_stat;
  out["mean_treated_post"] = r.mean_treated_post;
  out["mean_treated_pre"] = r.mean_treated_pre;
  out["mean_control_post"] = r.mean_control_post;
  out["mean_control_pre"] = r.mean_control_pre;
  out["n_obs"] = r.n_obs;
  return out;
}

nb::object panel_fe_py(nb::handle y, nb::handle x, nb::handle entity_ids, nb::handle p, nb::handle time_ids,
                       nb::handle cluster_ids) {
  auto ys = arg_f64_seq(y, "y");
  auto xs = arg_f64_seq(x, "x");
  auto ents = arg_u64_seq(entity_ids, "entity_ids");
  // The number of columns in the flat x: entry i belongs to row i / p and column i % p, the split
  // require_finite uses for its message.
  const std::uint64_t ps = arg_u64(p, "p");
  auto times = opt_ids(time_ids, "time_ids");
  auto clusters = opt_ids(cluster_ids, "cluster_ids");
  require_finite(ys, "y");
  require_finite(xs, "x", ps);
  // The core takes ids first and x before y, unlike the Python signature. xs and ys have the same
  // type, so exchanging them would still compile.
  auto r = unwrap_or_raise(run_interruptible([&] { return ec::panel_fe_fit(ents, times, xs, ys, ps, clusters); }),
                           "panel_fe failed: ");
  // Without cluster_ids the entity ids are counted as the clusters. A panel with entity_ids [4, 4,
  // 4] therefore warns, but not if cluster_ids is [1, 2, 1].
  warn_if_fewer_than_two_clusters(clusters ? *clusters : ents);
  nb::dict out;
  out["coefficients"] = nb::cast(r.coefficients);
  out["se_ols"] = nb::cast(r.se_ols);
  out["se_cluster"] = nb::cast(r.se_cluster);
  out["r_squared_within"] = r.r_squared_within;
  out["n_obs"] = r.n_obs;
  out["n_entities"] = r.n_entities;
  out["n_time_periods"] = r.n_time_periods;
  out["n_regressors"] = r.n_regressors;
  out["df_absorbed"] = r.df_absorbed;
  out["rss"] = r.rss;
  out["absorption"] = r.absorption;
  return out;
}

nb::object event_study_py(nb::handle y, nb::handle entity_ids, nb::handle time_ids, nb::handle relative_time,
                          nb::handle min_lag, nb::handle max_lag, nb::handle reference_period,
                          nb::handle cluster_ids) {
  auto ys = arg_f64_seq(y, "y");
  auto ents = arg_u64_seq(entity_ids, "entity_ids");
  auto times = arg_u64_seq(time_ids, "time_ids");
  // Signed, unlike the entity and time ids, because periods before the event have negative
  // relative times; the lag bounds and the reference period are signed for the same reason.
  auto rel = arg_i64_seq(relative_time, "relative_time");
  const std::int64_t lo = arg_i64(min_lag, "min_lag");
  const std::int64_t hi = arg_i64(max_lag, "max_lag");
  const std::int64_t ref = arg_i64(reference_period, "reference_period");
  auto clusters = arg_u64_seq(cluster_ids, "cluster_ids");
  require_finite(ys, "y");
  auto r = unwrap_or_raise(
      run_interruptible([&] { return ec::event_study(ys, ents, times, rel, lo, hi, ref, clusters); }),
      "event_study failed: ");
  warn_if_fewer_than_two_clusters(clusters);
  nb::dict out;
  out["relative_times"] = nb::cast(r.relative_times);
  out["coefficients"] = nb::cast(r.coefficients);
  out["se_cluster"] = nb::cast(r.se_cluster);
  out["ci_lower"] = nb::cast(r.ci_lower);
  out["ci_upper"] = nb::cast(r.ci_upper);
  out["n_obs"] = r.n_obs;
  out["reference_period"] = r.reference_period;
  out["absorption"] = r.absorption;
  return out;
}

}  // namespace

void register_econometrics(nb::module_& m) {
  // Names are attached to the wrapper's parameters by position, so this list must keep the order
  // of iv_2sls_py. The signature is separate literal text: a changed name or default has to be
  // edited in both places.
  m.def("iv_2sls", &iv_2sls_py, param("y"), param("x_exog"), param("k_exog"), param("x_endog"), param("k_endog"),
        param("z"), param("m"), nb::kw_only(), param("exog_names") = nb::none(), param("endog_names") = nb::none(),
        param("cluster_ids") = nb::none(),
        nb::sig("def iv_2sls(y, x_exog, k_exog, x_endog, k_endog, z, m, *, exog_names=None, endog_names=None, "
                "cluster_ids=None)"));
  m.def("ols_fit", &ols_fit_py, param("x"), param("y"), nb::kw_only(), param("include_intercept") = true,
        nb::sig("def ols_fit(x, y, *, include_intercept=True)"),
        "Closed-form OLS fit for linear regression fixtures and baselines.");
  // The 0.01 in param is the value used when trim is left out; the one in nb::sig is only what
  // help shows.
  m.def("aipw_ate", &aipw_ate_py, param("y"), param("treat"), param("propensity"), param("mu1"), param("mu0"),
        nb::kw_only(), param("trim") = 0.01, nb::sig("def aipw_ate(y, treat, propensity, mu1, mu0, *, trim=0.01)"));
  m.def("rosenbaum_bounds", &rosenbaum_bounds_py, param("y_treated"), param("y_control"), param("gammas"),
        nb::sig("def rosenbaum_bounds(y_treated, y_control, gammas)"));
  m.def("did", &did_py, param("y"), param("treat"), param("post"), param("cluster_ids"),
        nb::sig("def did(y, treat, post, cluster_ids)"));
  // Arguments after kw_only must be named by the caller, so time_ids and cluster_ids, both
  // optional id lists, cannot be mixed up by position.
  m.def("panel_fe", &panel_fe_py, param("y"), param("x"), param("entity_ids"), param("p"), nb::kw_only(),
        param("time_ids") = nb::none(), param("cluster_ids") = nb::none(),
        nb::sig("def panel_fe(y, x, entity_ids, p, *, time_ids=None, cluster_ids=None)"));
  m.def("event_study", &event_study_py, param("y"), param("entity_ids"), param("time_ids"), param("relative_time"),
        param("min_lag"), param("max_lag"), param("reference_period"), param("cluster_ids"),
        nb::sig("def event_study(y, entity_ids, time_ids, relative_time, min_lag, max_lag, reference_period, "
                "cluster_ids)"));
}

}  // namespace kr::py
