#pragma once
// Big-endian read cursor over a borrowed byte slice. Every read checks its bounds and
// fails with BufferUnderflow naming the part that did not fit; no read touches a byte
// at or past the end of the slice.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.hpp"
#include "root/error.hpp"
#include "root/try.hpp"

namespace kr::root {

// Big-endian loads from a position the caller has checked.
inline std::uint16_t load_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}
inline std::uint32_t load_be32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// The TObject header fields.
struct TObjectHeader {
  std::uint32_t unique_id = 0;
  std::uint32_t bits = 0;  // with kIsOnHeap (0x01000000) added
};

class RBuffer {
 public:
  explicit RBuffer(std::span<const std::uint8_t> data, std::uint64_t pos = 0) : data_(data), pos_(pos) {}

  std::span<const std::uint8_t> data() const noexcept { return data_; }
  std::uint64_t len() const noexcept { return data_.size(); }
  std::uint64_t pos() const noexcept { return pos_; }
  void set_pos(std::uint64_t pos) noexcept { pos_ = pos; }
  // Bytes left after the position (0 when the position is at or past the end).
  std::uint64_t remaining() const noexcept { return pos_ < data_.size() ? data_.size() - pos_ : 0; }

  // Succeeds when `w` bytes are available at the position, else the BufferUnderflow.
  RootResult<void> need(std::uint64_t w) const {
    if (w > remaining()) return root_fail(RootError::buffer_underflow(pos_, w, remaining()));
    return {};
  }
  // Moves over `n` bytes that must be present.
  RootResult<void> skip(std::uint64_t n) {
    if (auto r = need(n); !r) return r;
    pos_ += n;
    return {};
  }

  RootResult<std::uint8_t> read_u8() {
    KR_TRY(need(1));
    return data_[pos_++];
  }
  RootResult<std::uint16_t> read_u16() {
    KR_TRY(need(2));
    const auto v = load_be16(data_.data() + pos_);
    pos_ += 2;
    return v;
  }
  RootResult<std::int16_t> read_i16() {
    auto v = read_u16();
    KR_TRY(v);
    return static_cast<std::int16_t>(*v);
  }
  RootResult<std::uint32_t> read_u32() {
    KR_TRY(need(4));
    const auto v = load_be32(data_.data() + pos_);
    pos_ += 4;
    return v;
  }
  RootResult<std::int32_t> read_i32() {
    auto v = read_u32();
    KR_TRY(v);
    return static_cast<std::int32_t>(*v);
  }
  RootResult<std::uint64_t> read_u64() {
    KR_TRY(need(8));
    const auto v = load_be64(data_.data() + pos_);
    pos_ += 8;
    return v;
  }
  RootResult<std::int64_t> read_i64() {
    auto v = read_u64();
    KR_TRY(v);
    return static_cast<std::int64_t>(*v);
  }
  RootResult<double> read_f64() {
    auto v = read_u64();
    KR_TRY(v);
    double d;
    std::memcpy(&d, &*v, 8);
    return d;
  }

  // ROOT's TString: a length byte (255 announces a 32-bit length), then the bytes,
  // decoded as UTF-8 with invalid sequences replaced.
  RootResult<std::string> read_string();
  // Bytes up to a zero byte; "unterminated C string" when none follows.
  RootResult<std::string> read_cstring();
  // TObject: version, fUniqueID, fBits and, for a referenced object, a process index.
  RootResult<TObjectHeader> read_tobject();
  // TNamed: optional byte count, version, TObject, fName, fTitle.
  RootResult<std::pair<std::string, std::string>> read_tnamed();
  RootResult<std::vector<float>> read_array_f32(std::uint64_t n);
  RootResult<std::vector<double>> read_array_f64(std::uint64_t n);

 private:
  std::span<const std::uint8_t> data_;
  std::uint64_t pos_;
};

// UTF-8 text of `bytes`, each invalid sequence replaced by U+FFFD.
using kr::platform::utf8_lossy;

}  // namespace kr::root
