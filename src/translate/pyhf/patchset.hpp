#pragma once
// pyhf patch sets: named JSON Patch lists for one base workspace, applied to the workspace
// document as a generic JSON value.

#include <optional>
#include <string>
#include <vector>

#include <string_view>

#include "core/error.hpp"
#include "translate/json/read_error.hpp"
#include "translate/json/value.hpp"
#include "translate/pyhf/json_patch.hpp"

namespace kr::translate::pyhf {

struct PatchMetadata {
  std::string name;
  std::vector<json::Value> values;
};

struct PatchEntry {
  PatchMetadata metadata;
  std::vector<PatchOperation> patch;
};

struct PatchSet {
  json::Value metadata;  // stored as read, null when absent
  std::vector<PatchEntry> patches;
  std::optional<std::string> version;

  // Checks the digests the metadata lists ("digests": {"sha256": ..., "md5": ...}) against
  // the canonical text of `document`, then applies the patch named `patch_name` (the first
  // patch when none is named) to a copy of it; all or nothing. A patch set without digests
  // has nothing to check. Fails with a Validation error.
  Result<json::Value> apply_to_value(const json::Value& document,
                                     const std::optional<std::string>& patch_name) const;
};

// Reads a patch-set text, or gives the JSON reader's error (message with line and column).
// Pointers are checked while reading.
json::ReadResult<PatchSet> parse_patchset_json(std::string_view text);

}  // namespace kr::translate::pyhf
