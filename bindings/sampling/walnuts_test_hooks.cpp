// Private functions through which the Python tests run WALNUTS transitions and macro steps
// from given states and compare the draws with scipy. Compiled only into test builds.
#ifdef KR_PY_TEST_HOOKS

#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "convert.hpp"
#include "model_union.hpp"
#include "platform/chacha_rng.hpp"
#include "registry.hpp"
#include "sampling/hmc/integrator.hpp"
#include "sampling/posterior/posterior.hpp"
#include "sampling/walnuts/transition.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

using kr::sampling::hmc::HmcState;
using kr::sampling::hmc::Metric;
using kr::sampling::walnuts::WalnutsConfig;

// "diagonal" with the inverse masses, or "dense" with the factor L of M^-1 row by row.
Metric metric_of(const std::string& kind, const std::vector<double>& values, std::size_t dim) {
  if (kind == "dense") return Metric::dense(dim, values);
  return Metric::diagonal(values);
}

WalnutsConfig config_of(nb::handle options) {
  const nb::tuple t = nb::cast<nb::tuple>(options);
  return WalnutsConfig{nb::cast<std::uint64_t>(t[0]), nb::cast<std::uint64_t>(t[1]), nb::cast<std::uint64_t>(t[2]),
                       nb::cast<double>(t[3])};
}

// One transition from each of the positions `qs` (one generator seeded with `seed` for
// all): the selected positions and the transitions' statistics.
nb::dict walnuts_transitions(nb::handle model_obj, nb::handle qs_obj, double eps, nb::handle options,
                             const std::string& kind, nb::handle metric_values, std::uint64_t seed) {
  const auto model = extract_posterior_model(model_obj);
  const auto view = model.view();
  const kr::sampling::posterior::Posterior post(*view);
  const auto dim = static_cast<std::size_t>(view->dim());
  const kr::sampling::hmc::LeapfrogIntegrator integrator(
      metric_of(kind, arg_f64_seq(metric_values, "metric"), dim), post, eps);
  const WalnutsConfig config = config_of(options);
  auto rng = kr::platform::ChaCha12Rng::seed_from_u64(seed);
  kr::sampling::walnuts::WalnutsWorkspace workspace;
  nb::list out_q, depth, diverging, accept, energy, potential, n_leapfrog;
  for (nb::handle q : nb::cast<nb::list>(qs_obj)) {
    auto state = integrator.init_state(arg_f64_seq(q, "q"));
    if (!state) throw nb::value_error(state.error().display().c_str());
    auto r = kr::sampling::walnuts::walnuts_transition(integrator, *state, config, rng, workspace);
    if (!r) throw nb::value_error(r.error().display().c_str());
    out_q.append(nb::cast(r->q));
    depth.append(r->tree_depth);
    diverging.append(r->diverging);
    accept.append(r->accept_prob);
    energy.append(r->energy);
    potential.append(r->potential);
    n_leapfrog.append(r->n_leapfrog);
  }
  nb::dict out;
  out["q"] = out_q;
  out["tree_depth"] = depth;
  out["diverging"] = diverging;
  out["accept_prob"] = accept;
  out["energy"] = energy;
  out["potential"] = potential;
  out["n_leapfrog"] = n_leapfrog;
  return out;
}

// One macro step from (q, p): the level that passed the energy test first, whether it was
// kept, the end state and the micro steps taken.
nb::dict walnuts_macro_step(nb::handle model_obj, nb::handle q, nb::handle p, double eps, bool forward,
                            nb::handle options, const std::string& kind, nb::handle metric_values) {
  const auto model = extract_posterior_model(model_obj);
  const auto view = model.view();
  const kr::sampling::posterior::Posterior post(*view);
  const auto dim = static_cast<std::size_t>(view->dim());
  const kr::sampling::hmc::LeapfrogIntegrator integrator(
      metric_of(kind, arg_f64_seq(metric_values, "metric"), dim), post, eps);
  auto state = integrator.init_state(arg_f64_seq(q, "q"));
  if (!state) throw nb::value_error(state.error().display().c_str());
  state->p = arg_f64_seq(p, "p");
  const double w0 = -kr::sampling::hmc::hamiltonian(integrator.metric(), *state);
  kr::sampling::walnuts::TransitionStats stats;
  const auto step = kr::sampling::walnuts::macro_step(integrator, *state, w0, forward, config_of(options), stats);
  nb::dict out;
  out["level"] = step.level;
  out["accepted"] = step.accepted;
  out["q"] = nb::cast(step.state.q);
  out["p"] = nb::cast(step.state.p);
  out["n_leapfrog"] = stats.n_leapfrog;
  out["accept_term"] = stats.sum_accept;
  return out;
}

}  // namespace

void register_walnuts_test_hooks(nb::module_& m) {
  m.def("_test_walnuts_transitions", &walnuts_transitions, nb::arg("model"), nb::arg("qs"), nb::arg("eps"),
        nb::arg("options"), nb::arg("metric_kind"), nb::arg("metric"), nb::arg("seed"));
  m.def("_test_walnuts_macro_step", &walnuts_macro_step, nb::arg("model"), nb::arg("q"), nb::arg("p"),
        nb::arg("eps"), nb::arg("forward"), nb::arg("options"), nb::arg("metric_kind"), nb::arg("metric"));
}

}  // namespace kr::py

#endif
