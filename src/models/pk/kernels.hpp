#pragma once
// The concentration formulas as kernels: everything that depends only on the parameters
// is computed once when a kernel is made, and `at(t)` costs a few exponentials. Each
// formula is written once over a scalar type S: double for values, Dual<N> (forward-mode
// derivatives in the N model parameters) for the exact derivative of the same formula.
// Branch decisions (equal-rate limits, nudges) look at values only.
//
// Private to the PK model sources; callers use concentrations.hpp.

#include <array>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <type_traits>

#include "models/pk/concentrations.hpp"

namespace kr::models::pk::detail {

template <int N>
struct Dual {
  double v = 0.0;
  std::array<double, N> d{};

  Dual() = default;
  Dual(double value) : v(value) {}  // NOLINT: constants mix freely with duals
};

inline double val(double x) { return x; }
template <int N>
double val(const Dual<N>& x) {
  return x.v;
}

template <int N>
Dual<N> operator+(const Dual<N>& a, const Dual<N>& b) {
  Dual<N> r(a.v + b.v);
  for (int i = 0; i < N; ++i) r.d[i] = a.d[i] + b.d[i];
  return r;
}
template <int N>
Dual<N> operator-(const Dual<N>& a, const Dual<N>& b) {
  Dual<N> r(a.v - b.v);
  for (int i = 0; i < N; ++i) r.d[i] = a.d[i] - b.d[i];
  return r;
}
template <int N>
Dual<N> operator-(const Dual<N>& a) {
  Dual<N> r(-a.v);
  for (int i = 0; i < N; ++i) r.d[i] = -a.d[i];
  return r;
}
template <int N>
Dual<N> operator*(const Dual<N>& a, const Dual<N>& b) {
  Dual<N> r(a.v * b.v);
  for (int i = 0; i < N; ++i) r.d[i] = a.d[i] * b.v + a.v * b.d[i];
  return r;
}
template <int N>
Dual<N> operator/(const Dual<N>& a, const Dual<N>& b) {
  Dual<N> r(a.v / b.v);
  for (int i = 0; i < N; ++i) r.d[i] = (a.d[i] - r.v * b.d[i]) / b.v;
  return r;
}
template <int N>
Dual<N> operator+(const Dual<N>& a, double b) {
  Dual<N> r = a;
  r.v += b;
  return r;
}
template <int N>
Dual<N> operator+(double a, const Dual<N>& b) {
  return b + a;
}
template <int N>
Dual<N> operator-(const Dual<N>& a, double b) {
  Dual<N> r = a;
  r.v -= b;
  return r;
}
template <int N>
Dual<N> operator-(double a, const Dual<N>& b) {
  Dual<N> r = -b;
  r.v += a;
  return r;
}
template <int N>
Dual<N> operator*(const Dual<N>& a, double b) {
  Dual<N> r(a.v * b);
  for (int i = 0; i < N; ++i) r.d[i] = a.d[i] * b;
  return r;
}
template <int N>
Dual<N> operator*(double a, const Dual<N>& b) {
  return b * a;
}
template <int N>
Dual<N> operator/(const Dual<N>& a, double b) {
  Dual<N> r(a.v / b);
  for (int i = 0; i < N; ++i) r.d[i] = a.d[i] / b;
  return r;
}
template <int N>
Dual<N> operator/(double a, const Dual<N>& b) {
  return Dual<N>(a) / b;
}

inline double dexpm1(double x) { return std::expm1(x); }
template <int N>
Dual<N> dexpm1(const Dual<N>& x) {
  Dual<N> r(std::expm1(x.v));
  const double slope = std::exp(x.v);
  for (int i = 0; i < N; ++i) r.d[i] = x.d[i] * slope;
  return r;
}
// sqrt(max(x, 0)); a NaN x gives 0.
inline double dsqrt_pos(double x) { return x > 0.0 ? std::sqrt(x) : 0.0; }
template <int N>
Dual<N> dsqrt_pos(const Dual<N>& x) {
  if (!(x.v > 0.0)) return Dual<N>(0.0);
  Dual<N> r(std::sqrt(x.v));
  for (int i = 0; i < N; ++i) r.d[i] = x.d[i] / (2.0 * r.v);
  return r;
}

// The unit of the equal-rate tests below: 1 while the largest of `rates` lies within 2^8 of 1
// (their tolerances are set for rates of ordinary size), else the largest rate's power of two.
// Times in units of 1e100 make every rate 1e-100 per unit; with tolerances taken absolutely,
// every pair of rates then met, and the formulas took their equal-rate limits or nudges.
inline double rate_unit(std::initializer_list<double> rates) {
  constexpr int kFarExponent = 8;
  double top = 0.0;
  for (double r : rates)
    if (std::isfinite(r)) top = std::fmax(top, std::fabs(r));
  if (!(top > 0.0)) return 1.0;
  const int e = std::ilogb(top);
  return std::abs(e) > kFarExponent ? std::ldexp(1.0, e) : 1.0;
}

// The time rule of every kernel: t is the time since the dose, and a time before it (t < 0)
// holds nothing of that dose, whatever the formula would give there (run backwards, the
// one-compartment forms give a negative or a growing concentration). Value and derivatives
// are 0 there. The regimens add each dose's kernel at the time since that dose, so a dose
// after the sample adds nothing, and a sample before a subject's first dose predicts 0.
inline bool before_dose(double t) { return t < 0.0; }

// exp(-rate t) of a rate and a fixed time.
template <class S>
S decay(const S& rate, double t) {
  if constexpr (std::is_same_v<S, double>) {
    return std::exp(-rate * t);
  } else {
    S r(std::exp(-rate.v * t));
    const double slope = -t * r.v;
    for (std::size_t i = 0; i < r.d.size(); ++i) r.d[i] = rate.d[i] * slope;
    return r;
  }
}

// exp(-rate t) - exp(-ka t) = -exp(-rate t) expm1(-(ka - rate) t), accurate when the two
// exponentials are close (small t).
template <class S>
S decay_gap(const S& rate, const S& ka, double t) {
  return -(decay(rate, t) * dexpm1(-(ka - rate) * t));
}

// The same difference from exp(-rate t) and exp(-ka t) already at hand, x = (ka - rate) t.
// Away from cancellation (|x| >= 0.5: 1 - e^-x is at least 0.39 in magnitude) the plain
// difference is as accurate and saves the expm1.
inline double gap_from(double e_rate, double e_ka, double x) {
  return std::abs(x) >= 0.5 ? e_rate - e_ka : -e_rate * std::expm1(-x);
}

// ---- one compartment, oral -------------------------------------------------------------

// C = (D F / v) ka exp(-k t) g with g = t when |ka - k| < tol, else -expm1(-(ka - k) t) / (ka - k).
template <class S>
struct OneCptOral {
  static constexpr int kParams = 3;
  S a_ka, k, d, ka;
  bool limit = false;

  static OneCptOral make(const std::array<S, 3>& th, double dose, double f) {
    OneCptOral r;
    r.k = th[0] / th[1];
    r.d = th[2] - r.k;
    r.ka = th[2];
    r.a_ka = (dose * f) / th[1] * th[2];
    r.limit = std::abs(val(r.d)) < 1e-10 * rate_unit({val(r.k), val(r.ka)});
    return r;
  }
  S at(double t) const {
    if (before_dose(t)) return S(0.0);
    if (limit) return a_ka * decay(k, t) * t;
    // Elimination far faster than absorption (CL 1e35 against Ka 1): exp(-k t) underflows to
    // 0 while expm1(-d t) overflows, and their product, NaN, is exp(-ka t) expm1(d t) / d.
    if (val(d) * t < -700.0) return a_ka * decay(ka, t) * (dexpm1(d * t) / d);
    return a_ka * decay(k, t) * (-dexpm1(-d * t) / d);
  }
};

// ---- two compartments -------------------------------------------------------------------

template <class S>
struct TwoCptRates {
  S k21, alpha, beta, r;

  // From (cl, v1, v2, q).
  static TwoCptRates make(const S& cl, const S& v1, const S& v2, const S& q) {
    TwoCptRates x;
    const S k10 = cl / v1;
    const S k12 = q / v1;
    x.k21 = q / v2;
    const S s = k10 + k12 + x.k21;
    x.r = dsqrt_pos(s * s - 4.0 * (k10 * x.k21));
    x.alpha = (s + x.r) / 2.0;
    x.beta = (s - x.r) / 2.0;
    return x;
  }
};

// IV bolus; the single exponential at the mean rate when |alpha - beta| < equal_tol.
template <class S>
struct TwoCptIv {
  static constexpr int kParams = 4;
  S lead, ca, cb, alpha, beta, kbar;
  bool equal = false;

  static TwoCptIv make(const std::array<S, 4>& th, double dose, double equal_tol = 1e-12) {
    TwoCptIv r;
    const auto x = TwoCptRates<S>::make(th[0], th[1], th[2], th[3]);
    r.lead = dose / th[1];
    r.alpha = x.alpha;
    r.beta = x.beta;
    r.equal = std::abs(val(x.alpha) - val(x.beta)) < equal_tol * rate_unit({val(x.alpha)});
    if (r.equal) {
      r.kbar = (x.alpha + x.beta) / 2.0;
    } else {
      r.ca = (x.alpha - x.k21) / (x.alpha - x.beta);
      r.cb = (x.k21 - x.beta) / (x.alpha - x.beta);
    }
    return r;
  }
  S at(double t) const {
    if (before_dose(t)) return S(0.0);
    if (equal) return lead * decay(kbar, t);
    return lead * (ca * decay(alpha, t) + cb * decay(beta, t));
  }
};

// The three partial-fraction denominators of the two-compartment oral form.
template <class S>
std::array<S, 3> two_cpt_oral_denominators(const S& ka, const S& alpha, const S& beta) {
  return {(ka - beta) * (alpha - beta), (ka - alpha) * (beta - alpha), (beta - ka) * (alpha - ka)};
}

template <class S>
bool any_below(const std::array<S, 3>& p, double tol) {
  return std::abs(val(p[0])) < tol || std::abs(val(p[1])) < tol || std::abs(val(p[2])) < tol;
}

// First-order absorption; ka replaced by 1.00000001 ka in the exponent and the
// denominators when a denominator is below 1e-12, the leading factor keeping ka.
template <class S>
struct TwoCptOral {
  static constexpr int kParams = 5;
  S lead, cb, ca, ck, alpha, beta, ka_used;

  static TwoCptOral make(const std::array<S, 5>& th, double dose, double f) {
    TwoCptOral r;
    const auto x = TwoCptRates<S>::make(th[0], th[1], th[2], th[3]);
    const S& ka = th[4];
    r.lead = (f * dose) * ka / th[1];
    r.alpha = x.alpha;
    r.beta = x.beta;
    r.ka_used = ka;
    auto p = two_cpt_oral_denominators(ka, x.alpha, x.beta);
    const double u = rate_unit({val(x.alpha), val(ka)});
    if (any_below(p, 1e-12 * u * u)) {
      r.ka_used = ka * 1.00000001;
      p = two_cpt_oral_denominators(r.ka_used, x.alpha, x.beta);
    }
    r.cb = (x.k21 - x.beta) / p[0];
    r.ca = (x.k21 - x.alpha) / p[1];
    r.ck = (x.k21 - r.ka_used) / p[2];
    return r;
  }
  // The three coefficients sum to 0 (C(0) = 0), so the form is evaluated as
  // cb (e^-beta t - e^-ka' t) + ca (e^-alpha t - e^-ka' t), each difference by expm1:
  // the same function without the cancellation of three O(1) terms at small t.
  S at(double t) const {
    if (before_dose(t)) return S(0.0);
    if constexpr (std::is_same_v<S, double>) {
      const double ek = std::exp(-ka_used * t);
      return lead * (cb * gap_from(std::exp(-beta * t), ek, (ka_used - beta) * t) +
                     ca * gap_from(std::exp(-alpha * t), ek, (ka_used - alpha) * t));
    } else {
      return lead * (cb * decay_gap(beta, ka_used, t) + ca * decay_gap(alpha, ka_used, t));
    }
  }
};

// ---- three compartments -----------------------------------------------------------------

// The rates of the characteristic polynomial: values from solve_cubic; for duals the
// derivatives by implicit differentiation of P(lambda) = 0 (0 where |P'| < 1e-30).
inline std::array<double, 3> cubic_roots(double a, double b, double c) { return solve_cubic(a, b, c); }
template <int N>
std::array<Dual<N>, 3> cubic_roots(const Dual<N>& a, const Dual<N>& b, const Dual<N>& c) {
  const auto v = solve_cubic(a.v, b.v, c.v);
  const double u = rate_unit({v[0], v[1], v[2]});
  std::array<Dual<N>, 3> out;
  for (int r = 0; r < 3; ++r) {
    const double l = v[r];
    out[r] = Dual<N>(l);
    const double dp = 3.0 * l * l + 2.0 * a.v * l + b.v;
    if (std::abs(dp) < 1e-30 * u * u) continue;
    for (int i = 0; i < N; ++i) out[r].d[i] = -(a.d[i] * l * l + b.d[i] * l + c.d[i]) / dp;
  }
  return out;
}

template <class S>
struct ThreeCptRates {
  S k21, k31;
  std::array<S, 3> lambda;

  // From (cl, v1, q2, v2, q3, v3).
  static ThreeCptRates make(const S& cl, const S& v1, const S& q2, const S& v2, const S& q3, const S& v3) {
    ThreeCptRates x;
    const S k10 = cl / v1;
    const S k12 = q2 / v1;
    x.k21 = q2 / v2;
    const S k13 = q3 / v1;
    x.k31 = q3 / v3;
    const S a = -(k10 + k12 + x.k21 + k13 + x.k31);
    const S b = k10 * x.k21 + k10 * x.k31 + x.k21 * x.k31 + k13 * x.k21 + k12 * x.k31;
    const S c = -(k10 * x.k21 * x.k31);
    x.lambda = cubic_roots(a, b, c);
    return x;
  }
};

// (Q1, Q2, Q3): the products of the differences of each rate to the other two.
template <class S>
std::array<S, 3> three_cpt_denominators(const std::array<S, 3>& l) {
  return {(l[1] - l[0]) * (l[2] - l[0]), (l[0] - l[1]) * (l[2] - l[1]), (l[0] - l[2]) * (l[1] - l[2])};
}

template <class S>
struct ThreeCptIv {
  static constexpr int kParams = 6;
  S lead;
  std::array<S, 3> coef, lambda;

  static ThreeCptIv make(const std::array<S, 6>& th, double dose) {
    ThreeCptIv r;
    const auto x = ThreeCptRates<S>::make(th[0], th[1], th[2], th[3], th[4], th[5]);
    r.lead = dose / th[1];
    r.lambda = x.lambda;
    auto q = three_cpt_denominators(r.lambda);
    const double u = rate_unit({val(r.lambda[0]), val(r.lambda[1]), val(r.lambda[2])});
    if (any_below(q, 1e-12 * u * u)) {
      r.lambda[0] = r.lambda[0] * 1.00000001;
      r.lambda[1] = r.lambda[1] * 0.99999999;
      q = three_cpt_denominators(r.lambda);
    }
    for (int i = 0; i < 3; ++i) r.coef[i] = (x.k21 - r.lambda[i]) * (x.k31 - r.lambda[i]) / q[i];
    return r;
  }
  S at(double t) const {
    if (before_dose(t)) return S(0.0);
    return lead * (coef[0] * decay(lambda[0], t) + coef[1] * decay(lambda[1], t) + coef[2] * decay(lambda[2], t));
  }
};

template <class S>
bool three_cpt_oral_coincident(const std::array<S, 3>& l, const S& ka, double tol) {
  const double u = rate_unit({val(l[0]), val(l[1]), val(l[2]), val(ka)});
  const double gap = tol * u;
  return any_below(three_cpt_denominators(l), gap * u) || std::abs(val(ka) - val(l[0])) < gap ||
         std::abs(val(ka) - val(l[1])) < gap || std::abs(val(ka) - val(l[2])) < gap;
}

// K sum_i (k21 - l_i)(k31 - l_i) / (Q_i (ka' - l_i)) (exp(-l_i t) - exp(-ka' t)); all
// rates spread by fixed factors when two of them meet within 1e-12.
template <class S>
struct ThreeCptOral {
  static constexpr int kParams = 7;
  S lead, ka_used;
  std::array<S, 3> coef, lambda;

  static ThreeCptOral from_rates(const S& k21, const S& k31, std::array<S, 3> l, const S& ka, const S& lead) {
    ThreeCptOral r;
    r.lead = lead;
    r.ka_used = ka;
    if (three_cpt_oral_coincident(l, ka, 1e-12)) {
      l[0] = l[0] * 1.00000002;
      l[1] = l[1] * 0.99999998;
      l[2] = l[2] * 1.00000001;
      r.ka_used = ka * 1.00000003;
    }
    r.lambda = l;
    const auto q = three_cpt_denominators(l);
    for (int i = 0; i < 3; ++i) r.coef[i] = (k21 - l[i]) * (k31 - l[i]) / (q[i] * (r.ka_used - l[i]));
    return r;
  }
  static ThreeCptOral make(const std::array<S, 7>& th, double dose, double f) {
    const auto x = ThreeCptRates<S>::make(th[0], th[1], th[2], th[3], th[4], th[5]);
    return from_rates(x.k21, x.k31, x.lambda, th[6], dose * (f * th[6]) / th[1]);
  }
  S at(double t) const {
    if (before_dose(t)) return S(0.0);
    if constexpr (std::is_same_v<S, double>) {
      const double ek = std::exp(-ka_used * t);
      double sum = 0.0;
      for (int i = 0; i < 3; ++i) sum += coef[i] * gap_from(std::exp(-lambda[i] * t), ek, (ka_used - lambda[i]) * t);
      return lead * sum;
    } else {
      return lead * (coef[0] * decay_gap(lambda[0], ka_used, t) + coef[1] * decay_gap(lambda[1], ka_used, t) +
                     coef[2] * decay_gap(lambda[2], ka_used, t));
    }
  }
};

// ---- gradients ----------------------------------------------------------------------------

// A formula of the form sum_i L_i g_i(t), g_i = exp(-r_i t) or (gap form)
// exp(-r_i t) - exp(-ka t), with L_i, r_i and ka carrying their derivatives in the N
// parameters. Built once per parameter vector from the Dual kernel; each time then costs
// the exponentials and one N-vector update per term:
//   dC = sum_i g_i dL_i - t sum_i L_i e_i dr_i + t e_ka (sum_i L_i) dka.
template <int N, int M>
struct ExpSum {
  std::array<double, M> l{}, r{}, delta{};  // delta_i = ka - r_i
  std::array<std::array<double, N>, M> dl{}, dr{};
  bool gap = false;
  double ka = 0.0, l_sum = 0.0;
  std::array<double, N> dka{};

  void add(int i, const Dual<N>& coef, const Dual<N>& rate) {
    l[i] = coef.v;
    dl[i] = coef.d;
    r[i] = rate.v;
    dr[i] = rate.d;
    l_sum += coef.v;
  }
  void set_gap(const Dual<N>& k) {
    gap = true;
    ka = k.v;
    dka = k.d;
    for (int i = 0; i < M; ++i) delta[i] = ka - r[i];
  }

  void at(double t, double* out) const {
    if (before_dose(t)) {
      for (int j = 0; j <= N; ++j) out[j] = 0.0;
      return;
    }
    double value = 0.0;
    std::array<double, N> g{};
    const double ek = gap ? std::exp(-ka * t) : 0.0;
    for (int i = 0; i < M; ++i) {
      const double e = std::exp(-r[i] * t);
      double gi = e;
      if (gap) {
        gi = gap_from(e, ek, delta[i] * t);
      }
      value += l[i] * gi;
      const double w = -t * l[i] * e;
      for (int j = 0; j < N; ++j) g[j] += gi * dl[i][j] + w * dr[i][j];
    }
    if (gap) {
      const double w = t * ek * l_sum;
      for (int j = 0; j < N; ++j) g[j] += w * dka[j];
    }
    out[0] = value;
    for (int j = 0; j < N; ++j) out[1 + j] = g[j];
  }

  // grad += sum_k w(C(t_k), k) dC(t_k): the weights gather per term over the times
  // (2M + 1 sums) and meet the N-vector derivatives once at the end, instead of one
  // N-vector update per term and time. C(t_k) is the value at() gives; a weight of 0
  // leaves its time out.
  template <class Weight>
  void weighted_sum(const double* times, std::size_t n, Weight&& w, double* grad) const {
    std::array<double, M> sg{}, sr{};
    double sk = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double t = times[k];
      // Before the dose the value and its derivatives are 0: nothing to gather.
      if (before_dose(t)) continue;
      const double ek = gap ? std::exp(-ka * t) : 0.0;
      std::array<double, M> e{}, gi{};
      double value = 0.0;
      for (int i = 0; i < M; ++i) {
        e[i] = std::exp(-r[i] * t);
        gi[i] = gap ? gap_from(e[i], ek, delta[i] * t) : e[i];
        value += l[i] * gi[i];
      }
      const double d = w(value, k);
      if (d == 0.0) continue;
      for (int i = 0; i < M; ++i) {
        sg[i] += d * gi[i];
        sr[i] += d * (-t * l[i] * e[i]);
      }
      if (gap) sk += d * (t * ek * l_sum);
    }
    for (int j = 0; j < N; ++j) {
      double acc = 0.0;
      for (int i = 0; i < M; ++i) acc += sg[i] * dl[i][j] + sr[i] * dr[i][j];
      if (gap) acc += sk * dka[j];
      grad[j] += acc;
    }
  }
};

// The value and gradient of one formula family at any time: the exact derivative of the
// formula (Dual kernel) away from its coincidences, central differences of the plain
// formula (kernels perturbed once per parameter vector) within them.
//
// Fam supplies: N; template Kernel<S>; make<S>(theta, dose, f); degenerate(theta) (switch to
// differences); fd_value(theta, dose, f) (the plain kernel whose value the degenerate
// branch reports); step.
template <class Fam>
class GradKernel {
 public:
  static constexpr int N = Fam::N;
  using Plain = typename Fam::template Kernel<double>;
  using Exact = typename Fam::template Kernel<Dual<N>>;
  static constexpr bool kFast = requires(const Exact& e) { Fam::exp_sum(e); };
  using Fast = decltype([] {
    if constexpr (kFast) {
      return Fam::exp_sum(Exact{});
    } else {
      return 0;
    }
  }());

  static GradKernel make(const std::array<double, N>& th, double dose, double f) {
    GradKernel g;
    g.fd_ = Fam::degenerate(th, dose, f);
    if (g.fd_) {
      g.center_ = Fam::fd_value(th, dose, f);
      // The step in the parameter's own unit where it lies far from ordinary size (a rate of
      // 1e-100 per unit stepped by 1e-7 turned negative).
      for (int i = 0; i < N; ++i) {
        g.step_[i] = Fam::kStep * rate_unit({th[i]});
        auto p = th;
        p[i] = th[i] + g.step_[i];
        g.plus_[i] = Fam::template make<double>(p, dose, f);
        p[i] = th[i] - g.step_[i];
        g.minus_[i] = Fam::template make<double>(p, dose, f);
      }
    } else {
      std::array<Dual<N>, N> seeded;
      for (int i = 0; i < N; ++i) {
        seeded[i] = Dual<N>(th[i]);
        seeded[i].d[i] = 1.0;
      }
      g.exact_ = Fam::template make<Dual<N>>(seeded, dose, f);
      if constexpr (kFast) g.fast_ = Fam::exp_sum(g.exact_);
    }
    return g;
  }

  // grad += sum_k w(C(t_k), k) dC/dtheta(t_k) over n times; a weight of 0 leaves its
  // time out.
  template <class Weight>
  void weighted_sum(const double* times, std::size_t n, Weight&& w, double* grad) const {
    if constexpr (kFast) {
      if (!fd_) {
        fast_.weighted_sum(times, n, w, grad);
        return;
      }
    }
    std::array<double, N + 1> c{};
    for (std::size_t k = 0; k < n; ++k) {
      at(times[k], c.data());
      const double d = w(c[0], k);
      if (d == 0.0) continue;
      for (int j = 0; j < N; ++j) grad[j] += d * c[1 + j];
    }
  }

  // out[0] = C, out[1 + i] = dC/dtheta_i.
  void at(double t, double* out) const {
    if (fd_) {
      out[0] = center_.at(t);
      for (int i = 0; i < N; ++i) out[1 + i] = (plus_[i].at(t) - minus_[i].at(t)) / (2.0 * step_[i]);
    } else if constexpr (kFast) {
      fast_.at(t, out);
    } else {
      const Dual<N> c = exact_.at(t);
      out[0] = c.v;
      for (int i = 0; i < N; ++i) out[1 + i] = c.d[i];
    }
  }

 private:
  bool fd_ = false;
  Exact exact_{};
  Fast fast_{};
  Plain center_{};
  std::array<Plain, N> plus_{}, minus_{};
  std::array<double, N> step_{};
};

struct OneCptOralFamily {
  static constexpr int N = 3;
  static constexpr double kStep = 1e-6;
  template <class S>
  using Kernel = OneCptOral<S>;
  template <class S>
  static Kernel<S> make(const std::array<S, 3>& th, double dose, double f) {
    return OneCptOral<S>::make(th, dose, f);
  }
  static bool degenerate(const std::array<double, 3>& th, double, double) {
    return std::abs(th[2] - th[0] / th[1]) < 1e-8 * rate_unit({th[2], th[0] / th[1]});
  }
  // The mean rate m = (ka + k)/2: C = (D F / v) m t exp(-m t), the 1cpt kernel's limit
  // form with ka = k = m.
  static Kernel<double> fd_value(const std::array<double, 3>& th, double dose, double f) {
    OneCptOral<double> r;
    const double k = th[0] / th[1];
    const double m = (th[2] + k) / 2.0;
    r.k = m;
    r.d = 0.0;
    r.ka = m;
    r.a_ka = (dose * f) / th[1] * m;
    r.limit = true;
    return r;
  }
  // a_ka e^-kt (1 - e^-dt) / d = (a_ka / d)(e^-kt - e^-ka t).
  static ExpSum<3, 1> exp_sum(const Kernel<Dual<3>>& k) {
    ExpSum<3, 1> e;
    e.add(0, k.a_ka / k.d, k.k);
    e.set_gap(k.k + k.d);
    e.delta[0] = k.d.v;  // ka - k as formed from the parameters, not recovered from a sum
    return e;
  }
};

struct TwoCptIvFamily {
  static constexpr int N = 4;
  static constexpr double kStep = 1e-7;
  template <class S>
  using Kernel = TwoCptIv<S>;
  template <class S>
  static Kernel<S> make(const std::array<S, 4>& th, double dose, double) {
    return TwoCptIv<S>::make(th, dose);
  }
  static bool degenerate(const std::array<double, 4>& th, double, double) {
    const auto x = TwoCptRates<double>::make(th[0], th[1], th[2], th[3]);
    return std::abs(x.alpha - x.beta) < 1e-10 * rate_unit({x.alpha});
  }
  static Kernel<double> fd_value(const std::array<double, 4>& th, double dose, double) {
    return TwoCptIv<double>::make(th, dose, 1e-10);
  }
  static ExpSum<4, 2> exp_sum(const Kernel<Dual<4>>& k) {
    ExpSum<4, 2> e;
    e.add(0, k.lead * k.ca, k.alpha);
    e.add(1, k.lead * k.cb, k.beta);
    return e;
  }
};

struct TwoCptOralFamily {
  static constexpr int N = 5;
  static constexpr double kStep = 1e-7;
  template <class S>
  using Kernel = TwoCptOral<S>;
  template <class S>
  static Kernel<S> make(const std::array<S, 5>& th, double dose, double f) {
    return TwoCptOral<S>::make(th, dose, f);
  }
  static bool degenerate(const std::array<double, 5>& th, double, double) {
    const auto x = TwoCptRates<double>::make(th[0], th[1], th[2], th[3]);
    const double u = rate_unit({x.alpha, th[4]});
    return any_below(two_cpt_oral_denominators(th[4], x.alpha, x.beta), 1e-10 * u * u) || x.r < 1e-10 * u;
  }
  static Kernel<double> fd_value(const std::array<double, 5>& th, double dose, double f) {
    return TwoCptOral<double>::make(th, dose, f);
  }
  static ExpSum<5, 2> exp_sum(const Kernel<Dual<5>>& k) {
    ExpSum<5, 2> e;
    e.add(0, k.lead * k.cb, k.beta);
    e.add(1, k.lead * k.ca, k.alpha);
    e.set_gap(k.ka_used);
    return e;
  }
};

struct ThreeCptIvFamily {
  static constexpr int N = 6;
  static constexpr double kStep = 1e-7;
  template <class S>
  using Kernel = ThreeCptIv<S>;
  template <class S>
  static Kernel<S> make(const std::array<S, 6>& th, double dose, double) {
    return ThreeCptIv<S>::make(th, dose);
  }
  static bool degenerate(const std::array<double, 6>& th, double, double) {
    const auto x = ThreeCptRates<double>::make(th[0], th[1], th[2], th[3], th[4], th[5]);
    const double u = rate_unit({x.lambda[0], x.lambda[1], x.lambda[2]});
    return any_below(three_cpt_denominators(x.lambda), 1e-10 * u * u);
  }
  static Kernel<double> fd_value(const std::array<double, 6>& th, double dose, double) {
    return ThreeCptIv<double>::make(th, dose);
  }
  static ExpSum<6, 3> exp_sum(const Kernel<Dual<6>>& k) {
    ExpSum<6, 3> e;
    for (int i = 0; i < 3; ++i) e.add(i, k.lead * k.coef[i], k.lambda[i]);
    return e;
  }
};

struct ThreeCptOralFamily {
  static constexpr int N = 7;
  static constexpr double kStep = 1e-7;
  template <class S>
  using Kernel = ThreeCptOral<S>;
  template <class S>
  static Kernel<S> make(const std::array<S, 7>& th, double dose, double f) {
    return ThreeCptOral<S>::make(th, dose, f);
  }
  static bool degenerate(const std::array<double, 7>& th, double, double) {
    const auto x = ThreeCptRates<double>::make(th[0], th[1], th[2], th[3], th[4], th[5]);
    return three_cpt_oral_coincident(x.lambda, th[6], 1e-10);
  }
  static Kernel<double> fd_value(const std::array<double, 7>& th, double dose, double f) {
    return ThreeCptOral<double>::make(th, dose, f);
  }
  static ExpSum<7, 3> exp_sum(const Kernel<Dual<7>>& k) {
    ExpSum<7, 3> e;
    for (int i = 0; i < 3; ++i) e.add(i, k.lead * k.coef[i], k.lambda[i]);
    e.set_gap(k.ka_used);
    return e;
  }
};

}  // namespace kr::models::pk::detail
