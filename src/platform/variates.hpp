#pragma once
// Variates drawn from a ChaCha12Rng. Each takes words from the stream in a fixed
// order, so a seed fixes every draw.

#include "platform/chacha_rng.hpp"

namespace kr::platform {

// Standard normal by the ziggurat method (256 boxes, Marsaglia's tail).
double standard_normal(ChaCha12Rng& rng) noexcept;

// Standard exponential (rate 1) by the ziggurat method.
double standard_exponential(ChaCha12Rng& rng) noexcept;

// Largest mean for which a Poisson draw is defined.
inline constexpr double kPoissonMaxLambda = 1.844e19;

// Poisson count with mean `lambda`, as a whole number stored in a double.
// - lambda not a positive finite number: 0, and nothing is drawn;
// - 0 < lambda < 12: Knuth's multiplication method (p = U; while p > e^-lambda,
//   p *= U and count one more), count + 1 uniforms;
// - lambda >= 12: Ahrens and Dieter's method PD (1982), normal, exponential and
//   uniform variates from `rng`. Means above kPoissonMaxLambda are drawn the same
//   way; callers that need the bound enforce it.
double poisson(ChaCha12Rng& rng, double lambda) noexcept;

}  // namespace kr::platform
