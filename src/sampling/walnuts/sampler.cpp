/*
 * Runs WALNUTS chains from start point to finished draws. A chain picks its start, searches a
 * first step size, then lets warm-up adapt the step size, the metric and the micro-step count;
 * these are then frozen into one tuning for the kept draws. A single generator seeded per chain
 * feeds the start, the step size searches, the transitions and the jitter in turn, so adding or
 * moving a draw changes all that follows. Numerical trouble after a valid start is recorded as a
 * divergence where possible, not returned as an error. The multichain entry computes a Pathfinder
 * or fit start once and shares it among the chains.
 */
#include "sampling/walnuts/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/try.hpp"
#include "platform/cancel.hpp"
#include "platform/chacha_rng.hpp"
#include "sampling/adapt/step_size.hpp"
#include "sampling/adapt/windowed.hpp"
#include "sampling/hmc/integrator.hpp"
#include "sampling/pathfinder/pathfinder.hpp"
#include "sampling/posterior/chain_start.hpp"
#include "sampling/posterior/free_subspace.hpp"
#include "sampling/walnuts/transition.hpp"

namespace kr::sampling::walnuts {

using kr::platform::ChaCha12Rng;
using kr::sampling::chain::Chain;
using kr::sampling::chain::SamplerResult;
using kr::sampling::hmc::HmcState;
using kr::sampling::hmc::LeapfrogIntegrator;
using kr::sampling::hmc::Metric;
using kr::sampling::nuts::PathfinderOutcome;
using kr::sampling::posterior::Posterior;

namespace {

// The start point and the metric the warm-up starts from.
struct Start {
  std::vector<double> z;
  // Pathfinder's own metric when that start succeeded, otherwise the initial one passed in.
  Metric metric;
};

// Mle returns its errors to the caller, whereas a failed Pathfinder falls through to the random
// start at the end. Only the Mle and random paths draw from rng.
Result<Start> start_point(const Posterior& posterior, const AdaptiveWalnutsConfig& config, Metric initial,
                          ChaCha12Rng& rng, const PathfinderOutcome* pathfinder,
                          const std::vector<double>* fit_point) {
  if (config.init_strategy == InitStrategy::Mle) {
    // A shared fit point spares each chain its own fit; the jitter below, drawn from the chain's
    // rng, is what can set the chains apart.
    const std::vector<double> theta0 =
        fit_point != nullptr ? *fit_point : kr::sampling::posterior::mle_start_point(posterior);
    auto z = kr::sampling::posterior::mapped_start(posterior, theta0);
    KR_TRY(z);
    const kr::sampling::posterior::StartJitter jitter{config.init_jitter, config.init_jitter_rel,
                                                      config.init_overdispersed_rel};
    auto moved = kr::sampling::posterior::jitter_start(jitter, theta0, std::move(*z), posterior, rng);
    KR_TRY(moved);
    return Start{std::move(*moved), std::move(initial)};
  }
  if (config.init_strategy == InitStrategy::Pathfinder) {
    // Declared outside the inner block because the pointer may refer to it until the return below
    // has copied from it.
    PathfinderOutcome own;
    if (pathfinder == nullptr) {
      own = kr::sampling::pathfinder::pathfinder_init(posterior, config.metric);
      pathfinder = &own;
    }
    // Copied, not moved: the outcome is const here and may be shared with other chains.
    if (*pathfinder) return Start{(*pathfinder)->z, (*pathfinder)->metric};
  }
  auto z = kr::sampling::posterior::random_start(posterior, rng);
  KR_TRY(z);
  return Start{std::move(*z), std::move(initial)};
}

// A transition from `state`. The options were checked when the chain began, so the one
// error left is a start Hamiltonian that is not finite (a metric or momentum that
// overflowed on a bad target): the draw stays where it is and counts as divergent, so the
// run ends with a flagged result instead of an error after its work.
WalnutsTransitionResult stay_at(const HmcState& state) {
  // The state is copied because the chain goes on from it.
  WalnutsTransitionResult stay;
  stay.q = state.q;
  stay.grad_potential = state.grad_potential;
  stay.potential = state.potential;
  stay.diverging = true;
  return stay;
}

WalnutsTransitionResult transition_or_stay(const LeapfrogIntegrator& integrator, const HmcState& state,
                                           const WalnutsConfig& config, ChaCha12Rng& rng,
                                           WalnutsWorkspace& workspace) {
  auto t = walnuts_transition(integrator, state, config, rng, workspace);
  if (t) return std::move(*t);
  return stay_at(state);
}

}  // namespace

// Floor of mean depth over target depth, held between 1 and the ceiling. With a target of 4, a
// start sum of 4 and three transitions of depth 10, the mean is 34 / 4 = 8.5, the ratio 2.125 and
// the count 2.
std::uint64_t micro_step_count(double depth_sum, double depth_count, double target_tree_depth,
                               std::uint64_t ceiling) noexcept {
  // The lower limit of 1 keeps an empty count from dividing by zero.
  const double q = depth_sum / std::fmax(depth_count, 1.0) / target_tree_depth;
  const double r = std::floor(q);
  // Written as a negation so that a NaN ratio also gives 1.
  if (!(r >= 1.0)) return 1;
  // The literal is 2^64, the first double too large for the cast.
  const std::uint64_t count = r >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(r);
  // A ceiling of 0 is read as 1, so the result is at least 1.
  return std::min(count, std::max<std::uint64_t>(ceiling, 1));
}

Result<Chain> sample_walnuts(const Posterior& posterior, std::uint64_t n_warmup, std::uint64_t n_samples,
                             std::uint64_t seed, const AdaptiveWalnutsConfig& config,
                             const PathfinderOutcome* pathfinder, const std::vector<double>* fit_point) {
  KR_TRY(config.validate());
  const std::uint64_t dim = posterior.model().dim();
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);
  auto start = start_point(posterior, config, initial_metric(config.metric, dim), rng, pathfinder, fit_point);
  KR_TRY(start);

  // Must come before the integrator is built, which moves the start metric away.
  const double eps0 = kr::sampling::adapt::find_reasonable_step_size(posterior, start->z, start->metric, rng);
  kr::sampling::adapt::WindowedAdaptation adaptation(dim, n_warmup, config.metric, config.target_accept, eps0);
  // Replaces the adaptation's own metric with the one the start came with, so a Pathfinder metric
  // also serves the kept draws when n_warmup is 0.
  adaptation.metric = start->metric;
  LeapfrogIntegrator integrator(std::move(start->metric), posterior, eps0);
  auto init = integrator.init_state(std::move(start->z));
  if (!init) return fail(Error::validation("WALNUTS init_state failed: " + init.error().display()));
  HmcState state = std::move(*init);
  // A chain cannot begin where the potential or its gradient is not finite (the start found
  // none better): the same text as every sampler's.
  if (!std::isfinite(state.potential) || !kr::sampling::posterior::all_finite(state.grad_potential)) {
    return fail(kr::sampling::posterior::unusable_start_error());
  }
  // The point to fall back on, kept as a matching set of position, gradient and potential; it
  // begins at a start just found finite.
  std::vector<double> good_q = state.q;
  std::vector<double> good_grad = state.grad_potential;
  double good_potential = state.potential;
  WalnutsWorkspace workspace;

  // The micro-step count follows the mean depth of the non-divergent transitions since the
  // last restart, the start value S0 counting as one observation.
  const double target_depth = config.target_tree_depth;
  // The same bound config.validate() tested against the step halvings, so capping the count with
  // it keeps a macro step within the work limit.
  const std::uint64_t ceiling = micro_step_floor_bound(config);
  // Chosen so that the first count equals min_micro_steps: for 2 micro steps and a target of 4, s0
  // is 8 and 8 / 1 / 4 = 2. Later shallow trees can pull the count below that option.
  const double s0 = static_cast<double>(std::max<std::uint64_t>(config.base.min_micro_steps, 1)) * target_depth;
  double depth_sum = s0;
  double depth_count = 1.0;
  WalnutsConfig step_config = config.base;
  step_config.descend = true;
  std::uint64_t warmup_total = 0;
  for (std::uint64_t i = 0; i < n_warmup; ++i) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    step_config.min_micro_steps = micro_step_count(depth_sum, depth_count, target_depth, ceiling);
    integrator.set_step_size(adaptation.current_step_size());
    WalnutsTransitionResult t = transition_or_stay(integrator, state, step_config, rng, workspace);
    // Read before t is moved into the recovery call.
    warmup_total += t.n_leapfrog;
    const WalnutsDrawStats stats =
        recover_state_after_transition(state, std::move(t), good_q, good_potential, good_grad);
    // The adaptation sees the state after recovery, which is the one the next transition starts
    // from.
    const bool window_end = adaptation.update(i, state.q, stats.accept_prob);
    if (!stats.diverging) {
      depth_sum += static_cast<double>(stats.tree_depth);
      depth_count += 1.0;
    }
    if (window_end) {
      // The old step size was tuned to the old metric, so a new one is searched under the new
      // metric and the adaptation restarts from it. The depths seen so far belong to the old
      // metric as well, hence the reset of their mean. The integrator takes the new step size at
      // the top of the next iteration.
      const double eps = kr::sampling::adapt::find_reasonable_step_size(posterior, state.q, adaptation.metric, rng);
      adaptation.restart_step_size(eps);
      integrator.set_metric(adaptation.metric);
      depth_sum = s0;
      depth_count = 1.0;
    }
  }

  // The adaptation receives no updates after this, so the kept draws share one metric, base step
  // size and micro-step count.
  const RuntimeWalnutsTuning tuning{adaptation.metric, adaptation.final_step_size(),
                                    micro_step_count(depth_sum, depth_count, target_depth, ceiling)};
  // A warm-up that ran away on a bad target (a step size or metric that overflowed) leaves
  // nothing to step with: every kept draw then stays where the warm-up ended, as a
  // divergence, and the run ends flagged instead of failing after its work.
  const bool usable = tuning.validate(dim).has_value();
  if (usable) {
    integrator.set_metric(tuning.metric);
    integrator.set_step_size(tuning.step_size);
  }
  step_config.min_micro_steps = tuning.min_micro_steps;
  step_config.descend = false;
  const double jitter = std::fmin(std::fmax(config.stepsize_jitter, 0.0), 1.0);
  // From here the fallback is where warm-up ended, not an earlier point.
  good_q = state.q;
  good_grad = state.grad_potential;
  good_potential = state.potential;

  Chain chain;
  chain.draws_unconstrained.reserve(n_samples);
  chain.draws_constrained.reserve(n_samples);
  chain.diverging.reserve(n_samples);
  chain.tree_depth.reserve(n_samples);
  chain.accept_prob.reserve(n_samples);
  chain.energy.reserve(n_samples);
  chain.n_leapfrog.reserve(n_samples);
  for (std::uint64_t k = 0; k < n_samples; ++k) {
    // Cancelling gives up the draws collected so far; no partial chain is returned.
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    // Scales the tuned step by a uniform factor between 1 - jitter and 1 + jitter: a draw of 0.75
    // with jitter 0.2 gives 0.5 * 0.2 + 1 = 1.1. Starting from tuning.step_size each time keeps
    // the factors from compounding. Without jitter no number is drawn.
    if (jitter > 0.0) integrator.set_step_size(((2.0 * rng.uniform01() - 1.0) * jitter + 1.0) * tuning.step_size);
    WalnutsTransitionResult t =
        usable ? transition_or_stay(integrator, state, step_config, rng, workspace) : stay_at(state);
    const std::uint64_t n_leapfrog = t.n_leapfrog;
    WalnutsDrawStats stats = recover_state_after_transition(state, std::move(t), good_q, good_potential, good_grad);
    auto theta = posterior.to_constrained(state.q);
    if (!theta) {
      // A point that maps to non-finite values becomes a divergent draw; any other error ends the
      // chain.
      if (!kr::sampling::posterior::is_not_finite_error(theta.error())) {
        return fail(Error::validation("WALNUTS to_constrained failed: " + theta.error().display()));
      }
      // All three go back together, since the next transition starts from this state and needs a
      // gradient and potential that belong to its position.
      state.q = good_q;
      state.grad_potential = good_grad;
      state.potential = good_potential;
      theta = posterior.to_constrained(state.q);
      // Even the fallback may fail to map; a row of NaN then keeps the draw's place.
      if (!theta) theta = std::vector<double>(dim, std::numeric_limits<double>::quiet_NaN());
      stats.diverging = true;
      stats.accept_prob = 0.0;
    }
    // Every vector gains one entry per iteration, so index k means the same draw in all of them.
    chain.draws_unconstrained.push_back(state.q);
    chain.draws_constrained.push_back(std::move(*theta));
    chain.diverging.push_back(stats.diverging);
    chain.tree_depth.push_back(stats.tree_depth);
    chain.accept_prob.push_back(stats.accept_prob);
    chain.energy.push_back(stats.energy);
    chain.n_leapfrog.push_back(n_leapfrog);
  }

  chain.mass_diag = tuning.metric.mass_diag();
  chain.inv_mass_matrix = tuning.metric.inv_mass_matrix();
  chain.metric_type = tuning.metric.is_dense() ? "dense" : "diagonal";
  chain.n_leapfrog_warmup_total = warmup_total;
  chain.max_treedepth = config.base.max_treedepth;
  // The step size before jitter, not that of any single draw.
  chain.step_size = tuning.step_size;
  return chain;
}

Result<SamplerResult> sample_walnuts_multichain(const std::function<std::unique_ptr<kr::core::ModelView>()>& make_view,
                                                std::uint64_t n_chains, std::uint64_t n_warmup,
                                                std::uint64_t n_samples, std::uint64_t seed,
                                                const AdaptiveWalnutsConfig& config,
                                                const std::vector<kr::sampling::posterior::Prior>* priors) {
  // Checked here too, so that bad options fail before the shared Pathfinder or fit is paid for.
  KR_TRY(config.validate());
  const auto names_view = make_view();
  std::optional<PathfinderOutcome> pathfinder;
  if (config.init_strategy == InitStrategy::Pathfinder) {
    pathfinder = kr::sampling::nuts::free_pathfinder(make_view(), priors, config.metric);
  }
  std::optional<std::vector<double>> fit_point;
  if (config.init_strategy == InitStrategy::Mle) {
    fit_point = kr::sampling::posterior::free_mle_start_point(make_view(), priors);
  }
  // A running chain's working states: the chain's state, metric and adaptation and the
  // spans of the trajectory (two ends and a proposal at each depth level, the macro step's
  // states); measured 275 bytes a parameter at depth 1 and 80 more per level (d = 3e5).
  const std::uint64_t working = kr::sampling::nuts::working_bytes_per_chain(names_view->dim(), 36, 12,
                                                                           config.base.max_treedepth, config.metric);
  // The lambda holds the shared start and make_view by reference, so they must stay alive while
  // chains run. Each chain asks make_view for a view of its own.
  return kr::sampling::nuts::run_chains(
      n_chains, n_warmup, n_samples, seed, names_view->parameter_names(), working,
      [&](std::uint64_t chain_seed) -> Result<Chain> {
        return kr::sampling::posterior::run_free_chain(make_view(), priors, [&](const Posterior& posterior) {
          // The optional says whether Pathfinder ran, not whether it succeeded. A failed outcome
          // is still passed as a non-null pointer, so a chain goes to its random start instead of
          // running Pathfinder again.
          return sample_walnuts(posterior, n_warmup, n_samples, chain_seed, config,
                                pathfinder ? &*pathfinder : nullptr, fit_point ? &*fit_point : nullptr);
        });
      });
}

}  // namespace kr::sampling::walnuts
