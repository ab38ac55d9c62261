/*
 * Walks a workspace document as raw JSON and collects counts, names and findings, then can turn
 * the result back into JSON. All access goes through small lookup helpers that answer null for a
 * missing member, a wrong type or a parent that is not an object, so the walk needs no error path.
 * Findings are listed in the order of the walk: modifiers first, then measurements, then
 * observations.
 */
#include "translate/pyhf/workspace_audit.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kr::translate::pyhf {

namespace {

using Json = nlohmann::json;

// The member `key` of `value` when `value` is an object that has it, else null.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A member of another type counts as missing, so callers need only one null test before iterating.
const Json* array_member(const Json& value, const char* key) {
  const Json* m = member(value, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

const Json* object_member(const Json& value, const char* key) {
  const Json* m = member(value, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

// The fallback also stands in for a member that is present but not a text, such as a number.
std::string text_member(const Json& value, const char* key, std::string_view fallback) {
  const Json* m = member(value, key);
  if (m != nullptr && m->is_string()) return m->get_ref<const std::string&>();
  return std::string(fallback);
}

}  // namespace

// The match is exact and case-sensitive. "template_morphing" is not in the list, so the audit
// reports it even though the typed reader has a kind for it.
bool is_supported_modifier_type(const std::string& type) {
  static constexpr std::array<std::string_view, 7> kSupported = {
      "normfactor", "normsys", "histosys", "shapesys", "shapefactor", "staterror", "lumi"};
  return std::find(kSupported.begin(), kSupported.end(), type) != kSupported.end();
}

WorkspaceAudit workspace_audit(const Json& document) {
  WorkspaceAudit audit;
  std::set<std::string> names_seen;

  if (const Json* channels = array_member(document, "channels")) {
    // Counts every element of the array, including those the loop below skips.
    audit.channel_count = channels->size();
    for (const Json& channel : *channels) {
      if (!channel.is_object()) continue;
      const Json* samples = array_member(channel, "samples");
      if (samples == nullptr || samples->empty()) continue;
      for (const Json& sample : *samples) {
        // Counted before its content is looked at, so a sample without modifiers, or one that is
        // not an object, still adds one.
        ++audit.total_samples;
        const Json* modifiers = array_member(sample, "modifiers");
        if (modifiers == nullptr) continue;
        for (const Json& modifier : *modifiers) {
          ++audit.total_modifiers;
          // A modifier without a text type is counted under "unknown", which is not a supported
          // type and therefore also gives a finding.
          std::string type = text_member(modifier, "type", "unknown");
          std::string name = text_member(modifier, "name", "unnamed");
          if (!is_supported_modifier_type(type)) {
            std::string finding = "unsupported modifier type: \"" + type + "\" (name: \"" + name + "\")";
            auto& found = audit.unsupported_features;
            // The same type and name often recur across samples; they are reported once. The same
            // type under another name is a separate finding.
            if (std::find(found.begin(), found.end(), finding) == found.end()) {
              found.push_back(std::move(finding));
            }
          }
          // `type` and `name` are moved from here on, so the finding above has to be built first.
          // A new map entry starts at zero.
          ++audit.modifier_types_used[std::move(type)];
          names_seen.insert(std::move(name));
        }
      }
      // Only the first sample is measured, as the samples of a channel share its binning. Channels
      // of 2 and 3 bins give 5, however many samples they hold.
      if (const Json* data = array_member(samples->front(), "data")) audit.total_bins += data->size();
    }
  }
  // Modifiers sharing a name share a parameter and count once. It stays an estimate: a shapesys
  // over 3 bins has 3 parameters but adds one name here.
  audit.parameter_count_estimate = names_seen.size();

  if (const Json* measurements = array_member(document, "measurements")) {
    for (const Json& measurement : *measurements) {
      MeasurementInfo info;
      info.name = text_member(measurement, "name", "unnamed");
      if (const Json* config = object_member(measurement, "config")) {
        info.poi = text_member(*config, "poi", "");
        if (const Json* parameters = array_member(*config, "parameters")) {
          for (const Json& parameter : *parameters) {
            const Json* fixed = member(parameter, "fixed");
            // Only a JSON true counts; a missing member, a number or a text does not.
            if (fixed != nullptr && fixed->is_boolean() && fixed->get<bool>()) ++info.n_fixed_params;
          }
        }
      }
      audit.measurements.push_back(std::move(info));
    }
    // An empty array gives no finding here; the branch below is for a block that is missing or not
    // an array.
    if (measurements->size() >= 2) {
      audit.unsupported_features.push_back("multiple measurements (" +
                                           std::to_string(measurements->size()) +
                                           ") \u2014 only the first is used by default");
    }
  } else {
    audit.unsupported_features.emplace_back("no measurements block found");
  }

  if (array_member(document, "observations") == nullptr) {
    audit.unsupported_features.emplace_back("no observations block found");
  }
  return audit;
}

// Starting from array() and object() keeps empty results as [] and {}; a default Json would be
// null. The braced lists become objects because each inner pair starts with a text.
Json workspace_audit_to_json(const WorkspaceAudit& audit) {
  Json measurements = Json::array();
  for (const MeasurementInfo& info : audit.measurements) {
    measurements.push_back(
        Json{{"name", info.name}, {"poi", info.poi}, {"n_fixed_params", info.n_fixed_params}});
  }
  Json types = Json::object();
  for (const auto& [type, count] : audit.modifier_types_used) types[type] = count;
  return Json{{"measurements", std::move(measurements)},
              {"modifier_types_used", std::move(types)},
              {"unsupported_features", audit.unsupported_features},
              {"channel_count", audit.channel_count},
              {"total_bins", audit.total_bins},
              {"total_samples", audit.total_samples},
              {"total_modifiers", audit.total_modifiers},
              {"parameter_count_estimate", audit.parameter_count_estimate}};
}

}  // namespace kr::translate::pyhf
