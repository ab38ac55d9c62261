/*
 * Draws, turns and kicks the unit velocity, which b_step finds in the state's momentum slot p. The
 * refresh and the kick both assume a unit vector on entry and rescale their result, so rounding
 * does not build up over many steps. b_step reads the stored gradient and leaves the position
 * alone, so that gradient must already belong to the current q.
 */
#include "sampling/mams/kernels.hpp"

#include <cmath>

#include "core/saturating.hpp"
#include "platform/variates.hpp"

namespace kr::sampling::mams {

std::vector<double> sample_unit_vector(std::uint64_t n, kr::platform::ChaCha12Rng& rng) {
  std::vector<double> z(static_cast<std::size_t>(n));
  double sum = 0.0;
  for (double& v : z) {
    v = kr::platform::standard_normal(rng);
    sum += v * v;
  }
  const double r = std::sqrt(sum);
  if (r > 1e-30) {
    const double inv = 1.0 / r;
    for (double& v : z) v *= inv;
  }
  return z;
}

void partial_velocity_refresh_sphere(std::span<double> u, kr::platform::ChaCha12Rng& rng, double eps,
                                     double trajectory_length, std::vector<double>& scratch) {
  // Equal lengths give one radian: about 0.54 of the old velocity plus 0.84 of the new direction.
  const double t = eps / trajectory_length;
  const double sin_t = std::sin(t);
  const double cos_t = std::cos(t);
  const std::size_t n = u.size();
  if (n == 0) return;
  scratch.resize(n);
  double dot = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double z = kr::platform::standard_normal(rng);
    scratch[i] = z;
    dot += z * u[i];
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Removes the draw's projection on u, which is right only while |u| = 1. In one dimension
    // nothing remains, so u stays as it was although a variate has been used.
    scratch[i] = scratch[i] - u[i] * dot;
    sum += scratch[i] * scratch[i];
  }
  const double r = std::sqrt(sum);
  if (!(r > 1e-12)) return;
  const double inv_r = 1.0 / r;
  double norm2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    u[i] = (scratch[i] * inv_r) * sin_t + u[i] * cos_t;
    norm2 += u[i] * u[i];
  }
  const double inv = 1.0 / std::sqrt(norm2);
  for (std::size_t i = 0; i < n; ++i) u[i] *= inv;
}

void partial_velocity_refresh_sphere(std::span<double> u, kr::platform::ChaCha12Rng& rng, double eps,
                                     double trajectory_length) {
  std::vector<double> scratch;
  partial_velocity_refresh_sphere(u, rng, eps, trajectory_length, scratch);
}

double b_step(kr::sampling::hmc::HmcState& state, std::span<const double> scale, double h, double m) {
  const std::size_t n = state.q.size();
  if (n == 0) return 0.0;
  const double* s = scale.data();
  const double* g = state.grad_potential.data();
  double* u = state.p.data();
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double gi = s[i] * g[i];
    sum += gi * gi;
  }
  const double e = std::sqrt(sum);
  if (e < 1e-30) return 0.0;
  double c = 0.0;
  for (std::size_t i = 0; i < n; ++i) c += ((s[i] * g[i]) / e) * u[i];
  // Clamped by comparison so that a NaN cosine stays NaN.
  if (c < -1.0) c = -1.0;
  if (c > 1.0) c = 1.0;
  // Example with c = 0 and delta = ln 2: d = -0.75, a = -0.5, along = -0.75, keep = 1. The length
  // is 1.25, so u' = 0.8 u - 0.6 g/e, and the result is m ln 1.25.
  const double delta = (h * e) / m;
  const double d = std::expm1(-2.0 * delta);  // zeta^2 - 1 with zeta = exp(-delta)
  const double a = std::expm1(-delta);        // zeta - 1
  // The exact flow scales the part of u along g and leaves its orthogonal part alone
  // (up to the common factor): u' ~ 2 zeta u + g_hat (zeta^2 - 1 + c (1 - zeta)^2).
  const double along = d + c * (a * a);
  // This is 2 zeta. Multiplying the cosh and sinh form through by it leaves only decaying
  // exponentials, so a large delta cannot overflow.
  const double keep = 2.0 + 2.0 * a;
  double norm2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    u[i] = ((s[i] * g[i]) / e) * along + u[i] * keep;
    norm2 += u[i] * u[i];
  }
  const double r = std::sqrt(norm2);
  if (r > 1e-12) {
    const double inv = 1.0 / r;
    for (std::size_t i = 0; i < n; ++i) u[i] *= inv;
  } else {
    // Reached when almost no length is left, as with u along g and a large delta, where dividing
    // by r would magnify rounding errors.
    for (std::size_t i = 0; i < n; ++i) u[i] = (-s[i] * g[i]) / e;
  }
  // fmax turns a NaN tau into -1, keeping log1p inside its domain.
  const double tau = std::fmax((c + 1.0) * (0.5 * d), -1.0);
  // A NaN gradient still shows in the result, through delta.
  return m * (delta + std::log1p(tau));
}

std::uint64_t saturating_round_to_u64(double x) noexcept { return kr::core::saturating_u64(std::round(x)); }

}  // namespace kr::sampling::mams
