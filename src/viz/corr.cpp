/*
 * Reads a correlation matrix artifact, with its metadata and parameter names, from JSON. The typed
 * reader starts at the artifact's field list and reaches the metadata and its parity mode through
 * theirs.
 */
#include "viz/corr.hpp"

#include <string_view>

namespace kr::translate::json {
// The specializations must come before read_artifact below, whose use of the reader would
// otherwise instantiate the general template first.
template <>
struct RecordTraits<viz::corr::CorrParityMode> {
  using T = viz::corr::CorrParityMode;
  static constexpr std::string_view type_text = "struct CorrParityMode";
  static constexpr std::array fields = {required<&T::threads>("threads"),
                                        required<&T::stable_ordering>("stable_ordering")};
};
template <>
struct RecordTraits<viz::corr::CorrMeta> {
  using T = viz::corr::CorrMeta;
  static constexpr std::string_view type_text = "struct CorrMeta";
  static constexpr std::array fields = {required<&T::tool>("tool"), required<&T::tool_version>("tool_version"),
                                        required<&T::created_unix_ms>("created_unix_ms"),
                                        required<&T::parity_mode>("parity_mode")};
};
template <>
struct RecordTraits<viz::corr::CorrArtifact> {
  using T = viz::corr::CorrArtifact;
  static constexpr std::string_view type_text = "struct CorrArtifact";
  // The covariance may be missing and is then an empty optional, which differs from a matrix with
  // no rows; the other four fields must be present.
  static constexpr std::array fields = {required<&T::schema_version>("schema_version"), required<&T::meta>("meta"),
                                        required<&T::parameter_names>("parameter_names"), required<&T::corr>("corr"),
                                        optional_field<&T::covariance>("covariance")};
};
}  // namespace kr::translate::json

namespace kr::viz {
template <>
translate::json::ReadResult<corr::CorrArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<corr::CorrArtifact>(text, true, true);
}
}  // namespace kr::viz
