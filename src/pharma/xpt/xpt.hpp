#pragma once
// SAS transport version 5 files (".xpt"): reading, writing and the IBM floating point
// of their numeric values. Files are read whole into memory and written whole from it.

#include <array>
#include <cstdint>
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

Result<std::vector<XptDataset>> read_xpt_bytes(std::span<const std::uint8_t> bytes);
Result<std::vector<XptDataset>> read_xpt(const std::string& path);
Result<std::vector<std::uint8_t>> write_xpt_bytes(std::span<const XptDataset> datasets);
Result<void> write_xpt(const std::string& path, std::span<const XptDataset> datasets);

// A value as messages show it: Numeric(1.0), Character("text"), Missing.
std::string describe_value(const XptValue& value);

}  // namespace kr::pharma::xpt
