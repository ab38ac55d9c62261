/*
 * Turns accept/reject outcomes into a step size through a bounded multiplicative loop that knows
 * only a callback. The real callback restarts from a copy of the caller's state while the
 * generator runs on, so trials of a batch differ only in their random draws.
 */
#include "sampling/mams/step_size.hpp"

#include <cmath>

#include "sampling/mams/kernels.hpp"
#include "sampling/mams/transition.hpp"

namespace kr::sampling::mams {

namespace {

constexpr double kFloor = 1e-4;
constexpr int kBatches = 10;
constexpr int kTrials = 5;
// With L = 1 and eps = 1e-4, 10000 steps become 1024, so such a trial covers only about a tenth of
// L.
constexpr std::uint64_t kSearchStepCap = 1024;

}  // namespace

std::uint64_t mams_step_count(double trajectory_length, double eps, std::uint64_t limit) noexcept {
  std::uint64_t n = saturating_round_to_u64(trajectory_length / eps);
  if (n == 0) n = 1;
  if (n > limit) n = limit;
  return n;
}

double find_mams_step_size_with(double trajectory_length,
                                const std::function<bool(std::uint64_t n_steps, double eps)>& accepted) {
  // L >= 2e-4 keeps this at or above kFloor; the bounds would cross otherwise.
  const double upper = 0.5 * trajectory_length;
  const double start = trajectory_length / 10.0;
  double eps = start > 0.01 ? start : 0.01;
  for (int batch = 0; batch < kBatches; ++batch) {
    const std::uint64_t n = mams_step_count(trajectory_length, eps, kSearchStepCap);
    int count = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
      if (accepted(n, eps)) ++count;
    }
    const double fraction = static_cast<double>(count) / static_cast<double>(kTrials);
    double factor = 0.0;
    // 5/5 grows, 2/5 = 0.4 halves, 3/5 and 4/5 end the search.
    if (fraction > 0.95) {
      factor = 1.5;
    } else if (fraction < 0.5) {
      factor = 0.5;
    } else {
      return std::fmin(std::fmax(eps, kFloor), upper);
    }
    eps = std::fmin(std::fmax(eps * factor, kFloor), upper);
  }
  // Reached after the tenth adjustment, so this eps may not have been tried itself.
  return std::fmin(std::fmax(eps, kFloor), upper);
}

double find_mams_step_size(const kr::sampling::hmc::HmcState& state,
                           const kr::sampling::posterior::Posterior& posterior, std::span<const double> precond,
                           kr::platform::ChaCha12Rng& rng, double trajectory_length) {
  kr::sampling::hmc::HmcState work;
  MamsScratch scratch;
  return find_mams_step_size_with(trajectory_length, [&](std::uint64_t n, double eps) {
    // The transition overwrites its state, and even a rejection reverses the velocity, hence the
    // full reset.
    work.q.assign(state.q.begin(), state.q.end());
    work.p.assign(state.p.begin(), state.p.end());
    work.grad_potential.assign(state.grad_potential.begin(), state.grad_potential.end());
    work.potential = state.potential;
    return mams_transition_in_place(work, n, posterior, precond, eps, trajectory_length, rng, scratch).accepted;
  });
}

}  // namespace kr::sampling::mams
