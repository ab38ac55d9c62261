/*
 * Evaluates single-dose concentration curves and their parameter gradients, and finds the roots of
 * the cubic behind the three-compartment rates. Apart from the one-compartment intravenous curve,
 * the concentration functions are thin wrappers: they pack their arguments in the order a kernel
 * expects, build it and evaluate it at one time. The gradient versions go through one shared
 * helper. The cubic solver first brings the coefficients to ordinary size, then solves, polishes
 * and scales back.
 */
#include "models/pk/concentrations.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

#include "models/pk/kernels.hpp"

namespace kr::models::pk {

namespace {

// Slot 0 takes the concentration and the rest its derivatives in the order of th; dose and f get
// none. The kernel sees only a raw pointer, so the static_assert is what ties the array length to
// the parameter count.
template <class Fam, std::size_t R>
std::array<double, R> grad_at(const std::array<double, Fam::N>& th, double dose, double f, double t) {
  static_assert(R == Fam::N + 1);
  std::array<double, R> out{};
  detail::GradKernel<Fam>::make(th, dose, f).at(t, out.data());
  return out;
}

}  // namespace

double polish_cubic_root(double a, double b, double c, double x) {
  // Newton on x^3 + a x^2 + b x + c, each step kept only when it lowers |P|: the closed
  // forms lose the small roots to cancellation when the rates lie orders of magnitude apart.
  auto value = [&](double v) { return ((v + a) * v + b) * v + c; };
  double fx = value(x);
  // For x^3 - 6x^2 + 11x - 6 and x = 0.9, P is -0.231 and the slope 2.63, so the first step moves
  // to about 0.988, near the root 1.
  for (int step = 0; step < 3 && fx != 0.0; ++step) {
    const double slope = (3.0 * x + 2.0 * a) * x + b;
    // The negated comparison stops on a NaN slope as well as on 0; the test on fn below likewise
    // rejects NaN, so x keeps its last good value.
    if (!(std::fabs(slope) > 0.0)) break;
    const double next = x - fx / slope;
    const double fn = value(next);
    if (!(std::fabs(fn) < std::fabs(fx))) break;
    x = next;
    fx = fn;
  }
  return x;
}

namespace {

std::array<double, 3> solve_cubic_at_unit_scale(double a, double b, double c) {
  // Shifting by a / 3 removes the square term and leaves t^3 + p t + q. For a = -6, b = 11, c = -6
  // this gives p = -1, q = 0 and disc = -4: three real roots.
  const double p = b - a * a / 3.0;
  const double q = 2.0 * a * a * a / 27.0 - a * b / 3.0 + c;
  const double disc = 27.0 * q * q + 4.0 * p * p * p;
  if (disc <= 0.0) {
    const double m = std::sqrt(std::fmax(-p / 3.0, 0.0));
    // Returns before the division by m cubed, which would be by almost 0.
    if (m < 1e-15) return {-a / 3.0, -a / 3.0, -a / 3.0};
    // Rounding can push the ratio just past 1 in size, where acos would give NaN.
    const double x = std::fmin(std::fmax(-q / (2.0 * m * m * m), -1.0), 1.0);
    const double theta = std::acos(x);
    std::array<double, 3> r;
    for (int k = 0; k < 3; ++k) {
      r[k] = polish_cubic_root(a, b, c, 2.0 * m * std::cos((theta + 2.0 * std::numbers::pi * k) / 3.0) - a / 3.0);
    }
    // The angles do not yield the roots in order: the example above produces 3, 1, 2.
    std::sort(r.begin(), r.end(), std::greater<>());
    return r;
  }
  const double s = std::sqrt(std::fmax(p * p * p / 27.0 + q * q / 4.0, 0.0));
  // Cardano's formula; cbrt accepts the negative arguments that can occur. For x^3 - 8, s is 4 and
  // the root is cbrt(8) + cbrt(0) = 2.
  const double root = std::cbrt(-q / 2.0 + s) + std::cbrt(-q / 2.0 - s) - a / 3.0;
  return {root, root, root};
}

}  // namespace

std::array<double, 3> solve_cubic(double a, double b, double c) {
  // The roots are rates and a their sum: where that lies far from ordinary size, the cubic is
  // solved for the roots over 2^e (a over 2^e, b over 2^2e, c over 2^3e: exact), so that its
  // discriminant neither overflows (rates of 1e100 per unit) nor meets the triple-root test
  // for rates of ordinary size (1e-100).
  const double unit = detail::rate_unit({a});
  if (unit == 1.0) return solve_cubic_at_unit_scale(a, b, c);
  const int e = std::ilogb(unit);
  // With e = 3, the coefficients -48, 704, -3072 become -6, 11, -6, whose roots 3, 2, 1 scale back
  // to 24, 16, 8. A positive factor keeps the order.
  auto r = solve_cubic_at_unit_scale(std::ldexp(a, -e), std::ldexp(b, -2 * e), std::ldexp(c, -3 * e));
  for (double& x : r) x = std::ldexp(x, e);
  return r;
}

ThreeCompartmentRates ThreeCompartmentRates::from_parameters(double cl, double v1, double q2, double v2, double q3,
                                                             double v3) {
  const auto x = detail::ThreeCptRates<double>::make(cl, v1, q2, v2, q3, v3);
  return {x.k21, x.k31, x.lambda[0], x.lambda[1], x.lambda[2]};
}

double conc_iv_1cpt(double dose, double t, double cl, double v) {
  // Without this, a negative t would make the exponential grow and report more than dose / v.
  if (detail::before_dose(t)) return 0.0;
  return (dose / v) * std::exp(-(cl / v) * t);
}

double conc_oral_1cpt(double dose, double f, double cl, double v, double ka, double t) {
  return detail::OneCptOral<double>::make({cl, v, ka}, dose, f).at(t);
}

std::array<double, 4> conc_oral_and_grad(double dose, double f, double cl, double v, double ka, double t) {
  return grad_at<detail::OneCptOralFamily, 4>({cl, v, ka}, dose, f, t);
}

// The argument order differs between these functions: q comes after both volumes here, but q2
// stands between v1 and v2 in the three-compartment ones, and t moves about too. Being all
// doubles, swapped arguments compile silently.
double conc_iv_2cpt(double dose, double t, double cl, double v1, double v2, double q) {
  return detail::TwoCptIv<double>::make({cl, v1, v2, q}, dose).at(t);
}

std::array<double, 5> conc_iv_2cpt_and_grad(double dose, double t, double cl, double v1, double v2, double q) {
  // The shared helper wants a bioavailability; an intravenous dose arrives whole, hence 1.0.
  return grad_at<detail::TwoCptIvFamily, 5>({cl, v1, v2, q}, dose, 1.0, t);
}

double conc_oral_2cpt(double dose, double f, double t, double cl, double v1, double v2, double q, double ka) {
  return detail::TwoCptOral<double>::make({cl, v1, v2, q, ka}, dose, f).at(t);
}

std::array<double, 6> conc_oral_2cpt_and_grad(double dose, double f, double t, double cl, double v1, double v2,
                                              double q, double ka) {
  return grad_at<detail::TwoCptOralFamily, 6>({cl, v1, v2, q, ka}, dose, f, t);
}

double conc_iv_3cpt_macro(double dose, double t, double cl, double v1, double q2, double v2, double q3, double v3) {
  return detail::ThreeCptIv<double>::make({cl, v1, q2, v2, q3, v3}, dose).at(t);
}

std::array<double, 7> conc_iv_3cpt_and_grad(double dose, double t, double cl, double v1, double q2, double v2,
                                            double q3, double v3) {
  return grad_at<detail::ThreeCptIvFamily, 7>({cl, v1, q2, v2, q3, v3}, dose, 1.0, t);
}

double conc_oral_3cpt_macro(double dose, double t, double cl, double v1, double q2, double v2, double q3, double v3,
                            double ka) {
  // The 1.0 keeps bioavailability from being applied twice, as dose already includes it.
  return detail::ThreeCptOral<double>::make({cl, v1, q2, v2, q3, v3, ka}, dose, 1.0).at(t);
}

// Takes rates worked out beforehand, so one from_parameters call can serve many times t. The rates
// do not carry v1: pass the same value they were made with.
double conc_oral_3cpt(const ThreeCompartmentRates& rates, double dose, double f, double v1, double ka, double t) {
  return detail::ThreeCptOral<double>::from_rates(rates.k21, rates.k31, {rates.lambda1, rates.lambda2, rates.lambda3},
                                                  ka, dose * (f * ka) / v1)
      .at(t);
}

std::array<double, 8> conc_oral_3cpt_and_grad(double dose, double f, double t, double cl, double v1, double q2,
                                              double v2, double q3, double v3, double ka) {
  return grad_at<detail::ThreeCptOralFamily, 8>({cl, v1, q2, v2, q3, v3, ka}, dose, f, t);
}

}  // namespace kr::models::pk
