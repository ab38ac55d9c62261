// PK models from Python: the five single-subject compartmental classes and the population
// one-compartment oral class, with the residual-error and LLOQ keywords shared by every
// pharmacometric likelihood. All calls run on the calling thread with the interpreter lock
// held; the classes never change their model.
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "errors.hpp"
#include "model_class.hpp"
#include "models/pk/error_model.hpp"
#include "models/pk/models.hpp"
#include "models/pk/population.hpp"
#include "pk_keywords.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace pk = kr::models::pk;

// Turns Python arguments into compartmental PK models and exposes each as a class. For the
// single-subject classes, subject_args converts the keywords into one SubjectArgs, build hands
// them to the model's create, and the finished model is placed into the Python object; one
// template covers the differing signatures by marking absent keywords with empty handles. The
// population class has its own constructor, since it also takes subject indices and a subject
// count. The single-subject classes add a predict that checks its parameters before calling the
// model.
pk::LloqPolicy parse_lloq_policy(const std::string& text) {
  const std::string word = ascii_lower(text);
  if (word == "ignore") return pk::LloqPolicy::Ignore;
  if (word == "replace_half") return pk::LloqPolicy::ReplaceHalf;
  if (word == "censored") return pk::LloqPolicy::Censored;
  raise_value_error("Invalid lloq_policy: expected 'ignore', 'replace_half', or 'censored'");
}

// The Python keywords of a single-subject class, converted in signature order.
struct SubjectArgs {
  std::vector<double> times, y;
  double dose = 0.0;
  // Keeps 1.0 for classes without this keyword; build passes it on only to oral models.
  double bioavailability = 1.0;
  // A placeholder until subject_args fills it in, which it does on every path that returns.
  pk::ErrorModel error_model;
  // Empty when lloq is None. The policy is still parsed in that case, so a misspelt lloq_policy is
  // refused even without a limit.
  std::optional<double> lloq;
  pk::LloqPolicy policy = pk::LloqPolicy::Censored;
};

// An empty nb::handle means that the class has no such keyword, which is different from Python's
// None: None is a valid handle and goes through the normal conversion. Only bioavailability,
// error_model and sigma_add may be empty; the others are converted without a test.
SubjectArgs subject_args(nb::handle times, nb::handle y, nb::handle dose, nb::handle bioavailability,
                         nb::handle error_model, nb::handle sigma, nb::handle sigma_add, nb::handle lloq,
                         nb::handle lloq_policy) {
  SubjectArgs a;
  a.times = arg_f64_seq(times, "times");
  a.y = arg_f64_seq(y, "y");
  a.dose = arg_f64(dose, "dose");
  if (bioavailability.is_valid()) a.bioavailability = arg_f64(bioavailability, "bioavailability");
  const std::optional<std::string> word =
      error_model.is_valid() ? std::optional<std::string>(arg_str(error_model, "error_model")) : std::nullopt;
  const double s = arg_f64(sigma, "sigma");
  const std::optional<double> s_add = sigma_add.is_valid() ? arg_opt_f64(sigma_add, "sigma_add") : std::nullopt;
  a.lloq = arg_opt_f64(lloq, "lloq");
  // Only converted to text here. Both words are interpreted after all conversions, so an argument
  // of the wrong type is reported before an unknown error_model or lloq_policy.
  const std::string policy = arg_str(lloq_policy, "lloq_policy");
  // Classes without the error_model keyword get the additive model with sigma alone; s_add plays
  // no part in that branch.
  a.error_model = word ? parse_error_model(*word, s, s_add) : pk::ErrorModel::additive(s);
  a.policy = parse_lloq_policy(policy);
  return a;
}

// Oral models take bioavailability in create and the others do not. The choice has to be made with
// if constexpr, because a call with the wrong argument list would not compile for the given Model.
// The arguments come by value so that the two vectors can be moved into the model.
template <class Model>
Model build(SubjectArgs a) {
  if constexpr (Model::kOral) {
    return take_or_raise(Model::create(std::move(a.times), std::move(a.y), a.dose, a.bioavailability, a.error_model,
                                       a.lloq, a.policy));
  } else {
    return take_or_raise(
        Model::create(std::move(a.times), std::move(a.y), a.dose, a.error_model, a.lloq, a.policy));
  }
}

// predict's own checks: the class's count text, then every value finite and > 0.
template <class Model>
nb::list predict(const PyModel<Model>& self, nb::handle params, const char* count_text) {
  const std::vector<double> x = arg_f64_seq(params, "params");
  // The text ends in "got ", and the actual size completes it: two values for the three-parameter
  // class read "expected 3 parameters, got 2".
  if (x.size() != Model::kDim) raise_value_error(std::string(count_text) + std::to_string(x.size()));
  // Zero, negative numbers, NaN and infinities are all refused. The test is written as a negated
  // condition, so NaN, for which v > 0.0 is false, cannot slip through.
  for (double v : x)
    if (!(std::isfinite(v) && v > 0.0)) raise_value_error("params must be finite and > 0");
  return floats_to_py(self.model.predict(x));
}

// Registers one class with one of three constructor signatures, chosen at compile time from the
// Model type. Everything after the constructor is common to all of them.
template <class Model>
void define_subject_class(nb::module_& m, const char* name, const char* doc, const char* count_text) {
  using Self = PyModel<Model>;
  register_class<Self>(m, name, [&](nb::module_& mod) {
    nb::class_<Self> cls(mod, name, doc, nb::is_final());
    // Tested ahead of kOral because this class takes bioavailability but offers neither
    // error_model nor sigma_add.
    if constexpr (std::is_same_v<Model, pk::OneCompartmentOralPkModel>) {
      cls.def(
          "__init__",
          [](Self* self, nb::handle times, nb::handle y, nb::handle dose, nb::handle f, nb::handle sigma,
             nb::handle lloq, nb::handle policy) {
            // The two empty handles stand for error_model and sigma_add, so this class always gets
            // additive error with the given sigma.
            new (self) Self{build<Model>(subject_args(times, y, dose, f, nb::handle(), sigma, nb::handle(), lloq,
                                                      policy))};
          },
          param("times"), param("y"), nb::kw_only(), param("dose"), param("bioavailability") = 1.0,
          param("sigma") = 0.05, param("lloq") = nb::none(), param("lloq_policy") = "censored",
          nb::sig("def __init__(self, times, y, *, dose, bioavailability=1.0, sigma=0.05, lloq=None, "
                  "lloq_policy=\"censored\") -> None"));
    } else if constexpr (Model::kOral) {
      cls.def(
          "__init__",
          [](Self* self, nb::handle times, nb::handle y, nb::handle dose, nb::handle f, nb::handle em,
             nb::handle sigma, nb::handle sigma_add, nb::handle lloq, nb::handle policy) {
            new (self) Self{build<Model>(subject_args(times, y, dose, f, em, sigma, sigma_add, lloq, policy))};
          },
          param("times"), param("y"), nb::kw_only(), param("dose"), param("bioavailability") = 1.0,
          param("error_model") = "additive", param("sigma") = 0.05, param("sigma_add") = nb::none(),
          param("lloq") = nb::none(), param("lloq_policy") = "censored",
          nb::sig("def __init__(self, times, y, *, dose, bioavailability=1.0, error_model=\"additive\", sigma=0.05, "
                  "sigma_add=None, lloq=None, lloq_policy=\"censored\") -> None"));
    } else {
      cls.def(
          "__init__",
          [](Self* self, nb::handle times, nb::handle y, nb::handle dose, nb::handle em, nb::handle sigma,
             nb::handle sigma_add, nb::handle lloq, nb::handle policy) {
            // The empty handle stands for bioavailability, which has no keyword in this signature.
            new (self) Self{
                build<Model>(subject_args(times, y, dose, nb::handle(), em, sigma, sigma_add, lloq, policy))};
          },
          param("times"), param("y"), nb::kw_only(), param("dose"), param("error_model") = "additive",
          param("sigma") = 0.05, param("sigma_add") = nb::none(), param("lloq") = nb::none(),
          param("lloq_policy") = "censored",
          nb::sig("def __init__(self, times, y, *, dose, error_model=\"additive\", sigma=0.05, sigma_add=None, "
                  "lloq=None, lloq_policy=\"censored\") -> None"));
    }
    def_model_surface<Model>(cls);
    // The lambda outlives this function and copies only the pointer, so count_text must point to
    // text that lasts as long as the class. The string literals passed in register_pk do.
    cls.def(
        "predict", [count_text](const Self& s, nb::handle params) { return predict<Model>(s, params, count_text); },
        param("params"), nb::sig("def predict(self, params) -> list[float]"));
  });
}

// The population model takes the same dose, bioavailability, sigma and LLOQ keywords as the
// one-compartment oral class, plus a subject index list and a subject count that can be passed by
// position.
void define_population(nb::module_& m) {
  using Model = pk::OneCompartmentOralPkNlmeModel;
  using Self = PyModel<Model>;
  register_class<Self>(m, "OneCompartmentOralPkNlmeModel", [](nb::module_& mod) {
    // A docstring that opens with the class name and signature, followed by a line "--" and a
    // blank line, is split by CPython: the first part becomes the text signature and the rest the
    // visible doc. The separator must keep exactly this form.
    nb::class_<Self> cls(mod, "OneCompartmentOralPkNlmeModel",
                         "OneCompartmentOralPkNlmeModel(times, y, subject_idx, n_subjects, *, dose, "
                         "bioavailability=1.0, sigma=0.05, lloq=None, lloq_policy=\"censored\")\n--\n\n"
                         "Python wrapper for `OneCompartmentOralPkNlmeModel` (population + random effects).",
                         nb::is_final());
    cls.def(
        "__init__",
        [](Self* self, nb::handle times, nb::handle y, nb::handle subject_idx, nb::handle n_subjects,
           nb::handle dose, nb::handle f, nb::handle sigma, nb::handle lloq, nb::handle lloq_policy) {
          // Converted in signature order, like subject_args does, so the first bad argument in
          // that order is the one reported.
          auto t = arg_f64_seq(times, "times");
          auto obs = arg_f64_seq(y, "y");
          auto subjects = arg_u64_seq(subject_idx, "subject_idx");
          const std::uint64_t n = arg_u64(n_subjects, "n_subjects");
          const double d = arg_f64(dose, "dose");
          const double bio = arg_f64(f, "bioavailability");
          const double s = arg_f64(sigma, "sigma");
          const std::optional<double> limit = arg_opt_f64(lloq, "lloq");
          const std::string policy_text = arg_str(lloq_policy, "lloq_policy");
          // Comes before create, so an unknown policy is reported ahead of any problem with the
          // data.
          const pk::LloqPolicy policy = parse_lloq_policy(policy_text);
          // There is no error_model keyword here either, so the error is always additive. The
          // three lists are moved into create and must not be used afterwards.
          new (self) Self{take_or_raise(Model::create(std::move(t), std::move(obs), std::move(subjects), n, d, bio,
                                                      pk::ErrorModel::additive(s), limit, policy))};
        },
        param("times"), param("y"), param("subject_idx"), param("n_subjects"), nb::kw_only(), param("dose"),
        param("bioavailability") = 1.0, param("sigma") = 0.05, param("lloq") = nb::none(),
        param("lloq_policy") = "censored",
        nb::sig("def __init__(self, times, y, subject_idx, n_subjects, *, dose, bioavailability=1.0, sigma=0.05, "
                "lloq=None, lloq_policy=\"censored\") -> None"));
    def_model_surface<Model>(cls);
  });
}

}  // namespace

// The parameter count in each "expected ..." text is written by hand, while predict compares
// against Model::kDim. If a model's dimension changes, its text and docstring need the same
// change.
void register_pk(nb::module_& m) {
  define_subject_class<pk::TwoCompartmentIvPkModel>(
      m, "TwoCompartmentIvPkModel",
      "TwoCompartmentIvPkModel(times, y, *, dose, error_model=\"additive\", sigma=0.05, sigma_add=None, lloq=None, "
      "lloq_policy=\"censored\")\n--\n\n"
      "Python wrapper for `TwoCompartmentIvPkModel` (IV bolus, 4 params: CL, V1, V2, Q).",
      "expected 4 parameters (CL, V1, V2, Q), got ");
  define_subject_class<pk::OneCompartmentOralPkModel>(
      m, "OneCompartmentOralPkModel",
      "OneCompartmentOralPkModel(times, y, *, dose, bioavailability=1.0, sigma=0.05, lloq=None, "
      "lloq_policy=\"censored\")\n--\n\n"
      "Python wrapper for `OneCompartmentOralPkModel` (oral, first-order absorption).",
      "expected 3 parameters, got ");
  define_subject_class<pk::ThreeCompartmentIvPkModel>(
      m, "ThreeCompartmentIvPkModel",
      "ThreeCompartmentIvPkModel(times, y, *, dose, error_model=\"additive\", sigma=0.05, sigma_add=None, lloq=None, "
      "lloq_policy=\"censored\")\n--\n\n"
      "Python wrapper for `ThreeCompartmentIvPkModel` (IV bolus, 6 params: CL, V1, Q2, V2, Q3, V3).",
      "expected 6 parameters (CL, V1, Q2, V2, Q3, V3), got ");
  define_subject_class<pk::TwoCompartmentOralPkModel>(
      m, "TwoCompartmentOralPkModel",
      "TwoCompartmentOralPkModel(times, y, *, dose, bioavailability=1.0, error_model=\"additive\", sigma=0.05, "
      "sigma_add=None, lloq=None, lloq_policy=\"censored\")\n--\n\n"
      "Python wrapper for `TwoCompartmentOralPkModel` (oral, 5 params: CL, V1, V2, Q, Ka).",
      "expected 5 parameters (CL, V1, V2, Q, Ka), got ");
  define_subject_class<pk::ThreeCompartmentOralPkModel>(
      m, "ThreeCompartmentOralPkModel",
      "ThreeCompartmentOralPkModel(times, y, *, dose, bioavailability=1.0, error_model=\"additive\", sigma=0.05, "
      "sigma_add=None, lloq=None, lloq_policy=\"censored\")\n--\n\n"
      "Python wrapper for `ThreeCompartmentOralPkModel` (oral, 7 params: CL, V1, Q2, V2, Q3, V3, Ka).",
      "expected 7 parameters (CL, V1, Q2, V2, Q3, V3, Ka), got ");
  // Registered separately because its constructor does not fit SubjectArgs, and it gets no predict
  // method.
  define_population(m);
}

}  // namespace kr::py
