// Python classes of the linear, logistic, Poisson and negative-binomial regression models.
#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "design_arg.hpp"
#include "errors.hpp"
#include "model_class.hpp"
#include "registry.hpp"
#include "models/regression/count.hpp"
#include "models/regression/linear.hpp"
#include "models/regression/logistic.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

using kr::models::regression::CountData;
using kr::models::regression::LinearRegressionModel;
using kr::models::regression::LogisticRegressionModel;
using kr::models::regression::NegativeBinomialRegressionModel;
using kr::models::regression::PoissonRegressionModel;

bool intercept_flag(nb::handle obj) { return arg_bool(obj, "include_intercept"); }

// None gives nullopt, while an empty sequence stays a present offset of length zero, so the model
// can tell the two apart.
std::optional<std::vector<double>> offset_arg(nb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return arg_f64_seq(obj, "offset");
}

// Shared by both count classes: PoissonRegressionModel::create does the checking, and take_data
// then hands over the checked data. Negative-binomial input is thus held to the same rules and
// gets the same error texts as Poisson input.
CountData count_data(nb::handle x, nb::handle y, nb::handle include_intercept, nb::handle offset) {
  // Arguments are converted in signature order, which decides the error reported when several are
  // bad.
  DesignArg rows(x, "x");
  auto counts = arg_u64_seq(y, "y");
  const bool intercept = intercept_flag(include_intercept);
  auto off = offset_arg(offset);
  return take_or_raise(PoissonRegressionModel::create(rows.input(), std::move(counts), intercept, std::move(off)))
      .take_data();
}

// Registers one model class: init adds the constructor, then def_model_surface adds what the model
// classes share. The callback captures name, doc and init by reference, so register_class has to
// run it before this function returns.
template <class Model, class Init>
void define_class(nb::module_& m, const char* name, const char* doc, Init&& init) {
  register_class<PyModel<Model>>(m, name, [&](nb::module_& mod) {
    // is_final stops Python code from subclassing the model.
    nb::class_<PyModel<Model>> cls(mod, name, doc, nb::is_final());
    init(cls);
    def_model_surface<Model>(cls);
  });
}

}  // namespace

void register_regression(nb::module_& m) {
  using PyLinear = PyModel<LinearRegressionModel>;
  using PyLogistic = PyModel<LogisticRegressionModel>;
  using PyPoisson = PyModel<PoissonRegressionModel>;
  using PyNegBin = PyModel<NegativeBinomialRegressionModel>;

  define_class<LinearRegressionModel>(
      m, "LinearRegressionModel", "Python wrapper for `LinearRegressionModel` (Gaussian, sigma fixed to 1).",
      [](nb::class_<PyLinear>& cls) {
        // nanobind passes __init__ raw storage for self, so the object is built with placement
        // new. Conversion and create come first: if one of them throws, no half-built object is
        // left behind.
        cls.def(
            "__init__",
            [](PyLinear* self, nb::handle x, nb::handle y, nb::handle include_intercept) {
              DesignArg rows(x, "x");
              auto ys = arg_f64_seq(y, "y");
              const bool intercept = intercept_flag(include_intercept);
              new (self) PyLinear{take_or_raise(LinearRegressionModel::create(rows.input(), std::move(ys), intercept))};
            },
            param("x"), param("y"), nb::kw_only(), param("include_intercept") = true,
            nb::sig("def __init__(self, x, y, *, include_intercept=True) -> None"));
      });

  define_class<LogisticRegressionModel>(
      m, "LogisticRegressionModel", "Python wrapper for `LogisticRegressionModel`.", [](nb::class_<PyLogistic>& cls) {
        cls.def(
            "__init__",
            [](PyLogistic* self, nb::handle x, nb::handle y, nb::handle include_intercept) {
              DesignArg rows(x, "x");
              // Responses are read as 8-bit unsigned integers, unlike the doubles of the linear
              // model.
              auto ys = arg_u8_seq(y, "y");
              const bool intercept = intercept_flag(include_intercept);
              new (self) PyLogistic{take_or_raise(LogisticRegressionModel::create(rows.input(), std::move(ys), intercept))};
            },
            param("x"), param("y"), nb::kw_only(), param("include_intercept") = true,
            nb::sig("def __init__(self, x, y, *, include_intercept=True) -> None"));
      });

  define_class<PoissonRegressionModel>(
      m, "PoissonRegressionModel", "Python wrapper for `PoissonRegressionModel`.", [](nb::class_<PyPoisson>& cls) {
        cls.def(
            "__init__",
            [](PyPoisson* self, nb::handle x, nb::handle y, nb::handle include_intercept, nb::handle offset) {
              // The constructor is called directly, without create, because count_data has already
              // put the same values through it. Skipping count_data here would skip those checks.
              new (self) PyPoisson{PoissonRegressionModel(count_data(x, y, include_intercept, offset))};
            },
            param("x"), param("y"), nb::kw_only(), param("include_intercept") = true, param("offset") = nb::none(),
            nb::sig("def __init__(self, x, y, *, include_intercept=True, offset=None) -> None"));
      });

  define_class<NegativeBinomialRegressionModel>(
      m, "NegativeBinomialRegressionModel",
      "Python wrapper for `NegativeBinomialRegressionModel` (NB2 mean/dispersion).", [](nb::class_<PyNegBin>& cls) {
        // Same arguments and conversion path as the Poisson class; only the model built from the
        // checked data differs. A change to count_data affects both constructors.
        cls.def(
            "__init__",
            [](PyNegBin* self, nb::handle x, nb::handle y, nb::handle include_intercept, nb::handle offset) {
              new (self) PyNegBin{NegativeBinomialRegressionModel(count_data(x, y, include_intercept, offset))};
            },
            param("x"), param("y"), nb::kw_only(), param("include_intercept") = true, param("offset") = nb::none(),
            nb::sig("def __init__(self, x, y, *, include_intercept=True, offset=None) -> None"));
      });
}

}  // namespace kr::py
