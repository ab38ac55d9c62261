#pragma once
// Canonical workspace digest: SHA-256 of the compact text of the sorted workspace.

#include <string>
#include <string_view>

#include "translate/pyhf/workspace.hpp"

namespace kr::translate::pyhf {

// The canonical digest of a workspace: 64 lower-case hexadecimal digits that do not
// depend on the order of channels, samples, modifiers, observations or measurements.
std::string digest(const Workspace& workspace);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace kr::translate::pyhf
