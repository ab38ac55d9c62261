#include "ode/fixed/step_budget.hpp"

#include <cmath>
#include <string>

#include "platform/number_text.hpp"

namespace kr::ode::fixed {

kr::Result<void> check_step_budget(std::string_view solver, double t0, double t1, double dt,
                                   std::uint64_t max_steps, std::size_t n) {
  const std::string name(solver);
  const double span = t1 - t0;
  if (span == 0.0) return {};
  // The running sum of steps must move: a step below the spacing of the times at either
  // end would leave t where it is until the budget runs out.
  if (t0 + dt == t0 || t1 - dt == t1) {
    return kr::core::fail(kr::Error::validation(name + ": dt=" + kr::platform::sci_float(dt) +
                                                " is too small to advance t on [" + kr::platform::plain_float(t0) +
                                                ", " + kr::platform::plain_float(t1) + "]"));
  }
  // Steps needed, allowing one more for the rounding of the summed steps.
  const double needed = std::ceil(span / dt);
  if (needed > static_cast<double>(max_steps) + 1.0) {
    return kr::core::fail(kr::Error::validation(name + ": exceeded max_steps=" + std::to_string(max_steps) +
                                                " before reaching t1=" + kr::platform::plain_float(t1)));
  }
  const double values = (needed + 1.0) * (static_cast<double>(n) + 1.0);
  if (values > kMaxRecordedValues) {
    return kr::core::fail(kr::Error::validation(
        name + ": (t1 - t0)/dt=" + kr::platform::sci_float(needed) + " steps would record " +
        kr::platform::sci_float(values) + " values, more than the limit of " +
        kr::platform::sci_float(kMaxRecordedValues) + "; use a larger dt or a shorter span"));
  }
  return {};
}

}  // namespace kr::ode::fixed
