#include "platform/chacha_rng.hpp"

#include <algorithm>
#include <bit>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace kr::platform {
namespace {

constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
constexpr int kDoubleRounds = 6;

// Blocks are computed side by side: lane b of each vector holds one state word of block
// b, so the rounds run on vectors of four (128-bit) or, where the processor has AVX2 and
// a long stretch is asked for, eight (256-bit) lanes.
typedef std::uint32_t Lanes __attribute__((vector_size(16)));
typedef std::uint32_t Lanes8 __attribute__((vector_size(32)));

// The rotations by whole bytes of the 256-bit lanes (built for AVX2 only) as one byte
// shuffle within each word.
template <int N, class V>
[[gnu::always_inline]] inline V rotl(V v) noexcept {
  if constexpr (sizeof(V) == 32 && (N == 16 || N == 8)) {
    typedef unsigned char Bytes __attribute__((vector_size(32)));
    constexpr int a = N == 16 ? 2 : 3;  // byte k of a rotated word is byte (k + a) mod 4 of the word
    constexpr Bytes mask = {
        a % 4,      (a + 1) % 4,      (a + 2) % 4,      (a + 3) % 4,      4 + a % 4,  4 + (a + 1) % 4,
        4 + (a + 2) % 4,  4 + (a + 3) % 4,  8 + a % 4,  8 + (a + 1) % 4,  8 + (a + 2) % 4,  8 + (a + 3) % 4,
        12 + a % 4, 12 + (a + 1) % 4, 12 + (a + 2) % 4, 12 + (a + 3) % 4, 16 + a % 4, 16 + (a + 1) % 4,
        16 + (a + 2) % 4, 16 + (a + 3) % 4, 20 + a % 4, 20 + (a + 1) % 4, 20 + (a + 2) % 4, 20 + (a + 3) % 4,
        24 + a % 4, 24 + (a + 1) % 4, 24 + (a + 2) % 4, 24 + (a + 3) % 4, 28 + a % 4, 28 + (a + 1) % 4,
        28 + (a + 2) % 4, 28 + (a + 3) % 4};
    return reinterpret_cast<V>(__builtin_shuffle(reinterpret_cast<Bytes>(v), mask));
  } else {
    return (v << N) | (v >> (32 - N));
  }
}

template <class V>
[[gnu::always_inline]] inline void quarter_round(V& a, V& b, V& c, V& d) noexcept {
  a += b; d ^= a; d = rotl<16>(d);
  c += d; b ^= c; b = rotl<12>(b);
  a += b; d ^= a; d = rotl<8>(d);
  c += d; b ^= c; b = rotl<7>(b);
}

// The state words of blocks counter, ..., counter + L - 1 of `stream` after the rounds and
// the final addition: lane b of x[w] is word w of block counter + b.
template <class V, unsigned L>
[[gnu::always_inline]] inline void chacha_state(const std::uint32_t key[8], std::uint64_t counter,
                                                std::uint64_t stream, V x[16]) noexcept {
  V input[16];
  for (int w = 0; w < 4; ++w) input[w] = V{} + kSigma[w];
  for (int w = 0; w < 8; ++w) input[4 + w] = V{} + key[w];
  for (unsigned b = 0; b < L; ++b) {
    const std::uint64_t block = counter + b;
    input[12][b] = static_cast<std::uint32_t>(block);
    input[13][b] = static_cast<std::uint32_t>(block >> 32);
  }
  input[14] = V{} + static_cast<std::uint32_t>(stream);
  input[15] = V{} + static_cast<std::uint32_t>(stream >> 32);
  for (int i = 0; i < 16; ++i) x[i] = input[i];
  for (int r = 0; r < kDoubleRounds; ++r) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (int w = 0; w < 16; ++w) x[w] += input[w];
}

// Blocks counter, ..., counter + L - 1 of `stream`, word by word, one after the other.
template <class V, unsigned L>
[[gnu::always_inline]] inline void chacha_blocks(const std::uint32_t key[8], std::uint64_t counter,
                                                 std::uint64_t stream, std::uint32_t* out) noexcept {
  V x[16];
  chacha_state<V, L>(key, counter, stream, x);
  for (int w = 0; w < 16; ++w) {
    for (unsigned b = 0; b < L; ++b) out[b * 16 + w] = x[w][b];
  }
}

void chacha_blocks4(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                    std::uint32_t out[64]) noexcept {
  chacha_blocks<Lanes, 4>(key, counter, stream, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The eight blocks' words leave the lanes by two 8 x 8 transposes (words 0-7 and 8-15 of
// every block) instead of one word at a time.
__attribute__((target("avx2"))) void chacha_blocks8_avx2(const std::uint32_t key[8], std::uint64_t counter,
                                                         std::uint64_t stream, std::uint32_t out[128]) noexcept {
  Lanes8 x[16];
  chacha_state<Lanes8, 8>(key, counter, stream, x);
  for (int half = 0; half < 2; ++half) {
    __m256i t[8];
    for (int i = 0; i < 8; i += 2) {
      const auto a = reinterpret_cast<__m256i>(x[half * 8 + i]);
      const auto b = reinterpret_cast<__m256i>(x[half * 8 + i + 1]);
      t[i] = _mm256_unpacklo_epi32(a, b);
      t[i + 1] = _mm256_unpackhi_epi32(a, b);
    }
    // u[q]: words of blocks q and q + 4 (q < 4) for rows 0-3 (u[q]) and 4-7 (u[q + 4]).
    __m256i u[8];
    for (int g = 0; g < 2; ++g) {
      u[4 * g + 0] = _mm256_unpacklo_epi64(t[4 * g + 0], t[4 * g + 2]);
      u[4 * g + 1] = _mm256_unpackhi_epi64(t[4 * g + 0], t[4 * g + 2]);
      u[4 * g + 2] = _mm256_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
      u[4 * g + 3] = _mm256_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
    }
    for (int q = 0; q < 4; ++q) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + q * 16 + half * 8),
                          _mm256_permute2x128_si256(u[q], u[q + 4], 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (q + 4) * 16 + half * 8),
                          _mm256_permute2x128_si256(u[q], u[q + 4], 0x31));
    }
  }
}

bool have_avx2() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#else
void chacha_blocks8_avx2(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                         std::uint32_t out[128]) noexcept {
  chacha_blocks4(key, counter, stream, out);
  chacha_blocks4(key, counter + 4, stream, out + 64);
}

bool have_avx2() noexcept { return false; }
#endif

}  // namespace

ChaCha12Rng ChaCha12Rng::seed_from_u64(std::uint64_t seed) noexcept {
  constexpr std::uint64_t kMul = 6364136223846793005ULL;
  constexpr std::uint64_t kInc = 11634580027462260723ULL;
  Key key{};
  std::uint64_t state = seed;
  for (auto& word : key) {
    state = state * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rot = static_cast<int>(state >> 59);
    word = std::rotr(xorshifted, rot);
  }
  return ChaCha12Rng(key);
}

void ChaCha12Rng::refill() noexcept {
  static_assert(kBufferBlocks == 4);
  chacha_blocks4(key_.data(), next_block_, stream_, buffer_.data());
  next_block_ += kBufferBlocks;
  index_ = 0;
}

void ChaCha12Rng::seek_word(std::uint64_t position) noexcept {
  next_block_ = position / kBufferWords * kBufferBlocks;
  refill();
  index_ = static_cast<std::size_t>(position % kBufferWords);
}

void ChaCha12Rng::words_at(std::uint64_t position, std::uint32_t* out, std::size_t n) const noexcept {
  std::uint32_t group[kBufferWords];
  while (n > 0) {
    const std::uint64_t first_block = position / kBufferWords * kBufferBlocks;
    const auto skip = static_cast<std::size_t>(position % kBufferWords);
    const std::size_t take = std::min(n, kBufferWords - skip);
    if (skip == 0 && n >= 2 * kBufferWords && have_avx2()) {
      chacha_blocks8_avx2(key_.data(), first_block, stream_, out);
      out += 2 * kBufferWords;
      position += 2 * kBufferWords;
      n -= 2 * kBufferWords;
      continue;
    }
    if (skip == 0 && take == kBufferWords) {
      chacha_blocks4(key_.data(), first_block, stream_, out);
    } else {
      chacha_blocks4(key_.data(), first_block, stream_, group);
      std::copy(group + skip, group + skip + take, out);
    }
    out += take;
    position += take;
    n -= take;
  }
}

}  // namespace kr::platform
