#include "sampling/tree_hmc/tree_hmc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/internal_fault.hpp"
#include "core/try.hpp"
#include "platform/cancel.hpp"

namespace kr::sampling::tree_hmc {

using kr::sampling::hmc::HmcState;
using kr::sampling::hmc::LeapfrogIntegrator;
using kr::sampling::hmc::Metric;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxEnergyError = 1000.0;
constexpr const char* kWhere = "kr_inference::tree_hmc";

bool turning_sums(double a, double b) noexcept { return a < 0.0 || b < 0.0 || !std::isfinite(a) || !std::isfinite(b); }

double nan_as_neg_inf(double x) noexcept { return std::isnan(x) ? -kInf : x; }

double uniform(kr::platform::ChaCha12Rng& rng) noexcept {
  return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
}

// log(exp(a) + exp(b)) with NaN read as -inf.
double log_add(double a, double b) noexcept {
  a = nan_as_neg_inf(a);
  b = nan_as_neg_inf(b);
  if (a == kInf || b == kInf) return kInf;
  const double m = std::fmax(a, b);
  if (m == -kInf) return -kInf;
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

// w_b / (w_a + w_b) from the two log weights.
double second_share(double a, double b) noexcept {
  a = nan_as_neg_inf(a);
  b = nan_as_neg_inf(b);
  if (b == -kInf) return 0.0;
  if (a == -kInf) return 1.0;
  if (b == kInf) return a == kInf ? 0.5 : 1.0;
  if (a == kInf) return 0.0;
  const double delta = a - b;
  if (!std::isfinite(delta)) return 0.0;
  if (delta > 0.0) {
    const double e = std::exp(-delta);
    return e / (1.0 + e);
  }
  return 1.0 / (std::exp(delta) + 1.0);
}

void assign(std::vector<double>& dst, std::span<const double> src) { dst.assign(src.begin(), src.end()); }

void add_into(std::vector<double>& acc, std::span<const double> x) {
  const std::size_t n = std::min(acc.size(), x.size());
  for (std::size_t i = 0; i < n; ++i) acc[i] += x[i];
}

void sum_into(std::vector<double>& out, std::span<const double> a, std::span<const double> b) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] + b[i];
}

// The proposal of `from` becomes `into`'s (vectors exchanged, not copied).
void take_proposal(TreeNode& into, TreeNode& from) {
  std::swap(into.q_proposal, from.q_proposal);
  std::swap(into.grad_proposal, from.grad_proposal);
  into.potential_proposal = from.potential_proposal;
}

// `into`'s end in the build direction becomes `from`'s end on the same side.
void take_outer_end(TreeNode& into, TreeNode& from, bool forward) {
  if (forward) {
    std::swap(into.q_right, from.q_right);
    std::swap(into.p_right, from.p_right);
    std::swap(into.grad_right, from.grad_right);
  } else {
    std::swap(into.q_left, from.q_left);
    std::swap(into.p_left, from.p_left);
    std::swap(into.grad_left, from.grad_left);
  }
}

void leaf(const LeapfrogIntegrator& integrator, const HmcState& start, std::int32_t direction, const Metric& metric,
          double h0, TreeWorkspace& ws, TreeNode& out) {
  HmcState& s = ws.leaf;
  assign(s.q, start.q);
  assign(s.p, start.p);
  assign(s.grad_potential, start.grad_potential);
  s.potential = start.potential;
  out.n_leapfrog = 1;
  // A cancel request ends the subtree here as a failed step would; the transition then
  // returns the cancelled error.
  if (kr::platform::cancel::cancelled() ||
      !integrator.step_impl(s, static_cast<double>(direction) * integrator.step_size())) {
    for (auto* q : {&out.q_left, &out.q_right, &out.q_proposal}) assign(*q, start.q);
    assign(out.p_left, start.p);
    assign(out.p_right, start.p);
    for (auto* g : {&out.grad_left, &out.grad_right, &out.grad_proposal}) assign(*g, start.grad_potential);
    out.potential_proposal = start.potential;
    out.rho.assign(start.q.size(), 0.0);
    out.log_sum_weight = -kInf;
    out.sum_accept_prob = 0.0;
    out.diverging = true;
    out.turning = true;
    return;
  }
  const double h = kr::sampling::hmc::kinetic_energy(metric, s.p) + s.potential;
  const double dh = h - h0;
  // Divergence is an energy error that grew past the threshold (or is not a number); a
  // large drop in energy is a move towards the typical set, the one thing a chain started
  // far out in the tails must be allowed to make.
  const bool diverging = !std::isfinite(h) || !(dh <= kMaxEnergyError);
  out.log_sum_weight = diverging ? -kInf : -dh;
  out.sum_accept_prob = std::isfinite(dh) ? std::fmin(1.0, std::exp(-dh)) : 0.0;
  out.diverging = diverging;
  out.turning = false;
  // The stepped state moves into the right end (the leaf's old right-end vectors become
  // the next leaf's scratch); the other fields copy it.
  std::swap(out.q_right, s.q);
  std::swap(out.p_right, s.p);
  std::swap(out.grad_right, s.grad_potential);
  assign(out.q_left, out.q_right);
  assign(out.q_proposal, out.q_right);
  assign(out.p_left, out.p_right);
  assign(out.rho, out.p_right);
  assign(out.grad_left, out.grad_right);
  assign(out.grad_proposal, out.grad_right);
  out.potential_proposal = s.potential;
}

}  // namespace

bool is_turning(std::span<const double> rho, std::span<const double> p_left, std::span<const double> p_right,
                const Metric& metric) {
  double a = 0.0;
  double b = 0.0;
  if (!metric.is_dense()) {
    const std::size_t n = rho.size();
    KR_ASSERT(p_left.size() >= n && p_right.size() >= n && metric.inv_mass_diag.size() >= n, kWhere,
              "U-turn operands shorter than the momentum sum (" + std::to_string(n) + ")");
    const double* m = metric.inv_mass_diag.data();
    for (std::size_t i = 0; i < n; ++i) {
      const double t = rho[i] * m[i];
      a += t * p_left[i];
      b += t * p_right[i];
    }
    return turning_sums(a, b);
  }
  const std::vector<double> v = metric.mul_inv_mass(p_left);
  const std::vector<double> w = metric.mul_inv_mass(p_right);
  const std::size_t n = std::min(rho.size(), v.size());
  for (std::size_t i = 0; i < n; ++i) a += rho[i] * v[i];
  for (std::size_t i = 0; i < n; ++i) b += rho[i] * w[i];
  return turning_sums(a, b);
}

bool is_turning_sum(std::span<const double> rho_a, std::span<const double> rho_b, std::span<const double> p_a,
                    std::span<const double> p_b, const Metric& metric) {
  const std::size_t n = rho_a.size();
  KR_ASSERT(rho_b.size() >= n && p_a.size() >= n && p_b.size() >= n, kWhere,
            "U-turn operands shorter than the first momentum sum (" + std::to_string(n) + ")");
  if (!metric.is_dense()) {
    if (n == 0) return false;
    KR_ASSERT(metric.inv_mass_diag.size() >= n, kWhere, "inverse-mass diagonal shorter than the momentum sum");
    const double* m = metric.inv_mass_diag.data();
    double a = 0.0;
    double b = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = (rho_a[i] + rho_b[i]) * m[i];
      a += t * p_a[i];
      b += t * p_b[i];
    }
    return turning_sums(a, b);
  }
  std::vector<double> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = rho_a[i] + rho_b[i];
  return is_turning(r, p_a, p_b, metric);
}

void TreeNode::resize(std::size_t d) {
  for (auto* v : {&q_left, &p_left, &grad_left, &q_right, &p_right, &grad_right, &q_proposal, &grad_proposal, &rho}) {
    v->assign(d, 0.0);
  }
}

TreeTransitionScratch::TreeTransitionScratch(std::size_t d)
    : rho_tree(d, 0.0), p_tree_end(d, 0.0), p_subtree_end(d, 0.0), rho_subtree(d, 0.0), rho_extended(d, 0.0) {
  subtree_start.q.assign(d, 0.0);
  subtree_start.p.assign(d, 0.0);
  subtree_start.grad_potential.assign(d, 0.0);
  subtree_start.potential = 0.0;
}

void TreeWorkspace::reset(std::size_t d) {
  dim_ = d;
  trajectory.resize(d);
  subtree.resize(d);
  scratch = TreeTransitionScratch(d);
  leaf.q.assign(d, 0.0);
  leaf.p.assign(d, 0.0);
  leaf.grad_potential.assign(d, 0.0);
  spares.clear();
  starts.clear();
}

void TreeWorkspace::reserve_depth(std::uint64_t depth) {
  while (spares.size() < depth) {
    spares.emplace_back().resize(dim_);
    HmcState s;
    s.q.assign(dim_, 0.0);
    s.p.assign(dim_, 0.0);
    s.grad_potential.assign(dim_, 0.0);
    starts.push_back(std::move(s));
  }
}

void build_tree(const LeapfrogIntegrator& integrator, const HmcState& start, std::uint64_t depth,
                std::int32_t direction, const Metric& metric, double h0, kr::platform::ChaCha12Rng& rng,
                TreeWorkspace& ws, TreeNode& out) {
  if (depth == 0) {
    leaf(integrator, start, direction, metric, h0, ws, out);
    return;
  }
  KR_ASSERT(ws.spares.size() >= depth, kWhere, "workspace holds fewer subtree levels than the depth");
  build_tree(integrator, start, depth - 1, direction, metric, h0, rng, ws, out);
  if (out.diverging || out.turning) return;

  const bool forward = direction > 0;
  HmcState& second_start = ws.starts[depth - 1];
  assign(second_start.q, forward ? out.q_right : out.q_left);
  assign(second_start.p, forward ? out.p_right : out.p_left);
  assign(second_start.grad_potential, forward ? out.grad_right : out.grad_left);
  second_start.potential = 0.0;
  TreeNode& second = ws.spares[depth - 1];
  build_tree(integrator, second_start, depth - 1, direction, metric, h0, rng, ws, second);

  const double a = out.log_sum_weight;
  const double b = second.log_sum_weight;
  const double merged = log_add(a, b);
  const double pi = second_share(a, b);
  if (uniform(rng) < std::fmin(1.0, pi)) take_proposal(out, second);
  out.n_leapfrog += second.n_leapfrog;
  out.diverging = out.diverging || second.diverging;
  out.log_sum_weight = merged;
  out.sum_accept_prob += second.sum_accept_prob;

  bool c1, c2, c3;
  if (forward) {
    c1 = is_turning_sum(out.rho, second.rho, out.p_left, second.p_right, metric);
    c2 = is_turning_sum(out.rho, second.p_left, out.p_left, second.p_left, metric);
    c3 = is_turning_sum(second.rho, out.p_right, out.p_right, second.p_right, metric);
  } else {
    c1 = is_turning_sum(out.rho, second.rho, second.p_left, out.p_right, metric);
    c2 = is_turning_sum(out.rho, second.p_right, out.p_right, second.p_right, metric);
    c3 = is_turning_sum(second.rho, out.p_left, out.p_left, second.p_left, metric);
  }
  add_into(out.rho, second.rho);
  take_outer_end(out, second, forward);
  out.turning = out.turning || c1 || second.turning || c2 || c3;
}

Result<TransitionStats> tree_transition(const LeapfrogIntegrator& integrator, HmcState& state,
                                        std::uint64_t max_treedepth, kr::platform::ChaCha12Rng& rng,
                                        TreeWorkspace& ws) {
  const std::size_t d = state.q.size();
  if (ws.dim() != d) ws.reset(d);
  const Metric& metric = integrator.metric();
  TreeNode& traj = ws.trajectory;

  metric.sample_momentum_into(rng, traj.p_left);
  const double h0 = kr::sampling::hmc::kinetic_energy(metric, traj.p_left) + state.potential;
  if (!std::isfinite(h0)) {
    return fail(Error::validation("non-finite initial Hamiltonian in tree-based HMC transition"));
  }
  assign(traj.p_right, traj.p_left);
  assign(traj.rho, traj.p_left);
  for (auto* q : {&traj.q_left, &traj.q_right, &traj.q_proposal}) assign(*q, state.q);
  for (auto* g : {&traj.grad_left, &traj.grad_right, &traj.grad_proposal}) assign(*g, state.grad_potential);
  traj.potential_proposal = state.potential;
  double log_w = 0.0;
  std::uint64_t n = 0;
  double sum_accept = 0.0;

  TransitionStats stats;
  stats.energy = h0;
  TreeTransitionScratch& sc = ws.scratch;
  TreeNode& sub = ws.subtree;
  std::uint64_t j = 0;
  bool last_diverging = false;
  while (j < max_treedepth) {
    const std::int32_t v = (rng.next_u32() >> 31) != 0 ? 1 : -1;
    const bool forward = v > 0;
    assign(sc.rho_tree, traj.rho);
    assign(sc.p_tree_end, forward ? traj.p_right : traj.p_left);
    assign(sc.subtree_start.q, forward ? traj.q_right : traj.q_left);
    assign(sc.subtree_start.p, sc.p_tree_end);
    assign(sc.subtree_start.grad_potential, forward ? traj.grad_right : traj.grad_left);
    sc.subtree_start.potential = 0.0;

    ws.reserve_depth(j);
    build_tree(integrator, sc.subtree_start, j, v, metric, h0, rng, ws, sub);
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    assign(sc.p_subtree_end, forward ? sub.p_left : sub.p_right);
    assign(sc.rho_subtree, sub.rho);

    const double w = nan_as_neg_inf(sub.log_sum_weight);
    const double pi = w == -kInf ? 0.0 : (w - log_w >= 0.0 ? 1.0 : std::exp(w - log_w));
    log_w = log_add(log_w, w);
    // A subtree that turned or diverged inside is no candidate: its states are not a
    // reversible extension of the trajectory, and drawing from them skews the chain's
    // distribution (a 1-D standard normal comes out with sd ~1.14). Its steps still count.
    const bool valid = !sub.turning && !sub.diverging;
    if (uniform(rng) < std::fmin(1.0, pi) && valid) take_proposal(traj, sub);
    n += sub.n_leapfrog;
    sum_accept += sub.sum_accept_prob;
    add_into(traj.rho, sub.rho);
    take_outer_end(traj, sub, forward);

    const bool t1 = is_turning(traj.rho, traj.p_left, traj.p_right, metric);
    bool t2, t3;
    if (forward) {
      sum_into(sc.rho_extended, sc.rho_tree, sc.p_subtree_end);
      t2 = is_turning(sc.rho_extended, traj.p_left, sc.p_subtree_end, metric);
      sum_into(sc.rho_extended, sc.rho_subtree, sc.p_tree_end);
      t3 = is_turning(sc.rho_extended, sc.p_tree_end, traj.p_right, metric);
    } else {
      sum_into(sc.rho_extended, sc.rho_subtree, sc.p_tree_end);
      t2 = is_turning(sc.rho_extended, traj.p_left, sc.p_tree_end, metric);
      sum_into(sc.rho_extended, sc.rho_tree, sc.p_subtree_end);
      t3 = is_turning(sc.rho_extended, sc.p_subtree_end, traj.p_right, metric);
    }
    ++j;
    last_diverging = sub.diverging;
    if (t1 || t2 || t3 || sub.diverging || sub.turning) break;
  }

  stats.tree_depth = j;
  stats.n_leapfrog = n;
  double accept = sum_accept / std::fmax(1.0, static_cast<double>(n));
  if (!std::isfinite(accept)) accept = 0.0;
  stats.accept_prob = std::fmin(1.0, std::fmax(0.0, accept));
  stats.diverging = last_diverging;
  const bool finite = std::all_of(traj.q_proposal.begin(), traj.q_proposal.end(),
                                  [](double x) { return std::isfinite(x); });
  if (!finite) {
    stats.accept_prob = 0.0;
    stats.diverging = true;
    return stats;
  }
  std::swap(state.q, traj.q_proposal);
  std::swap(state.grad_potential, traj.grad_proposal);
  state.potential = traj.potential_proposal;
  return stats;
}

Result<TreeTransitionResult> tree_transition(const LeapfrogIntegrator& integrator, const HmcState& state,
                                             std::uint64_t max_treedepth, kr::platform::ChaCha12Rng& rng) {
  HmcState s = state;
  TreeWorkspace ws(s.q.size());
  auto stats = tree_transition(integrator, s, max_treedepth, rng, ws);
  KR_TRY(stats);
  TreeTransitionResult r;
  r.q = std::move(s.q);
  r.grad = std::move(s.grad_potential);
  r.potential = s.potential;
  r.tree_depth = stats->tree_depth;
  r.accept_prob = stats->accept_prob;
  r.energy = stats->energy;
  r.n_leapfrog = stats->n_leapfrog;
  r.diverging = stats->diverging;
  return r;
}

}  // namespace kr::sampling::tree_hmc
