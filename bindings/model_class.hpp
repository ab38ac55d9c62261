#pragma once
// The evaluation surface every Python model class offers (n_params, dim, nll, grad_nll,
// parameter_names, suggested_init, suggested_bounds) over the core model it holds by
// value. The classes never change their model, so they keep no borrow counter.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "errors.hpp"

namespace kr::py {

// How a failed nll or grad_nll reaches Python: after the phrases "NLL computation failed: "
// and "Gradient computation failed: ", or as the error's display text alone.
enum class EvalErrors { Phrased, Bare };

template <class Model>
struct PyModel {
  Model model;
};

template <class Model>
void raise_eval_error(EvalErrors style, const char* phrase, const kr::Error& err) {
  if (style == EvalErrors::Bare) raise_value_error(err.display());
  raise_core_error(phrase, err);
}

// A list of floats, looking for Ctrl-C as it is made (a result of millions).
inline nanobind::list floats_to_py(const std::vector<double>& v) {
  return checked_list(v.size(), [&](std::size_t i) { return PyFloat_FromDouble(v[i]); });
}

template <class Model>
void def_dimension(nanobind::class_<PyModel<Model>>& cls) {
  namespace nb = nanobind;
  using Self = PyModel<Model>;
  cls.def("n_params", [](const Self& s) { return s.model.dim(); }, nb::sig("def n_params(self) -> int"))
      .def("dim", [](const Self& s) { return s.model.dim(); }, nb::sig("def dim(self) -> int"));
}

template <class Model, EvalErrors Style = EvalErrors::Phrased>
void def_evaluation(nanobind::class_<PyModel<Model>>& cls) {
  namespace nb = nanobind;
  using Self = PyModel<Model>;
  cls.def(
         "nll",
         [](const Self& s, nb::handle params) {
           const F64Params x(params, "params", /*sequence_only=*/true);
           auto v = s.model.nll(x.values());
           if (!v) raise_eval_error<Model>(Style, "NLL computation failed: ", v.error());
           return *v;
         },
         param("params"), nb::sig("def nll(self, params) -> float"))
      .def(
          "grad_nll",
          [](const Self& s, nb::handle params) {
            const F64Params x(params, "params", /*sequence_only=*/true);
            auto g = s.model.grad_nll(x.values());
            if (!g) raise_eval_error<Model>(Style, "Gradient computation failed: ", g.error());
            return floats_to_py(*g);
          },
          param("params"), nb::sig("def grad_nll(self, params) -> list[float]"))
      .def(
          "parameter_names",
          [](const Self& s) {
            nb::list out;
            for (const std::string& name : s.model.parameter_names()) out.append(nb::str(name.c_str(), name.size()));
            return out;
          },
          nb::sig("def parameter_names(self) -> list[str]"))
      .def("suggested_init", [](const Self& s) { return floats_to_py(s.model.parameter_init()); },
           nb::sig("def suggested_init(self) -> list[float]"))
      .def(
          "suggested_bounds",
          [](const Self& s) {
            nb::list out;
            for (const auto& [lo, hi] : s.model.parameter_bounds()) out.append(nb::make_tuple(lo, hi));
            return out;
          },
          nb::sig("def suggested_bounds(self) -> list[tuple[float, float]]"));
}

// The whole surface in its fixed order.
template <class Model, EvalErrors Style = EvalErrors::Phrased>
void def_model_surface(nanobind::class_<PyModel<Model>>& cls) {
  def_dimension<Model>(cls);
  def_evaluation<Model, Style>(cls);
}

// A core constructor's result: the model, or ValueError with the error's display text.
template <class Model>
Model take_or_raise(kr::Result<Model> r) {
  if (!r) raise_value_error(r.error().display());
  return std::move(*r);
}

}  // namespace kr::py
