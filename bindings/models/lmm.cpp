// Python class of the marginal linear mixed model (ML or REML).
#include <new>
#include <utility>

#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "design_arg.hpp"
#include "errors.hpp"
#include "group_count.hpp"
#include "interrupt.hpp"
#include "model_class.hpp"
#include "registry.hpp"
#include "models/lmm/model.hpp"

namespace nb = nanobind;

namespace kr::py {

// Exposes the mixed model to Python. The constructor converts its arguments in signature order, so
// the first bad one in that order is reported, then builds the core model inside
// run_interruptible, sets the REML switch and checks it, and finally places the wrapper into the
// object Python has allocated. The methods shared with other models come from def_model_surface.
void register_lmm(nb::module_& m) {
  using kr::models::lmm::LmmMarginalModel;
  using Self = PyModel<LmmMarginalModel>;
  register_class<Self>(m, "LmmMarginalModel", [](nb::module_& mod) {
    nb::class_<Self> cls(mod, "LmmMarginalModel",
                         "Python wrapper for `LmmMarginalModel` (Gaussian mixed model, marginal likelihood).",
                         nb::is_final());
    cls.def(
        "__init__",
        [](Self* self, nb::handle x, nb::handle y, nb::handle include_intercept, nb::handle group_idx,
           nb::handle n_groups, nb::handle random_slope_feature_idx, nb::handle use_reml) {
          DesignArg design(x, "x");
          auto ys = arg_f64_seq(y, "y");
          const bool intercept = arg_bool(include_intercept, "include_intercept");
          auto groups = arg_u64_seq(group_idx, "group_idx");
          const auto given_groups = arg_opt_u64(n_groups, "n_groups");
          const auto slope = arg_opt_u64(random_slope_feature_idx, "random_slope_feature_idx");
          const bool reml = arg_bool(use_reml, "use_reml");
          // The test is on the optional, not on its value: n_groups=0 is passed on as 0, and only
          // None makes the count come from the indices. This must precede the build below, which
          // moves groups away.
          const std::uint64_t count = given_groups ? *given_groups : inferred_group_count(groups);
          auto made = run_interruptible([&] {
            return LmmMarginalModel::create(design.copied_input(), std::move(ys), intercept, std::move(groups), count,
                                            slope);
          });
          auto model = take_or_raise(std::move(made));
          model.with_reml(reml);
          // The group check applies to REML only; for ML an empty, successful Result stands in, so
          // nothing is raised.
          if (auto ok = reml ? model.check_reml_groups() : kr::Result<void>{}; !ok) {
            raise_value_error(ok.error().display());
          }
          // Construction comes last, after every step that can raise, so a refused argument leaves
          // no half-built Self.
          new (self) Self{std::move(model)};
        },
        param("x"), param("y"), nb::kw_only(), param("include_intercept") = true, param("group_idx"),
        param("n_groups") = nb::none(), param("random_slope_feature_idx") = nb::none(), param("use_reml") = false,
        nb::sig("def __init__(self, x, y, *, include_intercept=True, group_idx, n_groups=None, "
                "random_slope_feature_idx=None, use_reml=False) -> None"));
    cls.def("is_reml", [](const Self& s) { return s.model.is_reml(); },
            nb::sig("def is_reml(self) -> bool"), "Returns `true` if REML estimation is enabled.");
    def_model_surface<LmmMarginalModel>(cls);
  });
}

}  // namespace kr::py
