/*
 * Ties JSON keys to the members of the unfolding structs and reads whole documents into them. Each
 * RecordTraits specialisation lists key and member pointer pairs, and the read_artifact
 * specialisations pass the text to read_document with the artifact type as template argument. A
 * spectrum holds a vector of UnfoldedBin, so the bin has its own table beside the two artifacts.
 */
#include "viz/unfolding.hpp"

#include <string_view>

#include "translate/json/reader.hpp"

namespace kr::translate::json {
namespace u = viz::unfolding;
// The key is only the string beside the member pointer, so renaming a member does not change the
// JSON key. truth is the one entry made with optional_field, in step with its std::optional type.
template <>
struct RecordTraits<u::UnfoldedBin> {
  using T = u::UnfoldedBin;
  static constexpr std::string_view type_text = "struct UnfoldedBin";
  static constexpr std::array fields = {
      required<&T::centre>("centre"),           required<&T::low>("low"),
      required<&T::high>("high"),               required<&T::value>("value"),
      required<&T::error_total>("error_total"), required<&T::error_stat>("error_stat"),
      required<&T::error_syst>("error_syst"),   optional_field<&T::truth>("truth")};
};
template <>
struct RecordTraits<u::UnfoldedSpectrumArtifact> {
  using T = u::UnfoldedSpectrumArtifact;
  static constexpr std::string_view type_text = "struct UnfoldedSpectrumArtifact";
  // Type and length of the array are deduced from the list, so a new entry needs no count, but all
  // entries must share one type whatever their members are.
  static constexpr std::array fields = {
      required<&T::observable_label>("observable_label"),
      required<&T::y_label>("y_label"),
      required<&T::bins>("bins"),
      required<&T::bin_edges>("bin_edges"),
      required<&T::values>("values"),
      required<&T::errors_total>("errors_total"),
      required<&T::truth_values>("truth_values"),
      required<&T::method>("method"),
      required<&T::n_iterations>("n_iterations")};
};
template <>
struct RecordTraits<u::ResponseMatrixArtifact> {
  using T = u::ResponseMatrixArtifact;
  static constexpr std::string_view type_text = "struct ResponseMatrixArtifact";
  static constexpr std::array fields = {
      required<&T::observable_label>("observable_label"),
      required<&T::reco_bin_edges>("reco_bin_edges"),
      required<&T::truth_bin_edges>("truth_bin_edges"),
      required<&T::matrix>("matrix"),
      required<&T::normalised>("normalised"),
      required<&T::purity>("purity"),
      required<&T::stability>("stability")};
};
}  // namespace kr::translate::json

namespace kr::viz {
template <>
translate::json::ReadResult<unfolding::UnfoldedSpectrumArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<unfolding::UnfoldedSpectrumArtifact>(text, true, true);
}
template <>
translate::json::ReadResult<unfolding::ResponseMatrixArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<unfolding::ResponseMatrixArtifact>(text, true, true);
}
}  // namespace kr::viz
