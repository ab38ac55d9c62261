/*
 * Advances a linear system with RK4 using Eigen vectors allocated once before the loop. After the
 * input checks, each step asks for a cancel, forms four slopes by matrix products, updates the
 * state and records a copy. The loop ends at t1 or at the step budget, and only the last recorded
 * time tells success from failure.
 */
#include "ode/fixed/rk4_linear.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "ode/fixed/step_budget.hpp"
#include "platform/number_text.hpp"
#include "platform/cancel.hpp"

namespace kr::ode::fixed {

namespace {

kr::Error invalid(const std::string& message) { return kr::Error::validation("rk4_linear: " + message); }

bool all_finite(std::span<const double> v) {
  for (const double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

}  // namespace

kr::Result<OdeSolution> rk4_linear(const Eigen::MatrixXd& a, std::span<const double> y0, double t0, double t1,
                                   double dt, std::uint64_t max_steps) {
  if (!std::isfinite(t0) || !std::isfinite(t1)) return kr::core::fail(invalid("t0/t1 must be finite"));
  if (!(t1 >= t0)) return kr::core::fail(invalid("requires t1 >= t0"));
  if (!(std::isfinite(dt) && dt > 0.0)) return kr::core::fail(invalid("dt must be finite and > 0"));
  if (max_steps == 0) return kr::core::fail(invalid("max_steps must be > 0"));
  if (y0.empty()) return kr::core::fail(invalid("y0 must be non-empty"));
  if (!all_finite(y0)) return kr::core::fail(invalid("y0 must be finite"));
  const auto n = static_cast<Eigen::Index>(y0.size());
  // Checked before the products below, which need matching sizes.
  if (a.rows() != n || a.cols() != n) {
    return kr::core::fail(invalid("A must be square (n x n) with n=len(y0)=" + std::to_string(n) + ", got " +
                                  std::to_string(a.rows()) + "x" + std::to_string(a.cols())));
  }
  if (!a.allFinite()) return kr::core::fail(invalid("A must be finite"));
  if (auto ok = check_step_budget("rk4_linear", t0, t1, dt, max_steps, y0.size()); !ok) {
    return kr::core::fail(ok.error());
  }

  OdeSolution sol;
  Eigen::VectorXd y = Eigen::Map<const Eigen::VectorXd>(y0.data(), n);
  sol.push(t0, y0);
  if (t1 == t0) return sol;

  Eigen::VectorXd k1(n), k2(n), k3(n), k4(n), u(n);
  double t = t0;
  for (std::uint64_t k = 1;; ++k) {
    if (t >= t1) break;
    if (kr::platform::cancel::cancelled()) return kr::core::fail(kr::platform::cancel::cancelled_error());
    // From 0 to 1 with dt = 0.375 the steps are 0.375, 0.375 and 0.25.
    const double h = t1 - t <= dt ? t1 - t : dt;
    // noalias writes the product straight into k1 without a temporary, which is valid because k1
    // is not an operand.
    k1.noalias() = a * y;
    u = y + (h * 0.5) * k1;
    k2.noalias() = a * u;
    u = y + (h * 0.5) * k2;
    k3.noalias() = a * u;
    u = y + h * k3;
    k4.noalias() = a * u;
    // For the 1 x 1 case A = 1, y = 1, h = 1 the slopes are 1, 1.5, 1.75 and 2.75, giving y = 1 +
    // 10.25 / 6, about 2.7083.
    y = y + (h / 6) * (((k1 + 2 * k2) + 2 * k3) + k4);
    t = t + h;
    sol.push(t, std::span<const double>(y.data(), y0.size()));
    // A time that rounding carries past t1 is caught by the test at the top of the loop instead;
    // one left just short of it gets another small step if the budget allows.
    if (t == t1 || k == max_steps) break;
  }
  if (sol.t.back() < t1) {
    return kr::core::fail(invalid("exceeded max_steps=" + std::to_string(max_steps) +
                                  " before reaching t1=" + kr::platform::plain_float(t1)));
  }
  return sol;
}

}  // namespace kr::ode::fixed
