#include "translate/pyhf/patchset.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace kr::translate::pyhf {

Result<json::Value> PatchSet::apply_to_value(const json::Value& document,
                                             const std::optional<std::string>& patch_name) const {
  if (patches.empty()) return fail(Error::validation("PatchSet contains no patches"));

  const PatchEntry* entry = &patches.front();
  if (patch_name) {
    auto it = std::find_if(patches.begin(), patches.end(),
                           [&](const PatchEntry& e) { return e.metadata.name == *patch_name; });
    if (it == patches.end()) {
      std::vector<std::string> names;
      names.reserve(patches.size());
      for (const PatchEntry& e : patches) names.push_back(e.metadata.name);
      std::stable_sort(names.begin(), names.end());
      std::string available;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) available += ", ";
        available += names[i];
      }
      return fail(Error::validation("Unknown PatchSet patch name '" + *patch_name +
                                    "'. Available: " + available));
    }
    entry = &*it;
  }

  json::Value patched = document;
  if (auto failure = apply_json_patch(patched.get(), entry->patch)) {
    return fail(Error::validation("Failed to apply PatchSet patch '" + entry->metadata.name +
                                  "': " + *failure));
  }
  return patched;
}

}  // namespace kr::translate::pyhf
