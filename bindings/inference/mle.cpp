// Maximum-likelihood fits from Python: the class MaximumLikelihoodEstimator (fit,
// fit_minimum, fit_batch) and the module functions fit and fit_batch. Each call reads and
// checks its arguments and copies the models under the interpreter lock, releases the
// lock for the fits, and converts results (or raises "Fit failed: ...") with it held.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nanobind/nanobind.h>

#include "borrow.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "fit_results.hpp"
#include "histfactory_model.hpp"
#include "optimize/given_start.hpp"
#include "model_union.hpp"
#include "inference/mle/estimator.hpp"
#include "inference/mle/histfactory_fits.hpp"
#include "sampling/posterior/posterior_model.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"
#include "registry.hpp"
#include "toys.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

using kr::inference::mle::MaximumLikelihoodEstimator;
using kr::sampling::posterior::PosteriorModel;
using kr::models::histfactory::HistFactoryModel;

// The object behind the Python class is only a holder of settings. Its fit methods take the
// settings by const reference and work on a copy made while the interpreter lock is still held, so
// a fit running without the lock does not read this object.
struct PyMaximumLikelihoodEstimator {
  // Checked once by init_estimator before the object exists, so the fit methods use it without
  // checking it again.
  MaximumLikelihoodEstimator options;
};

// Models copied (or fit results wrapped) between two looks for a pending Ctrl-C.
constexpr std::uint64_t kModelsPerSignalCheck = 1024;

// Raised when no entry of batch_fit_kinds accepts the first item of the list. A later item of
// another type gets a different message, which names the kind the list began with.
constexpr const char* kUnsupportedBatchModel =
    "Unsupported model type. Expected HistFactoryModel, GaussianMeanModel, a regression model, ComposedGlmModel, "
    "LmmMarginalModel, a survival model, or a PK model.";

// The settings of a full fit whose result reaches Python: a FitResult there holds no
// covariance matrix (fit_result_to_py drops it), so none is formed.
MaximumLikelihoodEstimator for_python(MaximumLikelihoodEstimator est) {
  // The argument came by value, so switching the flag off here leaves the settings of the Python
  // object as they were.
  est.covariance = false;
  return est;
}

// None becomes nullopt, which means the argument was not given. An empty sequence is something
// else: it yields a present but empty vector, so an empty init_pars still goes through
// validate_f64_vec instead of selecting the model's default start.
std::optional<std::vector<double>> opt_f64_seq(nb::handle obj, std::string_view arg) {
  if (obj.is_none()) return std::nullopt;
  return arg_f64_seq(obj, arg);
}

// The caller's start, checked without the interpreter lock before a fit: refused where the
// model refuses it; a start outside the bounds (clamped by the fit) gives a warning, made under
// the lock once the fit has run.
struct GivenStart {
  // With no start given the struct is default-constructed, which the callers read as accepted, and
  // they go on to the fit.
  kr::Result<void> ok;
  // Holds the text of the warning as an owned string, so it can outlive both the model and the
  // bounds it was derived from. The callers destroy their model before the warning is made.
  std::optional<std::string> outside;
};

// A template because fit_minimum_impl checks a HistFactoryModel directly, while the other callers
// pass the PosteriorModel that wraps a model. The pointer `within` is passed when the fit runs in
// bounds chosen by the caller, so that the start is compared with the same bounds the fit will
// use.
template <class M>
GivenStart given_start(const M& model, const std::optional<std::vector<double>>& init, const Bounds* within = nullptr) {
  if (!init) return {};
  return {kr::optimize::check_given_start(model, *init, "init_pars"),
          kr::optimize::start_outside_bounds(model, *init, "init_pars", within)};
}

// Needs the interpreter lock. A refused start gives no warning, because the caller raises its
// error instead.
void warn_if_clamped(const GivenStart& start) {
  if (start.ok && start.outside) warn_runtime(*start.outside);
}

// Arguments are converted first, then the model is copied with its data, then the fit runs without
// the lock, and last the outcome becomes a Python object or an exception. module_fit follows the
// same steps with default settings.
nb::object fit_impl(const MaximumLikelihoodEstimator& options, nb::handle model_obj, nb::handle data_obj,
                    nb::handle init_obj) {
  // Both sequences are copied into C++ vectors here, because the callback below runs without the
  // interpreter lock and must not touch Python objects.
  const auto data = opt_f64_seq(data_obj, "data");
  const auto init = opt_f64_seq(init_obj, "init_pars");
  // Held in an optional so that the callback can destroy the model before the lock is taken back.
  std::optional<PosteriorModel> model(extract_posterior_model_with_data(model_obj, data));
  // Has to follow the extraction of the model, since the expected length is the model's dimension.
  if (init) validate_f64_vec("init_pars", *init, model->dim());
  const MaximumLikelihoodEstimator est = for_python(options);
  // A Result holds either a value or an error, so it starts as an error. Both branches of the
  // callback overwrite it; if the callback did not get that far, this text is what would be
  // reported.
  Result<kr::FitResult> result = fail(Error::computation("fit did not run"));
  GivenStart start;
  // Everything is captured by reference and the interpreter lock is released inside, so only C++
  // values may be used here. Warnings and exceptions for Python wait until the call has returned.
  run_interruptible([&] {
    start = given_start(*model, init);
    if (!start.ok) {
      result = fail(start.ok.error());
    } else {
      // Without init the model picks its own starting point, and given_start has had nothing to
      // check.
      result = init ? model->fit_mle_from(est, *init) : model->fit_mle(est);
    }
    // Frees the copy while the lock is still released, so tearing down a large model does not hold
    // up other Python threads. The model must not be used after this point; only start and result
    // are.
    model.reset();
  });
  // Comes before the test of the result, so a clamped start is reported even when the fit itself
  // fails.
  warn_if_clamped(start);
  if (!result) raise_core_error("Fit failed: ", result.error());
  return fit_result_to_py(std::move(*result));
}

// `bounds`: None, or a sequence of (lo, hi) tuples of numbers.
std::optional<Bounds> opt_bounds(nb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  // A str counts as a sequence in Python, so it is excluded by name; otherwise it would be taken
  // apart into characters. Sets and dicts do not pass PySequence_Check and are refused here too.
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    raise_arg_type_error("bounds", std::string("expected a sequence of (lo, hi) tuples, got ") +
                                       Py_TYPE(obj.ptr())->tp_name);
  }
  // Yields the object itself if it is a list or tuple, otherwise a new list of its items. The
  // reference held by seq keeps the items alive, since the handles in the loop are borrowed.
  nb::object seq = nb::steal(PySequence_Fast(obj.ptr(), "bounds must be a sequence"));
  // An object can pass the sequence test and still fail when iterated. The Python error is then
  // already set, and python_error carries it on unchanged.
  if (!seq.is_valid()) throw nb::python_error();
  Bounds out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle item(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    // Only real tuples of two are accepted, not lists or other pairs. For [(0, 10), [0, 1]] the
    // first item passes and the second raises "item 1: expected a (lo, hi) tuple, got list".
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
      raise_arg_type_error("bounds", "item " + std::to_string(i) + ": expected a (lo, hi) tuple, got " +
                                         Py_TYPE(item.ptr())->tp_name);
    }
    // Only the shape and the number types are settled here. Length, finiteness and order are
    // checked by fit_minimum_impl, which knows the model.
    const double lo = arg_f64(nb::handle(PyTuple_GET_ITEM(item.ptr(), 0)), "bounds");
    const double hi = arg_f64(nb::handle(PyTuple_GET_ITEM(item.ptr(), 1)), "bounds");
    out.emplace_back(lo, hi);
  }
  return out;
}

// Differs from fit_impl in three ways: it accepts bounds, it returns the optimizer's own result,
// and it sends a HistFactoryModel down a separate route that can honour those bounds.
nb::object fit_minimum_impl(const MaximumLikelihoodEstimator& options, nb::handle model_obj, nb::handle data_obj,
                            nb::handle init_obj, nb::handle bounds_obj) {
  const auto data = opt_f64_seq(data_obj, "data");
  const auto init = opt_f64_seq(init_obj, "init_pars");
  const auto bounds = opt_bounds(bounds_obj);
  std::optional<PosteriorModel> model(extract_posterior_model_with_data(model_obj, data));
  const std::uint64_t dim = model->dim();
  if (init) validate_f64_vec("init_pars", *init, dim);
  if (bounds) {
    // The length is compared before any pair is examined, so in the messages below the index of a
    // pair is also the index of its parameter. With three parameters and two pairs the error ends
    // in "model.dim() = 3, got 2".
    if (bounds->size() != dim) {
      raise_value_error("expected bounds length = model.dim() = " + std::to_string(dim) + ", got " +
                        std::to_string(bounds->size()));
    }
    for (std::size_t i = 0; i < bounds->size(); ++i) {
      const auto [lo, hi] = (*bounds)[i];
      const std::string pair = "(" + kr::platform::plain_float(lo) + ", " + kr::platform::plain_float(hi) + ")";
      // Must precede the order test: a comparison with NaN is false, so a NaN bound would pass `lo
      // > hi` unnoticed.
      if (!std::isfinite(lo) || !std::isfinite(hi)) {
        raise_value_error("bounds[" + std::to_string(i) + "] bounds must be finite, got " + pair);
      }
      // Equal ends are allowed, since this is how a caller fixes a parameter: (1, 1) passes and
      // holds it at 1, while (2, 1) is refused.
      if (lo > hi) raise_value_error("bounds[" + std::to_string(i) + "] invalid bounds: lo > hi, got " + pair);
    }
    // The general route below takes no bounds, so they are refused for other model types instead
    // of being dropped silently. This test comes last, so a wrong length or a bad pair is reported
    // first whatever the model.
    if (!std::holds_alternative<HistFactoryModel>(model->alternatives())) {
      raise_value_error("bounds= is currently only supported for HistFactoryModel");
    }
  }
  // The settings are copied as they stand, without for_python, because this path calls only the
  // minimizer.
  const MaximumLikelihoodEstimator est = options;
  Result<kr::optimize::OptimizationResult> result = fail(Error::computation("fit did not run"));
  GivenStart start;
  run_interruptible([&] {
    // The pointer refers into the object held by `model`, so it is valid only until the reset at
    // the end of the callback.
    if (const auto* hf = std::get_if<HistFactoryModel>(&model->alternatives())) {
      // The road of fit: the prepared value and the one-pass gradient, within the caller's bounds.
      const Bounds within = bounds ? *bounds : hf->parameter_bounds();
      // The start is checked against the same bounds that go to the fit, so the warning about
      // clamping matches what the fit does. A start inside the model's own bounds may still lie
      // outside narrower ones from the caller.
      start = given_start(*hf, init, &within);
      if (!start.ok) {
        result = fail(start.ok.error());
      } else {
        result = est.fit_minimum_within(*hf, init ? *init : hf->parameter_init(), within);
      }
    } else if (start = given_start(*model, init); !start.ok) {
      result = fail(start.ok.error());
    } else {
      // A null pointer stands for no start. The condition above assigns to the outer `start`, not
      // to a new variable, so warn_if_clamped still sees the outcome after the callback.
      result = model->fit_minimum(est, init ? &*init : nullptr);
    }
    model.reset();
  });
  warn_if_clamped(start);
  if (!result) raise_core_error("Fit failed: ", result.error());
  return fit_minimum_result_to_py(std::move(*result));
}

// Serves both the method and the module function. The two call forms differ in how the models are
// gathered and which overload of fit_mle_batch runs; errors and conversion are shared.
nb::object fit_batch_impl(const MaximumLikelihoodEstimator& options, nb::handle models_obj, nb::handle datasets_obj) {
  // Presence, not length, selects the call form: an empty sequence still means the datasets form,
  // and only None means a list of models.
  std::optional<std::vector<std::vector<double>>> datasets;
  if (!datasets_obj.is_none()) datasets = arg_f64_rows(datasets_obj, "datasets");
  const MaximumLikelihoodEstimator est = for_python(options);

  std::vector<PosteriorModel> work;
  // The datasets form: the datasets are checked without the interpreter lock, and each fit
  // makes its copy of the model with its dataset.
  std::optional<HistFactoryModel> base;
  std::optional<SharedBorrow> held;  // the datasets form keeps its borrow until it returns
  if (datasets) {
    PyHistFactoryModel* hf = as_histfactory_model(models_obj);
    if (hf == nullptr) raise_value_error("When datasets is given, first argument must be a HistFactoryModel");
    // The borrow is taken before the model is read, then the model is copied into base. The
    // callback works on that copy, and the borrow is released when the function returns or throws,
    // with the lock held again.
    held.emplace(hf->borrow);
    base.emplace(hf->model);
  } else {
    // Only a list is accepted, as the items are read with the unchecked list macros. A tuple of
    // models is refused.
    if (!PyList_Check(models_obj.ptr())) raise_value_error("Expected a list of models or (HistFactoryModel, datasets=...)");
    const Py_ssize_t n = PyList_GET_SIZE(models_obj.ptr());
    // The first item decides the kind for the whole list, so there must be one.
    if (n == 0) raise_value_error("models list must be non-empty");
    const BatchFitKind* kind = nullptr;
    // The kinds are tried in table order until one can copy the first item. That copy is kept as
    // the first entry of work, so it is not made again. The pointer to the kind is used after this
    // loop, so the table has to outlive it.
    for (const BatchFitKind& k : batch_fit_kinds()) {
      if (auto first = k.copy(nb::handle(PyList_GET_ITEM(models_obj.ptr(), 0)))) {
        kind = &k;
        work.push_back(std::move(*first));
        break;
      }
    }
    if (kind == nullptr) raise_value_error(kUnsupportedBatchModel);
    work.reserve(static_cast<std::size_t>(n));
    // Starts at 1 because item 0 was copied while finding the kind. For a list of three, only
    // items 1 and 2 are copied here. Copying reads Python objects and so holds the lock, which is
    // why signals are looked for along the way.
    for (Py_ssize_t i = 1; i < n; ++i) {
      check_signals_every(static_cast<std::uint64_t>(i), kModelsPerSignalCheck);
      auto copy = kind->copy(nb::handle(PyList_GET_ITEM(models_obj.ptr(), i)));
      // A mixed list fails at the first item of another kind, before any fit has started, and the
      // copies made so far are freed as the exception unwinds.
      if (!copy) raise_value_error(std::string("All items in the list must be ") + kind->name);
      work.push_back(std::move(*copy));
    }
  }

  Result<std::vector<kr::FitResult>> results = fail(Error::computation("fit did not run"));
  // Kept apart from results so that bad data and a failed fit reach Python with different message
  // prefixes.
  std::optional<Error> copy_failed;
  run_interruptible([&] {
    if (base) {
      // All the datasets are checked before the first fit, so a bad one late in the list does not
      // cost the fits of those before it. Checking stops at the first that is refused.
      for (const auto& observed : *datasets) {
        // After a cancellation the test below also skips the fits, and results keeps its initial
        // error.
        if (kr::platform::cancel::cancelled()) break;
        if (auto ok = base->check_observed_main(observed); !ok) {
          copy_failed.emplace(std::move(ok.error()));
          break;
        }
      }
      if (!copy_failed && !kr::platform::cancel::cancelled()) {
        results = kr::sampling::posterior::fit_mle_batch(est, *base, *datasets);
      }
      // The model copy and the datasets are freed here, still without the interpreter lock.
      // Neither may be used after the callback.
      base.reset();
      datasets.reset();
    } else {
      results = kr::sampling::posterior::fit_mle_batch(est, work);
      // clear destroys the models; shrink_to_fit then asks for the vector's own storage to be
      // given back as well, all before the lock returns.
      work.clear();
      work.shrink_to_fit();
    }
  });
  // Tested before results, which in this case still holds the initial "fit did not run" error and
  // would hide the real cause.
  if (copy_failed) raise_core_error("Failed to set observed data: ", *copy_failed);
  if (!results) raise_core_error("Fit failed: ", results.error());
  nb::list out;
  for (std::size_t i = 0; i < results->size(); ++i) {
    // Wrapping creates Python objects and needs the lock, so a long batch looks for Ctrl-C here as
    // well. Each result is moved out and must not be read again.
    check_signals_every(i, kModelsPerSignalCheck);
    out.append(fit_result_to_py(std::move((*results)[i])));
  }
  return out;
}

// The road of device="cuda": the GPU evaluation is not part of this build.
[[noreturn]] void fit_on_gpu(nb::handle model_obj, const std::optional<std::vector<double>>& data) {
  // The model and data are examined before the build error is raised, so a wrong model type or
  // unsuitable data is reported as such.
  PyHistFactoryModel* hf = as_histfactory_model(model_obj);
  // A model whose shared borrow cannot be taken counts as no model here.
  if (hf == nullptr || hf->borrow.state.load() < 0) raise_value_error("device='cuda' requires a HistFactoryModel");
  std::optional<HistFactoryModel> copy;
  {
    // The borrow covers only the inner block: once the copy is made, the Python object is free
    // again before the lock is released.
    const SharedBorrow borrow(hf->borrow);
    if (data) {
      // The model with replaced data comes back as a Result of its own, which is moved into the
      // copy once it is known to hold a value.
      auto replaced = hf->model.with_observed_main(*data);
      if (!replaced) raise_core_error("Failed to set data: ", replaced.error());
      copy.emplace(std::move(*replaced));
    } else {
      copy.emplace(hf->model);
    }
  }
  Error error = Error::computation("");
  {
    // Released only for this block, where the copy is freed. The lock must be back before
    // raise_core_error, because that sets a Python exception.
    nb::gil_scoped_release release;
    error = Error::computation(
        "CUDA support is not compiled into this build of korvalis; rebuild with CUDA enabled to use "
        "device='cuda'");
    copy.reset();
  }
  raise_core_error("GPU fit failed: ", error);
}

// The module-level counterpart of fit_impl, with default settings and a choice of device. The
// arguments are converted before the device is considered, but the length of init_pars is checked
// only on the path below, where the model's dimension is known.
nb::object module_fit(nb::handle model, nb::handle data_obj, nb::handle init_obj, nb::handle device_obj) {
  const auto data = opt_f64_seq(data_obj, "data");
  const auto init = opt_f64_seq(init_obj, "init_pars");
  const std::string device = arg_str(device_obj, "device");
  // fit_on_gpu does not return, so the rest of the function is the CPU path.
  if (device == "cuda") fit_on_gpu(model, data);
  const MaximumLikelihoodEstimator defaults = for_python(MaximumLikelihoodEstimator{});
  std::optional<PosteriorModel> pm(extract_posterior_model_with_data(model, data));
  if (init) validate_f64_vec("init_pars", *init, pm->dim());
  Result<kr::FitResult> result = fail(Error::computation("fit did not run"));
  GivenStart start;
  run_interruptible([&] {
    start = given_start(*pm, init);
    if (!start.ok) {
      result = fail(start.ok.error());
    } else {
      result = init ? pm->fit_mle_from(defaults, *init) : pm->fit_mle(defaults);
    }
    // As in fit_impl, the copy is dropped inside the callback, while the lock is released.
    pm.reset();
  });
  warn_if_clamped(start);
  if (!result) raise_core_error("Fit failed: ", result.error());
  return fit_result_to_py(std::move(*result));
}

// Bound as __init__, so self points to storage that nanobind has allocated but not constructed.
// Settings are gathered in a local value and put there only when every check has passed.
void init_estimator(PyMaximumLikelihoodEstimator* self, nb::handle max_iter_obj, nb::handle tol_obj,
                    nb::handle m_obj, nb::handle smooth_obj, nb::handle method_obj) {
  // Starts from the default settings, so a field with no keyword here, such as covariance, keeps
  // its default.
  MaximumLikelihoodEstimator options;
  options.max_iter = arg_u64(max_iter_obj, "max_iter");
  options.tol = arg_f64(tol_obj, "tol");
  options.m = arg_u64(m_obj, "m");
  options.smooth_bounds = arg_bool(smooth_obj, "smooth_bounds");
  const std::string method = arg_str(method_obj, "method");
  // The match is exact and case-sensitive: "lbfgs" is accepted, "LBFGS" raises the error that
  // quotes it.
  if (method == "auto") {
    options.method = kr::inference::mle::FitMethod::Auto;
  } else if (method == "lbfgs") {
    options.method = kr::inference::mle::FitMethod::Lbfgs;
  } else {
    raise_value_error("method must be 'auto' or 'lbfgs', got '" + method + "'");
  }
  // Rules on the values themselves belong to validate(); this function checks only argument types
  // and the method name. A refusal becomes a ValueError carrying the core's message.
  if (auto ok = options.validate(); !ok) raise_value_error(ok.error().message());
  // Constructs the object in place. Assigning to *self instead would treat raw storage as a live
  // object.
  new (self) PyMaximumLikelihoodEstimator{options};
}

constexpr const char* kFitDoc =
    "Fit any supported model (generic `LogDensityModel`) using MLE.\n\n"
    "`data=` is only supported for `HistFactoryModel` (it overrides the main-bin observations).\n"
    "`init_pars=` overrides the model's default initial parameters (warm start); an entry outside its\n"
    "bounds is clamped onto them, with a RuntimeWarning.";
constexpr const char* kFitBatchDoc =
    "Fit several models in parallel on the worker pool.\n\n"
    "Two call forms:\n"
    "- fit_batch(models): a list of models, each with its own observations;\n"
    "- fit_batch(model, datasets): a HistFactoryModel with a list of observation vectors.\n\n"
    "Lists must be homogeneous (one supported model type); `datasets=` is only supported for "
    "HistFactoryModel.";

// The lambdas only forward to the functions that do the work. Arguments arrive as plain handles,
// so type checks and their messages come from the arg_ helpers and not from nanobind's overload
// matching.
void define_estimator(nb::module_& m) {
  using Self = PyMaximumLikelihoodEstimator;
  // The first line of the text, ended by the "--" mark, is the form Python reads as a text
  // signature. The defaults therefore appear in this text, in nb::sig and in the param values, and
  // a change to one must be made in all three.
  nb::class_<Self>(m, "MaximumLikelihoodEstimator",
                   "MaximumLikelihoodEstimator(*, max_iter=1000, tol=1e-6, m=0, smooth_bounds=False, method='auto')\n--\n\n"
                   "Python wrapper for MaximumLikelihoodEstimator.\n\n"
                   "`method='auto'` fits the GLMs (linear, logistic, Poisson, negative binomial, Gamma, Tweedie, "
                   "ordinal) by Newton steps on their exact Hessian and every other model by L-BFGS; "
                   "`method='lbfgs'` takes L-BFGS for every model.",
                   nb::is_final())
      .def("__init__", &init_estimator, nb::kw_only(), param("max_iter") = 1000, param("tol") = 1e-6,
           param("m") = 0, param("smooth_bounds") = false, param("method") = "auto",
           nb::sig("def __init__(self, *, max_iter=1000, tol=1e-6, m=0, smooth_bounds=False, method='auto') -> None"))
      .def(
          "fit",
          [](const Self& self, nb::handle model, nb::handle data, nb::handle init_pars) {
            return fit_impl(self.options, model, data, init_pars);
          },
          param("model"), nb::kw_only(), param("data") = nb::none(), param("init_pars") = nb::none(),
          nb::sig("def fit(self, model, *, data=None, init_pars=None) -> FitResult"), kFitDoc)
      .def(
          "fit_minimum",
          [](const Self& self, nb::handle model, nb::handle data, nb::handle init_pars, nb::handle bounds) {
            return fit_minimum_impl(self.options, model, data, init_pars, bounds);
          },
          param("model"), nb::kw_only(), param("data") = nb::none(), param("init_pars") = nb::none(),
          param("bounds") = nb::none(),
          nb::sig("def fit_minimum(self, model, *, data=None, init_pars=None, bounds=None) -> FitMinimumResult"),
          "Minimize NLL and return the fast-path optimizer result (no covariance/Hessian).\n\n"
          "This is the recommended entrypoint for profile likelihood scans and conditional fits.\n"
          "`data=` is only supported for `HistFactoryModel` (it overrides the main-bin observations).\n"
          "`init_pars=` overrides the model's default initial parameters (warm start); an entry outside its\n"
          "bounds is clamped onto them, with a RuntimeWarning.\n"
          "`bounds=` (HistFactoryModel only) overrides the parameter bounds; fix a parameter by "
          "clamping it to (value, value).")
      .def(
          "fit_batch",
          [](const Self& self, nb::handle models, nb::handle datasets) {
            return fit_batch_impl(self.options, models, datasets);
          },
          param("models_or_model"), param("datasets") = nb::none(),
          nb::sig("def fit_batch(self, models_or_model, datasets=None) -> list[FitResult]"), kFitBatchDoc)
      .def(
          "ranking", [](const Self& self, nb::handle model) { return estimator_ranking(self.options, model); },
          param("model"), nb::sig("def ranking(self, model) -> list[dict]"),
          "Compute nuisance-parameter ranking (impact on POI).\n\n"
          "Returns a list of dicts with keys: name, delta_mu_up, delta_mu_down, pull, constraint.")
      .def(
          "fit_toys",
          [](const Self& self, nb::handle model, nb::handle params, nb::handle n_toys, nb::handle seed) {
            // Passes the settings as they stand; for_python is applied only on the fit and
            // fit_batch paths.
            return estimator_fit_toys(self.options, model, params, n_toys, seed);
          },
          param("model"), param("params"), nb::kw_only(), param("n_toys") = 1000, param("seed") = 42,
          nb::sig("def fit_toys(self, model, params, *, n_toys=1000, seed=42) -> list[FitResult]"),
          "Generate Poisson toy pseudo-experiments and fit each in parallel.")
      .def(
          "q0_like_loss_and_grad_nominal",
          [](const Self& self, nb::handle model, nb::handle channel, nb::handle sample, nb::handle nominal) {
            return estimator_q0_loss(self.options, model, channel, sample, nominal);
          },
          param("model"), nb::kw_only(), param("channel"), param("sample"), param("nominal"),
          nb::sig("def q0_like_loss_and_grad_nominal(self, model, *, channel, sample, nominal) -> "
                  "tuple[float, list[float]]"),
          "Discovery-style `q0` and gradient w.r.t. one sample's nominal yields (main bins).\n\n"
          "This mutates the provided `HistFactoryModel` in place by overriding the specified sample's\n"
          "nominal yields before computing the profiled test statistic. The overridden sample must have\n"
          "only multiplicative modifiers (NormFactor/NormSys/Lumi). Meant for training-loop use with one\n"
          "reused model instance.")
      .def(
          "qmu_like_loss_and_grad_nominal",
          [](const Self& self, nb::handle model, nb::handle mu_test, nb::handle channel, nb::handle sample,
             nb::handle nominal) { return estimator_qmu_loss(self.options, model, mu_test, channel, sample, nominal); },
          param("model"), nb::kw_only(), param("mu_test"), param("channel"), param("sample"), param("nominal"),
          nb::sig("def qmu_like_loss_and_grad_nominal(self, model, *, mu_test, channel, sample, nominal) -> "
                  "tuple[float, list[float]]"),
          "Upper-limit-style `q_mu` and gradient w.r.t. one sample's nominal yields (main bins).\n\n"
          "This mutates the provided `HistFactoryModel` in place by overriding the specified sample's\n"
          "nominal yields before computing the profiled test statistic. The overridden sample must have\n"
          "only multiplicative modifiers (NormFactor/NormSys/Lumi). Meant for training-loop use with one\n"
          "reused model instance.");
}

}  // namespace

// Adds the module functions and the class to the module. The functions share their argument checks
// and conversions with the class methods, so a change to a helper above affects both.
void register_mle(nb::module_& m) {
  m.def("fit", &module_fit, param("model"), nb::kw_only(), param("data") = nb::none(),
        param("init_pars") = nb::none(), param("device") = "cpu",
        nb::sig("def fit(model, *, data=None, init_pars=None, device='cpu') -> FitResult"),
        "Convenience wrapper: fit model with optional overridden observations.\n\n"
        "Passing `device=\"cuda\"` uses the GPU-accelerated NLL and gradient, which needs a build with "
        "CUDA support.");
  // The temporary estimator lives until fit_batch_impl returns, and that function takes its own
  // copy before releasing the lock.
  m.def(
      "fit_batch",
      [](nb::handle models, nb::handle datasets) {
        return fit_batch_impl(MaximumLikelihoodEstimator{}, models, datasets);
      },
      param("models_or_model"), param("datasets") = nb::none(),
      nb::sig("def fit_batch(models_or_model, datasets=None) -> list[FitResult]"),
      "Convenience wrapper: fit several models in parallel.\n\n"
      "Two call forms:\n"
      "- fit_batch(models): a list of models, each with its own observations;\n"
      "- fit_batch(model, datasets): a HistFactoryModel with a list of observation vectors.");
  register_class<PyMaximumLikelihoodEstimator>(m, "MaximumLikelihoodEstimator", define_estimator);
}

}  // namespace kr::py
