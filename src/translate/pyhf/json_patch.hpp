#pragma once
// JSON Pointer (RFC 6901) and JSON Patch (RFC 6902) over the generic JSON value.
//
// The operations act in place on a document the caller owns; a caller that needs the
// whole patch or nothing applies it to a copy and drops the copy on failure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "translate/json/value.hpp"

namespace kr::translate::pyhf {

struct JsonPointer {
  std::string text;                 // as written
  std::vector<std::string> tokens;  // reference tokens with ~1 and ~0 decoded
};

// Parses a pointer; the failure is the reader's message text (no position).
std::expected<JsonPointer, std::string> parse_json_pointer(std::string_view text);

enum class PatchOpKind : std::uint8_t { Add, Remove, Replace, Move, Copy, Test };

struct PatchOperation {
  PatchOpKind op = PatchOpKind::Add;
  JsonPointer path;
  JsonPointer from;       // move and copy only
  json::Value value;      // add, replace and test only
};

// Equality of generic values as a "test" sees it: the JSON types must agree, an integer
// never equals a float (1 is not 1.0), object member order plays no part.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

// Applies `operations` in order to `document`. A copy is refused with "path is invalid"
// when the copies together would bring more than the size of the input (the document
// and the patch's values) once per copy operation, or when the document would nest
// deeper than its depth limit. On failure returns
// "operation '/{index}' failed at path '{path}': {reason}"; `document` is then left in an
// unspecified state.
std::optional<std::string> apply_json_patch(nlohmann::json& document,
                                            const std::vector<PatchOperation>& operations);

}  // namespace kr::translate::pyhf
