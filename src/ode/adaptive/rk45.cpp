/*
 * Integrates an ODE with explicit Dormand-Prince steps whose size follows an embedded error
 * estimate. A restart clears the slopes; each advance then tries steps from the stored state,
 * keeping those whose scaled error is at most 1 and retrying the others with a smaller step. The
 * state, the slope at its end and the next step size outlive a successful advance, so a later call
 * continues where the last one stopped. The free function rk45 runs the same integrator for a
 * single solve.
 */
#include "ode/adaptive/rk45.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "ode/adaptive/integrate.hpp"
#include "ode/adaptive/solver_steps.hpp"
#include "platform/cancel.hpp"

namespace kr::ode::adaptive {

namespace {

// Dormand-Prince tableau.
constexpr double a21 = 1.0 / 5.0;
// The coefficients of a stage add up to its time fraction: 3/40 + 9/40 = 3/10, the offset at which
// k3 is evaluated. A change to one must keep that sum.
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
// These weights applied to the slopes give the difference of the two solutions directly, without
// forming the fourth-order one. k2 has no weight in either solution, hence no e2.
constexpr double e1 = b1 - bh1, e3 = b3 - bh3, e4 = b4 - bh4, e5 = b5 - bh5, e6 = b6 - bh6, e7 = 0.0 - bh7;

class Rk45Integrator final : public Integrator {
 public:
  explicit Rk45Integrator(const OdeOptions& options) : Integrator(options) {}

  kr::Result<void> advance(double t1) override;

 private:
  std::string_view name() const noexcept override { return "rk45"; }
  kr::Result<void> on_restart() override {
    // The buffers are sized here for the new state dimension; advance indexes them without
    // resizing.
    for (auto* v : {&k1_, &k2_, &k3_, &k4_, &k5_, &k6_, &k7_, &z_, &y_new_}) v->assign(n_, 0.0);
    fresh_ = true;
    return {};
  }

  bool fresh_ = true;  // no step since the restart: the first step and slope are still to come
  double h_ = 0.0;     // the next step to try
  std::vector<double> k1_, k2_, k3_, k4_, k5_, k6_, k7_, z_, y_new_;
};

kr::Result<void> Rk45Integrator::advance(double t1) {
  if (auto ok = check_advance(t1); !ok) return ok;
  if (t1 == t_) return {};
  const std::size_t n = n_;
  const OdeSystem& system = *system_;
  // References to the members, so the swaps after an accepted step update the integrator itself.
  std::vector<double>& y = y_;
  std::vector<double>&k1 = k1_, &k2 = k2_, &k3 = k3_, &k4 = k4_, &k5 = k5_, &k6 = k6_, &k7 = k7_, &z = z_,
                      &y_new = y_new_;
  // The first slope is evaluated once per restart; afterwards k1 is inherited from the last
  // accepted step.
  if (fresh_) {
    h_ = detail::initial_step(options_, t1 - t_);
    system.rhs(t_, y, k1);
    fresh_ = false;
  }
  double t = t_;
  double h = h_;

  for (std::uint64_t attempt = 0; attempt < options_.max_steps; ++attempt) {
    if (t >= t1) break;
    if (kr::platform::cancel::cancelled()) return kr::core::fail(kr::platform::cancel::cancelled_error());
    // Remembered before the cut to the distance left. With wanted = 0.5, 0.1 left and a growth
    // factor of 2, the next call starts from 0.5 rather than 0.2.
    const double wanted = h;
    h = std::fmin(options_.h_max, std::fmax(options_.h_min, std::fmin(t1 - t, h)));
    // A step lost to rounding would leave t unchanged and use up the attempts without progress.
    if (t + h == t) return kr::core::fail(detail::step_below_spacing("rk45", options_, h, t, t1));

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
    // This slope at the new point serves the error estimate and, if the step is accepted, becomes
    // the next k1. An attempt therefore costs six evaluations, not seven.
    system.rhs(t + h, y_new, k7);

    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // The scale takes the larger of the old and new magnitudes, so a component passing through
      // zero is not judged by atol alone.
      const double sc = options_.atol_at(i) + options_.rtol * std::fmax(std::abs(y[i]), std::abs(y_new[i]));
      const double d =
          h * (e1 * k1[i] + e3 * k3[i] + e4 * k4[i] + e5 * k5[i] + e6 * k6[i] + e7 * k7[i]) / sc;
      sum += d * d;
    }
    const double mean = detail::mean_or_zero(sum, n);
    // An error of 32 gives 0.9 * 32^-0.2 = 0.45, and an error of 1 gives 0.9. NaN needs its own
    // case because fmin would discard it and yield the growth limit of 5.
    const double err = std::sqrt(mean);
    // A non-finite error (non-finite slopes) cuts the step like a large one.
    const double fac = mean == 0.0   ? 5.0
                       : std::isnan(err) ? 0.2
                                         : std::fmax(0.2, std::fmin(5.0, 0.9 * std::pow(err, -0.2)));

    // NaN fails this comparison and so counts as a rejection. A rejected attempt leaves y and k1
    // untouched, ready for the retry.
    if (err <= 1.0) {
      t = t + h;
      y.swap(y_new);
      k1.swap(k7);
      // Time and state both hold the new point before record() runs.
      t_ = t;
      record();
      if (t >= t1) {
        // Cut to land on t1: the next call goes on with the step it would have tried.
        h = std::fmax(h * fac, wanted);
        break;
      }
    } else if (h <= options_.h_min) {
      return kr::core::fail(detail::step_below_h_min("rk45", options_, t, t1));
    }
    h = std::fmin(options_.h_max, std::fmax(options_.h_min, h * fac));
  }
  t_ = t;
  // The break on arrival skips the clamp at the loop's end, so the limits are applied again before
  // the step is stored.
  h_ = std::fmin(options_.h_max, std::fmax(options_.h_min, h));
  // The loop also ends when the attempts run out, so arrival has to be tested here.
  if (!detail::reached(t, t1)) return kr::core::fail(detail::exceeded_max_steps("rk45", options_.max_steps, t, t1));
  return {};
}

}  // namespace

std::unique_ptr<Integrator> make_rk45_integrator(const OdeOptions& options) {
  return std::make_unique<Rk45Integrator>(options);
}

kr::Result<ode::fixed::OdeSolution> rk45(const OdeSystem& system, std::span<const double> y0, double t0, double t1,
                                         const OdeOptions& options) {
  Rk45Integrator integrator(options);
  return solve_once(integrator, "rk45", system, y0, t0, t1, options);
}

}  // namespace kr::ode::adaptive
