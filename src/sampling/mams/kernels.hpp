#pragma once
// The velocity kernels of the microcanonical dynamics. The velocity has unit Euclidean
// norm and lives in preconditioned coordinates (the position moves by scale_i * eps * u_i).
// Every sum runs over the coordinates in index order from zero, in plain loops, so that
// the numbers do not depend on vectorised reductions.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/chacha_rng.hpp"
#include "sampling/hmc/integrator.hpp"

namespace kr::sampling::mams {

// A velocity uniform on the unit sphere of dimension n: n standard normals in index
// order scaled by the reciprocal of their norm (left as drawn when the norm is not above
// 1e-30). n = 0 draws nothing.
std::vector<double> sample_unit_vector(std::uint64_t n, kr::platform::ChaCha12Rng& rng);

// Turns the unit velocity u by the angle eps / trajectory_length towards a uniformly
// drawn direction orthogonal to it, then renormalises. Draws one normal per coordinate
// (none for an empty u); when the orthogonal part of the draw has norm <= 1e-12 (or NaN)
// u is left as it was. `scratch` holds the draws (resized to u's length).
void partial_velocity_refresh_sphere(std::span<double> u, kr::platform::ChaCha12Rng& rng, double eps,
                                     double trajectory_length, std::vector<double>& scratch);
void partial_velocity_refresh_sphere(std::span<double> u, kr::platform::ChaCha12Rng& rng, double eps,
                                     double trajectory_length);

// The half velocity update of the norm-preserving leapfrog, the exact solution of the
// velocity equation over a half step: with g = scale * grad_potential, e = |g|,
// c = clamp(g/e . u, -1, 1) and delta = (h e) / m, the part of u along g/e becomes
// c cosh(delta) - sinh(delta) while the orthogonal part keeps its size, then the whole is
// normalised (u' = (u - (g/e)(sinh delta + c (1 - cosh delta))) / (cosh delta - c sinh delta)).
// The result is the kinetic-energy change m ln(cosh delta - c sinh delta), formed through
// expm1 and log1p. The update is reversible: applied to -u' it gives back -u. A zero or
// empty gradient (e < 1e-30) returns 0.0 and leaves u alone; a NaN gradient gives NaN.
double b_step(kr::sampling::hmc::HmcState& state, std::span<const double> scale, double h, double m);

// L / eps and the like as a count: rounded half away from zero, NaN and negative values
// give 0, values beyond the 64-bit range the largest count.
std::uint64_t saturating_round_to_u64(double x) noexcept;

}  // namespace kr::sampling::mams
