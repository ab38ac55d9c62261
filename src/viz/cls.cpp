/*
 * Computes a CLs curve over a grid of parameter values and reads a stored one back from JSON. The
 * field lists tell the typed reader how to fill the records, and read_artifact starts it on the
 * top-level one. from_scan goes the other way: it checks the grid, runs one test per value, then
 * takes the limits from a separate scan over the same grid. The first error ends it, so no partial
 * artifact is returned.
 */
#include "viz/cls.hpp"

#include <cmath>
#include <string_view>

#include "core/try.hpp"
#include "inference/hypotest/asymptotic.hpp"
#include "inference/mle/estimator.hpp"
#include "inference/profile_likelihood/scan.hpp"
#include "translate/json/reader.hpp"
#include "viz/artifact.hpp"

namespace kr::translate::json {
template <>
struct RecordTraits<viz::cls::ClsCurvePoint> {
  using T = viz::cls::ClsCurvePoint;
  static constexpr std::string_view type_text = "struct ClsCurvePoint";
  static constexpr std::array fields = {required<&T::mu>("mu"), required<&T::cls>("cls"),
                                        required<&T::expected>("expected")};
};
template <>
struct RecordTraits<viz::cls::ClsCurveArtifact> {
  using T = viz::cls::ClsCurveArtifact;
  static constexpr std::string_view type_text = "struct ClsCurveArtifact";
  // The order is part of the format, because a record may also be given as an array of its fields.
  static constexpr std::array fields = {
      required<&T::alpha>("alpha"),         required<&T::nsigma_order>("nsigma_order"),
      required<&T::points>("points"),       required<&T::mu_values>("mu_values"),
      required<&T::cls_obs>("cls_obs"),     required<&T::cls_exp>("cls_exp"),
      required<&T::obs_limit>("obs_limit"), required<&T::exp_limits>("exp_limits")};
};
}  // namespace kr::translate::json

namespace kr::viz {

template <>
translate::json::ReadResult<cls::ClsCurveArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<cls::ClsCurveArtifact>(text, true, true);
}

namespace cls {

Result<ClsCurveArtifact> ClsCurveArtifact::from_scan(const inference::hypotest::AsymptoticCLsContext& context,
                                                     const inference::mle::MaximumLikelihoodEstimator& mle,
                                                     std::span<const double> mu_grid, double alpha) {
  if (mu_grid.size() < 2) return fail(Error::validation("scan must have at least 2 points"));
  // The grid is checked against the bounds of the parameter of interest before the first fit is
  // run.
  KR_TRY(inference::profile_likelihood::check_poi_values(
      mu_grid, context.model.parameter_bounds()[context.poi_index], "scan"));
  ClsCurveArtifact out;
  out.alpha = alpha;
  // Names the sigma level of each index k in cls_exp and in a point's `expected`; it must keep the
  // order of the band.
  out.nsigma_order = {2, 1, 0, -1, -2};
  out.points.reserve(mu_grid.size());
  out.mu_values.reserve(mu_grid.size());
  out.cls_obs.reserve(mu_grid.size());
  for (auto& curve : out.cls_exp) curve.reserve(mu_grid.size());
  for (const double mu : mu_grid) {
    auto r = context.hypotest_qtilde(mle, mu);
    KR_TRY(r);
    const auto band = inference::hypotest::expected_cls_band_from_sqrtq_a(std::sqrt(r->q_mu_asimov));
    // Each result is stored twice, by point and by curve, so cls_exp[k][i] equals
    // points[i].expected[k].
    out.points.push_back(ClsCurvePoint{mu, r->cls, band});
    out.mu_values.push_back(mu);
    out.cls_obs.push_back(r->cls);
    for (std::size_t k = 0; k < 5; ++k) out.cls_exp[k].push_back(band[k]);
  }
  // The limit scan evaluates its own curves (fits started from the previous grid point);
  // only its limits are kept.
  auto limits = context.upper_limits_qtilde_linear_scan_result(mle, mu_grid, alpha);
  KR_TRY(limits);
  out.obs_limit = limits->obs_limit;
  out.exp_limits = limits->exp_limits;
  return out;
}

}  // namespace cls
}  // namespace kr::viz
