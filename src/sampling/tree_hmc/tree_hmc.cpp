#include "sampling/tree_hmc/tree_hmc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/internal_fault.hpp"
#include "core/try.hpp"
#include "platform/cancel.hpp"
#include "platform/variates.hpp"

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

// log_add(a, b) and second_share(a, b) together, bit for bit, from one exponential: for
// finite weights both use exp(-|a - b|) (the other exponential of log_add is exp(0) = 1).
struct MergedWeights {
  double log_sum;
  double share;
};

MergedWeights merge_weights(double a, double b) noexcept {
  a = nan_as_neg_inf(a);
  b = nan_as_neg_inf(b);
  if (!std::isfinite(a) || !std::isfinite(b)) return {log_add(a, b), second_share(a, b)};
  const double delta = a - b;
  const double e = std::exp(delta > 0.0 ? -delta : delta);
  const double log_sum = delta > 0.0 ? a + std::log(1.0 + e) : b + std::log(e + 1.0);
  if (!std::isfinite(delta)) return {log_sum, 0.0};
  return {log_sum, delta > 0.0 ? e / (1.0 + e) : 1.0 / (e + 1.0)};
}

void assign(std::vector<double>& dst, std::span<const double> src) { dst.assign(src.begin(), src.end()); }

void add_into(std::vector<double>& acc, std::span<const double> x) {
  const std::size_t n = std::min(acc.size(), x.size());
  for (std::size_t i = 0; i < n; ++i) acc[i] += x[i];
}

void sum_into(std::vector<double>& out, std::span<const double> a, std::span<const double> b) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] + b[i];
}

// The proposal of `from` becomes `into`'s (vectors exchanged, not copied; copied from the
// moving state for a leaf still held there).
void take_proposal(TreeNode& into, TreeNode& from, const TreeWorkspace& ws) {
  if (from.at_moving_state) {
    assign(into.q_proposal, ws.leaf.q);
    assign(into.grad_proposal, ws.leaf.grad_potential);
    into.potential_proposal = ws.leaf.potential;
    return;
  }
  std::swap(into.q_proposal, from.q_proposal);
  std::swap(into.grad_proposal, from.grad_proposal);
  into.potential_proposal = from.potential_proposal;
}

// The outer end momentum of `from` (right forward, left backward) becomes `into`'s.
void take_end_momentum(TreeNode& into, TreeNode& from, bool forward, const TreeWorkspace& ws) {
  std::vector<double>& end = forward ? into.p_right : into.p_left;
  if (from.at_moving_state) {
    assign(end, ws.leaf.p);
  } else {
    std::swap(end, forward ? from.p_right : from.p_left);
  }
}

// A node's momentum sum and end momenta, wherever they are held.
struct Momenta {
  const double* rho;
  const double* left;
  const double* right;
};

Momenta momenta_of(const TreeNode& node, const TreeWorkspace& ws) {
  if (node.at_moving_state) {
    const double* p = ws.leaf.p.data();
    return {p, p, p};
  }
  return {node.rho.data(), node.p_left.data(), node.p_right.data()};
}

// One leapfrog step of the moving state ws.leaf (the point the subtree has reached) into
// a leaf node. The step is the one the previous leaf ended with, so nothing is copied in;
// the leaf records its momentum (both ends and the sum) and its point as the proposal.
// A leaf merged before the next step (`in_place`, diagonal metric) keeps its vectors in
// the moving state instead.
void leaf(const LeapfrogIntegrator& integrator, std::int32_t direction, const Metric& metric, double h0,
          TreeWorkspace& ws, TreeNode& out, bool in_place) {
  HmcState& s = ws.leaf;
  out.n_leapfrog = 1;
  out.at_moving_state = false;
  // A cancel request ends the subtree here as a failed step would; the transition then
  // returns the cancelled error.
  double kinetic = 0.0;
  bool stepped = !kr::platform::cancel::cancelled();
  if (stepped) {
    auto k = integrator.step_with_kinetic(s, static_cast<double>(direction) * integrator.step_size());
    stepped = k.has_value();
    if (stepped) kinetic = *k;
  }
  if (!stepped) {
    // Nothing continues from a failed step: the subtree is divergent, never proposed, and
    // the transition stops with it. Its momenta are zero (no U-turn test can use them).
    std::fill(out.p_left.begin(), out.p_left.end(), 0.0);
    std::fill(out.p_right.begin(), out.p_right.end(), 0.0);
    std::fill(out.rho.begin(), out.rho.end(), 0.0);
    out.log_sum_weight = -kInf;
    out.sum_accept_prob = 0.0;
    out.diverging = true;
    out.turning = true;
    ws.first_leaf = nullptr;
    return;
  }
  const double h = kinetic + s.potential;
  const double dh = h - h0;
  // Divergence is an energy error that grew past the threshold (or is not a number); a
  // large drop in energy is a move towards the typical set, the one thing a chain started
  // far out in the tails must be allowed to make.
  const bool diverging = !std::isfinite(h) || !(dh <= kMaxEnergyError);
  out.log_sum_weight = diverging ? -kInf : -dh;
  out.sum_accept_prob = std::isfinite(dh) ? std::fmin(1.0, std::exp(-dh)) : 0.0;
  out.diverging = diverging;
  out.turning = false;
  if (in_place && !metric.is_dense() && ws.first_leaf == nullptr) {
    out.at_moving_state = true;
    return;
  }
  assign(out.p_left, s.p);
  assign(out.p_right, s.p);
  assign(out.rho, s.p);
  assign(out.q_proposal, s.q);
  assign(out.grad_proposal, s.grad_potential);
  out.potential_proposal = s.potential;
  // The first leaf of a subtree built through build_tree gives that subtree's inner end.
  if (ws.first_leaf != nullptr) {
    TreeNode& first = *ws.first_leaf;
    assign(ws.first_leaf_forward ? first.q_left : first.q_right, s.q);
    assign(ws.first_leaf_forward ? first.grad_left : first.grad_right, s.grad_potential);
    ws.first_leaf = nullptr;
  }
}

// The three U-turn tests of a seam on a diagonal metric in one pass, each the sum of
// is_turning_sum in index order (the six sums interleave; every one keeps its own order).
// Test k looks at x_k + y_k against the momenta left_k and right_k. The sum x_1 + y_1 is
// also written to sum_out, which may be x_1 (each entry is read before it is written).
struct SeamTest {
  const double* x;
  const double* y;
  const double* left;
  const double* right;
};

bool seam_turning(std::size_t n, const double* m, const SeamTest& t1, const SeamTest& t2, const SeamTest& t3,
                  double* sum_out) {
  double a1 = 0.0, b1 = 0.0, a2 = 0.0, b2 = 0.0, a3 = 0.0, b3 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r1 = t1.x[i] + t1.y[i];
    const double r2 = t2.x[i] + t2.y[i];
    const double r3 = t3.x[i] + t3.y[i];
    const double l1 = t1.left[i], q1 = t1.right[i];
    const double l2 = t2.left[i], q2 = t2.right[i];
    const double l3 = t3.left[i], q3 = t3.right[i];
    const double u1 = r1 * m[i];
    const double u2 = r2 * m[i];
    const double u3 = r3 * m[i];
    a1 += u1 * l1;
    b1 += u1 * q1;
    a2 += u2 * l2;
    b2 += u2 * q2;
    a3 += u3 * l3;
    b3 += u3 * q3;
    sum_out[i] = r1;
  }
  // Evaluated as the three separate tests would be: any one turning turns the seam.
  const bool c1 = turning_sums(a1, b1);
  const bool c2 = turning_sums(a2, b2);
  const bool c3 = turning_sums(a3, b3);
  return c1 || c2 || c3;
}

// The first test of seam_turning alone, with the same sums.
bool single_seam_turning(std::size_t n, const double* m, const SeamTest& t, double* sum_out) {
  double a = 0.0, b = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = t.x[i] + t.y[i];
    const double u = r * m[i];
    a += u * t.left[i];
    b += u * t.right[i];
    sum_out[i] = r;
  }
  return turning_sums(a, b);
}

// The U-turn tests of joining `newer` to `older` (`newer` built after it, in the build
// direction) on a diagonal metric: the joined whole, and each part extended by the other's
// nearest momentum. older.rho becomes the joined momentum sum. When both parts are single
// points (each one's momentum sum is its momentum at both ends) the three tests are one and
// the same, operand for operand, and it is computed once.
bool join_turning_diagonal(TreeNode& older, const Momenta& newer, bool forward, const Metric& metric,
                           bool single_points) {
  const std::size_t n = older.rho.size();
  KR_ASSERT(metric.inv_mass_diag.size() >= n, kWhere, "inverse-mass diagonal shorter than the trajectory's");
  const double* m = metric.inv_mass_diag.data();
  // Forward the new outer end is newer's right one, and the seam is older's right end
  // against newer's left; backward the mirror image.
  const double* left_end = forward ? older.p_left.data() : newer.left;
  const double* right_end = forward ? newer.right : older.p_right.data();
  const SeamTest whole{older.rho.data(), newer.rho, left_end, right_end};
  if (single_points) return single_seam_turning(n, m, whole, older.rho.data());
  const double* older_inner = forward ? older.p_right.data() : older.p_left.data();
  const double* newer_inner = forward ? newer.left : newer.right;
  return seam_turning(n, m, whole,
                      {older.rho.data(), newer_inner, forward ? older.p_left.data() : newer_inner,
                       forward ? newer_inner : older.p_right.data()},
                      {newer.rho, older_inner, forward ? older_inner : newer.left,
                       forward ? newer.right : older_inner},
                      older.rho.data());
}

// Recursion of build_tree from the moving state.
// `in_place`: the subtree is merged as soon as it is built (a leaf may stay in the moving
// state).
void build_from_current(const LeapfrogIntegrator& integrator, std::uint64_t depth, std::int32_t direction,
                        const Metric& metric, double h0, kr::platform::ChaCha12Rng& rng, TreeWorkspace& ws,
                        TreeNode& out, bool in_place) {
  if (depth == 0) {
    leaf(integrator, direction, metric, h0, ws, out, in_place);
    return;
  }
  build_from_current(integrator, depth - 1, direction, metric, h0, rng, ws, out, false);
  if (out.diverging || out.turning) return;

  // The second half continues from where the first one ended: the moving state.
  const bool forward = direction > 0;
  TreeNode& second = ws.spares[depth - 1];
  build_from_current(integrator, depth - 1, direction, metric, h0, rng, ws, second, true);

  const MergedWeights w = merge_weights(out.log_sum_weight, second.log_sum_weight);
  if (uniform(rng) < std::fmin(1.0, w.share)) take_proposal(out, second, ws);
  out.n_leapfrog += second.n_leapfrog;
  out.diverging = out.diverging || second.diverging;
  out.log_sum_weight = w.log_sum;
  out.sum_accept_prob += second.sum_accept_prob;

  bool seam;
  if (!metric.is_dense()) {
    seam = join_turning_diagonal(out, momenta_of(second, ws), forward, metric, depth == 1);
  } else {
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
    seam = c1 || c2 || c3;
  }
  take_end_momentum(out, second, forward, ws);
  out.turning = out.turning || seam || second.turning;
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
    : rho_tree(d, 0.0), p_tree_end(d, 0.0), p_subtree_end(d, 0.0), rho_subtree(d, 0.0), rho_extended(d, 0.0) {}

void TreeWorkspace::reset(std::size_t d) {
  dim_ = d;
  trajectory.resize(d);
  subtree.resize(d);
  scratch = TreeTransitionScratch(d);
  leaf.q.assign(d, 0.0);
  leaf.p.assign(d, 0.0);
  leaf.grad_potential.assign(d, 0.0);
  spares.clear();
  first_leaf = nullptr;
  // Sized now so that the first draw's scales allocate nothing.
  momentum_scale_for_.clear();
  momentum_scale_for_.reserve(d);
  momentum_scale_.assign(d, 1.0);
}

void TreeWorkspace::reserve_depth(std::uint64_t depth) {
  while (spares.size() < depth) spares.emplace_back().resize(dim_);
}

void TreeWorkspace::sample_momentum(const Metric& metric, kr::platform::ChaCha12Rng& rng, std::span<double> out) {
  if (metric.is_dense()) {
    metric.sample_momentum_into(rng, out);
    return;
  }
  KR_ASSERT(out.size() == metric.inv_mass_diag.size(), kWhere,
            "momentum of " + std::to_string(out.size()) + " entries for dimension " +
                std::to_string(metric.inv_mass_diag.size()));
  // The scales sqrt(1 / d_i) of the diagonal (1 where d_i is not positive) change only when
  // the metric does; the draw is then z_i times the scale, as Metric::sample_momentum_into.
  if (momentum_scale_for_ != metric.inv_mass_diag) {
    momentum_scale_for_ = metric.inv_mass_diag;
    momentum_scale_.resize(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double d = momentum_scale_for_[i];
      momentum_scale_[i] = d > 0.0 ? std::sqrt(1.0 / d) : 1.0;
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kr::platform::standard_normal(rng) * momentum_scale_[i];
}

void build_tree(const LeapfrogIntegrator& integrator, const HmcState& start, std::uint64_t depth,
                std::int32_t direction, const Metric& metric, double h0, kr::platform::ChaCha12Rng& rng,
                TreeWorkspace& ws, TreeNode& out) {
  KR_ASSERT(ws.spares.size() >= depth, kWhere, "workspace holds fewer subtree levels than the depth");
  HmcState& s = ws.leaf;
  assign(s.q, start.q);
  assign(s.p, start.p);
  assign(s.grad_potential, start.grad_potential);
  s.potential = start.potential;
  const bool forward = direction > 0;
  ws.first_leaf = &out;
  ws.first_leaf_forward = forward;
  build_from_current(integrator, depth, direction, metric, h0, rng, ws, out, false);
  ws.first_leaf = nullptr;
  // The outer end is where the moving state stopped.
  assign(forward ? out.q_right : out.q_left, s.q);
  assign(forward ? out.grad_right : out.grad_left, s.grad_potential);
}

namespace {

// The U-turn tests of a doubling on a dense metric, as is_turning on the summed vectors.
bool doubling_turning_dense(const TreeNode& traj, bool forward, const Metric& metric, TreeTransitionScratch& sc) {
  // traj already holds the merged sum and both new ends; sc the old sum and the seam momenta.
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
  return t1 || t2 || t3;
}

}  // namespace

Result<TransitionStats> tree_transition(const LeapfrogIntegrator& integrator, HmcState& state,
                                        std::uint64_t max_treedepth, kr::platform::ChaCha12Rng& rng,
                                        TreeWorkspace& ws) {
  const std::size_t d = state.q.size();
  if (ws.dim() != d) ws.reset(d);
  const Metric& metric = integrator.metric();
  TreeNode& traj = ws.trajectory;

  ws.sample_momentum(metric, rng, traj.p_left);
  const double h0 = kr::sampling::hmc::kinetic_energy_lanes(metric, traj.p_left) + state.potential;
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
  HmcState& moving = ws.leaf;
  const bool dense = metric.is_dense();
  std::uint64_t j = 0;
  bool last_diverging = false;
  while (j < max_treedepth) {
    const std::int32_t v = (rng.next_u32() >> 31) != 0 ? 1 : -1;
    const bool forward = v > 0;
    // The subtree grows from the trajectory's end on its side.
    assign(moving.q, forward ? traj.q_right : traj.q_left);
    assign(moving.p, forward ? traj.p_right : traj.p_left);
    assign(moving.grad_potential, forward ? traj.grad_right : traj.grad_left);
    moving.potential = 0.0;
    if (dense) {
      assign(sc.rho_tree, traj.rho);
      assign(sc.p_tree_end, forward ? traj.p_right : traj.p_left);
    }

    ws.reserve_depth(j);
    build_from_current(integrator, j, v, metric, h0, rng, ws, sub, true);
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());

    const double w = nan_as_neg_inf(sub.log_sum_weight);
    double pi;
    if (w != -kInf && std::isfinite(w) && std::isfinite(log_w) && w - log_w < 0.0) {
      // log_add(log_w, w) with its exp(0) = 1 written out, sharing exp(w - log_w) with pi.
      const double e = std::exp(w - log_w);
      pi = e;
      log_w = log_w + std::log(1.0 + e);
    } else {
      pi = w == -kInf ? 0.0 : (w - log_w >= 0.0 ? 1.0 : std::exp(w - log_w));
      log_w = log_add(log_w, w);
    }
    // A subtree that turned or diverged inside is no candidate: its states are not a
    // reversible extension of the trajectory, and drawing from them skews the chain's
    // distribution (a 1-D standard normal comes out with sd ~1.14). Its steps still count.
    const bool valid = !sub.turning && !sub.diverging;
    if (uniform(rng) < std::fmin(1.0, pi) && valid) take_proposal(traj, sub, ws);
    n += sub.n_leapfrog;
    sum_accept += sub.sum_accept_prob;

    // The three U-turn tests: the whole new trajectory, and the old trajectory and the
    // subtree each extended by the other's nearest state. The new end's point is the
    // moving state's, its momentum the subtree's outer one. The first doubling joins two
    // single points.
    bool turned = false;
    if (!dense) turned = join_turning_diagonal(traj, momenta_of(sub, ws), forward, metric, j == 0);
    if (dense) assign(sc.p_subtree_end, forward ? sub.p_left : sub.p_right);
    take_end_momentum(traj, sub, forward, ws);
    if (forward) {
      std::swap(traj.q_right, moving.q);
      std::swap(traj.grad_right, moving.grad_potential);
    } else {
      std::swap(traj.q_left, moving.q);
      std::swap(traj.grad_left, moving.grad_potential);
    }
    if (dense) {
      assign(sc.rho_subtree, sub.rho);
      add_into(traj.rho, sub.rho);
      turned = doubling_turning_dense(traj, forward, metric, sc);
    }
    ++j;
    last_diverging = sub.diverging;
    if (turned || sub.diverging || sub.turning) break;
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
