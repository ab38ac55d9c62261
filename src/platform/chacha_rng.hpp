#pragma once
// The random stream of every chain, toy and replicate: ChaCha with 12 rounds, keyed
// from a 64-bit seed by the PCG32 expansion, stream (nonce) 0 unless a stream is named,
// block counter from 0. Ensembles of toys key toy i by (seed, i): the seed gives the key,
// the index the stream, so distinct seeds never share a toy.
// Words come out in block order, each block's sixteen words in state order; a 64-bit
// draw takes the next two words, the first as its low half. Same seed, same stream,
// on any platform and any thread.

#include <array>
#include <cstddef>
#include <cstdint>

namespace kr::platform {

class ChaCha12Rng {
 public:
  using Key = std::array<std::uint32_t, 8>;

  // Key words 0..7 are the outputs of eight PCG32 steps from `seed` (state advanced
  // by the LCG first, then the XSH-RR output).
  static ChaCha12Rng seed_from_u64(std::uint64_t seed) noexcept;
  // The key of seed_from_u64(seed) with stream (nonce words 14 and 15) `stream`; stream 0
  // is seed_from_u64(seed) itself.
  static ChaCha12Rng from_seed_and_stream(std::uint64_t seed, std::uint64_t stream) noexcept {
    ChaCha12Rng rng = seed_from_u64(seed);
    rng.stream_ = stream;
    return rng;
  }
  static ChaCha12Rng from_key(const Key& key) noexcept { return ChaCha12Rng(key); }

  std::uint32_t next_u32() noexcept {
    if (index_ >= kBufferWords) refill();
    return buffer_[index_++];
  }
  std::uint64_t next_u64() noexcept {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return (hi << 32) | lo;
  }
  // Uniform double in [0, 1): the top 53 bits of next_u64 times 2^-53.
  double uniform01() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }

  const Key& key() const noexcept { return key_; }

  // Position in the stream: the number of 32-bit words drawn so far.
  std::uint64_t word_position() const noexcept { return next_block_ * kBlockWords - (kBufferWords - index_); }
  // Moves to word `position` of the same key and stream (the next word drawn is that one).
  void seek_word(std::uint64_t position) noexcept;
  // Words [position, position + n) of this key and stream into `out`, without moving the
  // generator: any stretch of the stream computed apart, e.g. on several threads.
  void words_at(std::uint64_t position, std::uint32_t* out, std::size_t n) const noexcept;

 private:
  static constexpr std::size_t kBlockWords = 16;
  static constexpr std::size_t kBufferBlocks = 4;
  static constexpr std::size_t kBufferWords = kBlockWords * kBufferBlocks;

  explicit ChaCha12Rng(const Key& key) noexcept : key_(key) {}
  void refill() noexcept;

  Key key_;
  std::uint64_t stream_ = 0;
  std::uint64_t next_block_ = 0;
  std::array<std::uint32_t, kBufferWords> buffer_{};
  std::size_t index_ = kBufferWords;
};

}  // namespace kr::platform
