// Survival analysis from Python: the eight survival model classes and the functions
// kaplan_meier, log_rank_test, fine_gray_fit, cumulative_incidence and gray_test. The
// functions run without the interpreter lock once their arguments are copied, and stop on
// Ctrl-C.
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "design_arg.hpp"
#include "errors.hpp"
#include "inference/mle/fine_gray.hpp"
#include "interrupt.hpp"
#include "models/survival/common.hpp"
#include "models/survival/competing_risks.hpp"
#include "models/survival/cox.hpp"
#include "models/survival/interval_censored.hpp"
#include "models/survival/kaplan_meier.hpp"
#include "models/survival/parametric.hpp"
#include "model_class.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace sv = kr::models::survival;

// Copies a vector into a new Python list, in order. release() gives up the reference held by the
// cast result, so the pointer returned to checked_list carries a reference that the list must take
// over; without it the element would be freed too early.
template <class T>
nb::list to_list(const std::vector<T>& values) {
  return checked_list(values.size(), [&](std::size_t i) { return nb::cast(values[i]).release().ptr(); });
}

// Picks one member out of a vector of structs through a pointer to member. With two points whose
// time is 1 and 2, column(points, &P::time) gives [1.0, 2.0]. Lists made from the same rows have
// equal length and order, so index i means the same row in all of them.
template <class Row, class Field>
nb::list column(const std::vector<Row>& rows, Field field) {
  return checked_list(rows.size(), [&](std::size_t i) { return nb::cast(rows[i].*field).release().ptr(); });
}

// ---- model classes ----------------------------------------------------------------------

// Parsed in order; the first unknown text ends the call.
std::vector<sv::CensoringType> censoring_kinds(const std::vector<std::string>& texts) {
  std::vector<sv::CensoringType> kinds;
  kinds.reserve(texts.size());
  for (const std::string& t : texts) {
    auto kind = sv::parse_censoring_type(t);
    // The parser's own message becomes the ValueError text, so the accepted words are defined in
    // one place, outside the bindings.
    if (!kind) raise_value_error(kind.error().display());
    kinds.push_back(*kind);
  }
  return kinds;
}

// Matches without regard to ASCII case, so "Efron" and "EFRON" both give Efron. Nothing is
// trimmed: " efron" with a leading space is refused.
sv::CoxTies ties_policy(nb::handle obj) {
  std::string text = arg_str(obj, "ties");
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text == "efron") return sv::CoxTies::Efron;
  if (text == "breslow") return sv::CoxTies::Breslow;
  raise_value_error("Invalid ties policy: expected 'efron' or 'breslow'");
}

// Registers one survival class: init adds the constructor, then def_model_surface adds the shared
// methods. The callback holds name, doc and init by reference, so register_class must run it
// before this function returns.
template <class Model, class Init>
void define_class(nb::module_& m, const char* name, const char* doc, Init&& init) {
  register_class<PyModel<Model>>(m, name, [&](nb::module_& mod) {
    nb::class_<PyModel<Model>> cls(mod, name, doc, nb::is_final());
    init(cls);
    def_model_surface<Model>(cls);
  });
}

// A right-censored class built from (times, events).
template <class Model>
void define_right_censored(nb::module_& m, const char* name, const char* doc) {
  using Self = PyModel<Model>;
  define_class<Model>(m, name, doc, [](nb::class_<Self>& cls) {
    cls.def(
        "__init__",
        [](Self* self, nb::handle times, nb::handle events) {
          // Both arguments are copied into C++ vectors, which are then moved into the model; it
          // keeps no tie to the Python objects. Equal lengths are not tested here but left to
          // create.
          auto t = arg_f64_seq(times, "times");
          auto e = arg_bool_seq(events, "events");
          // self is raw storage until this placement new. take_or_raise runs first, so a refused
          // input leaves nothing constructed.
          new (self) Self{take_or_raise(Model::create(std::move(t), std::move(e)))};
        },
        param("times"), param("events"), nb::sig("def __init__(self, times, events) -> None"));
  });
}

// An interval-censored class built from (time_lower, time_upper, censor_type).
template <class Model>
void define_interval_censored(nb::module_& m, const char* name, const char* doc) {
  using Self = PyModel<Model>;
  define_class<Model>(m, name, doc, [](nb::class_<Self>& cls) {
    cls.def(
        "__init__",
        [](Self* self, nb::handle lower, nb::handle upper, nb::handle censor_type) {
          auto l = arg_f64_seq(lower, "time_lower");
          auto u = arg_f64_seq(upper, "time_upper");
          const auto texts = arg_str_seq(censor_type, "censor_type");
          // The words are parsed after all three sequences are converted, so an argument of the
          // wrong type is reported before an unknown censoring word.
          auto kinds = censoring_kinds(texts);
          new (self) Self{take_or_raise(Model::create(std::move(l), std::move(u), std::move(kinds)))};
        },
        param("time_lower"), param("time_upper"), param("censor_type"),
        nb::sig("def __init__(self, time_lower, time_upper, censor_type) -> None"));
  });
}

// Registers CoxPhModel, whose constructor has two routes to create: a buffer is passed as one flat
// row-major vector with its column count, and nested sequences are passed as a vector of rows.
void define_cox(nb::module_& m) {
  using Self = PyModel<sv::CoxPhModel>;
  define_class<sv::CoxPhModel>(
      m, "CoxPhModel",
      "CoxPhModel(times, events, x, *, ties=\"efron\")\n"
      "Python wrapper for `CoxPhModel` (partial likelihood; right-censoring).",
      [](nb::class_<Self>& cls) {
        cls.def(
            "__init__",
            [](Self* self, nb::handle times, nb::handle events, nb::handle x, nb::handle ties) {
              auto t = arg_f64_seq(times, "times");
              // Events go through arg_event_seq here, not the arg_bool_seq used by the other
              // right-censored classes, so the two converters can differ in what they accept.
              auto e = arg_event_seq(events, "events");
              DesignArg design(x, "x");
              const bool from_buffer = design.from_buffer();
              // The column count matters only on the flat route. For nested rows it stays 0, and
              // the overload that takes rows is given no count.
              const std::uint64_t p = from_buffer ? design.cols() : 0;
              std::vector<double> flat = from_buffer ? design.row_major() : std::vector<double>{};
              std::vector<std::vector<double>> rows = design.take_rows();
              // Read last, so a bad ties word is reported only when times, events and x have
              // converted.
              const sv::CoxTies policy = ties_policy(ties);
              // The lambda works on C++ copies alone and touches no Python object, which is what
              // lets it run without the interpreter lock. It moves its inputs away, so it can run
              // only once.
              auto made = run_interruptible([&] {
                // An empty list of rows also takes the flat route, with an empty vector and p = 0.
                // A 3 by 2 buffer arrives as 6 values with p = 2. The order of the test matters
                // little for a buffer, since from_buffer alone decides.
                return from_buffer || rows.empty()
                           ? sv::CoxPhModel::create(std::move(t), std::move(e), std::move(flat), p, policy)
                           : sv::CoxPhModel::create(std::move(t), std::move(e), std::move(rows), policy);
              });
              // Errors are raised out here rather than in the lambda, because setting a Python
              // exception needs the interpreter lock.
              new (self) Self{take_or_raise(std::move(made))};
            },
            param("times"), param("events"), param("x"), nb::kw_only(), param("ties") = "efron",
            nb::sig("def __init__(self, times, events, x, *, ties=\"efron\") -> None"));
      });
}

// Registers the interval-censored Weibull model with covariates. Its create takes only a flat
// matrix here, so nested rows are checked and flattened in the constructor, unlike in define_cox.
void define_weibull_aft(nb::module_& m) {
  using Model = sv::IntervalCensoredWeibullAftModel;
  using Self = PyModel<Model>;
  define_class<Model>(
      m, "IntervalCensoredWeibullAftModel",
      "IntervalCensoredWeibullAftModel(time_lower, time_upper, censor_type, covariates)\n"
      "Python wrapper for `IntervalCensoredWeibullAftModel`.",
      [](nb::class_<Self>& cls) {
        cls.def(
            "__init__",
            [](Self* self, nb::handle lower, nb::handle upper, nb::handle censor_type, nb::handle covariates) {
              auto l = arg_f64_seq(lower, "time_lower");
              auto u = arg_f64_seq(upper, "time_upper");
              const auto texts = arg_str_seq(censor_type, "censor_type");
              DesignArg design(covariates, "covariates");
              // Parsed after covariates are converted, so a covariates argument that fails
              // conversion is reported before an unknown censoring word; uneven rows are reported
              // after it.
              auto kinds = censoring_kinds(texts);
              std::uint64_t p = design.cols();
              std::vector<double> flat;
              if (design.from_buffer()) {
                flat = design.row_major();
              } else {
                const auto rows = design.take_rows();
                // The first row sets the width for all rows. No rows at all gives p = 0 and an
                // empty matrix.
                p = rows.empty() ? 0 : rows.front().size();
                for (std::size_t i = 0; i < rows.size(); ++i) {
                  // The check has to be made row by row, since flattening loses the row
                  // boundaries: rows of length 2, 1 and 3 add up to 6 values, the same as a proper
                  // 3 by 2 matrix. For [[1, 2], [3]] the message names row 1 with len 1, expected
                  // 2.
                  if (rows[i].size() != p) {
                    raise_value_error("covariates must be rectangular: row " + std::to_string(i) + " has len " +
                                      std::to_string(rows[i].size()) + ", expected " + std::to_string(p));
                  }
                  // Appending whole rows gives row-major order: covariate j of row i ends up at i
                  // * p + j, the layout that goes with p.
                  flat.insert(flat.end(), rows[i].begin(), rows[i].end());
                }
              }
              // The vectors are moved out inside the call, so l, u, kinds and flat must not be
              // read after it.
              auto made = run_interruptible([&] {
                return Model::create(std::move(l), std::move(u), std::move(kinds), std::move(flat), p);
              });
              new (self) Self{take_or_raise(std::move(made))};
            },
            param("time_lower"), param("time_upper"), param("censor_type"), param("covariates"),
            nb::sig("def __init__(self, time_lower, time_upper, censor_type, covariates) -> None"));
      });
}

// ---- functions ------------------------------------------------------------------------------

nb::dict kaplan_meier_py(nb::handle times, nb::handle events, nb::handle conf_level) {
  const auto t = arg_f64_seq(times, "times");
  const auto e = arg_bool_seq(events, "events");
  const double level = arg_f64(conf_level, "conf_level");
  // The lambda borrows t, e and level by reference; they are locals of this function and outlive
  // the call.
  auto est = run_interruptible([&] { return sv::kaplan_meier(t, e, level); });
  if (!est) raise_core_error("kaplan_meier failed: ", est.error());
  using P = sv::KaplanMeierPoint;
  nb::dict d;
  d["n"] = est->n;
  d["n_events"] = est->n_events;
  d["conf_level"] = est->conf_level;
  // A median that is not set becomes None rather than a number. The cast to nb::object gives both
  // arms of the conditional a common type.
  d["median"] = est->median ? nb::object(nb::float_(*est->median)) : nb::none();
  // The lists from here on are parallel: index i in each describes the same point of the curve.
  // The key is "time", while cumulative_incidence uses "times"; callers depend on both spellings.
  d["time"] = column(est->points, &P::time);
  d["n_risk"] = column(est->points, &P::n_risk);
  d["n_event"] = column(est->points, &P::n_event);
  d["n_censored"] = column(est->points, &P::n_censored);
  d["survival"] = column(est->points, &P::survival);
  d["variance"] = column(est->points, &P::variance);
  d["ci_lower"] = column(est->points, &P::ci_lower);
  d["ci_upper"] = column(est->points, &P::ci_upper);
  return d;
}

nb::dict log_rank_test_py(nb::handle times, nb::handle events, nb::handle groups) {
  const auto t = arg_f64_seq(times, "times");
  const auto e = arg_bool_seq(events, "events");
  // Group labels are signed 64-bit here, whereas gray_test reads them as unsigned.
  const auto g = arg_i64_seq(groups, "groups");
  auto r = run_interruptible([&] { return sv::log_rank_test(t, e, g); });
  if (!r) raise_core_error("log_rank_test failed: ", r.error());
  nb::dict d;
  d["n"] = r->n;
  d["chi_squared"] = r->chi_squared;
  d["df"] = r->df;
  d["p_value"] = r->p_value;
  nb::list ids;
  nb::list observed;
  nb::list expected;
  // One pass fills the three lists, so group_ids[i], observed[i] and expected[i] belong to the
  // same group, in the order the test returned them.
  for (const auto& [id, o, ex] : r->groups) {
    ids.append(id);
    observed.append(o);
    expected.append(ex);
  }
  d["group_ids"] = ids;
  d["observed"] = observed;
  d["expected"] = expected;
  return d;
}

// Takes the covariates as one flat row-major sequence with p values per subject, where n comes
// from the length of times. With n = 3 and p = 2, x needs 6 values, and those of subject 1 are at
// indexes 2 and 3.
nb::dict fine_gray_fit_py(nb::handle times, nb::handle events, nb::handle x, nb::handle p_obj,
                          nb::handle target_cause) {
  const auto t = arg_f64_seq(times, "times");
  const auto e = arg_u32_seq(events, "events");
  const auto flat = arg_f64_seq(x, "x");
  const std::uint64_t p = arg_u64(p_obj, "p");
  const std::uint32_t target = arg_u32(target_cause, "target_cause");
  const std::uint64_t n = t.size();
  // n * p in 128 bits: a huge p cannot wrap onto the length of x.
  const unsigned __int128 expected = static_cast<unsigned __int128>(n) * p;
  // With n = 2 and p = 2^63 a 64-bit product would wrap to 0 and match an empty x; here it stays
  // 2^64 and is refused. This must come before the rows are cut, as it keeps their iterators
  // inside flat.
  if (expected != flat.size()) {
    raise_value_error("x must have length n*p = " + std::to_string(n) + "*" + std::to_string(p) + " = " +
                      sv::decimal_u128(expected) + ", got " + std::to_string(flat.size()));
  }
  // The fit takes one vector per subject. With p = 0 there are still n rows, each empty; with n =
  // 0 the loop does not run.
  std::vector<std::vector<double>> rows(n);
  for (std::uint64_t i = 0; i < n; ++i) rows[i].assign(flat.begin() + i * p, flat.begin() + (i + 1) * p);
  auto r = run_interruptible([&] { return kr::inference::mle::fine_gray_fit(t, e, rows, target); });
  if (!r) raise_core_error("fine_gray_fit: ", r.error());
  // Warnings go out after the fit has succeeded and control is back from run_interruptible, since
  // issuing a Python warning needs the interpreter lock.
  for (const std::string& note : r->warnings) warn_runtime(note);
  nb::dict d;
  // The per-coefficient results become lists, while n, n_events and log_likelihood below are
  // single values for the whole fit.
  d["coefficients"] = to_list(r->coefficients);
  d["se"] = to_list(r->se);
  d["z"] = to_list(r->z);
  d["p_values"] = to_list(r->p_values);
  d["n"] = r->n;
  d["n_events"] = r->n_events;
  d["log_likelihood"] = r->log_likelihood;
  return d;
}

// Events are unsigned cause codes here, not the booleans of kaplan_meier, and target_cause picks
// the code whose incidence is estimated.
nb::dict cumulative_incidence_py(nb::handle times, nb::handle events, nb::handle target_cause,
                                 nb::handle conf_level) {
  const auto t = arg_f64_seq(times, "times");
  const auto e = arg_u32_seq(events, "events");
  const std::uint32_t target = arg_u32(target_cause, "target_cause");
  const double level = arg_f64(conf_level, "conf_level");
  auto r = run_interruptible([&] { return sv::cumulative_incidence(t, e, target, level); });
  if (!r) raise_core_error("cumulative_incidence: ", r.error());
  using P = sv::CifPoint;
  nb::dict d;
  // The five lists are read from the same points, so they share length and order and can be zipped
  // by the caller.
  d["times"] = column(r->points, &P::time);
  d["cif"] = column(r->points, &P::cif);
  d["se"] = column(r->points, &P::se);
  d["ci_lower"] = column(r->points, &P::ci_lower);
  d["ci_upper"] = column(r->points, &P::ci_upper);
  d["n"] = r->n;
  d["n_events"] = r->n_events;
  return d;
}

// Compares groups for one target cause and returns just three scalars; unlike log_rank_test, the
// dict has no per-group lists.
nb::dict gray_test_py(nb::handle times, nb::handle events, nb::handle groups, nb::handle target_cause) {
  const auto t = arg_f64_seq(times, "times");
  const auto e = arg_u32_seq(events, "events");
  const auto g = arg_u64_seq(groups, "groups");
  // Converted last, so a bad times, events or groups argument is reported before a bad
  // target_cause.
  const std::uint32_t target = arg_u32(target_cause, "target_cause");
  auto r = run_interruptible([&] { return sv::gray_test(t, e, g, target); });
  if (!r) raise_core_error("gray_test: ", r.error());
  nb::dict d;
  d["statistic"] = r->statistic;
  d["df"] = r->df;
  d["p_value"] = r->p_value;
  return d;
}

}  // namespace

// Adds the classes and functions to the module. The template helpers cover the models that share a
// constructor shape; the two with covariates have their own functions because they convert a
// design matrix too.
void register_survival(nb::module_& m) {
  define_cox(m);
  define_right_censored<sv::ExponentialSurvivalModel>(
      m, "ExponentialSurvivalModel",
      "ExponentialSurvivalModel(times, events)\nPython wrapper for `ExponentialSurvivalModel` (right-censoring).");
  define_right_censored<sv::WeibullSurvivalModel>(
      m, "WeibullSurvivalModel",
      "WeibullSurvivalModel(times, events)\nPython wrapper for `WeibullSurvivalModel` (right-censoring).");
  define_right_censored<sv::LogNormalAftModel>(
      m, "LogNormalAftModel",
      "LogNormalAftModel(times, events)\nPython wrapper for `LogNormalAftModel` (right-censoring).");
  define_interval_censored<sv::IntervalCensoredExponentialModel>(
      m, "IntervalCensoredExponentialModel",
      "IntervalCensoredExponentialModel(time_lower, time_upper, censor_type)\n"
      "Python wrapper for `IntervalCensoredExponentialModel`.");
  define_interval_censored<sv::IntervalCensoredWeibullModel>(
      m, "IntervalCensoredWeibullModel",
      "IntervalCensoredWeibullModel(time_lower, time_upper, censor_type)\n"
      "Python wrapper for `IntervalCensoredWeibullModel`.");
  define_interval_censored<sv::IntervalCensoredLogNormalModel>(
      m, "IntervalCensoredLogNormalModel",
      "IntervalCensoredLogNormalModel(time_lower, time_upper, censor_type)\n"
      "Python wrapper for `IntervalCensoredLogNormalModel`.");
  define_weibull_aft(m);

  // nb::sig replaces the signature that nanobind would generate but does not affect how arguments
  // are bound. Names, defaults and the keyword-only star are thus written twice and must be
  // changed together.
  m.def("kaplan_meier", &kaplan_meier_py, param("times"), param("events"), nb::kw_only(),
        param("conf_level") = 0.95, nb::sig("def kaplan_meier(times, events, *, conf_level=0.95) -> dict"));
  m.def("log_rank_test", &log_rank_test_py, param("times"), param("events"), param("groups"),
        nb::sig("def log_rank_test(times, events, groups) -> dict"));
  // No argument is keyword-only and none has a default, so p and target_cause may also be passed
  // by position, in this order.
  m.def("fine_gray_fit", &fine_gray_fit_py, param("times"), param("events"), param("x"), param("p"),
        param("target_cause"), nb::sig("def fine_gray_fit(times, events, x, p, target_cause) -> dict"),
        "Fine-Gray regression of the subdistribution hazard of `target_cause`.\n\n"
        "Standard errors are model-based (the inverse observed information of the weighted partial\n"
        "likelihood, as survival's coxph on finegray data gives as its naive variance), not the robust\n"
        "sandwich of cmprsk's crr: on mgus2 (progression, age and sex, 1384 rows) SE(age) is 0.00702\n"
        "against crr's 0.00574. A covariate aliased with the others (every level's dummy of a factor)\n"
        "gets NaN entries and a RuntimeWarning \"... aliased with ...: no estimate\".");
  // conf_level follows nb::kw_only(), so a fourth positional argument is refused instead of being
  // taken as the level.
  m.def("cumulative_incidence", &cumulative_incidence_py, param("times"), param("events"), param("target_cause"),
        nb::kw_only(), param("conf_level") = 0.95,
        nb::sig("def cumulative_incidence(times, events, target_cause, *, conf_level=0.95) -> dict"));
  m.def("gray_test", &gray_test_py, param("times"), param("events"), param("groups"), param("target_cause"),
        nb::sig("def gray_test(times, events, groups, target_cause) -> dict"));
}

}  // namespace kr::py
