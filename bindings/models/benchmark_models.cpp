// The benchmark model classes and EightSchoolsModel with the common model-class surface:
// n_params, dim, nll, grad_nll, parameter_names, suggested_init, suggested_bounds.
#include "benchmark_models.hpp"

#include <string>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

using kr::models::benchmark::FunnelModel;
using kr::models::benchmark::FunnelNcpModel;
using kr::models::benchmark::GaussianMeanModel;
using kr::models::benchmark::StdNormalModel;
using kr::models::eight_schools::EightSchoolsModel;

// Gives a reference to the value inside the caller's Result, or raises ValueError with the error's
// display text. The reference lives only as long as that Result, so callers keep it in a named
// local and move the value out in the same statement. The dereference relies on raise_value_error
// not returning.
template <class T>
T& unwrap(Result<T>&& r) {
  if (!r) raise_value_error(r.error().display());
  return *r;
}

// The surface every model class offers. `prefixed`: core errors of nll and grad_nll carry
// "NLL computation failed: " / "Gradient computation failed: " before their text.
template <class T>
void add_surface(nb::class_<T>& c, bool prefixed) {
  // The methods share one pattern: take a shared borrow of the object first, then read the model,
  // and let the borrow end when the lambda returns. A method added here needs the same first line,
  // since the borrow must cover every read of s.model.
  c.def("n_params",
        [](const T& s) {
          const SharedBorrow borrow(s.borrow);
          return s.model.dim();
        },
        nb::sig("def n_params(self) -> int"))
      .def("dim",
           [](const T& s) {
             // Returns the same number as n_params; the two names are kept as separate bindings.
             const SharedBorrow borrow(s.borrow);
             return s.model.dim();
           },
           nb::sig("def dim(self) -> int"))
      .def(
          "nll",
          [prefixed](const T& s, nb::handle params) {
            // Taken before params is converted, so the borrow covers the conversion as well as the
            // evaluation.
            const SharedBorrow borrow(s.borrow);
            const std::vector<double> x = arg_f64_seq(params, "params");
            auto r = s.model.nll(x);
            if (!r) {
              // The flag was copied into the lambda at registration, so the error style is fixed
              // per class. When it is false the bare text is raised by the next statement.
              if (prefixed) raise_core_error("NLL computation failed: ", r.error());
              raise_value_error(r.error().display());
            }
            return *r;
          },
          param("params"), nb::sig("def nll(self, params) -> float"))
      .def(
          "grad_nll",
          [prefixed](const T& s, nb::handle params) {
            const SharedBorrow borrow(s.borrow);
            const std::vector<double> x = arg_f64_seq(params, "params");
            auto r = s.model.grad_nll(x);
            if (!r) {
              if (prefixed) raise_core_error("Gradient computation failed: ", r.error());
              raise_value_error(r.error().display());
            }
            // Built only after the error check, so a failed gradient never yields a partial list.
            nb::list out;
            for (const double v : *r) out.append(v);
            return out;
          },
          param("params"), nb::sig("def grad_nll(self, params) -> list[float]"))
      .def("parameter_names",
           [](const T& s) {
             const SharedBorrow borrow(s.borrow);
             nb::list out;
             for (const std::string& name : s.model.parameter_names()) out.append(nb::str(name.c_str()));
             return out;
           },
           nb::sig("def parameter_names(self) -> list[str]"))
      .def("suggested_init",
           [](const T& s) {
             const SharedBorrow borrow(s.borrow);
             nb::list out;
             for (const double v : s.model.parameter_init()) out.append(v);
             return out;
           },
           nb::sig("def suggested_init(self) -> list[float]"))
      .def("suggested_bounds",
           [](const T& s) {
             const SharedBorrow borrow(s.borrow);
             nb::list out;
             // One (lo, hi) tuple per parameter, in the order the model gives them.
             for (const auto& [lo, hi] : s.model.parameter_bounds()) out.append(nb::make_tuple(lo, hi));
             return out;
           },
           nb::sig("def suggested_bounds(self) -> list[tuple[float, float]]"));
}

// Registers a class whose constructor takes a single dimension. make turns that number into a
// Result holding the core model, which lets the classes differ only in their strings, default and
// factory. The sig text replaces the generated signature, so a default written there has to be
// kept equal to default_dim by hand: FunnelNcpModel has "dim=10" in its text and 10 as the
// argument.
template <class T, class Init>
void define_dim_class(nb::module_& m, const char* name, const char* doc, const char* sig, std::uint64_t default_dim,
                      Init make) {
  register_class<T>(m, name, [&](nb::module_& mod) {
    nb::class_<T> c(mod, name, doc, nb::is_final());
    // make is captured by value because nanobind keeps this lambda for as long as the class
    // exists, long after define_dim_class has returned.
    c.def(
        "__init__",
        [make](T* self, nb::handle dim_obj) {
          auto model = make(arg_u64(dim_obj, "dim"));
          // nanobind passes self as raw storage, so the object is made by placement new. unwrap
          // runs first: when the dimension is refused it raises and nothing has been constructed.
          // The empty braces start the borrow state fresh.
          new (self) T{std::move(unwrap(std::move(model))), {}};
        },
        param("dim") = default_dim, nb::sig(sig));
    add_surface(c, true);
  });
}

}  // namespace

void register_benchmark_models(nb::module_& m) {
  register_class<PyGaussianMeanModel>(m, "GaussianMeanModel", [](nb::module_& mod) {
    nb::class_<PyGaussianMeanModel> c(mod, "GaussianMeanModel", "Python wrapper for GaussianMeanModel.",
                                      nb::is_final());
    c.def(
        "__init__",
        [](PyGaussianMeanModel* self, nb::handle y_obj, nb::handle sigma_obj) {
          // Arguments are converted in declared order, so when both are bad the error about y is
          // the one raised.
          std::vector<double> y = arg_f64_seq(y_obj, "y");
          const double sigma = arg_f64(sigma_obj, "sigma");
          auto model = GaussianMeanModel::make(std::move(y), sigma);
          // model stays a named local so that the reference from unwrap is still valid while the
          // value is moved into the new object.
          new (self) PyGaussianMeanModel{std::move(unwrap(std::move(model))), {}};
        },
        param("y"), param("sigma"), nb::sig("def __init__(self, y, sigma) -> None"));
    add_surface(c, true);
  });
  // The three dimension classes differ in their defaults: calling them without arguments gives dim
  // 2 for FunnelModel, 10 for FunnelNcpModel and 1 for StdNormalModel.
  define_dim_class<PyFunnelModel>(m, "FunnelModel", "Python wrapper for FunnelModel (Neal's funnel, N-dimensional).",
                                  "def __init__(self, dim=2) -> None", 2,
                                  [](std::uint64_t d) { return FunnelModel::make(d); });
  define_dim_class<PyFunnelNcpModel>(
      m, "FunnelNcpModel", "Python wrapper for FunnelNcpModel (Neal's funnel, non-centered parameterization).",
      "def __init__(self, dim=10) -> None", 10, [](std::uint64_t d) { return FunnelNcpModel::make(d); });
  define_dim_class<PyStdNormalModel>(m, "StdNormalModel",
                                     "Python wrapper for `StdNormalModel` (standard normal in R^d).",
                                     "def __init__(self, dim=1) -> None", 1,
                                     [](std::uint64_t d) { return StdNormalModel::make(d); });
  register_class<PyEightSchoolsModel>(m, "EightSchoolsModel", [](nb::module_& mod) {
    nb::class_<PyEightSchoolsModel> c(mod, "EightSchoolsModel",
                                      "Python wrapper for `EightSchoolsModel` (hierarchical, non-centered; "
                                      "centred=True: the centred form, effects theta[j] ~ N(mu, tau)).",
                                      nb::is_final());
    c.def(
        "__init__",
        [](PyEightSchoolsModel* self, nb::handle y_obj, nb::handle sigma_obj, nb::handle mu_obj, nb::handle tau_obj,
           nb::handle centred_obj) {
          // y and sigma may be given by position; the two prior scales and centred are
          // keyword-only. All five are converted before the model is made, so a conversion error
          // comes ahead of any error from make.
          std::vector<double> y = arg_f64_seq(y_obj, "y");
          std::vector<double> sigma = arg_f64_seq(sigma_obj, "sigma");
          const double prior_mu_sigma = arg_f64(mu_obj, "prior_mu_sigma");
          const double prior_tau_scale = arg_f64(tau_obj, "prior_tau_scale");
          const bool centred = arg_bool(centred_obj, "centred");
          auto model =
              EightSchoolsModel::make(std::move(y), std::move(sigma), prior_mu_sigma, prior_tau_scale, centred);
          new (self) PyEightSchoolsModel{std::move(unwrap(std::move(model))), {}};
        },
        param("y"), param("sigma"), nb::kw_only(), param("prior_mu_sigma") = 5.0, param("prior_tau_scale") = 5.0,
        param("centred") = false,
        nb::sig("def __init__(self, y, sigma, *, prior_mu_sigma=5.0, prior_tau_scale=5.0, centred=False) -> None"));
    // Unlike the other classes here, errors of nll and grad_nll carry the core's display text
    // alone, without the "computation failed" phrase.
    add_surface(c, false);
  });
}

}  // namespace kr::py
