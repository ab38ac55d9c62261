#pragma once
// Compressed objects of ROOT files: a sequence of blocks, each with a 9-byte header
// naming its algorithm ("ZL" zlib, "XZ" xz, "L4" LZ4, "ZS" zstd) and its compressed and
// uncompressed sizes. Decoding yields exactly the announced object length or fails with
// a Decompression error.

#include <cstdint>
#include <span>
#include <vector>

#include "root/error.hpp"

namespace kr::root {

// Largest object this reader decompresses (256 MiB).
inline constexpr std::uint64_t kMaxDecompressedBytes = 268435456;

RootResult<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> src, std::uint64_t expected);
// The same into `out`, which is cleared first (and left empty on failure).
RootResult<void> decompress_into(std::span<const std::uint8_t> src, std::uint64_t expected,
                                 std::vector<std::uint8_t>& out);
// The same into dst[0, expected), which the caller provides; on failure its content is
// unspecified.
RootResult<void> decompress_to(std::span<const std::uint8_t> src, std::uint64_t expected, std::uint8_t* dst);

}  // namespace kr::root
