// Asymptotic CLs from Python: hypotest, upper_limit, upper_limits and cls_curve. Each
// call copies the model (with replaced observations when `data` is given) under the
// interpreter lock, builds the asymptotic context and runs its fits with the lock released
// (Ctrl-C stops them at the next fit iteration), and converts the result with it held.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "platform/number_text.hpp"
#include "borrow.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "histfactory_model.hpp"
#include "inference/hypotest/asymptotic.hpp"
#include "inference/mle/estimator.hpp"
#include "inference/profile_likelihood/scan.hpp"
#include "inference/toybased/toy_hypotest.hpp"
#include "inference/toybased/toy_hypotest_unbinned.hpp"
#include "inference/toys/poisson_toys.hpp"
#include "platform/memory.hpp"
#include "inference/hypotest/unbinned_tests.hpp"
#include "registry.hpp"
#include "viz/cls.hpp"
#include "unbinned_model.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

// A tested value of the parameter of interest must be a number: NaN or an infinity would
// only come back as a bound of the conditional fit, naming no argument.
double finite_poi(nb::handle obj, const char* arg) {
  const double v = arg_f64(obj, arg);
  if (!std::isfinite(v)) raise_value_error(std::string(arg) + " must be finite, got " + kr::platform::plain_float(v));
  return v;
}

std::vector<double> finite_scan(nb::handle obj) {
  std::vector<double> scan = arg_f64_seq(obj, "scan");
  for (std::size_t i = 0; i < scan.size(); ++i) {
    if (!std::isfinite(scan[i])) {
      raise_value_error("scan[" + std::to_string(i) + "] must be finite, got " + kr::platform::plain_float(scan[i]));
    }
  }
  return scan;
}

// A limit read off a scan interpolates between neighbours: the points must rise, each
// above the last (out of order or repeated, the crossing found is of no curve).
void check_increasing(std::span<const double> scan, std::string_view phrase) {
  for (std::size_t i = 1; i < scan.size(); ++i) {
    if (scan[i] > scan[i - 1]) continue;
    raise_core_error(phrase, Error::validation("scan must be strictly increasing, got scan[" + std::to_string(i) +
                                                   "]=" + kr::platform::plain_float(scan[i]) + " after scan[" +
                                                   std::to_string(i - 1) + "]=" +
                                                   kr::platform::plain_float(scan[i - 1])));
  }
}

using kr::inference::hypotest::AsymptoticCLsContext;
using kr::inference::hypotest::Band;

// A bisection that ran out of steps gives the midpoint of a bracket wider than rtol.
void warn_short_of_rtol(bool short_of_rtol, std::uint64_t max_iter) {
  if (!short_of_rtol) return;
  warn_runtime("upper_limit: the bisection stopped after max_iter=" + std::to_string(max_iter) +
               " steps before its bracket met rtol; the limit is the midpoint of the last bracket");
}

// A curve whose values never reach alpha on the grid has no crossing there: its limit is
// only the grid point nearest to one.
bool crosses(std::span<const double> cls, double alpha) {
  const auto [lo, hi] = std::minmax_element(cls.begin(), cls.end());
  return lo != cls.end() && *lo <= alpha && alpha <= *hi;
}

template <class ExpCurve>
void warn_outside_scan(const char* fn, std::span<const double> cls_obs, std::size_t n, ExpCurve&& exp_curve,
                       double alpha) {
  std::string which = crosses(cls_obs, alpha) ? "" : "observed";
  std::vector<double> curve(n);
  for (std::size_t k = 0; k < 5; ++k) {
    for (std::size_t i = 0; i < n; ++i) curve[i] = exp_curve(i, k);
    if (crosses(curve, alpha)) continue;
    which += (which.empty() ? "expected[" : ", expected[") + std::to_string(k) + "]";
  }
  if (which.empty()) return;
  warn_runtime(std::string(fn) + ": CLs does not cross alpha=" + kr::platform::plain_float(alpha) +
               " within the scan (" + which + "); those limits are a scan point, not a crossing");
}
using kr::inference::mle::MaximumLikelihoodEstimator;
using kr::models::histfactory::HistFactoryModel;

std::optional<std::vector<double>> opt_data(nb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return arg_f64_seq(obj, "data");
}

// The model to test, copied under a shared borrow of the Python object.
HistFactoryModel model_copy(const PyHistFactoryModel& hf, const std::optional<std::vector<double>>& data) {
  const SharedBorrow borrow(hf.borrow);
  if (!data) return hf.model;
  auto copy = hf.model.with_observed_main(*data);
  if (!copy) raise_core_error("Failed to set observed data: ", copy.error());
  return std::move(*copy);
}

// Tested values must lie within the POI's bounds: outside them the conditional fits would be
// pinned off the model's range. Checked before any fit; a fixed POI is left to the context,
// which refuses it with its own message.
void check_tested_values(const HistFactoryModel& model, std::span<const double> values, const char* what,
                         std::string_view phrase) {
  if (!model.poi_index || *model.poi_index >= model.parameters.size()) return;
  if (!kr::inference::hypotest::check_poi_free(model)) return;
  const auto bounds = model.parameters[static_cast<std::size_t>(*model.poi_index)].bounds;
  if (auto ok = kr::inference::profile_likelihood::check_poi_values(values, bounds, what); !ok) {
    raise_core_error(phrase, ok.error());
  }
}

// Builds the asymptotic context of `model` and gives use(context) (a Result), both with the
// interpreter lock released; a context that cannot be built raises here, and so does a
// Ctrl-C. The model and the context are freed before the lock is taken back.
template <class Use>
auto with_context(const MaximumLikelihoodEstimator& mle, HistFactoryModel&& model, Use&& use) {
  using R = std::invoke_result_t<Use&, const AsymptoticCLsContext&>;
  std::optional<HistFactoryModel> copy(std::move(model));
  std::optional<Error> failed;
  std::optional<R> out;
  run_interruptible([&] {
    auto ctx = AsymptoticCLsContext::create(mle, *copy);
    copy.reset();
    if (!ctx) {
      failed.emplace(std::move(ctx.error()));
      return;
    }
    out.emplace(use(*ctx));
  });
  if (failed) raise_core_error("Failed to build asymptotic context: ", *failed);
  return R(std::move(*out));
}

nb::list band_list(const Band& band) {
  nb::list out;
  for (const double v : band) out.append(v);
  return out;
}

nb::list f64_list(const std::vector<double>& values) {
  nb::list out;
  for (const double v : values) out.append(v);
  return out;
}

nb::object opt_float(const std::optional<double>& v) { return v ? nb::object(nb::float_(*v)) : nb::none(); }

// The unbinned road: q_mu (and q0) from minimum-only fits, as a dict.
nb::object unbinned_hypotest(const PyUnbinnedModel& ub, double poi_test, const std::optional<std::vector<double>>& data) {
  const SharedBorrow borrow(ub.borrow);
  if (data) raise_value_error("data override is not supported for UnbinnedModel (data is in the model spec)");
  const auto poi = ub.model.poi_index();
  if (!poi) raise_value_error("UnbinnedModel has no POI (spec.model.poi is required for hypotest)");
  std::optional<kr::unbinned::model::UnbinnedModel> copy(ub.model);
  const MaximumLikelihoodEstimator mle;
  Result<kr::inference::hypotest::UnbinnedHypotestResult> r = fail(Error::computation("hypotest did not run"));
  run_interruptible([&] {
    r = kr::inference::hypotest::unbinned_hypotest_impl(*copy, mle, *poi, poi_test);
    copy.reset();
  });
  if (!r) raise_core_error("Unbinned hypotest failed: ", r.error());
  nb::dict out;
  out["input_schema_version"] = ub.schema_version;
  out["poi_index"] = *poi;
  out["mu_test"] = r->mu_test;
  out["mu_hat"] = r->mu_hat;
  out["nll_hat"] = r->nll_hat;
  out["nll_mu"] = r->nll_mu;
  out["q_mu"] = r->q_mu;
  out["q0"] = opt_float(r->q0);
  out["nll_mu0"] = opt_float(r->nll_mu0);
  out["converged_hat"] = r->converged_hat;
  out["converged_mu"] = r->converged_mu;
  out["n_iter_hat"] = r->n_iter_hat;
  out["n_iter_mu"] = r->n_iter_mu;
  return out;
}

nb::object hypotest_impl(nb::handle poi_obj, nb::handle model_obj, nb::handle data_obj, nb::handle tails_obj) {
  const double poi_test = finite_poi(poi_obj, "poi_test");
  const auto data = opt_data(data_obj);
  const bool tails = arg_bool(tails_obj, "return_tail_probs");
  PyHistFactoryModel* hf = as_histfactory_model(model_obj);
  if (hf == nullptr) {
    if (auto* ub = as_unbinned_model(model_obj)) return unbinned_hypotest(*ub, poi_test, data);
    raise_type_error("Expected HistFactoryModel or UnbinnedModel");
  }
  const MaximumLikelihoodEstimator mle;
  HistFactoryModel copy = model_copy(*hf, data);
  check_tested_values(copy, std::span<const double>(&poi_test, 1), "poi_test", "Hypotest failed: ");
  auto r = with_context(mle, std::move(copy),
                        [&](const AsymptoticCLsContext& ctx) { return ctx.hypotest_qtilde(mle, poi_test); });
  if (!r) raise_core_error("Hypotest failed: ", r.error());
  if (!tails) return nb::float_(r->cls);
  nb::list probs;
  probs.append(r->clsb);
  probs.append(r->clb);
  return nb::make_tuple(r->cls, probs);
}

nb::object upper_limit_impl(nb::handle model_obj, nb::handle method_obj, nb::handle alpha_obj, nb::handle lo_obj,
                            nb::handle hi_obj, nb::handle rtol_obj, nb::handle max_iter_obj, nb::handle data_obj) {
  PyHistFactoryModel& hf = arg_histfactory_model(model_obj);
  const std::string method = arg_str(method_obj, "method");
  const double alpha = arg_f64(alpha_obj, "alpha");
  const double lo = arg_f64(lo_obj, "lo");
  const std::optional<double> hi_arg = arg_opt_f64(hi_obj, "hi");
  const double rtol = arg_f64(rtol_obj, "rtol");
  // A NaN or negative tolerance is met by no bracket: the bisection ran to max_iter unasked.
  if (!(std::isfinite(rtol) && rtol >= 0.0)) {
    raise_value_error("rtol must be finite and >= 0, got " + kr::platform::plain_float(rtol));
  }
  const std::uint64_t max_iter = arg_u64(max_iter_obj, "max_iter");
  const auto data = opt_data(data_obj);
  const MaximumLikelihoodEstimator mle;
  HistFactoryModel copy = model_copy(hf, data);
  double hi = 10.0;
  if (hi_arg) {
    hi = *hi_arg;
  } else if (copy.poi_index && *copy.poi_index < copy.parameters.size()) {
    hi = copy.parameters[static_cast<std::size_t>(*copy.poi_index)].bounds.second;
  }
  bool short_of_rtol = false;
  if (method == "bisect") {
    auto r = with_context(mle, std::move(copy), [&](const AsymptoticCLsContext& ctx) {
      return ctx.upper_limit_qtilde(mle, alpha, lo, hi, rtol, max_iter, &short_of_rtol);
    });
    if (!r) raise_core_error("Upper limit failed: ", r.error());
    warn_short_of_rtol(short_of_rtol, max_iter);
    return nb::float_(*r);
  }
  if (method == "root") {
    auto r = with_context(mle, std::move(copy), [&](const AsymptoticCLsContext& ctx) {
      return ctx.upper_limits_qtilde_bisection(mle, alpha, lo, hi, rtol, max_iter, &short_of_rtol);
    });
    if (!r) raise_core_error("Upper limits root failed: ", r.error());
    warn_short_of_rtol(short_of_rtol, max_iter);
    return nb::make_tuple(r->first, band_list(r->second));
  }
  raise_value_error("Unknown method '" + method + "'. Use 'bisect' or 'root'.");
}

nb::object upper_limits_impl(nb::handle model_obj, nb::handle scan_obj, nb::handle alpha_obj, nb::handle data_obj) {
  PyHistFactoryModel& hf = arg_histfactory_model(model_obj);
  const std::vector<double> scan = finite_scan(scan_obj);
  const double alpha = arg_f64(alpha_obj, "alpha");
  const auto data = opt_data(data_obj);
  const MaximumLikelihoodEstimator mle;
  HistFactoryModel copy = model_copy(hf, data);
  check_tested_values(copy, scan, "scan", "Upper limits failed: ");
  check_increasing(scan, "Upper limits failed: ");
  auto r = with_context(mle, std::move(copy), [&](const AsymptoticCLsContext& ctx) {
    return ctx.upper_limits_qtilde_linear_scan_result(mle, scan, alpha);
  });
  if (!r) raise_core_error("Upper limits failed: ", r.error());
  warn_outside_scan("upper_limits", r->cls_obs, r->cls_obs.size(),
                    [&](std::size_t i, std::size_t k) { return r->cls_exp[i][k]; }, alpha);
  return nb::make_tuple(r->obs_limit, band_list(r->exp_limits));
}

nb::object cls_curve_impl(nb::handle model_obj, nb::handle scan_obj, nb::handle alpha_obj, nb::handle data_obj) {
  PyHistFactoryModel& hf = arg_histfactory_model(model_obj);
  const std::vector<double> scan = finite_scan(scan_obj);
  const double alpha = arg_f64(alpha_obj, "alpha");
  const auto data = opt_data(data_obj);
  if (scan.size() < 2) raise_value_error("scan must have at least 2 points");
  // A point's seven numbers in the curve's record, and in Python its seven floats, its
  // slots in the seven lists and its dict of three entries with the list of five.
  check_result_fits(scan.size(), 7 * 8 + 96 + 7 * 32 + 184 + 96, "scan", "CLs curve failed: ");
  const MaximumLikelihoodEstimator mle;
  HistFactoryModel copy = model_copy(hf, data);
  check_tested_values(copy, scan, "scan", "CLs curve failed: ");
  check_increasing(scan, "CLs curve failed: ");
  auto curve = with_context(mle, std::move(copy), [&](const AsymptoticCLsContext& ctx) {
    return kr::viz::cls::ClsCurveArtifact::from_scan(ctx, mle, scan, alpha);
  });
  if (!curve) raise_core_error("CLs curve failed: ", curve.error());
  const kr::viz::cls::ClsCurveArtifact& c = *curve;
  warn_outside_scan("cls_curve", c.cls_obs, c.cls_obs.size(),
                    [&](std::size_t i, std::size_t k) { return c.cls_exp[k][i]; }, alpha);
  nb::dict out;
  out["alpha"] = c.alpha;
  nb::list order;
  for (const std::int32_t n : c.nsigma_order) order.append(n);
  out["nsigma_order"] = order;
  out["obs_limit"] = c.obs_limit;
  out["exp_limits"] = band_list(c.exp_limits);
  out["mu_values"] = f64_list(c.mu_values);
  out["cls_obs"] = f64_list(c.cls_obs);
  nb::list exp_curves;
  for (const auto& curve_k : c.cls_exp) exp_curves.append(f64_list(curve_k));
  out["cls_exp"] = exp_curves;
  nb::list points;
  for (const auto& p : c.points) {
    nb::dict pt;
    pt["mu"] = p.mu;
    pt["cls"] = p.cls;
    pt["expected"] = band_list(p.expected);
    points.append(pt);
  }
  out["points"] = points;
  return out;
}

nb::object hypotest_toys_impl(nb::handle poi_obj, nb::handle model_obj, nb::handle n_obj, nb::handle seed_obj,
                              nb::handle expected_obj, nb::handle data_obj, nb::handle tails_obj,
                              nb::handle meta_obj) {
  const double poi_test = finite_poi(poi_obj, "poi_test");
  const std::uint64_t n_toys = arg_u64(n_obj, "n_toys");
  const std::uint64_t seed = arg_u64(seed_obj, "seed");
  const bool expected_set = arg_bool(expected_obj, "expected_set");
  const auto data = opt_data(data_obj);
  const bool tails = arg_bool(tails_obj, "return_tail_probs");
  const bool meta = arg_bool(meta_obj, "return_meta");
  const MaximumLikelihoodEstimator mle;
  Result<kr::inference::toybased::ToyHypotestResult> r = fail(Error::computation("hypotest did not run"));
  if (PyHistFactoryModel* hf = as_histfactory_model(model_obj)) {
    const SharedBorrow borrow(hf->borrow);
    const HistFactoryModel copy = model_copy(*hf, data);
    check_tested_values(copy, std::span<const double>(&poi_test, 1), "poi_test", "Toy-based hypotest failed: ");
    run_interruptible([&] {
      r = kr::inference::toybased::hypotest_qtilde_toys_impl(mle, copy, n_toys, seed, expected_set, poi_test);
    });
  } else if (PyUnbinnedModel* ub = as_unbinned_model(model_obj)) {
    const SharedBorrow borrow(ub->borrow);
    if (data) raise_value_error("data override is not supported for UnbinnedModel (data is in the model spec)");
    const kr::unbinned::model::UnbinnedModel copy = ub->model;
    run_interruptible([&] {
      r = kr::inference::toybased::hypotest_qtilde_toys_unbinned(mle, copy, n_toys, seed, expected_set, poi_test);
    });
  } else {
    raise_type_error("Expected HistFactoryModel or UnbinnedModel");
  }
  if (!r) raise_core_error("Toy-based hypotest failed: ", r.error());
  if (expected_set && !r->expected) {
    raise_core_error("Toy-based hypotest failed: ",
                     Error::validation("internal error: expected_set requested but not produced"));
  }
  nb::list probs;
  probs.append(r->clsb);
  probs.append(r->clb);
  if (meta) {
    nb::dict d;
    d["mu_test"] = r->mu_test;
    d["cls"] = r->cls;
    d["clsb"] = r->clsb;
    d["clb"] = r->clb;
    d["q_obs"] = r->q_obs;
    d["mu_hat"] = r->mu_hat;
    d["n_toys_b"] = r->n_toys_b;
    d["n_toys_sb"] = r->n_toys_sb;
    d["n_error_b"] = r->n_error_b;
    d["n_error_sb"] = r->n_error_sb;
    d["n_nonconverged_b"] = r->n_nonconverged_b;
    d["n_nonconverged_sb"] = r->n_nonconverged_sb;
    if (r->expected) d["expected"] = band_list(*r->expected);
    return d;
  }
  if (expected_set) {
    if (tails) return nb::make_tuple(r->cls, band_list(*r->expected), probs);
    return nb::make_tuple(r->cls, band_list(*r->expected));
  }
  if (tails) return nb::make_tuple(r->cls, probs);
  return nb::float_(r->cls);
}

// Counts below this share one float object per value in the result.
constexpr std::uint64_t kSharedCounts = 4096;
// Toys drawn between two looks for a pending Ctrl-C (about a millisecond of work at a few
// hundred bins).
constexpr std::uint64_t kToysPerSignalCheck = 256;

// The toys are drawn one at a time into the Python result (toy i from stream i of the
// seed's key, as poisson_main_toys draws them), so that only the result itself takes
// memory. Its size is known before anything is drawn: per toy a list object and one
// pointer per bin, a float object of its own only for the bins whose counts may pass
// the shared small counts; a count beyond what the machine (and the process's address
// space limit) can hold is refused with the text of the core's toy-count check.
nb::object poisson_toys_impl(nb::handle model_obj, nb::handle params_obj, nb::handle n_obj, nb::handle seed_obj) {
  PyHistFactoryModel& hf = arg_histfactory_model(model_obj);
  const std::vector<double> params = arg_f64_seq(params_obj, "params");
  const std::uint64_t n_toys = arg_u64(n_obj, "n_toys");
  const std::uint64_t seed = arg_u64(seed_obj, "seed");
  const SharedBorrow borrow(hf.borrow);
  if (auto ok = hf.model.check_parameters_not_nan(params); !ok) raise_core_error("poisson_toys failed: ", ok.error());
  auto expected = hf.model.expected_data_pyhf_main(params);
  if (!expected) raise_core_error("poisson_toys failed: ", expected.error());
  if (auto ok = kr::inference::toys::check_toy_expectation(hf.model, *expected, params); !ok) {
    raise_core_error("poisson_toys failed: ", ok.error());
  }
  std::uint64_t large = 0;
  for (double e : *expected) large += e + 10.0 * std::sqrt(std::fmax(e, 0.0)) >= double(kSharedCounts) ? 1 : 0;
  const std::uint64_t bins = expected->size();
  const std::uint64_t per_toy = sizeof(PyObject*) + sizeof(PyListObject) + 16 + bins * sizeof(PyObject*) +
                                large * (sizeof(PyFloatObject) + 8);
  const std::uint64_t budget = kr::platform::available_memory_bytes();
  const std::uint64_t limit = budget / per_toy;
  if (n_toys > limit) {
    raise_core_error("poisson_toys failed: ",
                     kr::Error::validation("n_toys must be at most " + std::to_string(limit) +
                                           " on this machine, got " + std::to_string(n_toys)));
  }
  auto out_of_memory = [&](std::uint64_t done) {
    PyErr_Clear();
    raise_python(PyExc_MemoryError, "poisson_toys failed: out of memory after " + std::to_string(done) +
                                        " of n_toys = " + std::to_string(n_toys) + " toys");
  };
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(n_toys));
  if (!out) out_of_memory(0);
  nb::object result = nb::steal(out);
  std::vector<PyObject*> shared(kSharedCounts, nullptr);
  struct Release {
    std::vector<PyObject*>& v;
    ~Release() {
      for (PyObject* o : v) Py_XDECREF(o);
    }
  } release{shared};
  // The toys are drawn straight into the result: the work and the result building are one.
  mark_phase(detail::CallPhase::work);
  mark_phase(detail::CallPhase::result);
  for (std::uint64_t i = 0; i < n_toys; ++i) {
    // A Ctrl-C drops the list built so far (its unset rows are empty slots).
    check_signals_every(i, kToysPerSignalCheck);
    const std::vector<double> toy = kr::inference::toys::poisson_main_from_expected(*expected, seed, i);
    PyObject* row = PyList_New(static_cast<Py_ssize_t>(bins));
    if (!row) out_of_memory(i);
    PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), row);
    for (std::uint64_t b = 0; b < bins; ++b) {
      const double v = toy[b];
      PyObject* item = nullptr;
      if (v >= 0.0 && v < double(kSharedCounts) && v == std::floor(v)) {
        PyObject*& slot = shared[static_cast<std::size_t>(v)];
        if (!slot) slot = PyFloat_FromDouble(v);
        item = slot;
        Py_XINCREF(item);
      } else {
        item = PyFloat_FromDouble(v);
      }
      if (!item) out_of_memory(i);
      PyList_SET_ITEM(row, static_cast<Py_ssize_t>(b), item);
    }
  }
  return result;
}

}  // namespace

void register_hypotest(nb::module_& m) {
  m.def("hypotest", &hypotest_impl, param("poi_test"), param("model"), nb::kw_only(), param("data") = nb::none(),
        param("return_tail_probs") = false,
        nb::sig("def hypotest(poi_test, model, *, data=None, return_tail_probs=False)"),
        "Frequentist hypotest (asymptotics, qtilde) returning CLs.\n\n"
        "Dispatches on model type: HistFactoryModel or UnbinnedModel.");
  m.def("upper_limit", &upper_limit_impl, param("model"), nb::kw_only(), param("method") = "bisect",
        param("alpha") = 0.05, param("lo") = 0.0, param("hi") = nb::none(), param("rtol") = 1e-4,
        param("max_iter") = 80, param("data") = nb::none(),
        nb::sig("def upper_limit(model, *, method='bisect', alpha=0.05, lo=0.0, hi=None, rtol=0.0001, max_iter=80, "
                "data=None)"),
        "Observed upper limit via asymptotic CLs (qtilde).\n\n"
        "method='bisect' returns the observed limit as a float.\n"
        "method='root' returns (observed limit, [five expected limits]).");
  m.def("upper_limits", &upper_limits_impl, param("model"), param("scan"), nb::kw_only(), param("alpha") = 0.05,
        param("data") = nb::none(), nb::sig("def upper_limits(model, scan, *, alpha=0.05, data=None)"),
        "Observed and expected upper limits via linear scan + interpolation (pyhf-compatible).");
  m.def("cls_curve", &cls_curve_impl, param("model"), param("scan"), nb::kw_only(), param("alpha") = 0.05,
        param("data") = nb::none(), nb::sig("def cls_curve(model, scan, *, alpha=0.05, data=None)"),
        "Plot-friendly CLs curve + Brazil band artifact over a scan grid.");
  m.def("hypotest_toys", &hypotest_toys_impl, param("poi_test"), param("model"), nb::kw_only(),
        param("n_toys") = 1000, param("seed") = 42, param("expected_set") = false, param("data") = nb::none(),
        param("return_tail_probs") = false, param("return_meta") = false,
        nb::sig("def hypotest_toys(poi_test, model, *, n_toys=1000, seed=42, expected_set=False, data=None, "
                "return_tail_probs=False, return_meta=False)"),
        "Frequentist hypotest (toy-based CLs, qtilde) returning CLs.\n\n"
        "Dispatches on model type: HistFactoryModel or UnbinnedModel.\n\n"
        "For a HistFactoryModel each toy draws the main bins only (Poisson counts around the\n"
        "expectation at the conditional fit of the hypothesis) and keeps the auxiliary data (the\n"
        "constraint terms' observations) at their observed values. pyhf's ToyCalculator and ROOT's\n"
        "FrequentistCalculator draw the auxiliary data as well, so their tail probabilities differ on\n"
        "models with constrained parameters: on two bins with a ShapeSys and a NormSys (data 52, 61;\n"
        "mu = 1) this ensemble gives CLb 0.556-0.576 and CLs+b 0.407-0.412 (4000 toys, three seeds)\n"
        "against pyhf's 0.543-0.552 and 0.269-0.280 (2000 toys).");
  m.def("poisson_toys", &poisson_toys_impl, param("model"), param("params"), nb::kw_only(), param("n_toys") = 1000,
        param("seed") = 42, nb::sig("def poisson_toys(model, params, *, n_toys=1000, seed=42)"),
        "Generate Poisson-fluctuated **main** toy datasets for a HistFactory model.\n\n"
        "Returns `n_toys` flat vectors of main-bin observations (no auxdata).");
}

}  // namespace kr::py
