/*
 * Connects the separation records to the JSON reader: one table for the artifact, one for its
 * channels, and a read_artifact that starts at the artifact.
 */
#include "viz/separation.hpp"

#include <string_view>

#include "translate/json/reader.hpp"

namespace kr::translate::json {
namespace s = viz::separation;
template <>
struct RecordTraits<s::SeparationChannelArtifact> {
  using T = s::SeparationChannelArtifact;
  static constexpr std::string_view type_text = "struct SeparationChannelArtifact";
  // The two shapes share the channel's single bin_edges list. separation is read as a number of
  // its own and is not recomputed from the shapes.
  static constexpr std::array fields = {required<&T::channel_name>("channel_name"),
                                        required<&T::bin_edges>("bin_edges"),
                                        required<&T::signal_shape>("signal_shape"),
                                        required<&T::background_shape>("background_shape"),
                                        required<&T::separation>("separation")};
};
template <>
struct RecordTraits<s::SeparationArtifact> {
  using T = s::SeparationArtifact;
  static constexpr std::string_view type_text = "struct SeparationArtifact";
  static constexpr std::array fields = {required<&T::schema_version>("schema_version"),
                                        required<&T::channels>("channels")};
};
}  // namespace kr::translate::json

namespace kr::viz {
// Stands after the key tables because the read_document call below instantiates code that needs
// them, and a specialization must be declared before such a use.
template <>
translate::json::ReadResult<separation::SeparationArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<separation::SeparationArtifact>(text, true, true);
}
}  // namespace kr::viz
