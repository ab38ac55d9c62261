/*
 * Evaluates one interpolated template value and its derivative by alpha; the value comes from the
 * shared compute kernels, while the derivative is worked out here and must be changed along with
 * them.
 */
#include "unbinned/interp.hpp"

#include <cmath>

#include "compute/simd.hpp"
#include "platform/number_text.hpp"

namespace kr::unbinned::interp {

using kr::platform::plain_float;

Result<std::pair<double, double>> histosys_interp(HistoSysInterpCode code, double alpha, double down, double nominal,
                                                  double up) {
  if (!std::isfinite(alpha))
    return fail(Error::validation("histosys interpolation requires finite alpha, got " + plain_float(alpha)));
  if (!(std::isfinite(down) && std::isfinite(nominal) && std::isfinite(up)))
    return fail(Error::validation("histosys interpolation requires finite templates, got down=" + plain_float(down) +
                                  ", nominal=" + plain_float(nominal) + ", up=" + plain_float(up)));
  const double d_up = up - nominal;
  const double d_dn = nominal - down;
  if (code == HistoSysInterpCode::Code0) {
    const double value = kr::compute::histosys_code0_apply(nominal, down, nominal, alpha, up);
    // At the kink, alpha = 0, the slope of the up side is reported.
    return std::pair<double, double>{value, alpha >= 0.0 ? d_up : d_dn};
  }
  const double value = nominal + kr::compute::histosys_code4p_apply(0.0, down, nominal, alpha, up);
  if (alpha > 1.0) return std::pair<double, double>{value, d_up};
  if (alpha < -1.0) return std::pair<double, double>{value, d_dn};
  const double s = (d_dn + d_up) * 0.5;
  const double a = (d_up - d_dn) * 0.0625;
  const double a2 = alpha * alpha;
  // Derivative of 15 alpha^2 - 10 alpha^4 + 3 alpha^6. With d_up = 3 and d_dn = 1, s = 2 and a =
  // 0.125; alpha = 1 gives dp = 8 and slope 3, alpha = -1 gives slope 1, so both joins are smooth.
  const double dp = 30.0 * alpha + ((alpha * a2) * -40.0 + ((a2 * a2) * alpha) * 18.0);
  return std::pair<double, double>{value, dp * a + s};
}

}  // namespace kr::unbinned::interp
