// Times WALNUTS transitions (a chain of them, one thread) and, beside them, the posterior
// gradient alone; built and run by bench/walnuts_kernel.py. Prints one JSON object per
// target and halving limit: seconds per micro step inside the transitions and per gradient
// (at one fixed point, and over positions the chain drew).
//
// Every figure is the fastest of ROUNDS timed rounds of the same work: each round restarts
// the chain from the same seed and start, lets it settle for 20 untimed transitions and
// times the same number of transitions (so every round integrates the same steps), and
// times the same number of gradients. The rounds alternate which halving limit runs first,
// and the gradients are timed inside the rounds, so no figure gains from running later.
//
// usage: walnuts_kernel_bench SECONDS [TARGET] [ROUNDS] [FIRST] [COUNTS]
//   SECONDS: timed seconds per figure, shared by its rounds (default 1); TARGET: one target
//   (default both, also when empty); ROUNDS: default 5; FIRST: the index of the first round
//   (its parity sets which halving limit runs first; default 0); COUNTS: the transitions of
//   each chain as "target:halvings=count,..." (the "transitions" of an earlier run, so that
//   separate runs time the same segments; default: as many as fit in a round's share).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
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

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// One chain of transitions at one halving limit, from a fixed seed and start.
struct Segment {
  double seconds = 0.0;            // the timed transitions
  std::uint64_t transitions = 0;   // timed
  std::uint64_t steps = 0;         // micro steps inside them
  double depth = 0.0;              // summed tree depths
  std::vector<std::vector<double>> visited;  // the first positions drawn in the timed part
};

// Runs 20 untimed transitions, then `count` timed ones (or, with count 0, as many as fit in
// `budget` seconds).
Segment run_segment(const kr::sampling::posterior::Posterior& post, std::size_t d, double eps, std::uint64_t halvings,
                    std::uint64_t count, double budget) {
  kr::platform::ChaCha12Rng rng = kr::platform::ChaCha12Rng::seed_from_u64(1);
  const kr::sampling::hmc::LeapfrogIntegrator integrator(kr::sampling::hmc::Metric::unit_diagonal(d), post, eps);
  std::vector<double> q(d);
  for (double& v : q) v = 0.1 * kr::platform::standard_normal(rng);
  auto state = *integrator.init_state(q);
  const kr::sampling::walnuts::WalnutsConfig config{10, halvings, 1, 2.0};
  kr::sampling::walnuts::WalnutsWorkspace workspace;
  Segment seg;
  const auto step = [&](bool timed) {
    auto t = kr::sampling::walnuts::walnuts_transition(integrator, state, config, rng, workspace);
    if (timed) {
      if (seg.visited.size() < 256) seg.visited.push_back(t->q);
      seg.steps += t->n_leapfrog;
      seg.depth += static_cast<double>(t->tree_depth);
      ++seg.transitions;
    }
    state.q = std::move(t->q);
    state.grad_potential = std::move(t->grad_potential);
    state.potential = t->potential;
  };
  for (int i = 0; i < 20; ++i) step(false);  // settle into the typical set
  const auto start = clock_type::now();
  if (count > 0) {
    for (std::uint64_t i = 0; i < count; ++i) step(true);
  } else {
    do {
      for (int k = 0; k < 10; ++k) step(true);
    } while (seconds_since(start) < budget);
  }
  seg.seconds = seconds_since(start);
  return seg;
}

// Seconds for `count` gradients, at `points` in turn, through the entry a leapfrog step
// calls (the potential and its gradient written in place).
double time_gradients(const kr::sampling::posterior::Posterior& post, const std::vector<std::vector<double>>& points,
                      std::uint64_t count, double& sink) {
  std::vector<double> grad(points[0].size());
  const auto start = clock_type::now();
  for (std::uint64_t n = 0; n < count; ++n) sink += *post.potential_grad_into(points[n % points.size()], grad);
  return seconds_since(start);
}

struct Options {
  double budget = 1.0;
  int rounds = 5;
  int first = 0;
  std::string counts;

  // The count COUNTS gives the chain, or 0.
  std::uint64_t count_for(const char* name, std::uint64_t halvings) const {
    const std::string key = std::string(name) + ":" + std::to_string(halvings) + "=";
    std::size_t at = 0;
    while ((at = counts.find(key, at)) != std::string::npos) {
      if (at == 0 || counts[at - 1] == ',') return std::strtoull(counts.c_str() + at + key.size(), nullptr, 10);
      ++at;
    }
    return 0;
  }
};

template <class M>
void run(const char* name, const M& model, double eps, const Options& options) {
  const double budget = options.budget;
  const int rounds = options.rounds;
  const auto view = kr::core::make_model_view(model);
  const kr::sampling::posterior::Posterior post(*view);
  const std::size_t d = view->dim();
  const double share = budget / rounds;
  constexpr std::uint64_t kHalvings[2] = {0, 4};
  // Sizes: as many transitions of each chain, and as many gradients, as fit in one round's
  // share, unless given (an untimed calibration run, which also warms the caches).
  std::uint64_t count[2];
  Segment seg[2];
  for (int a = 0; a < 2; ++a) {
    count[a] = options.count_for(name, kHalvings[a]);
    seg[a] = run_segment(post, d, eps, kHalvings[a], count[a], share);
    count[a] = seg[a].transitions;
  }
  const std::vector<std::vector<double>> fixed{seg[0].visited.back()};
  const std::vector<std::vector<double>>& visited = seg[0].visited;
  double sink = 0.0;
  std::uint64_t n_grad = 100;
  while (time_gradients(post, fixed, n_grad, sink) < share / 4) n_grad *= 2;
  n_grad *= 4;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double best[2] = {kInf, kInf};
  double best_fixed = kInf;
  double best_visited = kInf;
  for (int r = options.first; r < options.first + rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      const int a = r % 2 == 0 ? i : 1 - i;
      seg[a] = run_segment(post, d, eps, kHalvings[a], count[a], share);
      best[a] = std::min(best[a], seg[a].seconds / static_cast<double>(seg[a].steps));
    }
    const bool fixed_first = r % 2 == 0;
    const double t1 = time_gradients(post, fixed_first ? fixed : visited, n_grad, sink);
    const double t2 = time_gradients(post, fixed_first ? visited : fixed, n_grad, sink);
    best_fixed = std::min(best_fixed, (fixed_first ? t1 : t2) / static_cast<double>(n_grad));
    best_visited = std::min(best_visited, (fixed_first ? t2 : t1) / static_cast<double>(n_grad));
  }
  for (int a = 0; a < 2; ++a) {
    std::printf(
        "{\"target\": \"%s\", \"dim\": %zu, \"halvings\": %llu, \"eps\": %.9g, \"micro_step\": %.9g, "
        "\"gradient\": %.9g, \"gradient_visited\": %.9g, \"steps_per_transition\": %.6g, \"mean_depth\": %.4g, "
        "\"transitions\": %llu, \"rounds\": %d, \"sink\": %d}\n",
        name, d, static_cast<unsigned long long>(kHalvings[a]), eps, best[a], best_fixed, best_visited,
        static_cast<double>(seg[a].steps) / static_cast<double>(seg[a].transitions),
        seg[a].depth / static_cast<double>(seg[a].transitions), static_cast<unsigned long long>(count[a]), rounds,
        sink == 0.123 ? 1 : 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc > 1) options.budget = std::atof(argv[1]);
  const std::string only = argc > 2 ? argv[2] : "";
  if (argc > 3) options.rounds = std::max(1, std::atoi(argv[3]));
  if (argc > 4) options.first = std::max(0, std::atoi(argv[4]));
  if (argc > 5) options.counts = argv[5];
  if (only.empty() || only == "std_normal_100") {
    run("std_normal_100", *kr::models::benchmark::StdNormalModel::make(100), 0.5, options);
  }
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
  if (only.empty() || only == "logistic_100") {
    run("logistic_100", *kr::models::regression::LogisticRegressionModel::create(x, y, true), 0.03, options);
  }
  return 0;
}
