#pragma once
// The two wide steps of the fault-tree Monte Carlo over a block of 64 scenarios, built for
// AVX2 in their own file and chosen at run time (same numbers as the scalar loops: every
// step is integer arithmetic with wrap-around).

#include <cstdint>

namespace kr::applied::lanes {

// The constants of the scenario streams: the SplitMix64 increment and finaliser multipliers,
// the scenario multiplier and the second-key mask.
inline constexpr std::uint64_t kG = 0x9E3779B97F4A7C15ULL;
inline constexpr std::uint64_t kM1 = 0xBF58476D1CE4E5B9ULL;
inline constexpr std::uint64_t kM2 = 0x94D049BB133111EBULL;
inline constexpr std::uint64_t kScenarioMul = 0xD2B74407B1CE6E93ULL;
inline constexpr std::uint64_t kSecondKey = 0xA5A5A5A55A5A5A5AULL;

// keys[l] = the scenario key of scenario first + l, for l in [0, 64).
void scenario_keys_avx2(std::uint64_t seed, std::uint64_t first, std::uint64_t* keys) noexcept;

// Bit l set when (mix((salt ^ keys[l]) + G) >> 11) < threshold, for l in [0, 64): the
// Bernoulli draws of one component (salt = (j + 2) * G) on the whole block.
std::uint64_t bernoulli_word_avx2(const std::uint64_t* keys, std::uint64_t salt, std::uint64_t threshold) noexcept;

}  // namespace kr::applied::lanes
