/*
 * Turns a Python model object into the core model union by testing it against one class after
 * another and copying the core model of the first that matches. The plain extraction is the data
 * form called without data, so both share one path. HistFactoryModel is tested first because it
 * alone accepts replacement observations. An object that matches no class ends in ValueError.
 */
#include "model_union.hpp"

#include <utility>

#include "benchmark_models.hpp"
#include "borrow.hpp"
#include "errors.hpp"
#include "histfactory_model.hpp"
#include "unbinned_model.hpp"

namespace kr::py {

namespace {

constexpr const char* kUnsupportedModel =
    "Unsupported model type. Expected HistFactoryModel, UnbinnedModel, GaussianMeanModel, FunnelModel, "
    "FunnelNcpModel, StdNormalModel, a regression model, OrderedLogitModel, OrderedProbitModel, ComposedGlmModel, "
    "LmmMarginalModel, a survival model, an interval-censored model, a PK model, GammaRegressionModel, "
    "TweedieRegressionModel, GevModel, GpdModel, or EightSchoolsModel.";

// A shared borrow of the object while its core model is copied into the union.
template <class T>
std::optional<kr::inference::posterior::PosteriorModel> copy_model(nanobind::handle obj) {
  T* holder = as_instance<T>(obj);
  // Null means the object is of another class; the empty result lets the caller try the next one.
  if (holder == nullptr) return std::nullopt;
  // Held until the return value has been built, so the copy is complete before the borrow ends.
  const SharedBorrow borrow(holder->borrow);
  return kr::inference::posterior::PosteriorModel(holder->model);
}

}  // namespace

using kr::inference::posterior::PosteriorModel;

PosteriorModel extract_posterior_model(nanobind::handle model) { return extract_posterior_model_with_data(model, {}); }

PosteriorModel extract_posterior_model_with_data(nanobind::handle model, const std::optional<std::vector<double>>& data) {
  if (PyHistFactoryModel* hf = as_histfactory_model(model)) {
    const SharedBorrow borrow(hf->borrow);
    if (!data) return PosteriorModel(hf->model);
    auto copy = hf->model.with_observed_main(*data);
    if (!copy) raise_core_error("Failed to set observed data: ", copy.error());
    return PosteriorModel(std::move(*copy));
  }
  // Tested before the remaining classes, so with data given even an object of no accepted class
  // gets this message, not the list of classes.
  if (data) raise_value_error("data= is only supported for HistFactoryModel");
  // The classes in the extraction's order; regression, survival, PK and extreme-value
  // classes join between StdNormalModel and EightSchoolsModel.
  if (auto m = copy_model<PyUnbinnedModel>(model)) return std::move(*m);
  if (auto m = copy_model<PyGaussianMeanModel>(model)) return std::move(*m);
  if (auto m = copy_model<PyFunnelModel>(model)) return std::move(*m);
  if (auto m = copy_model<PyFunnelNcpModel>(model)) return std::move(*m);
  if (auto m = copy_model<PyStdNormalModel>(model)) return std::move(*m);
  if (auto m = copy_model<PyEightSchoolsModel>(model)) return std::move(*m);
  raise_value_error(kUnsupportedModel);
}

}  // namespace kr::py
