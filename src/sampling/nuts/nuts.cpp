#include "sampling/nuts/nuts.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>

#include "core/saturating.hpp"
#include "core/try.hpp"
#include "sampling/adapt/step_size.hpp"
#include "sampling/hmc/integrator.hpp"
#include "sampling/posterior/chain_start.hpp"
#include "sampling/tree_hmc/tree_hmc.hpp"
#include "platform/cancel.hpp"
#include "platform/chacha_rng.hpp"
#include "platform/memory.hpp"
#include "platform/pool.hpp"
#include "platform/variates.hpp"

namespace kr::sampling::nuts {

using kr::sampling::chain::Chain;
using kr::sampling::chain::SamplerResult;
using kr::sampling::hmc::HmcState;
using kr::sampling::hmc::LeapfrogIntegrator;
using kr::sampling::hmc::Metric;
using kr::sampling::posterior::mapped_start;
using kr::sampling::posterior::Posterior;
using kr::sampling::posterior::PosteriorNll;
using kr::platform::ChaCha12Rng;

namespace {

double uniform(ChaCha12Rng& rng) noexcept { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; }

// The screened random start; should no draw be finite, the model's initial values, and when
// those fail too the chain cannot start.
Result<std::vector<double>> screened_random_start(const Posterior& posterior, const PosteriorNll& model,
                                                  ChaCha12Rng& rng) {
  auto z = kr::sampling::posterior::screened_random_draw(posterior, rng);
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  if (z) return std::move(*z);
  const std::vector<double> theta_init = model.parameter_init();
  if (std::isfinite(kr::sampling::posterior::start_potential(model, theta_init))) {
    return mapped_start(posterior, theta_init);
  }
  return fail(kr::sampling::posterior::unusable_start_error());
}

Result<std::vector<double>> jittered(const NutsConfig& config, std::span<const double> theta0, std::vector<double> z0,
                                     const Posterior& posterior, ChaCha12Rng& rng) {
  const int set = (config.init_jitter_rel ? 1 : 0) + (config.init_overdispersed_rel ? 1 : 0) +
                  (config.init_jitter > 0.0 ? 1 : 0);
  if (set >= 2) {
    return fail(Error::validation("init_jitter, init_jitter_rel, init_overdispersed_rel are mutually exclusive"));
  }
  const kr::sampling::posterior::StartJitter jitter{config.init_jitter, config.init_jitter_rel,
                                                    config.init_overdispersed_rel};
  return kr::sampling::posterior::jitter_start(jitter, theta0, std::move(z0), posterior, rng);
}

Result<std::vector<double>> mle_start(const Posterior& posterior, const NutsConfig& config, ChaCha12Rng& rng,
                                      const std::vector<double>* fit_point) {
  const std::vector<double> theta0 =
      fit_point != nullptr ? *fit_point : kr::sampling::posterior::mle_start_point(posterior);
  auto z0 = mapped_start(posterior, theta0);
  KR_TRY(z0);
  return jittered(config, theta0, std::move(*z0), posterior, rng);
}

}  // namespace

Result<void> check_config(const NutsConfig& config) {
  if (config.max_treedepth == 0) return fail(Error::validation("max_treedepth must be >= 1"));
  if (config.max_treedepth > kMaxTreeDepthLimit) {
    return fail(Error::validation("max_treedepth must be <= " + std::to_string(kMaxTreeDepthLimit)));
  }
  const double t = config.target_accept;
  if (!(std::isfinite(t) && t > 0.0 && t < 1.0)) {
    return fail(Error::validation("target_accept must be finite and in (0,1)"));
  }
  if (!(std::isfinite(config.init_jitter) && config.init_jitter >= 0.0)) {
    return fail(Error::validation("init_jitter must be finite and >= 0"));
  }
  if (config.init_jitter_rel && !(std::isfinite(*config.init_jitter_rel) && *config.init_jitter_rel > 0.0)) {
    return fail(Error::validation("init_jitter_rel must be finite and > 0"));
  }
  if (config.init_overdispersed_rel &&
      !(std::isfinite(*config.init_overdispersed_rel) && *config.init_overdispersed_rel > 0.0)) {
    return fail(Error::validation("init_overdispersed_rel must be finite and > 0"));
  }
  return {};
}

Result<Chain> sample_nuts(const Posterior& posterior, std::uint64_t n_warmup, std::uint64_t n_samples,
                          std::uint64_t seed, const NutsConfig& config, const PathfinderOutcome* pathfinder,
                          const std::vector<double>* fit_point) {
  KR_TRY(check_config(config));
  const PosteriorNll model{posterior};
  const auto dim = static_cast<std::size_t>(model.dim());
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);

  // A pathfinder start gives the point (unjittered) and the starting metric; a failed one
  // falls back to the whole random start with the unit metric.
  Metric initial_metric = Metric::unit_diagonal(dim);
  Result<std::vector<double>> start = fail(Error::computation("no start"));
  bool fit_start = false;
  if (config.init_strategy == InitStrategy::Pathfinder) {
    PathfinderOutcome own;
    if (pathfinder == nullptr) {
      own = kr::sampling::pathfinder::pathfinder_init(posterior, config.metric);
      pathfinder = &own;
    }
    if (*pathfinder) {
      start = (*pathfinder)->z;
      initial_metric = (*pathfinder)->metric;
      fit_start = true;
    } else {
      start = screened_random_start(posterior, model, rng);
    }
  } else if (config.init_strategy == InitStrategy::Mle) {
    start = mle_start(posterior, config, rng, fit_point);
  } else {
    start = screened_random_start(posterior, model, rng);
  }
  KR_TRY(start);
  std::vector<double> z0 = std::move(*start);

  const double eps0 = kr::sampling::adapt::find_reasonable_step_size(posterior, z0, initial_metric, rng);
  kr::sampling::adapt::WindowedAdaptation adaptation(dim, n_warmup, config.metric, config.target_accept, eps0);
  adaptation.metric = initial_metric;
  // A chain on the fit's metric warms up with shallow trees and window estimates drawn
  // toward that metric (pathfinder.hpp says why); every other chain as the windows have it.
  std::uint64_t warmup_depth = config.max_treedepth;
  if (fit_start) {
    warmup_depth = std::min(warmup_depth, kr::sampling::pathfinder::kWarmupTreeDepth);
    adaptation.anchor_to(initial_metric, kr::sampling::pathfinder::kWarmupAnchorWeight);
  }

  LeapfrogIntegrator integrator(initial_metric, posterior, eps0);
  auto init = integrator.init_state(std::move(z0));
  if (!init) return fail(Error::validation("NUTS init_state failed: " + init.error().display()));
  HmcState state = std::move(*init);
  // A potential that is not finite would end the first transition with an error about its
  // Hamiltonian, and a gradient that is not finite would freeze the chain at its start: both
  // are refused here in the words every sampler uses for its start.
  if (!std::isfinite(state.potential) || !kr::sampling::posterior::all_finite(state.grad_potential)) {
    return fail(kr::sampling::posterior::unusable_start_error());
  }
  kr::sampling::tree_hmc::TreeWorkspace workspace(dim);

  Chain chain;
  for (std::uint64_t i = 0; i < n_warmup; ++i) {
    integrator.set_step_size(adaptation.current_step_size());
    auto t = kr::sampling::tree_hmc::tree_transition(integrator, state, warmup_depth, rng, workspace);
    KR_TRY(t);
    chain.n_leapfrog_warmup_total += t->n_leapfrog;
    if (adaptation.update(i, state.q, t->accept_prob)) {
      const double eps = kr::sampling::adapt::find_reasonable_step_size(posterior, state.q, adaptation.metric, rng);
      adaptation.restart_step_size(eps);
      integrator.set_metric(adaptation.metric);
    }
  }

  const double step_size = adaptation.calibrated_final_step_size();
  const double jitter = std::fmin(std::fmax(config.stepsize_jitter, 0.0), 1.0);
  const Metric& final_metric = adaptation.metric;
  integrator.set_metric(final_metric);
  integrator.set_step_size(step_size);

  chain.draws_unconstrained.reserve(n_samples);
  chain.draws_constrained.reserve(n_samples);
  chain.diverging.reserve(n_samples);
  chain.tree_depth.reserve(n_samples);
  chain.accept_prob.reserve(n_samples);
  chain.energy.reserve(n_samples);
  chain.n_leapfrog.reserve(n_samples);
  for (std::uint64_t k = 0; k < n_samples; ++k) {
    if (jitter > 0.0) integrator.set_step_size(((2.0 * uniform(rng) - 1.0) * jitter + 1.0) * step_size);
    auto t = kr::sampling::tree_hmc::tree_transition(integrator, state, config.max_treedepth, rng, workspace);
    KR_TRY(t);
    auto theta = posterior.to_constrained(state.q);
    if (!theta) return fail(Error::validation("NUTS to_constrained failed: " + theta.error().display()));
    chain.draws_unconstrained.push_back(state.q);
    chain.draws_constrained.push_back(std::move(*theta));
    chain.diverging.push_back(t->diverging);
    chain.tree_depth.push_back(t->tree_depth);
    chain.accept_prob.push_back(t->accept_prob);
    chain.energy.push_back(t->energy);
    chain.n_leapfrog.push_back(t->n_leapfrog);
  }

  chain.step_size = step_size;
  chain.mass_diag = final_metric.mass_diag();
  chain.metric_type = final_metric.is_dense() ? "dense" : "diagonal";
  chain.inv_mass_matrix = final_metric.inv_mass_matrix();
  chain.max_treedepth = config.max_treedepth;
  return chain;
}

PathfinderOutcome free_pathfinder(std::unique_ptr<kr::core::ModelView> full,
                                  const std::vector<kr::sampling::posterior::Prior>* priors,
                                  kr::sampling::adapt::MetricKind metric) {
  auto free = kr::sampling::posterior::FreePosterior::make(std::move(full), priors);
  if (!free) return PathfinderOutcome(std::unexpected(free.error()));
  return kr::sampling::pathfinder::pathfinder_init((*free)->posterior(), metric);
}

Result<Chain> sample_nuts(const kr::core::ModelView& model, std::uint64_t n_warmup, std::uint64_t n_samples,
                          std::uint64_t seed, const NutsConfig& config) {
  const Posterior posterior(model);
  return sample_nuts(posterior, n_warmup, n_samples, seed, config, nullptr);
}

std::uint64_t peak_bytes_per_draw(std::uint64_t n_params, std::uint64_t n_threads) {
  // Measured peak of a run, per kept draw: the chain's records (the position on both scales,
  // each a vector of its own, and five statistics), the result's Python objects (a float
  // and its list slot per value, six statistics) and the diagnostics' working copies (the
  // draws laid out parameter by parameter, and a few copies per parameter, one parameter
  // per pool thread at a time).
  const std::uint64_t d = n_params;
  const std::uint64_t chain_records = 2 * (8 * d + 48) + 40;
  const std::uint64_t python_objects = 40 * d + 256;
  const std::uint64_t diagnostics = 8 * d + 80 * std::min(d, std::max<std::uint64_t>(n_threads, 1));
  return chain_records + python_objects + diagnostics;
}

namespace {

// Measured peak of a run, per chain besides its kept draws (about 900 + 80 d bytes): the
// chain's record and adaptation state, and its share of the result's Python objects (a list
// per parameter and per statistic). Without it a run of millions of one-draw chains passed
// the bound and met the allocator, on a worker thread, seconds later.
std::uint64_t peak_bytes_per_chain(std::uint64_t n_params) { return 1024 + 128 * n_params; }

// Measured peak of a run whatever its chains and draws: the result's Python objects of each
// parameter (its name under the draws and under each diagnostic, their table slots and the
// diagnostics' floats), about 600 bytes a parameter.
std::uint64_t peak_bytes_per_run(std::uint64_t n_params) { return 4096 + 640 * n_params; }

using kr::core::saturating_add;
using kr::core::saturating_mul;

}  // namespace

std::uint64_t working_bytes_per_chain(std::uint64_t n_params, std::uint64_t vectors, std::uint64_t vectors_per_level,
                                      std::uint64_t max_treedepth, MetricType metric) {
  const std::uint64_t levels = max_treedepth == 0 ? 0 : max_treedepth - 1;
  const std::uint64_t per_param = saturating_add(vectors, saturating_mul(vectors_per_level, levels));
  const std::uint64_t states = saturating_mul(saturating_mul(n_params, per_param), 8);
  // A dense metric, its factor and the adaptation's estimate of it: measured 7.4 d^2 bytes
  // at its peak (d = 1000 to 2000), taken as two matrices. Auto is dense up to 32 parameters.
  const bool dense = metric == MetricType::Dense || (metric == MetricType::Auto && n_params <= 32);
  return saturating_add(states, dense ? saturating_mul(saturating_mul(n_params, n_params), 16) : 0);
}

std::uint64_t nuts_working_bytes_per_chain(std::uint64_t n_params, std::uint64_t max_treedepth, MetricType metric) {
  // The tree's states (tree_hmc.hpp): the trajectory and the subtree being built (9 vectors
  // each), the seam copies (5), the moving state (3) and the momentum scales (2), then one
  // spare subtree of 9 vectors per depth level below the limit; besides them the chain's
  // state, metric, adaptation windows and the posterior's buffers, about 22 vectors.
  // Measured: 404 bytes a parameter at depth 1, 72 more per level (d = 3e5 and 1e6).
  return working_bytes_per_chain(n_params, 50, 9, max_treedepth, metric);
}

Result<SamplerResult> run_chains(std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples,
                                 std::uint64_t seed, std::vector<std::string> param_names,
                                 std::uint64_t working_bytes_per_chain,
                                 const std::function<Result<Chain>(std::uint64_t chain_seed)>& run_chain) {
  // Refuse a run whose records cannot fit in the memory the system has free, before any
  // chain allocates them. Besides the records, each chain the pool runs at once holds its
  // sampler's working states; the allocator keeps their pages for the result's objects.
  const std::uint64_t d = param_names.size();
  const std::uint64_t threads = std::max<std::uint64_t>(kr::platform::current_num_threads(), 1);
  const std::uint64_t per_draw = peak_bytes_per_draw(d, threads);
  const std::uint64_t per_chain = peak_bytes_per_chain(d);
  const std::uint64_t per_run = peak_bytes_per_run(d);
  const std::uint64_t available = kr::platform::available_memory_bytes();
  const std::uint64_t one_chain = saturating_add(saturating_add(per_run, per_chain + per_draw), working_bytes_per_chain);
  if (one_chain > available) {
    return fail(Error::validation("one chain of " + std::to_string(d) + " parameters needs about " +
                                  std::to_string(one_chain) + " bytes at its peak, more than the " +
                                  std::to_string(available) + " available on this machine"));
  }
  // need(c, s) = per_run + c (per_chain + s per_draw) + min(c, threads) working.
  const std::uint64_t room = available - per_run;
  const std::uint64_t unit = per_chain + per_draw;
  std::uint64_t max_chains = room / saturating_add(unit, working_bytes_per_chain);
  if (max_chains >= threads) max_chains = (room - saturating_mul(threads, working_bytes_per_chain)) / unit;
  if (n_chains > max_chains) {
    return fail(Error::validation("n_chains must be at most " + std::to_string(max_chains) +
                                  " on this machine (one draw each), got " + std::to_string(n_chains)));
  }
  const std::uint64_t for_draws =
      room - n_chains * per_chain - std::min(n_chains, threads) * working_bytes_per_chain;
  const std::uint64_t per_chain_limit = for_draws / per_draw / (n_chains == 0 ? 1 : n_chains);
  if (n_samples > per_chain_limit) {
    return fail(Error::validation("n_samples must be at most " + std::to_string(per_chain_limit) + " for " +
                                  std::to_string(n_chains) + " chains on this machine, got " +
                                  std::to_string(n_samples)));
  }
  auto chains = kr::platform::parallel_map(static_cast<std::size_t>(n_chains), [&](std::size_t i) {
    return run_chain(seed + static_cast<std::uint64_t>(i));
  });
  KR_TRY(chains);
  SamplerResult result;
  result.chains = std::move(*chains);
  result.param_names = std::move(param_names);
  result.n_warmup = n_warmup;
  result.n_samples = n_samples;
  return result;
}

}  // namespace kr::sampling::nuts
