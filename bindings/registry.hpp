#pragma once
// The binding families of korvalis._core. Each family lives in bindings/<family>.cpp and
// defines `void kr::py::register_<family>(nanobind::module_&)`, which puts its functions
// and classes on the module. module.cpp calls the families in this order and then
// publishes every registered name in the module's fixed registration order.
//
// Adding a family is one line: X(<family>) below.
//
// Writing a family: declare Python parameters as objects with `param("name")` (so None
// reaches the kit) and give each function its text signature with nb::sig; convert with
// the kit (convert.hpp: arg_* and extract_f64_vec; convert_linalg.hpp; convert_json.hpp;
// convert_steps.hpp); report a core failure with raise_core_error("<Phrase> failed: ", err)
// (errors.hpp); return fit records through fit_results.hpp; bind classes through
// register_class below, final (nb::is_final()).

#include <nanobind/nanobind.h>

#define KR_PY_FAMILIES(X) \
  X(histfactory_model)    \
  X(unbinned)             \
  X(hybrid)               \
  X(histfactory_xml)      \
  X(mle)                  \
  X(hypotest)             \
  X(profile)              \
  X(workspace_tools)      \
  X(root)                 \
  X(toys)                 \
  X(settings)             \
  X(fit_results)          \
  X(arrow_io)             \
  X(posterior)            \
  X(viz)                  \
  X(ode)                  \
  X(regression)           \
  X(tweedie)              \
  X(ordinal)              \
  X(survival)             \
  X(benchmark_models)     \
  X(posterior_class)      \
  X(sampling)             \
  X(lmm)                  \
  X(composed_glm)         \
  X(pk)                   \
  X(pd)                   \
  X(ode_pk)               \
  X(design)               \
  X(timeseries)           \
  X(econometrics)         \
  X(combination)          \
  X(combination_studies)  \
  X(combination_reports)  \
  X(data_files)           \
  X(applied)              \
  X(churn)                \
  X(pk_tools)             \
  X(nlme_api)             \
  X(nlme_bootstrap)       \
  X(applied_ads)

namespace kr::py {

#define KR_PY_DECLARE_FAMILY(family) void register_##family(nanobind::module_& m);
KR_PY_FAMILIES(KR_PY_DECLARE_FAMILY)
#undef KR_PY_DECLARE_FAMILY

// Registers the class bound to C++ type T under `name`. Type objects are built once per
// process: when the module is executed again (re-imported after removal from
// sys.modules) the existing type object is published instead of binding T twice.
// `define(m)` builds the class with nb::class_<T>(m, name, ...).
template <class T, class Define>
void register_class(nanobind::module_& m, const char* name, Define&& define) {
  nanobind::handle existing = nanobind::type<T>();
  if (existing.is_valid()) {
    m.attr(name) = existing;
  } else {
    define(m);
  }
}

#ifdef KR_PY_TEST_HOOKS
// Private functions for the Python tests (underscore names, never in __all__); built only
// with KORVALIS_BUILD_TESTS.
void register_test_hooks(nanobind::module_& m);
void register_unbinned_test_hooks(nanobind::module_& m);  // unbinned_test_hooks.cpp
void register_walnuts_test_hooks(nanobind::module_& m);   // sampling/walnuts_test_hooks.cpp
void register_nlme_test_hooks(nanobind::module_& m);      // pharma/nlme_test_hooks.cpp
void register_applied_test_hooks(nanobind::module_& m);   // families/applied.cpp
void register_pk_tools_test_hooks(nanobind::module_& m);  // pharma/pk_tools.cpp
void register_applied_ads_test_hooks(nanobind::module_& m);  // families/applied_ads.cpp
#endif

}  // namespace kr::py
