// Times one MAMS transition of 16 leapfrog steps and, beside it, the 16 posterior
// gradients it needs; built and run by bench/mams_kernel.py. Prints one JSON object per
// target: seconds per transition and per gradient.
//
// usage: mams_kernel_bench SECONDS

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
#include "sampling/mams/kernels.hpp"
#include "sampling/mams/transition.hpp"
#include "sampling/posterior/posterior.hpp"

namespace {

template <class F>
double per_call(F&& f, double budget) {
  using clock = std::chrono::steady_clock;
  f();
  std::size_t n = 0;
  const auto start = clock::now();
  double elapsed = 0.0;
  do {
    for (int k = 0; k < 10; ++k) f();
    n += 10;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < budget);
  return elapsed / static_cast<double>(n);
}

template <class M>
void run(const char* name, const M& model, double budget) {
  const auto view = kr::core::make_model_view(model);
  const kr::sampling::posterior::Posterior post(*view);
  const std::size_t d = view->dim();
  kr::platform::ChaCha12Rng rng = kr::platform::ChaCha12Rng::seed_from_u64(1);
  kr::sampling::hmc::HmcState state;
  state.q.resize(d);
  for (double& v : state.q) v = 0.1 * kr::platform::standard_normal(rng);
  auto r = post.logpdf_grad_unconstrained(state.q);
  state.potential = -r->first;
  for (double g : r->second) state.grad_potential.push_back(-g);
  state.p = kr::sampling::mams::sample_unit_vector(d, rng);
  const std::vector<double> scale(d, 1.0);
  const double l = std::sqrt(static_cast<double>(d));
  const double eps = l / 16.0;
  kr::sampling::mams::MamsScratch scratch;
  double sink = 0.0;
  const double t_transition = per_call(
      [&] {
        const auto s = kr::sampling::mams::mams_transition_in_place(state, 16, post, scale, eps, l, rng, scratch);
        sink += s.energy_error;
      },
      budget);
  const double t_gradient = per_call(
      [&] {
        auto g = post.logpdf_grad_unconstrained(state.q);
        sink += g->first;
      },
      budget);
  std::printf("{\"target\": \"%s\", \"dim\": %zu, \"transition\": %.9g, \"gradient\": %.9g, \"sink\": %d}\n", name, d,
              t_transition, t_gradient, sink == 0.123 ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
  run("std_normal_100", *kr::models::benchmark::StdNormalModel::make(100), budget);
  run("std_normal_1000", *kr::models::benchmark::StdNormalModel::make(1000), budget);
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
  run("logistic_100", *kr::models::regression::LogisticRegressionModel::create(x, y, true), budget);
  return 0;
}
