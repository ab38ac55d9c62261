#pragma once
// Variates drawn from a ChaCha12Rng. Each takes words from the stream in a fixed
// order, so a seed fixes every draw.

#include <cstdint>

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

// Uniform double strictly between 0 and 1: ((u64 >> 12) + 0.5) * 2^-52.
double uniform_open01(ChaCha12Rng& rng) noexcept;

// Beta(a, b) variate for finite a > 0 and b > 0 (callers check) by Cheng's rejection
// algorithms (1978): BB when both parameters exceed 1, BC otherwise. Every attempt takes
// two uniform_open01 draws.
double beta(ChaCha12Rng& rng, double a, double b) noexcept;

// Largest trial count the binomial method takes (2^53: every count is exact in a double).
inline constexpr std::uint64_t kBinomialMaxTrials = std::uint64_t{1} << 53;

// Binomial count of successes in n trials with success probability p, for p in [0, 1]
// and n <= kBinomialMaxTrials (callers check). n = 0 or p = 0 gives 0 and p = 1 gives n,
// with nothing drawn. Otherwise with q = min(p, 1 - p): inversion (two-sided search from
// 0, restarted after 110 steps) when n q < 30, else Kachitvichyanukul and Schmeiser's
// BTPE (1988); the count for 1 - q is n minus the count for q.
std::uint64_t binomial(ChaCha12Rng& rng, std::uint64_t n, double p) noexcept;

}  // namespace kr::platform
