#pragma once
// JSON text of the design documents: reading (the reader's message with its position on
// failure) and pretty writing. Input records, the design report and its provenance refuse
// unknown keys; the result records embedded in a report skip them.

#include <expected>
#include <string>
#include <string_view>

#include "design/records.hpp"

namespace kr::design {

// Reads one document of type T (a specification, observed data, a campaign or a design
// report of either family); on failure the reader's message with " at line L column C".
template <class T>
std::expected<T, std::string> read_json(std::string_view text);

// Pretty JSON (two-space indentation, no final newline) of a result document of either
// family: an analysis, operating characteristics, a projection, a prior-sensitivity
// report or a design report.
template <class T>
std::string write_json(const T& document);

}  // namespace kr::design
