// UnbinnedModel: compilation from a specification file, evaluation and the fixed-parameter copy.
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "benchmark_models.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "held_model_surface.hpp"
#include "interrupt.hpp"
#include "model_class.hpp"
#include "registry.hpp"
#include "unbinned/model/compile.hpp"
#include "unbinned/spec/spec.hpp"
#include "unbinned_model.hpp"

namespace nb = nanobind;

namespace kr::py {
namespace {

using Self = PyUnbinnedModel;

// The operation's phrase and the error's outermost message; the rest of its chain (the
// reader's reason with line and column, the data file's fault) becomes the __cause__ chain.
[[noreturn]] void raise_chained(std::string_view phrase, const kr::unbinned::spec::ChainedError& error) {
  // Walks from the error's direct cause inwards. For an error A caused by B, itself caused by C,
  // the ValueError reads phrase + A and `causes` is [B, C]. The outermost message is not repeated
  // among the causes, and an error without a cause gives an empty list.
  std::vector<std::string> causes;
  for (const auto* c = error.cause.get(); c != nullptr; c = c->cause.get()) causes.push_back(c->message);
  raise_value_error_with_causes(std::string(phrase) + error.message, causes);
}

nb::object from_config(nb::handle path_obj) {
  // The path is turned into a plain string first, since the two steps below run without the
  // interpreter lock and must not touch Python objects.
  const std::string path = arg_path(path_obj, "path");
  // The document and its event files are read without the interpreter lock: large event
  // files take seconds, and the readers stop on Ctrl-C.
  auto doc = run_interruptible([&] { return kr::unbinned::spec::read_unbinned_spec(path); });
  // The document has to be checked before the next step, which dereferences it. The separate
  // phrases tell the user whether reading or compiling failed.
  if (!doc) raise_chained("Failed to read unbinned spec: ", doc.error());
  auto model = run_interruptible([&] { return kr::unbinned::model::compile_unbinned_model(*doc, path); });
  if (!model) raise_chained("Failed to compile unbinned model: ", model.error());
  // The schema version is stored next to the model because schema_version() answers from the
  // wrapper, not from the compiled model.
  return nb::cast(Self(std::move(*model), doc->schema_version), nb::rv_policy::move);
}

}  // namespace

void register_unbinned(nb::module_& m) {
  register_class<Self>(m, "UnbinnedModel", [](nb::module_& mod) {
    nb::class_<Self> c(mod, "UnbinnedModel",
                       "Python wrapper for `kr-unbinned::UnbinnedModel` (event-level likelihood).", nb::is_final());
    c.def_static("from_config", &from_config, param("path"),
                 nb::sig("def from_config(path: str | PathLike[str]) -> UnbinnedModel"),
                 "Compile an UnbinnedModel from a JSON/YAML spec file (`unbinned_spec_v0`).");
    // The shared helpers def_held_dimension and def_held_evaluation take their docstrings from
    // here, so a text is changed in this block and not at a def call.
    HeldSurfaceDocs docs;
    docs.n_params = "Number of parameters.";
    docs.dim = "Alias: `dim()` matches the universal `LogDensityModel` naming.";
    docs.nll = "Compute negative log-likelihood.";
    docs.grad_nll = "Gradient of negative log-likelihood.";
    docs.parameter_names = "Get parameter names in Korvalis order.";
    docs.suggested_init = "Get suggested initial values in Korvalis order.";
    docs.suggested_bounds = "Get suggested bounds in Korvalis order.";
    def_held_dimension(c, docs);
    c.def(
        "schema_version",
        [](const Self& s) {
          // The borrow is a named local so that it lasts until the lambda returns. An unnamed
          // temporary would end at the semicolon, before the field is read.
          const SharedBorrow b(s.borrow);
          return s.schema_version;
        },
        nb::sig("def schema_version(self) -> str"), "Spec `schema_version` used to construct this model.");
    def_held_evaluation(c, docs);
    c.def(
        "poi_index",
        [](const Self& s) -> nb::object {
          const SharedBorrow b(s.borrow);
          // The test asks whether an index is present, not whether it is nonzero: a POI at index 0
          // comes back as 0, and None means that there is no POI.
          if (auto p = s.model.poi_index()) return nb::int_(*p);
          return nb::none();
        },
        nb::sig("def poi_index(self) -> int | None"), "Get POI index in Korvalis order (if the model document names one).");
    c.def(
        "with_fixed_param",
        [](const Self& s, nb::handle idx_obj, nb::handle value_obj) {
          // Taken before the arguments are converted and held until the new object exists, so one
          // borrow covers both the range check and the copy that relies on it.
          const SharedBorrow b(s.borrow);
          const std::uint64_t idx = arg_u64(idx_obj, "param_idx");
          const double value = arg_f64(value_obj, "value");
          // As HybridModel.with_fixed_param: an index past the parameters is refused, never ignored.
          if (idx >= s.model.dim()) {
            // With 3 parameters the indices 0 to 2 pass, while 3 raises "param_idx 3 out of range
            // for 3 parameters". A model without parameters refuses every index.
            raise_value_error("param_idx " + std::to_string(idx) + " out of range for " +
                              std::to_string(s.model.dim()) + " parameters");
          }
          // `s` is const, so the result is wrapped in a new Python object and the caller's model
          // keeps its own bounds. The schema version is carried over, as the copy still stems from
          // the same specification.
          return nb::cast(Self(s.model.with_fixed_param(idx, value), s.schema_version), nb::rv_policy::move);
        },
        param("param_idx"), param("value"), nb::sig("def with_fixed_param(self, param_idx, value) -> UnbinnedModel"),
        "Return a copy of the model with a fixed parameter (bounds clamped to `(value, value)`).");
  });
}

}  // namespace kr::py
