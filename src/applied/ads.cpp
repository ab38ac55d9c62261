/*
 * Turns a spend series into a decaying stock and maps a single amount onto a saturation curve
 * between 0 and 1. The two functions share no state, and both check their inputs first, returning
 * a validation error instead of a NaN or infinity.
 */
#include "applied/ads.hpp"

#include <cmath>
#include <string>

namespace kr::applied {

Result<std::vector<double>> adstock_geometric(std::span<const double> spend, double decay) {
  if (!(std::isfinite(decay) && decay >= 0.0 && decay <= 1.0))
    return fail(Error::validation("decay must be finite and inside [0, 1]"));
  for (double s : spend)
    if (!(std::isfinite(s) && s >= 0.0)) return fail(Error::validation("spend values must be finite and >= 0"));
  // Spend 100, 0, 50 with decay 0.5 gives 100, 50, 75. Decay 0 returns the spend itself, decay 1
  // its running sum, and an empty series an empty result.
  std::vector<double> out(spend.size());
  for (std::size_t t = 0; t < spend.size(); ++t) {
    if (t == 0) {
      out[0] = spend[0];
    } else {
      const double carried = out[t - 1] * decay;
      out[t] = carried + spend[t];
      // Spend near the largest double carried forward: the stock leaves the doubles.
      if (!std::isfinite(out[t]))
        return fail(Error::validation("the adstock overflows at index " + std::to_string(t) +
                                      " (spend too large in size); rescale the spend"));
    }
  }
  return out;
}

Result<double> hill(double x, double ec, double slope) {
  if (!(std::isfinite(x) && x >= 0.0)) return fail(Error::validation("x must be finite and >= 0"));
  if (!(std::isfinite(ec) && ec > 0.0)) return fail(Error::validation("ec must be finite and > 0"));
  if (!(std::isfinite(slope) && slope > 0.0)) return fail(Error::validation("slope must be finite and > 0"));
  if (x == 0.0) return 0.0;
  // Using the ratio avoids inf / inf from large separate powers: an overflowing pow gives 0, an
  // underflowing one gives 1. At x = ec the result is 0.5.
  return 1.0 / (std::pow(x / ec, -slope) + 1.0);
}

}  // namespace kr::applied
