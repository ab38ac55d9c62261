#pragma once
// Spans of a WALNUTS trajectory: a contiguous stretch held by its two outer states, the
// state it proposes and three log weights (minus the Hamiltonian of each end, the log of
// the summed weights of all its states). Spans move from builder to test to join and are
// never copied; the inner states of a trajectory are never kept.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/chacha_rng.hpp"
#include "sampling/hmc/integrator.hpp"
#include "sampling/hmc/metric.hpp"

namespace kr::sampling::walnuts {

// The candidate a span offers as the chain's next state (no momentum: each transition
// draws a fresh one).
struct ProposalW {
  std::vector<double> q;
  std::vector<double> grad_potential;
  double potential = 0.0;
};

struct SpanW {
  kr::sampling::hmc::HmcState left;   // earliest state in integration time
  kr::sampling::hmc::HmcState right;  // latest state
  ProposalW proposal;
  double log_weight_left = 0.0;   // -H of left
  double log_weight_right = 0.0;  // -H of right
  double log_sum_weight = 0.0;    // log of the summed exp(-H) of all states

  // A span of one state: left a copy, right the state itself, the proposal a copy of its
  // position, gradient and potential, all three log weights `log_weight`.
  static SpanW from_state(kr::sampling::hmc::HmcState state, double log_weight);
};

// The U-turn test of two adjacent spans (`extension` on the right of `existing` when
// `forward`): with dq the right end's q minus the left end's q and w = M^-1 dq, a U-turn
// when p_right . w or p_left . w is negative or not finite. Only the outer ends are read.
bool is_uturn(bool forward, const SpanW& existing, const SpanW& extension, const kr::sampling::hmc::Metric& metric);
// The same test on the two outer states themselves: `left` the left span's left end,
// `right` the right span's right end.
bool is_uturn_between(const kr::sampling::hmc::HmcState& left, const kr::sampling::hmc::HmcState& right,
                      const kr::sampling::hmc::Metric& metric);
// The same test with a dense metric's products in `buffer` (at least max(|q|, dim) + 2 dim
// entries; a shorter one: new vectors).
bool is_uturn_between(const kr::sampling::hmc::HmcState& left, const kr::sampling::hmc::HmcState& right,
                      const kr::sampling::hmc::Metric& metric, std::span<double> buffer);

// Joins two adjacent spans (`newer` on the right of `older` when `forward`), taking both
// over. The joined log weight is the log-sum-exp (NaN read as -inf). The newer proposal
// wins with probability min(1, W_new / W_old) when `biased`, W_new / (W_old + W_new)
// otherwise; one 64-bit output is drawn exactly when the weight difference is finite.
SpanW combine_spans(kr::platform::ChaCha12Rng& rng, bool biased, bool forward, SpanW older, SpanW newer);

// The choice combine_spans makes from the two log-sum weights: the joined weight and
// whether the newer proposal wins, with the same draw.
struct JoinChoice {
  double log_sum_weight = 0.0;
  bool take_newer = false;
};
JoinChoice choose_join(kr::platform::ChaCha12Rng& rng, bool biased, double older_log_sum_weight,
                       double newer_log_sum_weight);

// What one WALNUTS transition leaves the chain.
struct WalnutsTransitionResult {
  std::vector<double> q;
  std::vector<double> grad_potential;
  double potential = 0.0;
  std::uint64_t tree_depth = 0;  // doublings attempted, the stopping one included
  double accept_prob = 0.0;      // mean acceptance term of the macro steps, in [0, 1]
  double energy = 0.0;           // H0: the start with its fresh momentum
  std::uint64_t n_leapfrog = 0;  // micro steps integrated, reversibility runs included
  bool diverging = false;
};
using TransitionResultW = WalnutsTransitionResult;

struct WalnutsDrawStats {
  double accept_prob = 0.0;
  std::uint64_t tree_depth = 0;
  bool diverging = false;
  double energy = 0.0;
};

// Moves the transition's proposal into the chain state. A position with a non-finite
// entry is replaced by the last good one (position, potential, gradient) and the draw
// counts as diverging with acceptance 0; a finite one becomes the last good one.
WalnutsDrawStats recover_state_after_transition(kr::sampling::hmc::HmcState& state, WalnutsTransitionResult transition,
                                                std::vector<double>& last_good_q, double& last_good_potential,
                                                std::vector<double>& last_good_grad_potential);

}  // namespace kr::sampling::walnuts
