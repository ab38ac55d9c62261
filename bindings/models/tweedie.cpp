// Python classes of the Gamma and Tweedie regression models. Their nll and grad_nll
// failures reach Python as the error's display text alone.
#include <new>
#include <utility>

#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "design_arg.hpp"
#include "errors.hpp"
#include "model_class.hpp"
#include "registry.hpp"
#include "models/tweedie/models.hpp"

namespace nb = nanobind;

namespace kr::py {

// Both classes follow one pattern: register_class gets the class name and a lambda that builds the
// nb::class_. The name is written twice and must also match kRegistrationOrder in module.cpp. A
// class missing from that list would still be an attribute of the module but would be left out of
// `__all__`.
void register_tweedie(nb::module_& m) {
  using kr::models::tweedie::GammaRegressionModel;
  using kr::models::tweedie::TweedieRegressionModel;
  using PyGamma = PyModel<GammaRegressionModel>;
  using PyTweedie = PyModel<TweedieRegressionModel>;

  register_class<PyGamma>(m, "GammaRegressionModel", [](nb::module_& mod) {
    nb::class_<PyGamma> cls(mod, "GammaRegressionModel",
                            "Python wrapper for `GammaRegressionModel` (Gamma GLM, log link).", nb::is_final());
    cls.def(
        "__init__",
        [](PyGamma* self, nb::handle x, nb::handle y, nb::handle include_intercept) {
          // The arguments are converted in the order of the Python signature, so when several are
          // bad the first one is reported. `rows` is a named local because create() reads
          // rows.input(), and it stays alive until create() has returned.
          DesignArg rows(x, "x");
          auto ys = arg_f64_seq(y, "y");
          const bool intercept = arg_bool(include_intercept, "include_intercept");
          // nanobind has already allocated the storage behind `self`, so the object is built in
          // place. If take_or_raise throws, no PyGamma has been constructed there.
          new (self) PyGamma{take_or_raise(GammaRegressionModel::create(rows.input(), std::move(ys), intercept))};
        },
        param("x"), param("y"), nb::kw_only(), param("include_intercept") = true,
        nb::sig("def __init__(self, x, y, *, include_intercept=True) -> None"));
    def_model_surface<GammaRegressionModel, EvalErrors::Bare>(cls);
  });

  register_class<PyTweedie>(m, "TweedieRegressionModel", [](nb::module_& mod) {
    nb::class_<PyTweedie> cls(mod, "TweedieRegressionModel",
                              "Python wrapper for `TweedieRegressionModel` (Tweedie GLM, log link, p \xE2\x88\x88 (1,2)).",
                              nb::is_final());
    cls.def(
        "__init__",
        [](PyTweedie* self, nb::handle x, nb::handle y, nb::handle p, nb::handle include_intercept) {
          DesignArg rows(x, "x");
          auto ys = arg_f64_seq(y, "y");
          const double power = arg_f64(p, "p");
          const bool intercept = arg_bool(include_intercept, "include_intercept");
          // create() takes the intercept before the power, the reverse of the Python signature.
          // bool and double convert to each other implicitly, so the compiler cannot be relied on
          // to notice swapped arguments.
          new (self) PyTweedie{
              take_or_raise(TweedieRegressionModel::create(rows.input(), std::move(ys), intercept, power))};
        },
        param("x"), param("y"), nb::kw_only(), param("p") = 1.5, param("include_intercept") = true,
        nb::sig("def __init__(self, x, y, *, p=1.5, include_intercept=True) -> None"));
    def_dimension<TweedieRegressionModel>(cls);
    cls.def("power", [](const PyTweedie& s) { return s.model.power(); }, nb::sig("def power(self) -> float"));
    def_evaluation<TweedieRegressionModel, EvalErrors::Bare>(cls);
  });
}

}  // namespace kr::py
