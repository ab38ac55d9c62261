/*
 * Decodes the variable-length parts of a ROOT stream: strings, TObject and TNamed headers, and
 * number arrays. Stored lengths are checked against the bytes left before anything is copied. A
 * failed read can leave the cursor part-way, so a caller that goes on must set the position
 * itself.
 */
#include "root/rbuffer.hpp"

#include <algorithm>

namespace kr::root {

RootResult<std::string> RBuffer::read_string() {
  auto first = read_u8();
  KR_TRY(first);
  std::uint64_t n = *first;
  // A text of 300 bytes is stored as 255, then 300 in 4 bytes, then the text: 305 bytes in all.
  if (n == 255) {
    auto wide = read_u32();
    KR_TRY(wide);
    n = *wide;
  }
  if (n == 0) return std::string();
  KR_TRY(need(n));
  auto s = utf8_lossy(data_.subspan(pos_, n));
  pos_ += n;
  return s;
}

RootResult<std::string> RBuffer::read_cstring() {
  if (pos_ >= data_.size()) return root_fail(RootError::deserialization("unterminated C string"));
  const auto begin = data_.begin() + static_cast<std::ptrdiff_t>(pos_);
  const auto zero = std::find(begin, data_.end(), std::uint8_t{0});
  if (zero == data_.end()) return root_fail(RootError::deserialization("unterminated C string"));
  const auto n = static_cast<std::size_t>(zero - begin);
  auto s = utf8_lossy(data_.subspan(pos_, n));
  // The extra 1 passes the zero byte, which is not part of the result.
  pos_ += n + 1;
  return s;
}

RootResult<TObjectHeader> RBuffer::read_tobject() {
  KR_TRY(skip(2));
  auto id = read_u32();
  KR_TRY(id);
  auto bits = read_u32();
  KR_TRY(bits);
  if (*bits & 0x00000010u) {
    KR_TRY(skip(2));
  }
  return TObjectHeader{*id, *bits | 0x01000000u};
}

RootResult<std::pair<std::string, std::string>> RBuffer::read_tnamed() {
  KR_TRY(need(4));
  // In big-endian order the byte-count flag is in the first byte. Without it those bytes are
  // already the version, so only 2 are passed instead of 6.
  if (data_[pos_] & 0x40) {
    pos_ += 4;
    KR_TRY(skip(2));
  } else {
    pos_ += 2;
  }
  KR_TRY(read_tobject());
  auto name = read_string();
  KR_TRY(name);
  auto title = read_string();
  KR_TRY(title);
  return std::pair{std::move(*name), std::move(*title)};
}

namespace {
// Fails like an element-by-element read would, without allocating for counts that
// cannot be present.
template <std::size_t W>
RootResult<void> check_array(const RBuffer& b, std::uint64_t n) {
  const std::uint64_t rem = b.remaining();
  if (n <= rem / W) return {};
  const std::uint64_t k = rem / W;  // index of the first element that does not fit
  return root_fail(RootError::buffer_underflow(b.pos() + k * W, W, rem - k * W));
}
}  // namespace

RootResult<std::vector<float>> RBuffer::read_array_f32(std::uint64_t n) {
  // Must come before the vector is made, as n may be a false count. It also proves the unchecked
  // loads below.
  KR_TRY(check_array<4>(*this, n));
  std::vector<float> out(n);
  const std::uint8_t* p = data_.data() + pos_;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t bits = load_be32(p + 4 * i);
    std::memcpy(&out[i], &bits, 4);
  }
  pos_ += 4 * n;
  return out;
}

RootResult<std::vector<double>> RBuffer::read_array_f64(std::uint64_t n) {
  KR_TRY(check_array<8>(*this, n));
  std::vector<double> out(n);
  const std::uint8_t* p = data_.data() + pos_;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t bits = load_be64(p + 8 * i);
    std::memcpy(&out[i], &bits, 8);
  }
  pos_ += 8 * n;
  return out;
}

}  // namespace kr::root
