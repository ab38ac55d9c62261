/*
 * Binds the keys of a pulls document to the records that hold it and reads the document in one
 * call. The nesting runs from the artifact to its meta and on to the parity mode, with the entries
 * as a second branch. Each record on that path has its own RecordTraits, specialized before
 * read_artifact makes use of them.
 */
#include "viz/pulls.hpp"

#include <string_view>

#include "viz/artifact.hpp"

namespace kr::translate::json {
template <>
struct RecordTraits<viz::pulls::PullsParityMode> {
  using T = viz::pulls::PullsParityMode;
  static constexpr std::string_view type_text = "struct PullsParityMode";
  // The member names are checked by the compiler but the key strings are not: a mistyped key still
  // compiles and simply names a different key.
  static constexpr std::array fields = {required<&T::threads>("threads"),
                                        required<&T::stable_ordering>("stable_ordering")};
};
template <>
struct RecordTraits<viz::pulls::PullsMeta> {
  using T = viz::pulls::PullsMeta;
  static constexpr std::string_view type_text = "struct PullsMeta";
  static constexpr std::array fields = {required<&T::tool>("tool"), required<&T::tool_version>("tool_version"),
                                        required<&T::created_unix_ms>("created_unix_ms"),
                                        required<&T::parity_mode>("parity_mode")};
};
template <>
struct RecordTraits<viz::pulls::PullEntry> {
  using T = viz::pulls::PullEntry;
  static constexpr std::string_view type_text = "struct PullEntry";
  // Five rows are optional: the group and the four centres and widths. pull and constraint stay
  // required, so an entry without pre-fit or post-fit numbers still has both.
  static constexpr std::array fields = {
      required<&T::name>("name"),
      required<&T::kind>("kind"),
      optional_field<&T::group>("group"),
      optional_field<&T::prefit_center>("prefit_center"),
      optional_field<&T::prefit_sigma>("prefit_sigma"),
      optional_field<&T::postfit_center>("postfit_center"),
      optional_field<&T::postfit_sigma>("postfit_sigma"),
      required<&T::pull>("pull"),
      required<&T::constraint>("constraint")};
};
template <>
struct RecordTraits<viz::pulls::PullsArtifact> {
  using T = viz::pulls::PullsArtifact;
  static constexpr std::string_view type_text = "struct PullsArtifact";
  // ordering_policy is the one optional key at this level, matching its std::optional member.
  static constexpr std::array fields = {required<&T::schema_version>("schema_version"), required<&T::meta>("meta"),
                                        optional_field<&T::ordering_policy>("ordering_policy"),
                                        required<&T::entries>("entries")};
};
}  // namespace kr::translate::json

namespace kr::viz {
template <>
translate::json::ReadResult<pulls::PullsArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<pulls::PullsArtifact>(text, true, true);
}
}  // namespace kr::viz
