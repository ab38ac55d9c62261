/*
 * Reads a pie document in three nested levels: the artifact lists channels, and a channel lists
 * slices. Each level has its own key table, and read_artifact starts the read at the outermost
 * one.
 */
#include "viz/pie.hpp"

#include <string_view>

#include "translate/json/reader.hpp"

namespace kr::translate::json {
namespace p = viz::pie;
template <>
struct RecordTraits<p::PieSlice> {
  using T = p::PieSlice;
  static constexpr std::string_view type_text = "struct PieSlice";
  // fraction is stored as the document gives it. For a yield_sum of 25 in a channel with
  // total_yield 100, the reader does not work out 0.25 but takes the number under the fraction
  // key.
  static constexpr std::array fields = {required<&T::sample_name>("sample_name"),
                                        required<&T::yield_sum>("yield_sum"), required<&T::fraction>("fraction")};
};
template <>
struct RecordTraits<p::PieChannelArtifact> {
  using T = p::PieChannelArtifact;
  static constexpr std::string_view type_text = "struct PieChannelArtifact";
  static constexpr std::array fields = {required<&T::channel_name>("channel_name"),
                                        required<&T::total_yield>("total_yield"), required<&T::slices>("slices")};
};
template <>
struct RecordTraits<p::PieArtifact> {
  using T = p::PieArtifact;
  static constexpr std::string_view type_text = "struct PieArtifact";
  // This root has no meta key, unlike the gammas or pulls root, so schema_version stands directly
  // beside the channels.
  static constexpr std::array fields = {required<&T::schema_version>("schema_version"),
                                        required<&T::channels>("channels")};
};
}  // namespace kr::translate::json

namespace kr::viz {
template <>
translate::json::ReadResult<pie::PieArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<pie::PieArtifact>(text, true, true);
}
}  // namespace kr::viz
