/*
 * Plain data passed between the steps that read, check, audit, factorise and convert a document.
 * The per-bin vectors are parallel: position i in the bin list, the yields and the templates means
 * the same bin. Uncertainties come in one of two forms, and code that uses them must first ask
 * which one is held.
 */
#pragma once
// Records of the simplified-likelihood document (schema
// "korvalis_simplified_likelihood_v0"). Reading checks shapes only; value rules are
// the validator's (validate.hpp).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "translate/json/read_error.hpp"

namespace kr::translate::simplified {

inline constexpr std::string_view kSchemaVersion = "korvalis_simplified_likelihood_v0";

using Rows = std::vector<std::vector<double>>;

struct SimplifiedLikelihoodMetadata {
  std::string experiment;
  std::string analysis_id;
  std::string source_format;
  std::string reference;
  std::optional<std::string> description;
};

// The converter uses the name twice, for the signal's scale factor and for the measurement, and
// wraps init and bounds as one-element lists.
struct SimplifiedLikelihoodPoi {
  std::string name;
  double init = 0.0;
  std::array<double, 2> bounds{0.0, 0.0};  // (lo, hi)
};

// Bins that share a channel text form one channel, in order of first appearance, even when they
// are not adjacent.
struct SimplifiedLikelihoodBin {
  std::string channel;
  std::string name;
};

// hi and lo are full yields per bin and not shifts: a nominal of 10 with a shift of 3 is stored as
// 13 and 7.
struct SimplifiedBasisComponent {
  std::string name;
  std::vector<double> hi;
  std::vector<double> lo;
};

// Alternative "covariance" of the uncertainty model.
struct SimplifiedCovariance {
  Rows total_covariance;
  // Used by the factorisation for the trace split only; the templates come from the total.
  std::optional<Rows> stat_covariance;
};

// Alternative "basis" of the uncertainty model.
struct SimplifiedBasis {
  std::vector<SimplifiedBasisComponent> components;
};

// Tagged by "kind": "basis" or "covariance".
using SimplifiedUncertaintyModel = std::variant<SimplifiedBasis, SimplifiedCovariance>;

// A record of how the document was made; neither the audit nor the conversion reads it.
struct SimplifiedLikelihoodDerivation {
  std::string source_workspace_format;
  std::optional<std::string> source_workspace_schema_version;
  std::optional<std::string> fit_result_schema_version;
  std::vector<std::string> selected_channels;
  std::optional<std::vector<std::string>> selected_bins;
  std::string basis_method;
  double explained_variance_target = 0.0;
  std::string constraint_covariance_source;
  std::string jacobian_method;
  bool split_stat_covariance = false;
};

struct SimplifiedFactorizationDiagnostics {
  std::string method;
  std::uint64_t original_rank = 0;
  std::uint64_t retained_rank = 0;
  // Retained trace over input trace: keeping 6 and 3 out of 6, 3, 1 gives 0.9.
  double explained_variance_fraction = 0.0;
  // Square root of the summed squared differences between the symmetrised input and the covariance
  // rebuilt from the templates.
  double frobenius_residual = 0.0;
  std::uint64_t clipped_negative_eigenvalues = 0;
  // Stored as a positive size: a clipped eigenvalue of -3e-11 is recorded as 3e-11. Stays 0 when
  // none was clipped.
  double max_clipped_negative_eigenvalue_magnitude = 0.0;
  double input_trace = 0.0;
  double retained_trace = 0.0;
  std::optional<double> stat_covariance_trace;
  std::optional<double> shared_systematic_trace;
};

struct SimplifiedFidelityDiagnostics {
  std::optional<std::uint64_t> nuisance_count_full;
  std::optional<std::uint64_t> nuisance_count_reduced;
  std::optional<std::uint64_t> bins_count;
  std::optional<double> relative_background_cov_residual;
  std::optional<double> max_abs_expected_delta_at_nominal;
  std::optional<double> max_abs_expected_delta_random_draws;
  std::optional<double> qmu_delta_smoke;
  std::optional<double> upper_limit_ratio_smoke;
  std::optional<double> max_abs_yield_delta;
  std::optional<double> max_rel_yield_delta;
};

// The two parts are independent and either may be missing. For a covariance the audit fills the
// first from a fresh factorisation and the second from the document.
struct SimplifiedDiagnostics {
  std::optional<SimplifiedFactorizationDiagnostics> factorization;
  std::optional<SimplifiedFidelityDiagnostics> fidelity;
};

struct SimplifiedLikelihoodWorkspace {
  std::string schema_version;
  SimplifiedLikelihoodMetadata metadata;
  SimplifiedLikelihoodPoi poi;
  std::vector<SimplifiedLikelihoodBin> bins;
  std::vector<double> observed;
  std::vector<double> background_nominal;
  // Absent means that the converted channels have no signal sample at all, which differs from a
  // signal of zeros.
  std::optional<std::vector<double>> signal_nominal;
  // A default-constructed workspace holds the first alternative, a basis with no components.
  SimplifiedUncertaintyModel uncertainty_model;
  std::optional<SimplifiedLikelihoodDerivation> derivation;
  std::optional<SimplifiedDiagnostics> diagnostics;
};

// Reads the whole document text (white space may surround it; nothing else may follow).
// Checks shapes only; the error is the JSON reader's, with line and column.
json::ReadResult<SimplifiedLikelihoodWorkspace> parse_simplified_likelihood(std::string_view text);

}  // namespace kr::translate::simplified
