// ODE-based PK from Python: ode_pk_solve and ode_pk_nll_py run a transit, Michaelis-Menten
// or TMDD system through a history of bolus, oral and infusion doses with one of the three
// adaptive solvers. Both calls convert their arguments under the interpreter lock, then
// integrate without it (thousands of doses take seconds) and stop on Ctrl-C.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "model_class.hpp"
#include "models/pk/dosing.hpp"
#include "models/pk/ode_pk.hpp"
#include "models/pk/ode_systems.hpp"
#include "pk_keywords.hpp"
#include "platform/number_text.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace pk = kr::models::pk;
namespace oa = kr::ode::adaptive;

// The largest transit chain accepted: far beyond any absorption model, small enough that
// the state and its recorded steps stay within memory.
constexpr double kMaxTransit = 10000.0;

struct BuiltSystem {
  std::unique_ptr<oa::OdeSystem> system;
  std::uint64_t obs_compartment = 0;  // the default; the default dose compartment is 0
};

// n_transit truncated toward zero; negative and NaN give 0.
std::uint64_t transit_count(double value) {
  if (!(value > 0.0)) return 0;
  if (value > kMaxTransit) {
    raise_value_error("params[0] (n_transit) must be <= 10000, got " + kr::platform::plain_float(value));
  }
  return static_cast<std::uint64_t>(value);
}

// Every rate and volume must be a number: a NaN or an infinity has no solution to integrate.
// The transit count (entry 0 of the transit systems) has its own reading in transit_count.
void check_finite_params(const std::vector<double>& p, std::initializer_list<const char*> names, std::size_t from) {
  std::size_t i = 0;
  for (const char* name : names) {
    if (i >= from && !std::isfinite(p[i])) {
      raise_value_error("params[" + std::to_string(i) + "] (" + name + ") must be finite, got " +
                        kr::platform::plain_float(p[i]));
    }
    ++i;
  }
}

BuiltSystem build_ode_system(const std::string& model_type, const std::vector<double>& p) {
  auto need = [&](std::size_t count, const char* message) {
    if (p.size() != count) raise_value_error(message);
  };
  if (model_type == "transit_1cpt" || model_type == "transit_2cpt") {
    const bool two = model_type == "transit_2cpt";
    if (two) {
      need(6, "transit_2cpt needs 6 params: [n_transit, ktr, cl, v1, q, v2]");
      check_finite_params(p, {"n_transit", "ktr", "cl", "v1", "q", "v2"}, 1);
    } else {
      need(4, "transit_1cpt needs 4 params: [n_transit, ktr, cl, v1]");
      check_finite_params(p, {"n_transit", "ktr", "cl", "v1"}, 1);
    }
    const std::uint64_t n = transit_count(p[0]);
    return {std::make_unique<pk::ParameterizedTransitOde>(n, two ? 2u : 1u, p[1], p[2], p[3], two ? p[4] : 0.0,
                                                          two ? p[5] : 0.0),
            n};
  }
  if (model_type == "mm_1cpt") {
    need(3, "mm_1cpt needs 3 params: [vmax, km, v1]");
    check_finite_params(p, {"vmax", "km", "v1"}, 0);
    return {std::make_unique<pk::MichaelisMentenPkOde>(1u, p[0], p[1], p[2], 0.0, 0.0), 0};
  }
  if (model_type == "mm_2cpt") {
    need(5, "mm_2cpt needs 5 params: [vmax, km, v1, q, v2]");
    check_finite_params(p, {"vmax", "km", "v1", "q", "v2"}, 0);
    return {std::make_unique<pk::MichaelisMentenPkOde>(2u, p[0], p[1], p[2], p[3], p[4]), 0};
  }
  if (model_type == "tmdd") {
    need(7, "tmdd needs 7 params: [kon, koff, kel, ksyn, kdeg, kint, v]");
    check_finite_params(p, {"kon", "koff", "kel", "ksyn", "kdeg", "kint", "v"}, 0);
    return {std::make_unique<pk::TmddOde>(p[0], p[1], p[2], p[3], p[4], p[5], p[6]), 0};
  }
  raise_value_error("model_type must be 'transit_1cpt', 'transit_2cpt', 'mm_1cpt', 'mm_2cpt', or 'tmdd', got '" +
                    model_type + "'");
}

// The whole text as a decimal number (exponents, inf and nan included), else nothing.
std::optional<double> read_number(const std::string& text) {
  double value = 0.0;
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') {  // the standard text form allows either sign
    ++first;
    if (first != last && *first == '-') return std::nullopt;
  }
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
  return value;
}

pk::DoseRoute parse_dose_route_ode(const std::string& route) {
  const std::string word = ascii_lower(route);
  if (word == "iv" || word == "iv_bolus") return pk::DoseRoute::iv_bolus();
  if (word == "oral") return pk::DoseRoute::oral(1.0);
  if (word.starts_with("oral_f")) {
    const auto f = read_number(word.substr(6));
    if (!f) raise_value_error("invalid oral bioavailability: " + route);
    return pk::DoseRoute::oral(*f);
  }
  if (word.starts_with("infusion_")) {
    std::string rest = word.substr(9);
    while (!rest.empty() && rest.back() == 'h') rest.pop_back();
    const auto d = read_number(rest);
    if (!d) raise_value_error("invalid infusion duration: " + route);
    return pk::DoseRoute::infusion(*d);
  }
  raise_value_error("dose_route must be 'iv', 'oral', 'oral_f0.8', or 'infusion_1h', got '" + route + "'");
}

oa::OdeSolverType parse_ode_solver_type(const std::string& text) {
  const std::string word = ascii_lower(text);
  if (word == "rk45") return oa::OdeSolverType::Rk45;
  if (word == "esdirk4") return oa::OdeSolverType::Esdirk4;
  if (word == "lsoda") return oa::OdeSolverType::Lsoda;
  raise_value_error("solver must be 'rk45', 'esdirk4', or 'lsoda'");
}

// The Python arguments shared by both calls, converted in signature order.
struct OdePkArgs {
  std::string model_type;
  std::vector<double> params, dose_times, dose_amounts;
  std::vector<std::string> dose_routes;
  std::vector<double> obs_times;
  std::optional<std::uint64_t> obs_compartment, dose_compartment;
  std::string solver;
  double rtol = 0.0, atol = 0.0;
  std::vector<double> atol_each;  // one per state when given
};

// Steps 1 to 5: the system, the doses and the solver, with the compartments chosen.
struct Prepared {
  pk::OdePkSolver solver;
  std::vector<pk::DosingEvent> doses;
  std::uint64_t dose_compartment;
  std::uint64_t obs_compartment;
};

Prepared prepare(const OdePkArgs& a) {
  BuiltSystem built = build_ode_system(a.model_type, a.params);
  if (a.dose_times.size() != a.dose_amounts.size() || a.dose_times.size() != a.dose_routes.size()) {
    raise_value_error("dose_times, dose_amounts, dose_routes must have the same length");
  }
  std::vector<pk::DosingEvent> doses;
  doses.reserve(a.dose_times.size());
  for (std::size_t i = 0; i < a.dose_times.size(); ++i) {
    check_signals_every(i);  // millions of routes read under the lock
    doses.push_back({a.dose_times[i], a.dose_amounts[i], parse_dose_route_ode(a.dose_routes[i])});
  }
  const oa::OdeSolverType method = parse_ode_solver_type(a.solver);
  const std::uint64_t n = built.system->ndim();
  if (!a.atol_each.empty() && a.atol_each.size() != n) {
    raise_value_error("atol has " + std::to_string(a.atol_each.size()) + " entries for the " + std::to_string(n) +
                      " states of model_type '" + a.model_type + "'");
  }
  return {pk::OdePkSolver(std::move(built.system), a.rtol, a.atol, 10000, 0.01, method, a.atol_each), std::move(doses),
          a.dose_compartment.value_or(0), a.obs_compartment.value_or(built.obs_compartment)};
}

// An integrator that gives up has met the system that params set up over the times of the
// doses and observations (too stiff for the solver, rates whose amounts overflow, a horizon
// beyond the step budget): the text says which arguments to change.
[[noreturn]] void raise_solve_error(std::string_view phrase, const kr::Error& error, const std::string& solver) {
  const bool gave_up = error.kind() == kr::ErrorKind::Validation || error.kind() == kr::ErrorKind::Computation;
  if (gave_up && error.message().starts_with(ascii_lower(solver) + ": ")) {
    // A budget the inputs make impossible is a Validation error; a budget run out, a step
    // that fails or collapses, a Computation one.
    const std::string text = error.message() + " (the system that params set up, up to the last of obs_times; "
                                               "another solver or looser rtol/atol may integrate it)";
    raise_core_error(phrase, error.kind() == kr::ErrorKind::Validation ? kr::Error::validation(text)
                                                                       : kr::Error::computation(text));
  }
  raise_core_error(phrase, error);
}

OdePkArgs common_args(nb::handle model_type, nb::handle params, nb::handle dose_times, nb::handle dose_amounts,
                      nb::handle dose_routes, nb::handle obs_times) {
  OdePkArgs a;
  a.model_type = arg_str(model_type, "model_type");
  a.params = arg_f64_seq(params, "params");
  a.dose_times = arg_f64_seq(dose_times, "dose_times");
  a.dose_amounts = arg_f64_seq(dose_amounts, "dose_amounts");
  a.dose_routes = arg_str_seq(dose_routes, "dose_routes");
  a.obs_times = arg_f64_seq(obs_times, "obs_times");
  return a;
}

void option_args(OdePkArgs& a, nb::handle obs_compartment, nb::handle dose_compartment, nb::handle solver,
                 nb::handle rtol, nb::handle atol) {
  a.obs_compartment = arg_opt_u64(obs_compartment, "obs_compartment");
  a.dose_compartment = arg_opt_u64(dose_compartment, "dose_compartment");
  a.solver = arg_str(solver, "solver");
  a.rtol = arg_f64(rtol, "rtol");
  if (auto each = arg_f64_or_seq(atol, "atol", "state", a.atol)) a.atol_each = std::move(*each);
}

nb::dict ode_pk_solve_py(nb::handle model_type, nb::handle params, nb::handle dose_times, nb::handle dose_amounts,
                         nb::handle dose_routes, nb::handle obs_times, nb::handle obs_compartment,
                         nb::handle dose_compartment, nb::handle solver, nb::handle rtol, nb::handle atol) {
  OdePkArgs a = common_args(model_type, params, dose_times, dose_amounts, dose_routes, obs_times);
  option_args(a, obs_compartment, dose_compartment, solver, rtol, atol);
  const Prepared p = prepare(a);
  auto r = run_interruptible([&] { return p.solver.solve(p.doses, a.obs_times, p.dose_compartment, p.obs_compartment); });
  if (!r) raise_solve_error("ode_pk_solve: ", r.error(), a.solver);
  nb::dict out;
  out["concentrations"] = floats_to_py(r->concentrations);
  out["times"] = floats_to_py(r->times);
  out["auc"] = r->auc;
  out["cmax"] = r->cmax;
  out["tmax"] = r->tmax;
  return out;
}

double ode_pk_nll_py(nb::handle model_type, nb::handle params, nb::handle dose_times, nb::handle dose_amounts,
                     nb::handle dose_routes, nb::handle obs_times, nb::handle obs_values, nb::handle sigma,
                     nb::handle obs_compartment, nb::handle dose_compartment, nb::handle solver, nb::handle rtol,
                     nb::handle atol) {
  OdePkArgs a = common_args(model_type, params, dose_times, dose_amounts, dose_routes, obs_times);
  const std::vector<double> values = arg_f64_seq(obs_values, "obs_values");
  const double s = arg_f64(sigma, "sigma");
  option_args(a, obs_compartment, dose_compartment, solver, rtol, atol);
  const Prepared p = prepare(a);
  auto r = run_interruptible(
      [&] { return pk::ode_pk_nll(p.solver, p.doses, a.obs_times, values, s, p.dose_compartment, p.obs_compartment); });
  if (!r) raise_solve_error("ode_pk_nll: ", r.error(), a.solver);
  return *r;
}

}  // namespace

void register_ode_pk(nb::module_& m) {
  m.def("ode_pk_solve", &ode_pk_solve_py, param("model_type"), param("params"), param("dose_times"),
        param("dose_amounts"), param("dose_routes"), param("obs_times"), nb::kw_only(),
        param("obs_compartment") = nb::none(), param("dose_compartment") = nb::none(), param("solver") = "rk45",
        param("rtol") = 1e-8, param("atol") = 1e-10,
        nb::sig("def ode_pk_solve(model_type, params, dose_times, dose_amounts, dose_routes, obs_times, *, "
                "obs_compartment=None, dose_compartment=None, solver=\"rk45\", rtol=1e-8, atol=1e-10)"));
  m.def("ode_pk_nll_py", &ode_pk_nll_py, param("model_type"), param("params"), param("dose_times"),
        param("dose_amounts"), param("dose_routes"), param("obs_times"), param("obs_values"), nb::kw_only(),
        param("sigma") = 0.05, param("obs_compartment") = nb::none(), param("dose_compartment") = nb::none(),
        param("solver") = "rk45", param("rtol") = 1e-8, param("atol") = 1e-10,
        nb::sig("def ode_pk_nll_py(model_type, params, dose_times, dose_amounts, dose_routes, obs_times, "
                "obs_values, *, sigma=0.05, obs_compartment=None, dose_compartment=None, solver=\"rk45\", "
                "rtol=1e-8, atol=1e-10)"));
}

}  // namespace kr::py
