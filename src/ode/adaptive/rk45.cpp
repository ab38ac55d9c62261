#include "ode/adaptive/rk45.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "ode/adaptive/solver_steps.hpp"
#include "platform/cancel.hpp"

namespace kr::ode::adaptive {

namespace {

// Dormand-Prince tableau.
constexpr double a21 = 1.0 / 5.0;
constexpr double a31 = 3.0 / 40.0, a32 = 9.0 / 40.0;
constexpr double a41 = 44.0 / 45.0, a42 = -56.0 / 15.0, a43 = 32.0 / 9.0;
constexpr double a51 = 19372.0 / 6561.0, a52 = -25360.0 / 2187.0, a53 = 64448.0 / 6561.0, a54 = -212.0 / 729.0;
constexpr double a61 = 9017.0 / 3168.0, a62 = -355.0 / 33.0, a63 = 46732.0 / 5247.0, a64 = 49.0 / 176.0,
                 a65 = -5103.0 / 18656.0;
constexpr double b1 = 35.0 / 384.0, b3 = 500.0 / 1113.0, b4 = 125.0 / 192.0, b5 = -2187.0 / 6784.0,
                 b6 = 11.0 / 84.0;
// Fourth-order embedded weights; the error weights are the differences b - b-hat.
constexpr double bh1 = 5179.0 / 57600.0, bh3 = 7571.0 / 16695.0, bh4 = 393.0 / 640.0,
                 bh5 = -92097.0 / 339200.0, bh6 = 187.0 / 2100.0, bh7 = 1.0 / 40.0;
constexpr double e1 = b1 - bh1, e3 = b3 - bh3, e4 = b4 - bh4, e5 = b5 - bh5, e6 = b6 - bh6, e7 = 0.0 - bh7;

}  // namespace

kr::Result<ode::fixed::OdeSolution> rk45(const OdeSystem& system, std::span<const double> y0, double t0, double t1,
                                  const OdeOptions& options) {
  auto start = detail::begin("rk45", system, y0, t0, t1, options);
  if (!start) return kr::core::fail(start.error());
  if (start->done) return std::move(start->solution);

  const std::size_t n = y0.size();
  ode::fixed::OdeSolution sol = std::move(start->solution);
  std::vector<double> y(y0.begin(), y0.end());
  double t = t0;
  double h = detail::initial_step(options, t1 - t0);

  std::vector<double> k1(n, 0.0), k2(n, 0.0), k3(n, 0.0), k4(n, 0.0), k5(n, 0.0), k6(n, 0.0), k7(n, 0.0);
  std::vector<double> z(n, 0.0), y_new(n, 0.0);
  system.rhs(t0, y, k1);

  for (std::uint64_t attempt = 0; attempt < options.max_steps; ++attempt) {
    if (t >= t1) break;
    if (kr::platform::cancel::cancelled()) return kr::core::fail(kr::platform::cancel::cancelled_error());
    h = std::fmin(options.h_max, std::fmax(options.h_min, std::fmin(t1 - t, h)));
    if (t + h == t) return kr::core::fail(detail::step_below_spacing("rk45", h, t, t1));

    for (std::size_t i = 0; i < n; ++i) z[i] = y[i] + h * (a21 * k1[i]);
    system.rhs(t + h / 5, z, k2);
    for (std::size_t i = 0; i < n; ++i) z[i] = y[i] + h * (a31 * k1[i] + a32 * k2[i]);
    system.rhs(t + h * 3 / 10, z, k3);
    for (std::size_t i = 0; i < n; ++i) z[i] = y[i] + h * (a41 * k1[i] + a42 * k2[i] + a43 * k3[i]);
    system.rhs(t + h * 4 / 5, z, k4);
    for (std::size_t i = 0; i < n; ++i) {
      z[i] = y[i] + h * (a51 * k1[i] + a52 * k2[i] + a53 * k3[i] + a54 * k4[i]);
    }
    system.rhs(t + h * 8 / 9, z, k5);
    for (std::size_t i = 0; i < n; ++i) {
      z[i] = y[i] + h * (a61 * k1[i] + a62 * k2[i] + a63 * k3[i] + a64 * k4[i] + a65 * k5[i]);
    }
    system.rhs(t + h, z, k6);
    for (std::size_t i = 0; i < n; ++i) {
      y_new[i] = y[i] + h * (b1 * k1[i] + b3 * k3[i] + b4 * k4[i] + b5 * k5[i] + b6 * k6[i]);
    }
    system.rhs(t + h, y_new, k7);

    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double sc = options.atol + options.rtol * std::fmax(std::abs(y[i]), std::abs(y_new[i]));
      const double d =
          h * (e1 * k1[i] + e3 * k3[i] + e4 * k4[i] + e5 * k5[i] + e6 * k6[i] + e7 * k7[i]) / sc;
      sum += d * d;
    }
    const double mean = detail::mean_or_zero(sum, n);
    const double err = std::sqrt(mean);

    if (err <= 1.0) {
      t = t + h;
      y.swap(y_new);
      k1.swap(k7);
      if (options.dense_output) sol.push(t, y);
      if (t >= t1) break;
    } else if (h <= options.h_min) {
      return kr::core::fail(detail::step_below_h_min("rk45", options, t, t1));
    }
    // A non-finite error (non-finite slopes) cuts the step like a large one.
    const double fac = mean == 0.0   ? 5.0
                       : std::isnan(err) ? 0.2
                                         : std::fmax(0.2, std::fmin(5.0, 0.9 * std::pow(err, -0.2)));
    h = std::fmin(options.h_max, std::fmax(options.h_min, h * fac));
  }

  return detail::finish("rk45", options, t, t1, y, std::move(sol));
}

}  // namespace kr::ode::adaptive
