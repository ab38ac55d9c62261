// Experiment adjustment and marketing models from Python: ads_cuped_adjust and
// ads_cure_adjust, the BetaBinomialModel and DelayCorrectionModel classes. The two adjustments
// copy their arms and run without the interpreter lock (Ctrl-C stops the regression between
// blocks of rows); the classes run on the calling thread with the lock held. A core failure
// raises ValueError with the operation's phrase and the error's display text.
//
// The two classes may be subclassed in Python. Their constructors build an instance of the
// class they are called on; fit, fit_from_counts, fit_from_lag_buckets and posterior always
// build the base class.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "applied/beta_binomial.hpp"
#include "applied/delay_correction.hpp"
#include "applied/variance_reduction.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "pharma/covariate_provenance.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace ap = kr::applied;

// None stands for a figure the core did not give. The test is on presence, not on value, so a held
// 0.0 or NaN still reaches Python as a float.
nb::object optional_float(const std::optional<double>& v) { return v ? nb::object(nb::float_(*v)) : nb::none(); }

// Each string goes over with its length, so a zero byte inside a name does not cut it short.
nb::list str_list(const std::vector<std::string>& names) {
  nb::list out;
  for (const std::string& s : names) out.append(nb::str(s.data(), s.size()));
  return out;
}

// The keys of both adjustments from "mean_control" to "effect".
void put_means(nb::dict& d, const ap::CureResult& r) {
  // Python dicts keep insertion order, so the order of keys a caller sees is set by the order of
  // these calls: "method", this block, then theta (and rho for CUPED), then put_regression.
  d["mean_control"] = r.mean_control;
  d["mean_variant"] = r.mean_variant;
  d["adjusted_mean_control"] = r.adjusted_mean_control;
  d["adjusted_mean_variant"] = r.adjusted_mean_variant;
  d["effect"] = r.effect;
}

// The keys of both adjustments from "r_squared" to "pre_treatment_only".
void put_regression(nb::dict& d, ap::CureResult& r) {
  d["r_squared"] = r.r_squared;
  d["variance_reduction_factor"] = r.variance_reduction_factor;
  d["original_variance"] = r.original_variance;
  d["adjusted_variance"] = r.adjusted_variance;
  d["effective_sample_multiplier"] = r.effective_sample_multiplier;
  d["num_covariates"] = r.num_covariates;
  d["selected_covariates"] = str_list(r.selected_covariates);
  // The records are moved out of the result, which is why this helper takes r by mutable reference
  // while put_means takes it const. Nothing may read r.covariate_provenance afterwards, so
  // put_regression has to stay the last user of that field.
  d["covariate_provenance"] = covariate_provenance_items_to_py(std::move(r.covariate_provenance));
  d["provenance_validated"] = r.provenance_validated;
  // A string_view does not promise a terminating zero, so the length is passed along with the
  // pointer.
  const std::string_view solver = ap::regression_solver_name(r.solver);
  d["solver"] = nb::str(solver.data(), solver.size());
  d["regression_rank"] = r.regression_rank;
  d["condition_number"] = optional_float(r.condition_number);
  d["ridge_lambda"] = optional_float(r.ridge_lambda);
  d["pre_treatment_only"] = r.pre_treatment_only;
}

// Arguments are converted in signature order, so when several are bad the first one is reported.
// All reading of Python objects is finished before the regression starts, because that part runs
// without the interpreter lock.
nb::dict cuped_py(nb::handle control_outcomes, nb::handle control_covariates, nb::handle variant_outcomes,
                  nb::handle variant_covariates, nb::handle covariate_name, nb::handle covariate_timing,
                  nb::handle covariate_source_dataset, nb::handle pre_treatment_only) {
  ap::ArmData control;
  ap::ArmData variant;
  control.outcomes = arg_f64_seq(control_outcomes, "control_outcomes");
  control.covariates = arg_f64_seq(control_covariates, "control_covariates");
  variant.outcomes = arg_f64_seq(variant_outcomes, "variant_outcomes");
  variant.covariates = arg_f64_seq(variant_covariates, "variant_covariates");
  const std::optional<std::string> name = arg_opt_str(covariate_name, "covariate_name");
  const std::optional<std::string> timing_text = arg_opt_str(covariate_timing, "covariate_timing");
  const std::optional<std::string> source = arg_opt_str(covariate_source_dataset, "covariate_source_dataset");
  const bool pre_only = arg_bool(pre_treatment_only, "pre_treatment_only");

  constexpr const char* kNameRequired =
      "covariate_name is required when covariate_timing or covariate_source_dataset is provided";
  std::optional<ap::CovariateProvenance> provenance;
  // An explicit timing wins over pre_treatment_only. With covariate_name="spend" and no timing,
  // the default pre_treatment_only=True records "spend" as PreTreatment, while False leaves the
  // provenance empty. With covariate_timing given, the record takes the parsed timing whichever
  // way the flag is set.
  if (timing_text) {
    if (!name) raise_value_error(kNameRequired);
    provenance = ap::CovariateProvenance{*name, parse_covariate_timing(*timing_text), source};
  } else {
    // A source dataset describes a named covariate, so it is refused without a name even when no
    // provenance record would be built from it.
    if (source && !name) raise_value_error(kNameRequired);
    if (name && pre_only) provenance = ap::CovariateProvenance{*name, ap::CovariateTiming::PreTreatment, source};
  }
  // Both arms get the same name, provenance and flag, so a call cannot describe the covariate
  // differently for control and variant. The loop goes over pointers, because a loop over the
  // values would fill in copies and leave the arms passed to the core unlabelled.
  for (ap::ArmData* arm : {&control, &variant}) {
    arm->covariate_name = name;
    arm->covariate_provenance = provenance;
    arm->pre_treatment_only = pre_only;
  }
  // The lambda takes the arms by reference, so they must stay alive and unchanged until the run
  // returns, and it must not touch a Python object. The error is raised, and the dict below built,
  // only after run_interruptible is back.
  ap::CupedResult r = unwrap_or_raise(run_interruptible([&] { return ap::cuped_adjust(control, variant); }), "ads_cuped_adjust failed: ");
  nb::dict d;
  d["method"] = "cuped";
  put_means(d, r.cure);
  d["theta"] = r.theta;
  d["rho"] = r.rho;
  put_regression(d, r.cure);
  return d;
}

// Works like cuped_py, but with names, timings and sources as parallel lists: entry i of each
// describes covariate i. The lists are checked against each other here, before the core sees them.
nb::dict cure_py(nb::handle control_outcomes, nb::handle control_covariates, nb::handle variant_outcomes,
                 nb::handle variant_covariates, nb::handle covariate_names, nb::handle covariate_timings,
                 nb::handle covariate_source_datasets, nb::handle pre_treatment_only) {
  ap::MultiCovariateArmData control;
  ap::MultiCovariateArmData variant;
  control.outcomes = arg_f64_seq(control_outcomes, "control_outcomes");
  control.covariates = arg_f64_rows(control_covariates, "control_covariates");
  variant.outcomes = arg_f64_seq(variant_outcomes, "variant_outcomes");
  variant.covariates = arg_f64_rows(variant_covariates, "variant_covariates");
  // None and an empty list stay different: None gives no vector, [] gives a vector of length 0.
  // With two names, covariate_timings=None falls back to the rule of pre_treatment_only, while
  // covariate_timings=[] fails the length check below, since 0 is not 2.
  auto opt_strs = [](nb::handle obj, const char* arg) -> std::optional<std::vector<std::string>> {
    if (obj.is_none()) return std::nullopt;
    return arg_str_seq(obj, arg);
  };
  // For the names alone, None and an empty list mean the same, so both collapse to an empty vector
  // and k is 0.
  const std::vector<std::string> names = opt_strs(covariate_names, "covariate_names").value_or(std::vector<std::string>{});
  const auto timings = opt_strs(covariate_timings, "covariate_timings");
  const auto sources = opt_strs(covariate_source_datasets, "covariate_source_datasets");
  const bool pre_only = arg_bool(pre_treatment_only, "pre_treatment_only");

  const std::size_t k = names.size();
  // Only lists that hold something are refused without names; empty ones carry no information and
  // pass.
  if (k == 0 && ((timings && !timings->empty()) || (sources && !sources->empty())))
    raise_value_error("covariate_names are required when covariate_timings or covariate_source_datasets are provided");
  std::vector<ap::CovariateProvenance> provenance;
  if (k > 0) {
    // Both length checks come before the loop, which indexes timings and sources by the position
    // of the name and would read past the end of a shorter list. Three names with two timings
    // raise "covariate_timings length (2) must match covariate_names length (3)".
    if (timings && timings->size() != k)
      raise_value_error("covariate_timings length (" + std::to_string(timings->size()) +
                        ") must match covariate_names length (" + std::to_string(k) + ")");
    if (sources && sources->size() != k)
      raise_value_error("covariate_source_datasets length (" + std::to_string(sources->size()) +
                        ") must match covariate_names length (" + std::to_string(k) + ")");
    // The provenance has one record per name or none at all. It stays empty when no timings are
    // given and pre_treatment_only is false.
    if (timings || pre_only) {
      for (std::size_t i = 0; i < k; ++i) {
        // With names ["a", "b"], no timings, sources ["x", "y"] and the flag set, the records are
        // (a, PreTreatment, x) and (b, PreTreatment, y). Given timings are parsed one by one and
        // replace the default for every name, whatever the flag says.
        const ap::CovariateTiming t = timings ? parse_covariate_timing((*timings)[i]) : ap::CovariateTiming::PreTreatment;
        provenance.push_back({names[i], t, sources ? std::optional<std::string>((*sources)[i]) : std::nullopt});
      }
    }
  }
  for (ap::MultiCovariateArmData* arm : {&control, &variant}) {
    arm->covariate_names = names;
    arm->covariate_provenance = provenance;
    arm->pre_treatment_only = pre_only;
  }
  ap::CureResult r = unwrap_or_raise(run_interruptible([&] { return ap::cure_adjust(control, variant); }), "ads_cure_adjust failed: ");
  nb::dict d;
  // The method name is taken from the result, where cuped_py writes a fixed "cuped".
  const std::string_view method = ap::adjustment_method_name(r.method);
  d["method"] = nb::str(method.data(), method.size());
  put_means(d, r);
  // Here "theta" is a list, while ads_cuped_adjust returns a single number under the same key and
  // adds "rho". Code that reads both dicts has to tell the two shapes apart.
  nb::list theta;
  for (double t : r.theta) theta.append(t);
  d["theta"] = theta;
  put_regression(d, r);
  return d;
}

// Holds the core model by value, so the Python object owns it and its lifetime follows the Python
// reference count. Apart from the constructor, the bound methods take the wrapper as const, and an
// update gives a new object.
struct PyBetaBinomialModel {
  ap::BetaBinomialModel model;
};

// Owns its core model in the same way. Being a plain aggregate, it can be built with braces
// straight from the unwrapped result of a core factory.
struct PyDelayCorrectionModel {
  ap::DelayCorrectionModel model;
};

// The bound functions take nb::handle, so nanobind lets any object through and the arg_ converters
// decide what is accepted, with the argument's name at hand for the message. The nb::sig texts are
// written by hand because handles would otherwise show up as plain objects in the signature.
void register_beta_binomial(nb::module_& m) {
  using Py = PyBetaBinomialModel;
  register_class<Py>(m, "BetaBinomialModel", [](nb::module_& mod) {
    nb::class_<Py> cls(mod, "BetaBinomialModel", "Python wrapper for `kr_inference::BetaBinomialModel`.");
    cls.def(
        "__init__",
        [](Py* self, nb::handle alpha, nb::handle beta) {
          const double a = arg_f64(alpha, "alpha");
          const double b = arg_f64(beta, "beta");
          // For __init__, nanobind passes storage in which no object lives yet, so the model must
          // be built by placement new; an assignment would treat raw memory as a live object. The
          // core result is unwrapped first, so bad parameters throw before a wrapper exists.
          new (self) Py{unwrap_or_raise(ap::BetaBinomialModel::make(a, b), "Failed to build BetaBinomialModel: ")};
        },
        param("alpha"), param("beta"), nb::sig("def __init__(self, alpha, beta) -> None"));
    // The static factories return the wrapper by value, and nanobind turns a C++ type into the
    // Python class registered for it. The class they were called on is not passed in, which is why
    // a subclass gets a base instance back.
    cls.def_static(
        "fit",
        [](nb::handle conversion_rates, nb::handle sample_sizes) {
          const std::vector<double> rates = arg_f64_seq(conversion_rates, "conversion_rates");
          const std::vector<std::uint64_t> sizes = arg_u64_seq(sample_sizes, "sample_sizes");
          return Py{unwrap_or_raise(ap::BetaBinomialModel::fit(rates, sizes), "Failed to fit BetaBinomialModel: ")};
        },
        param("conversion_rates"), param("sample_sizes"),
        nb::sig("def fit(conversion_rates, sample_sizes) -> BetaBinomialModel"));
    cls.def_static(
        "fit_from_counts",
        [](nb::handle successes, nb::handle trials) {
          const std::vector<std::uint64_t> s = arg_u64_seq(successes, "successes");
          const std::vector<std::uint64_t> t = arg_u64_seq(trials, "trials");
          return Py{unwrap_or_raise(ap::BetaBinomialModel::fit_from_counts(s, t), "Failed to fit BetaBinomialModel from counts: ")};
        },
        param("successes"), param("trials"), nb::sig("def fit_from_counts(successes, trials) -> BetaBinomialModel"));
    cls.def_prop_ro("alpha", [](const Py& s) { return s.model.alpha(); }, nb::sig("def alpha(self) -> float"));
    cls.def_prop_ro("beta", [](const Py& s) { return s.model.beta(); }, nb::sig("def beta(self) -> float"));
    // The moments are methods and need parentheses in Python, unlike alpha and beta, which are
    // read as attributes.
    cls.def("mean", [](const Py& s) { return s.model.mean(); }, nb::sig("def mean(self) -> float"));
    cls.def("variance", [](const Py& s) { return s.model.variance(); }, nb::sig("def variance(self) -> float"));
    cls.def("overdispersion", [](const Py& s) { return s.model.overdispersion(); },
            nb::sig("def overdispersion(self) -> float"));
    // The receiver is left as it was. Calling prior.posterior(3, 10) twice gives two models that
    // each hold one update; to add up evidence, the caller must call posterior on the returned
    // model.
    cls.def(
        "posterior",
        [](const Py& s, nb::handle successes, nb::handle trials) {
          const std::uint64_t k = arg_u64(successes, "successes");
          const std::uint64_t n = arg_u64(trials, "trials");
          return Py{unwrap_or_raise(s.model.posterior(k, n), "Failed to update BetaBinomialModel posterior: ")};
        },
        param("successes"), param("trials"), nb::sig("def posterior(self, successes, trials) -> BetaBinomialModel"));
    // The two predictive functions return a plain number with no error result to unwrap, so the
    // conversion of trials is the step here that reports a bad argument.
    cls.def(
        "predictive_mean", [](const Py& s, nb::handle trials) { return s.model.predictive_mean(arg_u64(trials, "trials")); },
        param("trials"), nb::sig("def predictive_mean(self, trials) -> float"));
    cls.def(
        "predictive_variance",
        [](const Py& s, nb::handle trials) { return s.model.predictive_variance(arg_u64(trials, "trials")); },
        param("trials"), nb::sig("def predictive_variance(self, trials) -> float"));
  });
}

void register_delay_correction(nb::module_& m) {
  using Py = PyDelayCorrectionModel;
  register_class<Py>(m, "DelayCorrectionModel", [](nb::module_& mod) {
    nb::class_<Py> cls(mod, "DelayCorrectionModel", "Python wrapper for `kr_inference::DelayCorrectionModel`.");
    // The Python name is lambda_ because lambda is a keyword there, and the converter is given the
    // same spelling so that it matches what the caller typed. A lambda_se of None is kept as an
    // absent value and reads back as None.
    cls.def(
        "__init__",
        [](Py* self, nb::handle lambda, nb::handle lambda_se) {
          const double l = arg_f64(lambda, "lambda_");
          const std::optional<double> se = arg_opt_f64(lambda_se, "lambda_se");
          new (self) Py{unwrap_or_raise(ap::DelayCorrectionModel::make(l, se), "Failed to build DelayCorrectionModel: ")};
        },
        param("lambda_"), param("lambda_se") = nb::none(),
        nb::sig("def __init__(self, lambda_, lambda_se=None) -> None"));
    cls.def_static(
        "fit_from_lag_buckets",
        [](nb::handle buckets) {
          std::vector<ap::LagBucket> b;
          // Counts are read as unsigned integers and then widened to double, because the core
          // function takes weights. A pair (7.0, 120) becomes a bucket with upper bound 7.0 and
          // weight 120.0. The conversion is exact for counts up to 2^53.
          for (const auto& [upper, count] : arg_f64_u64_pairs(buckets, "buckets"))
            b.push_back({upper, static_cast<double>(count)});
          return Py{unwrap_or_raise(ap::DelayCorrectionModel::fit_from_weighted_lag_buckets(b),
                         "Failed to fit DelayCorrectionModel: ")};
        },
        param("buckets"), nb::sig("def fit_from_lag_buckets(buckets) -> DelayCorrectionModel"));
    cls.def_prop_ro("lambda_", [](const Py& s) { return s.model.lambda(); }, nb::sig("def lambda_(self) -> float"));
    cls.def_prop_ro("lambda_se", [](const Py& s) { return optional_float(s.model.lambda_se()); },
                    nb::sig("def lambda_se(self) -> float | None"));
    cls.def(
        "observed_fraction",
        [](const Py& s, nb::handle window_days) {
          const double t = arg_f64(window_days, "window_days");
          // The condition is written as a negated "finite and at least 0", so that NaN, for which
          // every ordering comparison is false, is rejected along with negative and infinite
          // windows.
          if (!(std::isfinite(t) && t >= 0.0))
            raise_core_error("DelayCorrectionModel.observed_fraction failed: ",
                             Error::validation("window_days must be finite and >= 0"));
          // A zero window is answered here without asking the model. Negative zero passes the
          // check above and compares equal to 0.0, so it also returns plain 0.0.
          return t == 0.0 ? 0.0 : s.model.observed_fraction(t);
        },
        param("window_days"), nb::sig("def observed_fraction(self, window_days) -> float"));
    cls.def(
        "correct",
        [](const Py& s, nb::handle observed_count, nb::handle window_days) {
          // Unlike observed_fraction, this method has no range check of its own: the core judges
          // both values, and its error is raised under the prefix for correct. The pair comes back
          // as (corrected count, standard error).
          const double c = arg_f64(observed_count, "observed_count");
          const double t = arg_f64(window_days, "window_days");
          const auto [corrected, se] = unwrap_or_raise(s.model.correct(c, t), "DelayCorrectionModel.correct failed: ");
          return nb::make_tuple(corrected, se);
        },
        param("observed_count"), param("window_days"),
        nb::sig("def correct(self, observed_count, window_days) -> tuple[float, float]"));
  });
}

}  // namespace

void register_applied_ads(nb::module_& m) {
  register_beta_binomial(m);
  register_delay_correction(m);
  // The param entries are matched to the parameters of cuped_py by position, so both lists must
  // keep the same order. The nb::sig text is only displayed: a changed default has to be changed
  // there as well as in the param entry that takes effect.
  m.def("ads_cuped_adjust", &cuped_py, param("control_outcomes"), param("control_covariates"),
        param("variant_outcomes"), param("variant_covariates"), nb::kw_only(), param("covariate_name") = nb::none(),
        param("covariate_timing") = nb::none(), param("covariate_source_dataset") = nb::none(),
        param("pre_treatment_only") = true,
        nb::sig("def ads_cuped_adjust(control_outcomes, control_covariates, variant_outcomes, variant_covariates, *, "
                "covariate_name=None, covariate_timing=None, covariate_source_dataset=None, "
                "pre_treatment_only=True) -> dict"),
        "CUPED adjustment of a two-arm experiment with one pre-treatment covariate.");
  // Since pre_treatment_only defaults to true, a call that gives only covariate_names gets a
  // PreTreatment record for every name.
  m.def("ads_cure_adjust", &cure_py, param("control_outcomes"), param("control_covariates"),
        param("variant_outcomes"), param("variant_covariates"), nb::kw_only(), param("covariate_names") = nb::none(),
        param("covariate_timings") = nb::none(), param("covariate_source_datasets") = nb::none(),
        param("pre_treatment_only") = true,
        nb::sig("def ads_cure_adjust(control_outcomes, control_covariates, variant_outcomes, variant_covariates, *, "
                "covariate_names=None, covariate_timings=None, covariate_source_datasets=None, "
                "pre_treatment_only=True) -> dict"),
        "CURE regression adjustment of a two-arm experiment with pre-treatment covariates.");
}

#ifdef KR_PY_TEST_HOOKS
// (name, timing keyword, source or None) triples through the timing parser and back.
void register_applied_ads_test_hooks(nb::module_& m) {
  m.def(
      "_test_covariate_provenance_items",
      [](nb::handle items) {
        if (!nb::isinstance<nb::list>(items)) raise_type_error("items must be a list of 3-tuples");
        std::vector<ap::CovariateProvenance> records;
        for (nb::handle item : nb::borrow<nb::list>(items)) {
          // The type is tested before the length, so nb::len is only asked of a real tuple.
          if (!nb::isinstance<nb::tuple>(item) || nb::len(item) != 3) raise_type_error("items must be a list of 3-tuples");
          const nb::tuple t = nb::borrow<nb::tuple>(item);
          // Items of a braced list are evaluated from left to right, so with several bad fields in
          // a tuple the name is reported first, then the timing, then the source.
          records.push_back({arg_str(t[0], "name"), parse_covariate_timing(arg_str(t[1], "timing")),
                             arg_opt_str(t[2], "source_dataset")});
        }
        return covariate_provenance_items_to_py(std::move(records));
      },
      param("items"));
}
#endif

}  // namespace kr::py
