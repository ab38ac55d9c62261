/*
 * Turns the JSON text of a summary plot into a SummaryArtifact. The meta and the entries are read
 * through tables of their own, reached from the artifact's table.
 */
#include "viz/summary.hpp"

#include <string_view>

namespace kr::translate::json {
namespace s = viz::summary;
template <>
struct RecordTraits<s::SummaryMeta> {
  using T = s::SummaryMeta;
  static constexpr std::string_view type_text = "struct SummaryMeta";
  // poi_name is given once for the whole document, so all entries refer to the same parameter of
  // interest.
  static constexpr std::array fields = {required<&T::tool>("tool"), required<&T::tool_version>("tool_version"),
                                        required<&T::created_unix_ms>("created_unix_ms"),
                                        required<&T::poi_name>("poi_name")};
};
template <>
struct RecordTraits<s::SummaryEntry> {
  using T = s::SummaryEntry;
  static constexpr std::string_view type_text = "struct SummaryEntry";
  // converged is required, so a row always states its fit status and never falls back on the
  // member's default of false.
  static constexpr std::array fields = {required<&T::label>("label"), required<&T::mu_hat>("mu_hat"),
                                        required<&T::sigma>("sigma"), required<&T::nll>("nll"),
                                        required<&T::converged>("converged")};
};
template <>
struct RecordTraits<s::SummaryArtifact> {
  using T = s::SummaryArtifact;
  static constexpr std::string_view type_text = "struct SummaryArtifact";
  static constexpr std::array fields = {required<&T::schema_version>("schema_version"), required<&T::meta>("meta"),
                                        required<&T::entries>("entries")};
};
}  // namespace kr::translate::json

namespace kr::viz {
// The artifact keeps its text in std::string members, so once read it does not point into the text
// passed in.
template <>
translate::json::ReadResult<summary::SummaryArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<summary::SummaryArtifact>(text, true, true);
}
}  // namespace kr::viz
