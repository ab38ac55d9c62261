/*
 * Maps the keys of a gammas document onto the C++ records and reads a document through that
 * mapping. read_artifact names only the top type, while the nested meta and entries are described
 * by RecordTraits of their own.
 */
#include "viz/gammas.hpp"

#include <string_view>

namespace kr::translate::json {
namespace g = viz::gammas;
template <>
struct RecordTraits<g::GammasMeta> {
  using T = g::GammasMeta;
  static constexpr std::string_view type_text = "struct GammasMeta";
  // The member pointer is a template argument, so descriptors of string and integer members can
  // share the single element type that std::array deduction demands.
  static constexpr std::array fields = {required<&T::tool>("tool"), required<&T::tool_version>("tool_version"),
                                        required<&T::created_unix_ms>("created_unix_ms"),
                                        required<&T::n_gamma_params>("n_gamma_params")};
};
template <>
struct RecordTraits<g::GammaEntry> {
  using T = g::GammaEntry;
  static constexpr std::string_view type_text = "struct GammaEntry";
  // The two optional_field rows match the two std::optional members of GammaEntry. If one of those
  // members changes its optionality, its row here has to change with it.
  static constexpr std::array fields = {
      required<&T::name>("name"),
      optional_field<&T::channel>("channel"),
      optional_field<&T::bin_index>("bin_index"),
      required<&T::prefit_value>("prefit_value"),
      required<&T::prefit_sigma>("prefit_sigma"),
      required<&T::postfit_value>("postfit_value"),
      required<&T::postfit_sigma>("postfit_sigma")};
};
template <>
struct RecordTraits<g::GammasArtifact> {
  using T = g::GammasArtifact;
  static constexpr std::string_view type_text = "struct GammasArtifact";
  static constexpr std::array fields = {required<&T::schema_version>("schema_version"), required<&T::meta>("meta"),
                                        required<&T::entries>("entries")};
};
}  // namespace kr::translate::json

namespace kr::viz {
template <>
translate::json::ReadResult<gammas::GammasArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<gammas::GammasArtifact>(text, true, true);
}
}  // namespace kr::viz
