#include "models/pk/dosing.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <functional>
#include <initializer_list>
#include <numbers>
#include <string>
#include <utility>

#include "models/pk/checks.hpp"
#include "models/pk/concentrations.hpp"
#include "models/pk/kernels.hpp"

namespace kr::models::pk {

namespace {

// 1 - exp(-x), without cancellation for small x.
double rise(double x) { return -std::expm1(-x); }

// The concentrations depend on the rates only through rate x time (a volume or a clearance
// outside the exponentials cancels a rate's unit), so a regimen whose rates lie far from
// ordinary size (times in units of 1e-100 or 1e100) is predicted with the rates over 2^e and the
// times times 2^e, e the exponent of the largest rate: exact, and the equal-rate tests and
// guards below, written for rates of ordinary size, then look at the rates' own scale (every
// pair of rates 1e-100 per unit met within 1e-12). 0 while the largest rate is within 2^8 of 1.
int far_rate_exponent(std::initializer_list<double> rates) {
  const double unit = detail::rate_unit(rates);
  return unit == 1.0 ? 0 : std::ilogb(unit);
}

// The guard of the three-compartment partial fractions: |x| at least 1e-12, sign kept.
double guard(double x) {
  if (std::abs(x) >= 1e-12) return x;
  return x >= 0.0 ? 1e-12 : -1e-12;
}

// Two-compartment quantities for infusions: rates and the bolus coefficients A, B.
struct TwoCptInfusion {
  double alpha, beta, a, b, kbar;
  bool equal;

  TwoCptInfusion(double cl, double v1, double v2, double q) {
    const auto x = detail::TwoCptRates<double>::make(cl, v1, v2, q);
    alpha = x.alpha;
    beta = x.beta;
    equal = std::abs(alpha - beta) < 1e-12;
    kbar = (alpha + beta) / 2.0;
    a = (alpha - x.k21) / (alpha - beta);
    b = (x.k21 - beta) / (alpha - beta);
  }
  // Concentration times v1 / R, dt after the start of an infusion of duration d.
  double unit(double dt, double d) const {
    if (equal) {
      if (dt <= d) return rise(kbar * dt) / kbar;
      return rise(kbar * d) / kbar * std::exp(-kbar * (dt - d));
    }
    if (dt <= d) return a / alpha * rise(alpha * dt) + b / beta * rise(beta * dt);
    return a / alpha * rise(alpha * d) * std::exp(-alpha * (dt - d)) +
           b / beta * rise(beta * d) * std::exp(-beta * (dt - d));
  }
};

// Three-compartment rates and coefficients of the regimen routines.
struct ThreeCptRegimen {
  double k21, k31;
  std::array<double, 3> l;
  std::array<double, 3> c;  // bolus coefficients

  ThreeCptRegimen(double cl, double v1, double v2, double q2, double v3, double q3) {
    const double k10 = cl / v1, k12 = q2 / v1, k13 = q3 / v1;
    k21 = q2 / v2;
    k31 = q3 / v3;
    const double a2 = -(k10 + k12 + k21 + k13 + k31);
    const double a1 = k10 * k21 + k10 * k31 + k21 * k31 + k12 * k31 + k13 * k21;
    const double a0 = -k10 * k21 * k31;
    l = solve_cubic_eigenvalues(a2, a1, a0);
    for (int i = 0; i < 3; ++i) {
      const int j = (i + 1) % 3, k = (i + 2) % 3;
      c[i] = (k21 - l[i]) * (k31 - l[i]) / guard((l[j] - l[i]) * (l[k] - l[i]));
    }
  }
  double bolus_unit(double dt) const {
    return c[0] * std::exp(-l[0] * dt) + c[1] * std::exp(-l[1] * dt) + c[2] * std::exp(-l[2] * dt);
  }
  double infusion_unit(double dt, double d) const {
    double s = 0.0;
    for (int i = 0; i < 3; ++i) {
      if (dt <= d) {
        s += c[i] / l[i] * rise(l[i] * dt);
      } else {
        s += c[i] / l[i] * rise(l[i] * d) * std::exp(-l[i] * (dt - d));
      }
    }
    return s;
  }
};

// The oral response of the three-compartment regimen, per unit of F ka amount / v1.
struct ThreeCptOralRegimen {
  std::array<double, 3> o;
  double og, g_rate;
  const ThreeCptRegimen* r;

  ThreeCptOralRegimen(const ThreeCptRegimen& rates, double ka) : r(&rates) {
    const auto& l = rates.l;
    double g = ka;
    for (int i = 0; i < 3; ++i)
      if (std::abs(g - l[i]) < 1e-8) g = l[i] * 1.00000001;
    g_rate = g;
    for (int i = 0; i < 3; ++i) {
      const int j = (i + 1) % 3, k = (i + 2) % 3;
      o[i] = (rates.k21 - l[i]) * (rates.k31 - l[i]) / (guard(g - l[i]) * guard(l[j] - l[i]) * guard(l[k] - l[i]));
    }
    og = (rates.k21 - g) * (rates.k31 - g) / (guard(l[0] - g) * guard(l[1] - g) * guard(l[2] - g));
  }
  double unit(double dt) const {
    const auto& l = r->l;
    return o[0] * std::exp(-l[0] * dt) + o[1] * std::exp(-l[1] * dt) + o[2] * std::exp(-l[2] * dt) +
           og * std::exp(-g_rate * dt);
  }
};

}  // namespace

std::array<double, 3> solve_cubic_eigenvalues(double a2, double a1, double a0) {
  const double q = (a2 * a2 - 3.0 * a1) / 9.0;
  const double r = (2.0 * a2 * a2 * a2 - 9.0 * a2 * a1 + 27.0 * a0) / 54.0;
  const double d = r * r - q * q * q;
  if (d < 0.0) {
    const double theta = std::acos(std::fmin(std::fmax(r / std::sqrt(q * q * q), -1.0), 1.0));
    const double m = -2.0 * std::sqrt(q);
    std::array<double, 3> x = {m * std::cos(theta / 3.0) - a2 / 3.0,
                               m * std::cos((theta + 2.0 * std::numbers::pi) / 3.0) - a2 / 3.0,
                               m * std::cos((theta - 2.0 * std::numbers::pi) / 3.0) - a2 / 3.0};
    for (double& v : x) v = polish_cubic_root(a2, a1, a0, v);
    std::sort(x.begin(), x.end(), std::greater<>());
    return x;
  }
  const double a = (r >= 0.0 ? -1.0 : 1.0) * std::cbrt(std::abs(r) + std::sqrt(d));
  const double b = std::abs(a) > 1e-30 ? q / a : 0.0;
  const double x = a + b - a2 / 3.0;
  return {x, 0.99 * x, 0.98 * x};
}

Result<DosingRegimen> DosingRegimen::from_events(std::vector<DosingEvent> events) {
  if (events.empty()) return fail(Error::validation("dosing regimen must have \u22651 event"));
  for (std::size_t i = 0; i < events.size(); ++i) {
    const DosingEvent& e = events[i];
    const std::string at = "event " + std::to_string(i) + ": ";
    if (!std::isfinite(e.time) || !(e.time >= 0.0)) return fail(Error::validation(at + "time must be finite and >= 0"));
    if (!positive_finite(e.amount)) return fail(Error::validation(at + "amount must be finite and > 0"));
    if (e.route.kind == DoseRouteKind::Oral && !(positive_finite(e.route.value) && e.route.value <= 1.0))
      return fail(Error::validation(at + "bioavailability must be in (0, 1]"));
    if (e.route.kind == DoseRouteKind::Infusion && !positive_finite(e.route.value))
      return fail(Error::validation(at + "infusion duration must be finite and > 0"));
  }
  std::stable_sort(events.begin(), events.end(), [](const DosingEvent& a, const DosingEvent& b) {
    return std::strong_order(a.time, b.time) < 0;
  });
  DosingRegimen r;
  r.events_ = std::move(events);
  return r;
}

double DosingRegimen::conc_1cpt(double cl, double v, double ka, double t) const {
  const int unit_exp = far_rate_exponent({cl / v, ka});
  cl = std::ldexp(cl, -unit_exp);
  ka = std::ldexp(ka, -unit_exp);
  const double unit = std::ldexp(1.0, unit_exp);
  const double k = cl / v;
  const bool equal = std::abs(ka - k) < 1e-12;
  double c = 0.0;
  for (const DosingEvent& e : events_) {
    const double dt = (t - e.time) * unit;
    if (!(dt >= 0.0)) continue;
    switch (e.route.kind) {
      case DoseRouteKind::IvBolus: c += e.amount / v * std::exp(-k * dt); break;
      case DoseRouteKind::Oral: {
        const double m = e.route.value * e.amount;
        if (equal) {
          c += m * ka / v * dt * std::exp(-k * dt);
        } else {
          // The difference of the two exponentials by expm1 where they are close: just above
          // the equal-rate test the plain difference kept 5 digits (ka 3e-12 from k gave
          // 3e-5 between a regimen and the same regimen in time units of 1e10, which takes
          // the rates in their own unit and so meets the test at another place).
          c += m / v * ka / (ka - k) * detail::gap_from(std::exp(-k * dt), std::exp(-ka * dt), (ka - k) * dt);
        }
        break;
      }
      case DoseRouteKind::Infusion: {
        const double d = e.route.value * unit;
        const double rate = e.amount / d;
        if (dt <= d) {
          c += rate / cl * rise(k * dt);
        } else {
          c += rate / cl * rise(k * d) * std::exp(-k * (dt - d));
        }
        break;
      }
    }
  }
  return c;
}

std::vector<double> DosingRegimen::predict_1cpt(std::span<const double> times, double cl, double v,
                                                double ka) const {
  std::vector<double> out;
  out.reserve(times.size());
  for (double t : times) out.push_back(conc_1cpt(cl, v, ka, t));
  return out;
}

namespace {

template <bool Oral>
double two_cpt(const std::vector<DosingEvent>& events, double cl, double v1, double v2, double q, double ka,
               double t) {
  const int unit_exp = far_rate_exponent({cl / v1, q / v1, q / v2, Oral ? ka : 0.0});
  cl = std::ldexp(cl, -unit_exp);
  q = std::ldexp(q, -unit_exp);
  ka = std::ldexp(ka, -unit_exp);
  const double unit = std::ldexp(1.0, unit_exp);
  const auto bolus = detail::TwoCptIv<double>::make({cl, v1, v2, q}, 1.0);
  const TwoCptInfusion infusion(cl, v1, v2, q);
  detail::TwoCptOral<double> oral{};
  if constexpr (Oral) oral = detail::TwoCptOral<double>::make({cl, v1, v2, q, ka}, 1.0, 1.0);
  double c = 0.0;
  for (const DosingEvent& e : events) {
    const double dt = (t - e.time) * unit;
    if (!(dt >= 0.0)) continue;
    switch (e.route.kind) {
      case DoseRouteKind::IvBolus: c += e.amount * bolus.at(dt); break;
      case DoseRouteKind::Oral:
        if constexpr (Oral) c += e.route.value * e.amount * oral.at(dt);
        break;
      case DoseRouteKind::Infusion: {
        const double d = e.route.value * unit;
        c += e.amount / d / v1 * infusion.unit(dt, d);
        break;
      }
    }
  }
  return c;
}

template <bool Oral>
double three_cpt(const std::vector<DosingEvent>& events, double cl, double v1, double v2, double q2, double v3,
                 double q3, double ka, double t) {
  const int unit_exp = far_rate_exponent({cl / v1, q2 / v1, q3 / v1, q2 / v2, q3 / v3, Oral ? ka : 0.0});
  cl = std::ldexp(cl, -unit_exp);
  q2 = std::ldexp(q2, -unit_exp);
  q3 = std::ldexp(q3, -unit_exp);
  ka = std::ldexp(ka, -unit_exp);
  const double unit = std::ldexp(1.0, unit_exp);
  const ThreeCptRegimen rates(cl, v1, v2, q2, v3, q3);
  const ThreeCptOralRegimen oral(rates, ka);
  double c = 0.0;
  for (const DosingEvent& e : events) {
    const double dt = (t - e.time) * unit;
    if (!(dt >= 0.0)) continue;
    switch (e.route.kind) {
      case DoseRouteKind::IvBolus: c += e.amount / v1 * rates.bolus_unit(dt); break;
      case DoseRouteKind::Oral:
        if constexpr (Oral) c += e.route.value * ka * e.amount / v1 * oral.unit(dt);
        break;
      case DoseRouteKind::Infusion: {
        const double d = e.route.value * unit;
        c += e.amount / d / v1 * rates.infusion_unit(dt, d);
        break;
      }
    }
  }
  return c;
}

}  // namespace

double DosingRegimen::conc_2cpt_iv(double cl, double v1, double v2, double q, double t) const {
  return two_cpt<false>(events_, cl, v1, v2, q, 0.0, t);
}

double DosingRegimen::conc_2cpt_oral(double cl, double v1, double v2, double q, double ka, double t) const {
  return two_cpt<true>(events_, cl, v1, v2, q, ka, t);
}

double DosingRegimen::conc_3cpt_iv(double cl, double v1, double v2, double q2, double v3, double q3,
                                   double t) const {
  return three_cpt<false>(events_, cl, v1, v2, q2, v3, q3, 0.0, t);
}

double DosingRegimen::conc_3cpt_oral(double cl, double v1, double v2, double q2, double v3, double q3, double ka,
                                     double t) const {
  return three_cpt<true>(events_, cl, v1, v2, q2, v3, q3, ka, t);
}

}  // namespace kr::models::pk
