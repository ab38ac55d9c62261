// Ranking, Poisson toy fits and nominal-yield losses from Python: the estimator's method
// bodies and the module functions ranking, fit_toys and asimov_data.
#include "toys.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "borrow.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "fit_results.hpp"
#include "histfactory_model.hpp"
#include "inference/mle/ranking.hpp"
#include "inference/mle/toy_fits.hpp"
#include "inference/toys/poisson_toys.hpp"
#include "inference/hypotest/unbinned_tests.hpp"
#include "inference/unbinned_batch/unbinned_toy_fits.hpp"
#include "registry.hpp"
#include "unbinned_model.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

using kr::models::histfactory::HistFactoryModel;

// Shared by the two module functions that accept either model type. The estimator's methods and
// `asimov_data` take binned models only and go through `histfactory_arg`, which has its own
// message.
constexpr const char* kExpectedModel = "Expected HistFactoryModel or UnbinnedModel";

// Gives a reference into the Python object, so it is good only while the caller keeps that object
// alive. Passing a list, for instance, raises with "'list' object is not an instance of
// 'HistFactoryModel'".
PyHistFactoryModel& histfactory_arg(nb::handle obj) {
  PyHistFactoryModel* hf = as_histfactory_model(obj);
  if (hf == nullptr) {
    raise_arg_type_error("model", std::string("'") + Py_TYPE(obj.ptr())->tp_name +
                                      "' object is not an instance of 'HistFactoryModel'");
  }
  return *hf;
}

nb::list float_list(const std::vector<double>& values) {
  nb::list out;
  for (double v : values) out.append(nb::float_(v));
  return out;
}

// Declared ahead because `ranking_rows` calls it before its definition; `module_ranking` uses it
// for unbinned models as well.
nb::list ranking_rows_to_py(const std::vector<kr::inference::mle::RankingEntry>& rows);

// The binned ranking behind both the estimator's method and the module function. They differ only
// in the options: the method passes its own estimator, the module function a default one.
nb::object ranking_rows(PyHistFactoryModel& hf, const MaximumLikelihoodEstimator& options) {
  const SharedBorrow borrow(hf.borrow);
  // The copy sits in an optional so that the work can destroy it as its last step, while the
  // interpreter lock is released, and not on the way out of this function with the lock held.
  std::optional<HistFactoryModel> copy(hf.model);
  // Copied because `options` may belong to a Python object that another thread can change once the
  // lock is released.
  const MaximumLikelihoodEstimator est = options;
  // Starts as an error, so if the work ended without assigning a result, the check below would
  // raise and not read rows that do not exist.
  Result<std::vector<kr::inference::mle::RankingEntry>> rows = fail(Error::computation("ranking did not run"));
  run_interruptible([&] {
    rows = est.ranking(*copy);
    copy.reset();
  });
  if (!rows) raise_core_error("Ranking failed: ", rows.error());
  return ranking_rows_to_py(*rows);
}

// Rows whose refits failed are left out, and rows whose refits stopped short of a minimum
// are kept: both are named in a RuntimeWarning, since the dicts carry no flag of their own.
nb::list ranking_rows_to_py(const std::vector<kr::inference::mle::RankingEntry>& rows) {
  using Refits = kr::inference::mle::RankingEntry::Refits;
  std::string unconverged;
  std::string failed;
  // Points into `rows`, which the caller keeps alive past the last use. Only the first failure's
  // text is quoted; the other failed rows are listed by name.
  const std::string* first_failure = nullptr;
  nb::list out;
  for (const auto& r : rows) {
    if (r.refits == Refits::failed) {
      // The separator goes in front of every name but the first, so rows "a" and "b" give "a, b".
      failed += (failed.empty() ? "" : ", ") + r.name;
      if (first_failure == nullptr) first_failure = &r.failure;
      continue;
    }
    // There is no `continue` here: the row is named in the warning and still becomes a dict below.
    if (r.refits == Refits::not_converged) unconverged += (unconverged.empty() ? "" : ", ") + r.name;
    nb::dict d;
    d["name"] = nb::str(r.name.data(), r.name.size());
    d["delta_mu_up"] = nb::float_(r.delta_mu_up);
    d["delta_mu_down"] = nb::float_(r.delta_mu_down);
    d["pull"] = nb::float_(r.pull);
    d["constraint"] = nb::float_(r.constraint);
    out.append(d);
  }
  // The warnings are gathered over the loop, so a call gives at most one of each kind however many
  // rows are affected.
  if (!unconverged.empty()) {
    warn_runtime("ranking: the held refits of " + unconverged +
         " did not converge; their impacts are where those fits stopped, not shifts between minima");
  }
  // `first_failure` is set in the same branch that fills `failed`, so it is not null whenever this
  // text is not empty.
  if (!failed.empty()) {
    warn_runtime("ranking: the held refits of " + failed + " failed, so their rows are left out (first failure: " +
         *first_failure + ")");
  }
  return out;
}

// Entries in toy order; the first error raises with `phrase`.
nb::object toy_results_to_py(std::vector<Result<kr::FitResult>>&& entries, std::string_view phrase) {
  // Errors are looked for in a pass of their own, so no result is converted to Python for a call
  // that is going to raise. One failed toy therefore fails the whole call, and no entries gives an
  // empty list.
  for (const auto& e : entries) {
    if (!e) raise_core_error(phrase, e.error());
  }
  nb::list out;
  for (auto& e : entries) out.append(fit_result_to_py(std::move(*e)));
  return out;
}

// The binned model the toys are drawn from and fitted with; `init_params` (checked
// against the model's dimension) become the start values of every toy fit.
HistFactoryModel toy_model_copy(const PyHistFactoryModel& hf, const std::optional<std::vector<double>>& init_params) {
  // The start values are written to this copy, so `init_params` does not reach the caller's model
  // or any later fit of it.
  HistFactoryModel copy = hf.model;
  if (init_params) {
    // The length check has to come before the loop, which indexes `parameters` by the positions of
    // `init_params`.
    validate_f64_vec("init_params", *init_params, copy.dim());
    for (std::size_t i = 0; i < init_params->size(); ++i) copy.parameters[i].init = (*init_params)[i];
  }
  return copy;
}

// Runs the toys one road below the batch: the estimator's method comes here with its own options,
// no start values and no retries, while the module function passes on what its caller asked for.
nb::object fit_toys_full(const MaximumLikelihoodEstimator& options, PyHistFactoryModel& hf, nb::handle params_obj,
                         nb::handle n_obj, nb::handle seed_obj,
                         const std::optional<std::vector<double>>& init_params = std::nullopt,
                         std::uint64_t max_retries = 0) {
  const SharedBorrow borrow(hf.borrow);
  const std::vector<double> params = arg_f64_seq(params_obj, "params");
  const std::uint64_t n_toys = arg_u64(n_obj, "n_toys");
  const std::uint64_t seed = arg_u64(seed_obj, "seed");
  // The parameters are checked on the caller's model before it is copied, so a refused call does
  // not pay for the copy.
  if (auto ok = hf.model.check_parameters_finite(params); !ok) raise_core_error("Toy fit failed: ", ok.error());
  std::optional<HistFactoryModel> copy(toy_model_copy(hf, init_params));
  // A copy again, here also because the next assignment changes it: the caller's estimator must
  // keep its own covariance setting for later fits.
  MaximumLikelihoodEstimator est = options;
  // The results reach Python without a covariance: no fit forms one to drop.
  est.covariance = false;
  std::vector<Result<kr::FitResult>> entries;
  run_interruptible([&] {
    entries = est.fit_toys(*copy, params, n_toys, seed, max_retries);
    // Frees the model while the lock is still released; `entries` does not go with it and is read
    // only after the work has ended.
    copy.reset();
  });
  return toy_results_to_py(std::move(entries), "Toy fit failed: ");
}

// Checks and applies the new nominal yields; gives the (channel, sample) indices.
std::pair<std::uint64_t, std::uint64_t> apply_nominal(PyHistFactoryModel& hf, const std::string& channel,
                                                      const std::string& sample, const std::vector<double>& nominal) {
  // The whole vector is checked before the model is touched, so a NaN or infinity in the last bin
  // leaves the old yields in place.
  for (double v : nominal) {
    if (!std::isfinite(v)) raise_value_error("nominal must contain only finite values");
  }
  // The result is looked at only after `model_changed`, so the notice goes out whether or not the
  // setter succeeded. Keep this order: returning or raising first would skip it on a failed
  // attempt.
  auto idx = hf.model.set_sample_nominal_by_name(channel, sample, nominal);
  hf.model_changed();
  if (!idx) raise_core_error("Failed to set sample nominal: ", idx.error());
  return *idx;
}

// Turns the pair into a Python tuple of the loss and its gradient as a list of floats; `phrase`
// tells which of the two losses failed.
nb::object loss_to_py(Result<std::pair<double, std::vector<double>>>&& r, std::string_view phrase) {
  if (!r) raise_core_error(phrase, r.error());
  return nb::make_tuple(nb::float_(r->first), float_list(r->second));
}

// Works out the model type before it judges the device, so the same unsupported device gives a
// different message for each type. The binned road ends in `ranking_rows`; the unbinned one
// repeats its steps here on its own model type.
nb::object module_ranking(nb::handle model, nb::handle device_obj) {
  const std::string device = arg_str(device_obj, "device");
  PyHistFactoryModel* hf = as_histfactory_model(model);
  if (hf == nullptr) {
    PyUnbinnedModel* ub = as_unbinned_model(model);
    if (ub == nullptr) raise_type_error(kExpectedModel);
    const SharedBorrow borrow(ub->borrow);
    if (device != "cpu") raise_value_error("UnbinnedModel ranking only supports device='cpu'.");
    // The ranking measures shifts of the POI, so a model without one is refused before it is
    // copied and any fit is started.
    const auto poi = ub->model.poi_index();
    if (!poi) raise_value_error("UnbinnedModel has no POI (spec.model.poi is required for ranking)");
    std::optional<kr::unbinned::model::UnbinnedModel> copy(ub->model);
    Result<std::vector<kr::inference::mle::RankingEntry>> rows = fail(Error::computation("ranking did not run"));
    run_interruptible([&] {
      rows = kr::inference::hypotest::unbinned_ranking_impl(*copy, MaximumLikelihoodEstimator{}, *poi);
      copy.reset();
    });
    if (!rows) raise_core_error("Unbinned ranking failed: ", rows.error());
    return ranking_rows_to_py(*rows);
  }
  if (device == "cuda") {
    // Both refusals of a device take the borrow first, so whatever the borrow itself raises comes
    // ahead of the device message.
    const SharedBorrow borrow(hf->borrow);
    raise_value_error("Device 'cuda' not available. Build korvalis with GPU (CUDA) support to rank on the GPU.");
  }
  if (device != "cpu") {
    const SharedBorrow borrow(hf->borrow);
    raise_value_error("Device '" + device + "' not supported for ranking. Use 'cpu' or 'cuda'.");
  }
  return ranking_rows(*hf, MaximumLikelihoodEstimator{});
}

// Chooses between three roads. An unbinned model takes its own batch fitter whatever `batch` says.
// A binned model on the CPU takes the batch road with `batch=True, compute_hessian=False`, and the
// full road for the other three combinations. Other devices end in an error.
nb::object module_fit_toys(nb::handle model, nb::handle params_obj, nb::handle n_obj, nb::handle seed_obj,
                           nb::handle device_obj, nb::handle batch_obj, nb::handle hessian_obj,
                           nb::handle retries_obj, nb::handle max_iter_obj, nb::handle init_obj) {
  const std::vector<double> params = arg_f64_seq(params_obj, "params");
  const std::uint64_t n_toys = arg_u64(n_obj, "n_toys");
  const std::uint64_t seed = arg_u64(seed_obj, "seed");
  const std::string device = arg_str(device_obj, "device");
  const bool batch = arg_bool(batch_obj, "batch");
  const bool compute_hessian = arg_bool(hessian_obj, "compute_hessian");
  const std::uint64_t max_retries = arg_u64(retries_obj, "max_retries");
  const std::uint64_t max_iter = arg_u64(max_iter_obj, "max_iter");
  std::optional<std::vector<double>> init_params;
  // None leaves the optional empty and the model's own start values in use; an empty sequence is
  // different, being a given vector of length 0.
  if (!init_obj.is_none()) init_params = arg_f64_seq(init_obj, "init_params");

  PyHistFactoryModel* hf = as_histfactory_model(model);
  if (hf == nullptr) {
    PyUnbinnedModel* ub = as_unbinned_model(model);
    if (ub == nullptr) raise_type_error(kExpectedModel);
    const SharedBorrow borrow(ub->borrow);
    if (device != "cpu") raise_value_error("UnbinnedModel fit_toys only supports device='cpu'.");
    // Only these settings come from the caller; the rest of the configuration keeps its defaults.
    // The start values go to the fitter as an argument, unlike the binned roads, which write them
    // into the model copy.
    kr::inference::unbinned_batch::BatchToyFitConfig config;
    config.max_retries = max_retries;
    config.estimator.max_iter = max_iter;
    config.compute_hessian = compute_hessian;
    std::optional<kr::unbinned::model::UnbinnedModel> copy(ub->model);
    std::vector<Result<kr::FitResult>> entries;
    run_interruptible([&] {
      entries = kr::inference::unbinned_batch::fit_unbinned_toys_batch_cpu(*copy, params, n_toys, seed, init_params,
                                                                           config);
      copy.reset();
    });
    return toy_results_to_py(std::move(entries), "Unbinned toy fit failed: ");
  }
  // Shared by both binned CPU roads, so `max_iter` means the same with `batch` on or off.
  MaximumLikelihoodEstimator est;
  est.max_iter = max_iter;
  // The batch road fits minima only: a Hessian asked for takes the full road.
  if (device == "cpu" && batch && !compute_hessian) {
    const SharedBorrow borrow(hf->borrow);
    // The same check, with the same phrase, as on the full road, so bad parameters give one
    // message whichever road is taken.
    if (auto ok = hf->model.check_parameters_finite(params); !ok) raise_core_error("Toy fit failed: ", ok.error());
    std::optional<HistFactoryModel> copy(toy_model_copy(*hf, init_params));
    std::vector<Result<kr::FitResult>> entries;
    run_interruptible([&] {
      entries = kr::inference::batch::fit_toys_batch(*copy, params, n_toys, seed, est, max_retries);
      copy.reset();
    });
    return toy_results_to_py(std::move(entries), "Batch toy fit failed: ");
  }
  // Reached with `batch=False` or with a Hessian asked for. `max_retries` is passed explicitly
  // because the function's own default is 0, not the 3 that Python callers get.
  if (device == "cpu") return fit_toys_full(est, *hf, params_obj, n_obj, seed_obj, init_params, max_retries);
  if (device == "cuda" || device == "metal") {
    const Error err = device == "cuda"
                          ? Error::computation("CUDA support not compiled in. Rebuild korvalis with CUDA enabled to "
                                               "use device='cuda'.")
                          : Error::computation("Metal support not compiled in. Rebuild korvalis with Metal enabled "
                                               "to use device='metal'.");
    raise_core_error("GPU batch toy fit failed: ", err);
  }
  // The function ends here without a return value, which works only because the raise helper does
  // not return.
  raise_value_error("Device '" + device + "' not supported for fit_toys. Use 'cpu', 'cuda', or 'metal'.");
}

// The expectation is computed directly on the caller's model under the interpreter lock: one
// evaluation and no fits, so there is neither a copy nor an interruptible run.
nb::object module_asimov_data(nb::handle model, nb::handle params_obj) {
  PyHistFactoryModel& hf = histfactory_arg(model);
  const std::vector<double> params = arg_f64_seq(params_obj, "params");
  const SharedBorrow borrow(hf.borrow);
  // A different test from the one on the toy roads, which ask for finite parameters. Expected
  // counts that come out infinite are caught by the check after the evaluation.
  if (auto ok = hf.model.check_parameters_not_nan(params); !ok) raise_core_error("asimov_data failed: ", ok.error());
  auto expected = hf.model.expected_data_pyhf_main(params);
  if (!expected) raise_core_error("asimov_data failed: ", expected.error());
  // An infinite count is no data: every road that installs observations refuses it.
  if (auto ok = kr::inference::toys::check_expected_finite(*expected, params, "an Asimov dataset needs"); !ok) {
    raise_core_error("asimov_data failed: ", ok.error());
  }
  return float_list(*expected);
}

}  // namespace

nb::object estimator_ranking(const MaximumLikelihoodEstimator& options, nb::handle model) {
  return ranking_rows(histfactory_arg(model), options);
}

nb::object estimator_fit_toys(const MaximumLikelihoodEstimator& options, nb::handle model, nb::handle params,
                              nb::handle n_toys, nb::handle seed) {
  // Leaves out the last two arguments, so the toys start from the model's own initial values and
  // are not retried.
  return fit_toys_full(options, histfactory_arg(model), params, n_toys, seed);
}

// Sets the sample's nominal yields and then evaluates the loss. The new yields stay in the model
// after the call, so every later use of that model sees them, even when the loss itself fails.
nb::object estimator_q0_loss(const MaximumLikelihoodEstimator& options, nb::handle model, nb::handle channel_obj,
                             nb::handle sample_obj, nb::handle nominal_obj) {
  PyHistFactoryModel& hf = histfactory_arg(model);
  // Exclusive, unlike the shared borrows elsewhere, because `apply_nominal` writes to the model.
  // It covers the evaluation too, so the loss is computed with the yields just set.
  const ExclusiveBorrow borrow(hf.borrow);
  const std::string channel = arg_str(channel_obj, "channel");
  const std::string sample = arg_str(sample_obj, "sample");
  const std::vector<double> nominal = extract_f64_vec(nominal_obj, "nominal");
  const auto [c, s] = apply_nominal(hf, channel, sample, nominal);
  return loss_to_py(options.q0_like_loss_and_grad_sample_nominal(hf.model, c, s), "q0_like failed: ");
}

// Follows the same steps as the q0 loss, including the lasting change to the model, with the
// tested value of mu as an extra input.
nb::object estimator_qmu_loss(const MaximumLikelihoodEstimator& options, nb::handle model, nb::handle mu_obj,
                              nb::handle channel_obj, nb::handle sample_obj, nb::handle nominal_obj) {
  PyHistFactoryModel& hf = histfactory_arg(model);
  const ExclusiveBorrow borrow(hf.borrow);
  const double mu_test = arg_f64(mu_obj, "mu_test");
  const std::string channel = arg_str(channel_obj, "channel");
  const std::string sample = arg_str(sample_obj, "sample");
  // Must stay ahead of `apply_nominal`: a refused `mu_test` then leaves the model's yields as they
  // were.
  if (!std::isfinite(mu_test)) raise_value_error("mu_test must be finite");
  const std::vector<double> nominal = extract_f64_vec(nominal_obj, "nominal");
  const auto [c, s] = apply_nominal(hf, channel, sample, nominal);
  return loss_to_py(options.qmu_like_loss_and_grad_sample_nominal(hf.model, c, s, mu_test), "qmu_like failed: ");
}

void register_toys(nb::module_& m) {
  m.def("ranking", &module_ranking, param("model"), nb::kw_only(), param("device") = "cpu",
        nb::sig("def ranking(model, *, device='cpu')"),
        "Unified nuisance-parameter ranking (impact on POI).\n\n"
        "Dispatches on model type: HistFactoryModel (CPU/CUDA), UnbinnedModel (CPU only).");
  // The default seed is a constant, so calls that leave it out all start from seed 42; independent
  // sets of toys need different seeds. The defaults are repeated by hand in the signature text and
  // have to be changed together with it.
  m.def("fit_toys", &module_fit_toys, param("model"), param("params"), nb::kw_only(), param("n_toys") = 1000,
        param("seed") = 42, param("device") = "cpu", param("batch") = true, param("compute_hessian") = false,
        param("max_retries") = 3, param("max_iter") = 5000, param("init_params") = nb::none(),
        nb::sig("def fit_toys(model, params, *, n_toys=1000, seed=42, device='cpu', batch=True, "
                "compute_hessian=False, max_retries=3, max_iter=5000, init_params=None)"),
        "Unified toy fitting: generate Poisson toys and fit each.\n\n"
        "Dispatches on model type: HistFactoryModel (CPU, CUDA or Metal), UnbinnedModel (CPU only).\n"
        "batch=True (default): fast mode without Hessian and covariance.\n"
        "batch=False or compute_hessian=True: full mode with Hessian (HistFactory, CPU only).\n"
        "max_retries: a toy fit that does not converge is retried from jittered starts.\n"
        "device='cuda' or 'metal': GPU-accelerated batch (HistFactory only).");
  m.def("asimov_data", &module_asimov_data, param("model"), param("params"),
        nb::sig("def asimov_data(model, params)"),
        "Generate an Asimov (deterministic expected) **main** dataset for a HistFactory model.\n\n"
        "Returns a flat vector of main-bin expectations (no auxdata),\n"
        "suitable for passing as `data` to `fit` or to the model's `with_observed_main`.");
}

}  // namespace kr::py
