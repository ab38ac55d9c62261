/*
 * Tests a Python object against the bound model classes one after another and returns a copy of
 * its core model inside the PosteriorModel union. The copy helpers answer a class mismatch with an
 * empty optional, so the extraction simply moves on to the next class and raises once none has
 * matched. HistFactoryModel is handled first because it alone can take replacement observations.
 * Holders with a borrow counter are copied under a shared borrow, the others directly. A table
 * pairs class names with the same helpers for the batch fit, which accepts fewer classes.
 */
#include "model_union.hpp"

#include <utility>

#include "benchmark_models.hpp"
#include "borrow.hpp"
#include "errors.hpp"
#include "histfactory_model.hpp"
#include "hybrid_model.hpp"
#include "model_class.hpp"
#include "unbinned_model.hpp"

namespace kr::py {

namespace {

// The text names some families as a group: "a survival model" covers the exponential, Weibull,
// log-normal AFT and Cox classes tested below.
constexpr const char* kUnsupportedModel =
    "Unsupported model type. Expected HistFactoryModel, UnbinnedModel, GaussianMeanModel, FunnelModel, "
    "FunnelNcpModel, StdNormalModel, a regression model, OrderedLogitModel, OrderedProbitModel, ComposedGlmModel, "
    "LmmMarginalModel, a survival model, an interval-censored model, a PK model, GammaRegressionModel, "
    "TweedieRegressionModel, GevModel, GpdModel, or EightSchoolsModel.";

// A shared borrow of the object while its core model is copied into the union.
template <class T>
std::optional<kr::sampling::posterior::PosteriorModel> copy_model(nanobind::handle obj) {
  // T is the Python holder type and must have the members `borrow` and `model`. A null pointer is
  // the ordinary answer for an object of another class, not an error.
  T* holder = as_instance<T>(obj);
  if (holder == nullptr) return std::nullopt;
  // The counter lives in the holder, so the borrow can be taken only after the class has matched.
  // The guard is destroyed after the return value has been built, so it covers the whole copy.
  const SharedBorrow borrow(holder->borrow);
  return kr::sampling::posterior::PosteriorModel(holder->model);
}

// A class that holds its core model by value and never changes it (no borrow counter).
template <class Model>
std::optional<kr::sampling::posterior::PosteriorModel> copy_value_model(nanobind::handle obj) {
  // The template argument here is the core model type, which PyModel wraps, whereas copy_model
  // takes the holder type. Reading without a borrow relies on the model staying unchanged; a class
  // that gains a setter would belong with copy_model.
  PyModel<Model>* holder = as_instance<PyModel<Model>>(obj);
  if (holder == nullptr) return std::nullopt;
  return kr::sampling::posterior::PosteriorModel(holder->model);
}

// Same contract as copy_model, but the holder is found through as_histfactory_model. It has no
// data argument, so an entry of the batch list keeps the observations its model already has.
std::optional<kr::sampling::posterior::PosteriorModel> copy_histfactory(nanobind::handle obj) {
  PyHistFactoryModel* hf = as_histfactory_model(obj);
  if (hf == nullptr) return std::nullopt;
  const SharedBorrow borrow(hf->borrow);
  return kr::sampling::posterior::PosteriorModel(hf->model);
}

namespace bd = kr::models::builder;
namespace lm = kr::models::lmm;
namespace rg = kr::models::regression;
namespace od = kr::models::ordinal;
namespace pk = kr::models::pk;
namespace sv = kr::models::survival;
namespace tw = kr::models::tweedie;

// The list form of the batch fit accepts these classes, tested in this order.
constexpr BatchFitKind kBatchFitKinds[] = {
    {"HistFactoryModel", &copy_histfactory},
    {"GaussianMeanModel", &copy_model<PyGaussianMeanModel>},
    {"LinearRegressionModel", &copy_value_model<rg::LinearRegressionModel>},
    {"LogisticRegressionModel", &copy_value_model<rg::LogisticRegressionModel>},
    {"OrderedLogitModel", &copy_value_model<od::OrderedLogitModel>},
    {"OrderedProbitModel", &copy_value_model<od::OrderedProbitModel>},
    {"PoissonRegressionModel", &copy_value_model<rg::PoissonRegressionModel>},
    {"NegativeBinomialRegressionModel", &copy_value_model<rg::NegativeBinomialRegressionModel>},
    {"ComposedGlmModel", &copy_value_model<bd::ComposedGlmModel>},
    {"LmmMarginalModel", &copy_value_model<lm::LmmMarginalModel>},
    {"ExponentialSurvivalModel", &copy_value_model<sv::ExponentialSurvivalModel>},
    {"WeibullSurvivalModel", &copy_value_model<sv::WeibullSurvivalModel>},
    {"LogNormalAftModel", &copy_value_model<sv::LogNormalAftModel>},
    {"CoxPhModel", &copy_value_model<sv::CoxPhModel>},
    {"OneCompartmentOralPkModel", &copy_value_model<kr::models::pk::OneCompartmentOralPkModel>},
    {"OneCompartmentOralPkNlmeModel", &copy_value_model<kr::models::pk::OneCompartmentOralPkNlmeModel>},
};

}  // namespace

using kr::sampling::posterior::PosteriorModel;

// The braces make an empty optional, meaning no replacement data. An empty vector would be
// different: it counts as data and would go to with_observed_main.
PosteriorModel extract_posterior_model(nanobind::handle model) { return extract_posterior_model_with_data(model, {}); }

PosteriorModel extract_posterior_model_with_data(nanobind::handle model, const std::optional<std::vector<double>>& data) {
  if (PyHistFactoryModel* hf = as_histfactory_model(model)) {
    // The borrow spans both ways out of this block, the plain copy and the one with new
    // observations.
    const SharedBorrow borrow(hf->borrow);
    if (!data) return PosteriorModel(hf->model);
    // The result holds either a separate model with the new observations or the core's error, so
    // it has to be tested before it is used.
    auto copy = hf->model.with_observed_main(*data);
    if (!copy) raise_core_error("Failed to set observed data: ", copy.error());
    // `copy` is a local, so its contents can be moved into the union instead of being copied a
    // second time.
    return PosteriorModel(std::move(*copy));
  }
  // This comes before the class tests, so an unsupported object passed together with data gets
  // this message and not the one about model types.
  if (data) raise_value_error("data= is only supported for HistFactoryModel");
  // The classes in the extraction's order: the union's order, except that the
  // interval-censored classes come after the extreme-value ones.
  if (auto m = copy_model<PyUnbinnedModel>(model)) return std::move(*m);
  // In each of these tests `m` is empty unless the class matched, and the move hands over the
  // model already copied by the helper.
  if (auto m = copy_model<PyHybridModel>(model)) return std::move(*m);
  if (auto m = copy_model<PyGaussianMeanModel>(model)) return std::move(*m);
  if (auto m = copy_model<PyFunnelModel>(model)) return std::move(*m);
  if (auto m = copy_model<PyFunnelNcpModel>(model)) return std::move(*m);
  if (auto m = copy_model<PyStdNormalModel>(model)) return std::move(*m);
  // The regression classes and those after them hold a core model that does not change, so they go
  // through copy_value_model and take no borrow; the last class of the chain is the exception.
  if (auto m = copy_value_model<rg::LinearRegressionModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<rg::LogisticRegressionModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<od::OrderedLogitModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<od::OrderedProbitModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<rg::PoissonRegressionModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<rg::NegativeBinomialRegressionModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<bd::ComposedGlmModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<lm::LmmMarginalModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<sv::ExponentialSurvivalModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<sv::WeibullSurvivalModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<sv::LogNormalAftModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<sv::CoxPhModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<pk::OneCompartmentOralPkModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<pk::OneCompartmentOralPkNlmeModel>(model)) return std::move(*m);
  // The classes from here down have no entry in kBatchFitKinds: a single object of them is
  // accepted here, but the list form of the batch fit does not offer them.
  if (auto m = copy_value_model<pk::TwoCompartmentIvPkModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<pk::TwoCompartmentOralPkModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<pk::ThreeCompartmentIvPkModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<pk::ThreeCompartmentOralPkModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<tw::GammaRegressionModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<tw::TweedieRegressionModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<sv::IntervalCensoredWeibullModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<sv::IntervalCensoredWeibullAftModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<sv::IntervalCensoredExponentialModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<sv::IntervalCensoredLogNormalModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<kr::models::evt::GevModel>(model)) return std::move(*m);
  if (auto m = copy_value_model<kr::models::evt::GpdModel>(model)) return std::move(*m);
  // This holder has a borrow counter again, hence copy_model.
  if (auto m = copy_model<PyEightSchoolsModel>(model)) return std::move(*m);
  // Reached only when every helper above returned an empty optional. The call raises, so no return
  // follows it.
  raise_value_error(kUnsupportedModel);
}

// The span refers to a constant array with static storage, so it stays valid for the life of the
// program and the caller owns nothing. A function from the table can be called on any object of
// the list: it returns an empty optional when the class is not its own.
std::span<const BatchFitKind> batch_fit_kinds() { return kBatchFitKinds; }

}  // namespace kr::py
