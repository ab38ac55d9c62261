#pragma once
// One Metropolis-adjusted microcanonical transition: a partial refresh of the unit
// velocity, n_steps of the norm-preserving leapfrog, and a Metropolis test on the energy
// error (potential change plus the summed kinetic changes). A step that cannot be
// evaluated, an energy error above 1000 or not finite, or an end position with a
// non-finite entry makes the transition divergent (energy error +inf). A rejected or
// divergent transition returns to the start point with the refreshed velocity reversed.
// Nothing is ever returned as an error: every failure of the posterior is a divergence, and
// so is a trajectory cut short by a cancel request.
//
// Random draws, in order: the refresh's n normals, then at most one 64-bit uniform.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/chacha_rng.hpp"
#include "sampling/hmc/integrator.hpp"
#include "sampling/posterior/posterior.hpp"

namespace kr::sampling::mams {

struct MamsTransitionResult {
  kr::sampling::hmc::HmcState state;
  double energy_error = 0.0;
  std::uint64_t n_leapfrog = 0;
  bool accepted = false;
};

// What a transition reports besides the chain's next state.
struct MamsStepStats {
  double energy_error = 0.0;
  std::uint64_t n_leapfrog = 0;
  bool accepted = false;
};

// The vectors a chain reuses from one transition to the next.
struct MamsScratch {
  std::vector<double> q0;
  std::vector<double> u0;
  std::vector<double> g0;
  std::vector<double> refresh;
  std::vector<double> unit_grad;  // scale * grad_potential / |scale * grad_potential|
};

// The transition from `state` (which must carry the potential and gradient of its
// position; `precond` holds at least as many scales as `state.q`).
MamsTransitionResult mams_transition(const kr::sampling::hmc::HmcState& state, std::uint64_t n_steps,
                                     const kr::sampling::posterior::Posterior& posterior,
                                     std::span<const double> precond, double eps, double trajectory_length,
                                     kr::platform::ChaCha12Rng& rng);

// The same transition advancing the chain's state in place (its next state in every
// outcome), with the chain's scratch vectors. Draws and numbers equal mams_transition's.
MamsStepStats mams_transition_in_place(kr::sampling::hmc::HmcState& state, std::uint64_t n_steps,
                                       const kr::sampling::posterior::Posterior& posterior,
                                       std::span<const double> precond, double eps, double trajectory_length,
                                       kr::platform::ChaCha12Rng& rng, MamsScratch& scratch);

// One leapfrog step on `state` in place; the kinetic-energy change, or false when the
// posterior cannot be evaluated at the new position or gives a gradient of another length
// (the state is then partly moved), or when the state's vectors or the scales are too
// short for its position (nothing moved).
// Dimension >= 2: two b_step half updates around the position step q += (s eps) u.
// Dimension <= 1: q += u eps, no scale and no velocity change, kinetic change 0.
bool mams_leapfrog_step(const kr::sampling::posterior::Posterior& posterior, kr::sampling::hmc::HmcState& state,
                        std::span<const double> precond, double eps, double& kinetic_change);

}  // namespace kr::sampling::mams
