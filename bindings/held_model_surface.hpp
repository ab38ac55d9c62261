/*
 * Adds forwarding methods to a nanobind class in two separate groups, one for the model's
 * dimension and one for its evaluation, so a class can take either or both. Each group hands
 * captureless lambdas to a shared helper, which settles at registration whether a docstring goes
 * along. In a call, control runs from the borrow through argument conversion to the core model,
 * whose result becomes a Python object or whose error is raised.
 */
#pragma once
// The evaluation surface (n_params, dim, nll, grad_nll, parameter_names, suggested_init,
// suggested_bounds) of the HEP model classes that hold their core model by value beside a
// borrow counter (`Holder::model`, `Holder::borrow`): every method takes a shared borrow
// of the object for the length of the call.

#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "borrow.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "model_class.hpp"

namespace kr::py {

// Docstrings after the text signatures; null gives the method its text signature alone.
struct HeldSurfaceDocs {
  const char* n_params = nullptr;
  const char* dim = nullptr;
  const char* nll = nullptr;
  const char* grad_nll = nullptr;
  const char* parameter_names = nullptr;
  const char* suggested_init = nullptr;
  const char* suggested_bounds = nullptr;
};

// The null test has to come first because `doc` is passed to nanobind as a plain C string. `extra`
// carries the signature and argument annotations, which are the same in both branches.
template <class Holder, class Fn, class... Extra>
void def_with_doc(nanobind::class_<Holder>& cls, const char* name, Fn&& fn, const char* doc, const Extra&... extra) {
  if (doc != nullptr) {
    cls.def(name, std::forward<Fn>(fn), extra..., doc);
  } else {
    cls.def(name, std::forward<Fn>(fn), extra...);
  }
}

template <class Holder>
void def_held_dimension(nanobind::class_<Holder>& cls, const HeldSurfaceDocs& docs) {
  namespace nb = nanobind;
  auto dim = [](const Holder& s) {
    const SharedBorrow b(s.borrow);
    return s.model.dim();
  };
  // `dim` is passed as an lvalue, so the forward inside def_with_doc copies it and the second
  // registration below can use it again.
  def_with_doc(cls, "n_params", dim, docs.n_params, nb::sig("def n_params(self) -> int"));
  def_with_doc(cls, "dim", dim, docs.dim, nb::sig("def dim(self) -> int"));
}

template <class Holder>
void def_held_evaluation(nanobind::class_<Holder>& cls, const HeldSurfaceDocs& docs) {
  namespace nb = nanobind;
  def_with_doc(
      cls, "nll",
      [](const Holder& s, nb::handle params) {
        // Declared before the converted parameters, so it is destroyed after them and covers the
        // whole evaluation.
        const SharedBorrow b(s.borrow);
        const F64Params x(params, "params");
        auto v = s.model.nll(x.values());
        // The dereference that follows relies on raise_core_error not returning.
        if (!v) raise_core_error("NLL computation failed: ", v.error());
        return *v;
      },
      docs.nll, param("params"), nb::sig("def nll(self, params) -> float"));
  def_with_doc(
      cls, "grad_nll",
      [](const Holder& s, nb::handle params) {
        const SharedBorrow b(s.borrow);
        const F64Params x(params, "params");
        auto g = s.model.grad_nll(x.values());
        if (!g) raise_core_error("Gradient computation failed: ", g.error());
        return floats_to_py(*g);
      },
      docs.grad_nll, param("params"), nb::sig("def grad_nll(self, params) -> list[float]"));
  def_with_doc(
      cls, "parameter_names",
      [](const Holder& s) {
        const SharedBorrow b(s.borrow);
        nb::list out;
        // The explicit length keeps a name whole even if it contains a null character.
        for (const std::string& name : s.model.parameter_names()) out.append(nb::str(name.c_str(), name.size()));
        return out;
      },
      docs.parameter_names, nb::sig("def parameter_names(self) -> list[str]"));
  def_with_doc(
      cls, "suggested_init",
      [](const Holder& s) {
        const SharedBorrow b(s.borrow);
        return floats_to_py(s.model.parameter_init());
      },
      docs.suggested_init, nb::sig("def suggested_init(self) -> list[float]"));
  def_with_doc(
      cls, "suggested_bounds",
      [](const Holder& s) {
        const SharedBorrow b(s.borrow);
        nb::list out;
        // Pairs keep the order of the model's parameters; bounds of 0 and 10 come out as the tuple
        // (0.0, 10.0).
        for (const auto& [lo, hi] : s.model.parameter_bounds()) out.append(nb::make_tuple(lo, hi));
        return out;
      },
      docs.suggested_bounds, nb::sig("def suggested_bounds(self) -> list[tuple[float, float]]"));
}

}  // namespace kr::py
