#pragma once
// Modifier records of a pyhf sample: how one sample's yields depend on a parameter.
//
// `Modifier` is a tagged union of eight kinds, selected in JSON by the member "type", and
// `Unknown`, which keeps whole any modifier element that does not read as one of the
// eight. The alternative index of the eight tagged kinds is their position in
// kModifierTypeNames, which is also how an integer "type" selects a kind.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "translate/json/value.hpp"

namespace kr::translate::pyhf {

struct NormSysData {
  double hi = 0.0;  // factor at the up variation
  double lo = 0.0;  // factor at the down variation
  bool operator==(const NormSysData&) const = default;
};

struct HistoSysData {
  std::vector<double> hi_data;  // yields per bin at the up variation
  std::vector<double> lo_data;  // yields per bin at the down variation
  bool operator==(const HistoSysData&) const = default;
};

struct TemplateMorphingData {
  std::vector<std::vector<double>> coefficients;
  bool operator==(const TemplateMorphingData&) const = default;
};

// Free normalisation; `data` is any JSON value, absent when the element had none or null.
struct NormFactor {
  std::string name;
  std::optional<json::Value> data;
  bool operator==(const NormFactor&) const = default;
};

struct NormSys {
  std::string name;
  NormSysData data;
  bool operator==(const NormSys&) const = default;
};

struct HistoSys {
  std::string name;
  HistoSysData data;
  bool operator==(const HistoSys&) const = default;
};

// Per-bin uncertainties of a Poisson-constrained shape systematic.
struct ShapeSys {
  std::string name;
  std::vector<double> data;
  bool operator==(const ShapeSys&) const = default;
};

struct ShapeFactor {
  std::string name;
  std::optional<json::Value> data;
  bool operator==(const ShapeFactor&) const = default;
};

// Per-bin statistical uncertainties.
struct StatError {
  std::string name;
  std::vector<double> data;
  bool operator==(const StatError&) const = default;
};

struct Lumi {
  std::string name;
  std::optional<json::Value> data;
  bool operator==(const Lumi&) const = default;
};

struct TemplateMorphing {
  std::string name;
  TemplateMorphingData data;
  bool operator==(const TemplateMorphing&) const = default;
};

// A modifier element that is not one of the eight kinds, held as it was read.
struct Unknown {
  json::Value value;
  bool operator==(const Unknown&) const = default;
};

using Modifier = std::variant<NormFactor, NormSys, HistoSys, ShapeSys, ShapeFactor, StatError, Lumi,
                              TemplateMorphing, Unknown>;

// Type names of the eight tagged kinds, in alternative order.
inline constexpr std::array<std::string_view, 8> kModifierTypeNames = {
    "normfactor", "normsys", "histosys", "shapesys", "shapefactor", "staterror", "lumi", "template_morphing"};

// The type name of a modifier's kind; "unknown" for an Unknown modifier.
inline std::string_view modifier_type_name(const Modifier& m) {
  const std::size_t i = m.index();
  return i < kModifierTypeNames.size() ? kModifierTypeNames[i] : std::string_view("unknown");
}

// The name of a tagged modifier; nullptr for an Unknown modifier.
inline const std::string* modifier_name(const Modifier& m) {
  return std::visit(
      [](const auto& alt) -> const std::string* {
        if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, Unknown>) {
          return nullptr;
        } else {
          return &alt.name;
        }
      },
      m);
}

}  // namespace kr::translate::pyhf
