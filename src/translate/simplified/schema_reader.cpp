// Record declarations of the simplified-likelihood document for the typed JSON reader.
#include <array>
#include <string_view>

#include "translate/json/reader.hpp"
#include "translate/simplified/schema.hpp"

namespace kr::translate::json {

namespace sl = kr::translate::simplified;

// Pairs each JSON key with a member through a pointer-to-member, and marks it required or
// defaulted. Metadata validation later rejects blank text in experiment, analysis_id and
// reference, and limits source_format to three spellings. The description is the one defaulted
// entry and has no validation rule.
template <>
struct RecordTraits<sl::SimplifiedLikelihoodMetadata> {
  using R = sl::SimplifiedLikelihoodMetadata;
  static constexpr std::string_view type_text = "struct SimplifiedLikelihoodMetadata";
  // The array type is deduced, so required and defaulted must return one common type whatever the
  // member's type is, and a new field needs no count to be updated.
  static constexpr std::array fields = {
      required<&R::experiment>("experiment"), required<&R::analysis_id>("analysis_id"),
      required<&R::source_format>("source_format"), required<&R::reference>("reference"),
      defaulted<&R::description>("description")};
};

// Here bounds is a single entry holding both limits, lower first. Validation reads bounds[0] and
// bounds[1] and accepts them when finite and lower <= upper.
template <>
struct RecordTraits<sl::SimplifiedLikelihoodPoi> {
  using R = sl::SimplifiedLikelihoodPoi;
  static constexpr std::string_view type_text = "struct SimplifiedLikelihoodPoi";
  static constexpr std::array fields = {required<&R::name>("name"), required<&R::init>("init"),
                                        required<&R::bounds>("bounds")};
};

// The number of these records sets n, the length that validation demands of observed,
// background_nominal, signal_nominal and the uncertainty vectors or matrices.
template <>
struct RecordTraits<sl::SimplifiedLikelihoodBin> {
  using R = sl::SimplifiedLikelihoodBin;
  static constexpr std::string_view type_text = "struct SimplifiedLikelihoodBin";
  static constexpr std::array fields = {required<&R::channel>("channel"), required<&R::name>("name")};
};

// Both hi and lo hold one number per bin. The bin count is not known while a component is read, so
// their lengths are checked later against the bins list.
template <>
struct RecordTraits<sl::SimplifiedBasisComponent> {
  using R = sl::SimplifiedBasisComponent;
  static constexpr std::string_view type_text = "struct SimplifiedBasisComponent";
  static constexpr std::array fields = {required<&R::name>("name"), required<&R::hi>("hi"), required<&R::lo>("lo")};
};

// A list without components is acceptable: the validation loop then has nothing to check and the
// basis model passes.
template <>
struct RecordTraits<sl::SimplifiedBasis> {
  using R = sl::SimplifiedBasis;
  // The text names the variant alternative rather than the C++ struct, since this record is
  // reached through the tagged model.
  static constexpr std::string_view type_text = "struct variant SimplifiedUncertaintyModel::Basis";
  static constexpr std::array fields = {defaulted<&R::components>("components")};
};

// When stat_covariance is present, validation also subtracts it from total_covariance and applies
// the covariance rules to the difference. When it is absent, the total is checked alone.
template <>
struct RecordTraits<sl::SimplifiedCovariance> {
  using R = sl::SimplifiedCovariance;
  static constexpr std::string_view type_text = "struct variant SimplifiedUncertaintyModel::Covariance";
  static constexpr std::array fields = {required<&R::total_covariance>("total_covariance"),
                                        defaulted<&R::stat_covariance>("stat_covariance")};
};

// Chooses between the two uncertainty models by the string under the key "kind". For example, an
// object with "kind": "covariance" and a total_covariance becomes a SimplifiedCovariance.
template <>
struct TaggedTraits<sl::SimplifiedUncertaintyModel> {
  static constexpr std::string_view type_text = "internally tagged enum SimplifiedUncertaintyModel";
  static constexpr std::string_view tag = "kind";
  // Positions must match the branches of read_alternative: 0 is basis and 1 is covariance.
  // Reordering the names alone would read a body as the wrong record.
  static constexpr std::array<std::string_view, 2> names = {"basis", "covariance"};

  // Reads into a local record and moves it into out after success, so a failed read leaves out
  // unassigned by this function. Any index other than 0 takes the covariance branch, so a third
  // name would need its own branch.
  static bool read_alternative(ContentContext& c, std::size_t index, const Content& body,
                               sl::SimplifiedUncertaintyModel& out) {
    if (index == 0) {
      sl::SimplifiedBasis basis;
      if (!read_value(c, body, basis)) return false;
      out = std::move(basis);
    } else {
      sl::SimplifiedCovariance covariance;
      if (!read_value(c, body, covariance)) return false;
      out = std::move(covariance);
    }
    return true;
  }
};

// Provenance that validation demands when source_format is "derived_from_workspace"; for the other
// formats its contents are not checked. A present selected_bins must list at least one entry,
// while an absent one passes.
template <>
struct RecordTraits<sl::SimplifiedLikelihoodDerivation> {
  using R = sl::SimplifiedLikelihoodDerivation;
  static constexpr std::string_view type_text = "struct SimplifiedLikelihoodDerivation";
  static constexpr std::array fields = {
      required<&R::source_workspace_format>("source_workspace_format"),
      defaulted<&R::source_workspace_schema_version>("source_workspace_schema_version"),
      defaulted<&R::fit_result_schema_version>("fit_result_schema_version"),
      required<&R::selected_channels>("selected_channels"),
      defaulted<&R::selected_bins>("selected_bins"),
      required<&R::basis_method>("basis_method"),
      required<&R::explained_variance_target>("explained_variance_target"),
      required<&R::constraint_covariance_source>("constraint_covariance_source"),
      required<&R::jacobian_method>("jacobian_method"),
      defaulted<&R::split_stat_covariance>("split_stat_covariance")};
};

// The defaulted entries fall into two groups in validation. The clipped magnitude, input_trace and
// retained_trace are plain numbers that are range-checked in each case, whereas
// stat_covariance_trace and shared_systematic_trace are checked when present.
template <>
struct RecordTraits<sl::SimplifiedFactorizationDiagnostics> {
  using R = sl::SimplifiedFactorizationDiagnostics;
  static constexpr std::string_view type_text = "struct SimplifiedFactorizationDiagnostics";
  static constexpr std::array fields = {
      required<&R::method>("method"),
      required<&R::original_rank>("original_rank"),
      required<&R::retained_rank>("retained_rank"),
      required<&R::explained_variance_fraction>("explained_variance_fraction"),
      required<&R::frobenius_residual>("frobenius_residual"),
      defaulted<&R::clipped_negative_eigenvalues>("clipped_negative_eigenvalues"),
      defaulted<&R::max_clipped_negative_eigenvalue_magnitude>("max_clipped_negative_eigenvalue_magnitude"),
      defaulted<&R::input_trace>("input_trace"),
      defaulted<&R::retained_trace>("retained_trace"),
      defaulted<&R::stat_covariance_trace>("stat_covariance_trace"),
      defaulted<&R::shared_systematic_trace>("shared_systematic_trace")};
};

// No key is required at this level because the need depends on the document's source_format, which
// this record cannot see. validate_required_derived_fidelity enforces presence for derived
// documents, and still leaves the two yield deltas optional.
template <>
struct RecordTraits<sl::SimplifiedFidelityDiagnostics> {
  using R = sl::SimplifiedFidelityDiagnostics;
  static constexpr std::string_view type_text = "struct SimplifiedFidelityDiagnostics";
  static constexpr std::array fields = {
      defaulted<&R::nuisance_count_full>("nuisance_count_full"),
      defaulted<&R::nuisance_count_reduced>("nuisance_count_reduced"),
      defaulted<&R::bins_count>("bins_count"),
      defaulted<&R::relative_background_cov_residual>("relative_background_cov_residual"),
      defaulted<&R::max_abs_expected_delta_at_nominal>("max_abs_expected_delta_at_nominal"),
      defaulted<&R::max_abs_expected_delta_random_draws>("max_abs_expected_delta_random_draws"),
      defaulted<&R::qmu_delta_smoke>("qmu_delta_smoke"),
      defaulted<&R::upper_limit_ratio_smoke>("upper_limit_ratio_smoke"),
      defaulted<&R::max_abs_yield_delta>("max_abs_yield_delta"),
      defaulted<&R::max_rel_yield_delta>("max_rel_yield_delta")};
};

// Either half may be absent as far as reading goes. Derived documents must have fidelity, and
// those with a basis model must have factorization as well.
template <>
struct RecordTraits<sl::SimplifiedDiagnostics> {
  using R = sl::SimplifiedDiagnostics;
  static constexpr std::string_view type_text = "struct SimplifiedDiagnostics";
  static constexpr std::array fields = {defaulted<&R::factorization>("factorization"),
                                        defaulted<&R::fidelity>("fidelity")};
};

// Root record, which reaches the other records through its nested members. Rules that span
// members, such as vector lengths matching bins, are left to validate_simplified_likelihood.
template <>
struct RecordTraits<sl::SimplifiedLikelihoodWorkspace> {
  using R = sl::SimplifiedLikelihoodWorkspace;
  static constexpr std::string_view type_text = "struct SimplifiedLikelihoodWorkspace";
  static constexpr std::array fields = {
      required<&R::schema_version>("schema_version"),
      required<&R::metadata>("metadata"),
      required<&R::poi>("poi"),
      required<&R::bins>("bins"),
      required<&R::observed>("observed"),
      required<&R::background_nominal>("background_nominal"),
      defaulted<&R::signal_nominal>("signal_nominal"),
      required<&R::uncertainty_model>("uncertainty_model"),
      defaulted<&R::derivation>("derivation"),
      defaulted<&R::diagnostics>("diagnostics")};
};

}  // namespace kr::translate::json

namespace kr::translate::simplified {

// Covers reading alone. The result has not passed the document rules, so a caller must still run
// validate_simplified_likelihood before relying on its shapes or ranges.
json::ReadResult<SimplifiedLikelihoodWorkspace> parse_simplified_likelihood(std::string_view text) {
  return json::read_document<SimplifiedLikelihoodWorkspace>(text);
}

}  // namespace kr::translate::simplified
