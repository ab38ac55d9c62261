// Applied statistics from Python. Every function runs on the calling thread with the
// interpreter lock held; a core failure raises ValueError with the error's display text.
#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "applied/ads.hpp"
#include "applied/bootstrap_ci.hpp"
#include "applied/chain_ladder.hpp"
#include "applied/fault_tree.hpp"
#include "applied/meta_analysis.hpp"
#include "convert.hpp"
#include "core/try.hpp"
#include "deferred_release.hpp"
#include "errors.hpp"
#include "gc_pause.hpp"
#include "interrupt.hpp"
#include "model_class.hpp"
#include "models/evt/evt.hpp"
#include "platform/background.hpp"
#include "platform/cancel.hpp"
#include "platform/memory.hpp"
#include "platform/number_text.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace ap = kr::applied;

// Binds extreme-value models, meta-analysis, claims reserving, fault-tree simulation and two
// advertising curves to Python. A binding converts its arguments to C++ values, calls the core,
// turns a failed Result into a Python exception and builds a float, list or dict from the value.
// The heavier calls pass the core work to run_interruptible, which runs it without the interpreter
// lock, so those lambdas must not create or touch Python objects. Large results cut short by an
// interrupt are handed to a deferred or background release. register_applied is the entry point
// that installs the public functions.
void register_evt_models(nb::module_& m) {
  using kr::models::evt::GevModel;
  using kr::models::evt::GpdModel;
  using PyGev = PyModel<GevModel>;
  using PyGpd = PyModel<GpdModel>;

  register_class<PyGev>(m, "GevModel", [](nb::module_& mod) {
    nb::class_<PyGev> cls(mod, "GevModel", "Python wrapper for `GevModel` (Generalized Extreme Value).",
                          nb::is_final());
    cls.def(
        "__init__",
        [](PyGev* self, nb::handle data) {
          // nanobind passes `__init__` uninitialised storage, so the object is built in place with
          // placement new. The conversion and GevModel::make come first: if either fails, the
          // exception leaves before a PyGev exists in that storage.
          new (self) PyGev{take_or_raise(GevModel::make(arg_f64_seq(data, "data")))};
        },
        param("data"), nb::sig("def __init__(self, data) -> None"));
    def_model_surface<GevModel, EvalErrors::Bare>(cls);
    cls.def_static(
        "return_level",
        [](nb::handle params, nb::handle return_period) {
          // Static, so a caller needs only a parameter sequence and no model built from data. No
          // phrase is passed to unwrap_or_raise, so the ValueError carries the core's display text
          // alone.
          return unwrap_or_raise(
              GevModel::return_level(arg_f64_seq(params, "params"), arg_f64(return_period, "return_period")));
        },
        param("params"), param("return_period"), nb::sig("def return_level(params, return_period) -> float"));
  });

  register_class<PyGpd>(m, "GpdModel", [](nb::module_& mod) {
    nb::class_<PyGpd> cls(mod, "GpdModel", "Python wrapper for `GpdModel` (Generalized Pareto Distribution).",
                          nb::is_final());
    cls.def(
        "__init__",
        [](PyGpd* self, nb::handle exceedances) {
          // Same order as in GevModel: convert, validate, then construct in the storage nanobind
          // supplies, so refused exceedances never leave a half-made object.
          new (self) PyGpd{take_or_raise(GpdModel::make(arg_f64_seq(exceedances, "exceedances")))};
        },
        param("exceedances"), nb::sig("def __init__(self, exceedances) -> None"));
    def_model_surface<GpdModel, EvalErrors::Bare>(cls);
    cls.def_static(
        "quantile",
        [](nb::handle params, nb::handle p) {
          return unwrap_or_raise(GpdModel::quantile(arg_f64_seq(params, "params"), arg_f64(p, "p")));
        },
        param("params"), param("p"), nb::sig("def quantile(params, p) -> float"));
  });
}

// The studies of the read columns, labelled "Study i" past the given labels; run without the
// interpreter lock, looking for a cancel every 2^16 studies.
std::vector<ap::StudyEffect> build_study_effects(std::span<const double> ys, std::span<const double> ses,
                                                 std::vector<std::string>& names) {
  // Grown as it is filled (reserved, not made): a cancel soon after the start leaves little
  // to make or to free.
  std::vector<ap::StudyEffect> studies;
  // One allocation covers the whole loop, so the records and labels already made are never moved
  // by growth.
  studies.reserve(ys.size());
  for (std::size_t i = 0; i < ys.size(); ++i) {
    // The mask keeps the low 16 bits, so the test runs at i = 0, 65536, 131072 and so on. After a
    // break the vector is shorter than `ys`, and the caller must ask for the cancel again before
    // using it as the full set.
    if ((i & 0xFFFF) == 0 && kr::platform::cancel::cancelled()) break;
    ap::StudyEffect& s = studies.emplace_back();
    // Fewer labels than studies is allowed, and labels past the last study are ignored. Each used
    // label is moved out, so `names` must not be read again after this call.
    if (i < names.size()) {
      s.label = std::move(names[i]);
    } else {
      // The prefix fills 6 of the 32 characters, leaving 26 for a number of at most 20 digits, so
      // to_chars cannot run out of room. Numbering starts at 1: with two labels given, the study
      // at i = 2 becomes "Study 3". The end pointer bounds the text, so no terminating NUL is
      // needed.
      char text[32] = "Study ";
      const auto end = std::to_chars(text + 6, text + sizeof text, i + 1).ptr;
      s.label.assign(text, end);
    }
    // Both spans are indexed by the length of `ys`, so `ses` must be at least as long; meta_py
    // checks that the lengths are equal before it gets here.
    s.estimate = ys[i];
    s.se = ses[i];
  }
  return studies;
}

// A new reference to `value` put under `key` of `dict`; a null value (a failed allocation)
// raises the pending error.
void put_new(PyObject* dict, PyObject* key, PyObject* value) {
  if (value == nullptr) throw nb::python_error();
  // PyDict_SetItem takes a reference of its own, so the one passed in is dropped whether or not
  // the insertion worked. The outcome is kept in `failed` so that this happens before the throw.
  const int failed = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  if (failed != 0) throw nb::python_error();
}

// One dict per forest row (a list of 10^5 studies makes as many): each is a copy of a
// template holding the six keys, which shares its key table instead of growing one per row,
// made with the collector paused.
nb::list forest_list(const std::vector<ap::ForestRow>& rows) {
  // The order is part of the row layout: names[0] takes the label and names[1] to names[5] must
  // match the `values` array filled for each row below.
  const char* names[6] = {"label", "estimate", "se", "ci_lower", "ci_upper", "weight"};
  nb::object keys[6];
  nb::dict templ;
  // The None values are placeholders. Since each copy already holds all six keys, filling a row
  // replaces values and never inserts a key. The key strings are made once and shared by all rows.
  for (int k = 0; k < 6; ++k) {
    keys[k] = nb::str(names[k]);
    templ[keys[k]] = nb::none();
  }
  // Held by scope: the pause covers the whole loop and the handler below, and ends when the
  // function returns or throws.
  const GcPause pause;
  // PyList_New with a size leaves the slots null, so they are filled in order with
  // PyList_SET_ITEM. The list must not reach Python code before the last slot is set.
  nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!out.is_valid()) throw nb::python_error();
  try {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // This may throw when a signal such as Ctrl-C is waiting, which leaves the rows from `i`
      // onwards as null slots; the handler below deals with that partial list.
      check_signals_every(i);
      const ap::ForestRow& row = rows[i];
      PyObject* d = PyDict_Copy(templ.ptr());
      if (d == nullptr) throw nb::python_error();
      // The list steals the reference to `d` before the values are put in. A later failure in
      // put_new therefore leaves the row owned by the list, not leaked.
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), d);
      put_new(d, keys[0].ptr(), PyUnicode_FromStringAndSize(row.label.data(), static_cast<Py_ssize_t>(row.label.size())));
      // Entry k goes under keys[k + 1], because keys[0] is the label: values[0], the estimate,
      // lands under "estimate" and values[4] under "weight".
      const double values[5] = {row.estimate, row.se, row.ci_lower, row.ci_upper, row.weight};
      for (int k = 0; k < 5; ++k) put_new(d, keys[k + 1].ptr(), PyFloat_FromDouble(values[k]));
    }
  } catch (...) {
    // Ctrl-C late in 8 x 10^6 rows: freeing the seven objects of each row made so far held up
    // the KeyboardInterrupt for up to a second. They go over the interpreter's loop instead.
    // Only this list holds the rows, and they hold no containers: no cycle can form.
    PyObject_GC_UnTrack(out.ptr());
    // release() gives up this function's reference, so unwinding `out` does not free the rows
    // here. Slots not yet filled are still null, which list deallocation accepts.
    DeferredRelease::push(out.release().ptr());
    throw;
  }
  return out;
}

nb::dict meta_result_to_pydict(const ap::MetaAnalysisResult& r) {
  nb::dict d;
  d["estimate"] = r.estimate;
  d["se"] = r.se;
  d["ci_lower"] = r.ci_lower;
  d["ci_upper"] = r.ci_upper;
  d["z"] = r.z;
  d["p_value"] = r.p_value;
  d["method"] = r.method;
  d["conf_level"] = r.conf_level;
  d["k"] = r.k;
  // A nested dict, as both records have a `p_value`: in one flat dict the second would overwrite
  // the first.
  nb::dict h;
  h["q"] = r.heterogeneity.q;
  h["df"] = r.heterogeneity.df;
  h["p_value"] = r.heterogeneity.p_value;
  h["i_squared"] = r.heterogeneity.i_squared;
  h["h_squared"] = r.heterogeneity.h_squared;
  h["tau_squared"] = r.heterogeneity.tau_squared;
  d["heterogeneity"] = h;
  // The rows are the costly and interruptible part. With them last, an exception on the way finds
  // only two small dicts to free besides the rows.
  d["forest"] = forest_list(r.forest);
  return d;
}

// One body serves both analyses; `Method` is the core function, fixed at compile time. The work
// has three stages: arguments are read and checked with the lock, studies are built and analysed
// without it, and the dicts are made with it again. Each stage has its own handling of a cancel,
// since each can hold millions of records.
template <auto Method>
nb::dict meta_py(nb::handle estimates, nb::handle standard_errors, nb::handle labels, nb::handle conf_level) {
  // Float64 arrays are read in place (the arguments outlive the call); anything else item by item.
  const F64Params y(estimates, "estimates", /*sequence_only=*/true);
  const F64Params se(standard_errors, "standard_errors", /*sequence_only=*/true);
  std::vector<std::string> names;
  // With None, `names` stays empty and every study gets a numbered label. Labels are converted
  // before the lengths are compared, so a bad label is reported ahead of a length mismatch.
  if (!labels.is_none()) names = arg_str_seq(labels, "labels");
  // Needed before the studies are built: build_study_effects reads both spans by the length of the
  // first and would run past the end of a shorter second one.
  if (y.values().size() != se.values().size()) raise_value_error("estimates and standard_errors must have same length");
  const double level = arg_f64(conf_level, "conf_level");
  // The return type is spelled out because the lambda returns both a bare failure and a Result.
  // Capturing by reference is fine here, as the arrays, names and level are locals that outlive
  // this call.
  auto r = run_interruptible([&]() -> Result<ap::MetaAnalysisResult> {
    // A study costs about 579 bytes at the peak (its record, its label and its row of the forest
    // as a dict): 3 x 10^7 studies met the out-of-memory killer at 15 GB. Refused by that
    // estimate before anything is built.
    constexpr double kBytesPerStudy = 579.0;
    // Computed as a double, so no study count can overflow it: 10^6 studies give 5.79 x 10^8
    // bytes.
    const double need = static_cast<double>(y.values().size()) * kBytesPerStudy;
    const auto available = kr::platform::available_memory_bytes();
    if (need > static_cast<double>(available))
      return fail(Error::validation("estimates = " + std::to_string(y.values().size()) + " needs about " +
                                    kr::platform::plain_float(need) + " bytes, more than the " +
                                    std::to_string(available) + " bytes of memory available"));
    std::vector<ap::StudyEffect> studies = build_study_effects(y.values(), se.values(), names);
    // Starts as the cancelled error, which stands if the cancel came while the studies were being
    // built. They may then be cut short, and running Method on them would give a result for only
    // part of the input.
    Result<ap::MetaAnalysisResult> result = fail(kr::platform::cancel::cancelled_error());
    if (!kr::platform::cancel::cancelled()) result = Method(studies, level);
    // Millions of studies with their labels: freed off the way to a KeyboardInterrupt.
    if (kr::platform::cancel::cancelled())
      kr::platform::background::release(std::move(studies), kr::platform::background::kAfterCancel);
    return result;
  });
  // A cancelled error leaves here as KeyboardInterrupt and any other as ValueError, both through
  // raise_core_error. `result` is not const, so that the handler below can move its forest out.
  ap::MetaAnalysisResult result = unwrap_or_raise(std::move(r));
  try {
    return meta_result_to_pydict(result);
  } catch (...) {
    // Ctrl-C while the forest's dicts were made: its rows go on a thread of their own.
    kr::platform::background::release(std::move(result.forest), kr::platform::background::kAfterCancel);
    // The original exception goes on unchanged; only the C++ rows were moved away. The Python list
    // of rows was already dealt with in forest_list.
    throw;
  }
}

// Arguments after nb::kw_only() can be passed by name only. The defaults stand twice, in param and
// in the nb::sig text, and nanobind does not compare the two, so change them together.
void register_meta_and_reserving(nb::module_& m) {
  m.def("meta_fixed", &meta_py<&ap::meta_fixed>, param("estimates"), param("standard_errors"), nb::kw_only(),
        param("labels") = nb::none(), param("conf_level") = 0.95,
        nb::sig("def meta_fixed(estimates, standard_errors, *, labels=None, conf_level=0.95) -> dict"),
        "Fixed-effects meta-analysis (inverse-variance method).");
  m.def("meta_random", &meta_py<&ap::meta_random>, param("estimates"), param("standard_errors"), nb::kw_only(),
        param("labels") = nb::none(), param("conf_level") = 0.95,
        nb::sig("def meta_random(estimates, standard_errors, *, labels=None, conf_level=0.95) -> dict"),
        "Random-effects meta-analysis (DerSimonian\xE2\x80\x93Laird method).");
  m.def(
      "chain_ladder",
      [](nb::handle triangle) {
        // Its checks and sums over the n^2 / 2 cells without the lock (6000 origins: seconds).
        auto rows = arg_f64_rows(triangle, "triangle");
        // The rows were converted to C++ vectors above, so this lambda works without touching the
        // Python triangle.
        const ap::ChainLadderResult r = unwrap_or_raise(run_interruptible([&]() -> Result<ap::ChainLadderResult> {
          // A triangle refused by make ends the lambda here with its error, which unwrap_or_raise
          // then raises. `rows` is moved in and is not to be read afterwards.
          KR_TRY_ASSIGN(t, ap::ClaimsTriangle::make(std::move(rows)));
          return ap::chain_ladder(t);
        }));
        // The row records become columns: position i of each of the three lists belongs to the
        // same entry of r.rows.
        std::vector<double> ultimates, ibnr, latest;
        for (const ap::ChainLadderRow& row : r.rows) {
          ultimates.push_back(row.ultimate);
          ibnr.push_back(row.ibnr);
          latest.push_back(row.latest);
        }
        // `d` and `projected` must be declared before the guard that points to them. Locals are
        // destroyed in reverse order, so the guard's destructor runs while both still exist.
        nb::dict d;
        nb::list projected;
        // Ctrl-C late in the rows: the n^2 / 2 floats made go over the interpreter's loop.
        const DeferOnUnwind partial{&d, &projected};
        d["development_factors"] = nb::cast(r.development_factors);
        d["cumulative_factors"] = nb::cast(r.cumulative_factors);
        d["ultimates"] = nb::cast(ultimates);
        d["ibnr"] = nb::cast(ibnr);
        d["latest"] = nb::cast(latest);
        d["total_ibnr"] = r.total_ibnr;
        // n rows of n floats: the signal handlers run between rows.
        for (std::size_t i = 0; i < r.projected.size(); ++i) {
          check_signals_every(i, 16);
          projected.append(nb::cast(r.projected[i]));
        }
        // Attached only when complete. Until then the list is not reachable from `d`, which is why
        // the guard above is given both pointers.
        d["projected"] = std::move(projected);
        return d;
      },
      param("triangle"), nb::sig("def chain_ladder(triangle) -> dict"),
      "Deterministic Chain Ladder reserving from a cumulative claims triangle.");
  m.def(
      "mack_chain_ladder",
      [](nb::handle triangle, nb::handle conf_level) {
        // The level is converted first, so a bad conf_level is reported before the triangle is
        // read. The core calls below are made directly, not through run_interruptible, so the lock
        // stays held throughout.
        const double level = arg_f64(conf_level, "conf_level");
        const ap::ClaimsTriangle t = unwrap_or_raise(ap::ClaimsTriangle::make(arg_f64_rows(triangle, "triangle")));
        const ap::MackResult r = unwrap_or_raise(ap::mack_chain_ladder(t, level));
        std::vector<double> cols[7];
        for (const ap::MackRow& row : r.rows) {
          // The order must match `keys` below, since only the position links them: v[3] is row.se,
          // is collected in cols[3] and leaves under keys[3], "se".
          const double v[7] = {row.ultimate, row.ibnr, row.latest, row.se, row.cv, row.pi_lower, row.pi_upper};
          for (int k = 0; k < 7; ++k) cols[k].push_back(v[k]);
        }
        nb::dict d;
        d["development_factors"] = nb::cast(r.development_factors);
        d["sigma_sq"] = nb::cast(r.sigma_sq);
        const char* keys[7] = {"ultimates", "ibnr", "latest", "se", "cv", "pi_lower", "pi_upper"};
        for (int k = 0; k < 7; ++k) d[keys[k]] = nb::cast(cols[k]);
        d["total_ibnr"] = r.total_ibnr;
        d["total_se"] = r.total_se;
        d["conf_level"] = r.conf_level;
        return d;
      },
      param("triangle"), nb::kw_only(), param("conf_level") = 0.95,
      nb::sig("def mack_chain_ladder(triangle, *, conf_level=0.95) -> dict"),
      "Mack Chain Ladder with prediction standard errors.");
}

}  // namespace

// Value of `key` in dict `d`, or ValueError `missing` when absent.
nb::handle require(nb::dict d, const char* key, const char* missing) {
  // The reference is borrowed, so the returned handle is valid only while the dict keeps that
  // value. PyDict_GetItemString sets no exception for an absent key, hence the explicit raise. A
  // key present with the value None counts as found.
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  if (v == nullptr) raise_value_error(missing);
  return nb::handle(v);
}

// Accepts a dict or a subclass; any other mapping raises TypeError with `what` in front. The
// result holds its own reference, so it stays valid even if the container drops the object.
nb::dict as_dict(nb::handle obj, const char* what) {
  if (!nb::isinstance<nb::dict>(obj)) raise_type_error(std::string(what) + " must be a dict");
  return nb::borrow<nb::dict>(obj);
}

// The counterpart for lists: a tuple or other sequence is refused, even with suitable items. The
// returned list owns a reference, which keeps it alive while a loop runs over it.
nb::list as_list(nb::handle obj, const char* what) {
  if (!nb::isinstance<nb::list>(obj)) raise_type_error(std::string(what) + " must be a list");
  return nb::borrow<nb::list>(obj);
}

// `bernoulli_only`: the importance sampler's reading, which refuses every other component type.
ap::FaultTreeSpec read_fault_tree(nb::handle spec_obj, bool bernoulli_only = false) {
  const nb::dict spec = as_dict(spec_obj, "spec");
  ap::FaultTreeSpec out;
  // Counts items for the error texts only. It is incremented after use, so the first item is
  // reported as components[0], and it is reset before the nodes.
  std::size_t at = 0;
  for (nb::handle item : as_list(require(spec, "components", "spec must have 'components' key"), "components")) {
    const nb::dict c = as_dict(item, ("components[" + std::to_string(at++) + "]").c_str());
    const std::string type = arg_str(require(c, "type", "component must have 'type'"), "type");
    // The kinds share three numeric fields: `a` holds p, mu or k, `b` holds sigma or lambda, and
    // `c` holds the mission time. Which meaning applies depends on `kind`, so the two are set
    // together in each branch.
    ap::FaultTreeComponent comp;
    // Tested before the chain of types, so in this mode a misspelled type also gets the CE-IS
    // message and not "unknown component type".
    if (bernoulli_only && type != "bernoulli")
      raise_value_error("CE-IS only supports 'bernoulli' components, got: '" + type + "'");
    if (type == "bernoulli") {
      comp.kind = ap::ComponentKind::Bernoulli;
      comp.a = arg_f64(require(c, "p", "bernoulli needs 'p'"), "p");
    } else if (type == "bernoulli_uncertain") {
      comp.kind = ap::ComponentKind::BernoulliUncertain;
      comp.a = arg_f64(require(c, "mu", "bernoulli_uncertain needs 'mu'"), "mu");
      comp.b = arg_f64(require(c, "sigma", "bernoulli_uncertain needs 'sigma'"), "sigma");
    } else if (type == "weibull_mission") {
      comp.kind = ap::ComponentKind::WeibullMission;
      comp.a = arg_f64(require(c, "k", "weibull_mission needs 'k'"), "k");
      comp.b = arg_f64(require(c, "lambda", "weibull_mission needs 'lambda'"), "lambda");
      comp.c = arg_f64(require(c, "mission_time", "weibull_mission needs 'mission_time'"), "mission_time");
    } else {
      raise_value_error("unknown component type: '" + type + "'");
    }
    out.components.push_back(comp);
  }
  at = 0;
  for (nb::handle item : as_list(require(spec, "nodes", "spec must have 'nodes' key"), "nodes")) {
    const nb::dict d = as_dict(item, ("nodes[" + std::to_string(at++) + "]").c_str());
    const std::string type = arg_str(require(d, "type", "node must have 'type'"), "type");
    ap::FaultTreeNode node;
    if (type == "component") {
      node.kind = ap::NodeKind::Component;
      node.index = arg_u64(require(d, "index", "component node needs 'index'"), "index");
    } else if (type == "and" || type == "or") {
      // Both gates read the same `children` key and differ only in kind. The outer test admits
      // just these two names, so anything that is not "and" here is "or".
      node.kind = type == "and" ? ap::NodeKind::And : ap::NodeKind::Or;
      node.children = arg_u64_seq(require(d, "children", "gate node needs 'children'"), "children");
    } else {
      raise_value_error("unknown node type: '" + type + "'");
    }
    out.nodes.push_back(std::move(node));
  }
  // Read last, so a fault in a component or node is reported before a missing top_event.
  out.top_event = arg_u64(require(spec, "top_event", "spec must have 'top_event' key"), "top_event");
  return out;
}

nb::dict fault_tree_mc_py(nb::handle spec_obj, nb::handle n_scenarios, nb::handle seed, nb::handle device,
                          nb::handle chunk_size) {
  const std::uint64_t n = arg_u64(n_scenarios, "n_scenarios");
  const std::uint64_t sd = arg_u64(seed, "seed");
  const std::string dev = arg_str(device, "device");
  const std::uint64_t chunk = arg_u64(chunk_size, "chunk_size");
  // The dict is copied whole into plain C++ data while the lock is held; the simulation below then
  // runs without it and never looks at the Python object again.
  const ap::FaultTreeSpec spec = read_fault_tree(spec_obj);
  // Only "cpu" gets past this line. The test comes after the spec is read, so with both wrong the
  // caller hears about the spec.
  if (dev != "cpu") raise_value_error("unsupported device: '" + dev + "' (available: cpu)");
  auto r = unwrap_or_raise(run_interruptible([&] { return ap::fault_tree_mc_cpu(spec, n, sd, chunk); }));
  nb::dict d;
  d["n_scenarios"] = r.n_scenarios;
  d["n_top_failures"] = r.n_top_failures;
  d["p_failure"] = r.p_failure;
  d["se"] = r.se;
  d["ci_lower"] = r.ci_lower;
  d["ci_upper"] = r.ci_upper;
  d["wall_time_s"] = r.wall_time_s;
  d["scenarios_per_sec"] = r.scenarios_per_sec;
  d["component_importance"] = nb::cast(r.component_importance);
  return d;
}

nb::dict fault_tree_mc_ce_is_py(nb::handle spec_obj, nb::handle n_per_level, nb::handle elite_fraction,
                                nb::handle max_levels, nb::handle q_max, nb::handle seed) {
  // The fields set below all come from arguments, so the defaults a Python caller gets for them
  // are the ones in register_applied, not any given in CeIsConfig.
  ap::CeIsConfig cfg;
  cfg.n_per_level = arg_u64(n_per_level, "n_per_level");
  cfg.elite_fraction = arg_f64(elite_fraction, "elite_fraction");
  cfg.max_levels = arg_u64(max_levels, "max_levels");
  cfg.q_max = arg_f64(q_max, "q_max");
  cfg.seed = arg_u64(seed, "seed");
  // The flag makes the reader refuse component types other than "bernoulli" with an error naming
  // this sampler, before any sampling starts.
  const ap::FaultTreeSpec spec = read_fault_tree(spec_obj, true);
  auto r = unwrap_or_raise(run_interruptible([&] { return ap::fault_tree_mc_ce_is(spec, cfg); }));
  nb::dict d;
  d["p_failure"] = r.p_failure;
  d["se"] = r.se;
  d["ci_lower"] = r.ci_lower;
  d["ci_upper"] = r.ci_upper;
  d["n_levels"] = r.n_levels;
  d["n_total_scenarios"] = r.n_total_scenarios;
  d["final_proposal"] = nb::cast(r.final_proposal);
  d["coefficient_of_variation"] = r.coefficient_of_variation;
  // The enum leaves as its text name. The docstring below lists the possible names, so a new
  // proposal needs an entry there too.
  d["proposal"] = std::string(ap::ce_is_proposal_name(r.proposal));
  d["effective_sample_size"] = r.effective_sample_size;
  d["wall_time_s"] = r.wall_time_s;
  return d;
}

constexpr const char* kFaultTreeMcDoc =
    "Run Monte Carlo fault-tree simulation.\n\n"
    "Args:\n"
    "    spec: a dict with the keys \"components\", \"nodes\", \"top_event\".\n"
    "    n_scenarios: the number of Monte Carlo scenarios, at least 1.\n"
    "    seed: the generator seed, for reproducibility.\n"
    "    device: cpu, cuda or metal.\n"
    "    chunk_size: scenarios per batch, 0 for the backend default of 10_000_000 on the CPU and 1_000_000 on a GPU.\n"
    "\n"
    "Returns:\n"
    "    A dict with p_failure, se, ci_lower, ci_upper, component_importance and further keys.";

// Worked example for effective_sample_size: three hits with weights 1, 1 and 2 give 4^2 / (1 + 1 +
// 4) = 16 / 6, about 2.67. Equal weights give exactly the number of hits.
constexpr const char* kFaultTreeCeIsDoc =
    "Cross-Entropy Importance Sampling for fault-tree MC (all failure modes).\n\n"
    "Returns:\n"
    "    A dict with p_failure, se, ci_lower, ci_upper, n_levels, n_total_scenarios, final_proposal,\n"
    "    coefficient_of_variation, wall_time_s and:\n"
    "    proposal: the final stage's proposal: 'nominal' (no level ran: plain Monte Carlo), 'tuned' (the\n"
    "        tuned proposal alone), 'tuned_with_cut_sets' (mixed with the minimal cut sets, listed where the\n"
    "        tree has at most 2048), 'tuned_with_tree_cut_sets' (mixed with cut sets drawn through the tree,\n"
    "        past that, where the children of every AND lie on disjoint components) or 'tuned_with_nominal'\n"
    "        (mixed with the nominal distribution otherwise).\n"
    "    effective_sample_size: (sum w)^2 / sum w^2 over the final stage's hits, 0 without a hit.";

// The bound functions take nb::handle, which accepts any object, so nanobind does not reject a
// wrong type itself: the arg_ converters do, naming the argument. Defaults such as seed = 42 pass
// through the same converters as given values.
void register_applied(nb::module_& m) {
  m.def("fault_tree_mc", &fault_tree_mc_py, param("spec"), param("n_scenarios"), nb::kw_only(), param("seed") = 42,
        param("device") = "cpu", param("chunk_size") = 0,
        nb::sig("def fault_tree_mc(spec, n_scenarios, *, seed=42, device='cpu', chunk_size=0) -> dict"),
        kFaultTreeMcDoc);
  m.def("fault_tree_mc_ce_is", &fault_tree_mc_ce_is_py, param("spec"), nb::kw_only(), param("n_per_level") = 10000,
        param("elite_fraction") = 0.01, param("max_levels") = 20, param("q_max") = 0.99, param("seed") = 42,
        nb::sig("def fault_tree_mc_ce_is(spec, *, n_per_level=10000, elite_fraction=0.01, max_levels=20, q_max=0.99, "
                "seed=42) -> dict"),
        kFaultTreeCeIsDoc);
  register_evt_models(m);
  register_meta_and_reserving(m);
  m.def(
      "ads_hill",
      [](nb::handle x, nb::handle ec, nb::handle slope) {
        // The phrase is put before the core's text, so a failure reads "ads_hill failed: "
        // followed by the reason. Conversion errors of the three arguments are raised earlier,
        // without that phrase.
        return unwrap_or_raise(ap::hill(arg_f64(x, "x"), arg_f64(ec, "ec"), arg_f64(slope, "slope")), "ads_hill failed: ");
      },
      param("x"), param("ec"), param("slope"), nb::sig("def ads_hill(x, ec, slope) -> float"));
  m.def(
      "ads_adstock_geometric",
      [](nb::handle spend, nb::handle decay) {
        const std::vector<double> values = arg_f64_seq(spend, "spend");
        const double rate = arg_f64(decay, "decay");
        // The two marks separate reading the arguments, the core work and building the list, so
        // they must move with those steps. When the core fails, the exception leaves before the
        // second mark.
        mark_phase(detail::CallPhase::work);
        const std::vector<double> out = unwrap_or_raise(ap::adstock_geometric(values, rate), "ads_adstock_geometric failed: ");
        mark_phase(detail::CallPhase::result);
        return floats_to_py(out);
      },
      param("spend"), param("decay"), nb::sig("def ads_adstock_geometric(spend, decay) -> list[float]"));
}

#ifdef KR_PY_TEST_HOOKS
// Present only in builds with KR_PY_TEST_HOOKS. It gives tests direct access to the percentile,
// quantile and interval functions, which no public function in register_applied exposes.
void register_applied_test_hooks(nb::module_& m) {
  m.def("_test_percentile_interval", [](nb::handle values, nb::handle conf_level) {
    return unwrap_or_raise(ap::percentile_interval(arg_f64_seq(values, "values"), arg_f64(conf_level, "conf_level")));
  }, param("values"), param("conf_level"));
  m.def("_test_quantile_linear", [](nb::handle values, nb::handle q) {
    // quantile_linear returns its value directly and not a Result, so there is nothing to unwrap,
    // unlike the hooks on either side.
    return ap::quantile_linear(arg_f64_seq(values, "values"), arg_f64(q, "q"));
  }, param("values"), param("q"));
  m.def("_test_bca_interval", [](nb::handle samples, nb::handle theta_hat, nb::handle jackknife,
                                 nb::handle conf_level) {
    const ap::BcaInterval r = unwrap_or_raise(ap::bca_interval(arg_f64_seq(samples, "bootstrap_samples"),
                                                    arg_f64(theta_hat, "theta_hat"),
                                                    arg_f64_seq(jackknife, "jackknife_estimates"),
                                                    arg_f64(conf_level, "conf_level")));
    nb::dict d;
    d["lower"] = r.lower;
    d["upper"] = r.upper;
    d["z0"] = r.z0;
    d["acceleration"] = r.acceleration;
    d["alpha_low_adj"] = r.alpha_low_adj;
    d["alpha_high_adj"] = r.alpha_high_adj;
    d["n_bootstrap"] = r.n_bootstrap;
    d["n_jackknife"] = r.n_jackknife;
    return d;
  }, param("bootstrap_samples"), param("theta_hat"), param("jackknife_estimates"), param("conf_level"));
}
#endif

}  // namespace kr::py
