// Profile likelihood from Python: the POI scan of a binned model (profile_scan) and the
// profile-likelihood interval of any parameter (profile_ci_py). Both keep the interpreter
// lock for the whole call.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "borrow.hpp"
#include "compute/eval_mode.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "fit_results.hpp"
#include "histfactory_model.hpp"
#include "inference/mle/estimator.hpp"
#include "inference/mle/histfactory_fits.hpp"
#include "sampling/posterior/posterior_model.hpp"
#include "inference/profile_likelihood/profile_ci.hpp"
#include "model_union.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"
#include "inference/profile_likelihood/scan.hpp"
#include "inference/hypotest/unbinned_tests.hpp"
#include "registry.hpp"
#include "viz/profile.hpp"
#include "unbinned_model.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

using kr::inference::mle::MaximumLikelihoodEstimator;
using kr::sampling::posterior::PosteriorModel;
using kr::inference::profile_likelihood::ProfileCiResult;
using kr::inference::profile_likelihood::ProfileLikelihoodScan;
using kr::inference::profile_likelihood::ProfilePoint;

// Each append makes a Python float of its own, so the list keeps nothing of the vector, which may
// die right after the call. An empty vector gives an empty list.
nb::list f64_list(const std::vector<double>& values) {
  nb::list out;
  for (const double v : values) out.append(v);
  return out;
}

// The five fields every point carries, from a scan point or a curve point.
template <class Point>
nb::dict point_base(const Point& p) {
  nb::dict d;
  d["mu"] = p.mu;
  d["q_mu"] = p.q_mu;
  d["nll_mu"] = p.nll_mu;
  d["converged"] = p.converged;
  d["n_iter"] = p.n_iter;
  return d;
}

// Takes the scan by value because the curve branch hands it on whole. With `curve` set, the points
// carry only their base entries and `diag` is not read, so asking for both the curve and the
// parameters gives the curve record.
nb::dict scan_to_py(ProfileLikelihoodScan scan, bool curve) {
  nb::dict out;
  // These three entries are copied out first because the curve branch moves the scan away, after
  // which its fields must not be read.
  out["poi_index"] = scan.poi_index;
  out["mu_hat"] = scan.mu_hat;
  out["nll_hat"] = scan.nll_hat;
  nb::list points;
  if (curve) {
    const auto c = kr::viz::profile::ProfileCurveArtifact::from_scan(std::move(scan));
    out["mu_values"] = f64_list(c.mu_values);
    out["q_mu_values"] = f64_list(c.q_mu_values);
    out["twice_delta_nll"] = f64_list(c.twice_delta_nll);
    for (const auto& p : c.points) points.append(point_base(p));
    out["points"] = points;
    // The return has to come here, since the loop below reads the points of a scan that this
    // branch has already given up.
    return out;
  }
  for (const ProfilePoint& p : scan.points) {
    nb::dict d = point_base(p);
    // A point without diagnostics keeps just the base entries, so the reader of the dict has to
    // test for the "params" key and not expect it.
    if (p.diag) {
      d["params"] = f64_list(p.diag->params);
      // Pointer and length are passed together, so the text needs no terminator and is not cut at
      // an embedded NUL.
      d["message"] = nb::str(p.diag->message.data(), p.diag->message.size());
      d["n_fev"] = p.diag->n_fev;
      d["n_gev"] = p.diag->n_gev;
      d["initial_cost"] = p.diag->initial_cost;
      if (p.diag->grad_l2) {
        d["grad_l2"] = *p.diag->grad_l2;
      } else {
        // The key is present on every point that has diagnostics; None stands for a gradient norm
        // that was not given, which keeps it apart from a norm of 0.0.
        d["grad_l2"] = nb::none();
      }
    }
    points.append(d);
  }
  out["points"] = points;
  return out;
}

// Bytes of a scan point: its record and its Python dict of five entries (three floats and
// an int).
constexpr std::uint64_t kScanPointBytes = 360;

// The unbinned road: the scan loop over minimum-only fits; always the plain record.
nb::object unbinned_scan(const PyUnbinnedModel& ub, const std::vector<double>& mu_values,
                         const std::optional<std::vector<double>>& data, const std::string& device) {
  // The scan below works on `ub.model` itself and not on a copy, so this borrow must live until
  // the work has returned.
  const SharedBorrow borrow(ub.borrow);
  if (data) raise_value_error("data override is not supported for UnbinnedModel (data is in the model spec)");
  if (device != "cpu") raise_value_error("UnbinnedModel profile scan only supports device='cpu'.");
  // Room is asked for before the first fit starts. At 360 bytes a point, 1,000,000 values of mu
  // count as 360 MB.
  check_result_fits(mu_values.size(), kScanPointBytes, "mu_values", "Profile scan failed: ");
  // These limits are fixed here and cannot be set from Python. They differ from those of the
  // binned scan below: 1000 iterations against 20000, and `m` 0 against 20.
  MaximumLikelihoodEstimator mle;
  mle.max_iter = 1000;
  mle.tol = 1e-6;
  mle.m = 0;
  mle.smooth_bounds = false;
  // The work hands back its error as a value and the raise waits for the next line, because a
  // Python exception may only be set with the interpreter lock held.
  auto scan = run_interruptible([&] { return kr::inference::hypotest::unbinned_profile_scan(ub.model, mle, mu_values); });
  if (!scan) raise_core_error("Profile scan failed: ", scan.error());
  nb::dict out;
  out["input_schema_version"] = ub.schema_version;
  out["poi_index"] = scan->poi_index;
  out["mu_hat"] = scan->mu_hat;
  out["nll_hat"] = scan->nll_hat;
  nb::list points;
  for (const ProfilePoint& p : scan->points) points.append(point_base(p));
  out["points"] = points;
  return out;
}

// Converts every argument first, then picks the road by model type. A malformed `mu_values` is
// therefore reported ahead of a wrong model, and both flags are checked even for an unbinned
// model, whose road does not receive them.
nb::object profile_scan_impl(nb::handle model_obj, nb::handle mu_obj, nb::handle data_obj, nb::handle device_obj,
                             nb::handle params_obj, nb::handle curve_obj) {
  const std::vector<double> mu_values = arg_f64_seq(mu_obj, "mu_values");
  std::optional<std::vector<double>> data;
  if (!data_obj.is_none()) data = arg_f64_seq(data_obj, "data");
  const std::string device = arg_str(device_obj, "device");
  const bool return_params = arg_bool(params_obj, "return_params");
  const bool return_curve = arg_bool(curve_obj, "return_curve");
  PyHistFactoryModel* hf = as_histfactory_model(model_obj);
  if (hf == nullptr) {
    if (auto* ub = as_unbinned_model(model_obj)) return unbinned_scan(*ub, mu_values, data, device);
    raise_type_error("Expected HistFactoryModel or UnbinnedModel");
  }
  // Taken before the parameter count is read for the estimate below. With 100 parameters and both
  // flags set, a point counts as 360 + 500 + 40 * 100 + 3 * 32 = 4956 bytes; with neither flag it
  // counts as 360.
  const SharedBorrow borrow(hf->borrow);
  // With the parameters, a list of floats per point and six more entries; with the curve,
  // its three lists of floats.
  check_result_fits(mu_values.size(),
                    kScanPointBytes + (return_params ? 500 + 40 * hf->model.parameters.size() : 0) +
                        (return_curve ? 3 * 32 : 0),
                    "mu_values", "Profile scan failed: ");
  MaximumLikelihoodEstimator mle;
  mle.max_iter = 20000;
  mle.tol = 1e-6;
  mle.m = 20;
  mle.smooth_bounds = false;
  // The scan runs on this private copy. Overriding the data thus leaves the caller's model with
  // its own observations, and later calls without `data` still see them.
  std::optional<kr::models::histfactory::HistFactoryModel> copy;
  if (data) {
    auto c = hf->model.with_observed_main(*data);
    if (!c) raise_core_error("Failed to set observed data: ", c.error());
    copy.emplace(std::move(*c));
  } else {
    copy.emplace(hf->model);
  }
  // Both raises end the call, so nothing below runs for "cuda". The `return_params` message comes
  // first because that request is refused whatever the build.
  if (device == "cuda") {
    if (return_params) raise_value_error("return_params is not supported for device='cuda' yet (cpu-only debug surface)");
    raise_value_error("Device 'cuda' not available. Build the module with CUDA support to use it.");
  }
  // Read once before the work starts, so the whole scan is given the same mode even if the setting
  // changes while it runs.
  const bool parity = kr::compute::is_parity_mode();
  auto scan = run_interruptible([&] {
    return kr::inference::profile_likelihood::scan_histfactory_impl(mle, *copy, mu_values, parity, return_params);
  });
  if (!scan) raise_core_error("Profile scan failed: ", scan.error());
  // The scan is moved because `scan_to_py` owns its argument; it is not read here again.
  return scan_to_py(std::move(*scan), return_curve);
}

nb::dict ci_to_py(const ProfileCiResult& r) {
  nb::dict d;
  d["param_idx"] = r.param_idx;
  d["mle"] = r.mle;
  d["ci_lower"] = r.ci_lower;
  d["ci_upper"] = r.ci_upper;
  d["n_evals"] = r.n_evals;
  return d;
}

// Gives a single dict when `param_idx` is set and a list with one dict per parameter, in index
// order, when it is None.
nb::object profile_ci_impl(nb::handle model_obj, nb::handle fit_obj, nb::handle idx_obj, nb::handle level_obj,
                           nb::handle tol_obj) {
  const kr::FitResult& fit = arg_fit_result(fit_obj, "fit_result");
  const std::optional<std::uint64_t> idx = arg_opt_u64(idx_obj, "param_idx");
  const double level = arg_f64(level_obj, "chi2_level");
  const double tol = arg_f64(tol_obj, "tol");
  // A NaN level compared false everywhere and gave ends anywhere in the bracket.
  if (!(std::isfinite(level) && level > 0.0)) {
    raise_value_error("chi2_level must be finite and > 0, got " + kr::platform::plain_float(level));
  }
  const PosteriorModel model = extract_posterior_model_with_data(model_obj, std::nullopt);
  MaximumLikelihoodEstimator mle;
  const Bounds bounds = model.parameter_bounds();
  const std::uint64_t dim = model.dim();
  // A fit result of another model would be profiled at a point of the wrong length.
  if (fit.parameters.size() != dim) {
    raise_value_error(Error::validation("fit_result.parameters length " + std::to_string(fit.parameters.size()) +
                                        " != model.dim() " + std::to_string(dim))
                          .display());
  }
  // `fit` refers into the caller's result object. The values the searches need are copied while
  // the lock is still held, so the work does not read that object once the lock is released.
  const std::vector<double> best = fit.parameters;
  const std::vector<double> spread = fit.uncertainties;
  const double nll_hat = fit.nll;
  // Builds the bracket for parameter `i` and runs its search. It captures locals by reference,
  // which holds because it is only called inside the `run_interruptible` below, before this
  // function returns.
  auto one = [&](std::uint64_t i) -> Result<ProfileCiResult> {
    const std::size_t k = static_cast<std::size_t>(i);
    // An index past the end skips the block and leaves both ends NaN, so no vector is read out of
    // range and the refusal is left to `profile_ci`.
    double lo = std::numeric_limits<double>::quiet_NaN();
    double hi = lo;
    if (k < bounds.size() && k < best.size()) {
      const double b = best[k];
      // A missing uncertainty and a NaN one are treated alike, as 1.0, so a fit result without
      // uncertainties still gets a usable bracket.
      double u = k < spread.size() ? spread[k] : 1.0;
      if (std::isnan(u)) u = 1.0;
      // The half-width is ten uncertainties but at least 10. With a best value of 1.2, an
      // uncertainty of 0.3 gives a step of 10 and the bracket [-8.8, 11.2]; an uncertainty of 4
      // gives a step of 40 and [-38.8, 41.2].
      const double step = 10.0 * std::fmax(std::fabs(u), 1.0);
      // Each side is chosen by itself: a finite bound wins over the step. A parameter bounded to
      // [0, inf) with best value 1.2 and step 10 is searched in [0, 11.2].
      lo = std::isfinite(bounds[k].first) ? bounds[k].first : b - step;
      hi = std::isfinite(bounds[k].second) ? bounds[k].second : b + step;
    }
    return model.profile_ci(best, i, mle, nll_hat, lo, hi, level, tol);
  };
  // Every parameter's search is a run of fits: seconds for a model of a few hundred, done
  // without the lock and stopped by Ctrl-C. The first search that fails ends the call.
  std::vector<Result<ProfileCiResult>> found;
  run_interruptible([&] {
    // One search for a given index (refused by the search when it is out of range), else
    // one per parameter.
    const std::uint64_t searches = idx ? 1 : dim;
    for (std::uint64_t s = 0; s < searches; ++s) {
      // With `param_idx=3` the single pass searches index 3. With None and four parameters the
      // passes search 0, 1, 2 and 3.
      const std::uint64_t i = idx ? *idx : s;
      // Asked between searches too, so a cancel that arrives as one search ends does not start the
      // next.
      if (kr::platform::cancel::cancelled()) {
        found.push_back(fail(kr::platform::cancel::cancelled_error()));
        break;
      }
      found.push_back(one(i));
      // Stopping here means an error can only be the last entry of `found`, which may then be
      // shorter than `dim`.
      if (!found.back()) break;
    }
  });
  // All entries are checked before a dict is built, so the caller gets either the complete answer
  // or an exception. The dereferences below rely on this pass.
  for (const auto& r : found) {
    if (!r) raise_value_error(r.error().display());
  }
  // `front()` exists here because a given index makes exactly one search, and each pass pushes an
  // entry whether it succeeds, fails or is cancelled.
  if (idx) return ci_to_py(*found.front());
  nb::list out;
  for (const auto& r : found) out.append(ci_to_py(*r));
  return out;
}

}  // namespace

void register_profile(nb::module_& m) {
  // The signature text is written by hand and is what Python's help shows, so a changed default
  // must be changed in both places.
  m.def("profile_scan", &profile_scan_impl, param("model"), param("mu_values"), nb::kw_only(),
        param("data") = nb::none(), param("device") = "cpu", param("return_params") = false,
        param("return_curve") = false,
        nb::sig("def profile_scan(model, mu_values, *, data=None, device='cpu', return_params=False, "
                "return_curve=False)"),
        "Profile likelihood scan over POI values (q_mu).\n\n"
        "Dispatches on model type (HistFactory on CPU or CUDA, unbinned on CPU only); "
        "return_curve=True gives plot-friendly arrays.");
  m.def("profile_ci_py", &profile_ci_impl, param("model"), param("fit_result"), nb::kw_only(),
        param("param_idx") = nb::none(), param("chi2_level") = 3.841, param("tol") = 1e-4,
        nb::sig("def profile_ci_py(model, fit_result, *, param_idx=None, chi2_level=3.841, tol=0.0001)"),
        "Profile likelihood CI for any posterior model.\n\n"
        "`tol` is absolute, in the parameter's units: each end found by bisection lies within tol / 2 of where "
        "the statistic crosses `chi2_level`. An interval not wider than `tol` is refused, its ends unresolved.\n\n"
        "`fit_result` gives the free minimum the statistic is measured from. For a HistFactoryModel it is "
        "where the free minimum is looked for: the free fit runs again from its point, and a conditional "
        "fit of the search that ends below the free minimum restarts the free fit from there, the search "
        "running again from the lower minimum; a minimum below fit_result.nll (by more than the fits' "
        "tolerance) wins, so the interval is the one `profile_scan` crosses whichever fit of the model was "
        "given, and the result's `mle` is then the parameter at that lower minimum, not "
        "fit_result.parameters[param_idx].");
}

}  // namespace kr::py
