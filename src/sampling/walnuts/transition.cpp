#include "sampling/walnuts/transition.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "platform/cancel.hpp"

namespace kr::sampling::walnuts {

using kr::sampling::hmc::HmcState;
using kr::sampling::hmc::kinetic_energy;
using kr::sampling::hmc::LeapfrogIntegrator;
using kr::sampling::hmc::Metric;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Runs `n` steps of signed size h on `s`; false at the first failing step. Counts each call.
// A cancel request fails the run, so every macro step after it fails and the transition
// ends at once as divergent; the driver then reports the cancel.
bool run_steps(const LeapfrogIntegrator& integrator, HmcState& s, std::uint64_t n, double h, TransitionStats& stats) {
  for (std::uint64_t i = 0; i < n; ++i) {
    if (kr::platform::cancel::cancelled()) return false;
    ++stats.n_leapfrog;
    if (!integrator.step_impl(s, h)) return false;
  }
  return true;
}

double log_weight(const Metric& metric, const HmcState& s) { return -(s.potential + kinetic_energy(metric, s.p)); }

bool within(double w, double ref, double bound) { return std::isfinite(w) && std::fabs(w - ref) <= bound; }

}  // namespace

MacroStep macro_step(const LeapfrogIntegrator& integrator, const HmcState& start, double w0, bool forward,
                     const WalnutsConfig& config, TransitionStats& stats) {
  const double h0 = forward ? integrator.step_size() : -integrator.step_size();
  const std::uint64_t b = config.min_micro_steps;
  const double bound = config.max_energy_error;
  const Metric& metric = integrator.metric();
  MacroStep out;
  for (std::uint64_t k = 0; k <= config.max_step_halvings; ++k) {
    const std::uint64_t n = b << k;
    const double h = std::ldexp(h0, -static_cast<int>(k));
    HmcState s = start;
    const bool ran = run_steps(integrator, s, n, h, stats);
    const double w = ran ? log_weight(metric, s) : -kInf;
    if (k == 0) {
      ++stats.n_accept;
      stats.sum_accept += std::isfinite(w) && std::isfinite(w0) ? std::exp(-std::fabs(w - w0)) : 0.0;
    }
    if (!(ran && within(w, w0, bound))) continue;
    // The first level within the bound. Run backwards from its end, a coarser level that
    // also stays within the bound would have been taken from there: the step is not
    // reversible and fails.
    out.level = k;
    for (std::uint64_t j = k; j-- > 0;) {
      HmcState t = s;
      const bool back = run_steps(integrator, t, b << j, -std::ldexp(h0, -static_cast<int>(j)), stats);
      if (back && within(log_weight(metric, t), w, bound)) {
        out.irreversible = true;
        return out;
      }
    }
    out.state = std::move(s);
    out.log_weight = w;
    out.accepted = true;
    return out;
  }
  out.level = config.max_step_halvings + 1;
  return out;
}

std::expected<SpanW, SpanBuildStop> build_span_with_policy(const LeapfrogIntegrator& integrator,
                                                           kr::platform::ChaCha12Rng& rng, std::uint64_t depth,
                                                           bool forward, const SpanW& span, const Metric& metric,
                                                           TransitionStats& stats, const WalnutsConfig& config) {
  if (depth == 0) {
    const HmcState& z0 = forward ? span.right : span.left;
    const double w0 = forward ? span.log_weight_right : span.log_weight_left;
    MacroStep step = macro_step(integrator, z0, w0, forward, config, stats);
    if (!step.accepted) return std::unexpected(step.irreversible ? SpanBuildStop::Irreversible : SpanBuildStop::Divergent);
    return SpanW::from_state(std::move(step.state), step.log_weight);
  }
  auto first = build_span_with_policy(integrator, rng, depth - 1, forward, span, metric, stats, config);
  if (!first) return first;
  auto second = build_span_with_policy(integrator, rng, depth - 1, forward, *first, metric, stats, config);
  if (!second) return second;
  if (is_uturn(forward, *first, *second, metric)) return std::unexpected(SpanBuildStop::UTurn);
  return combine_spans(rng, false, forward, std::move(*first), std::move(*second));
}

Result<WalnutsTransitionResult> walnuts_transition(const LeapfrogIntegrator& integrator, const HmcState& current,
                                                   const WalnutsConfig& config, kr::platform::ChaCha12Rng& rng) {
  KR_TRY(config.validate());
  const Metric& metric = integrator.metric();
  HmcState start = current;
  start.p.resize(metric.dimension());
  metric.sample_momentum_into(rng, start.p);
  const double h0 = start.potential + kinetic_energy(metric, start.p);
  if (!std::isfinite(h0)) return fail(Error::validation("non-finite initial Hamiltonian in WALNUTS transition"));

  SpanW trajectory = SpanW::from_state(std::move(start), -h0);
  TransitionStats stats;
  WalnutsTransitionResult result;
  result.energy = h0;
  std::uint64_t depth = 0;
  bool diverging = false;
  while (depth < config.max_treedepth) {
    const bool forward = (rng.next_u32() >> 31) == 1;
    auto extension = build_span_with_policy(integrator, rng, depth, forward, trajectory, metric, stats, config);
    if (!extension) {
      ++depth;
      diverging = extension.error() == SpanBuildStop::Divergent;
      break;
    }
    const bool turned = is_uturn(forward, trajectory, *extension, metric);
    trajectory = combine_spans(rng, true, forward, std::move(trajectory), std::move(*extension));
    ++depth;
    if (turned) break;
  }
  result.q = std::move(trajectory.proposal.q);
  result.grad_potential = std::move(trajectory.proposal.grad_potential);
  result.potential = trajectory.proposal.potential;
  result.tree_depth = depth;
  result.accept_prob =
      stats.n_accept == 0 ? 0.0
                          : std::fmin(std::fmax(stats.sum_accept / static_cast<double>(stats.n_accept), 0.0), 1.0);
  result.n_leapfrog = stats.n_leapfrog;
  result.diverging = diverging;
  return result;
}

}  // namespace kr::sampling::walnuts
