#pragma once
// The multinomial No-U-Turn transition: a fresh momentum, a trajectory grown by doubling
// in random directions, each doubling a subtree of 2^j leapfrog steps built depth first,
// the next point drawn among the trajectory's states in proportion to exp(H0 - H), and a
// stop at a U-turn, a divergence or the depth limit.
//
// Memory: a chain owns one TreeWorkspace. It holds every vector the transition needs
// (the trajectory, one spare subtree per depth level, the seam copies and the moving
// state), sized on first use and refilled in place afterwards, so a transition on a
// diagonal metric allocates nothing of its own; only the model's evaluations may.
//
// A subtree is built by stepping one moving state: each leaf continues from the previous
// one, so only the momenta at a subtree's ends, its momentum sum and its proposal are
// kept; the trajectory keeps the full states of its two ends.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "sampling/hmc/integrator.hpp"
#include "sampling/hmc/metric.hpp"
#include "platform/chacha_rng.hpp"

namespace kr::sampling::tree_hmc {

// True when rho . M^-1 p_left < 0 or rho . M^-1 p_right < 0 or either product is not
// finite. Diagonal: one pass, terms (rho_i m_i) p_i summed in index order from zero.
bool is_turning(std::span<const double> rho, std::span<const double> p_left, std::span<const double> p_right,
                const kr::sampling::hmc::Metric& metric);

// is_turning on rho_a + rho_b, without forming the sum for a diagonal metric.
bool is_turning_sum(std::span<const double> rho_a, std::span<const double> rho_b, std::span<const double> p_a,
                    std::span<const double> p_b, const kr::sampling::hmc::Metric& metric);

// One subtree (or the whole trajectory): its two end states, the momentum sum, the
// proposal drawn among its states and the bookkeeping of its leaves.
struct TreeNode {
  std::vector<double> q_left, p_left, grad_left;
  std::vector<double> q_right, p_right, grad_right;
  std::vector<double> q_proposal, grad_proposal;
  std::vector<double> rho;
  double potential_proposal = 0.0;
  double log_sum_weight = 0.0;
  std::uint64_t n_leapfrog = 0;
  double sum_accept_prob = 0.0;
  bool diverging = false;
  bool turning = false;
  // A single leaf whose point, gradient and momentum (both ends and the sum) are still
  // those of the workspace's moving state: nothing was copied into the vectors above. Only
  // a leaf that is merged before the next step is left so (the second half of a pair, or
  // the first doubling of a transition), and only on a diagonal metric.
  bool at_moving_state = false;

  void resize(std::size_t d);
};

// The seam data of one doubling, refilled in place.
struct TreeTransitionScratch {
  std::vector<double> rho_tree;        // trajectory's momentum sum before the merge
  std::vector<double> p_tree_end;      // momentum of the trajectory's end being extended
  std::vector<double> p_subtree_end;   // the subtree's momentum next to the old trajectory
  std::vector<double> rho_subtree;     // the subtree's momentum sum
  std::vector<double> rho_extended;    // cross sums of the two seam tests

  explicit TreeTransitionScratch(std::size_t d = 0);
};

// Everything one chain's transitions write into. Subtree levels are added the first time
// a transition reaches them and kept for the chain's life.
class TreeWorkspace {
 public:
  explicit TreeWorkspace(std::size_t d = 0) { reset(d); }
  void reset(std::size_t d);
  std::size_t dim() const noexcept { return dim_; }

  TreeNode trajectory;
  TreeNode subtree;
  TreeTransitionScratch scratch;  // seam copies of a dense metric's U-turn tests
  kr::sampling::hmc::HmcState leaf;  // the moving state the leaves step
  // spares[k]: the second half of a subtree of depth k + 1.
  std::vector<TreeNode> spares;
  // While set, the next leaf writes its point into this node's inner end (left when
  // first_leaf_forward); build_tree sets it so that its result has both ends.
  TreeNode* first_leaf = nullptr;
  bool first_leaf_forward = true;

  void reserve_depth(std::uint64_t depth);
  // Metric::sample_momentum_into with the diagonal's scales kept between draws (the same
  // numbers and stream position).
  void sample_momentum(const kr::sampling::hmc::Metric& metric, kr::platform::ChaCha12Rng& rng,
                       std::span<double> out);

 private:
  std::size_t dim_ = 0;
  std::vector<double> momentum_scale_for_;
  std::vector<double> momentum_scale_;
};

// Builds the subtree of 2^depth leaves from `start` in direction `direction` (> 0 forward,
// else backward) into `out`; one 64-bit draw per merge. Never fails: a failed step is a
// divergent, turning leaf. The workspace must hold spares for depth levels (reserve_depth).
// The ends' points are those of the first and last leaf stepped (meaningful when no step
// failed).
void build_tree(const kr::sampling::hmc::LeapfrogIntegrator& integrator, const kr::sampling::hmc::HmcState& start,
                std::uint64_t depth, std::int32_t direction, const kr::sampling::hmc::Metric& metric, double h0,
                kr::platform::ChaCha12Rng& rng, TreeWorkspace& ws, TreeNode& out);

struct TransitionStats {
  std::uint64_t tree_depth = 0;
  double accept_prob = 0.0;
  double energy = 0.0;
  std::uint64_t n_leapfrog = 0;
  bool diverging = false;
};

// One transition from `state`, which receives the selected position, gradient and
// potential (its momentum is scratch). Validation error when the start Hamiltonian is
// not finite; the state is then unchanged.
Result<TransitionStats> tree_transition(const kr::sampling::hmc::LeapfrogIntegrator& integrator,
                                        kr::sampling::hmc::HmcState& state, std::uint64_t max_treedepth,
                                        kr::platform::ChaCha12Rng& rng, TreeWorkspace& ws);

struct TreeTransitionResult {
  std::vector<double> q;
  std::vector<double> grad;
  double potential = 0.0;
  std::uint64_t tree_depth = 0;
  double accept_prob = 0.0;
  double energy = 0.0;
  std::uint64_t n_leapfrog = 0;
  bool diverging = false;
};

// The same transition on a copy of `state`, with a workspace of its own.
Result<TreeTransitionResult> tree_transition(const kr::sampling::hmc::LeapfrogIntegrator& integrator,
                                             const kr::sampling::hmc::HmcState& state, std::uint64_t max_treedepth,
                                             kr::platform::ChaCha12Rng& rng);

}  // namespace kr::sampling::tree_hmc
