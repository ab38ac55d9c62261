// HybridModel: a binned and an unbinned model joined into one likelihood with parameters
// shared by name; evaluation and the fixed-parameter copy.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "convert.hpp"
#include "errors.hpp"
#include "held_model_surface.hpp"
#include "histfactory_model.hpp"
#include "hybrid_model.hpp"
#include "model_class.hpp"
#include "registry.hpp"
#include "unbinned_model.hpp"

namespace nb = nanobind;

namespace kr::py {
namespace {

using Self = PyHybridModel;
using kr::inference::hybrid::BinnedUnbinnedLikelihood;
using kr::inference::hybrid::SharedParameterMap;
using kr::inference::hybrid::Side;

// Same contract as arg_histfactory_model: a null from the lookup becomes a type error naming the
// argument, and the reference returned belongs to the Python object.
PyUnbinnedModel& arg_unbinned_model(nb::handle obj, std::string_view arg) {
  PyUnbinnedModel* ub = as_unbinned_model(obj);
  if (ub == nullptr) raise_arg_type_error(arg, "expected UnbinnedModel, got " + py_type_name(obj));
  return *ub;
}

nb::object hybrid_to_py(BinnedUnbinnedLikelihood&& model) {
  return nb::cast(Self(std::move(model)), nb::rv_policy::move);
}

// Both inputs stay borrowed for the whole build, because their names, starting values and bounds
// must describe the same state as the models joined at the end. They are read through const
// references, so the Python objects remain usable afterwards.
nb::object from_models(nb::handle binned_obj, nb::handle unbinned_obj, nb::handle poi_obj) {
  PyHistFactoryModel& binned = arg_histfactory_model(binned_obj, "binned");
  const SharedBorrow binned_borrow(binned.borrow);
  PyUnbinnedModel& unbinned = arg_unbinned_model(unbinned_obj, "unbinned");
  const SharedBorrow unbinned_borrow(unbinned.borrow);
  const std::string poi_from = arg_str(poi_obj, "poi_from");

  const auto& a = binned.model;
  const auto& b = unbinned.model;
  // The argument order fixes the sides: the binned model is side A and the unbinned one side B,
  // here, in the lookups below and in the final constructor call.
  auto map = SharedParameterMap::build(a.parameter_names(), a.parameter_init(), a.parameter_bounds(),
                                       b.parameter_names(), b.parameter_init(), b.parameter_bounds());
  if (!map) raise_core_error("SharedParameterMap build failed: ", map.error());
  if (poi_from == "binned") {
    // A model's own index counts its own parameters, so it has to be translated into the joint
    // numbering. If the chosen component has no parameter of interest, the other component is not
    // consulted and the map keeps what build gave it.
    if (a.poi_index) map->poi_index = map->global_index(Side::A, *a.poi_index);
  } else if (poi_from == "unbinned") {
    if (auto p = b.poi_index()) map->poi_index = map->global_index(Side::B, *p);
  } else {
    raise_value_error("poi_from must be 'binned' or 'unbinned', got '" + poi_from + "'");
  }
  return hybrid_to_py(BinnedUnbinnedLikelihood(a, b, std::move(*map)));
}

// Works on copies and leaves s unchanged. The value is written to the joint map and to each
// component that has the parameter, so all of them agree. Fixing means equal bounds, not removal:
// with value 1.5 the bounds become {1.5, 1.5}, and the joint map keeps its size and numbering.
nb::object with_fixed_param(const Self& s, nb::handle idx_obj, nb::handle value_obj) {
  const SharedBorrow borrow(s.borrow);
  const std::uint64_t idx = arg_u64(idx_obj, "param_idx");
  const double value = arg_f64(value_obj, "value");
  const SharedParameterMap& source = s.model.map();
  // Has to precede the indexing below, which does no checking of its own. With 5 parameters, 4 is
  // the last index accepted.
  if (idx >= source.size()) {
    raise_value_error("param_idx " + std::to_string(idx) + " out of range for " + std::to_string(source.size()) +
                      " parameters");
  }
  SharedParameterMap map = source;
  map.init[idx] = value;
  map.bounds[idx] = {value, value};
  kr::models::histfactory::HistFactoryModel a = s.model.a();
  // The entry is empty when the binned side lacks this parameter; for a shared parameter both this
  // branch and the unbinned one apply. The second test keeps the index inside the parameter list.
  if (const auto k = map.index_a[idx]; k && *k < a.parameters.size()) {
    a.parameters[*k].init = value;
    a.parameters[*k].bounds = {value, value};
  }
  // A parameter unknown to the unbinned side leaves that component as a plain copy.
  kr::unbinned::model::UnbinnedModel b =
      map.index_b[idx] ? s.model.b().with_fixed_param(*map.index_b[idx], value) : s.model.b();
  return hybrid_to_py(BinnedUnbinnedLikelihood(std::move(a), std::move(b), std::move(map)));
}

}  // namespace

void register_hybrid(nb::module_& m) {
  register_class<Self>(m, "HybridModel", [](nb::module_& mod) {
    nb::class_<Self> c(mod, "HybridModel",
                       "Python wrapper for `HybridLikelihood<HistFactoryModel, UnbinnedModel>`.\n\n"
                       "Combines a binned (HistFactory) and an unbinned (event-level) model into a\n"
                       "single likelihood with shared parameters matched by name.",
                       nb::is_final());
    c.def_static("from_models", &from_models, param("binned"), param("unbinned"), param("poi_from") = "binned",
                 nb::sig("def from_models(binned, unbinned, poi_from='binned') -> HybridModel"),
                 "Build a hybrid model from a binned workspace and an unbinned spec.\n\n"
                 "Args:\n"
                 "    binned: `HistFactoryModel` (binned component).\n"
                 "    unbinned: `UnbinnedModel` (unbinned component).\n"
                 "    poi_from: which component provides the POI: `\"binned\"` (default) or `\"unbinned\"`.");
    // These helpers add further methods to the class object, which is why it is held in a variable
    // instead of one chained expression.
    def_held_dimension(c, {});
    def_held_evaluation(c, {});
    c.def(
        "poi_index",
        [](const Self& s) -> nb::object {
          const SharedBorrow b(s.borrow);
          // An index of 0 is a valid answer, so presence is what is tested.
          if (auto p = s.model.map().poi_index) return nb::int_(*p);
          return nb::none();
        },
        nb::sig("def poi_index(self) -> int | None"));
    c.def(
        "n_shared",
        [](const Self& s) {
          const SharedBorrow b(s.borrow);
          return s.model.map().n_shared();
        },
        nb::sig("def n_shared(self) -> int"), "Number of shared parameters between binned and unbinned components.");
    c.def("with_fixed_param", &with_fixed_param, param("param_idx"), param("value"),
          nb::sig("def with_fixed_param(self, param_idx, value) -> HybridModel"));
  });
}

}  // namespace kr::py
