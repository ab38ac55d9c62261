// Private functions through which the Python tests reach the conversion kit and build
// result objects from fabricated core records. Compiled only into test builds
// (KORVALIS_BUILD_TESTS); the names start with an underscore and are never in __all__.
#ifdef KR_PY_TEST_HOOKS
#include "interrupt.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <nlohmann/json.hpp>

#include "callback_slot.hpp"
#include "convert.hpp"
#include "convert_json.hpp"
#include "convert_linalg.hpp"
#include "convert_steps.hpp"
#include "errors.hpp"
#include "fit_results.hpp"
#include "sampling/chain/chain.hpp"
#include "sampling/diagnostics/convergence.hpp"
#include "sampling/diagnostics/diagnostics.hpp"
#include "model_union.hpp"
#include "sampling/mams/transition.hpp"
#include "sampling/pathfinder/pathfinder.hpp"
#include "sampling/posterior/posterior.hpp"
#include "registry.hpp"
#include "platform/pool.hpp"
#include "translate/pyhf/workspace.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

// Every kind of callable a class has (constructor, method, static method, properties), each
// failing with an internal fault on request.
struct FaultProbe {
  // With fault false this does nothing, which lets the constructor below share it with the members
  // that fail on each call.
  static void fail(bool fault) {
    if (fault) throw std::logic_error("deliberate fault for the tests");
  }
};

// A missing key gives a null handle, which tests false, so callers can write "if (auto h =
// field(...))" and skip it. A key whose value is None gives a non-null handle and does reach the
// converter. The handle is borrowed: the dict owns the value and must keep the entry while the
// handle is in use.
nb::handle field(nb::dict fields, const char* key) {
  return fields.contains(key) ? nb::handle(fields[key]) : nb::handle();
}

nb::list vector_to_py(const Eigen::VectorXd& v) {
  nb::list out;
  for (Eigen::Index i = 0; i < v.size(); ++i) out.append(v[i]);
  return out;
}

// Starts from a default-constructed record and overwrites just the fields present in the dict, so
// a test names only what it cares about. A key not listed here, such as a misspelt one, is ignored
// and the default stays. Lengths are not compared between fields at this point. A new field of the
// record needs its own line here before tests can set it.
nb::object fabricate_fit_result(nb::dict fields) {
  kr::FitResult r;
  if (auto h = field(fields, "parameters")) r.parameters = arg_f64_seq(h, "parameters");
  if (auto h = field(fields, "uncertainties")) r.uncertainties = arg_f64_seq(h, "uncertainties");
  if (auto h = field(fields, "covariance")) r.covariance = arg_f64_seq(h, "covariance");
  if (auto h = field(fields, "nll")) r.nll = arg_f64(h, "nll");
  if (auto h = field(fields, "converged")) r.converged = arg_bool(h, "converged");
  if (auto h = field(fields, "n_iter")) r.n_iter = arg_u64(h, "n_iter");
  if (auto h = field(fields, "n_fev")) r.n_fev = arg_u64(h, "n_fev");
  if (auto h = field(fields, "n_gev")) r.n_gev = arg_u64(h, "n_gev");
  if (auto h = field(fields, "termination_reason")) r.termination_reason = arg_str(h, "termination_reason");
  if (auto h = field(fields, "final_grad_norm")) r.final_grad_norm = arg_f64(h, "final_grad_norm");
  if (auto h = field(fields, "initial_nll")) r.initial_nll = arg_f64(h, "initial_nll");
  if (auto h = field(fields, "n_active_bounds")) r.n_active_bounds = arg_u64(h, "n_active_bounds");
  if (auto h = field(fields, "edm")) r.edm = arg_f64(h, "edm");
  if (auto h = field(fields, "warnings")) r.warnings = arg_str_seq(h, "warnings");
  return fit_result_to_py(std::move(r));
}

// Works like fabricate_fit_result, but fills the optimizer's own record, which carries a message
// and a final gradient and has no uncertainties or covariance.
nb::object fabricate_fit_minimum_result(nb::dict fields) {
  kr::optimize::OptimizationResult r;
  if (auto h = field(fields, "parameters")) r.parameters = arg_f64_seq(h, "parameters");
  if (auto h = field(fields, "nll")) r.nll = arg_f64(h, "nll");
  if (auto h = field(fields, "converged")) r.converged = arg_bool(h, "converged");
  if (auto h = field(fields, "n_iter")) r.n_iter = arg_u64(h, "n_iter");
  if (auto h = field(fields, "n_fev")) r.n_fev = arg_u64(h, "n_fev");
  if (auto h = field(fields, "n_gev")) r.n_gev = arg_u64(h, "n_gev");
  if (auto h = field(fields, "message")) r.message = arg_str(h, "message");
  if (auto h = field(fields, "initial_nll")) r.initial_nll = arg_f64(h, "initial_nll");
  if (auto h = field(fields, "final_gradient")) {
    // None is a non-null handle and passes the outer test, so it is checked separately; it leaves
    // the gradient as constructed, just as a missing key does.
    if (!h.is_none()) r.final_gradient = arg_f64_seq(h, "final_gradient");
  }
  if (auto h = field(fields, "edm")) r.edm = arg_f64(h, "edm");
  return fit_minimum_result_to_py(std::move(r));
}

// Converts one value with the named argument converter of the kit.
nb::object convert_arg(const std::string& kind, nb::handle value) {
  // Each branch casts the C++ value back to Python, so the test sees what the converter made of
  // its input. The converters get the fixed argument name "value", whatever the kind.
  if (kind == "str") return nb::cast(arg_str(value, "value"));
  if (kind == "bool") return nb::cast(arg_bool(value, "value"));
  if (kind == "u64") return nb::cast(arg_u64(value, "value"));
  if (kind == "u32") return nb::cast(arg_u32(value, "value"));
  if (kind == "f64") return nb::cast(arg_f64(value, "value"));
  if (kind == "opt_f64") return nb::cast(arg_opt_f64(value, "value"));
  if (kind == "f64_seq") return nb::cast(arg_f64_seq(value, "value"));
  if (kind == "opt_f64_seq") return nb::cast(arg_opt_f64_seq(value, "value"));
  if (kind == "str_seq") return nb::cast(arg_str_seq(value, "value"));
  if (kind == "bool_seq") return nb::cast(arg_bool_seq(value, "value"));
  if (kind == "i64_seq") return nb::cast(arg_i64_seq(value, "value"));
  if (kind == "u64_seq") return nb::cast(arg_u64_seq(value, "value"));
  if (kind == "u8_seq") return nb::cast(arg_u8_seq(value, "value"));
  if (kind == "f64_rows") return nb::cast(arg_f64_rows(value, "value"));
  // Reached only when no kind matched. The call ends by throwing, which is why the function has no
  // return after it.
  raise_value_error("unknown converter " + kind);
}

// The flag selects the document type and with it the key order: nlohmann::json sorts object keys,
// ordered_json keeps them as written. The text {"b": 1, "a": 2} therefore yields the keys a, b by
// default and b, a when ordered is true.
nb::object json_to_py(const std::string& text, bool ordered) {
  try {
    if (ordered) {
      auto doc = nlohmann::ordered_json::parse(text);
      return json_value_to_py(doc);
    }
    auto doc = nlohmann::json::parse(text);
    return json_value_to_py(doc);
  } catch (const nlohmann::json::exception& e) {
    // The two document types share one exception base, so this handler serves both branches. It
    // also covers the conversion to Python, not just the parsing.
    raise_value_error(e.what());
  }
}

// The convergence statistics of one quantity drawn by several chains, for comparison
// with ArviZ: the plain functions on the draws as given, and the run diagnostics of a
// one-parameter result holding them.
nb::dict convergence_of(nb::handle chains_obj) {
  // One row per chain, and the rows are used in two ways: passed whole to the plain functions, and
  // repacked below into a sampler result for compute_diagnostics.
  const std::vector<std::vector<double>> chains = arg_f64_rows(chains_obj, "chains");
  namespace dg = kr::sampling::diagnostics;
  kr::sampling::chain::SamplerResult result;
  result.param_names = {"x"};
  for (const auto& c : chains) {
    kr::sampling::chain::Chain chain;
    // Draws are stored as one row per draw with one value per parameter, so a chain 1.5, 2.0
    // becomes the rows {1.5} and {2.0}.
    for (const double v : c) chain.draws_constrained.push_back({v});
    result.chains.push_back(std::move(chain));
  }
  const dg::DiagnosticsResult d = dg::compute_diagnostics(result);
  nb::dict out;
  out["rank_normalize"] = nb::cast(dg::rank_normalize(chains));
  out["r_hat"] = dg::r_hat(chains);
  out["r_hat_rank"] = dg::r_hat_rank(chains);
  // The keys differ from the function names here: ess_mean is the result of ess_bulk on the plain
  // draws, while the key ess_bulk holds the result of ess_bulk_rank. Keep the pairs together when
  // renaming either side.
  out["ess_mean"] = dg::ess_bulk(chains);
  out["ess_bulk"] = dg::ess_bulk_rank(chains);
  out["ess_tail"] = dg::ess_tail(chains);
  out["mcse_mean"] = dg::mcse_mean(chains);
  out["mcse_sd"] = dg::mcse_sd(chains);
  // The result has the single parameter x, so index 0 is the only entry of each diagnostics
  // vector.
  out["diag_r_hat"] = d.r_hat[0];
  out["diag_ess_bulk"] = d.ess_bulk[0];
  out["diag_ess_tail"] = d.ess_tail[0];
  return out;
}

// Seconds for n evaluations of the unconstrained log density and gradient of the model's
// flat posterior at z = 0.1, the interpreter lock released: what one leapfrog step costs
// without the sampler around it.
double posterior_gradient_seconds(nb::handle model_obj, std::uint64_t n) {
  // The model is taken from its Python object while the interpreter lock is still held. It is also
  // declared before the release guard, so it is destroyed after the guard has taken the lock back.
  const auto model = extract_posterior_model(model_obj);
  nb::gil_scoped_release release;
  const auto view = model.view();
  const kr::sampling::posterior::Posterior post(*view);
  const std::vector<double> z(view->dim(), 0.1);
  // The gradient buffer is allocated once, before the clock starts, so allocating it is not part
  // of the measured time.
  std::vector<double> grad(z.size());
  double sink = 0.0;
  const auto t0 = std::chrono::steady_clock::now();
  // The in-place form the samplers' leapfrog steps use.
  for (std::uint64_t i = 0; i < n; ++i) {
    auto r = post.logpdf_grad_unconstrained_into(z, grad);
    // A failed evaluation adds nothing to the sum, but its time still counts towards the total.
    if (r) sink += *r;
  }
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  // Making the return value depend on the sum keeps the evaluations from being optimised away as
  // unused work. The comparison has no other meaning.
  return sink == 0.12345 ? 0.0 : dt.count();
}

// n_steps of the MAMS leapfrog from (q, u) on the flat posterior of `model`: the position,
// velocity, potential and kinetic change after each step (a failed step ends the lists).
nb::dict mams_trajectory(nb::handle model_obj, nb::handle q, nb::handle u, nb::handle scale, double eps,
                         std::uint64_t n_steps) {
  const auto model = extract_posterior_model(model_obj);
  const std::vector<double> q0 = arg_f64_seq(q, "q");
  const std::vector<double> u0 = arg_f64_seq(u, "u");
  const std::vector<double> s = arg_f64_seq(scale, "scale");
  const auto view = model.view();
  const kr::sampling::posterior::Posterior post(*view);
  // The state is filled by hand because p carries the velocity u here, not a momentum drawn by a
  // sampler. Position, potential and gradient must all belong to the same point before the first
  // step, so the density is evaluated at q0 first.
  kr::sampling::hmc::HmcState state;
  state.q = q0;
  state.p = u0;
  auto r = post.logpdf_grad_unconstrained(q0);
  if (!r) throw nb::value_error(r.error().display().c_str());
  // The potential is minus the log density, so the gradient changes sign as well: a log density of
  // -3.2 with gradient 0.5 is stored as potential 3.2 and gradient -0.5.
  state.potential = -r->first;
  for (double g : r->second) state.grad_potential.push_back(-g);
  nb::list qs, us, potentials, kinetic;
  for (std::uint64_t i = 0; i < n_steps; ++i) {
    double dk = 0.0;
    // The step advances the state in place and reports its kinetic change through dk. Leaving the
    // loop before the appends keeps the four lists equally long: if the third of five steps fails,
    // each holds two entries.
    if (!kr::sampling::mams::mams_leapfrog_step(post, state, s, eps, dk)) break;
    qs.append(nb::cast(state.q));
    us.append(nb::cast(state.p));
    potentials.append(state.potential);
    kinetic.append(dk);
  }
  nb::dict out;
  out["q"] = qs;
  out["u"] = us;
  out["potential"] = potentials;
  out["kinetic"] = kinetic;
  // Taken from the first evaluation, because state.potential has moved on with the steps by now. A
  // test can add it to the list to get the potential change of the first step.
  out["potential0"] = -r->first;
  return out;
}

// The pathfinder start of `model` under flat priors: the start point and the metric
// ("diagonal" with its inverse masses, or "dense" with the factor row by row).
nb::dict pathfinder_start(nb::handle model_obj, const std::string& kind) {
  const auto model = extract_posterior_model(model_obj);
  // Only "dense" and "auto" are matched by name; every other string selects the diagonal metric
  // without an error.
  const auto metric_kind = kind == "dense"  ? kr::sampling::adapt::MetricKind::Dense
                           : kind == "auto" ? kr::sampling::adapt::MetricKind::Auto
                                            : kr::sampling::adapt::MetricKind::Diagonal;
  // The result has to outlive the block below, so it starts as a placeholder error that the
  // assignment inside replaces.
  kr::Result<kr::sampling::pathfinder::PathfinderStart> r = kr::fail(kr::Error::computation("not run"));
  {
    // The lock is released for this block only. The exception and the dict built afterwards are
    // Python objects and need it held again, so no Python call may move into the block.
    nb::gil_scoped_release release;
    const auto view = model.view();
    const kr::sampling::posterior::Posterior post(*view);
    r = kr::sampling::pathfinder::pathfinder_init(post, metric_kind);
  }
  if (!r) throw nb::value_error(r.error().display().c_str());
  nb::dict out;
  out["z"] = nb::cast(r->z);
  // Reports the metric that came back rather than the kind asked for, so after "auto" it shows
  // which one was chosen. Both the inverse masses and the factor are returned whatever the kind,
  // and the reader picks by this entry.
  out["kind"] = r->metric.is_dense() ? "dense" : "diagonal";
  out["inv_mass_diag"] = nb::cast(r->metric.inv_mass_diag);
  out["chol"] = nb::cast(r->metric.inv_mass_chol);
  out["n_grad_evals"] = r->n_grad_evals;
  return out;
}

// Runs operations on one fresh first-error slot: "set:<text>", "nonfinite:<text>",
// "take", "failure:ok", "failure:failed" (take after a solve that succeeded or failed) and
// "poison" (a holder ended abnormally); returns what every take gave.
std::vector<std::optional<std::string>> callback_slot_ops(const std::vector<std::string>& ops) {
  // All operations of one call share this slot and run in the order given; a new call starts with
  // a fresh one. Only "take" and the "failure:" operations add an entry, so {"set:a", "take"}
  // returns one. An operation that matches no prefix or name is skipped.
  auto slot = std::make_shared<CallbackErrorSlot>();
  std::vector<std::optional<std::string>> out;
  for (const std::string& op : ops) {
    // The offsets are the prefix lengths, 4 for "set:" and 10 for "nonfinite:", so the text begins
    // right after the colon and may be empty. Changing a prefix means changing its offset.
    if (op.starts_with("set:")) set_callback_error(slot, op.substr(4));
    if (op.starts_with("nonfinite:")) set_non_finite(slot, op.substr(10));
    if (op == "take") out.push_back(take_callback_error(slot));
    // Only the exact text "failure:failed" counts as a failed solve; anything else after the
    // prefix is treated as one that succeeded.
    if (op.starts_with("failure:")) out.push_back(take_callback_failure(slot, op == "failure:failed"));
    if (op == "poison") slot->broken = true;
  }
  return out;
}

}  // namespace

// Binds the functions above together with short lambdas around single helpers, and calls the
// registration functions of the other test-hook groups so that all of them land in the same
// module.
void register_test_hooks(nb::module_& m) {
  m.def("_test_pathfinder_start", &pathfinder_start, nb::arg("model"), nb::arg("kind"));
  m.def("_test_mams_trajectory", &mams_trajectory, nb::arg("model"), nb::arg("q"), nb::arg("u"), nb::arg("scale"),
        nb::arg("eps"), nb::arg("n_steps"));
  m.def("_test_convergence", &convergence_of, nb::arg("chains"));
  m.def("_test_callback_slot", &callback_slot_ops, nb::arg("ops"));
  m.def("_test_live_call_helpers", [] { return detail::live_helper_threads(); });
  m.def("_test_refuse_helper_threads", [](int count) { detail::refuse_helper_threads(count); }, nb::arg("count"));
  m.def("_test_posterior_gradient_seconds", &posterior_gradient_seconds, nb::arg("model"), nb::arg("n"));
  m.def("_test_fit_result", &fabricate_fit_result, nb::arg("fields"));
  register_unbinned_test_hooks(m);
  register_walnuts_test_hooks(m);
  register_nlme_test_hooks(m);
  register_applied_test_hooks(m);
  register_pk_tools_test_hooks(m);
  register_applied_ads_test_hooks(m);
  m.def("_test_fit_minimum_result", &fabricate_fit_minimum_result, nb::arg("fields"));
  // Returns a single number of the converted result, so the test can tell that its own object came
  // through the conversion.
  m.def("_test_arg_fit_result",
        [](nb::handle obj) { return arg_fit_result(obj, "fit_result").nll; }, param("fit_result"));
  m.def("_test_convert_arg", &convert_arg, nb::arg("kind"), param("value"));
  m.def("_test_extract_f64_vec", [](nb::handle obj) { return extract_f64_vec(obj, "params"); },
        param("params"));
  m.def("_test_validate_f64_vec",
        [](const std::string& name, nb::handle values, std::uint64_t expected) {
          // Extraction runs first, so input that cannot be read as numbers fails there, before the
          // name and expected length come into play. Values that pass give None in Python.
          validate_f64_vec(name, extract_f64_vec(values, "values"), expected);
        },
        nb::arg("name"), param("values"), nb::arg("expected"));
  m.def("_test_dvector_from_vec",
        [](const std::string& name, nb::handle values) {
          return vector_to_py(dvector_from_vec(name, extract_f64_vec(values, "values")));
        },
        nb::arg("name"), param("values"));
  m.def("_test_dvector_from_opt_vec",
        [](const std::string& name, nb::handle values) {
          return vector_to_py(dvector_from_opt_vec(name, arg_opt_f64_seq(values, "values")));
        },
        nb::arg("name"), param("values"));
  m.def("_test_dmatrix_from_nested",
        [](const std::string& name, nb::handle rows) {
          // A round trip: rows to matrix and back again, so for accepted input the test can
          // compare the output with what it passed in.
          return dmatrix_to_nested(dmatrix_from_nested(name, arg_f64_rows(rows, "rows")));
        },
        nb::arg("name"), param("rows"));
  m.def("_test_dmatrix_to_nested",
        [](std::uint64_t rows, std::uint64_t cols) {
          Eigen::MatrixXd mat(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
          for (Eigen::Index r = 0; r < mat.rows(); ++r) {
            // Each cell encodes its own position, so swapped rows and columns show up in the
            // output: 2 rows by 3 columns give [[0, 1, 2], [10, 11, 12]]. The values stay distinct
            // for up to 10 columns.
            for (Eigen::Index c = 0; c < mat.cols(); ++c) mat(r, c) = static_cast<double>(r * 10 + c);
          }
          return dmatrix_to_nested(mat);
        },
        nb::arg("rows"), nb::arg("cols"));
  m.def("_test_validate_mat_finite",
        [](const std::string& name, nb::handle rows, std::uint64_t n_rows, std::uint64_t n_cols) {
          return validate_mat_finite(name, arg_f64_rows(rows, "rows"), n_rows, n_cols);
        },
        nb::arg("name"), param("rows"), nb::arg("n_rows"), nb::arg("n_cols"));
  m.def("_test_json_value_to_py", &json_to_py, nb::arg("text"), nb::arg("ordered") = false);
  m.def("_test_observation_rows",
        [](nb::handle ys) {
          nb::list out;
          for (const auto& v : observation_rows(ys, "ys")) out.append(vector_to_py(v));
          return out;
        },
        param("ys"));
  m.def("_test_matrix_list",
        [](nb::handle mats) {
          nb::list out;
          for (const auto& mat : matrix_list(mats, "a_params")) out.append(dmatrix_to_nested(mat));
          return out;
        },
        param("a_params"));
  m.def("_test_raise_core_error",
        [](const std::string& phrase, const std::string& message) {
          // The phrase and the message stay separate arguments up to the helper, so the test sees
          // how raise_core_error itself joins them. The error is a validation error in each call.
          raise_core_error(phrase, kr::Error::validation(message));
        },
        nb::arg("phrase"), nb::arg("message"));
  m.def("_test_scan_points",
        [](std::uint64_t n) {
          std::vector<std::uint64_t> points(n);
          for (std::uint64_t i = 0; i < n; ++i) points[i] = i;
          // Builds one dict per point from its index alone, so the expected list is easy to
          // compute: for n = 3, mu is 0.0, 0.5, 1.0, converged is True, False, True, and n_iter is
          // 0, 1, 2.
          return list_of(points, [](std::uint64_t i) {
            nb::dict d;
            d["mu"] = 0.5 * static_cast<double>(i);
            d["q_mu"] = 1.0;
            d["nll_mu"] = 2.0;
            d["converged"] = i % 2 == 0;
            d["n_iter"] = i;
            return nb::object(d);
          });
        },
        nb::arg("n"));
  m.def(
      "_test_pyhf_workspace_roundtrip",
      [](const std::string& text) {
        // Both texts come from the same parsed workspace, the pretty form first, so they can
        // differ from the input but should describe the same content as each other.
        auto ws = kr::translate::pyhf::parse_workspace_json(text);
        if (!ws) throw nb::value_error(ws.error().display().c_str());
        return nb::make_tuple(ws->to_pretty_json(), ws->to_compact_json());
      },
      nb::arg("text"));
  m.def("_test_internal_fault", []() { throw std::logic_error("deliberate fault for the tests"); });
  // SIGINT raised by the module itself at the start of one phase of the next call of `fn`.
  m.def(
      "_test_sigint_at",
      [](nb::handle fn, const std::string& phase) {
        // An unknown phase name maps to none, which serves below as the mark of a bad argument.
        detail::CallPhase p = phase == "set-up"            ? detail::CallPhase::set_up
                              : phase == "work"            ? detail::CallPhase::work
                              : phase == "result building" ? detail::CallPhase::result
                                                           : detail::CallPhase::none;
        // Checked before arming, so a misspelt phase raises ValueError and leaves no signal
        // pending for a later call.
        if (p == detail::CallPhase::none) raise_value_error("phase must be 'set-up', 'work' or 'result building'");
        detail::arm_sigint(fn.ptr(), p);
      },
      nb::arg("fn"), nb::arg("phase"));
  m.def("_test_sigint_after", [](double seconds) { detail::arm_sigint_after(seconds); }, nb::arg("seconds"));
  m.def("_test_sigint_raised_at", [] {
    double at = detail::sigint_raised_at();
    // A negative time becomes None, and zero or more is returned as a float. The float is wrapped
    // in nb::object so that both branches have a common type.
    return at < 0 ? nb::none() : nb::object(nb::float_(at));
  });
  m.def("_test_sigint_raised_cpu", [] {
    nb::dict out;
    for (const auto& [name, text] : detail::sigint_raised_cpu()) out[name.c_str()] = text;
    return out;
  });
  m.def("_test_names_faults", [](nb::handle fn) { return names_internal_faults(fn); }, nb::arg("fn"));
  register_class<FaultProbe>(m, "_TestFaultProbe", [](nb::module_& scope) {
    nb::class_<FaultProbe>(scope, "_TestFaultProbe")
        .def("__init__",
             [](FaultProbe* self, bool fault) {
               // The fault comes before the placement new, so a failing constructor leaves no
               // FaultProbe behind in the storage that nanobind provides.
               FaultProbe::fail(fault);
               new (self) FaultProbe();
             },
             nb::arg("fault") = false)
        .def("method", [](FaultProbe&, int) { FaultProbe::fail(true); }, nb::arg("x") = 0)
        .def_static("static_method", [] { FaultProbe::fail(true); })
        .def_prop_ro("prop", [](FaultProbe&) { FaultProbe::fail(true); return 0; })
        .def_prop_ro_static("static_prop", [](nb::handle) { FaultProbe::fail(true); return 0; });
  });
  // Size of the worker pool (building it with the default size when it does not exist).
  m.def("_test_pool_threads", []() { return kr::platform::current_num_threads(); });
  // Parallel work on the pool: the sum of i*i over n tasks.
  m.def("_test_parallel_work",
        [](std::uint64_t n) {
          // Each task only returns its own square, and the sum is formed afterwards on the calling
          // thread, so the tasks share no counter and need no lock. For n = 4 the result is 0 + 1
          // + 4 + 9 = 14. A failure in the pool is raised as a core error instead of giving a
          // partial sum.
          auto squares = kr::platform::parallel_map(n, [](std::size_t i) { return i * i; });
          if (!squares) raise_core_error("Parallel work failed: ", squares.error());
          std::uint64_t sum = 0;
          for (std::size_t v : *squares) sum += v;
          return sum;
        },
        nb::arg("n"));
}

}  // namespace kr::py

#endif  // KR_PY_TEST_HOOKS
