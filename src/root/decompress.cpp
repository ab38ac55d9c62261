#include "root/decompress.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <libdeflate.h>
#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include "root/huge_pages.hpp"
#include "root/try.hpp"

namespace kr::root {

namespace {

// Output a broken stream may produce beyond its announced size before we stop counting.
constexpr std::uint64_t kOverrunCountLimit = std::uint64_t{1} << 24;
// Memory an xz stream may ask for (ROOT's highest level needs 64 MiB of dictionary).
constexpr std::uint64_t kXzMemLimit = std::uint64_t{1} << 29;
// Output the xz decoder is given at a time.
constexpr std::uint64_t kXzSlice = std::uint64_t{1} << 20;

RootError fail_text(std::string text) { return RootError::decompression(std::move(text)); }

// One zstd decompression context per thread, made on first use, freed at thread exit.
struct ZstdContext {
  ZSTD_DCtx* ctx = nullptr;
  ~ZstdContext() {
    if (ctx != nullptr) ZSTD_freeDCtx(ctx);
  }
};
thread_local ZstdContext tls_zstd;

// One libdeflate decompressor per thread: the fast road for zlib blocks of known size.
struct DeflateContext {
  libdeflate_decompressor* d = nullptr;
  ~DeflateContext() {
    if (d != nullptr) libdeflate_free_decompressor(d);
  }
};
thread_local DeflateContext tls_deflate;

// Decodes a zlib stream that yields exactly `cap` bytes; false when it does not (the
// caller then decodes it with zlib, which tells what is wrong).
bool inflate_exact(std::span<const std::uint8_t> in, std::uint8_t* dst, std::uint64_t cap) {
  if (tls_deflate.d == nullptr) tls_deflate.d = libdeflate_alloc_decompressor();
  if (tls_deflate.d == nullptr || cap == 0) return false;
  std::size_t produced = 0;
  const libdeflate_result rc = libdeflate_zlib_decompress(tls_deflate.d, in.data(), in.size(), dst, cap, &produced);
  return rc == LIBDEFLATE_SUCCESS && produced == cap;
}

// Decodes one zlib stream into dst[0, cap); the produced count is exact up to cap +
// kOverrunCountLimit (a stream that goes on beyond is reported with that count).
RootResult<std::uint64_t> inflate_block(std::span<const std::uint8_t> in, std::uint8_t* dst, std::uint64_t cap) {
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return root_fail(fail_text("zlib: cannot initialise the decoder"));
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = dst;
  s.avail_out = static_cast<uInt>(cap);
  std::uint8_t scratch[4096];
  bool overrun = false;
  std::uint64_t counted = 0;  // bytes produced before the current scratch round
  if (cap == 0) {
    overrun = true;
    s.next_out = scratch;
    s.avail_out = sizeof(scratch);
  }
  for (;;) {
    const int rc = inflate(&s, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if ((rc == Z_OK || rc == Z_BUF_ERROR) && s.avail_out == 0) {
      // Out of room: the stream is longer than announced; count what it gives.
      counted = overrun ? counted + sizeof(scratch) : cap;
      overrun = true;
      if (counted > cap + kOverrunCountLimit) break;
      s.next_out = scratch;
      s.avail_out = sizeof(scratch);
      continue;
    }
    if (rc == Z_OK) continue;
    std::string msg = "corrupt deflate stream";
    if (rc == Z_DATA_ERROR && s.msg != nullptr) msg += std::string(" (") + s.msg + ")";
    if (rc == Z_MEM_ERROR) msg = "out of memory";
    inflateEnd(&s);
    return root_fail(fail_text("zlib: " + msg));
  }
  const std::uint64_t total = overrun ? counted + (sizeof(scratch) - s.avail_out) : cap - s.avail_out;
  inflateEnd(&s);
  return total;
}

std::string lzma_text(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR: return "cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
    case LZMA_FORMAT_ERROR: return "file format not recognized";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_BUF_ERROR: return "unexpected end of input";
    case LZMA_UNSUPPORTED_CHECK: return "unsupported integrity check";
    default: return "decoder failure (code " + std::to_string(static_cast<int>(rc)) + ")";
  }
}

RootResult<std::uint64_t> xz_block(std::span<const std::uint8_t> in, std::uint8_t* dst, std::uint64_t cap) {
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_ret rc = lzma_stream_decoder(&s, kXzMemLimit, 0);
  if (rc != LZMA_OK) return root_fail(fail_text("xz: " + lzma_text(rc)));
  s.next_in = in.data();
  s.avail_in = in.size();
  s.next_out = dst;
  // The output is offered a slice at a time: xz decodes some 20 to 100 MB a second, and a
  // cancel request is looked at between slices.
  std::uint8_t* const end = dst + cap;
  s.avail_out = std::min<std::uint64_t>(cap, kXzSlice);
  std::uint8_t scratch[4096];
  std::uint64_t extra = 0;
  bool overrun = false;
  for (;;) {
    rc = lzma_code(&s, LZMA_FINISH);
    if (rc == LZMA_STREAM_END) break;
    if (rc == LZMA_OK || (rc == LZMA_BUF_ERROR && s.avail_out == 0)) {
      if (s.avail_out == 0 && !overrun && s.next_out < end) {
        if (cancel_requested()) {
          lzma_end(&s);
          return root_fail(RootError::cancelled());
        }
        s.avail_out = std::min<std::uint64_t>(static_cast<std::uint64_t>(end - s.next_out), kXzSlice);
        continue;
      }
      if (s.avail_out == 0) {
        if (overrun) extra += sizeof(scratch);
        overrun = true;
        if (extra > kOverrunCountLimit) break;
        s.next_out = scratch;
        s.avail_out = sizeof(scratch);
        continue;
      }
      if (rc == LZMA_OK) continue;
    }
    lzma_end(&s);
    return root_fail(fail_text("xz: " + lzma_text(rc)));
  }
  const std::uint64_t total =
      overrun ? cap + extra + (sizeof(scratch) - s.avail_out) : static_cast<std::uint64_t>(s.next_out - dst);
  lzma_end(&s);
  return total;
}

std::string tag_text(std::uint8_t a, std::uint8_t b) {
  auto utf8 = [](std::uint8_t c) { return c < 0x80; };
  if (!utf8(a) || !utf8(b)) return "\"??\"";
  std::string out = "\"";
  for (std::uint8_t c : {a, b}) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 15];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

namespace {

// Decodes the blocks of `src` into a buffer that room(n) makes at least n bytes long (it
// returns the buffer's start); `expected` is at most kMaxDecompressedBytes.
template <class Room>
RootResult<void> decode_blocks(std::span<const std::uint8_t> src, std::uint64_t expected, Room&& room) {
  const std::uint64_t L = src.size();
  std::uint64_t p = 0;
  std::uint64_t produced = 0;
  auto failed = [](std::string text) { return root_fail(fail_text(std::move(text))); };
  while (produced < expected) {
    // A block holds at most 16 MiB: a cancel request is seen between blocks.
    if (cancel_requested()) return root_fail(RootError::cancelled());
    if (p + 9 > L) break;
    const std::uint8_t* h = src.data() + p;
    const std::uint64_t c = std::uint64_t{h[3]} | (std::uint64_t{h[4]} << 8) | (std::uint64_t{h[5]} << 16);
    const std::uint64_t u = std::uint64_t{h[6]} | (std::uint64_t{h[7]} << 8) | (std::uint64_t{h[8]} << 16);
    if (p + 9 + c > L) {
      return failed("compressed block claims " + std::to_string(c) + " bytes but only " +
                    std::to_string(L - p - 9) + " remain");
    }
    const std::uint64_t left = expected - produced;
    if (u > left) {
      return failed("uncompressed block size " + std::to_string(u) + " exceeds remaining expected " +
                    std::to_string(left));
    }
    const std::span<const std::uint8_t> data = src.subspan(p + 9, c);
    const std::uint8_t a = h[0], b = h[1];
    if (a == 'Z' && b == 'S') {
      if (u != 0) {
        if (tls_zstd.ctx == nullptr) {
          tls_zstd.ctx = ZSTD_createDCtx();
          if (tls_zstd.ctx == nullptr) return failed("zstd(libzstd): cannot create a decompression context");
        }
        std::uint8_t* dst = room(expected) + produced;
        const std::size_t rc = ZSTD_decompressDCtx(tls_zstd.ctx, dst, left, data.data(), data.size());
        if (ZSTD_isError(rc)) return failed("zstd(libzstd): error=" + std::to_string(rc));
        if (rc != u) {
          return failed("zstd(libzstd): expected " + std::to_string(u) + " uncompressed bytes, got " +
                        std::to_string(rc));
        }
        produced += u;
      }
    } else if ((a == 'Z' && b == 'L') || (a == 'X' && b == 'Z') || (a == 'L' && b == '4')) {
      std::uint8_t* dst = room(produced + u) + produced;
      std::uint64_t got = 0;
      if (a == 'Z' && inflate_exact(data, dst, u)) {
        got = u;
      } else if (a == 'Z') {
        auto r = inflate_block(data, dst, u);
        if (!r) return failed(r.error().message());
        got = *r;
      } else if (a == 'X') {
        auto r = xz_block(data, dst, u);
        if (!r) return failed(r.error().message());
        got = *r;
      } else {
        if (c < 8) return failed("LZ4 block too small for checksum header");
        const auto body = data.subspan(8);
        const int rc = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()), reinterpret_cast<char*>(dst),
                                           static_cast<int>(body.size()), static_cast<int>(u));
        if (rc < 0) {
          return failed("lz4: malformed block or output larger than " + std::to_string(u) +
                        " bytes (error at input byte " + std::to_string(-static_cast<long long>(rc)) + ")");
        }
        got = static_cast<std::uint64_t>(rc);
      }
      if (got != u) {
        return failed("expected " + std::to_string(u) + " uncompressed bytes, got " + std::to_string(got));
      }
      produced += u;
    } else {
      return failed("unsupported compression algorithm: " + tag_text(a, b));
    }
    p = p + 9 + c;
  }
  if (produced != expected) {
    return failed("total decompressed length " + std::to_string(produced) + " != expected " +
                  std::to_string(expected));
  }
  return {};
}

RootResult<void> check_expected(std::uint64_t expected) {
  if (expected > kMaxDecompressedBytes) {
    return root_fail(fail_text("refusing to decompress " + std::to_string(expected) + " bytes (max " +
                               std::to_string(kMaxDecompressedBytes) + ")"));
  }
  return {};
}

}  // namespace

RootResult<void> decompress_into(std::span<const std::uint8_t> src, std::uint64_t expected,
                                 std::vector<std::uint8_t>& out) {
  out.clear();
  if (auto ok = check_expected(expected); !ok) return ok;
  out.reserve(expected);
  advise_huge_pages(out.data(), expected);
  // The buffer grows block by block, so that a broken stream never makes it larger than
  // the blocks before the broken one.
  auto r = decode_blocks(src, expected, [&](std::uint64_t n) {
    if (out.size() < n) out.resize(n);
    return out.data();
  });
  if (!r) {
    out.clear();
    return r;
  }
  out.resize(expected);
  return {};
}

RootResult<void> decompress_to(std::span<const std::uint8_t> src, std::uint64_t expected, std::uint8_t* dst) {
  if (auto ok = check_expected(expected); !ok) return ok;
  return decode_blocks(src, expected, [dst](std::uint64_t) { return dst; });
}

RootResult<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> src, std::uint64_t expected) {
  std::vector<std::uint8_t> out;
  KR_TRY(decompress_into(src, expected, out));
  return out;
}

}  // namespace kr::root
