// FitResult and FitMinimumResult: read-only views of the fit records. Each attribute read
// builds a new Python object; the classes have no constructor and cannot be subclassed.
#include "fit_results.hpp"

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "convert.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

using kr::optimize::OptimizationResult;

// Consumes the record. The covariance is dropped before the cast because no attribute of the
// Python class reads it, and it would otherwise occupy memory for as long as the object lives.
nb::object fit_result_to_py(kr::FitResult&& result) {
  result.covariance.reset();
  // Moves the record into a new instance owned by Python. The class must already be registered, or
  // nanobind's cast throws.
  return nb::cast(std::move(result), nb::rv_policy::move);
}

// Unlike fit_result_to_py, this passes the record on whole.
nb::object fit_minimum_result_to_py(OptimizationResult&& result) {
  return nb::cast(std::move(result), nb::rv_policy::move);
}

// The reference points into the Python object itself, not to a copy, so the caller must keep `obj`
// alive while using it.
const kr::FitResult& arg_fit_result(nb::handle obj, std::string_view arg) {
  if (!nb::isinstance<kr::FitResult>(obj)) {
    raise_arg_type_error(arg, std::string("expected FitResult, got ") + Py_TYPE(obj.ptr())->tp_name);
  }
  // isinstance looks only at the type. An instance allocated without being initialised passes that
  // test but has no constructed record behind its pointer, so this check must come before inst_ptr
  // is dereferenced.
  if (!nb::inst_ready(obj)) raise_arg_type_error(arg, "FitResult instance holds no result");
  return *nb::inst_ptr<kr::FitResult>(obj);
}

namespace {

// The getters return by value, so editing a list obtained from an attribute leaves the record
// unchanged, and a loop that reads `parameters` for each element converts the whole vector every
// time. The aliases read the same fields as the attributes they mirror and cannot drift from them:
// an nll of 12.5 gives a twice_nll of 25.0. Note that n_evaluations follows n_iter, not n_fev.
void define_fit_result(nb::module_& m) {
  using FR = kr::FitResult;
  nb::class_<FR>(m, "FitResult", "Python wrapper for FitResult", nb::is_final())
      .def_prop_ro("parameters", [](const FR& r) { return r.parameters; })
      .def_prop_ro("uncertainties", [](const FR& r) { return r.uncertainties; })
      .def_prop_ro("nll", [](const FR& r) { return r.nll; })
      .def_prop_ro("converged", [](const FR& r) { return r.converged; })
      .def_prop_ro("n_iter", [](const FR& r) { return r.n_iter; })
      .def_prop_ro("n_fev", [](const FR& r) { return r.n_fev; })
      .def_prop_ro("n_gev", [](const FR& r) { return r.n_gev; })
      .def_prop_ro("termination_reason", [](const FR& r) { return r.termination_reason; })
      .def_prop_ro("final_grad_norm", [](const FR& r) { return r.final_grad_norm; })
      .def_prop_ro("initial_nll", [](const FR& r) { return r.initial_nll; })
      .def_prop_ro("n_active_bounds", [](const FR& r) { return r.n_active_bounds; })
      .def_prop_ro("edm", [](const FR& r) { return r.edm; })
      .def_prop_ro("warnings", [](const FR& r) { return r.warnings; })
      .def_prop_ro(
          "knot_uncertainties",
          [](const FR& r) {
            // Plain tuples let nanobind convert the entries without a registered class for the
            // knot record. The order of the record is kept, and a fit with no such parameter gives
            // an empty list.
            std::vector<std::tuple<std::size_t, double, double>> out;
            for (const auto& k : r.knot_uncertainties) out.emplace_back(k.index, k.below, k.above);
            return out;
          },
          "(index, below, above) for each parameter left on a knot of the NLL (where its slope jumps): "
          "the standard deviations from the curvature below and above the knot.")
      .def_prop_ro("bestfit", [](const FR& r) { return r.parameters; }, "Alias: `bestfit` (pyhf-style).")
      .def_prop_ro("twice_nll", [](const FR& r) { return 2.0 * r.nll; },
                   "Alias: `twice_nll = 2 * nll` (pyhf-style).")
      .def_prop_ro("success", [](const FR& r) { return r.converged; }, "Alias: `success` (pyhf-style).")
      .def_prop_ro("n_evaluations", [](const FR& r) { return r.n_iter; },
                   "Backward-compatibility alias of `n_iter`: historically this held the "
                   "minimiser's iteration count.");
}

// Shares the pyhf-style aliases with FitResult but not its whole surface: there are no
// uncertainties, warnings or n_evaluations here, and the reason for stopping is called `message`
// instead of `termination_reason`. Code that accepts either class should keep to the attributes
// they have in common.
void define_fit_minimum_result(nb::module_& m) {
  using OR = OptimizationResult;
  nb::class_<OR>(m, "FitMinimumResult",
                 "Python wrapper for OptimizationResult (fast-path: no covariance/Hessian).",
                 nb::is_final())
      .def_prop_ro("parameters", [](const OR& r) { return r.parameters; })
      .def_prop_ro("nll", [](const OR& r) { return r.nll; },
                   "Objective value at the minimum (NLL for likelihood models).")
      .def_prop_ro("converged", [](const OR& r) { return r.converged; })
      .def_prop_ro("n_iter", [](const OR& r) { return r.n_iter; })
      .def_prop_ro("n_fev", [](const OR& r) { return r.n_fev; })
      .def_prop_ro("n_gev", [](const OR& r) { return r.n_gev; })
      .def_prop_ro("message", [](const OR& r) { return r.message; }, "Termination message from the optimizer.")
      .def_prop_ro("initial_nll", [](const OR& r) { return r.initial_nll; },
                   "Objective value at the initial point (before optimisation).")
      .def_prop_ro("final_gradient", [](const OR& r) { return r.final_gradient; },
                   "Final gradient vector (None for gradient-free paths).")
      .def_prop_ro("edm", [](const OR& r) { return r.edm; },
                   "Estimated Distance to Minimum (EDM = g^T H^{-1} g). NaN if unavailable.")
      .def_prop_ro("bestfit", [](const OR& r) { return r.parameters; }, "Alias: `bestfit` (pyhf-style).")
      .def_prop_ro("twice_nll", [](const OR& r) { return 2.0 * r.nll; },
                   "Alias: `twice_nll = 2 * nll` (pyhf-style).")
      .def_prop_ro("success", [](const OR& r) { return r.converged; }, "Alias: `success` (pyhf-style).");
}

}  // namespace

// Has to run before either conversion function above is used, since their casts look up the
// classes set up here. The two registrations do not depend on each other's order.
void register_fit_results(nb::module_& m) {
  // The Python name appears both here and in the define function, so a rename must change both
  // places.
  register_class<kr::FitResult>(m, "FitResult", define_fit_result);
  register_class<OptimizationResult>(m, "FitMinimumResult", define_fit_minimum_result);
}

}  // namespace kr::py
