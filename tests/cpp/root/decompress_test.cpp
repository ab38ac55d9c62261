/*
 * Feeds hand-built compressed objects to decompress and checks the bytes or the exact error text
 * that comes back. An object is a run of blocks, each a 9-byte header followed by data from one of
 * four codecs. The encoders below produce the data, block adds the header and concat joins the
 * blocks. Because the header's uncompressed size is passed separately from the data, a test can
 * make it disagree with the stream. The cancel flag is process-wide, so the test that sets it must
 * also clear it.
 */
#include "root/decompress.hpp"

#include <gtest/gtest.h>

#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <numeric>
#include <thread>

#include "platform/cancel.hpp"
#include "root/root_builder.hpp"

namespace kr::root {
namespace {

using testing::Bytes;
using testing::block_header;

// The bytes repeat every 13 positions, so they compress well. Different seeds shift the sequence,
// which makes two blocks decoded in the wrong order visible.
Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed) % 13);
  return b;
}

Bytes zlib_data(const Bytes& in) {
  // n goes in as the capacity of out and comes back from compress2 as the length written, hence
  // the resize after the call.
  uLongf n = compressBound(in.size());
  Bytes out(n);
  compress2(out.data(), &n, in.data(), in.size(), 6);
  out.resize(n);
  return out;
}
Bytes xz_data(const Bytes& in) {
  Bytes out(lzma_stream_buffer_bound(in.size()));
  // The encoder starts writing at pos and advances it, so afterwards pos is the compressed length.
  std::size_t pos = 0;
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC32, nullptr, in.data(), in.size(), out.data(), &pos, out.size());
  out.resize(pos);
  return out;
}
// An L4 block carries 8 checksum bytes ahead of the LZ4 data. The filler value decodes fine in the
// round-trip test, so the decoder does not compare it with the content.
Bytes lz4_data(const Bytes& in) {
  Bytes out(8 + LZ4_compressBound(static_cast<int>(in.size())), 0xEE);  // any checksum bytes
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data() + 8),
                                     static_cast<int>(in.size()), static_cast<int>(out.size() - 8));
  // n counts the LZ4 data alone, so the 8 leading bytes are added back.
  out.resize(8 + n);
  return out;
}
Bytes zstd_data(const Bytes& in) {
  Bytes out(ZSTD_compressBound(in.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

// The compressed size in the header is always the real one, while u is whatever the caller claims,
// true or not.
Bytes block(const char* tag, const Bytes& data, std::uint32_t u) {
  Bytes b = block_header(tag, static_cast<std::uint32_t>(data.size()), u);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Returns the message of an expected failure. If decoding succeeds it records a test failure and
// returns an empty string, because calling error() on a success would not be valid.
std::string error_text(std::span<const std::uint8_t> src, std::uint64_t expected) {
  auto r = decompress(src, expected);
  EXPECT_FALSE(r);
  if (r) return "";
  EXPECT_EQ(r.error().kind(), RootErrorKind::Decompression);
  return r.error().message();
}

TEST(Decompress, EveryAlgorithmRoundTripsAcrossBlocks) {
  const Bytes a = pattern(1000, 1), b = pattern(700, 2);
  struct Algo {
    const char* tag;
    Bytes (*enc)(const Bytes&);
  };
  for (const Algo& al : {Algo{"ZL", zlib_data}, Algo{"XZ", xz_data}, Algo{"L4", lz4_data}, Algo{"ZS", zstd_data}}) {
    SCOPED_TRACE(al.tag);
    // The two headers announce 1000 and 700 bytes, and their sum must equal the 1700 requested.
    const Bytes src = concat({block(al.tag, al.enc(a), 1000), block(al.tag, al.enc(b), 700)});
    auto r = decompress(src, 1700);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, concat({a, b}));
  }
  // Mixed algorithms in one object.
  const Bytes mixed = concat({block("ZS", zstd_data(a), 1000), block("L4", lz4_data(b), 700)});
  EXPECT_EQ(*decompress(mixed, 1700), concat({a, b}));
}

TEST(Decompress, LongXzBlocksAreDecodedInSlicesAndStopOnCancel) {
  // One xz block of a few MiB is decoded a slice at a time: the whole block comes out, a
  // stream longer or shorter than announced is still measured exactly, and a cancel
  // request ends the decoding as Cancelled.
  const Bytes a = pattern((std::size_t{3} << 20) + 12345, 3);
  const Bytes xz = xz_data(a);
  const auto u = static_cast<std::uint32_t>(a.size());
  auto r = decompress(block("XZ", xz, u), u);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, a);
  // The stream holds 5 bytes more than announced, and the message must report the full length u,
  // so counting goes on past the announced size.
  EXPECT_EQ(error_text(block("XZ", xz, u - 5), u - 5),
            "expected " + std::to_string(u - 5) + " uncompressed bytes, got " + std::to_string(u));
  const Bytes shorter = xz_data(Bytes(a.begin(), a.end() - 7));
  EXPECT_EQ(error_text(block("XZ", shorter, u), u),
            "expected " + std::to_string(u) + " uncompressed bytes, got " + std::to_string(u - 7));
  // A failed ASSERT leaves the test function early. The destructor still clears the flag then;
  // otherwise later decodes in this process would end as Cancelled.
  struct ClearOnExit {
    ~ClearOnExit() { kr::platform::cancel::clear(); }
  } clear_on_exit;
  kr::platform::cancel::request();
  for (const char* tag : {"XZ", "ZL"}) {
    const Bytes src = std::string(tag) == "XZ" ? block("XZ", xz, u) : block("ZL", zlib_data(a), u);
    auto c = decompress(src, u);
    ASSERT_FALSE(c) << tag;
    EXPECT_EQ(c.error().kind(), RootErrorKind::Cancelled) << tag;
  }
}

TEST(Decompress, SizeCapAndEmpty) {
  // The source is empty as well, yet the message is about the size, so the cap is checked before
  // any block is read.
  EXPECT_EQ(error_text({}, kMaxDecompressedBytes + 1), "refusing to decompress 268435457 bytes (max 268435456)");
  EXPECT_TRUE(decompress({}, 0)->empty());
  const Bytes junk = {1, 2, 3};
  // With nothing expected the source is not parsed, so bytes that form no header are accepted.
  EXPECT_TRUE(decompress(junk, 0)->empty());
}

TEST(Decompress, BlockBoundsAndSizes) {
  const Bytes a = pattern(100);
  // Compressed size runs 5 bytes past the end.
  Bytes z = block("ZL", zlib_data(a), 100);
  // Everything after the 9-byte header is compressed data, which is the size c the header claims.
  const std::uint32_t c = static_cast<std::uint32_t>(z.size() - 9);
  Bytes cut(z.begin(), z.end() - 5);
  EXPECT_EQ(error_text(cut, 100),
            "compressed block claims " + std::to_string(c) + " bytes but only " + std::to_string(c - 5) + " remain");
  // Second block larger than what is left.
  EXPECT_EQ(error_text(concat({z, z}), 150), "uncompressed block size 100 exceeds remaining expected 50");
  // Stream yields 90 bytes while the header says 100.
  EXPECT_EQ(error_text(block("ZL", zlib_data(pattern(90)), 100), 100), "expected 100 uncompressed bytes, got 90");
  // Stream yields more than announced.
  EXPECT_EQ(error_text(block("XZ", xz_data(pattern(120)), 100), 100), "expected 100 uncompressed bytes, got 120");
  // Trailing stray bytes are ignored once the total is reached; short totals are reported.
  const Bytes stray = concat({z, Bytes{1, 2, 3, 4}});
  EXPECT_EQ(*decompress(stray, 100), a);
  // Four bytes cannot hold another 9-byte header, so the walk ends at 100 and the shortfall is
  // reported as a total.
  EXPECT_EQ(error_text(stray, 120), "total decompressed length 100 != expected 120");
}

TEST(Decompress, Lz4ChecksumAndTags) {
  EXPECT_EQ(error_text(block("L4", Bytes(7, 0), 10), 10), "LZ4 block too small for checksum header");
  // c = 8: empty LZ4 data decodes to nothing.
  EXPECT_EQ(error_text(block("L4", Bytes(8, 0), 0), 5).substr(0, 4), "lz4:");
  for (const char* tag : {"CS", "ZZ", "L5"}) {
    EXPECT_EQ(error_text(block(tag, Bytes(4, 0), 4), 4),
              std::string("unsupported compression algorithm: \"") + tag + "\"");
  }
  // A control character in the tag appears escaped in the message, as a backslash and an n.
  Bytes ctl = block("Z\n", Bytes(4, 0), 4);
  EXPECT_EQ(error_text(ctl, 4), "unsupported compression algorithm: \"Z\\n\"");
  Bytes bad = block("ZL", Bytes(4, 0), 4);
  // The tag sits in the first two header bytes. 0xC3 opens a two-byte UTF-8 sequence that 0x28
  // cannot continue, so each byte is shown as a question mark.
  bad[0] = 0xC3;
  bad[1] = 0x28;
  EXPECT_EQ(error_text(bad, 4), "unsupported compression algorithm: \"??\"");
}

TEST(Decompress, CorruptStreamsGiveErrors) {
  // Only the prefix is compared, which leaves the detail that follows it free to vary.
  EXPECT_EQ(error_text(block("ZL", Bytes(20, 0x55), 10), 10).substr(0, 28), "zlib: corrupt deflate stream");
  EXPECT_EQ(error_text(block("XZ", Bytes(20, 0x55), 10), 10).substr(0, 4), "xz: ");
  EXPECT_EQ(error_text(block("L4", Bytes(20, 0x55), 10), 10).substr(0, 5), "lz4: ");
  const std::string z = error_text(block("ZS", Bytes(20, 0x55), 10), 10);
  EXPECT_EQ(z.substr(0, 23), "zstd(libzstd): error=18") << z;
  // zstd frame producing another size than announced.
  EXPECT_EQ(error_text(block("ZS", zstd_data(pattern(90)), 100), 100),
            "zstd(libzstd): expected 100 uncompressed bytes, got 90");
  // A zstd block with u = 0 is skipped undecoded.
  const Bytes a = pattern(50);
  // The six 0x99 bytes are no zstd frame, so this passes only if the decoder steps over them by
  // their compressed size.
  EXPECT_EQ(*decompress(concat({block("ZS", Bytes(6, 0x99), 0), block("ZS", zstd_data(a), 50)}), 50), a);
  // Truncated zlib stream.
  Bytes zl = zlib_data(pattern(100));
  zl.resize(zl.size() / 2);
  EXPECT_EQ(error_text(block("ZL", zl, 100), 100).substr(0, 28), "zlib: corrupt deflate stream");
}

TEST(Decompress, IntoClearsOutAndThreadsDecodeIndependently) {
  const Bytes a = pattern(4000, 3);
  const Bytes src = block("ZS", zstd_data(a), 4000);
  std::vector<std::uint8_t> out = {9, 9, 9};
  ASSERT_TRUE(decompress_into(src, 4000, out));
  EXPECT_EQ(out, a);
  // The block announces 4000 bytes against 3999 wanted. On failure the caller's buffer is emptied
  // and does not keep the result of the previous call.
  ASSERT_FALSE(decompress_into(src, 3999, out));
  EXPECT_TRUE(out.empty());
  std::vector<std::thread> threads;
  // Each thread writes only its own int, so no lock is needed. A vector of bool would pack the
  // flags into shared bytes and make these writes a data race.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = decompress(src, 4000);
        // An early return leaves the slot at 0, and the sum after the joins then falls short of 4.
        if (!r || *r != a) return;
      }
      ok[t] = 1;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::accumulate(ok.begin(), ok.end(), 0), 4);
}

}  // namespace
}  // namespace kr::root
