// Churn analytics from Python: ingestion and synthetic data, retention and cohort tables,
// segment comparison, the Cox risk model, uplift at a horizon and over survival curves,
// data diagnostics and bootstrap intervals of hazard ratios. Each function copies its
// arguments in signature order, runs one core operation (all but the one pass of ingestion
// without the interpreter lock, interruptible) and returns a new dict; the bootstrap runs its
// refits on the worker pool.
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "churn/bootstrap_hr.hpp"
#include "churn/dataset.hpp"
#include "churn/diagnostics.hpp"
#include "churn/retention.hpp"
#include "churn/risk.hpp"
#include "churn/uplift.hpp"
#include "convert.hpp"
#include "deferred_release.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "platform/number_text.hpp"
#include "platform/text.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace kc = kr::churn;

nb::object opt_float(const std::optional<double>& v) { return v ? nb::cast(*v) : nb::none(); }

// The callback gives checked_list a new reference for each index, and the list becomes its owner.
// The other builders in this file that use checked_list follow the same rule.
nb::list float_list(const std::vector<double>& v) {
  return checked_list(v.size(), [&](std::size_t i) { return PyFloat_FromDouble(v[i]); });
}

// True and False are shared objects, so a reference of its own is taken for every slot. Without
// that, freeing the list would drop references it never held.
nb::list bool_list(const std::vector<bool>& v) {
  return checked_list(v.size(), [&](std::size_t i) { return Py_NewRef(v[i] ? Py_True : Py_False); });
}

// release() hands the row over to the outer list. If the temporary kept ownership, it would free
// the row at the end of the expression and leave a dangling pointer in the slot.
nb::list rows_list(const std::vector<std::vector<double>>& rows) {
  return checked_list(rows.size(), [&](std::size_t i) { return nb::cast(rows[i]).release().ptr(); });
}

// The columns every churn dataset dict starts with.
void dataset_columns(nb::dict& d, const kc::ChurnDataset& ds) {
  std::uint64_t n_events = 0;
  for (const bool e : ds.events) n_events += e ? 1 : 0;
  d["n"] = ds.times.size();
  d["n_events"] = n_events;
  d["times"] = float_list(ds.times);
  d["events"] = bool_list(ds.events);
  d["groups"] = checked_list(ds.groups.size(), [&](std::size_t i) { return PyLong_FromLongLong(ds.groups[i]); });
  // The treatment flag is read from the customer records, not from a column of its own, and
  // becomes a Python int, whereas events become bools.
  d["treated"] = checked_list(ds.customers.size(),
                               [&](std::size_t i) { return PyLong_FromLong(static_cast<long>(ds.customers[i].treated)); });
  d["covariates"] = rows_list(ds.covariates);
}

// The optional columns are passed on as absent when the caller gives None, which keeps "no such
// column" apart from a column that is empty. The "n" in the result is the length of the dataset
// after ingestion; dropped rows are counted separately in "n_dropped".
nb::object churn_ingest_py(nb::handle times, nb::handle events, nb::handle groups, nb::handle treated,
                           nb::handle covariates, nb::handle covariate_names, nb::handle observation_end) {
  auto ts = arg_f64_seq(times, "times");
  auto es = arg_bool_seq(events, "events");
  std::optional<std::vector<std::int64_t>> gs;
  if (!groups.is_none()) gs = arg_i64_seq(groups, "groups");
  std::optional<std::vector<std::uint8_t>> tr;
  if (!treated.is_none()) tr = arg_u8_seq(treated, "treated", /*raw_bytes=*/true);
  auto xs = arg_f64_rows(covariates, "covariates");
  auto names = arg_str_seq(covariate_names, "covariate_names");
  const std::optional<double> end = arg_opt_f64(observation_end, "observation_end");
  auto r = kc::ingest_churn_arrays(ts, es, gs, tr, xs, names, end);
  // The result is tested by hand and not moved out, so r keeps owning the dataset, the names and
  // the warnings that are read below.
  if (!r) raise_value_error("churn_ingest failed: " + r.error().display());
  nb::dict d;
  dataset_columns(d, r->dataset);
  d["covariate_names"] = nb::cast(r->covariate_names);
  d["n_dropped"] = r->n_dropped;
  d["warnings"] = nb::cast(r->warnings);
  return d;
}

// The whole request, seed included, is gathered in one config, and the dict combines the common
// dataset columns with fields that only generated customers have.
nb::object churn_generate_data_py(nb::handle n_customers, nb::handle n_cohorts, nb::handle max_time,
                                  nb::handle treatment_fraction, nb::handle seed) {
  kc::ChurnDataConfig cfg;
  cfg.n_customers = arg_u64(n_customers, "n_customers");
  cfg.n_cohorts = arg_u64(n_cohorts, "n_cohorts");
  cfg.max_time = arg_f64(max_time, "max_time");
  cfg.treatment_fraction = arg_f64(treatment_fraction, "treatment_fraction");
  cfg.seed = arg_u64(seed, "seed");
  const kc::ChurnDataset ds =
      unwrap_or_raise(run_interruptible([&] { return kc::generate_churn_dataset(cfg); }), "churn_generate_data failed: ");
  nb::dict d;
  dataset_columns(d, ds);
  nb::list names;
  // The names come from the core's own constant, so this binding holds no second list that would
  // have to follow a change there.
  for (const char* name : kc::kGeneratedCovariateNames) names.append(name);
  d["covariate_names"] = names;
  const std::vector<kc::CustomerRecord>& cs = ds.customers;
  // These columns are built from the same customer vector as "treated", so index i is the same
  // customer in each of them. Plan and region come out as integers. The cohort goes through the
  // 64-bit unsigned call, because long has only 32 bits on some platforms.
  d["plan"] = checked_list(cs.size(), [&](std::size_t i) { return PyLong_FromLong(static_cast<long>(cs[i].plan)); });
  d["region"] = checked_list(cs.size(), [&](std::size_t i) { return PyLong_FromLong(static_cast<long>(cs[i].region)); });
  d["cohort"] = checked_list(cs.size(), [&](std::size_t i) { return PyLong_FromUnsignedLongLong(cs[i].cohort); });
  d["usage_score"] = checked_list(cs.size(), [&](std::size_t i) { return PyFloat_FromDouble(cs[i].usage_score); });
  return d;
}

// PyList_New leaves all n slots null, so the list must not reach Python code before the caller has
// filled it or cut it down to the filled part. On failure the Python error is already set, and
// python_error carries it on.
nb::object new_list(std::size_t n) {
  nb::object out = nb::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// Returns a raw owned reference, meant to go straight into PyList_SET_ITEM, which takes it over. A
// caller must not do anything that can throw in between, or the float would leak.
PyObject* new_float(double v) {
  PyObject* f = PyFloat_FromDouble(v);
  if (f == nullptr) throw nb::python_error();
  return f;
}

// The step-time lists of the overall curve (first) and of every segment. A segment's step
// times are among the overall curve's, so its items are the overall float objects, placed
// while each is fresh in the cache (the steppers of each overall step say which segments
// take it); only a time of other bits (0.0 where the overall curve holds -0.0) is new.
// The signal handlers run every 65536 steps of the overall curve and of the segments; on an
// exception each list ends at the items it holds and all go to DeferredRelease.
std::vector<nb::object> retention_time_lists(const kc::RetentionAnalysis& r) {
  // List 0 belongs to the overall curve and list g + 1 to segment g; the counters in "at" use the
  // same shift.
  const std::size_t k = r.by_group.size();
  std::vector<nb::object> lists;
  lists.reserve(k + 1);
  std::vector<std::size_t> at(k + 1, 0);  // items placed in each list
  try {
    lists.push_back(new_list(r.overall.time.size()));
    for (const auto& [label, curve] : r.by_group) lists.push_back(new_list(curve.time.size()));
    std::size_t j = 0;
    // The index j runs on across the overall steps and is never reset; steppers_end[i] is where
    // the segments of step i end. With overall times 1, 2, 5, steppers 0, 1, 0, 1 and ends 2, 3,
    // 4, time 1 goes to both segments, 2 to segment 0 and 5 to segment 1. The lists become [1, 2,
    // 5], [1, 2] and [1, 5].
    for (std::size_t i = 0; i < r.overall.time.size(); ++i) {
      // The check can throw, so it stands before the float is made: at that moment no loose
      // reference exists that the handler below would not know of.
      check_signals_every(i + 1);
      const double t = r.overall.time[i];
      PyObject* obj = new_float(t);
      PyList_SET_ITEM(lists[0].ptr(), static_cast<Py_ssize_t>(i), obj);
      // The count is raised as soon as the slot is filled, before the inner loop can throw. The
      // handler relies on it to know how many items the overall list really holds.
      at[0] = i + 1;
      for (; j < r.steppers_end[i]; ++j) {
        check_signals_every(j + 1);
        const std::size_t g = r.steppers[j];
        // at[g + 1] serves two purposes: it is the next step to read from the segment's own times
        // and the next free slot in its list. That holds because a segment's steps are placed in
        // order, one for each time it appears among the steppers.
        const double tg = r.by_group[g].second.time[at[g + 1]];
        // An == test would call 0.0 and -0.0 equal and put the overall curve's zero, with the
        // wrong sign, into the segment. A shared object needs an extra reference, because
        // PyList_SET_ITEM takes one over for each list that holds it.
        PyObject* item = std::bit_cast<std::uint64_t>(tg) == std::bit_cast<std::uint64_t>(t) ? Py_NewRef(obj) : new_float(tg);
        PyList_SET_ITEM(lists[g + 1].ptr(), static_cast<Py_ssize_t>(at[g + 1]++), item);
      }
    }
  } catch (...) {
    // Runs over the lists that were really made, which may be fewer than k + 1 if creating one
    // failed. Each is shortened to its filled part: a list of 1000000 slots with 70000 placed gets
    // length 70000, so no reader meets a null slot. release() then gives the only reference to the
    // deferred queue, so unwinding does not free the floats here.
    for (std::size_t g = 0; g < lists.size(); ++g) {
      Py_SET_SIZE(reinterpret_cast<PyVarObject*>(lists[g].ptr()), static_cast<Py_ssize_t>(at[g]));
      DeferredRelease::push(lists[g].release().ptr());
    }
    throw;
  }
  return lists;
}

// A retention curve as a dict, its step times given.
nb::dict curve_dict(const kc::RetentionCurve& km, nb::object times) {
  // The guard is set up before the survival list is built, because that step can throw while this
  // function already owns a complete list of step times.
  const DeferOnUnwind partial{&times};
  nb::list survival = float_list(km.survival);
  nb::dict d;
  d["n"] = km.n;
  d["n_events"] = km.n_events;
  d["median"] = opt_float(km.median);
  d["time"] = std::move(times);
  d["survival"] = survival;
  return d;
}

// The result is built in two stages: retention_time_lists makes all step-time lists in one pass,
// then curve_dict wraps each of them with its survival values. Both stages can be interrupted, so
// each has its own cleanup path.
nb::object churn_retention_py(nb::handle times, nb::handle events, nb::handle groups, nb::handle conf_level) {
  // Because the values may lie in the caller's own array, ts has to live until the analysis has
  // returned; ts.values() is only a view.
  const F64Params ts(times, "times", /*sequence_only=*/true);  // a float64 array is read in place
  auto es = arg_bool_seq(events, "events");
  auto gs = arg_i64_seq(groups, "groups");
  const double level = arg_f64(conf_level, "conf_level");
  const kc::RetentionAnalysis r = unwrap_or_raise(
      run_interruptible([&] { return kc::retention_analysis(ts.values(), es, gs, level); }), "churn_retention failed: ");
  // Ctrl-C while the lists of 10^8 floats are built: what was made goes over the interpreter's
  // loop, not on the way to the exception.
  std::vector<nb::object> time_lists = retention_time_lists(r);
  // Both containers are declared outside the try block so that the handler can still reach
  // whatever was finished before an exception.
  nb::dict overall;
  nb::list by_group;
  try {
    // Moving a list out leaves its entry in time_lists empty. If building segment 1 fails, entries
    // 0 to 2 have been handed on and only the later ones still hold a list; the is_valid test in
    // the handler skips the emptied ones.
    overall = curve_dict(r.overall, std::move(time_lists[0]));
    for (std::size_t i = 0; i < r.by_group.size(); ++i) {
      nb::dict g;
      g["group"] = r.by_group[i].first;
      nb::dict c = curve_dict(r.by_group[i].second, std::move(time_lists[i + 1]));
      // The curve's entries are copied into g, which already has "group", so that key comes first.
      // Writing to g while iterating over c is fine, since they are separate dicts.
      for (auto [k, v] : c) g[k] = v;
      by_group.append(g);
    }
  } catch (...) {
    // The partial results join the lists that were not yet used, so one loop hands everything to
    // the deferred queue before the exception goes on.
    time_lists.push_back(std::move(overall));
    time_lists.push_back(std::move(by_group));
    for (nb::object& o : time_lists)
      if (o.is_valid()) DeferredRelease::push(o.release().ptr());
    throw;
  }
  nb::dict lr;
  lr["chi_squared"] = r.log_rank.chi_squared;
  lr["df"] = r.log_rank.df;
  lr["p_value"] = r.log_rank.p_value;
  nb::dict d;
  d["overall"] = overall;
  d["by_group"] = by_group;
  d["log_rank"] = lr;
  return d;
}

// Serves the single cohorts and the overall row alike, so both have the same keys. The overall
// dict therefore also carries a "cohort" entry, with whatever value the core put in that row.
nb::dict life_table_dict(const kc::CohortMatrixRow& row) {
  nb::list periods;
  for (const kc::LifeTablePeriod& p : row.periods) {
    nb::dict pd;
    pd["n_at_risk"] = p.n_at_risk;
    pd["n_events"] = p.n_events;
    pd["n_censored"] = p.n_censored;
    pd["retention_rate"] = p.retention_rate;
    pd["cumulative_retention"] = p.cumulative_retention;
    periods.append(pd);
  }
  nb::dict d;
  d["cohort"] = row.cohort;
  d["n_total"] = row.n_total;
  d["n_events"] = row.n_events;
  d["periods"] = periods;
  return d;
}

nb::object churn_cohort_matrix_py(nb::handle times, nb::handle events, nb::handle groups,
                                  nb::handle period_boundaries) {
  auto ts = arg_f64_seq(times, "times");
  auto es = arg_bool_seq(events, "events");
  auto gs = arg_i64_seq(groups, "groups");
  auto bs = arg_f64_seq(period_boundaries, "period_boundaries");
  const kc::CohortRetentionMatrix r =
      unwrap_or_raise(run_interruptible([&] { return kc::cohort_retention_matrix(ts, es, gs, bs); }),
                      "churn_cohort_matrix failed: ");
  // A dict per cohort and per period: the signal check every 4096 cohorts.
  nb::list cohorts = checked_list(
      r.cohorts.size(), [&](std::size_t i) { return life_table_dict(r.cohorts[i]).release().ptr(); }, 4096);
  nb::dict d;
  // The boundaries are returned from the core's result and not from the argument, so they are the
  // ones the periods were built with.
  d["period_boundaries"] = nb::cast(r.period_boundaries);
  d["cohorts"] = cohorts;
  d["overall"] = life_table_dict(r.overall);
  return d;
}

// The correction name is resolved before the analysis starts, so a misspelled one fails without
// any computation.
nb::object churn_compare_py(nb::handle times, nb::handle events, nb::handle groups, nb::handle conf_level,
                            nb::handle correction, nb::handle alpha) {
  auto ts = arg_f64_seq(times, "times");
  auto es = arg_bool_seq(events, "events");
  auto gs = arg_i64_seq(groups, "groups");
  const double level = arg_f64(conf_level, "conf_level");
  const std::string method = arg_str(correction, "correction");
  const double a = arg_f64(alpha, "alpha");
  kc::CorrectionMethod cm;
  // The match is exact, with no trimming or lowering: "bh" is accepted and "BH" is not. This
  // differs from ci_method in churn_bootstrap_hr_py. cm has no initial value, which works because
  // the last branch raises and the other two set it.
  if (method == "bonferroni") {
    cm = kc::CorrectionMethod::Bonferroni;
  } else if (method == "bh" || method == "benjamini_hochberg") {
    cm = kc::CorrectionMethod::BenjaminiHochberg;
  } else {
    raise_value_error("unknown correction method '" + method + "'; use 'bonferroni' or 'benjamini_hochberg'");
  }
  // level and a are both doubles and stand next to each other, so swapping them would compile
  // without a word and change the result. Here the confidence level goes first and alpha second.
  const kc::SegmentComparisonReport r =
      unwrap_or_raise(run_interruptible([&] { return kc::segment_comparison_report(ts, es, gs, level, a, cm); }),
                      "churn_compare failed: ");
  nb::list segments;
  for (const kc::SegmentSummary& s : r.segments) {
    nb::dict sd;
    sd["group"] = s.group;
    sd["n"] = s.n;
    sd["n_events"] = s.n_events;
    sd["median"] = opt_float(s.median);
    sd["observed"] = s.observed;
    sd["expected"] = s.expected;
    segments.append(sd);
  }
  nb::list pairwise;
  // The number of pairs can grow with the square of the number of segments: 200 segments have 200
  // * 199 / 2 = 19900 pairs. That is why this loop checks for signals and the one over segments
  // does not.
  for (std::size_t i = 0; i < r.pairwise.size(); ++i) {
    check_signals_every(i, 4096);
    const kc::PairwiseComparison& pc = r.pairwise[i];
    nb::dict pd;
    pd["group_a"] = pc.group_a;
    pd["group_b"] = pc.group_b;
    pd["chi_squared"] = pc.chi_squared;
    pd["p_value"] = pc.p_value;
    pd["p_adjusted"] = pc.p_adjusted;
    pd["hazard_ratio_proxy"] = pc.hazard_ratio_proxy;
    pd["median_diff"] = opt_float(pc.median_diff);
    pd["significant"] = pc.significant;
    pairwise.append(pd);
  }
  nb::dict d;
  d["overall_chi_squared"] = r.overall_chi_squared;
  d["overall_p_value"] = r.overall_p_value;
  d["overall_df"] = r.overall_df;
  d["alpha"] = r.alpha;
  d["n"] = r.n;
  d["n_events"] = r.n_events;
  // Echoes the caller's spelling, so a call with "bh" gets "bh" back and not "benjamini_hochberg".
  // Code that compares this value must expect both forms.
  d["correction_method"] = method;
  d["segments"] = segments;
  d["pairwise"] = pairwise;
  return d;
}

// The result vectors go through plain nb::cast, where the long columns of a dataset use float_list
// and its checked building.
nb::object churn_risk_model_py(nb::handle times, nb::handle events, nb::handle covariates, nb::handle names,
                               nb::handle conf_level) {
  auto ts = arg_f64_seq(times, "times");
  auto es = arg_bool_seq(events, "events");
  auto xs = arg_f64_rows(covariates, "covariates");
  auto ns = arg_str_seq(names, "names");
  const double level = arg_f64(conf_level, "conf_level");
  const kc::ChurnRiskModel r = unwrap_or_raise(
      run_interruptible([&] { return kc::churn_risk_model(ts, es, xs, ns, level); }), "churn_risk_model failed: ");
  nb::dict d;
  d["n"] = r.n;
  d["n_events"] = r.n_events;
  d["nll"] = r.nll;
  d["names"] = nb::cast(r.names);
  d["coefficients"] = nb::cast(r.coefficients);
  d["se"] = nb::cast(r.se);
  d["hazard_ratios"] = nb::cast(r.hazard_ratios);
  d["hr_ci_lower"] = nb::cast(r.hr_ci_lower);
  d["hr_ci_upper"] = nb::cast(r.hr_ci_upper);
  return d;
}

// Estimates the effect at a single horizon. A gamma_critical of None means that the core gave no
// sensitivity value, which is not the same as a value of 0.
nb::object churn_uplift_py(nb::handle times, nb::handle events, nb::handle treated, nb::handle covariates,
                           nb::handle horizon) {
  auto ts = arg_f64_seq(times, "times");
  auto es = arg_bool_seq(events, "events");
  auto tr = arg_u8_seq(treated, "treated", /*raw_bytes=*/true);
  auto xs = arg_f64_rows(covariates, "covariates");
  const double h = arg_f64(horizon, "horizon");
  const kc::ChurnUpliftResult r = unwrap_or_raise(
      run_interruptible([&] { return kc::churn_uplift(ts, es, tr, xs, h); }), "churn_uplift failed: ");
  nb::dict d;
  d["ate"] = r.ate;
  d["se"] = r.se;
  d["ci_lower"] = r.ci_lower;
  d["ci_upper"] = r.ci_upper;
  d["n_treated"] = r.n_treated;
  d["n_control"] = r.n_control;
  d["gamma_critical"] = opt_float(r.gamma_critical);
  // The horizon is the converted argument, since it is not read from the result here;
  // churn_uplift_survival_py reports the one in its report.
  d["horizon"] = h;
  return d;
}

nb::object churn_uplift_survival_py(nb::handle times, nb::handle events, nb::handle treated, nb::handle covariates,
                                    nb::handle horizon, nb::handle eval_horizons, nb::handle trim) {
  auto ts = arg_f64_seq(times, "times");
  auto es = arg_bool_seq(events, "events");
  auto tr = arg_u8_seq(treated, "treated", /*raw_bytes=*/true);
  auto xs = arg_f64_rows(covariates, "covariates");
  const double h = arg_f64(horizon, "horizon");
  auto hs = arg_f64_seq(eval_horizons, "eval_horizons");
  const double tm = arg_f64(trim, "trim");
  // The core takes trim before the evaluation horizons, while the Python signature has it last. h
  // and tm are both doubles, so the compiler would not notice if they changed places.
  const kc::SurvivalUpliftReport r =
      unwrap_or_raise(run_interruptible([&] { return kc::survival_uplift_report(ts, es, tr, xs, h, tm, hs); }),
                      "churn_uplift_survival failed: ");
  nb::list arms;
  for (const kc::UpliftArmSummary& a : r.arms) {
    nb::dict ad;
    ad["arm"] = a.arm;
    ad["n"] = a.n;
    ad["n_events"] = a.n_events;
    ad["rmst"] = a.rmst;
    ad["median"] = opt_float(a.median);
    arms.append(ad);
  }
  nb::list diffs;
  // One row per evaluation horizon in the report, in the core's order. These horizons are separate
  // from the top-level "horizon" entry.
  for (const kc::SurvivalDiffRow& row : r.survival_diffs) {
    nb::dict rd;
    rd["horizon"] = row.horizon;
    rd["survival_treated"] = row.survival_treated;
    rd["survival_control"] = row.survival_control;
    rd["delta_survival"] = row.delta_survival;
    diffs.append(rd);
  }
  // The counts and weights that describe the propensity trimming are kept in a dict of their own,
  // placed under "overlap", so they do not mix with the effect estimates at the top level.
  nb::dict ov;
  ov["n_total"] = r.n_total;
  ov["n_after_trim"] = r.n_after_trim;
  ov["n_trimmed"] = r.n_trimmed;
  ov["mean_propensity"] = r.mean_propensity;
  ov["min_propensity"] = r.min_propensity;
  ov["max_propensity"] = r.max_propensity;
  ov["ess_treated"] = r.ess_treated;
  ov["ess_control"] = r.ess_control;
  nb::dict d;
  d["rmst_treated"] = r.rmst_treated;
  d["rmst_control"] = r.rmst_control;
  d["delta_rmst"] = r.delta_rmst;
  d["horizon"] = r.horizon;
  d["ipw_applied"] = r.ipw_applied;
  d["arms"] = arms;
  d["survival_diffs"] = diffs;
  d["overlap"] = ov;
  return d;
}

// Treated, covariates and names may be left out; they then arrive as empty vectors, not as absent
// values, because their defaults are empty tuples.
nb::object churn_diagnostics_py(nb::handle times, nb::handle events, nb::handle groups, nb::handle treated,
                                nb::handle covariates, nb::handle covariate_names, nb::handle trim) {
  auto ts = arg_f64_seq(times, "times");
  auto es = arg_bool_seq(events, "events");
  auto gs = arg_i64_seq(groups, "groups");
  auto tr = arg_u8_seq(treated, "treated", /*raw_bytes=*/true);
  auto xs = arg_f64_rows(covariates, "covariates");
  auto names = arg_str_seq(covariate_names, "covariate_names");
  const double tm = arg_f64(trim, "trim");
  const kc::ChurnDiagnosticsReport r =
      unwrap_or_raise(run_interruptible([&] { return kc::churn_diagnostics_report(ts, es, gs, tr, xs, names, tm); }),
                      "churn_diagnostics failed: ");
  nb::list segs;
  // Grouping by a column with very many distinct values makes this list long, hence the signal
  // check every 4096 entries.
  for (std::size_t i = 0; i < r.censoring_by_segment.size(); ++i) {
    check_signals_every(i, 4096);
    const kc::SegmentCensoring& s = r.censoring_by_segment[i];
    nb::dict sd;
    sd["group"] = s.group;
    sd["n"] = s.n;
    sd["n_events"] = s.n_events;
    sd["n_censored"] = s.n_censored;
    sd["frac_censored"] = s.frac_censored;
    segs.append(sd);
  }
  nb::list balance;
  for (const kc::CovariateBalance& b : r.covariate_balance) {
    nb::dict bd;
    bd["name"] = b.name;
    bd["smd_raw"] = b.smd_raw;
    bd["mean_treated"] = b.mean_treated;
    bd["mean_control"] = b.mean_control;
    balance.append(bd);
  }
  // The key "propensity_overlap" is there in every result, with None when the core produced no
  // overlap figures. Callers should test for None and not for a missing key.
  nb::object overlap = nb::none();
  if (r.propensity_overlap) {
    const kc::PropensityOverlap& o = *r.propensity_overlap;
    nb::dict od;
    // The quantiles are copied into a vector first, so the vector caster turns them into a Python
    // list.
    od["quantiles"] = nb::cast(std::vector<double>(o.quantiles.begin(), o.quantiles.end()));
    od["mean"] = o.mean;
    od["n_trimmed_low"] = o.n_trimmed_low;
    od["n_trimmed_high"] = o.n_trimmed_high;
    od["trim"] = o.trim;
    overlap = od;
  }
  nb::list warnings;
  for (const kc::DiagnosticWarning& w : r.warnings) {
    nb::dict wd;
    wd["category"] = w.category;
    wd["severity"] = w.severity;
    wd["message"] = w.message;
    warnings.append(wd);
  }
  nb::dict d;
  d["n"] = r.n;
  d["n_events"] = r.n_events;
  d["overall_censoring_frac"] = r.overall_censoring_frac;
  d["trust_gate_passed"] = r.trust_gate_passed;
  d["censoring_by_segment"] = segs;
  d["covariate_balance"] = balance;
  d["propensity_overlap"] = overlap;
  d["warnings"] = warnings;
  return d;
}

// Both the method and all numbers are converted before the refits start. The dict reports what was
// asked for next to what was done, since the method used can differ from one coefficient to the
// next.
nb::object churn_bootstrap_hr_py(nb::handle times, nb::handle events, nb::handle covariates, nb::handle names,
                                 nb::handle n_bootstrap, nb::handle seed, nb::handle conf_level, nb::handle ci_method,
                                 nb::handle n_jackknife) {
  auto ts = arg_f64_seq(times, "times");
  auto es = arg_bool_seq(events, "events");
  auto xs = arg_f64_rows(covariates, "covariates");
  auto ns = arg_str_seq(names, "names");
  const std::uint64_t b = arg_u64(n_bootstrap, "n_bootstrap");
  const std::uint64_t sd = arg_u64(seed, "seed");
  const double level = arg_f64(conf_level, "conf_level");
  const std::string method_text = arg_str(ci_method, "ci_method");
  const std::uint64_t nj = arg_u64(n_jackknife, "n_jackknife");
  // Unicode white space (the White_Space property) trimmed, only ASCII capitals lowered.
  std::string method(kr::platform::trim_unicode(method_text));
  // The fixed ASCII range keeps the result independent of the locale, which tolower would not. "
  // BCa " becomes "bca" and is accepted. The error message below shows the trimmed and lowered
  // text, so " Foo " is reported as 'foo'.
  for (char& c : method) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  kc::HrCiMethod m;
  if (method == "percentile") {
    m = kc::HrCiMethod::Percentile;
  } else if (method == "bca") {
    m = kc::HrCiMethod::Bca;
  } else {
    raise_value_error("invalid ci_method '" + method + "', expected 'percentile' or 'bca'");
  }
  // The call passes several integers and doubles in a row that convert to each other silently, so
  // their order needs care: resamples, seed, level, method, jackknife count.
  auto r = unwrap_or_raise(run_interruptible([&] {
                  return kc::bootstrap_hazard_ratios_with_method(ts, es, xs, ns, b, sd, level, m, nj);
                }),
                "churn_bootstrap_hr failed: ");
  // Too few converged resamples do not fail the call: a warning is issued, the point estimates are
  // still returned, and the affected intervals are NaN.
  if (r.n_unbounded > 0) {
    // The second argument is the share of one tail: a level of 0.95 gives (1 - 0.95) / 2 = 0.025.
    // The number needed is what remains after the failures that may be tolerated, so with 1000
    // resamples and 24 tolerated failures it would be 976.
    const std::size_t need = b - kc::max_failed_resamples(static_cast<std::size_t>(b), (1.0 - level) / 2.0);
    warn_runtime("churn_bootstrap_hr: only " + std::to_string(r.n_converged) + " of " + std::to_string(b) +
                 " bootstrap resamples converged; a " + kr::platform::plain_float(level) +
                 " interval needs at least " + std::to_string(need) +
                 " (a failed resample may lie in either tail), so " + std::to_string(r.n_unbounded) + " of " +
                 std::to_string(r.hr_ci_lower.size()) + " intervals are NaN");
  }
  nb::list effective;
  // A list with one entry per coefficient, while "ci_method_requested" is a single text. A
  // coefficient may have fallen back to another method, and its entry in "ci_diagnostics" then
  // says so.
  for (const kc::HrCiMethod e : r.ci_method_effective) effective.append(kc::hr_ci_method_text(e));
  nb::list diags;
  for (const kc::BootstrapHrCoefficientDiagnostics& dg : r.ci_diagnostics) {
    nb::dict dd;
    dd["requested_method"] = kc::hr_ci_method_text(dg.requested_method);
    dd["effective_method"] = kc::hr_ci_method_text(dg.effective_method);
    // None marks a quantity that does not exist for the interval, as opposed to one that came out
    // as 0. The unadjusted tail levels are plain numbers and are filled in for each coefficient.
    dd["z0"] = opt_float(dg.z0);
    dd["acceleration"] = opt_float(dg.acceleration);
    dd["alpha_low"] = dg.alpha_low;
    dd["alpha_high"] = dg.alpha_high;
    dd["alpha_low_adj"] = opt_float(dg.alpha_low_adj);
    dd["alpha_high_adj"] = opt_float(dg.alpha_high_adj);
    dd["n_bootstrap"] = dg.n_bootstrap;
    dd["n_jackknife"] = dg.n_jackknife;
    dd["fallback_reason"] = dg.fallback_reason ? nb::cast(*dg.fallback_reason) : nb::none();
    diags.append(dd);
  }
  nb::dict d;
  d["names"] = nb::cast(r.names);
  d["hr_point"] = nb::cast(r.hr_point);
  d["hr_ci_lower"] = nb::cast(r.hr_ci_lower);
  d["hr_ci_upper"] = nb::cast(r.hr_ci_upper);
  d["n_bootstrap"] = r.n_bootstrap;
  d["n_jackknife_requested"] = r.n_jackknife_requested;
  d["n_jackknife_attempted"] = r.n_jackknife_attempted;
  d["n_converged"] = r.n_converged;
  // The elapsed time varies between runs, so two dicts from the same seed should be compared
  // without this key.
  d["elapsed_s"] = r.elapsed_s;
  d["ci_method_requested"] = kc::hr_ci_method_text(r.ci_method_requested);
  d["ci_method_effective"] = effective;
  d["ci_diagnostics"] = diags;
  return d;
}

}  // namespace

void register_churn(nb::module_& m) {
  // One empty tuple serves as the default of several parameters. A tuple cannot be changed, so
  // sharing it carries no state from one call to the next, as a shared list could.
  const nb::tuple empty;
  // In each registration the param entries match the bound function's parameters by position, not
  // by name, so a new parameter must go to the same place in both. For groups and treated the
  // default is None and not the empty tuple, because churn_ingest_py treats None as "column not
  // given".
  m.def("churn_ingest", &churn_ingest_py, param("times"), param("events"), nb::kw_only(),
        param("groups") = nb::none(), param("treated") = nb::none(), param("covariates") = empty,
        param("covariate_names") = empty, param("observation_end") = nb::none(),
        nb::sig("def churn_ingest(times, events, *, groups=None, treated=None, covariates=..., "
                "covariate_names=..., observation_end=None) -> dict"),
        "Checked churn columns: unusable rows dropped and counted, late tenures censored at observation_end.");
  // Every parameter is keyword-only and has a default, so a bare call works and a positional
  // argument is refused. The defaults pass through the same converters as given values.
  m.def("churn_generate_data", &churn_generate_data_py, nb::kw_only(), param("n_customers") = 2000,
        param("n_cohorts") = 6, param("max_time") = 24.0, param("treatment_fraction") = 0.3, param("seed") = 42,
        nb::sig("def churn_generate_data(*, n_customers=2000, n_cohorts=6, max_time=24.0, treatment_fraction=0.3, "
                "seed=42) -> dict"),
        "Seeded synthetic customer base with proportional-hazards churn times.");
  m.def("churn_retention", &churn_retention_py, param("times"), param("events"), param("groups"), nb::kw_only(),
        param("conf_level") = 0.95,
        nb::sig("def churn_retention(times, events, groups, *, conf_level=0.95) -> dict"),
        "Kaplan-Meier retention overall and per segment, with a log-rank test across segments.");
  m.def("churn_cohort_matrix", &churn_cohort_matrix_py, param("times"), param("events"), param("groups"),
        param("period_boundaries"),
        nb::sig("def churn_cohort_matrix(times, events, groups, period_boundaries) -> dict"),
        "Life table per cohort and for all customers over the periods ending at the boundaries.");
  // The default text must remain one of the names churn_compare_py knows, because it is checked at
  // call time like any other value.
  m.def("churn_compare", &churn_compare_py, param("times"), param("events"), param("groups"), nb::kw_only(),
        param("conf_level") = 0.95, param("correction") = "benjamini_hochberg", param("alpha") = 0.05,
        nb::sig("def churn_compare(times, events, groups, *, conf_level=0.95, correction='benjamini_hochberg', "
                "alpha=0.05) -> dict"),
        "Segment comparison: overall and pairwise log-rank tests with a multiple-testing correction.");
  m.def("churn_risk_model", &churn_risk_model_py, param("times"), param("events"), param("covariates"),
        param("names"), nb::kw_only(), param("conf_level") = 0.95,
        nb::sig("def churn_risk_model(times, events, covariates, names, *, conf_level=0.95) -> dict"),
        "Cox proportional-hazards churn risk model (Efron ties) with hazard-ratio intervals.");
  m.def("churn_uplift", &churn_uplift_py, param("times"), param("events"), param("treated"), param("covariates"),
        nb::kw_only(), param("horizon") = 12.0,
        nb::sig("def churn_uplift(times, events, treated, covariates, *, horizon=12.0) -> dict"),
        "AIPW effect of the treatment on churn by the horizon, with a Rosenbaum sensitivity value.");
  // Covariates are optional here, in contrast to churn_uplift, where they are a required
  // positional argument. The signature text shows "..." for eval_horizons, so the real default of
  // 3, 6, 12 and 24 stands only in this tuple.
  m.def("churn_uplift_survival", &churn_uplift_survival_py, param("times"), param("events"), param("treated"),
        nb::kw_only(), param("covariates") = empty, param("horizon") = 12.0,
        param("eval_horizons") = nb::make_tuple(3.0, 6.0, 12.0, 24.0), param("trim") = 0.01,
        nb::sig("def churn_uplift_survival(times, events, treated, *, covariates=..., horizon=12.0, "
                "eval_horizons=..., trim=0.01) -> dict"),
        "Treated and control retention after propensity trimming: RMST, survival differences, overlap.");
  m.def("churn_diagnostics", &churn_diagnostics_py, param("times"), param("events"), param("groups"), nb::kw_only(),
        param("treated") = empty, param("covariates") = empty, param("covariate_names") = empty,
        param("trim") = 0.01,
        nb::sig("def churn_diagnostics(times, events, groups, *, treated=..., covariates=..., covariate_names=..., "
                "trim=0.01) -> dict"));
  // The jackknife count is converted and passed on for either ci_method, so a bad n_jackknife is
  // an error even when percentile intervals are asked for.
  m.def("churn_bootstrap_hr", &churn_bootstrap_hr_py, param("times"), param("events"), param("covariates"),
        param("names"), nb::kw_only(), param("n_bootstrap") = 1000, param("seed") = 42, param("conf_level") = 0.95,
        param("ci_method") = "percentile", param("n_jackknife") = 200,
        nb::sig("def churn_bootstrap_hr(times, events, covariates, names, *, n_bootstrap=1000, seed=42, "
                "conf_level=0.95, ci_method='percentile', n_jackknife=200) -> dict"));
}

}  // namespace kr::py
