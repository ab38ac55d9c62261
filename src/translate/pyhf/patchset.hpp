#pragma once
// pyhf patch sets: named JSON Patch lists for one base workspace, applied to the workspace
// document as a generic JSON value.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "translate/pyhf/json_patch.hpp"

namespace kr::translate::pyhf {

struct PatchMetadata {
  std::string name;
  std::vector<nlohmann::json> values;
};

struct PatchEntry {
  PatchMetadata metadata;
  std::vector<PatchOperation> patch;
};

struct PatchSet {
  nlohmann::json metadata;  // stored as read, null when absent
  std::vector<PatchEntry> patches;
  std::optional<std::string> version;

  // Applies the patch named `patch_name` (the first patch when none is named) to a copy of
  // `document`; all or nothing. Fails with a Validation error.
  Result<nlohmann::json> apply_to_value(const nlohmann::json& document,
                                        const std::optional<std::string>& patch_name) const;
};

}  // namespace kr::translate::pyhf
