#pragma once
// The single gate of the simplified-likelihood format: every consumer (factorisation,
// conversion, audit) validates first and stops at the first failing rule.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "translate/simplified/schema.hpp"

namespace kr::translate::simplified {

// Every rule of the document in its fixed order; the first failure is a Validation error.
Result<void> validate_simplified_likelihood(const SimplifiedLikelihoodWorkspace& doc);

// A per-bin vector: length, then finite and >= 0 entry by entry.
Result<void> validate_nonnegative_vector(std::string_view name, const std::vector<double>& values,
                                         std::size_t expected_len);
// One real: finite and >= 0 (minus zero passes).
Result<void> validate_finite_nonnegative(std::string_view name, double value);
// A non-empty list of non-blank texts.
Result<void> validate_nonempty_vec(std::string_view name, const std::vector<std::string>& texts);
// Shape, finiteness, non-negative diagonal and symmetry (1e-9) of a matrix given as rows.
Result<void> validate_covariance_matrix(std::string_view name, const Rows& rows, std::size_t expected);
// Smallest eigenvalue of the symmetric part not below -1e-10.
Result<void> validate_positive_semidefinite(std::string_view name, const Rows& rows);
// Element-wise a - b over the common rows and, per row, the common columns.
Rows subtract_matrices(const Rows& a, const Rows& b);

Result<void> validate_derivation(const SimplifiedLikelihoodDerivation& derivation);
Result<void> validate_diagnostics(const SimplifiedDiagnostics& diagnostics);
Result<void> validate_optional_fidelity(const SimplifiedFidelityDiagnostics& fidelity);
Result<void> validate_required_derived_fidelity(const SimplifiedFidelityDiagnostics& fidelity,
                                                std::size_t n_bins);
// The value when present and passing the scalar rule.
Result<double> require_fidelity_field(std::string_view name, const std::optional<double>& value);

// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view text) noexcept;
// The text without its leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace kr::translate::simplified
