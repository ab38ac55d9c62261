/*
 * Applies one patch of a set to a workspace document once the digests listed in the set's metadata
 * have been found to match that document. apply_to_value settles the digests first, then picks the
 * entry, then runs its operations on a copy, so an error at any stage leaves the caller's document
 * as it was. The digests are taken over a canonical text written from the parsed value, not over
 * the bytes of a file.
 */
#include "translate/pyhf/patchset.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "translate/pyhf/digest.hpp"

namespace kr::translate::pyhf {

namespace {

// The first digest of the metadata that does not match the document, or a digest list that
// cannot be checked; nothing when every listed digest matches.
std::optional<std::string> digest_mismatch(const json::Value& metadata, const json::Value& document) {
  const nlohmann::json& meta = metadata.get();
  // Metadata of another type, such as the null left by an absent member, can list no digests and
  // passes.
  if (!meta.is_object()) return std::nullopt;
  const auto digests = meta.find("digests");
  if (digests == meta.end()) return std::nullopt;
  if (!digests->is_object()) return std::string("PatchSet metadata 'digests' is not an object");
  std::optional<std::string> canonical;
  // nlohmann::json keeps object keys sorted, so "md5" is checked before "sha256" and the first
  // failure ends the loop.
  for (const auto& [algorithm, expected] : digests->items()) {
    if (!expected.is_string()) {
      return "PatchSet digest '" + algorithm + "' is not a text";
    }
    // Written at most once, on the first digest that is a text, and reused for the others.
    if (!canonical) canonical = python_canonical_json(document);
    const std::optional<std::string> actual = named_digest_hex(algorithm, *canonical);
    // An algorithm that cannot be computed is an error; skipping it would let an unchecked digest
    // count as a match.
    if (!actual) return "PatchSet digest '" + algorithm + "' cannot be checked: use sha256 or md5";
    std::string wanted = expected.get<std::string>();
    // The comparison below is exact, so upper-case hex is lowered first: "AB12" becomes "ab12".
    // The message still quotes the digest as it was listed.
    for (char& c : wanted) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    if (wanted != *actual) {
      return "PatchSet does not belong to this workspace: its " + algorithm + " digest is " +
             expected.get<std::string>() + ", the workspace's is " + *actual;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<json::Value> PatchSet::apply_to_value(const json::Value& document,
                                             const std::optional<std::string>& patch_name) const {
  if (patches.empty()) return fail(Error::validation("PatchSet contains no patches"));
  if (auto mismatch = digest_mismatch(metadata, document)) return fail(Error::validation(std::move(*mismatch)));

  const PatchEntry* entry = &patches.front();
  if (patch_name) {
    // If two entries share a name, the first one is taken.
    auto it = std::find_if(patches.begin(), patches.end(),
                           [&](const PatchEntry& e) { return e.metadata.name == *patch_name; });
    if (it == patches.end()) {
      std::vector<std::string> names;
      names.reserve(patches.size());
      for (const PatchEntry& e : patches) names.push_back(e.metadata.name);
      // Sorting makes the list in the message independent of the order of the patches.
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
  // Operations change the copy in place; after a failure the half-patched copy is dropped with
  // this scope.
  if (auto failure = apply_json_patch(patched.get(), entry->patch)) {
    return fail(Error::validation("Failed to apply PatchSet patch '" + entry->metadata.name +
                                  "': " + *failure));
  }
  return patched;
}

}  // namespace kr::translate::pyhf
