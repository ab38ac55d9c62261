#pragma once
// The option records of the WALNUTS sampler: the options of one transition, of one chain
// and of the sampling phase after warm-up, their checks (first failure only, fixed texts),
// and the metric a chain starts its warm-up with.

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "sampling/adapt/windowed.hpp"
#include "sampling/hmc/metric.hpp"
#include "sampling/nuts/nuts.hpp"

namespace kr::sampling::walnuts {

using MetricType = kr::sampling::adapt::MetricKind;
using InitStrategy = kr::sampling::nuts::InitStrategy;

// The most doublings of one transition (as `sample` allows) and the most micro steps of
// one macro step: beyond them a transition may run for hours with the interpreter released.
inline constexpr std::uint64_t kMaxTreeDepthLimit = 32;
inline constexpr std::uint64_t kMaxMicroStepsLimit = std::uint64_t{1} << 32;

// The options of one transition. Level k of a macro step integrates min_micro_steps * 2^k
// micro steps of step_size / 2^k, for k = 0 .. max_step_halvings.
struct WalnutsConfig {
  std::uint64_t max_treedepth = 10;
  std::uint64_t max_step_halvings = 4;
  std::uint64_t min_micro_steps = 1;
  double max_energy_error = 2.0;
  // Warm-up only: a level whose energy falls by more than max_energy_error passes too, and
  // its acceptance term is 1, so that a chain started far out in the tails walks down to
  // the typical set (an energy drop is no divergence). The kept draws run without it: a
  // level must then hold its energy error within the bound both ways, which makes the
  // choice of the level reversible.
  bool descend = false;

  // max_treedepth >= 1, min_micro_steps >= 1, max_energy_error finite and > 0, then the
  // work bounds: max_treedepth <= 32 and min_micro_steps * 2^max_step_halvings <= 2^32.
  Result<void> validate() const;
};

// True when b * 2^a is at most 2^32 (no shift is made that could overflow).
bool micro_steps_within_limit(std::uint64_t b, std::uint64_t a) noexcept;

// The options of one chain besides its draw counts and seed.
struct AdaptiveWalnutsConfig {
  WalnutsConfig base;
  double target_accept = 0.8;
  double target_tree_depth = 4.0;
  InitStrategy init_strategy = InitStrategy::Random;
  MetricType metric = MetricType::Diagonal;
  double init_jitter = 0.0;
  std::optional<double> init_jitter_rel;
  std::optional<double> init_overdispersed_rel;
  double stepsize_jitter = 0.0;

  // base's checks, target_accept in (0, 1), target_tree_depth finite and > 0,
  // stepsize_jitter in [0, 1], at most one start jitter switched on; then the bound on the
  // micro-step floor the warm-up can reach: max(B, floor(max_treedepth / target_tree_depth))
  // * 2^max_step_halvings <= 2^32.
  Result<void> validate() const;
};

// What the kept draws run with after warm-up.
struct RuntimeWalnutsTuning {
  kr::sampling::hmc::Metric metric;
  double step_size = 0.0;
  std::uint64_t min_micro_steps = 1;

  Result<void> validate(std::uint64_t dim) const;
};

// A unit diagonal, or the dense identity for Dense (and for Auto up to 32 parameters).
kr::sampling::hmc::Metric initial_metric(MetricType kind, std::uint64_t dim);
kr::sampling::hmc::Metric dense_identity_metric(std::uint64_t dim);

// The largest micro-step floor the warm-up can set: max(B, floor(max_treedepth / T)),
// saturating at 2^64 - 1.
std::uint64_t micro_step_floor_bound(const AdaptiveWalnutsConfig& config) noexcept;

}  // namespace kr::sampling::walnuts
