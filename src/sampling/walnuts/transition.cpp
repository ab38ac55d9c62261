#include "sampling/walnuts/transition.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "platform/cancel.hpp"
#include "sampling/hmc/lanes.hpp"

namespace kr::sampling::walnuts {

using kr::platform::ChaCha12Rng;
using kr::sampling::hmc::HmcState;
using kr::sampling::hmc::kinetic_energy;
using kr::sampling::hmc::LeapfrogIntegrator;
using kr::sampling::hmc::Metric;
namespace lanes = kr::sampling::hmc::lanes;

void WalnutsWorkspace::grow() {
  free_.push_back(static_cast<std::uint32_t>(states_.size()));
  states_.emplace_back();
  holders_.push_back(0);
}

void WalnutsWorkspace::reset() {
  free_.clear();
  for (std::size_t i = holders_.size(); i-- > 0;) {
    holders_[i] = 0;
    free_.push_back(static_cast<std::uint32_t>(i));
  }
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint32_t kNone = WalnutsWorkspace::kNone;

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

// The energy test of a level's end (log weight w) against the weight it started from: the
// energy error within the bound, or, when descending, any fall of the energy.
bool within(double w, double ref, double bound, bool descend) {
  return std::isfinite(w) && ref - w <= bound && (descend || w - ref <= bound);
}

// The acceptance term of level 0: exp(-|w - w0|), 1 for a fall past the bound when
// descending, 0 for a weight that is not finite.
double accept_term(double w, double w0, double bound, bool descend) {
  if (!(std::isfinite(w) && std::isfinite(w0))) return 0.0;
  if (descend && w - w0 > bound) return 1.0;
  return std::exp(-std::fabs(w - w0));
}

// One leapfrog step of signed size eps from the position, momentum and gradient at `q_in`,
// `p_in`, `g_in` into `to` (which may hold them): the operations of
// LeapfrogIntegrator::step_impl in its order, so the same bits. For a diagonal metric the
// first momentum half step shares its pass with the position step and, when `kinetic` is
// given, the kinetic energy is summed in index order from -0.0 (as kinetic_energy) in the
// pass of the second half step; a dense metric's products go to `buffer` (2 * dim entries)
// instead of new vectors. The gradient comes as the potential's (the log density's negated,
// bit for bit). On a failing evaluation `to` is half advanced, as step_impl leaves it.
bool fused_step(const LeapfrogIntegrator& integrator, const double* q_in, const double* p_in, const double* g_in,
                HmcState& to, double eps, double* kinetic, std::span<double> buffer) {
  const Metric& metric = integrator.metric();
  const std::size_t n = to.q.size();
  const double* m = metric.inv_mass_diag.data();
  double* q = to.q.data();
  double* p = to.p.data();
  double* g = to.grad_potential.data();
  const std::span<double> v = buffer.first(metric.is_dense() ? n : 0);
  const std::span<double> scratch = buffer.subspan(v.size(), v.size());
  if (!metric.is_dense()) {
    lanes::kick_drift(n, m, eps, q_in, p_in, g_in, q, p);
  } else {
    const double h = 0.5 * eps;
    for (std::size_t i = 0; i < n; ++i) p[i] = p_in[i] - g_in[i] * h;
    metric.mul_inv_mass_dense_into(to.p, v, scratch);
    for (std::size_t i = 0; i < n; ++i) q[i] = q_in[i] + v[i] * eps;
  }
  auto u = integrator.posterior().potential_grad_into(std::span<const double>(q, n), std::span<double>(g, n));
  if (!u) return false;
  to.potential = *u;
  const double h2 = eps * 0.5;
  if (kinetic == nullptr || metric.is_dense()) {
    const lanes::V2 h2v = lanes::splat(h2);
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) lanes::store(p + i, lanes::load(p + i) - lanes::load(g + i) * h2v);
    for (; i < n; ++i) p[i] = p[i] - g[i] * h2;
    if (kinetic == nullptr) return true;
    metric.mul_inv_mass_dense_into(to.p, v, scratch);
    double s = -0.0;
    for (i = 0; i < n; ++i) s += p[i] * v[i];
    *kinetic = 0.5 * s;
    return true;
  }
  double s = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double pi = p[i] - g[i] * h2;
    p[i] = pi;
    s += (m[i] * pi) * pi;
  }
  *kinetic = 0.5 * s;
  return true;
}

// The end of `n` micro steps of signed size h from `from`, integrated into `to`, and its log
// weight: -inf when a step failed (a cancel request fails it too). Counts each step. The
// numbers of copying `from` into `to`, run_steps and log_weight; states of the metric's
// length take fused steps (fused_step, `buffer` of 2 * dim entries for a dense metric),
// reading `from` in the first step instead of copying it.
double run_level(const LeapfrogIntegrator& integrator, const HmcState& from, HmcState& to, std::uint64_t n, double h,
                 TransitionStats& stats, std::span<double> buffer) {
  const Metric& metric = integrator.metric();
  const std::size_t d = from.q.size();
  if (n == 0 || metric.dimension() != d || from.p.size() != d || from.grad_potential.size() != d ||
      (metric.is_dense() && (metric.inv_mass_chol.size() != d * d || buffer.size() < 2 * d))) {
    to = from;
    return run_steps(integrator, to, n, h, stats) ? log_weight(metric, to) : -kInf;
  }
  to.q.resize(d);
  to.p.resize(d);
  to.grad_potential.resize(d);
  double kinetic = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (kr::platform::cancel::cancelled()) return -kInf;
    ++stats.n_leapfrog;
    const HmcState& at = i == 0 ? from : to;
    if (!fused_step(integrator, at.q.data(), at.p.data(), at.grad_potential.data(), to, h,
                    i + 1 == n ? &kinetic : nullptr, buffer)) {
      return -kInf;
    }
  }
  return -(to.potential + kinetic);
}

// A span held by workspace slots: its two ends and its proposal (a slot's position,
// gradient and potential), each slot held once per role.
struct SlotSpan {
  std::uint32_t left = kNone;
  std::uint32_t right = kNone;
  std::uint32_t proposal = kNone;
  double log_weight_left = 0.0;
  double log_weight_right = 0.0;
  double log_sum_weight = 0.0;
};

// The outcome of one macro step: the kept end state in `slot` (one holder), or none.
struct SlotStep {
  std::uint32_t slot = kNone;
  double log_weight = 0.0;
  std::uint64_t level = 0;
  bool irreversible = false;
};

// One macro step from the state in slot `z0`: each level integrates a copy of it into one
// working slot, each reversibility run a copy of the level's end into a second one.
SlotStep slot_macro_step(WalnutsWorkspace& ws, const LeapfrogIntegrator& integrator, std::uint32_t z0, double w0,
                         bool forward, const WalnutsConfig& config, TransitionStats& stats) {
  const double h0 = forward ? integrator.step_size() : -integrator.step_size();
  const std::uint64_t b = config.min_micro_steps;
  const double bound = config.max_energy_error;
  const std::span<double> buffer =
      ws.buffer(integrator.metric().is_dense() ? 2 * integrator.metric().dimension() : 0);
  const std::uint32_t s = ws.acquire();
  std::uint32_t t = kNone;
  const auto done = [&](SlotStep out) {
    if (t != kNone) ws.release(t);
    if (out.slot == kNone) ws.release(s);
    return out;
  };
  for (std::uint64_t k = 0; k <= config.max_step_halvings; ++k) {
    const std::uint64_t n = b << k;
    const double h = std::ldexp(h0, -static_cast<int>(k));
    HmcState& level = ws.state(s);
    const double w = run_level(integrator, ws.state(z0), level, n, h, stats, buffer);
    const bool ran = w != -kInf;
    if (k == 0) {
      ++stats.n_accept;
      stats.sum_accept += accept_term(w, w0, bound, config.descend);
    }
    if (!(ran && within(w, w0, bound, config.descend))) continue;
    // The first level within the bound. Run backwards from its end, a coarser level that
    // also stays within the bound would have been taken from there: the step is not
    // reversible and fails.
    for (std::uint64_t j = k; j-- > 0;) {
      if (t == kNone) t = ws.acquire();
      const double back =
          run_level(integrator, level, ws.state(t), b << j, -std::ldexp(h0, -static_cast<int>(j)), stats, buffer);
      if (within(back, w, bound, config.descend)) return done({kNone, 0.0, k, true});
    }
    return done({s, w, k, false});
  }
  return done({kNone, 0.0, config.max_step_halvings + 1, false});
}

// Spans over workspace slots: the build, the U-turn test and the join, with the same
// arithmetic and draws as the SpanW operations.
class SlotBuilder {
 public:
  SlotBuilder(WalnutsWorkspace& ws, const LeapfrogIntegrator& integrator, ChaCha12Rng& rng, const Metric& metric,
              TransitionStats& stats, const WalnutsConfig& config)
      : ws_(ws), integrator_(integrator), rng_(rng), metric_(metric), stats_(stats), config_(config) {}

  // A one-state span of the state in `slot` (its one holder becomes three).
  SlotSpan single(std::uint32_t slot, double w) {
    ws_.retain(slot);
    ws_.retain(slot);
    return {slot, slot, slot, w, w, w};
  }

  void drop(const SlotSpan& span) {
    ws_.release(span.left);
    ws_.release(span.right);
    ws_.release(span.proposal);
  }

  bool uturn(bool forward, const SlotSpan& existing, const SlotSpan& extension) {
    const SlotSpan& l = forward ? existing : extension;
    const SlotSpan& r = forward ? extension : existing;
    const HmcState& left = ws_.state(l.left);
    const std::size_t len = std::max(left.q.size(), metric_.dimension());
    return is_uturn_between(left, ws_.state(r.right), metric_,
                            ws_.buffer(metric_.is_dense() ? len + 2 * metric_.dimension() : 0));
  }

  SlotSpan combine(bool biased, bool forward, const SlotSpan& older, const SlotSpan& newer) {
    const JoinChoice choice = choose_join(rng_, biased, older.log_sum_weight, newer.log_sum_weight);
    const SlotSpan& on_left = forward ? older : newer;
    const SlotSpan& on_right = forward ? newer : older;
    const SlotSpan out{on_left.left,
                       on_right.right,
                       choice.take_newer ? newer.proposal : older.proposal,
                       on_left.log_weight_left,
                       on_right.log_weight_right,
                       choice.log_sum_weight};
    ws_.retain(out.left);
    ws_.retain(out.right);
    ws_.retain(out.proposal);
    drop(older);
    drop(newer);
    return out;
  }

  std::expected<SlotSpan, SpanBuildStop> build(std::uint64_t depth, bool forward, const SlotSpan& span) {
    if (depth == 0) {
      const std::uint32_t z0 = forward ? span.right : span.left;
      const double w0 = forward ? span.log_weight_right : span.log_weight_left;
      const SlotStep step = slot_macro_step(ws_, integrator_, z0, w0, forward, config_, stats_);
      if (step.slot == kNone) {
        return std::unexpected(step.irreversible ? SpanBuildStop::Irreversible : SpanBuildStop::Divergent);
      }
      return single(step.slot, step.log_weight);
    }
    auto first = build(depth - 1, forward, span);
    if (!first) return first;
    auto second = build(depth - 1, forward, *first);
    if (!second) {
      drop(*first);
      return second;
    }
    if (uturn(forward, *first, *second)) {
      drop(*first);
      drop(*second);
      return std::unexpected(SpanBuildStop::UTurn);
    }
    return combine(false, forward, *first, *second);
  }

 private:
  WalnutsWorkspace& ws_;
  const LeapfrogIntegrator& integrator_;
  ChaCha12Rng& rng_;
  const Metric& metric_;
  TransitionStats& stats_;
  const WalnutsConfig& config_;
};

}  // namespace

MacroStep macro_step(const LeapfrogIntegrator& integrator, const HmcState& start, double w0, bool forward,
                     const WalnutsConfig& config, TransitionStats& stats) {
  WalnutsWorkspace ws;
  const std::uint32_t z0 = ws.acquire();
  ws.state(z0) = start;
  const SlotStep step = slot_macro_step(ws, integrator, z0, w0, forward, config, stats);
  MacroStep out;
  out.level = step.level;
  out.irreversible = step.irreversible;
  if (step.slot != kNone) {
    out.state = std::move(ws.state(step.slot));
    out.log_weight = step.log_weight;
    out.accepted = true;
  }
  return out;
}

std::expected<SpanW, SpanBuildStop> build_span_with_policy(const LeapfrogIntegrator& integrator, ChaCha12Rng& rng,
                                                           std::uint64_t depth, bool forward, const SpanW& span,
                                                           const Metric& metric, TransitionStats& stats,
                                                           const WalnutsConfig& config) {
  // Only the extended end of `span` is read: it starts the build as a one-state span.
  WalnutsWorkspace ws;
  const std::uint32_t end = ws.acquire();
  ws.state(end) = forward ? span.right : span.left;
  SlotBuilder builder(ws, integrator, rng, metric, stats, config);
  const SlotSpan base = builder.single(end, forward ? span.log_weight_right : span.log_weight_left);
  auto built = builder.build(depth, forward, base);
  if (!built) return std::unexpected(built.error());
  SpanW out;
  out.left = ws.state(built->left);
  out.right = ws.state(built->right);
  const HmcState& proposal = ws.state(built->proposal);
  out.proposal = ProposalW{proposal.q, proposal.grad_potential, proposal.potential};
  out.log_weight_left = built->log_weight_left;
  out.log_weight_right = built->log_weight_right;
  out.log_sum_weight = built->log_sum_weight;
  return out;
}

Result<WalnutsTransitionResult> walnuts_transition(const LeapfrogIntegrator& integrator, const HmcState& current,
                                                   const WalnutsConfig& config, ChaCha12Rng& rng) {
  WalnutsWorkspace ws;
  return walnuts_transition(integrator, current, config, rng, ws);
}

Result<WalnutsTransitionResult> walnuts_transition(const LeapfrogIntegrator& integrator, const HmcState& current,
                                                   const WalnutsConfig& config, ChaCha12Rng& rng,
                                                   WalnutsWorkspace& ws) {
  KR_TRY(config.validate());
  const Metric& metric = integrator.metric();
  ws.reset();
  const std::uint32_t s0 = ws.acquire();
  HmcState& start = ws.state(s0);
  start.q = current.q;
  start.grad_potential = current.grad_potential;
  start.potential = current.potential;
  start.p.resize(metric.dimension());
  metric.sample_momentum_into(rng, start.p);
  const double h0 = start.potential + kinetic_energy(metric, start.p);
  if (!std::isfinite(h0)) return fail(Error::validation("non-finite initial Hamiltonian in WALNUTS transition"));

  TransitionStats stats;
  SlotBuilder builder(ws, integrator, rng, metric, stats, config);
  SlotSpan trajectory = builder.single(s0, -h0);
  WalnutsTransitionResult result;
  result.energy = h0;
  std::uint64_t depth = 0;
  bool diverging = false;
  while (depth < config.max_treedepth) {
    const bool forward = (rng.next_u32() >> 31) == 1;
    auto extension = builder.build(depth, forward, trajectory);
    if (!extension) {
      ++depth;
      diverging = extension.error() == SpanBuildStop::Divergent;
      break;
    }
    const bool turned = builder.uturn(forward, trajectory, *extension);
    trajectory = builder.combine(true, forward, trajectory, *extension);
    ++depth;
    if (turned) break;
  }
  const HmcState& proposal = ws.state(trajectory.proposal);
  result.q = proposal.q;
  result.grad_potential = proposal.grad_potential;
  result.potential = proposal.potential;
  result.tree_depth = depth;
  result.accept_prob =
      stats.n_accept == 0 ? 0.0
                          : std::fmin(std::fmax(stats.sum_accept / static_cast<double>(stats.n_accept), 0.0), 1.0);
  result.n_leapfrog = stats.n_leapfrog;
  result.diverging = diverging;
  return result;
}

}  // namespace kr::sampling::walnuts
