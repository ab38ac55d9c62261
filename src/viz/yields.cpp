/*
 * Ties JSON keys to the members of the yields structs and reads a whole document into a
 * YieldsArtifact. The tables follow the nesting of the data: the artifact holds a meta record and
 * channels, the meta holds a parity mode, and a channel holds samples. The read_artifact
 * specialisation at the end starts from the outermost type.
 */
#include "viz/yields.hpp"

#include <string_view>

namespace kr::translate::json {
namespace y = viz::yields;
// Specialisations like this one have to stand before the first use that would instantiate the
// primary template, which is why they precede read_artifact.
template <>
struct RecordTraits<y::YieldsParityMode> {
  using T = y::YieldsParityMode;
  static constexpr std::string_view type_text = "struct YieldsParityMode";
  static constexpr std::array fields = {required<&T::threads>("threads"),
                                        required<&T::stable_ordering>("stable_ordering")};
};
template <>
struct RecordTraits<y::YieldsMeta> {
  using T = y::YieldsMeta;
  static constexpr std::string_view type_text = "struct YieldsMeta";
  static constexpr std::array fields = {required<&T::tool>("tool"), required<&T::tool_version>("tool_version"),
                                        required<&T::created_unix_ms>("created_unix_ms"),
                                        required<&T::parity_mode>("parity_mode")};
};
template <>
struct RecordTraits<y::YieldsSample> {
  using T = y::YieldsSample;
  static constexpr std::string_view type_text = "struct YieldsSample";
  static constexpr std::array fields = {required<&T::name>("name"), required<&T::prefit>("prefit"),
                                        required<&T::postfit>("postfit")};
};
template <>
struct RecordTraits<y::YieldsChannel> {
  using T = y::YieldsChannel;
  static constexpr std::string_view type_text = "struct YieldsChannel";
  // data_is_blinded is the only optional_field here; its std::optional<bool> member keeps "not
  // stated" apart from false.
  static constexpr std::array fields = {required<&T::channel_name>("channel_name"), required<&T::data>("data"),
                                        optional_field<&T::data_is_blinded>("data_is_blinded"),
                                        required<&T::samples>("samples"), required<&T::total_prefit>("total_prefit"),
                                        required<&T::total_postfit>("total_postfit")};
};
template <>
struct RecordTraits<y::YieldsArtifact> {
  using T = y::YieldsArtifact;
  static constexpr std::string_view type_text = "struct YieldsArtifact";
  static constexpr std::array fields = {required<&T::schema_version>("schema_version"), required<&T::meta>("meta"),
                                        required<&T::channels>("channels")};
};
}  // namespace kr::translate::json

namespace kr::viz {
// Must match the declaration in the header, since callers link to this definition.
template <>
translate::json::ReadResult<yields::YieldsArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<yields::YieldsArtifact>(text, true, true);
}
}  // namespace kr::viz
