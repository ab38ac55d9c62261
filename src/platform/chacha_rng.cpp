#include "platform/chacha_rng.hpp"

#include <bit>

namespace kr::platform {
namespace {

constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
constexpr int kDoubleRounds = 6;

inline void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) noexcept {
  a += b; d ^= a; d = std::rotl(d, 16);
  c += d; b ^= c; b = std::rotl(b, 12);
  a += b; d ^= a; d = std::rotl(d, 8);
  c += d; b ^= c; b = std::rotl(b, 7);
}

void chacha_block(const std::uint32_t key[8], std::uint64_t counter, std::uint32_t out[16]) noexcept {
  std::uint32_t input[16] = {
      kSigma[0], kSigma[1], kSigma[2], kSigma[3],
      key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7],
      static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
      0, 0,  // stream 0
  };
  std::uint32_t x[16];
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
  for (int i = 0; i < 16; ++i) out[i] = x[i] + input[i];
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
  for (std::size_t b = 0; b < kBufferBlocks; ++b) {
    chacha_block(key_.data(), next_block_++, buffer_.data() + b * kBlockWords);
  }
  index_ = 0;
}

}  // namespace kr::platform
