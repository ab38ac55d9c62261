// Python classes of the ordinal logit and probit regression models. Both build their data
// with the one ordinal constructor; the probit class evaluates it with the probit link.
#include <new>
#include <utility>

#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "design_arg.hpp"
#include "errors.hpp"
#include "model_class.hpp"
#include "registry.hpp"
#include "models/ordinal/models.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

using kr::models::ordinal::OrderedData;

// Builds both ordinal classes from one template: the constructor passes x, y and n_levels through
// ordered_data, which converts them in that order and lets OrderedData::create accept or refuse
// them together. The resulting data goes straight into the model, whose type alone decides the
// link.
OrderedData ordered_data(nb::handle x, nb::handle y, nb::handle n_levels) {
  DesignArg rows(x, "x");
  auto levels = arg_u8_seq(y, "y", /*raw_bytes=*/true);
  const std::uint64_t k = arg_u64(n_levels, "n_levels");
  return take_or_raise(OrderedData::create(rows.input(), std::move(levels), k));
}

// Model must be constructible from an OrderedData alone, with no further failure to report: the
// only Result unpacked on this path is the one from OrderedData::create.
template <class Model>
void define_ordinal(nb::module_& m, const char* name, const char* doc) {
  using Self = PyModel<Model>;
  register_class<Self>(m, name, [&](nb::module_& mod) {
    nb::class_<Self> cls(mod, name, doc, nb::is_final());
    cls.def(
        "__init__",
        [](Self* self, nb::handle x, nb::handle y, nb::handle n_levels) {
          // ordered_data runs before Self is constructed, so an error raised there leaves the
          // Python object's storage untouched.
          new (self) Self{Model(ordered_data(x, y, n_levels))};
        },
        param("x"), param("y"), nb::kw_only(), param("n_levels"),
        nb::sig("def __init__(self, x, y, *, n_levels) -> None"));
    def_model_surface<Model>(cls);
  });
}

}  // namespace

void register_ordinal(nb::module_& m) {
  using kr::models::ordinal::OrderedLogitModel;
  using kr::models::ordinal::OrderedProbitModel;
  define_ordinal<OrderedLogitModel>(m, "OrderedLogitModel",
                                    "Python wrapper for `OrderedLogitModel` (ordinal logistic regression).");
  define_ordinal<OrderedProbitModel>(m, "OrderedProbitModel",
                                     "Python wrapper for `OrderedProbitModel` (ordinal probit regression).");
}

}  // namespace kr::py
