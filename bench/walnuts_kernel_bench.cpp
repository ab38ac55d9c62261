// Times WALNUTS transitions (a chain of them, one thread) and, beside them, the posterior
// gradient alone; built and run by bench/walnuts_kernel.py. Prints one JSON object per
// target and halving limit: seconds per micro step inside the transitions and per gradient
// (at one fixed point, and over positions the chain drew).
//
// usage: walnuts_kernel_bench SECONDS [TARGET]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "models/benchmark/benchmark_models.hpp"
#include "models/regression/logistic.hpp"
#include "platform/chacha_rng.hpp"
#include "platform/variates.hpp"
#include "sampling/hmc/integrator.hpp"
#include "sampling/posterior/posterior.hpp"
#include "sampling/walnuts/transition.hpp"

namespace {

template <class M>
void run(const char* name, const M& model, double eps, double budget) {
  using clock = std::chrono::steady_clock;
  const auto view = kr::core::make_model_view(model);
  const kr::sampling::posterior::Posterior post(*view);
  const std::size_t d = view->dim();
  for (std::uint64_t halvings : {0u, 4u}) {
    kr::platform::ChaCha12Rng rng = kr::platform::ChaCha12Rng::seed_from_u64(1);
    const kr::sampling::hmc::LeapfrogIntegrator integrator(kr::sampling::hmc::Metric::unit_diagonal(d), post, eps);
    std::vector<double> q(d);
    for (double& v : q) v = 0.1 * kr::platform::standard_normal(rng);
    auto state = *integrator.init_state(q);
    const kr::sampling::walnuts::WalnutsConfig config{10, halvings, 1, 2.0};
    kr::sampling::walnuts::WalnutsWorkspace workspace;
    std::uint64_t steps = 0, transitions = 0;
    double depth = 0.0;
    std::vector<std::vector<double>> visited;  // positions the chain draws, for the gradient alone
    const auto step = [&] {
      auto t = kr::sampling::walnuts::walnuts_transition(integrator, state, config, rng, workspace);
      if (visited.size() < 256) visited.push_back(t->q);
      steps += t->n_leapfrog;
      depth += static_cast<double>(t->tree_depth);
      ++transitions;
      state.q = std::move(t->q);
      state.grad_potential = std::move(t->grad_potential);
      state.potential = t->potential;
    };
    for (int i = 0; i < 20; ++i) step();  // settle into the typical set
    steps = 0;
    transitions = 0;
    depth = 0.0;
    const auto start = clock::now();
    double elapsed = 0.0;
    do {
      for (int k = 0; k < 10; ++k) step();
      elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < budget);
    const double per_step = elapsed / static_cast<double>(steps);
    // The gradient alone, twice: at one fixed point (the chain's last), and cycling through
    // positions the chain drew, as the transitions meet them (a model whose branches depend
    // on the point runs slower on fresh points than on a repeated one).
    double sink = 0.0;
    const auto time_gradients = [&](bool fixed) {
      std::size_t n = 0;
      const auto g0 = clock::now();
      double g_elapsed = 0.0;
      do {
        for (int k = 0; k < 100; ++k) {
          const std::vector<double>& at = fixed ? state.q : visited[(n + k) % visited.size()];
          sink += post.logpdf_grad_unconstrained(at)->first;
        }
        n += 100;
        g_elapsed = std::chrono::duration<double>(clock::now() - g0).count();
      } while (g_elapsed < budget);
      return g_elapsed / static_cast<double>(n);
    };
    const double gradient_fixed = time_gradients(true);
    const double gradient_visited = time_gradients(false);
    std::printf(
        "{\"target\": \"%s\", \"dim\": %zu, \"halvings\": %llu, \"eps\": %.9g, \"micro_step\": %.9g, \"gradient\": %.9g, "
        "\"gradient_visited\": %.9g, \"steps_per_transition\": %.6g, \"mean_depth\": %.4g, \"sink\": %d}\n",
        name, d, static_cast<unsigned long long>(halvings), eps, per_step, gradient_fixed, gradient_visited,
        static_cast<double>(steps) / static_cast<double>(transitions), depth / static_cast<double>(transitions),
        sink == 0.123 ? 1 : 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "std_normal_100") run("std_normal_100", *kr::models::benchmark::StdNormalModel::make(100), 0.5, budget);
  // Logistic regression, 100 coefficients, 1000 rows; data from a fixed stream.
  kr::platform::ChaCha12Rng rng = kr::platform::ChaCha12Rng::seed_from_u64(7);
  std::vector<std::vector<double>> x(1000, std::vector<double>(99));
  std::vector<std::uint8_t> y(1000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    double eta = 0.0;
    for (double& v : x[i]) {
      v = kr::platform::standard_normal(rng);
      eta += 0.1 * v;
    }
    y[i] = rng.uniform01() < 1.0 / (1.0 + std::exp(-eta)) ? 1 : 0;
  }
  if (only.empty() || only == "logistic_100") run("logistic_100", *kr::models::regression::LogisticRegressionModel::create(x, y, true), 0.03, budget);
  return 0;
}
