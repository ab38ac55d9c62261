// A private fit of the mixed and composed GLM classes with the maximum-likelihood
// estimator, for the Python tests until the fitting functions accept these classes.
// Compiled only into test builds.
#ifdef KR_PY_TEST_HOOKS

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "errors.hpp"
#include "fit_results.hpp"
#include "model_class.hpp"
#include "registry.hpp"
#include "inference/builder/fits.hpp"
#include "inference/lmm/fits.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

using kr::inference::mle::MaximumLikelihoodEstimator;

// The two wrappers answer different questions: an empty optional means that `obj` is not a
// PyModel<Model>, while a Result holding an error means that it is one and its fit failed. fit_any
// relies on this to stop at the first matching class even when the fit goes wrong.
template <class Model>
std::optional<kr::Result<kr::FitResult>> try_fit(nb::handle obj, const MaximumLikelihoodEstimator& est,
                                                const std::optional<std::vector<double>>& init) {
  PyModel<Model>* held = nullptr;
  if (!nb::try_cast<PyModel<Model>*>(obj, held) || held == nullptr) return std::nullopt;
  // Copied while the interpreter lock is still held, so the fit below reads nothing that belongs
  // to the Python object.
  const Model copy = held->model;
  // The lock comes back only when this leaves scope, after the return value is built; the fit
  // expression must therefore touch no Python object.
  nb::gil_scoped_release release;
  return init ? est.fit_from(copy, *init) : est.fit(copy);
}

template <class... Models>
kr::Result<kr::FitResult> fit_any(nb::handle obj, const MaximumLikelihoodEstimator& est,
                                  const std::optional<std::vector<double>>& init) {
  std::optional<kr::Result<kr::FitResult>> out;
  ((out ? void() : void(out = try_fit<Models>(obj, est, init))), ...);
  if (!out) raise_value_error("not a mixed or composed GLM model");
  return std::move(*out);
}

nb::object fit_glm(nb::handle model, nb::handle max_iter, nb::handle tol, nb::handle init) {
  MaximumLikelihoodEstimator est;
  est.max_iter = arg_u64(max_iter, "max_iter");
  est.tol = arg_f64(tol, "tol");
  std::optional<std::vector<double>> start;
  // None leaves `start` empty and selects est.fit; an empty sequence still counts as given and
  // goes to est.fit_from.
  if (!init.is_none()) start = arg_f64_seq(init, "init");
  using namespace kr::inference;
  auto r = fit_any<lmm::LmmMarginalModel, builder::ComposedGlmModel>(model, est, start);
  if (!r) raise_core_error("Fit failed: ", r.error());
  return fit_result_to_py(std::move(*r));
}

}  // namespace

void register_glm_test_hooks(nb::module_& m) {
  m.def("_test_fit_glm", &fit_glm, param("model"), nb::kw_only(), param("max_iter") = 1000, param("tol") = 1e-6,
        param("init") = nb::none());
}

}  // namespace kr::py

#endif
