#pragma once
// The CLs curve artifact: observed CLs and the five expected CLs curves over a grid of
// values of the parameter of interest, with the observed and expected upper limits.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

#include "viz/artifact.hpp"

namespace kr::inference::hypotest {
class AsymptoticCLsContext;
}
namespace kr::inference::mle {
struct MaximumLikelihoodEstimator;
}

namespace kr::viz::cls {

struct ClsCurvePoint {
  double mu = 0.0;
  double cls = 0.0;
  std::array<double, 5> expected{};  // bands n = 2, 1, 0, -1, -2
};

struct ClsCurveArtifact {
  double alpha = 0.0;
  std::array<std::int32_t, 5> nsigma_order{};
  std::vector<ClsCurvePoint> points;
  std::vector<double> mu_values;
  std::vector<double> cls_obs;
  std::array<std::vector<double>, 5> cls_exp;
  double obs_limit = 0.0;
  std::array<double, 5> exp_limits{};

  // One asymptotic test per grid value (in the given order), then the limits of the
  // linear scan over the same grid at `alpha`. Fewer than two grid values is a
  // Validation error; any error of the tests or of the limit scan is passed on.
  static Result<ClsCurveArtifact> from_scan(const inference::hypotest::AsymptoticCLsContext& context,
                                            const inference::mle::MaximumLikelihoodEstimator& mle,
                                            std::span<const double> mu_grid, double alpha);
};

}  // namespace kr::viz::cls

namespace kr::viz {
template <>
translate::json::ReadResult<cls::ClsCurveArtifact> read_artifact(std::string_view text);
}  // namespace kr::viz
