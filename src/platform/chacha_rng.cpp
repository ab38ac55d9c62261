#include "platform/chacha_rng.hpp"

#include <bit>

namespace kr::platform {
namespace {

constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
constexpr int kDoubleRounds = 6;

// The four blocks of a refill are computed side by side: lane b of each vector
// holds one state word of block b, so the rounds run on 128-bit vectors.
typedef std::uint32_t Lanes __attribute__((vector_size(16)));

template <int N>
inline Lanes rotl(Lanes v) noexcept {
  return (v << N) | (v >> (32 - N));
}

inline void quarter_round(Lanes& a, Lanes& b, Lanes& c, Lanes& d) noexcept {
  a += b; d ^= a; d = rotl<16>(d);
  c += d; b ^= c; b = rotl<12>(b);
  a += b; d ^= a; d = rotl<8>(d);
  c += d; b ^= c; b = rotl<7>(b);
}

// Blocks counter, counter + 1, counter + 2, counter + 3 of `stream`, word by word.
void chacha_blocks4(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                    std::uint32_t out[64]) noexcept {
  Lanes input[16];
  for (int w = 0; w < 4; ++w) input[w] = Lanes{kSigma[w], kSigma[w], kSigma[w], kSigma[w]};
  for (int w = 0; w < 8; ++w) input[4 + w] = Lanes{key[w], key[w], key[w], key[w]};
  for (unsigned b = 0; b < 4; ++b) {
    const std::uint64_t block = counter + b;
    input[12][b] = static_cast<std::uint32_t>(block);
    input[13][b] = static_cast<std::uint32_t>(block >> 32);
  }
  const auto s_lo = static_cast<std::uint32_t>(stream), s_hi = static_cast<std::uint32_t>(stream >> 32);
  input[14] = Lanes{s_lo, s_lo, s_lo, s_lo};
  input[15] = Lanes{s_hi, s_hi, s_hi, s_hi};
  Lanes x[16];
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
  for (int w = 0; w < 16; ++w) {
    const Lanes v = x[w] + input[w];
    for (int b = 0; b < 4; ++b) out[b * 16 + w] = v[b];
  }
}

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

}  // namespace kr::platform
