/*
 * Reads a significance scan from JSON text. The scan is held twice, as a list of point records and
 * as parallel value lists, and the key tables here require both forms.
 */
#include "viz/significance.hpp"

#include <string_view>

namespace kr::translate::json {
namespace s = viz::significance;
template <>
struct RecordTraits<s::SignificanceScanPoint> {
  using T = s::SignificanceScanPoint;
  static constexpr std::string_view type_text = "struct SignificanceScanPoint";
  // No row is optional, so a point without an expected significance can't be expressed by leaving
  // z_exp out.
  static constexpr std::array fields = {required<&T::scan_value>("scan_value"), required<&T::p0>("p0"),
                                        required<&T::z_obs>("z_obs"),           required<&T::z_exp>("z_exp"),
                                        required<&T::mu_hat>("mu_hat"),         required<&T::q0>("q0")};
};
template <>
struct RecordTraits<s::SignificanceScanArtifact> {
  using T = s::SignificanceScanArtifact;
  static constexpr std::string_view type_text = "struct SignificanceScanArtifact";
  // best_index and best_z_obs are read from the document; no search for the largest value takes
  // place here. The point records have mu_hat and q0, which have no parallel list.
  static constexpr std::array fields = {
      required<&T::scan_label>("scan_label"),     required<&T::points>("points"),
      required<&T::scan_values>("scan_values"),   required<&T::p0_values>("p0_values"),
      required<&T::z_obs_values>("z_obs_values"), required<&T::z_exp_values>("z_exp_values"),
      required<&T::best_index>("best_index"),     required<&T::best_z_obs>("best_z_obs")};
};
}  // namespace kr::translate::json

namespace kr::viz {
template <>
translate::json::ReadResult<significance::SignificanceScanArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<significance::SignificanceScanArtifact>(text, true, true);
}
}  // namespace kr::viz
