// Compiled with -mavx2 (see the top CMakeLists.txt) and called only where the processor
// has it.
#include "applied/fault_tree_lanes.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

namespace kr::applied::lanes {

namespace {

__m256i splat(std::uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }

// The low 64 bits of a * c in each lane, c a constant with its high half in c_hi.
__m256i mul_const(__m256i a, __m256i c, __m256i c_hi) {
  const __m256i lo = _mm256_mul_epu32(a, c);
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), c), _mm256_mul_epu32(a, c_hi));
  return _mm256_add_epi64(lo, _mm256_slli_epi64(cross, 32));
}

struct Mixer {
  __m256i m1 = splat(kM1), m1_hi = splat(kM1 >> 32);
  __m256i m2 = splat(kM2), m2_hi = splat(kM2 >> 32);

  __m256i premix(__m256i z) const {
    z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 30));
    z = mul_const(z, m1, m1_hi);
    z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 27));
    return mul_const(z, m2, m2_hi);
  }
};

}  // namespace

void scenario_keys_avx2(std::uint64_t seed, std::uint64_t first, std::uint64_t* keys) noexcept {
  const Mixer mix;
  const __m256i mul = splat(kScenarioMul), mul_hi = splat(kScenarioMul >> 32);
  const __m256i g = splat(kG), second = splat(kSecondKey), s = splat(seed);
  __m256i index = _mm256_add_epi64(splat(first), _mm256_set_epi64x(3, 2, 1, 0));
  const __m256i four = splat(4);
  for (int l = 0; l < 64; l += 4) {
    const __m256i w = _mm256_xor_si256(mul_const(index, mul, mul_hi), s);
    const __m256i a = mix.premix(_mm256_add_epi64(w, g));
    const __m256i b = mix.premix(_mm256_add_epi64(_mm256_xor_si256(w, second), g));
    __m256i k = _mm256_xor_si256(a, b);
    k = _mm256_xor_si256(k, _mm256_srli_epi64(k, 31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys + l), k);
    index = _mm256_add_epi64(index, four);
  }
}

std::uint64_t bernoulli_word_avx2(const std::uint64_t* keys, std::uint64_t salt, std::uint64_t threshold) noexcept {
  const Mixer mix;
  const __m256i g = splat(kG), sl = splat(salt);
  // Both sides are below 2^63 (the draw has 53 bits, the threshold at most 2^53), so the
  // signed comparison orders them as unsigned numbers.
  const __m256i limit = splat(threshold);
  std::uint64_t bits = 0;
  for (int l = 0; l < 64; l += 4) {
    const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + l));
    __m256i z = mix.premix(_mm256_add_epi64(_mm256_xor_si256(sl, k), g));
    z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
    const __m256i below = _mm256_cmpgt_epi64(limit, _mm256_srli_epi64(z, 11));
    bits |= static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_castsi256_pd(below))) << l;
  }
  return bits;
}

}  // namespace kr::applied::lanes

#else

namespace kr::applied::lanes {

// Never called: the scalar loops run where the processor has no AVX2.
void scenario_keys_avx2(std::uint64_t, std::uint64_t, std::uint64_t*) noexcept {}
std::uint64_t bernoulli_word_avx2(const std::uint64_t*, std::uint64_t, std::uint64_t) noexcept { return 0; }

}  // namespace kr::applied::lanes

#endif
