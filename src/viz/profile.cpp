/*
 * Produces a ProfileCurveArtifact in two ways: read_artifact reads one from JSON text through the
 * key tables, and from_scan builds one from a finished likelihood scan. Both fill the same
 * members, but only from_scan derives the plot lists from the points; the reading path takes them
 * from their own keys.
 */
#include "viz/profile.hpp"

#include <string_view>
#include <utility>

#include "inference/profile_likelihood/scan.hpp"
#include "translate/json/reader.hpp"
#include "viz/artifact.hpp"

namespace kr::translate::json {
template <>
struct RecordTraits<viz::profile::ProfileCurvePoint> {
  using T = viz::profile::ProfileCurvePoint;
  static constexpr std::string_view type_text = "struct ProfileCurvePoint";
  static constexpr std::array fields = {required<&T::mu>("mu"), required<&T::q_mu>("q_mu"),
                                        required<&T::nll_mu>("nll_mu"), required<&T::converged>("converged"),
                                        required<&T::n_iter>("n_iter")};
};
template <>
struct RecordTraits<viz::profile::ProfileCurveArtifact> {
  using T = viz::profile::ProfileCurveArtifact;
  static constexpr std::string_view type_text = "struct ProfileCurveArtifact";
  static constexpr std::array fields = {
      required<&T::poi_index>("poi_index"),     required<&T::mu_hat>("mu_hat"),
      required<&T::nll_hat>("nll_hat"),         required<&T::points>("points"),
      required<&T::mu_values>("mu_values"),     required<&T::q_mu_values>("q_mu_values"),
      required<&T::twice_delta_nll>("twice_delta_nll")};
};
}  // namespace kr::translate::json

namespace kr::viz {

template <>
translate::json::ReadResult<profile::ProfileCurveArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<profile::ProfileCurveArtifact>(text, true, true);
}

namespace profile {

// The scan arrives by value, so the caller's object stays untouched unless it was moved in. A scan
// without points gives four empty lists, with the index and the two best-fit numbers still set.
ProfileCurveArtifact ProfileCurveArtifact::from_scan(inference::profile_likelihood::ProfileLikelihoodScan scan) {
  ProfileCurveArtifact out;
  out.poi_index.value = scan.poi_index;
  out.mu_hat = scan.mu_hat;
  out.nll_hat = scan.nll_hat;
  const std::size_t n = scan.points.size();
  out.points.reserve(n);
  out.mu_values.reserve(n);
  out.q_mu_values.reserve(n);
  out.twice_delta_nll.reserve(n);
  // One pass appends once to each list, so element i of all four describes the same scan point.
  // Points that did not converge are kept and carry their flag.
  for (const auto& p : scan.points) {
    const double delta = p.nll_mu - scan.nll_hat;
    out.mu_values.push_back(p.mu);
    out.q_mu_values.push_back(p.q_mu);
    // Doubles the difference by addition: with nll_hat 100.0 and nll_mu 100.5, delta is 0.5 and
    // 1.0 is stored.
    out.twice_delta_nll.push_back(delta + delta);
    // The initialisation is positional, so it relies on the member order of ProfileCurvePoint.
    // Swapping two double members there would still compile and would swap their values.
    out.points.push_back(ProfileCurvePoint{p.mu, p.q_mu, p.nll_mu, p.converged, p.n_iter});
  }
  return out;
}

}  // namespace profile
}  // namespace kr::viz
