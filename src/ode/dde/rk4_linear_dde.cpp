/*
 * Integrates a delay system with RK4, using the growing solution as its own source of delayed
 * states. Each of a step's four slopes calls interp_history for the state one delay back and adds
 * two matrix products. A step's result is recorded only once the step is complete, and dt <= tau
 * keeps the delayed times within what is already recorded. Inputs are checked first, and no
 * partial solution is returned on a cancel or an exhausted budget.
 */
#include "ode/dde/rk4_linear_dde.hpp"

#include <cmath>
#include <string>

#include "ode/fixed/step_budget.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::ode::dde {

namespace {

kr::Error invalid(const std::string& message) { return kr::Error::validation("rk4_linear_dde: " + message); }

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

bool all_finite(std::span<const double> v) {
  for (const double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

std::string dims(const Eigen::MatrixXd& m) { return std::to_string(m.rows()) + "x" + std::to_string(m.cols()); }

}  // namespace

// x sets the size: m must be at least n x n and out hold n entries. out must not overlap x, which
// is read again for every row.
void matvec(const Eigen::MatrixXd& m, std::span<const double> x, std::span<double> out) {
  const std::size_t n = x.size();
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      s += m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) * x[j];
    }
    out[i] = s;
  }
}

std::vector<double> interp_history(double q, std::span<const double> times,
                                   const std::vector<std::vector<double>>& states, double t0,
                                   std::span<const double> history) {
  const std::size_t m = times.size();
  // At t0 itself the pre-history wins over the recorded y0, and the two may differ; just after t0
  // the interpolation starts from y0.
  if (m == 0 || q <= t0) return {history.begin(), history.end()};
  if (q <= times[0]) return states[0];
  if (q >= times[m - 1]) return states[m - 1];
  std::size_t lo = 0, hi = m - 1;
  // Keeps times[lo] <= q < times[hi], true at the start thanks to the two returns above. For times
  // 0, 1, 2 and q = 1.25, mid = 1 moves lo to 1 and the search ends, with w = 0.25 below.
  while (lo + 1 < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (q >= times[mid]) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const double span = times[hi] - times[lo];
  // Records that practically coincide would make the quotient meaningless; weight 0 takes the
  // earlier state.
  const double w = std::abs(span) < 1e-30 ? 0.0 : (q - times[lo]) / span;
  std::vector<double> out(states[lo].size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (states[hi][i] - states[lo][i]) * w + states[lo][i];
  return out;
}

kr::Result<ode::fixed::OdeSolution> rk4_linear_dde(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b,
                                            std::span<const double> y0, std::span<const double> y_history,
                                            double t0, double t1, double tau, double dt, std::uint64_t max_steps) {
  if (!std::isfinite(t0) || !std::isfinite(t1)) return kr::core::fail(invalid("t0/t1 must be finite"));
  if (!(t1 >= t0)) return kr::core::fail(invalid("requires t1 >= t0"));
  if (!finite_positive(tau)) return kr::core::fail(invalid("tau must be finite and > 0"));
  if (!finite_positive(dt)) return kr::core::fail(invalid("dt must be finite and > 0"));
  // The last stage looks back to t + h - tau, which is no later than t only if the step does not
  // exceed the delay; otherwise it would need a state not yet computed.
  if (!(dt <= tau)) {
    return kr::core::fail(invalid("dt (" + kr::platform::plain_float(dt) + ") must be <= tau (" +
                                  kr::platform::plain_float(tau) + ") for explicit method-of-steps"));
  }
  if (max_steps == 0) return kr::core::fail(invalid("max_steps must be > 0"));
  if (y0.empty()) return kr::core::fail(invalid("y0 must be non-empty"));
  const std::size_t n = y0.size();
  if (y_history.size() != n) {
    return kr::core::fail(invalid("y0.len()=" + std::to_string(n) + " != y_history.len()=" +
                                  std::to_string(y_history.size())));
  }
  if (!all_finite(y0) || !all_finite(y_history)) {
    return kr::core::fail(invalid("y0/y_history must contain only finite values"));
  }
  const auto ni = static_cast<Eigen::Index>(n);
  if (a.rows() != ni || a.cols() != ni || b.rows() != ni || b.cols() != ni) {
    return kr::core::fail(invalid("A and B must be " + std::to_string(n) + "x" + std::to_string(n) + ", got A=" +
                                  dims(a) + ", B=" + dims(b)));
  }
  if (!a.allFinite() || !b.allFinite()) return kr::core::fail(invalid("A/B must be finite"));
  // This check lets through a need of max_steps + 1 to allow for rounding, so the loop still
  // counts steps and the end is tested again.
  if (auto ok = ode::fixed::check_step_budget("rk4_linear_dde", t0, t1, dt, max_steps, n); !ok) {
    return kr::core::fail(ok.error());
  }

  ode::fixed::OdeSolution sol;
  std::vector<double> y(y0.begin(), y0.end());
  sol.push(t0, y0);
  if (t1 == t0) return sol;

  std::vector<double> pa(n), pb(n), k1(n), k2(n), k3(n), k4(n), u(n);
  // Writes A state + B z into k. It reads sol by reference and so sees each new record; pa and pb
  // are scratch shared by all stages.
  auto slope = [&](double q, std::span<const double> state, std::vector<double>& k) {
    const std::vector<double> z = interp_history(q, sol.t, sol.y, t0, y_history);
    matvec(a, state, pa);
    matvec(b, z, pb);
    for (std::size_t i = 0; i < n; ++i) k[i] = pa[i] + pb[i];
  };
  double t = t0;
  for (std::uint64_t k = 1;; ++k) {
    if (t >= t1) break;
    if (kr::platform::cancel::cancelled()) return kr::core::fail(kr::platform::cancel::cancelled_error());
    // The last step is cut to what remains: from 0 to 2 with dt = 0.75 the steps are 0.75, 0.75
    // and 0.5.
    const double h = t1 - t <= dt ? t1 - t : dt;
    // With t0 = 0, tau = 1 and steps of 0.5, the step from t = 1 looks back to 0 here, the
    // pre-history, and to 0.25 in the middle stages, halfway between the first two records.
    slope(t - tau, y, k1);
    for (std::size_t i = 0; i < n; ++i) u[i] = y[i] + (h * 0.5) * k1[i];
    slope((t + h * 0.5) - tau, u, k2);
    for (std::size_t i = 0; i < n; ++i) u[i] = y[i] + (h * 0.5) * k2[i];
    slope((t + h * 0.5) - tau, u, k3);
    for (std::size_t i = 0; i < n; ++i) u[i] = y[i] + h * k3[i];
    const double t_new = t + h;
    slope(t_new - tau, u, k4);
    // The delayed term is part of all four slopes, so the usual 1, 2, 2, 1 weights apply; y may
    // change only now, since every stage starts from it.
    for (std::size_t i = 0; i < n; ++i) y[i] = y[i] + (h / 6) * (((k1[i] + 2 * k2[i]) + 2 * k3[i]) + k4[i]);
    t = t_new;
    sol.push(t, y);
    // Tested after the record, so exactly max_steps steps may be taken; whether they sufficed is
    // decided below.
    if (k >= max_steps) break;
  }
  if (sol.t.back() < t1) {
    return kr::core::fail(invalid("exceeded max_steps=" + std::to_string(max_steps) +
                                  " before reaching t1=" + kr::platform::plain_float(t1)));
  }
  return sol;
}

}  // namespace kr::ode::dde
