/*
 * Describes the injection records to the JSON reader and reads an InjectionArtifact from text. The
 * artifact's points key leads to the InjectionPoint table, so one read_document call covers both
 * levels.
 */
#include "viz/injection.hpp"

#include <string_view>

#include "translate/json/reader.hpp"

namespace kr::translate::json {
namespace i = viz::injection;
template <>
struct RecordTraits<i::InjectionPoint> {
  using T = i::InjectionPoint;
  static constexpr std::string_view type_text = "struct InjectionPoint";
  // All eight keys are required, including the two toy counts, so a point can't leave out
  // n_converged to mean that all toys converged.
  static constexpr std::array fields = {
      required<&T::mu_injected>("mu_injected"), required<&T::mu_hat_mean>("mu_hat_mean"),
      required<&T::mu_hat_std>("mu_hat_std"),   required<&T::mu_hat_median>("mu_hat_median"),
      required<&T::pull_mean>("pull_mean"),     required<&T::pull_std>("pull_std"),
      required<&T::n_toys>("n_toys"),           required<&T::n_converged>("n_converged")};
};
template <>
struct RecordTraits<i::InjectionArtifact> {
  using T = i::InjectionArtifact;
  static constexpr std::string_view type_text = "struct InjectionArtifact";
  // The three value lists have keys of their own beside points. They are read from the document,
  // not rebuilt from the points, and the slope and intercept are likewise taken as given.
  static constexpr std::array fields = {
      required<&T::poi_label>("poi_label"),
      required<&T::points>("points"),
      required<&T::mu_injected_values>("mu_injected_values"),
      required<&T::mu_hat_mean_values>("mu_hat_mean_values"),
      required<&T::mu_hat_std_values>("mu_hat_std_values"),
      required<&T::linearity_slope>("linearity_slope"),
      required<&T::linearity_intercept>("linearity_intercept")};
};
}  // namespace kr::translate::json

namespace kr::viz {
template <>
translate::json::ReadResult<injection::InjectionArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<injection::InjectionArtifact>(text, true, true);
}
}  // namespace kr::viz
