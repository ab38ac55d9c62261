/*
 * Checks a parsed document rule by rule and returns the first failure as a validation error whose
 * text carries the path of the offending field. validate_simplified_likelihood drives the
 * sequence: the bin count it takes from the document is passed to the vector and matrix checks,
 * and matrices go through shape and symmetry before their eigenvalues are computed. Diagnostics
 * are range-checked whenever present, then derived documents face further presence rules. The
 * functions share no mutable state, and the order of the checks decides which message a document
 * with several faults produces.
 */
#include "translate/simplified/validate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/try.hpp"
#include "platform/number_text.hpp"
#include "translate/simplified/symmetric_eigen.hpp"

namespace kr::translate::simplified {
namespace {

using kr::platform::plain_float;

// An absolute difference, not scaled to the matrix: entries 1.0 and 1.0 + 5e-10 count as equal,
// while a gap of 2e-9 is refused.
constexpr double kSymmetryTolerance = 1e-9;
// Already negative, so it is compared directly with the smallest eigenvalue: -5e-11 passes as
// rounding noise and -2e-10 fails.
constexpr double kPsdTolerance = -1e-10;
// Leaves room for rounding above one: a fraction of 1 + 5e-10 passes and 1 + 1e-8 does not.
constexpr double kExplainedVarianceCeiling = 1.000000001;

// Returning std::unexpected rather than a Result lets the same helper end functions whose success
// types differ, such as void and double.
std::unexpected<Error> invalid(std::string message) { return fail(Error::validation(std::move(message))); }

// Nesting builds matrix positions: idx(idx("m", 1), 2) gives "m[1][2]".
std::string idx(std::string_view name, std::size_t i) {
  return std::string(name) + "[" + std::to_string(i) + "]";
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Blankness follows is_blank, so text made of tabs or no-break spaces is refused just like an
// empty string.
Result<void> not_blank(std::string_view name, std::string_view text) {
  if (is_blank(text)) return invalid(std::string(name) + " must not be empty");
  return {};
}

// An absent text passes; a present one must have content.
Result<void> optional_not_blank(std::string_view name, const std::optional<std::string>& text) {
  if (text) return not_blank(name, *text);
  return {};
}

// Zero is excluded and one is included. The finiteness test turns away NaN and infinities.
bool in_unit_interval(double v) { return std::isfinite(v) && v > 0.0 && v <= 1.0; }

// Stricter than the other fidelity numbers: zero fails here. An absent value passes, so callers
// that need the ratio must test for presence themselves.
Result<void> ratio_positive(const std::optional<double>& value) {
  if (value && !(std::isfinite(*value) && *value > 0.0)) {
    return invalid("diagnostics.fidelity.upper_limit_ratio_smoke must be finite and > 0, got " +
                   plain_float(*value));
  }
  return {};
}

// The order is needed: symmetric_eigen asserts a square matrix, so the shape must be established
// before the eigenvalue check runs.
Result<void> full_covariance_rules(std::string_view name, const Rows& rows, std::size_t n) {
  if (auto r = validate_covariance_matrix(name, rows, n); !r) return r;
  return validate_positive_semidefinite(name, rows);
}

// Decodes one UTF-8 character at `i`; returns the code point or -1 for a bad sequence.
long decode_utf8(std::string_view s, std::size_t& i) {
  // Requires i < s.size(). Each path moves i forward by at least one byte, which is what lets the
  // callers' loops end.
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra = 0;
  long cp = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    // The lead byte tells how many continuation bytes follow and supplies the top bits: 0xC0 to
    // 0xDF brings one more byte and keeps five bits of its own.
    extra = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    // A stray continuation byte or an unknown lead byte is consumed alone.
    ++i;
    return -1;
  }
  // The last byte needed sits at i + extra. For a text of just E3 80, i is 0 and extra is 2, so 2
  // >= 2 reports a cut-off sequence and the rest of the text is consumed.
  if (i + static_cast<std::size_t>(extra) >= s.size()) {
    i = s.size();
    return -1;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      // Steps over the lead byte alone, so the byte that broke the sequence is decoded afresh as a
      // possible character of its own.
      ++i;
      return -1;
    }
    // Six bits are appended per byte. E3 80 80 starts with 3, becomes 0xC0, then 0x3000, the
    // ideographic space.
    cp = (cp << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(long cp) {
  // The -1 of a bad sequence matches none of these ranges, so malformed bytes count as visible
  // content: is_blank returns false for them and trimming keeps them.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Stops at the first character that is not white space. An empty text never enters the loop and is
// therefore blank.
bool is_blank(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_white_space(decode_utf8(text, i))) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  // Starting at text.size() marks that no visible character has been met; a real start is always
  // smaller.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    if (!is_white_space(decode_utf8(text, i))) {
      if (begin == text.size()) begin = at;
      // Taken after decoding, so a final multi-byte character is kept whole. For " a b " begin is
      // 1 and end is 4, giving "a b" with the inner space intact.
      end = i;
    }
  }
  // Blank text leaves begin at the size and end at 0, which yields an empty view. Otherwise the
  // view points into the caller's text and lives no longer than it.
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

Result<void> validate_nonnegative_vector(std::string_view name, const std::vector<double>& values,
                                         std::size_t expected_len) {
  // Length comes first, so a wrong size is reported even when an entry is bad too.
  if (values.size() != expected_len) {
    return invalid(std::string(name) + " length mismatch: got " + std::to_string(values.size()) +
                   " expected " + std::to_string(expected_len));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (!std::isfinite(v)) return invalid(idx(name, i) + " must be finite");
    if (v < 0.0) return invalid(idx(name, i) + " must be >= 0, got " + plain_float(v));
  }
  return {};
}

Result<void> validate_finite_nonnegative(std::string_view name, double value) {
  // The finiteness test is needed for NaN, because NaN < 0.0 is false and would slip past the
  // comparison alone.
  if (!std::isfinite(value) || value < 0.0) {
    return invalid(std::string(name) + " must be finite and >= 0, got " + plain_float(value));
  }
  return {};
}

Result<void> validate_nonempty_vec(std::string_view name, const std::vector<std::string>& texts) {
  if (texts.empty()) return invalid(std::string(name) + " must contain at least one entry");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The index is part of the name, so a blank second entry is reported as name[1].
    if (auto r = not_blank(idx(name, i), texts[i]); !r) return r;
  }
  return {};
}

Result<void> validate_covariance_matrix(std::string_view name, const Rows& rows, std::size_t n) {
  if (rows.size() != n) {
    return invalid(std::string(name) + " dimension mismatch: got " + std::to_string(rows.size()) +
                   " expected " + std::to_string(n));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto& row = rows[i];
    // Each row is measured before its entries are read, so a ragged matrix is refused without
    // indexing past a short row.
    if (row.size() != n) {
      return invalid(idx(name, i) + " length mismatch: got " + std::to_string(row.size()) + " expected " +
                     std::to_string(n));
    }
    for (std::size_t j = 0; j < n; ++j) {
      const double v = row[j];
      if (!std::isfinite(v)) return invalid(idx(idx(name, i), j) + " must be finite");
      // The sign rule covers the diagonal alone; off-diagonal covariances may be negative.
      if (j == i && v < 0.0) {
        return invalid(idx(idx(name, i), j) + " must have non-negative diagonal, got " + plain_float(v));
      }
    }
  }
  // Runs as a second pass because rows[j][i] reaches into later rows, whose lengths are known to
  // be n once the first pass is complete.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // Row order makes the reported position lie above the diagonal: a mismatch between (0, 2)
      // and (2, 0) is named as (0, 2).
      if (std::fabs(rows[i][j] - rows[j][i]) > kSymmetryTolerance) {
        return invalid(std::string(name) + " must be symmetric within tolerance at (" + std::to_string(i) +
                       ", " + std::to_string(j) + ")");
      }
    }
  }
  return {};
}

// Expects square rows. A good diagonal is not enough: [[1, 2], [2, 1]] is symmetric with positive
// variances, yet its eigenvalues are 3 and -1, so it is refused.
Result<void> validate_positive_semidefinite(std::string_view name, const Rows& rows) {
  if (rows.empty()) return {};
  // Eigenvectors are not needed for the sign test, so the solver is told to skip them.
  const SymmetricEigen eig = symmetric_eigen(rows, false);
  double min_value = std::numeric_limits<double>::infinity();
  for (double v : eig.values) min_value = std::fmin(min_value, v);
  if (min_value < kPsdTolerance) {
    return invalid(std::string(name) + " must be positive semidefinite within tolerance, min eigenvalue=" +
                   plain_float(min_value));
  }
  return {};
}

// Taking the smaller size keeps the indexing in range for unequal inputs. In the document check
// both matrices have already been found to be n x n, so nothing is cut off there.
Rows subtract_matrices(const Rows& a, const Rows& b) {
  Rows out(std::min(a.size(), b.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t m = std::min(a[i].size(), b[i].size());
    out[i].resize(m);
    for (std::size_t j = 0; j < m; ++j) out[i][j] = a[i][j] - b[i][j];
  }
  return out;
}

// Called for documents derived from a workspace. Format and method names are compared exactly,
// including case, and each list entry must have visible text.
Result<void> validate_derivation(const SimplifiedLikelihoodDerivation& d) {
  if (d.source_workspace_format != "pyhf" && d.source_workspace_format != "hs3") {
    return invalid("derivation.source_workspace_format must be 'pyhf' or 'hs3', got " +
                   quoted(d.source_workspace_format));
  }
  if (auto r = optional_not_blank("derivation.source_workspace_schema_version", d.source_workspace_schema_version); !r) {
    return r;
  }
  if (auto r = optional_not_blank("derivation.fit_result_schema_version", d.fit_result_schema_version); !r) return r;
  if (auto r = validate_nonempty_vec("derivation.selected_channels", d.selected_channels); !r) return r;
  // Absence is allowed, but a present list must not be empty.
  if (d.selected_bins) {
    if (auto r = validate_nonempty_vec("derivation.selected_bins", *d.selected_bins); !r) return r;
  }
  if (d.basis_method != "eigen") {
    return invalid("derivation.basis_method must be 'eigen', got " + quoted(d.basis_method));
  }
  if (!in_unit_interval(d.explained_variance_target)) {
    return invalid("derivation.explained_variance_target must be in (0, 1], got " +
                   plain_float(d.explained_variance_target));
  }
  if (d.jacobian_method != "finite_difference") {
    return invalid("derivation.jacobian_method must be 'finite_difference', got " + quoted(d.jacobian_method));
  }
  return {};
}

// Handles the two halves independently, and an absent half passes. Presence rules belong to
// validate_simplified_likelihood, which applies them to derived documents.
Result<void> validate_diagnostics(const SimplifiedDiagnostics& diagnostics) {
  if (diagnostics.factorization) {
    const auto& f = *diagnostics.factorization;
    if (auto r = not_blank("diagnostics.factorization.method", f.method); !r) return r;
    const double evf = f.explained_variance_fraction;
    // Unlike the target in the derivation, a fraction of zero is accepted here.
    if (!(std::isfinite(evf) && evf >= 0.0 && evf <= kExplainedVarianceCeiling)) {
      return invalid("diagnostics.factorization.explained_variance_fraction must be finite and within [0, 1], got " +
                     plain_float(evf));
    }
    // These are plain numbers rather than optionals, so they are checked in each factorization
    // block, in the order listed.
    const std::pair<const char*, double> scalars[] = {
        {"diagnostics.factorization.frobenius_residual", f.frobenius_residual},
        {"diagnostics.factorization.max_clipped_negative_eigenvalue_magnitude",
         f.max_clipped_negative_eigenvalue_magnitude},
        {"diagnostics.factorization.input_trace", f.input_trace},
        {"diagnostics.factorization.retained_trace", f.retained_trace},
    };
    for (const auto& [name, value] : scalars) {
      if (auto r = validate_finite_nonnegative(name, value); !r) return r;
    }
    if (f.stat_covariance_trace) {
      if (auto r = validate_finite_nonnegative("diagnostics.factorization.stat_covariance_trace",
                                               *f.stat_covariance_trace);
          !r) {
        return r;
      }
    }
    if (f.shared_systematic_trace) {
      if (auto r = validate_finite_nonnegative("diagnostics.factorization.shared_systematic_trace",
                                               *f.shared_systematic_trace);
          !r) {
        return r;
      }
    }
  }
  if (diagnostics.fidelity) return validate_optional_fidelity(*diagnostics.fidelity);
  return {};
}

// The checks are split around the ratio so that the first failure follows one fixed field order:
// four scalars, the ratio, then the two yield deltas.
Result<void> validate_optional_fidelity(const SimplifiedFidelityDiagnostics& f) {
  const std::pair<const char*, const std::optional<double>*> before[] = {
      {"diagnostics.fidelity.relative_background_cov_residual", &f.relative_background_cov_residual},
      {"diagnostics.fidelity.max_abs_expected_delta_at_nominal", &f.max_abs_expected_delta_at_nominal},
      {"diagnostics.fidelity.max_abs_expected_delta_random_draws", &f.max_abs_expected_delta_random_draws},
      {"diagnostics.fidelity.qmu_delta_smoke", &f.qmu_delta_smoke},
  };
  for (const auto& [name, value] : before) {
    // The pair holds a pointer to an optional: one dereference tests presence and the second
    // reaches the number.
    if (*value) {
      if (auto r = validate_finite_nonnegative(name, **value); !r) return r;
    }
  }
  if (auto r = ratio_positive(f.upper_limit_ratio_smoke); !r) return r;
  const std::pair<const char*, const std::optional<double>*> after[] = {
      {"diagnostics.fidelity.max_abs_yield_delta", &f.max_abs_yield_delta},
      {"diagnostics.fidelity.max_rel_yield_delta", &f.max_rel_yield_delta},
  };
  for (const auto& [name, value] : after) {
    if (*value) {
      if (auto r = validate_finite_nonnegative(name, **value); !r) return r;
    }
  }
  return {};
}

Result<double> require_fidelity_field(std::string_view name, const std::optional<double>& value) {
  if (!value) return invalid("derived_from_workspace artifacts must include " + std::string(name));
  KR_TRY(validate_finite_nonnegative(name, *value));
  return *value;
}

Result<void> validate_required_derived_fidelity(const SimplifiedFidelityDiagnostics& f, std::size_t n_bins) {
  // Present values are checked before missing ones are looked for, so a negative qmu_delta_smoke
  // is reported ahead of an absent bins_count.
  if (auto r = validate_optional_fidelity(f); !r) return r;
  const std::string must = "derived_from_workspace artifacts must include ";
  if (!f.nuisance_count_full) return invalid(must + "diagnostics.fidelity.nuisance_count_full");
  if (!f.nuisance_count_reduced) return invalid(must + "diagnostics.fidelity.nuisance_count_reduced");
  if (!f.bins_count) return invalid(must + "diagnostics.fidelity.bins_count");
  if (*f.bins_count != n_bins) {
    return invalid("diagnostics.fidelity.bins_count mismatch: got " + std::to_string(*f.bins_count) +
                   " expected " + std::to_string(n_bins));
  }
  // Equality is allowed: 12 reduced out of 40 full passes, 40 out of 40 passes, and 41 out of 40
  // fails.
  if (*f.nuisance_count_reduced > *f.nuisance_count_full) {
    return invalid("diagnostics.fidelity.nuisance_count_reduced must be <= nuisance_count_full, got " +
                   std::to_string(*f.nuisance_count_reduced) + " > " + std::to_string(*f.nuisance_count_full));
  }
  // The two yield deltas are left out of this list and so remain optional even for derived
  // documents.
  const std::pair<const char*, const std::optional<double>*> required[] = {
      {"diagnostics.fidelity.relative_background_cov_residual", &f.relative_background_cov_residual},
      {"diagnostics.fidelity.max_abs_expected_delta_at_nominal", &f.max_abs_expected_delta_at_nominal},
      {"diagnostics.fidelity.max_abs_expected_delta_random_draws", &f.max_abs_expected_delta_random_draws},
      {"diagnostics.fidelity.qmu_delta_smoke", &f.qmu_delta_smoke},
  };
  for (const auto& [name, value] : required) {
    KR_TRY(require_fidelity_field(name, *value));
  }
  // Presence has to be tested here because ratio_positive accepts a missing value.
  if (!f.upper_limit_ratio_smoke) return invalid(must + "diagnostics.fidelity.upper_limit_ratio_smoke");
  return ratio_positive(f.upper_limit_ratio_smoke);
}

// Later steps lean on earlier ones: the bin list is known to be non-empty before n is used, and
// matrices are checked before they are subtracted. The document itself is not changed.
Result<void> validate_simplified_likelihood(const SimplifiedLikelihoodWorkspace& doc) {
  // 1. Schema identifier, byte for byte.
  if (doc.schema_version != kSchemaVersion) {
    return invalid("expected schema_version '" + std::string(kSchemaVersion) + "' but got '" +
                   doc.schema_version + "'");
  }
  // 2-3. Metadata.
  if (auto r = not_blank("metadata.experiment", doc.metadata.experiment); !r) return r;
  if (auto r = not_blank("metadata.analysis_id", doc.metadata.analysis_id); !r) return r;
  if (auto r = not_blank("metadata.reference", doc.metadata.reference); !r) return r;
  const std::string& source = doc.metadata.source_format;
  if (source != "basis" && source != "covariance" && source != "derived_from_workspace") {
    return invalid("metadata.source_format must be one of 'basis', 'covariance', 'derived_from_workspace'; got " +
                   quoted(source));
  }
  // 4-6. Parameter of interest.
  if (auto r = not_blank("poi.name", doc.poi.name); !r) return r;
  if (!std::isfinite(doc.poi.init)) return invalid("poi.init must be finite");
  const double lo = doc.poi.bounds[0];
  const double hi = doc.poi.bounds[1];
  // Equal limits are accepted, so a range of [1, 1] passes.
  if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) {
    return invalid("poi.bounds must be finite and ordered, got [" + plain_float(lo) + ", " + plain_float(hi) + "]");
  }
  // 7-8. Bins.
  if (doc.bins.empty()) return invalid("bins must contain at least one entry");
  for (std::size_t i = 0; i < doc.bins.size(); ++i) {
    if (auto r = not_blank(idx("bins", i) + ".channel", doc.bins[i].channel); !r) return r;
    if (auto r = not_blank(idx("bins", i) + ".name", doc.bins[i].name); !r) return r;
  }
  // This count is the expected length for the vectors and matrices below and for bins_count in
  // derived documents.
  const std::size_t n = doc.bins.size();
  // 9. Per-bin vectors.
  if (auto r = validate_nonnegative_vector("observed", doc.observed, n); !r) return r;
  if (auto r = validate_nonnegative_vector("background_nominal", doc.background_nominal, n); !r) return r;
  if (doc.signal_nominal) {
    if (auto r = validate_nonnegative_vector("signal_nominal", *doc.signal_nominal, n); !r) return r;
  }
  // 10. Uncertainty model.
  if (const auto* basis = std::get_if<SimplifiedBasis>(&doc.uncertainty_model)) {
    for (std::size_t i = 0; i < basis->components.size(); ++i) {
      const auto& c = basis->components[i];
      const std::string base = idx("uncertainty_model.components", i);
      if (auto r = not_blank(base + ".name", c.name); !r) return r;
      if (auto r = validate_nonnegative_vector(base + ".hi", c.hi, n); !r) return r;
      if (auto r = validate_nonnegative_vector(base + ".lo", c.lo, n); !r) return r;
    }
  } else {
    const auto& cov = std::get<SimplifiedCovariance>(doc.uncertainty_model);
    if (auto r = full_covariance_rules("uncertainty_model.total_covariance", cov.total_covariance, n); !r) return r;
    if (cov.stat_covariance) {
      if (auto r = full_covariance_rules("uncertainty_model.stat_covariance", *cov.stat_covariance, n); !r) return r;
      // Both operands may pass alone while their difference does not: a total variance of 5 with a
      // statistical part of 7 leaves -2 on the diagonal, which the next check refuses.
      const Rows shared = subtract_matrices(cov.total_covariance, *cov.stat_covariance);
      if (auto r = full_covariance_rules("uncertainty_model.shared_systematic_covariance", shared, n); !r) return r;
    }
  }
  // 11. Diagnostics, whatever the source format.
  if (doc.diagnostics) {
    if (auto r = validate_diagnostics(*doc.diagnostics); !r) return r;
  }
  // 12. Documents derived from a full workspace carry their provenance and fidelity.
  if (source == "derived_from_workspace") {
    if (!doc.derivation) return invalid("derived_from_workspace artifacts must include derivation provenance");
    if (auto r = validate_derivation(*doc.derivation); !r) return r;
    if (!doc.diagnostics) {
      return invalid("derived_from_workspace artifacts must include diagnostics with fidelity metadata");
    }
    // The factorization block is demanded for a basis model only; a derived covariance document
    // may omit it.
    if (std::holds_alternative<SimplifiedBasis>(doc.uncertainty_model) && !doc.diagnostics->factorization) {
      return invalid("derived_from_workspace basis artifacts must include factorization diagnostics");
    }
    if (!doc.diagnostics->fidelity) return invalid("derived_from_workspace artifacts must include fidelity diagnostics");
    if (auto r = validate_required_derived_fidelity(*doc.diagnostics->fidelity, n); !r) return r;
  }
  return {};
}

}  // namespace kr::translate::simplified
