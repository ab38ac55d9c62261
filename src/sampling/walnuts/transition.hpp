#pragma once
// One WALNUTS transition: a No-U-Turn trajectory doubled in random directions whose macro
// steps each take as many leapfrog micro steps as their energy error needs.
//
// A macro step from state z (log weight w0) tries the levels k = 0 .. A (A =
// max_step_halvings) of B * 2^k micro steps of eps / 2^k (B = min_micro_steps) and takes
// the first level whose end has a finite log weight within max_energy_error of w0. The
// level is kept only when no coarser level, level 0 included, run backwards from the
// level's end, also passes the energy test; otherwise the macro step fails. The level a
// macro step takes from z is then the level the reversed step takes from its end, so the
// choice of the micro step keeps the target.
//
// Random draws of a transition, in order: the momentum; per doubling one 32-bit direction
// (its top bit, 1 forward), the joins inside the new span in post-order, then the join of
// the new span to the trajectory; one 64-bit output per join whose weight difference is
// finite.

#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "platform/chacha_rng.hpp"
#include "sampling/hmc/integrator.hpp"
#include "sampling/walnuts/config.hpp"
#include "sampling/walnuts/span.hpp"

namespace kr::sampling::walnuts {

// The running counts of one transition.
struct TransitionStats {
  std::uint64_t n_leapfrog = 0;  // every micro step integrated, failed and backward ones included
  std::uint64_t n_accept = 0;    // acceptance terms, one per macro step attempted
  double sum_accept = 0.0;       // their sum; each exp(-|w - w0|) of level 0, or 0
};

// Divergent: no level of a macro step kept the energy error within bounds. Irreversible: a
// level did, but a coarser one also does backwards from its end, so the step cannot be
// retraced; the build ends as after a divergence, but nothing went unstable and the
// transition is not reported as divergent.
enum class SpanBuildStop : std::uint8_t { Divergent = 0, UTurn = 1, Irreversible = 2 };

// The states one chain's transitions work on, kept with their storage from transition to
// transition so that a macro step allocates nothing beyond what the model's gradient does.
// A state slot is shared by the spans that hold it (a one-state span holds its state as
// left end, right end and proposal at once) and returns to the free list when the last
// holder lets it go. One workspace serves one transition at a time.
class WalnutsWorkspace {
 public:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  // A free slot with one holder; its vectors keep whatever they held.
  std::uint32_t acquire() {
    if (free_.empty()) grow();
    const std::uint32_t slot = free_.back();
    free_.pop_back();
    holders_[slot] = 1;
    return slot;
  }
  void retain(std::uint32_t slot) noexcept { ++holders_[slot]; }
  void release(std::uint32_t slot) {
    if (--holders_[slot] == 0) free_.push_back(slot);
  }
  // Every slot free again (the storage stays).
  void reset();
  kr::sampling::hmc::HmcState& state(std::uint32_t slot) noexcept { return states_[slot]; }
  // Working space of at least n doubles for the metric's products, kept from call to call.
  std::span<double> buffer(std::size_t n) {
    if (buffer_.size() < n) buffer_.resize(n);
    return {buffer_.data(), buffer_.size()};
  }

 private:
  void grow();  // one more free slot

  std::deque<kr::sampling::hmc::HmcState> states_;  // stable addresses as it grows
  std::vector<std::uint32_t> holders_;
  std::vector<std::uint32_t> free_;
  std::vector<double> buffer_;
};

// One macro step from `start` (log weight `w0`) in the sense of `forward`.
struct MacroStep {
  kr::sampling::hmc::HmcState state;  // the end state (when accepted)
  double log_weight = 0.0;            // its -H
  std::uint64_t level = 0;            // the first level that passed the energy test
  bool accepted = false;              // false: no level passed, or a coarser one passed backwards
  bool irreversible = false;          // the latter
};

MacroStep macro_step(const kr::sampling::hmc::LeapfrogIntegrator& integrator, const kr::sampling::hmc::HmcState& start,
                     double w0, bool forward, const WalnutsConfig& config, TransitionStats& stats);

// A new span of 2^depth macro steps next to `span` (on its right when `forward`), or the
// stop that ended it: Divergent or Irreversible when a macro step failed, UTurn when two
// halves inside the new span turned. `config` must have passed validate().
std::expected<SpanW, SpanBuildStop> build_span_with_policy(const kr::sampling::hmc::LeapfrogIntegrator& integrator,
                                                           kr::platform::ChaCha12Rng& rng, std::uint64_t depth,
                                                           bool forward, const SpanW& span,
                                                           const kr::sampling::hmc::Metric& metric,
                                                           TransitionStats& stats, const WalnutsConfig& config);

// One transition from `current` with the integrator's metric and step size. Errors: the
// options' check (before any draw) and a non-finite start Hamiltonian (after the momentum
// draw); a failing model evaluation only fails a micro-step level.
Result<WalnutsTransitionResult> walnuts_transition(const kr::sampling::hmc::LeapfrogIntegrator& integrator,
                                                   const kr::sampling::hmc::HmcState& current,
                                                   const WalnutsConfig& config, kr::platform::ChaCha12Rng& rng);
// The same transition on a chain's reused workspace (same draws, same result).
Result<WalnutsTransitionResult> walnuts_transition(const kr::sampling::hmc::LeapfrogIntegrator& integrator,
                                                   const kr::sampling::hmc::HmcState& current,
                                                   const WalnutsConfig& config, kr::platform::ChaCha12Rng& rng,
                                                   WalnutsWorkspace& workspace);

}  // namespace kr::sampling::walnuts
