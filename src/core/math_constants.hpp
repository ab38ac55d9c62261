#pragma once
// Mathematical constants that several likelihoods share, written once.

namespace kr::core {

// ln(2 pi) / 2: the constant of the Gaussian log-density, -ln N(x | mu, sigma) =
// ((x - mu) / sigma)^2 / 2 + ln(sigma) + kHalfLn2Pi.
inline constexpr double kHalfLn2Pi = 0.9189385332046727;
// ln(2 pi).
inline constexpr double kLn2Pi = 1.8378770664093453;

}  // namespace kr::core
