#pragma once
// What a simplified-likelihood document holds, without building a model: identity, size,
// yields, the nuisance count of the converted model, and the factorisation and fidelity
// diagnostics.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "translate/simplified/schema.hpp"

namespace kr::translate::simplified {

inline constexpr std::string_view kAuditSchemaVersion = "korvalis_simplified_likelihood_audit_v0";

struct SimplifiedLikelihoodAudit {
  std::string schema_version;
  std::string input_schema_version;
  std::string experiment;
  std::string analysis_id;
  std::string source_format;
  std::string poi_name;
  std::vector<std::string> channel_names;
  std::uint64_t channel_count = 0;
  std::uint64_t total_bins = 0;
  bool has_signal = false;
  std::string uncertainty_model_kind;
  std::uint64_t reduced_nuisance_count = 0;
  std::uint64_t parameter_count_estimate = 0;
  double total_observed_yield = 0.0;
  double total_background_yield = 0.0;
  std::optional<double> total_signal_yield;
  bool input_has_factorization_diagnostics = false;
  bool input_has_fidelity_diagnostics = false;
  SimplifiedDiagnostics diagnostics;
};

// Validates first; a covariance model is factorised afresh (its diagnostics replace
// whatever the document carries).
Result<SimplifiedLikelihoodAudit> audit_simplified_likelihood(const SimplifiedLikelihoodWorkspace& doc);

// The JSON form: one member per field, keys in ascending byte order, non-finite reals and
// absent values as null.
nlohmann::json audit_to_json(const SimplifiedLikelihoodAudit& audit);

}  // namespace kr::translate::simplified
