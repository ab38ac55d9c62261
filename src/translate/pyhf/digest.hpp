#pragma once
// Canonical workspace digest: SHA-256 of the compact text of the sorted workspace.

#include <string>
#include <string_view>

#include <optional>

#include "translate/json/value.hpp"
#include "translate/pyhf/workspace.hpp"

namespace kr::translate::pyhf {

// The canonical digest of a workspace: 64 lower-case hexadecimal digits that do not
// depend on the order of channels, samples, modifiers, observations or measurements.
std::string digest(const Workspace& workspace);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The text Python's json.dumps(value, sort_keys=True, ensure_ascii=False) writes for a
// document as read: keys in ascending order, ", " and ": " between items, text in UTF-8,
// floats as Python writes them. Patch sets carry digests of this text of their base
// workspace.
std::string python_canonical_json(const json::Value& value);

// The digest of `bytes` by the algorithm a patch set names ("sha256" or "md5") as
// lower-case hexadecimal digits; nothing for any other name.
std::optional<std::string> named_digest_hex(std::string_view algorithm, std::string_view bytes);

}  // namespace kr::translate::pyhf
