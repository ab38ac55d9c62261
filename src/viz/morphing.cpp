/*
 * Gives the JSON reader the key tables for a morphing plot and uses them to read a whole
 * MorphingArtifact, templates included.
 */
#include "viz/morphing.hpp"

#include <string_view>

#include "translate/json/reader.hpp"

namespace kr::translate::json {
namespace m = viz::morphing;
template <>
struct RecordTraits<m::MorphingTemplate> {
  using T = m::MorphingTemplate;
  static constexpr std::string_view type_text = "struct MorphingTemplate";
  // A template lists its contents but no edges. The binning is given once, in the artifact's
  // bin_edges, and applies to every template.
  static constexpr std::array fields = {required<&T::parameter_value>("parameter_value"),
                                        required<&T::bin_contents>("bin_contents"), required<&T::label>("label")};
};
template <>
struct RecordTraits<m::MorphingArtifact> {
  using T = m::MorphingArtifact;
  static constexpr std::string_view type_text = "struct MorphingArtifact";
  // interpolated is read as a finished list. Neither method nor target_value triggers an
  // interpolation here; they only travel with the result.
  static constexpr std::array fields = {
      required<&T::parameter_label>("parameter_label"), required<&T::observable_label>("observable_label"),
      required<&T::bin_edges>("bin_edges"),             required<&T::templates>("templates"),
      required<&T::interpolated>("interpolated"),       required<&T::target_value>("target_value"),
      required<&T::method>("method")};
};
}  // namespace kr::translate::json

namespace kr::viz {
template <>
translate::json::ReadResult<morphing::MorphingArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<morphing::MorphingArtifact>(text, true, true);
}
}  // namespace kr::viz
