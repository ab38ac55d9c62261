/*
 * Reads an uncertainty breakdown from JSON text. The artifact's table leads to the meta, which
 * leads on to the parity mode, and to the list of groups. read_artifact hands only the outermost
 * type to read_document, so a new nested record needs a RecordTraits of its own here.
 */
#include "viz/uncertainty.hpp"

#include <string_view>

namespace kr::translate::json {
namespace u = viz::uncertainty;
template <>
struct RecordTraits<u::UncertaintyParityMode> {
  using T = u::UncertaintyParityMode;
  static constexpr std::string_view type_text = "struct UncertaintyParityMode";
  // These are the same two keys as in the pulls parity mode, but the table belongs to a separate
  // type, so a change to one does not reach the other.
  static constexpr std::array fields = {required<&T::threads>("threads"),
                                        required<&T::stable_ordering>("stable_ordering")};
};
template <>
struct RecordTraits<u::UncertaintyMeta> {
  using T = u::UncertaintyMeta;
  static constexpr std::string_view type_text = "struct UncertaintyMeta";
  static constexpr std::array fields = {required<&T::tool>("tool"), required<&T::tool_version>("tool_version"),
                                        required<&T::created_unix_ms>("created_unix_ms"),
                                        required<&T::parity_mode>("parity_mode")};
};
template <>
struct RecordTraits<u::UncertaintyGroup> {
  using T = u::UncertaintyGroup;
  static constexpr std::string_view type_text = "struct UncertaintyGroup";
  // A group gives the number of its parameters, not their names, so membership can't be recovered
  // from the artifact.
  static constexpr std::array fields = {required<&T::name>("name"), required<&T::impact>("impact"),
                                        required<&T::n_parameters>("n_parameters")};
};
template <>
struct RecordTraits<u::UncertaintyBreakdownArtifact> {
  using T = u::UncertaintyBreakdownArtifact;
  static constexpr std::string_view type_text = "struct UncertaintyBreakdownArtifact";
  // total is read from its own key beside groups and is not added up from the impacts.
  // grouping_policy is required here, whereas the pulls artifact leaves its ordering_policy
  // optional.
  static constexpr std::array fields = {required<&T::schema_version>("schema_version"), required<&T::meta>("meta"),
                                        required<&T::grouping_policy>("grouping_policy"),
                                        required<&T::groups>("groups"), required<&T::total>("total")};
};
}  // namespace kr::translate::json

namespace kr::viz {
template <>
translate::json::ReadResult<uncertainty::UncertaintyBreakdownArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<uncertainty::UncertaintyBreakdownArtifact>(text, true, true);
}
}  // namespace kr::viz
