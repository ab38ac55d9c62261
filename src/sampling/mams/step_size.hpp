#pragma once
// The step-size search of a MAMS chain: batches of five trial transitions from the
// chain's current point, growing eps by 1.5 while all five are accepted and halving it
// while at most two are, until a batch accepts three or four or ten batches have run.
// The result lies in [1e-4, L / 2]; L must be at least 2e-4 (callers refuse smaller ones).

#include <cstdint>
#include <functional>
#include <span>

#include "platform/chacha_rng.hpp"
#include "sampling/hmc/integrator.hpp"
#include "sampling/posterior/posterior.hpp"

namespace kr::sampling::mams {

// The smallest trajectory length the search accepts.
inline constexpr double kMinSearchLength = 2e-4;

// The leapfrog count of a transition: L / eps rounded half away from zero, at least 1,
// at most `limit`.
std::uint64_t mams_step_count(double trajectory_length, double eps, std::uint64_t limit) noexcept;

// The search over any trial: `accepted(n_steps, eps)` runs one transition and tells
// whether it was accepted.
double find_mams_step_size_with(double trajectory_length,
                                const std::function<bool(std::uint64_t n_steps, double eps)>& accepted);

// The search with real transitions from `state` (which is not changed); advances `rng`.
double find_mams_step_size(const kr::sampling::hmc::HmcState& state,
                           const kr::sampling::posterior::Posterior& posterior, std::span<const double> precond,
                           kr::platform::ChaCha12Rng& rng, double trajectory_length);

}  // namespace kr::sampling::mams
