#pragma once
// Turns a background covariance into correlated up/down templates: one component per
// significant eigen-direction of the symmetrised covariance, largest first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "translate/simplified/schema.hpp"

namespace kr::translate::simplified {

inline constexpr std::string_view kFactorizationMethod = "symmetric_eigendecomposition";
inline constexpr std::string_view kCovarianceComponentPrefix = "sl_cov_";

struct CovarianceFactorizationResult {
  SimplifiedFactorizationDiagnostics diagnostics;
  std::vector<SimplifiedBasisComponent> components;  // in order of selection
  Rows reconstructed_covariance;                     // n rows of n
};

// Validates the document, refuses a basis model, then factorises its total covariance
// with target 1.0, no component cap and the prefix "sl_cov_".
Result<CovarianceFactorizationResult> factorize_covariance_workspace(const SimplifiedLikelihoodWorkspace& doc);

// `total` must be square of the nominal's size (and `stat`, when given, of the same
// size); the callers pass validated documents.
Result<CovarianceFactorizationResult> factorize_covariance_matrix(const std::vector<double>& nominal,
                                                                  const Rows& total,
                                                                  const std::optional<Rows>& stat,
                                                                  double explained_variance_target,
                                                                  std::optional<std::uint64_t> max_components,
                                                                  std::string_view prefix);

// nominal[i] + sign * vector[i] over the common length; a negative entry is an error.
Result<std::vector<double>> apply_shift(std::string_view label, const std::vector<double>& nominal,
                                        const std::vector<double>& vector, double sign);
// Sum over the components of d d^T with d = hi - nominal.
Rows covariance_from_components(const std::vector<double>& nominal, std::size_t n,
                                const std::vector<SimplifiedBasisComponent>& components);
double matrix_trace(const Rows& rows, std::size_t n);

// The component name: prefix and the position as at least three digits ("sl_cov_007").
std::string component_name(std::string_view prefix, std::uint64_t position);

}  // namespace kr::translate::simplified
