// Times one MAMS transition of 16 leapfrog steps and, beside it, the posterior gradient it
// evaluates at every step (at the very points the transitions visited); built and run by
// bench/mams_kernel.py. Prints one JSON object per target: seconds per transition and per
// gradient, the mean number of leapfrog steps a transition ran (fewer than 16 when it
// diverged), its acceptance rate, and the time of the
// sums the velocity updates must form one after the other (each over the coordinates in
// index order, each waiting for the one before): 5 per leapfrog step (|s g|, the cosine and
// the norm of the update, for the two half steps, |s g| being shared between a step's
// second half and the next step's first) plus 3 for the refresh. No arrangement of the
// kernel's loops can go below that time without changing the order of the sums.
//
// usage: mams_kernel_bench SECONDS

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "best_of.hpp"
#include "core/model.hpp"
#include "models/benchmark/benchmark_models.hpp"
#include "models/regression/logistic.hpp"
#include "platform/chacha_rng.hpp"
#include "platform/variates.hpp"
#include "sampling/mams/kernels.hpp"
#include "sampling/mams/transition.hpp"
#include "sampling/posterior/posterior.hpp"

namespace {


// A view that passes every evaluation on and keeps the points the gradient was asked at.
class RecordingView final : public kr::core::ModelView {
 public:
  RecordingView(const kr::core::ModelView& inner, std::vector<std::vector<double>>& points)
      : inner_(inner), points_(points) {}
  std::uint64_t dim() const override { return inner_.dim(); }
  std::vector<std::string> parameter_names() const override { return inner_.parameter_names(); }
  kr::core::Bounds parameter_bounds() const override { return inner_.parameter_bounds(); }
  std::vector<double> parameter_init() const override { return inner_.parameter_init(); }
  kr::Result<double> nll(std::span<const double> x) const override { return inner_.nll(x); }
  kr::Result<std::vector<double>> grad_nll(std::span<const double> x) const override { return inner_.grad_nll(x); }
  kr::Result<kr::NllGrad> nll_grad(std::span<const double> x) const override {
    points_.emplace_back(x.begin(), x.end());
    return inner_.nll_grad(x);
  }

 private:
  const kr::core::ModelView& inner_;
  std::vector<std::vector<double>>& points_;
};

// 5 n_steps + 3 dependent index-order sums of n terms (each term reads the previous sum).
double dependent_sums(std::size_t n, int n_steps, double budget) {
  std::vector<double> a(n), b(n);
  kr::platform::ChaCha12Rng rng = kr::platform::ChaCha12Rng::seed_from_u64(3);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = kr::platform::standard_normal(rng);
    b[i] = kr::platform::standard_normal(rng);
  }
  double carry = 1.0;
  const int count = 5 * n_steps + 3;
  const double t = best_of(
      [&] {
        for (int k = 0; k < count; ++k) {
          const double f = 1.0 + carry * 1e-300;
          double sum = 0.0;
          for (std::size_t i = 0; i < n; ++i) sum += (a[i] * f) * b[i];
          carry = sum;
        }
      },
      budget, 3);
  return carry == 0.123 ? 0.0 : t;
}

// A run of kTransitions transitions from one start, timed as a whole (best of several).
// The gradient's time is that of the same posterior evaluations the run made, at the
// same points (replayed through a recording view), so that the kernel's share is the
// transition's time minus exactly the evaluations it contains.
constexpr int kTransitions = 200;

template <class M>
void run(const char* name, const M& model, double budget, double l) {
  const auto view = kr::core::make_model_view(model);
  const kr::sampling::posterior::Posterior post(*view);
  const std::size_t d = view->dim();
  kr::platform::ChaCha12Rng rng0 = kr::platform::ChaCha12Rng::seed_from_u64(1);
  kr::sampling::hmc::HmcState state0;
  state0.q.resize(d);
  for (double& v : state0.q) v = 0.1 * kr::platform::standard_normal(rng0);
  auto r = post.logpdf_grad_unconstrained(state0.q);
  state0.potential = -r->first;
  for (double g : r->second) state0.grad_potential.push_back(-g);
  state0.p = kr::sampling::mams::sample_unit_vector(d, rng0);
  const std::vector<double> scale(d, 1.0);
  const double eps = l / 16.0;
  // Settle the chain first, so that the timed run starts from a typical point.
  kr::sampling::mams::MamsScratch scratch;
  for (int k = 0; k < 100; ++k) {
    (void)kr::sampling::mams::mams_transition_in_place(state0, 16, post, scale, eps, l, rng0, scratch);
  }

  kr::sampling::hmc::HmcState state;
  kr::platform::ChaCha12Rng rng = rng0;
  std::uint64_t n_leapfrog = 0;
  std::uint64_t n_accepted = 0;
  double sink = 0.0;
  auto transitions = [&](const kr::sampling::posterior::Posterior& p) {
    state = state0;
    rng = rng0;
    n_leapfrog = 0;
    n_accepted = 0;
    for (int k = 0; k < kTransitions; ++k) {
      const auto s = kr::sampling::mams::mams_transition_in_place(state, 16, p, scale, eps, l, rng, scratch);
      sink += s.energy_error;
      n_leapfrog += s.n_leapfrog;
      n_accepted += s.accepted ? 1 : 0;
    }
  };
  const double t_transition = best_of([&] { transitions(post); }, budget, 3) / kTransitions;

  std::vector<std::vector<double>> points;
  RecordingView recording(*view, points);
  const kr::sampling::posterior::Posterior replay(recording);
  transitions(replay);
  const double t_gradients = best_of(
      [&] {
        for (const auto& x : points) sink += post.logpdf_grad_unconstrained(x)->first;
      },
      budget, 3);

  const double t_sums = dependent_sums(d, 16, budget);
  std::printf(
      "{\"target\": \"%s\", \"dim\": %zu, \"transition\": %.9g, \"gradient\": %.9g, \"steps\": %.6g, "
      "\"accept\": %.4g, \"sums\": %.9g, \"sink\": %d}\n",
      name, d, t_transition, t_gradients / static_cast<double>(points.size()),
      static_cast<double>(points.size()) / kTransitions, static_cast<double>(n_accepted) / kTransitions, t_sums,
      sink == 0.123 ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
  run("std_normal_100", *kr::models::benchmark::StdNormalModel::make(100), budget, 10.0);
  run("std_normal_1000", *kr::models::benchmark::StdNormalModel::make(1000), budget, std::sqrt(1000.0));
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
  run("logistic_100", *kr::models::regression::LogisticRegressionModel::create(x, y, true), budget, 10.0);
  return 0;
}
