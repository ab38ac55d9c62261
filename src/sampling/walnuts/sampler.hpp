#pragma once
// One WALNUTS chain on a posterior and the multi-chain run. A chain: options check, start
// point ("random", "mle" with its optional jitter, or the pathfinder start), initial
// step-size search, windowed warm-up of step size and metric with the micro-step count
// tuned from the mean tree depth, then the kept draws. Chain i of a run uses seed + i, so
// its record does not depend on the thread count.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "sampling/chain/chain.hpp"
#include "sampling/nuts/nuts.hpp"
#include "sampling/posterior/posterior.hpp"
#include "sampling/walnuts/config.hpp"

namespace kr::sampling::walnuts {

// The micro-step count of the running mean tree depth: floor(depth_sum / max(depth_count,
// 1) / target_tree_depth), at least 1 (NaN: 1), never above `ceiling`.
std::uint64_t micro_step_count(double depth_sum, double depth_count, double target_tree_depth,
                               std::uint64_t ceiling) noexcept;

// One chain on the posterior (its priors included); the posterior must outlive the call.
// `pathfinder` is the run's pathfinder start (null: computed here when the strategy asks);
// `fit_point` the run's fitted start point of the mle strategy (null: fitted here).
Result<kr::sampling::chain::Chain> sample_walnuts(const kr::sampling::posterior::Posterior& posterior,
                                                  std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
                                                  const AdaptiveWalnutsConfig& config,
                                                  const kr::sampling::nuts::PathfinderOutcome* pathfinder = nullptr,
                                                  const std::vector<double>* fit_point = nullptr);

// n_chains chains, each on its own view from `make_view` under the given priors (none:
// flat); one pathfinder start or start fit per run; the landed memory check before any chain runs.
Result<kr::sampling::chain::SamplerResult> sample_walnuts_multichain(
    const std::function<std::unique_ptr<kr::core::ModelView>()>& make_view, std::uint64_t n_chains,
    std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed, const AdaptiveWalnutsConfig& config,
    const std::vector<kr::sampling::posterior::Prior>* priors = nullptr);

}  // namespace kr::sampling::walnuts
