#pragma once
// One No-U-Turn chain on a posterior: start point (random tries, a maximum-likelihood
// fit with optional jitter, or the pathfinder start), initial step size, windowed
// warm-up of step size and metric, then the kept draws with their transition statistics.
// A chain draws every random number from its own generator seeded with `seed`, so the
// same arguments give the same record on any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "core/try.hpp"
#include "sampling/adapt/windowed.hpp"
#include "sampling/chain/chain.hpp"
#include "sampling/pathfinder/pathfinder.hpp"
#include "sampling/posterior/free_subspace.hpp"
#include "sampling/posterior/posterior.hpp"

namespace kr::sampling::nuts {

enum class InitStrategy : std::uint8_t { Random = 0, Mle = 1, Pathfinder = 2 };

// Diagonal, Dense, or Auto (dense up to 32 parameters).
using MetricType = kr::sampling::adapt::MetricKind;

// The largest tree depth a chain accepts: a trajectory that never turns (a zero step size,
// a model of dimension 0) takes 2^max_treedepth - 1 steps per transition.
inline constexpr std::uint64_t kMaxTreeDepthLimit = 32;

struct NutsConfig {
  std::uint64_t max_treedepth = 10;
  double target_accept = 0.8;
  InitStrategy init_strategy = InitStrategy::Random;
  MetricType metric = MetricType::Diagonal;
  double init_jitter = 0.0;
  std::optional<double> init_jitter_rel;
  std::optional<double> init_overdispersed_rel;
  double stepsize_jitter = 0.0;
};

// The settings a chain cannot run with, in a fixed order: the depth limit (0 would never
// move, beyond kMaxTreeDepthLimit a transition may never end), target_accept outside
// (0, 1), init_jitter not finite or negative, a relative jitter present but not finite
// and > 0. The mutual exclusion of the jitters is the chain's own check (mle start only).
Result<void> check_config(const NutsConfig& config);

// The pathfinder start of a run, computed once and handed to every chain.
using PathfinderOutcome = Result<kr::sampling::pathfinder::PathfinderStart>;

// The pathfinder start on the free parameters of the model seen by `full` under the given
// priors (none: flat).
PathfinderOutcome free_pathfinder(std::unique_ptr<kr::core::ModelView> full,
                                  const std::vector<kr::sampling::posterior::Prior>* priors,
                                  kr::sampling::adapt::MetricKind metric);

// The pathfinder start of the model under the given priors (none: flat), when the
// strategy asks for one.
template <kr::LogDensityModel M>
std::optional<PathfinderOutcome> run_pathfinder(const M& model, const NutsConfig& config,
                                                const std::vector<kr::sampling::posterior::Prior>* priors) {
  if (config.init_strategy != InitStrategy::Pathfinder) return std::nullopt;
  return free_pathfinder(kr::core::make_model_view(model), priors, config.metric);
}

// One chain on the posterior (its priors included). The posterior must outlive the call.
// With the pathfinder strategy, `pathfinder` is the run's start (null: the chain fits); with
// the mle strategy, `fit_point` is the run's fitted start point (null: the chain fits).
Result<kr::sampling::chain::Chain> sample_nuts(const kr::sampling::posterior::Posterior& posterior,
                                                std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
                                                const NutsConfig& config, const PathfinderOutcome* pathfinder = nullptr,
                                                const std::vector<double>* fit_point = nullptr);

// One chain on the model under flat priors.
Result<kr::sampling::chain::Chain> sample_nuts(const kr::core::ModelView& model, std::uint64_t n_warmup,
                                                std::uint64_t n_samples, std::uint64_t seed,
                                                const NutsConfig& config);

// Bytes a run holds at its peak per kept draw of one chain (records, result objects,
// diagnostics) for n_params parameters and a pool of n_threads threads.
std::uint64_t peak_bytes_per_draw(std::uint64_t n_params, std::uint64_t n_threads);

// Bytes one running chain holds besides its records (saturating): `vectors` vectors of
// n_params doubles, `vectors_per_level` more per tree depth level below max_treedepth, and
// a dense metric's matrices.
std::uint64_t working_bytes_per_chain(std::uint64_t n_params, std::uint64_t vectors, std::uint64_t vectors_per_level,
                                      std::uint64_t max_treedepth, MetricType metric);

// Bytes one running NUTS chain holds besides its records at the depth limit: the tree's
// states at every level, the chain's state, metric and adaptation (saturating).
std::uint64_t nuts_working_bytes_per_chain(std::uint64_t n_params, std::uint64_t max_treedepth, MetricType metric);

// The multi-chain shell: refuses a run whose peak exceeds the available memory (the
// records, the result's objects, and `working_bytes_per_chain` for each chain the pool runs
// at once), saying so when one chain alone is too much, else naming n_chains when one draw
// per chain is already too much, else n_samples; chain i runs `run_chain(seed + i)`
// (wrapping at 2^64) as one task of the worker pool; chains in chain order, or the first
// failing chain's error.
Result<kr::sampling::chain::SamplerResult> run_chains(
    std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
    std::vector<std::string> param_names, std::uint64_t working_bytes_per_chain,
    const std::function<Result<kr::sampling::chain::Chain>(std::uint64_t chain_seed)>& run_chain);

// n_chains NUTS chains on the model under the given priors (none: flat), on its free
// parameters (free_subspace.hpp). Each chain builds its own view of the model, so the model
// is only read; a pathfinder or mle start is fitted once per run.
template <kr::LogDensityModel M>
Result<kr::sampling::chain::SamplerResult> sample_nuts_multichain(
    const M& model, std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
    const NutsConfig& config, const std::vector<kr::sampling::posterior::Prior>* priors = nullptr) {
  const std::optional<PathfinderOutcome> pathfinder = run_pathfinder(model, config, priors);
  std::optional<std::vector<double>> fit_point;
  if (config.init_strategy == InitStrategy::Mle) {
    fit_point = kr::sampling::posterior::free_mle_start_point(kr::core::make_model_view(model), priors);
  }
  const std::uint64_t working = nuts_working_bytes_per_chain(model.dim(), config.max_treedepth, config.metric);
  return run_chains(n_chains, n_warmup, n_samples, seed, model.parameter_names(), working,
                    [&](std::uint64_t chain_seed) -> Result<kr::sampling::chain::Chain> {
                      return kr::sampling::posterior::run_free_chain(
                          kr::core::make_model_view(model), priors,
                          [&](const kr::sampling::posterior::Posterior& posterior) {
                            return sample_nuts(posterior, n_warmup, n_samples, chain_seed, config,
                                               pathfinder ? &*pathfinder : nullptr,
                                               fit_point ? &*fit_point : nullptr);
                          });
                    });
}

}  // namespace kr::sampling::nuts
