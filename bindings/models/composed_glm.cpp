// Python class of the composed hierarchical GLM. Objects come only from the three static
// methods, which map their keywords onto a fixed sequence of builder operations.
#include <optional>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "design_arg.hpp"
#include "errors.hpp"
#include "group_count.hpp"
#include "interrupt.hpp"
#include "model_class.hpp"
#include "registry.hpp"
#include "models/builder/model.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

using kr::models::builder::ComposedGlmModel;
using kr::models::builder::ModelBuilder;
using kr::models::builder::NormalPrior;
using Self = PyModel<ComposedGlmModel>;

// The converted keywords of one call, filled under the interpreter lock and then used without
// touching Python objects. The initial values repeat the defaults declared in the bindings and in
// their signature texts, so a changed default has to be changed in all three places.
struct Options {
  bool include_intercept = true;
  // Empty means the caller gave None. A sequence that was given counts as set even when it has no
  // elements, because later checks test the optional and not its length.
  std::optional<std::vector<std::uint64_t>> group_idx;
  std::optional<std::uint64_t> n_groups;
  double coef_prior_mu = 0.0;
  double coef_prior_sigma = 10.0;
  bool penalize_intercept = false;
  // Stay empty for logistic and Poisson regression, which do not offer these keywords.
  std::optional<double> obs_sigma_prior_m;
  std::optional<double> obs_sigma_prior_s;
  bool random_intercept_non_centered = false;
  std::optional<std::uint64_t> random_slope_feature_idx;
  bool random_slope_non_centered = false;
  std::optional<std::uint64_t> correlated_feature_idx;
  // Reaches the builder only together with correlated_feature_idx.
  double lkj_eta = 1.0;
};

// The keywords after include_intercept (and offset), in declared order; obs_m and obs_s
// are absent handles outside linear_regression.
void read_options(Options& o, nb::handle group_idx, nb::handle n_groups, nb::handle coef_prior_mu,
                  nb::handle coef_prior_sigma, nb::handle penalize_intercept, nb::handle obs_m, nb::handle obs_s,
                  nb::handle ri_nc, nb::handle slope_idx, nb::handle rs_nc, nb::handle corr_idx, nb::handle lkj_eta) {
  // The order of these conversions decides which error is raised when several keywords are bad:
  // the first in declared order wins.
  if (!group_idx.is_none()) o.group_idx = arg_u64_seq(group_idx, "group_idx");
  o.n_groups = arg_opt_u64(n_groups, "n_groups");
  o.coef_prior_mu = arg_f64(coef_prior_mu, "coef_prior_mu");
  o.coef_prior_sigma = arg_f64(coef_prior_sigma, "coef_prior_sigma");
  o.penalize_intercept = arg_bool(penalize_intercept, "penalize_intercept");
  // Tells a keyword that the method does not have (a null handle) from one left at None, which is
  // a valid handle. Only obs_m is tested, so a caller must pass both handles or neither.
  if (obs_m.is_valid()) {
    o.obs_sigma_prior_m = arg_opt_f64(obs_m, "obs_sigma_prior_m");
    o.obs_sigma_prior_s = arg_opt_f64(obs_s, "obs_sigma_prior_s");
  }
  o.random_intercept_non_centered = arg_bool(ri_nc, "random_intercept_non_centered");
  o.random_slope_feature_idx = arg_opt_u64(slope_idx, "random_slope_feature_idx");
  o.random_slope_non_centered = arg_bool(rs_nc, "random_slope_non_centered");
  o.correlated_feature_idx = arg_opt_u64(corr_idx, "correlated_feature_idx");
  o.lkj_eta = arg_f64(lkj_eta, "lkj_eta");
}

// Unwraps the result of one builder step or raises ValueError with its display text. The step has
// consumed the builder it was called on, so the value returned here is the only one to go on with.
ModelBuilder take(kr::Result<ModelBuilder> r) {
  if (!r) raise_value_error(r.error().display());
  return std::move(*r);
}

// The builder calls after the starting operation, with the class's own checks between them.
Self* finish(ModelBuilder b, Options& o) {
  // Validated before it is stored, because coef_prior is assigned directly and not through a
  // builder step that could refuse it.
  auto prior = NormalPrior::validate(o.coef_prior_mu, o.coef_prior_sigma);
  if (!prior) raise_value_error(prior.error().display());
  b.coef_prior = *prior;
  b.penalize_intercept = o.penalize_intercept;
  // Compares presence, not value: obs_sigma_prior_m=0.0 with obs_sigma_prior_s left at None
  // raises, since 0.0 counts as set. With both absent the builder keeps its own treatment of the
  // observation sigma.
  if (o.obs_sigma_prior_m.has_value() != o.obs_sigma_prior_s.has_value()) {
    raise_value_error("obs_sigma_prior_m and obs_sigma_prior_s must be set together");
  }
  if (o.obs_sigma_prior_m) {
    // Each step is called on the moved builder and its result assigned back, so b is valid again
    // before the next step reads it.
    b = take(std::move(b).with_gaussian_obs_sigma_prior_lognormal(*o.obs_sigma_prior_m, *o.obs_sigma_prior_s));
  }
  // Either toggle alone conflicts with the correlated form: correlated_feature_idx=1 with
  // random_intercept_non_centered=True raises even when no random slope was asked for.
  const bool toggles = o.random_intercept_non_centered || o.random_slope_non_centered;
  if (o.correlated_feature_idx && (o.random_slope_feature_idx || toggles)) {
    raise_value_error(
        "correlated_feature_idx cannot be combined with random_slope_feature_idx or non-centered toggles");
  }
  // Past the check above at most one of the two indices is set. Feature index 0 counts as set, so
  // random_slope_feature_idx=0 without group_idx raises as well.
  if ((o.correlated_feature_idx || o.random_slope_feature_idx) && !o.group_idx) {
    raise_value_error("random slopes / correlated effects require group_idx");
  }
  if (o.group_idx) {
    // An explicit count is taken as given, 0 included; only an absent one is derived from the
    // indices. The same n goes to the intercept and slope steps, so both describe the same groups.
    const std::uint64_t n = o.n_groups ? *o.n_groups : inferred_group_count(*o.group_idx);
    if (o.correlated_feature_idx) {
      // This single step brings both the intercept and the slope, which is why the branch does not
      // call with_random_intercept.
      b = take(std::move(b).with_correlated_random_intercept_slope(*o.correlated_feature_idx, *o.group_idx, n));
      b = take(std::move(b).with_correlated_lkj_eta(o.lkj_eta));
    } else {
      // Giving group_idx is enough to get a random intercept; a random slope is added on top of
      // it. For example, group_idx with random_slope_feature_idx=2 and both toggles on runs four
      // steps: intercept, its toggle, slope on column 2, its toggle. The indices are passed
      // without moving them because the slope step reads them again.
      b = take(std::move(b).with_random_intercept(*o.group_idx, n));
      if (o.random_intercept_non_centered) b = take(std::move(b).with_random_intercept_non_centered(true));
      if (o.random_slope_feature_idx) {
        b = take(std::move(b).with_random_slope(*o.random_slope_feature_idx, *o.group_idx, n));
        // Sits inside the slope branch, so the toggle takes effect only when a slope feature was
        // named.
        if (o.random_slope_non_centered) b = take(std::move(b).with_random_slope_non_centered(true));
      }
    }
  }
  auto model = std::move(b).build();
  if (!model) raise_value_error(model.error().display());
  // The raw pointer is handed to Python: the bindings declare take_ownership, so nanobind deletes
  // the object when its Python owner goes away. Another caller would have to take over that
  // ownership.
  return new Self{std::move(*model)};
}

// Checked before the starting operation, unlike the rules in finish, which run after it. A lone
// n_groups is therefore refused before any design data is processed.
void check_group_pairing(const Options& o) {
  if (o.n_groups && !o.group_idx) raise_value_error("n_groups requires group_idx");
}

}  // namespace

// The three static methods follow the same path: convert the arguments under the lock, check the
// group pairing, run the starting builder operation with the lock released, then let finish apply
// the options and build. They differ in how y is read, in their extra keywords and in the builder
// operation they start with.
void register_composed_glm(nb::module_& m) {
  register_class<Self>(m, "ComposedGlmModel", [](nb::module_& mod) {
    nb::class_<Self> cls(mod, "ComposedGlmModel",
                         "Python wrapper for `ComposedGlmModel` built via `ModelBuilder`.\n\n"
                         "The normal prior on the coefficients identifies them: a design with aliased columns\n"
                         "(every level's dummy of a factor beside the intercept) has one optimum, and every\n"
                         "coefficient an estimate, where the maximum-likelihood families report the aliased\n"
                         "ones as NaN.",
                         nb::is_final());
    cls.def_static(
        "linear_regression",
        [](nb::handle x, nb::handle y, nb::handle include_intercept, nb::handle group_idx, nb::handle n_groups,
           nb::handle coef_prior_mu, nb::handle coef_prior_sigma, nb::handle penalize_intercept, nb::handle obs_m,
           nb::handle obs_s, nb::handle ri_nc, nb::handle slope_idx, nb::handle rs_nc, nb::handle corr_idx,
           nb::handle lkj_eta) {
          // Converted first, so a bad x is reported ahead of a bad y or keyword.
          DesignArg design(x, "x");
          auto ys = arg_f64_seq(y, "y");
          Options o;
          o.include_intercept = arg_bool(include_intercept, "include_intercept");
          read_options(o, group_idx, n_groups, coef_prior_mu, coef_prior_sigma, penalize_intercept, obs_m, obs_s,
                       ri_nc, slope_idx, rs_nc, corr_idx, lkj_eta);
          check_group_pairing(o);
          // take stands outside run_interruptible so that a ValueError is raised on the calling
          // thread with the lock held again. finish also runs there, under the lock, and allocates
          // the object. An error of the starting operation is thus raised before a bad prior or a
          // conflict between options.
          return finish(take(run_interruptible([&] {
                          // The work touches only converted values, as run_interruptible requires.
                          // Capturing by reference is sound because the helper is joined before
                          // the call returns or raises, and moving ys is sound because the work
                          // runs once.
                          return ModelBuilder::linear_regression(design.copied_input(), std::move(ys), o.include_intercept);
                        })),
                        o);
        },
        param("x"), param("y"), nb::kw_only(), param("include_intercept") = true, param("group_idx") = nb::none(),
        param("n_groups") = nb::none(), param("coef_prior_mu") = 0.0, param("coef_prior_sigma") = 10.0,
        param("penalize_intercept") = false, param("obs_sigma_prior_m") = nb::none(),
        param("obs_sigma_prior_s") = nb::none(), param("random_intercept_non_centered") = false,
        param("random_slope_feature_idx") = nb::none(), param("random_slope_non_centered") = false,
        param("correlated_feature_idx") = nb::none(), param("lkj_eta") = 1.0, nb::rv_policy::take_ownership,
        nb::sig("def linear_regression(x, y, *, include_intercept=True, group_idx=None, n_groups=None, "
                "coef_prior_mu=0.0, coef_prior_sigma=10.0, penalize_intercept=False, obs_sigma_prior_m=None, "
                "obs_sigma_prior_s=None, random_intercept_non_centered=False, random_slope_feature_idx=None, "
                "random_slope_non_centered=False, correlated_feature_idx=None, lkj_eta=1.0) -> ComposedGlmModel"),
        "Build a composed Gaussian linear regression model (optionally with inferred sigma_y).");
    cls.def_static(
        "logistic_regression",
        [](nb::handle x, nb::handle y, nb::handle include_intercept, nb::handle group_idx, nb::handle n_groups,
           nb::handle coef_prior_mu, nb::handle coef_prior_sigma, nb::handle penalize_intercept, nb::handle ri_nc,
           nb::handle slope_idx, nb::handle rs_nc, nb::handle corr_idx, nb::handle lkj_eta) {
          DesignArg design(x, "x");
          // The responses are read as 8-bit unsigned integers here, where linear regression reads
          // floats and Poisson regression 64-bit unsigned integers.
          auto ys = arg_u8_seq(y, "y");
          Options o;
          o.include_intercept = arg_bool(include_intercept, "include_intercept");
          // The two null handles stand for the observation sigma keywords, which this method does
          // not have; the same pair is passed by poisson_regression.
          read_options(o, group_idx, n_groups, coef_prior_mu, coef_prior_sigma, penalize_intercept, nb::handle(),
                       nb::handle(), ri_nc, slope_idx, rs_nc, corr_idx, lkj_eta);
          check_group_pairing(o);
          return finish(take(run_interruptible([&] {
                          return ModelBuilder::logistic_regression(design.copied_input(), std::move(ys),
                                                                   o.include_intercept);
                        })),
                        o);
        },
        param("x"), param("y"), nb::kw_only(), param("include_intercept") = true, param("group_idx") = nb::none(),
        param("n_groups") = nb::none(), param("coef_prior_mu") = 0.0, param("coef_prior_sigma") = 10.0,
        param("penalize_intercept") = false, param("random_intercept_non_centered") = false,
        param("random_slope_feature_idx") = nb::none(), param("random_slope_non_centered") = false,
        param("correlated_feature_idx") = nb::none(), param("lkj_eta") = 1.0, nb::rv_policy::take_ownership,
        nb::sig("def logistic_regression(x, y, *, include_intercept=True, group_idx=None, n_groups=None, "
                "coef_prior_mu=0.0, coef_prior_sigma=10.0, penalize_intercept=False, "
                "random_intercept_non_centered=False, random_slope_feature_idx=None, "
                "random_slope_non_centered=False, correlated_feature_idx=None, lkj_eta=1.0) -> ComposedGlmModel"),
        "Build a composed logistic regression model (Bernoulli-logit).");
    cls.def_static(
        "poisson_regression",
        [](nb::handle x, nb::handle y, nb::handle include_intercept, nb::handle offset, nb::handle group_idx,
           nb::handle n_groups, nb::handle coef_prior_mu, nb::handle coef_prior_sigma, nb::handle penalize_intercept,
           nb::handle ri_nc, nb::handle slope_idx, nb::handle rs_nc, nb::handle corr_idx, nb::handle lkj_eta) {
          DesignArg design(x, "x");
          auto ys = arg_u64_seq(y, "y");
          Options o;
          o.include_intercept = arg_bool(include_intercept, "include_intercept");
          // Read between include_intercept and the shared options to keep the declared order of
          // conversion. None leaves it empty, which the builder receives as an absent offset and
          // not as a vector of zeros.
          std::optional<std::vector<double>> off;
          if (!offset.is_none()) off = arg_f64_seq(offset, "offset");
          read_options(o, group_idx, n_groups, coef_prior_mu, coef_prior_sigma, penalize_intercept, nb::handle(),
                       nb::handle(), ri_nc, slope_idx, rs_nc, corr_idx, lkj_eta);
          check_group_pairing(o);
          return finish(take(run_interruptible([&] {
                          // The offset is moved in along with the counts, so neither ys nor off
                          // may be read after this call.
                          return ModelBuilder::poisson_regression(design.copied_input(), std::move(ys),
                                                                  o.include_intercept, std::move(off));
                        })),
                        o);
        },
        param("x"), param("y"), nb::kw_only(), param("include_intercept") = true, param("offset") = nb::none(),
        param("group_idx") = nb::none(), param("n_groups") = nb::none(), param("coef_prior_mu") = 0.0,
        param("coef_prior_sigma") = 10.0, param("penalize_intercept") = false,
        param("random_intercept_non_centered") = false, param("random_slope_feature_idx") = nb::none(),
        param("random_slope_non_centered") = false, param("correlated_feature_idx") = nb::none(),
        param("lkj_eta") = 1.0, nb::rv_policy::take_ownership,
        nb::sig("def poisson_regression(x, y, *, include_intercept=True, offset=None, group_idx=None, n_groups=None, "
                "coef_prior_mu=0.0, coef_prior_sigma=10.0, penalize_intercept=False, "
                "random_intercept_non_centered=False, random_slope_feature_idx=None, "
                "random_slope_non_centered=False, correlated_feature_idx=None, lkj_eta=1.0) -> ComposedGlmModel"),
        "Build a composed Poisson regression model (log link) with optional offset.");
    // Uses the default error style, so failures of nll and grad_nll carry their "computation
    // failed" phrase. The methods take no borrow, which holds only as long as this class gets no
    // method that changes its model.
    def_model_surface<ComposedGlmModel>(cls);
  });
}

}  // namespace kr::py
