/*
 * Reads a two-parameter contour scan from JSON into its records. The field lists describe the
 * contour lines, the grid points and the artifact that holds both; read_artifact hands the text to
 * the typed reader, which follows these lists down from the top-level record. Nothing is computed
 * or drawn here.
 */
#include "viz/contour.hpp"

#include <string_view>

#include "translate/json/reader.hpp"

namespace kr::translate::json {
namespace c = viz::contour;
template <>
struct RecordTraits<c::ContourLine> {
  using T = c::ContourLine;
  static constexpr std::string_view type_text = "struct ContourLine";
  static constexpr std::array fields = {required<&T::cl_label>("cl_label"), required<&T::threshold>("threshold"),
                                        required<&T::x>("x"), required<&T::y>("y")};
};
template <>
struct RecordTraits<c::ContourGridPoint> {
  using T = c::ContourGridPoint;
  static constexpr std::string_view type_text = "struct ContourGridPoint";
  static constexpr std::array fields = {required<&T::x>("x"), required<&T::y>("y"),
                                        required<&T::twice_delta_nll>("twice_delta_nll"),
                                        required<&T::converged>("converged")};
};
template <>
struct RecordTraits<c::ContourArtifact> {
  using T = c::ContourArtifact;
  static constexpr std::string_view type_text = "struct ContourArtifact";
  // Reordering these entries changes which value each field gets when the artifact is written as
  // an array. grid_points comes last and is the one field that may be missing; it is then left
  // empty.
  static constexpr std::array fields = {
      required<&T::x_label>("x_label"),
      required<&T::y_label>("y_label"),
      required<&T::x_hat>("x_hat"),
      required<&T::y_hat>("y_hat"),
      required<&T::nll_min>("nll_min"),
      required<&T::x_values>("x_values"),
      required<&T::y_values>("y_values"),
      required<&T::twice_delta_nll_grid>("twice_delta_nll_grid"),
      required<&T::contours>("contours"),
      defaulted<&T::grid_points>("grid_points")};
};
}  // namespace kr::translate::json

namespace kr::viz {
template <>
translate::json::ReadResult<contour::ContourArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<contour::ContourArtifact>(text, true, true);
}
}  // namespace kr::viz
