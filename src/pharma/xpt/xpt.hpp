#pragma once
// SAS transport version 5 files (".xpt"): reading, writing and the IBM floating point
// of their numeric values. Files are read whole into memory and written whole from it.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace kr::pharma::xpt {

enum class XptVarType : std::uint8_t { Numeric, Character };

struct XptVariable {
  std::string name;
  std::string label;
  std::string format;
  std::uint64_t length = 8;
  XptVarType var_type = XptVarType::Numeric;
};

struct XptMissing {
  bool operator==(const XptMissing&) const = default;
};

// A value: a number, a text or missing.
using XptValue = std::variant<double, std::string, XptMissing>;

struct XptDataset {
  std::string name;
  std::string label;
  std::vector<XptVariable> variables;
  std::vector<std::vector<XptValue>> data;
};

// Eight bytes of IBM System/370 floating point for `x`. Zero of either sign gives eight
// zero bytes; NaN, the infinities, subnormals and magnitudes outside the IBM range give
// the missing code 0x2E followed by zeros.
std::array<std::uint8_t, 8> ieee_to_ibm(double x);
// The double of eight IBM bytes (exact for every value ieee_to_ibm produces).
double ibm_to_ieee(std::span<const std::uint8_t, 8> bytes);

// A member as laid out in a file: its description and where its rows lie, so that callers
// can decode the values straight into their own containers.
struct XptMemberLayout {
  std::string name;
  std::string label;
  std::vector<XptVariable> variables;
  std::size_t rows_at = 0;  // offset of the first row in the file's bytes
  std::uint64_t n_rows = 0;
  std::uint64_t width = 0;  // bytes per row
};

// A whole file read into memory and checked; every member's rows lie within `bytes`.
struct XptFileLayout {
  std::string bytes;
  std::vector<XptMemberLayout> members;
};

// The layout of a file held in memory (the checks and messages of read_xpt_bytes).
Result<std::vector<XptMemberLayout>> scan_xpt_bytes(std::span<const std::uint8_t> bytes);
// The file at `path` read whole and scanned (the messages of read_xpt).
Result<XptFileLayout> scan_xpt(const std::string& path);

// A numeric value of `length` bytes at `p` (shorter values padded with zero bytes, longer
// ones cut to 8): false for a missing value, else true with the double in `out`.
inline bool decode_numeric(const std::uint8_t* p, std::uint64_t length, double& out) {
  std::uint64_t w = 0;
  if (length >= 8) {
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
  } else {
    for (std::uint64_t k = 0; k < length; ++k) w |= std::uint64_t{p[k]} << (56 - 8 * k);
  }
  const std::uint64_t f = w & 0x00FF'FFFF'FFFF'FFFFull;
  const std::uint64_t top = w >> 56;
  if (f == 0) {
    // Zero fraction: a zero byte first is 0.0, anything else a missing code.
    out = 0.0;
    return top == 0;
  }
  const int z = std::countl_zero(f);  // 8..63
  const std::uint64_t exponent = 4 * (top & 0x7F) - static_cast<std::uint64_t>(z) + 774;
  // Bring the leading one to bit 52 (it is at bit 63 - z, between 0 and 55).
  const std::uint64_t normal = (f << z) >> 11;
  const std::uint64_t mantissa = normal & ((std::uint64_t{1} << 52) - 1);
  out = std::bit_cast<double>(((top >> 7) << 63) | (exponent << 52) | mantissa);
  return true;
}

// The length of the value at `p` without trailing white space when all `length` bytes are
// ASCII; SIZE_MAX when any is not (then use character_text).
inline std::size_t ascii_value_size(const std::uint8_t* p, std::uint64_t length) {
  std::uint64_t high = 0;
  std::uint64_t k = 0;
  for (; k + 8 <= length; k += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + k, 8);
    high |= w;
  }
  for (; k < length; ++k) high |= p[k];
  if (high & 0x8080'8080'8080'8080ull) return SIZE_MAX;
  std::size_t end = length;
  while (end > 0 && (p[end - 1] == ' ' || (p[end - 1] >= 0x09 && p[end - 1] <= 0x0D))) --end;
  return end;
}

// A character value's text without trailing white space (invalid UTF-8 replaced).
std::string character_text(const std::uint8_t* p, std::uint64_t length);

Result<std::vector<XptDataset>> read_xpt_bytes(std::span<const std::uint8_t> bytes);
Result<std::vector<XptDataset>> read_xpt(const std::string& path);
Result<std::vector<std::uint8_t>> write_xpt_bytes(std::span<const XptDataset> datasets);
Result<void> write_xpt(const std::string& path, std::span<const XptDataset> datasets);

// A value as messages show it: Numeric(1.0), Character("text"), Missing.
std::string describe_value(const XptValue& value);

}  // namespace kr::pharma::xpt
