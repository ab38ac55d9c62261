/*
 * Validates a simplified-likelihood document, gathers its identity, sizes, yields and diagnostics
 * into one flat record, and renders that record as JSON. The two steps are separate: the first can
 * fail and returns a Result, the second cannot report an error and works from the record alone.
 * The nuisance count depends on the uncertainty model: a basis is counted as it stands, while a
 * covariance is factorised first, so its audit can fail where the factorisation does.
 */
#include "translate/simplified/audit.hpp"

#include <cmath>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/try.hpp"
#include "translate/simplified/factorize.hpp"
#include "translate/simplified/validate.hpp"

namespace kr::translate::simplified {
namespace {

// Adds left to right from 0.0, so an empty vector gives 0.0 and the order of the bins can affect
// the last digits.
double sum(const std::vector<double>& values) {
  double s = 0.0;
  for (double v : values) s += v;
  return s;
}

// JSON has no NaN or infinity; storing null here makes the value null in memory too, not just in
// the dumped text.
nlohmann::json real(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// An absent value and a non-finite real both end up as null, so a reader of the JSON cannot tell
// them apart. Integers skip the finite check, which has meaning for floating types only.
template <class T>
nlohmann::json optional_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) {
    return real(*v);
  } else {
    return nlohmann::json(*v);
  }
}

// Counts go in as integers and reals pass through the finite check. The last two traces are null
// when the factorisation was given no statistical covariance.
nlohmann::json factorization_json(const SimplifiedFactorizationDiagnostics& f) {
  nlohmann::json j = nlohmann::json::object();
  j["method"] = f.method;
  j["original_rank"] = f.original_rank;
  j["retained_rank"] = f.retained_rank;
  j["explained_variance_fraction"] = real(f.explained_variance_fraction);
  j["frobenius_residual"] = real(f.frobenius_residual);
  j["clipped_negative_eigenvalues"] = f.clipped_negative_eigenvalues;
  j["max_clipped_negative_eigenvalue_magnitude"] = real(f.max_clipped_negative_eigenvalue_magnitude);
  j["input_trace"] = real(f.input_trace);
  j["retained_trace"] = real(f.retained_trace);
  j["stat_covariance_trace"] = optional_value(f.stat_covariance_trace);
  j["shared_systematic_trace"] = optional_value(f.shared_systematic_trace);
  return j;
}

// Each field here is optional, so a record with nothing set still writes all its keys, with null
// values.
nlohmann::json fidelity_json(const SimplifiedFidelityDiagnostics& f) {
  nlohmann::json j = nlohmann::json::object();
  j["nuisance_count_full"] = optional_value(f.nuisance_count_full);
  j["nuisance_count_reduced"] = optional_value(f.nuisance_count_reduced);
  j["bins_count"] = optional_value(f.bins_count);
  j["relative_background_cov_residual"] = optional_value(f.relative_background_cov_residual);
  j["max_abs_expected_delta_at_nominal"] = optional_value(f.max_abs_expected_delta_at_nominal);
  j["max_abs_expected_delta_random_draws"] = optional_value(f.max_abs_expected_delta_random_draws);
  j["qmu_delta_smoke"] = optional_value(f.qmu_delta_smoke);
  j["upper_limit_ratio_smoke"] = optional_value(f.upper_limit_ratio_smoke);
  j["max_abs_yield_delta"] = optional_value(f.max_abs_yield_delta);
  j["max_rel_yield_delta"] = optional_value(f.max_rel_yield_delta);
  return j;
}

}  // namespace

Result<SimplifiedLikelihoodAudit> audit_simplified_likelihood(const SimplifiedLikelihoodWorkspace& doc) {
  KR_TRY(validate_simplified_likelihood(doc));

  SimplifiedLikelihoodAudit a;
  // The set holds views into the strings of doc.bins, which stay unchanged for the whole call.
  // Only the first sight of a channel is recorded: bins in channels A, B, A give the names A, B.
  std::unordered_set<std::string_view> seen;
  for (const auto& bin : doc.bins) {
    if (seen.insert(bin.channel).second) a.channel_names.push_back(bin.channel);
  }
  // These two flags describe the document as received. They are read from doc and not from the
  // audit's own diagnostics, which for a covariance are filled even when the document has none.
  a.input_has_factorization_diagnostics = doc.diagnostics && doc.diagnostics->factorization;
  a.input_has_fidelity_diagnostics = doc.diagnostics && doc.diagnostics->fidelity;

  if (const auto* basis = std::get_if<SimplifiedBasis>(&doc.uncertainty_model)) {
    a.uncertainty_model_kind = "basis";
    a.reduced_nuisance_count = basis->components.size();
    // Nothing is recomputed for a basis: the document's own factorisation record is copied, or the
    // field stays empty.
    if (doc.diagnostics) a.diagnostics.factorization = doc.diagnostics->factorization;
  } else {
    auto result = factorize_covariance_workspace(doc);
    KR_TRY(result);
    a.uncertainty_model_kind = "covariance";
    // The components are only counted here; their templates are dropped with the result, and the
    // diagnostics alone are kept.
    a.reduced_nuisance_count = result->components.size();
    a.diagnostics.factorization = std::move(result->diagnostics);
  }
  // Fidelity figures are carried over for both kinds of model, since nothing here can compute them
  // afresh.
  if (doc.diagnostics) a.diagnostics.fidelity = doc.diagnostics->fidelity;

  a.schema_version = std::string(kAuditSchemaVersion);
  a.input_schema_version = doc.schema_version;
  a.experiment = doc.metadata.experiment;
  a.analysis_id = doc.metadata.analysis_id;
  a.source_format = doc.metadata.source_format;
  a.poi_name = doc.poi.name;
  a.channel_count = a.channel_names.size();
  a.total_bins = doc.bins.size();
  a.has_signal = doc.signal_nominal.has_value();
  // The extra one stands for the parameter of interest: 3 components give 4. It is added without a
  // signal too.
  a.parameter_count_estimate = a.reduced_nuisance_count + 1;
  a.total_observed_yield = sum(doc.observed);
  a.total_background_yield = sum(doc.background_nominal);
  // Without a signal the total stays empty and becomes null, which keeps it distinct from a signal
  // whose yields sum to 0.
  if (doc.signal_nominal) a.total_signal_yield = sum(*doc.signal_nominal);
  return a;
}

// The default nlohmann object keeps its keys sorted, so the order of the assignments below does
// not affect the output.
nlohmann::json audit_to_json(const SimplifiedLikelihoodAudit& a) {
  nlohmann::json j = nlohmann::json::object();
  j["schema_version"] = a.schema_version;
  j["input_schema_version"] = a.input_schema_version;
  j["experiment"] = a.experiment;
  j["analysis_id"] = a.analysis_id;
  j["source_format"] = a.source_format;
  j["poi_name"] = a.poi_name;
  j["channel_names"] = a.channel_names;
  j["channel_count"] = a.channel_count;
  j["total_bins"] = a.total_bins;
  j["has_signal"] = a.has_signal;
  j["uncertainty_model_kind"] = a.uncertainty_model_kind;
  j["reduced_nuisance_count"] = a.reduced_nuisance_count;
  j["parameter_count_estimate"] = a.parameter_count_estimate;
  j["total_observed_yield"] = real(a.total_observed_yield);
  j["total_background_yield"] = real(a.total_background_yield);
  j["total_signal_yield"] = optional_value(a.total_signal_yield);
  j["input_has_factorization_diagnostics"] = a.input_has_factorization_diagnostics;
  j["input_has_fidelity_diagnostics"] = a.input_has_fidelity_diagnostics;
  nlohmann::json diagnostics = nlohmann::json::object();
  // Both keys are written in every case, with null for a missing part, so the shape of the output
  // does not vary.
  diagnostics["factorization"] =
      a.diagnostics.factorization ? factorization_json(*a.diagnostics.factorization) : nlohmann::json(nullptr);
  diagnostics["fidelity"] = a.diagnostics.fidelity ? fidelity_json(*a.diagnostics.fidelity) : nlohmann::json(nullptr);
  j["diagnostics"] = std::move(diagnostics);
  return j;
}

}  // namespace kr::translate::simplified
