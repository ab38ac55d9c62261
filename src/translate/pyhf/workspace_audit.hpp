#pragma once
// A quick structural summary of a pyhf workspace document, taken from the document as a
// generic JSON value without building a model: counts, modifier types, measurements and
// findings about unsupported or missing parts. It never fails: members that are missing or
// of the wrong JSON type fall back to fixed defaults.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kr::translate::pyhf {

struct MeasurementInfo {
  std::string name;  // "unnamed" when the measurement has no text name
  std::string poi;   // empty when config.poi is missing
  std::uint64_t n_fixed_params = 0;
};

struct WorkspaceAudit {
  std::vector<MeasurementInfo> measurements;
  std::map<std::string, std::uint64_t> modifier_types_used;
  std::vector<std::string> unsupported_features;
  std::uint64_t channel_count = 0;
  std::uint64_t total_bins = 0;
  std::uint64_t total_samples = 0;
  std::uint64_t total_modifiers = 0;
  std::uint64_t parameter_count_estimate = 0;
};

// The modifier types the binned model supports.
bool is_supported_modifier_type(const std::string& type);

WorkspaceAudit workspace_audit(const nlohmann::json& document);

// The report as a generic JSON object with the field names as keys.
nlohmann::json workspace_audit_to_json(const WorkspaceAudit& audit);

}  // namespace kr::translate::pyhf
