#pragma once
// Single-dose concentrations of the linear compartmental models (dose at time 0 into the
// central compartment, or into a depot absorbed with first-order rate ka), the cubic
// root finder of the three-compartment rates, and the concentration-and-gradient
// routines of the analytic likelihood gradients. Pure functions: no allocation, no
// state, no argument checks (non-positive or non-finite parameters propagate as NaN or
// infinity).
//
// Coincident rates: each formula has a fixed rule where two rates of its partial
// fractions meet (an equal-rate limit, or a nudge of one rate by a fixed factor), tested
// against 1e-12 (1e-10 for the one-compartment oral form). The gradient routines fall
// back to central differences (step 1e-7; 1e-6 for the one-compartment oral form) within
// 1e-10 (1e-8) of a coincidence; elsewhere they are the exact derivative of the formula.
//
// Times are times since the dose: before it (t < 0) every concentration and derivative is 0.
//
// Parameter orders: two compartments (cl, v1, v2, q[, ka]); three compartments
// (cl, v1, q2, v2, q3, v3[, ka]).

#include <array>

namespace kr::models::pk {

// Real roots of x^3 + a x^2 + b x + c, largest first. Three real roots by the
// trigonometric form (a triple root, when sqrt(-p/3) < 1e-15, as -a/3 three times);
// with one real root (or a NaN discriminant) that root three times. Each of three real roots
// is polished by polish_cubic_root.
std::array<double, 3> solve_cubic(double a, double b, double c);
// x moved by Newton steps on x^3 + a x^2 + b x + c while each lowers |P| (at most three).
double polish_cubic_root(double a, double b, double c, double x);

// k21, k31 and the disposition rates lambda1 >= lambda2 >= lambda3 of one parameter vector.
struct ThreeCompartmentRates {
  double k21 = 0.0;
  double k31 = 0.0;
  double lambda1 = 0.0;
  double lambda2 = 0.0;
  double lambda3 = 0.0;

  static ThreeCompartmentRates from_parameters(double cl, double v1, double q2, double v2, double q3, double v3);
};

double conc_iv_1cpt(double dose, double t, double cl, double v);
double conc_oral_1cpt(double dose, double f, double cl, double v, double ka, double t);
// C, dC/dcl, dC/dv, dC/dka.
std::array<double, 4> conc_oral_and_grad(double dose, double f, double cl, double v, double ka, double t);

double conc_iv_2cpt(double dose, double t, double cl, double v1, double v2, double q);
std::array<double, 5> conc_iv_2cpt_and_grad(double dose, double t, double cl, double v1, double v2, double q);
double conc_oral_2cpt(double dose, double f, double t, double cl, double v1, double v2, double q, double ka);
std::array<double, 6> conc_oral_2cpt_and_grad(double dose, double f, double t, double cl, double v1, double v2,
                                              double q, double ka);

double conc_iv_3cpt_macro(double dose, double t, double cl, double v1, double q2, double v2, double q3, double v3);
std::array<double, 7> conc_iv_3cpt_and_grad(double dose, double t, double cl, double v1, double q2, double v2,
                                            double q3, double v3);
// `dose` is the absorbed amount (F x dose): no bioavailability argument.
double conc_oral_3cpt_macro(double dose, double t, double cl, double v1, double q2, double v2, double q3, double v3,
                            double ka);
double conc_oral_3cpt(const ThreeCompartmentRates& rates, double dose, double f, double v1, double ka, double t);
std::array<double, 8> conc_oral_3cpt_and_grad(double dose, double f, double t, double cl, double v1, double q2,
                                              double v2, double q3, double v3, double ka);

}  // namespace kr::models::pk
