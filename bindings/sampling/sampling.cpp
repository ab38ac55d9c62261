// sample(model, ...), sample_mams(model, ...) and sample_walnuts(model, ...): NUTS, MAMS or WALNUTS chains in parallel on the worker pool with the interpreter lock
// released, returned as the result dictionary (draws chain by draw, sampler statistics,
// diagnostics, quality gates) that ArviZ's from_dict reads group by group.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "convert.hpp"
#include "deferred_release.hpp"
#include "gc_pause.hpp"
#include "core/internal_fault.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "platform/background.hpp"
#include "platform/cancel.hpp"
#include "sampling/chain/chain.hpp"
#include "sampling/diagnostics/diagnostics.hpp"
#include "sampling/mams/sampler.hpp"
#include "sampling/nuts/nuts.hpp"
#include "sampling/posterior/posterior_model.hpp"
#include "sampling/walnuts/config.hpp"
#include "model_union.hpp"
#include "posterior_class.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

using kr::sampling::chain::Chain;
using kr::sampling::chain::SamplerResult;
using kr::sampling::nuts::InitStrategy;
using kr::sampling::nuts::MetricType;
using kr::sampling::nuts::NutsConfig;
using kr::sampling::posterior::PosteriorModel;

// Matches exact lower-case names. The final raise throws, which is why no value is returned after
// it; a new strategy needs its own line above and a mention in the message.
InitStrategy parse_init_strategy(const std::string& text) {
  if (text == "random") return InitStrategy::Random;
  if (text == "mle") return InitStrategy::Mle;
  if (text == "pathfinder") return InitStrategy::Pathfinder;
  raise_value_error("init_strategy must be 'random', 'mle', or 'pathfinder', got '" + text + "'");
}

// Several spellings lead to one metric: "diag" and "diag_e" mean the same as "diagonal", and
// "dense_e" the same as "dense". The error message lists only the main spellings.
MetricType parse_metric_type(const std::string& text) {
  if (text == "diagonal" || text == "diag" || text == "diag_e") return MetricType::Diagonal;
  if (text == "dense" || text == "dense_e") return MetricType::Dense;
  if (text == "auto") return MetricType::Auto;
  raise_value_error("metric must be 'diagonal', 'dense', or 'auto', got '" + text + "'");
}

// False for NaN, both infinities, zero and negative values, so callers need a single test.
bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// The step-size jitter of the kept draws, as `sample` and `sample_walnuts` accept it.
bool stepsize_jitter_in_range(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }
// Shared by sample and sample_walnuts so that both report the same limits that
// stepsize_jitter_in_range tests.
constexpr const char* kStepsizeJitterMessage = "stepsize_jitter must be finite and in [0,1]";

// Holds the rules common to sample and sample_walnuts; sample_mams takes no jitter arguments and
// checks its counts and target itself. It runs before the model is copied, so a bad argument costs
// no model work.
void validate_common_adaptive_sampler_config(std::uint64_t n_chains, std::uint64_t n_samples, double target_accept,
                                             double init_jitter, std::optional<double> init_jitter_rel,
                                             std::optional<double> init_overdispersed_rel) {
  if (n_chains == 0) raise_value_error("n_chains must be >= 1");
  if (n_samples == 0) raise_value_error("n_samples must be >= 1");
  // Both ends are excluded: 0 fails positive_finite and 1.0 fails the second comparison, while 0.8
  // passes.
  if (!(positive_finite(target_accept) && target_accept < 1.0)) {
    raise_value_error("target_accept must be finite and in (0,1)");
  }
  if (!(std::isfinite(init_jitter) && init_jitter >= 0.0)) raise_value_error("init_jitter must be finite and >= 0");
  if (init_jitter_rel && !positive_finite(*init_jitter_rel)) {
    raise_value_error("init_jitter_rel must be finite and > 0");
  }
  if (init_overdispersed_rel && !positive_finite(*init_overdispersed_rel)) {
    raise_value_error("init_overdispersed_rel must be finite and > 0");
  }
  // Counts how many ways of spreading the start points were asked for. init_jitter counts only
  // above zero, because 0.0 is its default and means off: init_jitter=0.1 with init_jitter_rel=0.2
  // gives 2 and raises, while init_jitter=0.0 with init_jitter_rel=0.2 gives 1 and passes.
  if ((init_jitter_rel ? 1 : 0) + (init_overdispersed_rel ? 1 : 0) + (init_jitter > 0.0 ? 1 : 0) >= 2) {
    raise_value_error("init_jitter, init_jitter_rel, init_overdispersed_rel are mutually exclusive");
  }
}

// A list of n Python objects made by make(i), built at its final size (the sampler's
// records run to millions of values). A pending signal (Ctrl-C) is run every few thousand
// items, so that building a large result stays interruptible.
template <class Make>
nb::list sized_list(std::size_t n, Make&& make) {
  constexpr std::size_t kSignalPeriod = 4096;
  // The new list has n null slots that must each be filled before Python code can look at them,
  // which is why the list stays local until the loop is done.
  PyObject* raw = PyList_New(static_cast<Py_ssize_t>(n));
  if (raw == nullptr) throw nb::python_error();
  nb::list list = nb::steal<nb::list>(raw);  // released, empty slots and all, if make() fails
  for (std::size_t i = 0; i < n; ++i) {
    // The first check falls at i = 4095, so a list of fewer than 4096 items is built without one.
    // A signal handler that raises leaves its exception set, and python_error carries it on.
    if (i % kSignalPeriod == kSignalPeriod - 1 && PyErr_CheckSignals() != 0) throw nb::python_error();
    // make(i) must return a new reference, or null with a Python exception set.
    PyObject* item = make(i);
    if (item == nullptr) throw nb::python_error();
    // Takes over the reference to item without a decref of its own and does not release what the
    // slot held before. That is right only for the null slots of a fresh list.
    PyList_SET_ITEM(raw, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// The overloads choose the Python type from the C++ type and return a new reference, as sized_list
// requires.
PyObject* py_value(double v) { return PyFloat_FromDouble(v); }
PyObject* py_value(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
// True and False are shared objects, so a reference must be added for the list slot that will own
// it.
PyObject* py_value(bool v) { return Py_NewRef(v ? Py_True : Py_False); }

// The element type of the container picks the py_value overload, so it has to be one of the three
// types above.
template <class V>
nb::list value_list(const V& values) {
  return sized_list(values.size(), [&](std::size_t i) { return py_value(values[i]); });
}

// Builds a list of lists, chain by draw, from one record of each chain. T decides the Python type:
// the cast also turns the proxy elements of a vector<bool> into a real bool, for which an overload
// exists. The inner list is released because the outer slot takes over its only reference.
template <class T, class F>
nb::list per_chain(const SamplerResult& r, F&& field) {
  return sized_list(r.chains.size(), [&](std::size_t c) {
    // The field functions return references, so a record of many draws is read in place and not
    // copied.
    const auto& values = field(r.chains[c]);
    return sized_list(values.size(), [&](std::size_t i) { return py_value(static_cast<T>(values[i])); })
        .release()
        .ptr();
  });
}

nb::list float_list(const std::vector<double>& values) { return value_list(values); }

// The length is passed along with the data, so a message is converted whole even if it contains a
// null character.
nb::list str_list(const std::vector<std::string>& values) {
  nb::list out;
  for (const std::string& v : values) out.append(nb::str(v.data(), v.size()));
  return out;
}

namespace diag = kr::sampling::diagnostics;

// Runs the chains of a sampler on a copy of the model (a Posterior's model with its priors,
// the object borrowed meanwhile so that its priors cannot change), without the interpreter
// lock and interruptible.
template <class Plain, class WithPriors>
Result<SamplerResult> run_chains(nb::handle model_obj, const std::optional<std::vector<double>>& data,
                                 Plain&& plain, WithPriors&& with_priors) {
  // Destroys the model copy while the lock is still released, once the chains are done. The result
  // arrives as a by-value argument, so the sampling call has finished before the reset runs;
  // resetting earlier would take the model away from the chains.
  auto finish = [](std::optional<PosteriorModel>& model, Result<SamplerResult> r) {
    model.reset();
    return r;
  };
  // Data that no parameter value explains leave no posterior to draw from: the likelihood
  // is zero everywhere, and the chains would only wander over the yields' floor.
  auto impossible = [](const PosteriorModel& model) {
    // Only a HistFactory model is asked; the other model kinds yield an empty note, which the
    // callers read as no objection.
    const auto* hf = std::get_if<kr::models::histfactory::HistFactoryModel>(&model.alternatives());
    return hf == nullptr ? std::string() : hf->impossible_data_note();
  };
  // A Posterior takes this branch with its own priors; any other object falls through to the plain
  // model path below, where data may replace the observations.
  if (PyPosterior* post = as_posterior(model_obj)) {
    const SharedBorrow borrow(post->borrow);
    if (data) raise_value_error("data= is not supported when sampling a Posterior; build the Posterior from the desired model/data");
    // Priors and model are copied under the lock and the borrow, so the chains read only local
    // objects.
    const std::vector<kr::sampling::posterior::Prior> priors = post->posterior->priors();
    std::optional<PosteriorModel> model(*post->model);
    // Comes back as an error and is not raised here, so the calling binding reports it with its
    // own prefix, in the same way as a failure during sampling.
    if (std::string note = impossible(*model); !note.empty()) return fail(Error::validation(std::move(note)));
    return run_interruptible([&] { return finish(model, with_priors(*model, priors)); });
  }
  std::optional<PosteriorModel> model(extract_posterior_model_with_data(model_obj, data));
  if (std::string note = impossible(*model); !note.empty()) return fail(Error::validation(std::move(note)));
  // Exactly one of the two callables is invoked per run. They may capture the caller's locals by
  // reference, because run_interruptible hands back the finished result before run_chains returns.
  return run_interruptible([&] { return finish(model, plain(*model)); });
}

// The diagnostics of a finished run, computed on a thread of their own (their per-parameter
// work on the pool) while the calling thread turns the draws into Python objects: they need
// no interpreter. Collected with take(), which waits without the interpreter lock and stays
// interruptible; the thread is always joined before the run it reads is gone.
class BackgroundDiagnostics {
 public:
  // Keeps a reference to the run, which must stay alive and unchanged until this object is
  // destroyed.
  explicit BackgroundDiagnostics(const SamplerResult& run) : run_(run) {
    try {
      thread_ = kr::platform::background::start_thread([this] {
        try {
          result_.emplace(diag::compute_diagnostics(run_));
        } catch (...) {
          // An exception leaving a thread's function would end the process, so it is stored here
          // and rethrown by take() on the calling thread.
          escaped_ = std::current_exception();
        }
        // Set on success and failure alike. The release store pairs with the acquire loads in
        // take() and the destructor, where true means that the thread has no work left and a join
        // returns almost at once.
        done_.store(true, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      // No thread to spare: take() computes them instead.
    } catch (const std::bad_alloc&) {
    }
  }
  // Left early (the result's building was interrupted), the diagnostics still running are
  // cancelled: their values would be dropped.
  ~BackgroundDiagnostics() {
    // Still joinable means that take() has not joined the thread, as when building the result
    // threw. Destroying a joinable std::thread would terminate the process, so the join cannot be
    // skipped.
    if (thread_.joinable()) {
      // The join can last, so other Python threads are allowed to run meanwhile.
      const nb::gil_scoped_release release;
      // Requests a cancel only if the thread is still working and no cancel is pending already.
      // The flag remembers that the request came from here, so a cancel made elsewhere is not
      // cleared below.
      const bool stop = !done_.load(std::memory_order_acquire) && !kr::platform::cancel::cancelled();
      if (stop) kr::platform::cancel::request();
      thread_.join();
      // Cleared only after the join: earlier, the diagnostics might miss the request, and left
      // set, it could stop later work.
      if (stop) kr::platform::cancel::clear();
    }
  }
  // The thread's lambda holds the address of this object, so a copy or a move would leave it
  // writing to the wrong place.
  BackgroundDiagnostics(const BackgroundDiagnostics&) = delete;
  BackgroundDiagnostics& operator=(const BackgroundDiagnostics&) = delete;

  diag::DiagnosticsResult take() {
    // Reached when no thread could be started: the same computation runs now, still without the
    // lock and interruptible.
    if (!thread_.joinable()) return run_interruptible([this] { return diag::compute_diagnostics(run_); });
    // When the thread has already finished, a plain join is enough and the lock need not be given
    // up.
    if (done_.load(std::memory_order_acquire)) {
      thread_.join();
    } else {
      run_interruptible([this] { thread_.join(); });
    }
    // Must come before result_ is read, because result_ stays empty when the computation threw.
    if (escaped_) std::rethrow_exception(escaped_);
    // The values are moved out, so a caller takes them once and keeps them.
    return std::move(*result_);
  }

 private:
  // Not owned. The sampled run belongs to the caller of build_result.
  const SamplerResult& run_;
  std::optional<diag::DiagnosticsResult> result_;
  std::exception_ptr escaped_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The Python objects of a result being built; handed to DeferredRelease when the building
// stops on an exception.
struct PartialResult {
  // Each list is referenced from here and, once the posterior dict is filled, from there as well.
  std::vector<nb::list> per_param;
  nb::dict posterior;
  nb::dict stats;

  // Hands each reference over without a decref on this path. release() leaves the members null, so
  // the destructor of PartialResult has nothing more to drop.
  void defer() {
    for (nb::list& list : per_param) DeferredRelease::push(list.release().ptr());
    DeferredRelease::push(posterior.release().ptr());
    DeferredRelease::push(stats.release().ptr());
  }
};

// Starts the diagnostics, builds the draws and statistics meanwhile, then collects the
// diagnostics, derives the quality gates and assembles the dictionary. The large objects are
// written into partial, owned by the caller, so that they survive an exception thrown here and can
// be released elsewhere.
nb::dict build_result(const SamplerResult& r, std::uint64_t n_chains, std::uint64_t n_warmup,
                      std::uint64_t n_samples, bool relaxed_ebfmi, PartialResult& partial) {
  // Started before the conversion so that both run side by side. Being a local, it is also joined
  // when this function is left by an exception, so no thread reads the run by the time the
  // caller's handler moves it away.
  BackgroundDiagnostics background(r);
  const std::size_t n_params = r.param_names.size();

  // Hundreds of lists holding every draw are made here, and none can be part of a cycle: the
  // cyclic collector, which their allocation would set off, is held until they are made.
  const GcPause pause;
  // One list per parameter holding one list per chain. A chain's draws are first laid out
  // parameter by parameter (a draw's values lie together in the record), so that each
  // list is made from consecutive values.
  std::vector<nb::list>& per_param = partial.per_param;
  per_param.reserve(n_params);
  // The slots are filled with None first, because the lists are completed over several chains and
  // must be valid objects throughout. An interruption after the first chain then leaves proper
  // lists behind.
  for (std::size_t i = 0; i < n_params; ++i) per_param.push_back(sized_list(r.chains.size(), [](std::size_t) {
    return Py_NewRef(Py_None);
  }));
  // One buffer serves all chains; resize reuses its memory when the next chain is no longer than
  // the one before.
  std::vector<double> columns;
  for (std::size_t c = 0; c < r.chains.size(); ++c) {
    const std::vector<std::vector<double>>& draws = r.chains[c].draws_constrained;
    const std::size_t n_draws = draws.size();
    // Parameter i takes the n_draws consecutive cells from i * n_draws on. With 2 parameters and 3
    // draws, parameter 1 of draw 1 goes to cell 1 * 3 + 1 = 4, and cells 3 to 5 hold all of
    // parameter 1.
    columns.resize(n_params * n_draws);
    for (std::size_t k = 0; k < n_draws; ++k) {
      // Guards the reads of the next line. A draw may be longer than the name list, in which case
      // its further values are not shown.
      KR_ASSERT(n_params <= draws[k].size(), "kr::py::sample", "draw shorter than the parameter list");
      for (std::size_t i = 0; i < n_params; ++i) columns[i * n_draws + k] = draws[k][i];
    }
    for (std::size_t i = 0; i < n_params; ++i) {
      const double* column = columns.data() + i * n_draws;
      // A chain without draws gives an empty list, as the loop in sized_list then makes no call.
      nb::list chain = sized_list(n_draws, [column](std::size_t k) { return PyFloat_FromDouble(column[k]); });
      // The function form is needed here: it releases the None already in the slot, which the
      // PyList_SET_ITEM macro would leak. It takes over the reference to the chain's list.
      PyList_SetItem(per_param[i].ptr(), static_cast<Py_ssize_t>(c), chain.release().ptr());
    }
  }
  // Swapping with an empty vector gives the memory back now; clear() would keep the capacity
  // through the rest of the building.
  std::vector<double>().swap(columns);
  nb::dict& posterior = partial.posterior;
  // The dict adds its own reference to each list, so per_param keeps its references until the
  // PartialResult goes.
  for (std::size_t i = 0; i < n_params; ++i) posterior[nb::str(r.param_names[i].c_str())] = per_param[i];

  nb::dict& stats = partial.stats;
  // Each record here is read per chain and draw, and the template argument fixes the Python type:
  // bool for diverging, int for tree_depth and n_leapfrog, float for the others.
  stats["diverging"] = per_chain<bool>(r, [](const Chain& c) -> const auto& { return c.diverging; });
  stats["tree_depth"] = per_chain<std::uint64_t>(r, [](const Chain& c) -> const auto& { return c.tree_depth; });
  stats["accept_prob"] = per_chain<double>(r, [](const Chain& c) -> const auto& { return c.accept_prob; });
  stats["energy"] = per_chain<double>(r, [](const Chain& c) -> const auto& { return c.energy; });
  // These two have one value per chain and not one per draw, so they are flat lists in chain
  // order.
  nb::list step_size;
  nb::list warmup_total;
  for (const Chain& c : r.chains) {
    step_size.append(c.step_size);
    warmup_total.append(c.n_leapfrog_warmup_total);
  }
  stats["step_size"] = step_size;
  stats["n_leapfrog"] = per_chain<std::uint64_t>(r, [](const Chain& c) -> const auto& { return c.n_leapfrog; });
  stats["n_leapfrog_warmup_total"] = warmup_total;
  // Metric name, inverse mass matrix and mass diagonal are shown for the first chain only. With no
  // chains the keys are absent, and inv_mass_matrix is also absent when that chain has none.
  if (!r.chains.empty()) {
    const Chain& first = r.chains.front();
    stats["metric_type"] = nb::str(first.metric_type.c_str());
    if (first.inv_mass_matrix) stats["inv_mass_matrix"] = float_list(*first.inv_mass_matrix);
    stats["mass_diag"] = float_list(first.mass_diag);
  }

  // Waits here if the diagnostics are still running, and raises any exception they ended with. All
  // draws and statistics have been converted by now, so the waiting overlaps as little as
  // possible.
  diag::DiagnosticsResult d = background.take();
  // The dictionary shows every per-parameter value as not available (NaN) when a chain is
  // too short to estimate any of them, so the gates report them missing.
  const bool short_chain = std::any_of(r.chains.begin(), r.chains.end(),
                                       [](const Chain& c) { return c.draws_constrained.size() < 4; });
  // One chain of 3 draws is enough to trigger this, however long the others are. The two ESS
  // vectors are overwritten before quality_summary is called, since the gates read them from d;
  // r_hat is passed on as computed.
  if (short_chain) {
    std::fill(d.ess_bulk.begin(), d.ess_bulk.end(), std::numeric_limits<double>::quiet_NaN());
    std::fill(d.ess_tail.begin(), d.ess_tail.end(), std::numeric_limits<double>::quiet_NaN());
  }
  nb::dict diagnostics;
  nb::dict r_hat;
  nb::dict ess_bulk;
  nb::dict ess_tail;
  // Position i means the same parameter in the name list and in the diagnostic vectors, so their
  // order must stay aligned.
  for (std::size_t i = 0; i < n_params; ++i) {
    const nb::str name(r.param_names[i].c_str());
    r_hat[name] = d.r_hat[i];
    ess_bulk[name] = d.ess_bulk[i];
    ess_tail[name] = d.ess_tail[i];
  }
  diagnostics["r_hat"] = r_hat;
  diagnostics["ess_bulk"] = ess_bulk;
  diagnostics["ess_tail"] = ess_tail;
  diagnostics["divergence_rate"] = d.divergence_rate;
  diagnostics["max_treedepth_rate"] = d.max_treedepth_rate;
  diagnostics["ebfmi"] = float_list(d.ebfmi);
  // Filled only for samplers that supply energy errors. The four keys appear together or not at
  // all, so callers can test for any one of them.
  if (!d.energy_error_ratio.empty()) {
    diagnostics["energy_error_ratio"] = float_list(d.energy_error_ratio);
    diagnostics["low_accept_rate"] = d.low_accept_rate;
    diagnostics["max_r_hat_unconstrained"] = d.max_r_hat_unconstrained;
    diagnostics["low_accept_concentration"] = d.low_accept_concentration;
  }
  // Judges the diagnostics against the counts that were asked for. relaxed_ebfmi selects the MAMS
  // gates and otherwise the standard ones apply, so the same numbers can lead to a different
  // status for different samplers.
  const diag::QualitySummary q = diag::quality_summary(
      d, n_chains, n_samples, relaxed_ebfmi ? diag::QualityGates::mams() : diag::QualityGates::standard());
  nb::dict quality;
  quality["status"] = nb::str(diag::status_text(q.status));
  quality["enabled"] = nb::bool_(q.enabled);
  // Warnings and failures are separate lists next to the status, so a caller can see which gates
  // caused it.
  quality["warnings"] = str_list(q.warnings);
  quality["failures"] = str_list(q.failures);
  quality["total_draws"] = q.total_draws;
  quality["max_r_hat"] = q.max_r_hat;
  quality["min_ess_bulk"] = q.min_ess_bulk;
  quality["min_ess_tail"] = q.min_ess_tail;
  quality["min_ebfmi"] = q.min_ebfmi;
  diagnostics["quality"] = quality;

  // The top-level dict takes further references to posterior and stats. When partial is destroyed
  // after a normal return, the objects live on through the returned dict.
  nb::dict out;
  out["posterior"] = posterior;
  out["sample_stats"] = stats;
  out["diagnostics"] = diagnostics;
  out["param_names"] = str_list(r.param_names);
  // The three counts echo the caller's request and are not measured from the chains.
  out["n_chains"] = n_chains;
  out["n_warmup"] = n_warmup;
  out["n_samples"] = n_samples;
  return out;
}

// The result of a run made Python objects. The run is consumed: where the building stops on
// an exception (Ctrl-C), the run's records (two vectors per draw, millions of them on a long
// run) are freed on a thread of their own, off the path of the KeyboardInterrupt.
nb::dict sampler_result_to_py_gates(Result<SamplerResult>&& run, std::uint64_t n_chains, std::uint64_t n_warmup,
                                    std::uint64_t n_samples, bool relaxed_ebfmi) {
  // Declared outside the try block so that the handler can still reach the half-built objects
  // after build_result has been unwound.
  PartialResult partial;
  try {
    // Needs a run that holds a value; each caller raises on an error before coming here.
    return build_result(*run, n_chains, n_warmup, n_samples, relaxed_ebfmi, partial);
  } catch (...) {
    // Runs first, while the interpreter lock is held and the lists are still owned here. Without
    // it, leaving this function would free every draw made so far before the exception reached
    // Python.
    partial.defer();
    kr::platform::background::release(std::move(*run));
    // Rethrows the exception unchanged, so a KeyboardInterrupt or a diagnostics error keeps its
    // type.
    throw;
  }
}

// Reads every argument into C++ values, validates them, runs the chains and converts the outcome.
// Type errors therefore come before range errors: a string for seed is reported even if n_chains
// is 0.
nb::dict sample_py(nb::handle model_obj, nb::handle n_chains_obj, nb::handle n_warmup_obj, nb::handle n_samples_obj,
                   nb::handle seed_obj, nb::handle max_treedepth_obj, nb::handle target_accept_obj,
                   nb::handle init_strategy_obj, nb::handle metric_obj, nb::handle init_jitter_obj,
                   nb::handle init_jitter_rel_obj, nb::handle init_overdispersed_rel_obj,
                   nb::handle stepsize_jitter_obj, nb::handle data_obj) {
  const std::uint64_t n_chains = arg_u64(n_chains_obj, "n_chains");
  const std::uint64_t n_warmup = arg_u64(n_warmup_obj, "n_warmup");
  const std::uint64_t n_samples = arg_u64(n_samples_obj, "n_samples");
  const std::uint64_t seed = arg_u64(seed_obj, "seed");
  NutsConfig config;
  config.max_treedepth = arg_u64(max_treedepth_obj, "max_treedepth");
  config.target_accept = arg_f64(target_accept_obj, "target_accept");
  const std::string init_strategy = arg_str(init_strategy_obj, "init_strategy");
  const std::string metric = arg_str(metric_obj, "metric");
  config.init_jitter = arg_f64(init_jitter_obj, "init_jitter");
  config.init_jitter_rel = arg_opt_f64(init_jitter_rel_obj, "init_jitter_rel");
  config.init_overdispersed_rel = arg_opt_f64(init_overdispersed_rel_obj, "init_overdispersed_rel");
  config.stepsize_jitter = arg_f64(stepsize_jitter_obj, "stepsize_jitter");
  std::optional<std::vector<double>> data;
  // None leaves data unset and keeps the model's own observations; an empty sequence still counts
  // as given data.
  if (!data_obj.is_none()) data = arg_f64_seq(data_obj, "data");

  validate_common_adaptive_sampler_config(n_chains, n_samples, config.target_accept, config.init_jitter,
                                          config.init_jitter_rel, config.init_overdispersed_rel);
  if (config.max_treedepth == 0) raise_value_error("max_treedepth must be >= 1");
  // The sampler's own depth limit is checked here, so a larger value ends in a ValueError that
  // names the limit.
  if (config.max_treedepth > kr::sampling::nuts::kMaxTreeDepthLimit) {
    raise_value_error("max_treedepth must be <= " + std::to_string(kr::sampling::nuts::kMaxTreeDepthLimit));
  }
  if (!stepsize_jitter_in_range(config.stepsize_jitter)) raise_value_error(kStepsizeJitterMessage);
  // The two texts were read above but are parsed only now, so a count or range error is reported
  // before an unknown strategy or metric.
  config.init_strategy = parse_init_strategy(init_strategy);
  config.metric = parse_metric_type(metric);

  // The first callable samples a plain model and the second a Posterior with its priors; both get
  // the same counts, seed and config, so run_chains can choose between them by the type of
  // model_obj alone.
  Result<SamplerResult> result = run_chains(
      model_obj, data,
      [&](PosteriorModel& m) { return m.sample_nuts_multichain(n_chains, n_warmup, n_samples, seed, config); },
      [&](PosteriorModel& m, const std::vector<kr::sampling::posterior::Prior>& priors) {
        return m.sample_nuts_multichain_map(n_chains, n_warmup, n_samples, seed, config, priors);
      });
  if (!result) raise_core_error("Sampling failed: ", result.error());
  // The result is moved, so the run belongs to the conversion from here on; false selects the
  // standard quality gates.
  return sampler_result_to_py_gates(std::move(result), n_chains, n_warmup, n_samples, false);
}

// Follows the same steps as sample_py, with the warm-up and sample counts carried inside the
// config and not passed beside it.
nb::dict sample_mams_py(nb::handle model_obj, nb::handle n_chains_obj, nb::handle n_warmup_obj,
                        nb::handle n_samples_obj, nb::handle seed_obj, nb::handle target_accept_obj,
                        nb::handle init_strategy_obj, nb::handle metric_obj, nb::handle init_step_size_obj,
                        nb::handle init_l_obj, nb::handle max_leapfrog_obj, nb::handle diagonal_precond_obj,
                        nb::handle eps_jitter_obj, nb::handle data_obj) {
  kr::sampling::mams::MamsConfig config;
  const std::uint64_t n_chains = arg_u64(n_chains_obj, "n_chains");
  config.n_warmup = arg_u64(n_warmup_obj, "n_warmup");
  config.n_samples = arg_u64(n_samples_obj, "n_samples");
  const std::uint64_t seed = arg_u64(seed_obj, "seed");
  config.target_accept = arg_f64(target_accept_obj, "target_accept");
  const std::string init_strategy = arg_str(init_strategy_obj, "init_strategy");
  const std::string metric = arg_str(metric_obj, "metric");
  config.init_step_size = arg_f64(init_step_size_obj, "init_step_size");
  config.init_l = arg_f64(init_l_obj, "init_l");
  config.max_leapfrog = arg_u64(max_leapfrog_obj, "max_leapfrog");
  config.diagonal_precond = arg_bool(diagonal_precond_obj, "diagonal_precond");
  config.eps_jitter = arg_f64(eps_jitter_obj, "eps_jitter");
  std::optional<std::vector<double>> data;
  if (!data_obj.is_none()) data = arg_f64_seq(data_obj, "data");

  // These checks repeat the shared ones for counts and target only, because MAMS has no
  // init_jitter options to compare.
  if (n_chains == 0) raise_value_error("n_chains must be >= 1");
  if (config.n_samples == 0) raise_value_error("n_samples must be >= 1");
  if (!(positive_finite(config.target_accept) && config.target_accept < 1.0)) {
    raise_value_error("target_accept must be finite and in (0,1)");
  }
  config.init_strategy = parse_init_strategy(init_strategy);
  // Known but unsupported metrics are caught before the test for unknown names, so "dense" is told
  // that it is not available and "foo" that it is not a metric.
  if (metric == "dense" || metric == "dense_e" || metric == "auto") {
    raise_value_error("MAMS currently supports only metric='diagonal'; dense/auto are not part of the stable public "
                      "surface yet");
  }
  if (!(metric == "diagonal" || metric == "diag" || metric == "diag_e")) {
    raise_value_error("metric must be 'diagonal', got '" + metric + "' for MAMS");
  }
  // All three accepted spellings end in the same setting, so the text is not needed after this
  // point.
  config.metric = 0;
  // Zero leapfrog steps would make every draw repeat the start as "accepted".
  if (config.max_leapfrog == 0) raise_value_error("max_leapfrog must be >= 1");
  // Applies the sampler's own limits to the complete config, after the fields above have been set.
  // Its message is raised as a ValueError, without the prefix that run failures get.
  if (auto valid = kr::sampling::mams::check_config(config); !valid) raise_value_error(valid.error().message());

  Result<SamplerResult> result = run_chains(
      model_obj, data, [&](PosteriorModel& m) { return m.sample_mams_mc(n_chains, seed, config); },
      [&](PosteriorModel& m, const std::vector<kr::sampling::posterior::Prior>& priors) {
        return m.sample_mams_mc_map(n_chains, seed, config, priors);
      });
  if (!result) raise_core_error("MAMS sampling failed: ", result.error());
  // true selects the MAMS quality gates.
  return sampler_result_to_py_gates(std::move(result), n_chains, config.n_warmup, config.n_samples, true);
}

// Follows the steps of sample_py with more settings: the limits on a single trajectory go into
// config.base, the adaptation and start settings into config itself. The device is settled before
// any model is copied.
nb::dict sample_walnuts_py(nb::handle model_obj, nb::handle n_chains_obj, nb::handle n_warmup_obj,
                           nb::handle n_samples_obj, nb::handle seed_obj, nb::handle max_treedepth_obj,
                           nb::handle max_step_halvings_obj, nb::handle min_micro_steps_obj,
                           nb::handle max_energy_error_obj, nb::handle target_accept_obj,
                           nb::handle target_tree_depth_obj, nb::handle init_strategy_obj, nb::handle metric_obj,
                           nb::handle init_jitter_obj, nb::handle init_jitter_rel_obj,
                           nb::handle init_overdispersed_rel_obj, nb::handle stepsize_jitter_obj,
                           nb::handle data_obj, nb::handle device_obj) {
  const std::uint64_t n_chains = arg_u64(n_chains_obj, "n_chains");
  const std::uint64_t n_warmup = arg_u64(n_warmup_obj, "n_warmup");
  const std::uint64_t n_samples = arg_u64(n_samples_obj, "n_samples");
  const std::uint64_t seed = arg_u64(seed_obj, "seed");
  kr::sampling::walnuts::AdaptiveWalnutsConfig config;
  config.base.max_treedepth = arg_u64(max_treedepth_obj, "max_treedepth");
  config.base.max_step_halvings = arg_u64(max_step_halvings_obj, "max_step_halvings");
  config.base.min_micro_steps = arg_u64(min_micro_steps_obj, "min_micro_steps");
  config.base.max_energy_error = arg_f64(max_energy_error_obj, "max_energy_error");
  config.target_accept = arg_f64(target_accept_obj, "target_accept");
  config.target_tree_depth = arg_f64(target_tree_depth_obj, "target_tree_depth");
  const std::string init_strategy = arg_str(init_strategy_obj, "init_strategy");
  const std::string metric = arg_str(metric_obj, "metric");
  config.init_jitter = arg_f64(init_jitter_obj, "init_jitter");
  config.init_jitter_rel = arg_opt_f64(init_jitter_rel_obj, "init_jitter_rel");
  config.init_overdispersed_rel = arg_opt_f64(init_overdispersed_rel_obj, "init_overdispersed_rel");
  config.stepsize_jitter = arg_f64(stepsize_jitter_obj, "stepsize_jitter");
  std::optional<std::vector<double>> data;
  if (!data_obj.is_none()) data = arg_f64_seq(data_obj, "data");
  const std::string device = arg_str(device_obj, "device");

  validate_common_adaptive_sampler_config(n_chains, n_samples, config.target_accept, config.init_jitter,
                                          config.init_jitter_rel, config.init_overdispersed_rel);
  // max_step_halvings has no check of its own here, so zero passes this block; config.validate()
  // sees the whole config later.
  if (config.base.max_treedepth == 0) raise_value_error("max_treedepth must be >= 1");
  if (config.base.min_micro_steps == 0) raise_value_error("min_micro_steps must be >= 1");
  if (!positive_finite(config.base.max_energy_error)) raise_value_error("max_energy_error must be finite and > 0");
  if (!positive_finite(config.target_tree_depth)) raise_value_error("target_tree_depth must be finite and > 0");
  if (!stepsize_jitter_in_range(config.stepsize_jitter)) raise_value_error(kStepsizeJitterMessage);
  config.init_strategy = parse_init_strategy(init_strategy);
  config.metric = parse_metric_type(metric);
  if (device == "cuda") {
    // The metric is examined first, so a dense or auto request hears about the metric and a
    // diagonal one about the build. Both cases raise, and the code after this block deals with
    // other device names only.
    if (config.metric != MetricType::Diagonal) {
      raise_value_error("WALNUTS device='cuda' currently supports only metric='diagonal'");
    }
    raise_python(PyExc_RuntimeError, "WALNUTS device='cuda' requires a CUDA build");
  }
  // Device names are matched exactly, so "CPU" is refused too.
  if (device != "cpu") raise_value_error("device must be 'cpu' or 'cuda', got '" + device + "'");
  // The work bounds: the depth limit of `sample`, and at most 2^32 micro steps per macro
  // step for the micro-step count the warm-up can reach.
  if (auto valid = config.validate(); !valid) raise_value_error(valid.error().message());

  // Everything the callables capture is validated by now, and config is not changed again while
  // the chains use it.
  Result<SamplerResult> result = run_chains(
      model_obj, data,
      [&](PosteriorModel& m) { return m.sample_walnuts_multichain(n_chains, n_warmup, n_samples, seed, config); },
      [&](PosteriorModel& m, const std::vector<kr::sampling::posterior::Prior>& priors) {
        return m.sample_walnuts_multichain_map(n_chains, n_warmup, n_samples, seed, config, priors);
      });
  if (!result) raise_core_error("Sampling failed: ", result.error());
  // WALNUTS is judged by the standard gates, like NUTS.
  return sampler_result_to_py_gates(std::move(result), n_chains, n_warmup, n_samples, false);
}

}  // namespace

// Adds the three samplers to the module. nanobind matches the param() entries to the C++
// parameters by position, so their order must equal that of the handles in the function's
// parameter list; swapping two would bind values to the wrong names without a compile error.
void register_sampling(nb::module_& m) {
  // Everything after model is keyword-only. The defaults differ from sample's, with 3500 warm-up
  // draws and not 500, and a target of 0.985 and not 0.8. Each default also appears in the
  // signature text and has to be changed there as well.
  m.def("sample_mams", &sample_mams_py, param("model"), nb::kw_only(), param("n_chains") = 4,
        param("n_warmup") = 3500, param("n_samples") = 1000, param("seed") = 42, param("target_accept") = 0.985,
        param("init_strategy") = "random", param("metric") = "diagonal", param("init_step_size") = 0.0,
        param("init_l") = 0.0, param("max_leapfrog") = 1024, param("diagonal_precond") = true,
        param("eps_jitter") = 0.0, param("data") = nb::none(),
        nb::sig("def sample_mams(model, *, n_chains=4, n_warmup=3500, n_samples=1000, seed=42, target_accept=0.985, "
                "init_strategy=\"random\", metric=\"diagonal\", init_step_size=0.0, init_l=0.0, max_leapfrog=1024, "
                "diagonal_precond=True, eps_jitter=0.0, data=None)"),
        "MAMS (Metropolis-Adjusted Microcanonical Sampler) with ArviZ-compatible output.\n\n"
        "Uses microcanonical dynamics (Sundman leapfrog, norm-preserving partial refresh)\n"
        "for improved ESS/gradient on funnel and multiscale geometries.\n\n"
        "The stable CPU MAMS surface currently supports diagonal preconditioning only.\n\n"
        "target_accept: the default 0.985 favours few rejected draws. A lower target trades them\n"
        "for longer steps: measured with 4 chains, 2000 warm-up and 2000 kept draws (bulk ESS of\n"
        "the worst parameter per gradient of the kept draws), target_accept=0.9 nearly doubles\n"
        "ESS per gradient: 100-D anisotropic Gaussian 0.107 -> 0.207, 10-D non-centred funnel\n"
        "0.204 -> 0.372, 100-D logistic regression (1000 rows) 0.083 -> 0.156. A trajectory\n"
        "length init_l other than sqrt(dim) gains nothing on these targets.\n\n"
        "MAMS has no divergences: its diagnostics add, per chain, the variance of the kept draws'\n"
        "energy errors over the variance its step-size tuning aims at (energy_error_ratio, about 1\n"
        "on a Gaussian), the share of draws accepted with probability below 1/10 (low_accept_rate),\n"
        "the largest rank R-hat of the draws on the unconstrained scale, of their squares and of\n"
        "their log density (max_r_hat_unconstrained), and the p-value of a rank-sum test of the\n"
        "draws at those mostly rejected transitions against all draws, the smallest over the\n"
        "parameters times their count (low_accept_concentration). A step size too long for a narrow\n"
        "region (a centred funnel's neck) leaves its rejections there, and draws that miss that\n"
        "region. The quality gates warn at the levels these statistics mean: a bulk or tail ESS\n"
        "below 100 per chain (ess_bulk_low, ess_tail_low), an unconstrained R-hat above 1.01\n"
        "(r_hat_unconstrained_high) and rejections gathered at a p-value below 0.001\n"
        "(low_accept_concentrated).\n\n"
        "Parameters whose bounds are equal (fixed parameters) keep their value in every draw.\n"
        "max_leapfrog is at most 2^32; init_step_size and init_l must be finite (a value that is\n"
        "not positive still means: searched, sqrt(dim)); eps_jitter lies in [0, 1].");
  // With the defaults, 4 chains of 1000 kept draws give 4000 draws per parameter. The two relative
  // jitter options default to None and init_jitter to 0.0, so the check for exclusive options
  // counts zero.
  m.def("sample", &sample_py, param("model"), nb::kw_only(), param("n_chains") = 4, param("n_warmup") = 500,
        param("n_samples") = 1000, param("seed") = 42, param("max_treedepth") = 10, param("target_accept") = 0.8,
        param("init_strategy") = "random", param("metric") = "diagonal", param("init_jitter") = 0.0,
        param("init_jitter_rel") = nb::none(), param("init_overdispersed_rel") = nb::none(),
        param("stepsize_jitter") = 0.0, param("data") = nb::none(),
        nb::sig("def sample(model, *, n_chains=4, n_warmup=500, n_samples=1000, seed=42, max_treedepth=10, "
                "target_accept=0.8, init_strategy=\"random\", metric=\"diagonal\", init_jitter=0.0, "
                "init_jitter_rel=None, init_overdispersed_rel=None, stepsize_jitter=0.0, data=None)"),
        "Bayesian NUTS/HMC sampling with ArviZ-compatible output.\n\n"
        "Parameters whose bounds are equal (fixed parameters) keep their value in every draw.\n"
        "stepsize_jitter lies in [0, 1].");
  // Shares the names and defaults of sample where the options overlap, so a call can be switched
  // between the two by changing the function name; the further options have defaults of their own.
  m.def("sample_walnuts", &sample_walnuts_py, param("model"), nb::kw_only(), param("n_chains") = 4,
        param("n_warmup") = 500, param("n_samples") = 1000, param("seed") = 42, param("max_treedepth") = 10,
        param("max_step_halvings") = 4, param("min_micro_steps") = 1, param("max_energy_error") = 2.0,
        param("target_accept") = 0.8, param("target_tree_depth") = 4.0, param("init_strategy") = "random",
        param("metric") = "diagonal", param("init_jitter") = 0.0, param("init_jitter_rel") = nb::none(),
        param("init_overdispersed_rel") = nb::none(), param("stepsize_jitter") = 0.0, param("data") = nb::none(),
        param("device") = "cpu",
        nb::sig("def sample_walnuts(model, *, n_chains=4, n_warmup=500, n_samples=1000, seed=42, max_treedepth=10, "
                "max_step_halvings=4, min_micro_steps=1, max_energy_error=2.0, target_accept=0.8, "
                "target_tree_depth=4.0, init_strategy=\"random\", metric=\"diagonal\", init_jitter=0.0, "
                "init_jitter_rel=None, init_overdispersed_rel=None, stepsize_jitter=0.0, data=None, device=\"cpu\")"),
        "Adaptive WALNUTS sampling with ArviZ-compatible output.\n\n"
        "Stable public surface:\n"
        "- `device=\"cpu\"` for the general WALNUTS product surface\n"
        "- `device=\"cuda\"` for the narrow supported model subset on diagonal metric\n\n"
        "Parameters whose bounds are equal (fixed parameters) keep their value in every draw.");
}

}  // namespace kr::py
