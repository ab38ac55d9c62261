#pragma once
// One chain of the Metropolis-adjusted microcanonical sampler on a posterior, and the
// multi-chain run. A chain: start point (random tries, a maximum-likelihood fit or the
// pathfinder start), a unit velocity, the initial step-size search, four warm-up phases
// (initial step size, diagonal preconditioner from the positions visited, final step size,
// settling), then the kept draws. An initial phase of at least 20 transitions gives a first
// preconditioner estimate from its second half; the metric phase runs under it and gives
// the final one. Chain i of a run uses seed + i, so the record does not depend on the
// thread count.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "core/try.hpp"
#include "platform/perf_hints.hpp"
#include "sampling/chain/chain.hpp"
#include "sampling/nuts/nuts.hpp"
#include "sampling/posterior/posterior.hpp"

namespace kr::sampling::mams {

using InitStrategy = kr::sampling::nuts::InitStrategy;

// The options of one chain, named after the keywords of the Python function. `metric` is
// always 0 (diagonal) and never read.
struct MamsConfig {
  std::uint64_t n_warmup = 3500;
  std::uint64_t n_samples = 1000;
  double target_accept = 0.985;
  double init_step_size = 0.0;   // used when > 0, else searched
  double init_l = 0.0;           // trajectory length when > 0, else sqrt(dim)
  std::uint64_t max_leapfrog = 1024;
  double eps_jitter = 0.0;       // relative step-size jitter after the adaptation
  InitStrategy init_strategy = InitStrategy::Random;
  std::uint8_t metric = 0;
  bool diagonal_precond = true;
};

// The four warm-up phase lengths.
struct MamsWarmupSchedule {
  std::uint64_t n_initial = 0;
  std::uint64_t n_metric = 0;
  std::uint64_t n_final = 0;
  std::uint64_t n_settle = 0;

  // Fractions 0.15 / 0.4 of n_warmup, or 0.1 / 0.15 after a successful pathfinder start;
  // products truncated, the settling phase takes the rest.
  static MamsWarmupSchedule make(std::uint64_t n_warmup, bool pathfinder_start) noexcept;
};

// Dual averaging of the log step size (gamma 0.05, t0 10, kappa 0.75).
struct MamsDualAveraging {
  double target = 0.0;
  double mu = 0.0;
  double h_bar = 0.0;
  double log_eps = 0.0;
  double log_eps_bar = 0.0;
  std::uint64_t t = 0;

  MamsDualAveraging(double target_accept, double eps) : target(target_accept) { restart(eps); }
  void restart(double eps) noexcept;
  // Feeds one acceptance statistic; the next step size exp(log_eps).
  double update(double accept_stat) noexcept;
};

// The preconditioner estimate from the sample variances of `count` positions:
// max(w var_i + (1 - w) 0.001, 1e-10) with w = count / (count + 5).
std::vector<double> mams_inv_mass(const std::vector<double>& variance, std::uint64_t count);

// min(1, exp(-e)) for a finite energy error, 0 otherwise.
double mams_accept_stat(double energy_error) noexcept;

// The variance of the energy error at which the mean acceptance statistic equals
// target_accept, for errors drawn from N(s^2 / 2, s^2) (the law of a small error on a
// Gaussian target): 2 Phi(-s / 2) = target, so s = 2 sqrt(2) erfc^-1(target). NaN outside
// (0, 1). About 1.4e-3 at the default 0.985.
double mams_energy_error_target(double target_accept) noexcept;

// The most leapfrog steps of one transition the options may allow (as WALNUTS allows micro
// steps in one macro step): beyond it a transition may run for hours.
inline constexpr std::uint64_t kMaxLeapfrogLimit = std::uint64_t{1} << 32;

// The options `sample_mams` refuses, in this order: max_leapfrog above 2^32, init_step_size
// or init_l not finite (a value that is not positive still means "search" or "sqrt(dim)"),
// eps_jitter not finite or outside [0, 1] (a jitter above 1 would make step sizes
// negative). A chain itself runs with any of them (an infinite step diverges, a jitter is
// taken by its size, a long transition stops on a cancel request); max_leapfrog 0 is the
// chain's own check (refused only when a transition will run).
Result<void> check_config(const MamsConfig& config);

// The smallest trajectory length a chain whose step size is searched runs with.
inline constexpr double kMinTrajectoryLength = 2e-4;

// The start of a chain: the unconstrained point, its inverse-mass diagonal and whether it
// came from a successful pathfinder start.
struct MamsStart {
  std::vector<double> z;
  std::vector<double> inv_mass;
  bool pathfinder_start = false;
};

// The start point by the chain's strategy. `pathfinder` is the run's pathfinder start
// (null: computed here when the strategy asks for it); a failed one falls back to the
// random start. `fit_point` is the run's maximum-likelihood start point (null: fitted here
// when the strategy or the far-start rule needs it), asked for after the random draw. Errors: the map of the fallback or
// fitted point.
Result<MamsStart> mams_start_point(const kr::sampling::posterior::Posterior& posterior, const MamsConfig& config,
                                   kr::platform::ChaCha12Rng& rng,
                                   const kr::sampling::nuts::PathfinderOutcome* pathfinder = nullptr,
                                   const kr::sampling::posterior::SharedFitPoint* fit_point = nullptr);

// One chain on the posterior (priors included). Validation errors before any transition:
// max_leapfrog 0 when a transition will run; a trajectory length below 2e-4 when a
// step-size search will run.
Result<kr::sampling::chain::Chain> sample_mams(const kr::sampling::posterior::Posterior& posterior,
                                                const MamsConfig& config, std::uint64_t seed,
                                                const kr::sampling::nuts::PathfinderOutcome* pathfinder = nullptr,
                                                const kr::sampling::posterior::SharedFitPoint* fit_point = nullptr);

// Holds the chain-count hint at n_chains for its lifetime, 0 after (also on an exception).
class MamsChainHint {
 public:
  explicit MamsChainHint(std::uint64_t n_chains) noexcept {
    kr::platform::perf_hints::mams_chain_hint.store(n_chains, std::memory_order_relaxed);
  }
  ~MamsChainHint() { kr::platform::perf_hints::mams_chain_hint.store(0, std::memory_order_relaxed); }
  MamsChainHint(const MamsChainHint&) = delete;
  MamsChainHint& operator=(const MamsChainHint&) = delete;
};

// n_chains chains on the model under the given priors (none: flat), on its free parameters
// (free_subspace.hpp), chain i seeded with seed + i; one pathfinder fit, or one start fit
// (the mle start and the far-start rule of the random one), per run.
template <kr::LogDensityModel M>
Result<kr::sampling::chain::SamplerResult> sample_mams_multichain(
    const M& model, std::uint64_t n_chains, std::uint64_t seed, const MamsConfig& config,
    const std::vector<kr::sampling::posterior::Prior>* priors = nullptr) {
  const MamsChainHint hint(n_chains);
  std::optional<kr::sampling::nuts::PathfinderOutcome> pathfinder;
  if (config.init_strategy == InitStrategy::Pathfinder) {
    pathfinder = kr::sampling::nuts::free_pathfinder(kr::core::make_model_view(model), priors,
                                                     kr::sampling::adapt::MetricKind::Diagonal);
  }
  const kr::sampling::posterior::SharedFitPoint fit_point([&] {
    return kr::sampling::posterior::free_mle_start_point(kr::core::make_model_view(model), priors);
  });
  // A running chain's working vectors (its state, proposal, metric and adaptation):
  // measured 254 bytes a parameter (d = 3e5).
  const std::uint64_t working = kr::sampling::nuts::working_bytes_per_chain(
      model.dim(), 36, 0, 0, kr::sampling::adapt::MetricKind::Diagonal);
  return kr::sampling::nuts::run_chains(
      n_chains, config.n_warmup, config.n_samples, seed, model.parameter_names(), working,
      [&](std::uint64_t chain_seed) -> Result<kr::sampling::chain::Chain> {
        return kr::sampling::posterior::run_free_chain(
            kr::core::make_model_view(model), priors, [&](const kr::sampling::posterior::Posterior& posterior) {
              return sample_mams(posterior, config, chain_seed, pathfinder ? &*pathfinder : nullptr,
                                 &fit_point);
            });
      });
}

}  // namespace kr::sampling::mams
