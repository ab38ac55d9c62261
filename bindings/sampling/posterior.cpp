// The posterior's MAP estimate from Python: map_estimate(model, priors, ...) with one
// normal prior per parameter. The arguments are read and the model copied under the
// interpreter lock; the estimate runs with the lock released.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "errors.hpp"
#include "platform/number_text.hpp"
#include "interrupt.hpp"
#include "optimize/given_start.hpp"
#include "sampling/posterior/map_estimate.hpp"
#include "sampling/posterior/posterior_model.hpp"
#include "model_union.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

using kr::sampling::posterior::MapEstimateConfig;
using kr::sampling::posterior::MapEstimateResult;
using kr::sampling::posterior::PosteriorModel;
using kr::sampling::posterior::Prior;

// An absent vector becomes None, while a present but empty one becomes an empty list, so Python
// can tell "not computed" from "no parameters".
nb::object f64_list_or_none(const std::optional<std::vector<double>>& values) {
  if (!values) return nb::none();
  nb::list out;
  for (const double v : *values) out.append(v);
  return out;
}

// Reads each field of the result while the interpreter lock is held, since it makes Python objects
// throughout. The keys are the ones the map_estimate docstring promises; se, param_names and
// shrinkage stay in the dict as None when they have no value, so a caller can index them without a
// check.
nb::dict map_result_to_py(const MapEstimateResult& r) {
  nb::dict d;
  d["params"] = f64_list_or_none(r.params);
  d["se"] = f64_list_or_none(r.se);
  d["nll_posterior"] = r.nll_posterior;
  d["nll"] = r.nll;
  d["log_prior"] = r.log_prior;
  d["n_iter"] = r.n_iter;
  d["converged"] = r.converged;
  if (r.param_names) {
    nb::list names;
    for (const std::string& name : *r.param_names) names.append(nb::str(name.data(), name.size()));
    d["param_names"] = names;
  } else {
    d["param_names"] = nb::none();
  }
  d["shrinkage"] = f64_list_or_none(r.shrinkage);
  return d;
}

// Works in three stages: read and check the arguments, run the estimate on private C++ data, then
// raise, warn or convert. No Python handle is touched inside run_interruptible, because the lock
// is not held there.
nb::object map_estimate_py(nb::handle model_obj, nb::handle priors_obj, nb::handle max_iter_obj, nb::handle tol_obj,
                           nb::handle compute_se_obj, nb::handle init_obj) {
  const auto pairs = arg_f64_pairs(priors_obj, "priors");
  MapEstimateConfig config;
  config.max_iter = arg_u64(max_iter_obj, "max_iter");
  config.tol = arg_f64(tol_obj, "tol");
  config.compute_se = arg_bool(compute_se_obj, "compute_se");
  // None leaves config.init unset, which selects the model's own start values and also skips the
  // bounds warning below.
  if (!init_obj.is_none()) config.init = extract_f64_vec(init_obj, "init");
  // Held in an optional so that the copy can be destroyed inside the lock-free section, not at the
  // end of this function.
  std::optional<PosteriorModel> model(extract_posterior_model(model_obj));
  std::vector<Prior> priors;
  priors.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [center, width] = pairs[i];
    // The index in the message counts from zero: for priors [(0, 1), (inf, 1)] the loop accepts
    // the first pair and raises for priors[1].
    if (!std::isfinite(center)) {
      raise_value_error("priors[" + std::to_string(i) + "] center must be finite, got " +
                        kr::platform::plain_float(center));
    }
    priors.push_back(Prior::normal(center, width));
  }

  // A start outside the bounds is clamped onto them, as a fit's is: said by a warning.
  const std::optional<std::string> outside =
      config.init ? kr::optimize::start_outside_bounds(*model, *config.init, "init") : std::nullopt;
  // The lambda assigns the real outcome, but a Result needs a value before that, so it starts as
  // an error. If the lambda were ever skipped, the caller would see this message and not an empty
  // estimate.
  Result<MapEstimateResult> result = fail(Error::computation("MAP estimate did not run"));
  run_interruptible([&] {
    // The priors are moved out here and must not be used afterwards; the config is still owned by
    // this function.
    result = model->run_map_estimate(std::move(priors), config);
    model.reset();
  });
  // Errors are raised only after run_interruptible has returned, when Python exceptions can be set
  // again. The start warning comes after this check, so a failed estimate raises its error without
  // the warning.
  if (!result) raise_core_error("MAP estimation failed: ", result.error());
  if (outside) warn_runtime(*outside);
  return map_result_to_py(*result);
}

}  // namespace

void register_posterior(nb::module_& m) {
  // The defaults stand twice, in the param() values that take effect and in the signature text
  // that help() shows. Change both together.
  m.def("map_estimate", &map_estimate_py, param("model"), param("priors"), nb::kw_only(), param("max_iter") = 1000,
        param("tol") = 1e-8, param("compute_se") = true, param("init") = nb::none(),
        nb::sig("def map_estimate(model, priors, *, max_iter=1000, tol=1e-8, compute_se=True, init=None)"),
        "Maximum-a-posteriori estimate of a model under normal priors.\n\n"
        "priors: one (center, width) pair per parameter, in the model's parameter order, each a\n"
        "normal prior N(center, width) on the parameter's own scale (its kernel\n"
        "-0.5 ((x - center) / width)^2 is added to the log likelihood); center must be finite and\n"
        "width finite and > 0. The negative log posterior is minimised inside the model's bounds\n"
        "from init (default: the model's start values), with at most max_iter iterations to the\n"
        "tolerance tol. A category the data separate leaves an end point on a nearly flat slope:\n"
        "it is followed to the mode the prior sets there, or reported not converged.\n\n"
        "Returns a dict: params (the mode), se (standard errors from the curvature of the\n"
        "negative log posterior, None when compute_se is False or the curvature is unusable),\n"
        "nll_posterior (the minimised objective), nll (the model's own nll at the mode),\n"
        "log_prior (the sum of the prior kernels there), n_iter, converged, param_names, and\n"
        "shrinkage ((map - mle) / mle per parameter, map - mle where the fit's value is near 0;\n"
        "None when the maximum-likelihood fit fails).");
}

}  // namespace kr::py
