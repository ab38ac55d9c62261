#pragma once
// Format detection for workspace JSON text: pyhf, HS3 or simplified likelihood.

#include <cstdint>
#include <string_view>

namespace kr::translate::detect {

enum class WorkspaceFormat : std::uint8_t {
  Pyhf = 0,
  Hs3 = 1,
  Simplified = 2,
  Unknown = 3,
};

// Classifies `text` (UTF-8, any length). Looks for quoted marker keys in the first
// 2000 bytes (cut back to a character boundary); when they decide nothing, parses the
// whole text and tests the top-level keys. Never fails: anything unplaced is Unknown,
// which callers read as pyhf.
WorkspaceFormat detect_format(std::string_view text) noexcept;

// Length in bytes of the prefix the quick test looks at.
std::size_t detection_prefix_length(std::string_view text) noexcept;

}  // namespace kr::translate::detect
