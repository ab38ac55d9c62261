#include "pharma/nlme/inner.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>

#include "models/pk/kernels.hpp"
#include "platform/number_text.hpp"

namespace kr::pharma {

namespace {

constexpr double kHessStep = 1e-5;
constexpr double kGradStep = 1e-7;

// exp(-ke t) and expm1(-d t) at a subject's observation times, from the last predict() runs
// of this thread over consecutive observations starting at `first`, at the rates ke and d
// (compared bit for bit). The mode search evaluates F at an eta and then its derivatives at
// the same eta: they take these factors instead of computing them again.
struct RateFactors {
  double ke = 0.0, d = 0.0;
  const Observation* first = nullptr;
  Vector t, e, em1;

  static RateFactors& of_thread() {
    thread_local RateFactors f;
    return f;
  }
  bool same_rates(double ke_, double d_) const {
    return std::memcmp(&ke, &ke_, sizeof(double)) == 0 && std::memcmp(&d, &d_, sizeof(double)) == 0;
  }
  // Whether they hold every observation of obs[0, n) at these rates.
  bool cover(const Observation* obs, std::size_t n, double ke_, double d_) const {
    return obs == first && t.size() == n && same_rates(ke_, d_);
  }
};

// Predictions of one subject: prepare(eta) once, then at(t) per time or predict() for a run of
// observations (the same numbers).
struct OneCptOral {
  const Vector& theta;
  double dose;
  double f;
  double coef = 0.0, ke = 0.0, d = 0.0;
  void prepare(const double* eta) {
    const double cl = theta[0] * std::exp(eta[0]);
    const double v = theta[1] * std::exp(eta[1]);
    const double ka = theta[2] * std::exp(eta[2]);
    ke = cl / v;
    d = ka - ke;
    coef = dose * f * ka / v;
  }
  double at(double t) const {
    if (models::pk::detail::before_dose(t)) return 0.0;
    const double g = std::fabs(d) < 1e-10 ? t : -std::expm1(-d * t) / d;
    return coef * std::exp(-ke * t) * g;
  }
  void predict(const Observation* o, std::size_t n, double* out) const {
    // at(t) written out, its two factors kept for the derivatives at the same rates.
    RateFactors& rf = RateFactors::of_thread();
    const std::less_equal<const Observation*> at_most;
    const bool known = rf.same_rates(ke, d) && at_most(rf.first, o) && at_most(o + n, rf.first + rf.t.size());
    const bool extend = !known && rf.same_rates(ke, d) && o == rf.first + rf.t.size();
    if (!known && !extend) {
      rf.ke = ke;
      rf.d = d;
      rf.first = o;
      rf.t.clear();
      rf.e.clear();
      rf.em1.clear();
    }
    for (std::size_t m = 0; m < n; ++m) {
      const double t = o[m].t;
      const double e = std::exp(-ke * t);
      const double em1 = std::expm1(-d * t);
      const double g = std::fabs(d) < 1e-10 ? t : -em1 / d;
      out[m] = models::pk::detail::before_dose(t) ? 0.0 : coef * e * g;
      if (!known) {
        rf.t.push_back(t);
        rf.e.push_back(e);
        rf.em1.push_back(em1);
      }
    }
  }
};

struct Generic {
  const Vector& theta;
  double dose;
  const ConcFn& fn;
  std::span<const double> eta;
  std::size_t n;
  // The built-in kinds' plain form, reached without the std::function call per time.
  const ThreadSafeConc* plain = fn.target<ThreadSafeConc>();
  void prepare(const double* e) { eta = std::span<const double>(e, n); }
  double at(double t) const { return fn(std::span<const double>(theta), eta, dose, t); }
  void predict(const Observation* o, std::size_t count, double* out) const {
    const std::span<const double> th(theta);
    if (plain != nullptr && plain->batch != nullptr) {
      plain->batch(th, eta, dose, plain->f, o, count, out);
    } else if (plain != nullptr) {
      for (std::size_t m = 0; m < count; ++m) out[m] = plain->fn(th, eta, dose, plain->f, o[m].t);
    } else {
      for (std::size_t m = 0; m < count; ++m) out[m] = fn(th, eta, dose, o[m].t);
    }
  }
};

// body(o, c) for every observation o of the subject in list order with its prediction c at
// the eta last prepared; the predictions are taken in runs of up to 64.
template <class Pred, class Body>
void for_each_prediction(const SubjectObs& obs, const Pred& pred, Body&& body) {
  constexpr std::size_t kRun = 64;
  double c[kRun];
  const std::size_t n_obs = obs.size();
  for (std::size_t from = 0; from < n_obs; from += kRun) {
    const std::size_t n = std::min(kRun, n_obs - from);
    pred.predict(obs.data() + from, n, c);
    for (std::size_t m = 0; m < n; ++m) body(obs[from + m], c[m]);
  }
}

double variance(const ErrorModel& em, double f) {
  switch (em.kind) {
    case ErrorKind::Additive: return em.a * em.a;
    case ErrorKind::Proportional: return (em.a * f) * (em.a * f);
    case ErrorKind::Combined: return em.a * em.a + (em.b * f) * (em.b * f);
    case ErrorKind::Exponential: return f * f * std::expm1(em.a * em.a);
    case ErrorKind::Power: {
      const double s = em.a * std::pow(f, em.b);
      return s * s;
    }
  }
  return NAN;
}

double std_normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// F(eta): observation terms in list order, then 0.5 eta^T Omega^-1 eta. The terms that do
// not depend on eta (the additive variance and its log, the exponential scale) are computed
// once per subject problem; every evaluation does the same arithmetic as a fresh one.
template <class Pred>
struct SubjectObjective {
  const SubjectObs& obs;
  const OmegaMatrix& omega;
  const ErrorModel& em;
  double lloq;
  bool censored;
  Pred& pred;
  bool expo = em.kind == ErrorKind::Exponential;
  bool additive = em.kind == ErrorKind::Additive;
  double v_add = em.a * em.a;
  // Each is read only by its own error kind.
  double half_log_v_add = additive ? 0.5 * std::log(v_add) : 0.0;
  double log_sigma = expo ? std::log(em.a) : 0.0;

  // std::fmax(c, 1e-30), NaN included, without the call.
  static double floored(double c) { return c > 1e-30 ? c : 1e-30; }
  double additive_term(const Observation& o, double c) const {
    const double r = o.y - floored(c);
    return half_log_v_add + 0.5 * r * r / v_add;
  }
  // One observation's term at prediction c.
  double term(const Observation& o, double c) const {
    const double f = floored(c);
    if (censored && lloq > o.y) {
      double z;
      if (expo) {
        z = (std::log(std::fmax(lloq, 1e-30)) - std::log(f)) / em.a;
      } else {
        z = (lloq - f) / std::sqrt(variance(em, f));
      }
      return -std::log(std::fmax(std_normal_cdf(z), 1e-300));
    }
    if (expo) {
      if (o.y <= 0.0) return 1e12;
      const double r = std::log(o.y) - std::log(f);
      return 0.5 * r * r / v_add + std::log(o.y) + log_sigma;
    }
    if (additive) return additive_term(o, c);
    const double v = variance(em, f);
    const double r = o.y - f;
    return 0.5 * std::log(v) + 0.5 * r * r / v;
  }

  double operator()(const double* eta) const {
    // The prior term first: its chain of divisions then runs beside the predictions.
    const double prior = omega.inv_quadratic(eta);
    pred.prepare(eta);
    // The terms in list order.
    double total = 0.0;
    constexpr std::size_t kRun = 64;
    double c[kRun];
    const std::size_t n_obs = obs.size();
    for (std::size_t from = 0; from < n_obs; from += kRun) {
      const std::size_t n = std::min(kRun, n_obs - from);
      pred.predict(obs.data() + from, n, c);
      const Observation* o = obs.data() + from;
      // The additive terms call nothing: their loop keeps the total in a register.
      if (additive && !censored) {
        for (std::size_t m = 0; m < n; ++m) total += additive_term(o[m], c[m]);
      } else {
        for (std::size_t m = 0; m < n; ++m) total += term(o[m], c[m]);
      }
    }
    return total + 0.5 * prior;
  }
};

template <class Pred>
SubjectObjective<Pred> subject_objective(const SubjectObs& obs, const OmegaMatrix& omega, const ErrorModel& em,
                                         double lloq, bool censored, Pred& pred) {
  return SubjectObjective<Pred>{obs, omega, em, lloq, censored, pred};
}

template <class Pred>
double objective(const SubjectObs& obs, const OmegaMatrix& omega, const ErrorModel& em, double lloq, bool censored,
                 const double* eta, Pred& pred) {
  return subject_objective(obs, omega, em, lloq, censored, pred)(eta);
}

// G(eta): the weighted residuals and the prior, the FOCE curvature's objective.
template <class Pred>
double weighted_residuals(const SubjectObs& obs, const OmegaMatrix& omega, const ErrorModel& em, const double* eta,
                          Pred& pred) {
  pred.prepare(eta);
  double total = 0.0;
  for_each_prediction(obs, pred, [&](const Observation& o, double c) {
    const double f = std::fmax(c, 1e-30);
    const double r = o.y - f;
    total += 0.5 * r * r / variance(em, f);
  });
  return total + 0.5 * omega.inv_quadratic(eta);
}

// Central second differences with step 1e-5: diagonal first, then the four corners.
// The centre value F(eta) is stored in *centre when asked for.
template <class Fn>
Matrix fd_hessian(const Vector& eta, Fn&& fn, double* centre = nullptr) {
  const std::size_t n = eta.size();
  Matrix h(n, Vector(n, 0.0));
  if (n == 0) {
    if (centre) *centre = fn(eta.data());
    return h;
  }
  const double h2 = kHessStep * kHessStep;
  const double h4 = 4.0 * h2;
  Vector e = eta;
  const double f0 = fn(e.data());
  if (centre) *centre = f0;
  for (std::size_t i = 0; i < n; ++i) {
    e[i] = eta[i] + kHessStep;
    const double fp = fn(e.data());
    e[i] = eta[i] - kHessStep;
    const double fm = fn(e.data());
    e[i] = eta[i];
    h[i][i] = (fp - 2.0 * f0 + fm) / h2;
    for (std::size_t j = i + 1; j < n; ++j) {
      double corner[4];
      const double si[4] = {1.0, 1.0, -1.0, -1.0};
      const double sj[4] = {1.0, -1.0, 1.0, -1.0};
      for (int c = 0; c < 4; ++c) {
        e[i] = eta[i] + si[c] * kHessStep;
        e[j] = eta[j] + sj[c] * kHessStep;
        corner[c] = fn(e.data());
      }
      e[i] = eta[i];
      e[j] = eta[j];
      h[i][j] = h[j][i] = (corner[0] - corner[1] - corner[2] + corner[3]) / h4;
    }
  }
  return h;
}

// Value, gradient and Hessian of a function of the three log-parameters of the
// one-compartment oral prediction (d/d eta_k of theta_k exp(eta_k) is the parameter itself).
struct Jet3 {
  double v = 0.0;
  double g[3] = {0.0, 0.0, 0.0};
  double h[3][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
};

// Which entries of a jet may be nonzero: bit i for g[i], bit 3 + 3 i + j for h[i][j]. The
// jet products below skip the terms whose factors are exact zeros by construction (the
// one-compartment jets are sparse); the terms they keep are summed in the order of the full
// formulas, so the values are those of the full products.
constexpr bool jet_bit(unsigned mask, int bit) { return ((mask >> bit) & 1u) != 0; }
constexpr int jet_g(int i) { return i; }
constexpr int jet_h(int i, int j) { return 3 + 3 * i + j; }

constexpr unsigned jet_mask(std::initializer_list<int> g, std::initializer_list<std::pair<int, int>> h) {
  unsigned m = 0;
  for (int i : g) m |= 1u << jet_g(i);
  for (auto [i, j] : h) m |= 1u << jet_h(i, j);
  return m;
}

constexpr unsigned jet_mul_mask(unsigned a, unsigned b) {
  unsigned m = 0;
  for (int i = 0; i < 3; ++i) {
    if (jet_bit(a, jet_g(i)) || jet_bit(b, jet_g(i))) m |= 1u << jet_g(i);
    for (int j = 0; j < 3; ++j) {
      if (jet_bit(a, jet_h(i, j)) || jet_bit(b, jet_h(i, j)) || (jet_bit(a, jet_g(i)) && jet_bit(b, jet_g(j))) ||
          (jet_bit(b, jet_g(i)) && jet_bit(a, jet_g(j)))) {
        m |= 1u << jet_h(i, j);
      }
    }
  }
  return m;
}

constexpr unsigned jet_apply_mask(unsigned a) {
  unsigned m = 0;
  for (int i = 0; i < 3; ++i) {
    if (jet_bit(a, jet_g(i))) m |= 1u << jet_g(i);
    for (int j = 0; j < 3; ++j) {
      if (jet_bit(a, jet_h(i, j)) || (jet_bit(a, jet_g(i)) && jet_bit(a, jet_g(j)))) m |= 1u << jet_h(i, j);
    }
  }
  return m;
}

// s + t, where either may be absent; 0 when both are.
struct JetSum {
  double s = 0.0;
  bool any = false;
  void add(double t) {
    s = any ? s + t : t;
    any = true;
  }
};

// a b, for jets whose nonzero entries lie in the masks A and B.
template <unsigned A, unsigned B>
[[gnu::always_inline]] inline Jet3 jet_mul(const Jet3& a, const Jet3& b) {
  Jet3 r;
  r.v = a.v * b.v;
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) {
    JetSum g;
    if (jet_bit(B, jet_g(i))) g.add(a.v * b.g[i]);
    if (jet_bit(A, jet_g(i))) g.add(b.v * a.g[i]);
    r.g[i] = g.s;
#pragma GCC unroll 3
    for (int j = 0; j < 3; ++j) {
      JetSum h;
      if (jet_bit(B, jet_h(i, j))) h.add(a.v * b.h[i][j]);
      if (jet_bit(A, jet_h(i, j))) h.add(b.v * a.h[i][j]);
      if (jet_bit(A, jet_g(i)) && jet_bit(B, jet_g(j))) h.add(a.g[i] * b.g[j]);
      if (jet_bit(B, jet_g(i)) && jet_bit(A, jet_g(j))) h.add(b.g[i] * a.g[j]);
      r.h[i][j] = h.s;
    }
  }
  return r;
}

// u(a) for a scalar function u with value f, first derivative f1 and second f2 at a.v, for a
// jet whose nonzero entries lie in the mask A.
template <unsigned A>
[[gnu::always_inline]] inline Jet3 jet_apply(const Jet3& a, double f, double f1, double f2) {
  Jet3 r;
  r.v = f;
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) {
    if (jet_bit(A, jet_g(i))) r.g[i] = f1 * a.g[i];
#pragma GCC unroll 3
    for (int j = 0; j < 3; ++j) {
      JetSum h;
      if (jet_bit(A, jet_h(i, j))) h.add(f1 * a.h[i][j]);
      if (jet_bit(A, jet_g(i)) && jet_bit(A, jet_g(j))) h.add(f2 * a.g[i] * a.g[j]);
      r.h[i][j] = h.s;
    }
  }
  return r;
}

// A scalar with its first two derivatives along one variable.
struct Dual2 {
  double v, d, dd;
};
Dual2 operator+(Dual2 a, Dual2 b) { return {a.v + b.v, a.d + b.d, a.dd + b.dd}; }
Dual2 operator-(Dual2 a, Dual2 b) { return {a.v - b.v, a.d - b.d, a.dd - b.dd}; }
Dual2 operator*(Dual2 a, Dual2 b) { return {a.v * b.v, a.v * b.d + a.d * b.v, a.v * b.dd + 2.0 * a.d * b.d + a.dd * b.v}; }
Dual2 operator/(Dual2 a, Dual2 b) {
  const double q = a.v / b.v;
  const double q1 = (a.d - q * b.d) / b.v;
  return {q, q1, (a.dd - 2.0 * q1 * b.d - q * b.dd) / b.v};
}
Dual2 log(Dual2 a) { return {std::log(a.v), a.d / a.v, (a.dd - a.d * a.d / a.v) / a.v}; }
Dual2 exp(Dual2 a) {
  const double e = std::exp(a.v);
  return {e, e * a.d, e * (a.dd + a.d * a.d)};
}
Dual2 constant(double c) { return {c, 0.0, 0.0}; }

// The same prediction as OneCptOral::at, with its eta-gradient and Hessian.
struct OneCptOralJet {
  // ke = CL / V moves with eta_0 and eta_1, ka with eta_2, d = ka - ke with all three, and the
  // coefficient dose F ka / V with eta_1 and eta_2.
  static constexpr unsigned kKe = jet_mask({0, 1}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}});
  static constexpr unsigned kD = jet_mask({0, 1, 2}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 2}});
  static constexpr unsigned kCoef = jet_mask({1, 2}, {{1, 1}, {1, 2}, {2, 1}, {2, 2}});
  static constexpr unsigned kScaled = jet_mul_mask(kCoef, jet_apply_mask(kKe));
  Jet3 coef, ke, ka, d;
  explicit OneCptOralJet(const OneCptOral& p) {
    // p was prepared: its ke, coef and d are the values the plain road uses.
    ke.v = p.ke;
    ke.g[0] = p.ke;
    ke.g[1] = -p.ke;
    ke.h[0][0] = ke.h[1][1] = p.ke;
    ke.h[0][1] = ke.h[1][0] = -p.ke;
    const double ka_v = p.d + p.ke;
    ka.v = ka_v;
    ka.g[2] = ka.h[2][2] = ka_v;
    d.v = p.d;
    for (int i = 0; i < 3; ++i) {
      d.g[i] = ka.g[i] - ke.g[i];
      for (int j = 0; j < 3; ++j) d.h[i][j] = ka.h[i][j] - ke.h[i][j];
    }
    coef.v = p.coef;
    coef.g[1] = -p.coef;
    coef.g[2] = p.coef;
    coef.h[1][1] = coef.h[2][2] = p.coef;
    coef.h[1][2] = coef.h[2][1] = -p.coef;
  }
  Jet3 at(double t) const { return at(t, std::exp(-ke.v * t), std::expm1(-d.v * t)); }
  // With e = exp(-ke t) and em1 = expm1(-d t) given.
  Jet3 at(double t, double e, double em1) const {
    if (models::pk::detail::before_dose(t)) return Jet3{};
    const Jet3 ej = jet_apply<kKe>(ke, e, -t * e, t * t * e);
    // g(d) = (1 - exp(-d t)) / d and its derivatives in d; near d t = 0 from the series, whose
    // terms are t^(k+1) (-x)^k / (k+1)! with x = d t.
    const double dv = d.v;
    const double x = dv * t;
    const double g = std::fabs(dv) < 1e-10 ? t : -em1 / dv;
    double g1 = 0.0, g2 = 0.0;
    if (std::fabs(x) < 0.1) {
      double term = 1.0;  // (-x)^k / (k+1)! at k = 0
      for (int k = 1; k < 14; ++k) {
        term *= -x / static_cast<double>(k + 1);
        // d/dd of t (-x)^k/(k+1)! = k t^2 (-1)^k x^(k-1)/(k+1)!
        if (x != 0.0) {
          g1 += k * term / x * t * t;
          if (k >= 2) g2 += k * (k - 1) * term / (x * x) * t * t * t;
        } else if (k == 1) {
          g1 = -0.5 * t * t;
        } else if (k == 2) {
          g2 = t * t * t / 3.0;
        }
      }
    } else {
      const double em = 1.0 + em1;
      g1 = (t * em - g) / dv;
      g2 = (-t * t * em - 2.0 * g1) / dv;
    }
    return jet_mul<kScaled, jet_apply_mask(kD)>(jet_mul<kCoef, jet_apply_mask(kKe)>(coef, ej),
                                                 jet_apply<kD>(d, g, g1, g2));
  }
};

// The gradient and Hessian of SubjectObjective<OneCptOral> without censoring, in closed form:
// each observation's term as a function of its prediction (first and second derivative),
// chained through the prediction's eta-derivatives, plus Omega^-1 eta and Omega^-1.
struct OneCptOralDerivatives {
  const SubjectObjective<OneCptOral>& fobj;
  double omega_inv[3][3] = {};
  bool has_inverse = false;
  explicit OneCptOralDerivatives(const SubjectObjective<OneCptOral>& f) : fobj(f) {
    const Matrix& inv = omega_inverse(f.omega);
    has_inverse = inv.size() == 3;
    for (std::size_t i = 0; i < 3 && has_inverse; ++i) {
      for (std::size_t j = 0; j < 3; ++j) omega_inv[i][j] = inv[i][j];
    }
  }
  bool usable() const { return !fobj.censored && has_inverse; }

  // Omega^-1, symmetrised (the inverse's rounding leaves it a hair off symmetric; the Hessian
  // is symmetric), or empty when Omega cannot be inverted. The subjects of one evaluation
  // share their Omega: each thread keeps the inverse of the last factor it saw, compared bit
  // for bit.
  static const Matrix& omega_inverse(const OmegaMatrix& omega) {
    thread_local Matrix key;
    thread_local Matrix inv;
    thread_local bool known = false;
    const Matrix& chol = omega.chol();
    bool same = known && key.size() == chol.size();
    for (std::size_t i = 0; same && i < chol.size(); ++i) {
      same = key[i].size() == chol[i].size() &&
             std::memcmp(key[i].data(), chol[i].data(), chol[i].size() * sizeof(double)) == 0;
    }
    if (!same) {
      inv = invert_matrix(omega.to_matrix()).value_or(Matrix{});
      for (std::size_t i = 0; i < inv.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) inv[i][j] = inv[j][i] = 0.5 * (inv[i][j] + inv[j][i]);
      }
      key = chol;
      known = true;
    }
    return inv;
  }

  // The observation term's derivatives in the prediction c (c above the floor).
  Dual2 term(const Observation& o, double c) const {
    const ErrorModel& em = fobj.em;
    const Dual2 f{c, 1.0, 0.0};
    if (em.kind == ErrorKind::Exponential) {
      const Dual2 r = constant(std::log(o.y)) - log(f);
      return constant(0.5 / fobj.v_add) * r * r;
    }
    const Dual2 r = constant(o.y) - f;
    if (em.kind == ErrorKind::Additive) return constant(0.5 / fobj.v_add) * r * r;
    Dual2 v{0.0, 0.0, 0.0};
    switch (em.kind) {
      case ErrorKind::Proportional: v = constant(em.a * em.a) * f * f; break;
      case ErrorKind::Combined: v = constant(em.a * em.a) + constant(em.b * em.b) * f * f; break;
      case ErrorKind::Power: v = constant(em.a * em.a) * exp(constant(2.0 * em.b) * log(f)); break;
      default: break;
    }
    return constant(0.5) * log(v) + constant(0.5) * r * r / v;
  }

  void operator()(const double* eta, Vector& g, Matrix& h) const {
    OneCptOral& pred = fobj.pred;
    pred.prepare(eta);
    const OneCptOralJet jet(pred);
    g.assign(3, 0.0);
    if (h.size() != 3) h.assign(3, Vector(3, 0.0));
    for (Vector& row : h) row.assign(3, 0.0);
    const std::size_t n_obs = fobj.obs.size();
    const RateFactors& rf = RateFactors::of_thread();
    const bool factors = rf.cover(fobj.obs.data(), n_obs, pred.ke, pred.d);
    for (std::size_t k = 0; k < n_obs; ++k) {
      const Observation& o = fobj.obs[k];
      if (fobj.em.kind == ErrorKind::Exponential && o.y <= 0.0) continue;
      const Jet3 c = factors && rf.t[k] == o.t ? jet.at(o.t, rf.e[k], rf.em1[k]) : jet.at(o.t);
      // Below the floor the term does not move with eta.
      if (!(c.v > 1e-30)) continue;
      const Dual2 t = term(o, c.v);
      for (int i = 0; i < 3; ++i) {
        g[i] += t.d * c.g[i];
        for (int j = 0; j < 3; ++j) h[i][j] += t.d * c.h[i][j] + t.dd * c.g[i] * c.g[j];
      }
    }
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        g[i] += omega_inv[i][j] * eta[j];
        h[i][j] += omega_inv[i][j];
      }
    }
  }
};

bool positive_definite(const Matrix& h) {
  Vector x;
  return solve_shifted_spd(h, 0.0, Vector(h.size(), 0.0), x);
}

// Steps -(H + mu I)^-1 g with mu from 1e-4 s up by factors of 10 (s the largest diagonal
// magnitude, at least 1); the first that lowers F below f0 is taken.
template <class Fn>
bool shifted_newton_step(const Matrix& h, const Vector& g, double f0, Vector& eta, Vector& trial, Fn& fn) {
  double s = 1.0;
  for (std::size_t k = 0; k < h.size(); ++k) s = std::fmax(s, std::fabs(h[k][k]));
  Vector d;
  for (double mu = 1e-4 * s; mu < 1e12 * s; mu *= 10.0) {
    if (!solve_shifted_spd(h, mu, g, d)) continue;
    for (std::size_t k = 0; k < eta.size(); ++k) trial[k] = eta[k] - d[k];
    if (fn(trial.data()) < f0) {
      eta = trial;
      return true;
    }
  }
  return false;
}

// The end of a mode search: the mode, F there and, when the search ended right after
// evaluating its derivatives at the mode, the Hessian there (the same numbers a fresh call of
// the derivatives at the mode gives); and whether the point is a resolved mode.
struct ModeSearch {
  Vector eta;
  double objective = 0.0;
  Matrix hessian;
  bool hessian_at_eta = false;
  bool resolved = false;
};

// The largest decrease of F that a Newton step may promise at a resolved mode. It is measured
// by g^T H^-1 g / 2, which no scale of the effects changes (a test of |g| alone passes a point
// far from the mode where the curvature is large, and fails one at the mode where it is
// small); at 1e-7 it moves -2 log-likelihood by less than 1e-6.
constexpr double kModeDecrease = 1e-7;

// Whether eta, with gradient g and Hessian h of F there, is a resolved mode: h positive
// definite and a Newton step that promises less than kModeDecrease.
bool stationary(const Matrix& h, const Vector& g) {
  Vector x;
  if (!solve_shifted_spd(h, 0.0, g, x)) return false;
  double decrease = 0.0;
  for (std::size_t k = 0; k < g.size(); ++k) decrease += g[k] * x[k];
  return 0.5 * decrease <= kModeDecrease;
}

// Central differences of F with step kGradStep.
template <class Fn>
void fd_gradient(const Vector& eta, Fn& fn, Vector& g) {
  Vector e = eta;
  g.assign(eta.size(), 0.0);
  for (std::size_t k = 0; k < eta.size(); ++k) {
    e[k] = eta[k] + kGradStep;
    const double fp = fn(e.data());
    e[k] = eta[k] - kGradStep;
    const double fm = fn(e.data());
    e[k] = eta[k];
    g[k] = (fp - fm) / (2.0 * kGradStep);
  }
}

// The Newton step -alpha d halved up to kHalvings times; the first that lowers F below f0 is
// taken (eta, f0 updated). Five halvings once ended searches far from the mode: where the
// curvature along one effect is small the full step overshoots by a factor of a hundred, and a
// sixteenth of it still raised F, which was then taken for a mode resolved to rounding.
// Near a resolved mode, where rounding alone can keep F from falling, five are tried.
constexpr int kHalvings = 30;
template <class Fn>
bool newton_line_search(const Vector& d, int halvings, Vector& eta, double& f0, Vector& trial, Fn& fn) {
  double alpha = 1.0;
  for (int k = 0; k < halvings; ++k, alpha *= 0.5) {
    for (std::size_t j = 0; j < eta.size(); ++j) trial[j] = eta[j] - alpha * d[j];
    const double ft = fn(trial.data());
    if (ft < f0) {
      eta = trial;
      f0 = ft;
      return true;
    }
  }
  return false;
}

// Damped Newton from eta0 with the gradient and Hessian from `deriv` (deriv(eta, g, h)): the
// full step halved until F falls, else shifted steps towards steepest descent. It stops where
// the gradient vanishes, where no step lowers F, or after max_iter steps, and says whether it
// ended at a resolved mode.
template <class Fn, class Deriv>
ModeSearch optimize_with(const Vector& eta0, unsigned max_iter, Fn&& fn, const Deriv& deriv) {
  ModeSearch out;
  Vector& eta = out.eta;
  eta = eta0;
  const std::size_t n = eta.size();
  Vector g(n), trial(n);
  Matrix& h = out.hessian;
  double& f0 = out.objective;
  f0 = fn(eta.data());
  bool small_gradient = false;
  for (unsigned it = 0; it < max_iter; ++it) {
    deriv(eta.data(), g, h);
    out.hessian_at_eta = true;
    double norm2 = 0.0;
    for (double gk : g) norm2 += gk * gk;
    if (!(std::sqrt(norm2) >= 1e-6)) {
      small_gradient = true;
      break;
    }
    const bool near_mode = stationary(h, g);
    if (newton_line_search(solve_linear(h, g), near_mode ? 5 : kHalvings, eta, f0, trial, fn)) {
      out.hessian_at_eta = false;
      continue;
    }
    // No shorter Newton step lowers F. Where the curvature is not positive the Newton
    // direction can point uphill; where it is, the quadratic model can still be poor. Shifted
    // steps, shorter as the shift grows towards steepest descent, move eta on unless it is
    // already resolved to rounding.
    if (near_mode || !shifted_newton_step(h, g, f0, eta, trial, fn)) break;
    out.hessian_at_eta = false;
    f0 = fn(eta.data());
  }
  if (!out.hessian_at_eta) {
    deriv(eta.data(), g, h);
    out.hessian_at_eta = true;
    double norm2 = 0.0;
    for (double gk : g) norm2 += gk * gk;
    small_gradient = !(std::sqrt(norm2) >= 1e-6);
  }
  out.resolved = (small_gradient && positive_definite(h)) || stationary(h, g);
  return out;
}

// optimize_with() with the gradient and Hessian by central differences.
template <class Fn>
ModeSearch optimize(const Vector& eta0, unsigned max_iter, Fn&& fn) {
  const std::size_t n = eta0.size();
  return optimize_with(eta0, max_iter, fn, [&fn, n](const double* e, Vector& g, Matrix& h) {
    const Vector at(e, e + n);
    fd_gradient(at, fn, g);
    h = fd_hessian(at, fn);
  });
}

// The better of two searches: the lower F, a resolved mode before an unresolved one at equal F.
ModeSearch better_mode(ModeSearch a, ModeSearch b) {
  if (b.objective < a.objective || (b.objective == a.objective && b.resolved && !a.resolved)) return b;
  return a;
}

// A search that did not end at a resolved mode is started again from the typical values
// (eta = 0); the better end stands.
template <class Search>
ModeSearch with_restart(const Vector& eta0, Search&& search) {
  ModeSearch found = search(eta0);
  if (found.resolved) return found;
  const Vector zero(eta0.size(), 0.0);
  if (eta0 == zero) return found;
  return better_mode(std::move(found), search(zero));
}

// The conditional mode of a one-compartment oral subject: closed-form derivatives where the
// model has them, differences otherwise. Its data fit the same at the flip-flop mirror of any
// effects, so a subject has a mode on either side of ka = CL / V, whose priors differ. Where
// the two rates lie close, a search warm-started on one side stays there while the mirror,
// nearer the typical values, has the lower objective: a population fit (ka below CL / V) took
// such a local mode for a subject's and said converged 9 units above the optimum. The mirror
// of the mode found is a second start where its objective is already lower; the lower mode
// stands.
ModeSearch mode_1cpt(const Vector& eta0, unsigned max_iter, const SubjectObjective<OneCptOral>& fobj,
                     const OneCptOralDerivatives& deriv, const Vector& theta) {
  const auto once = [&](const Vector& start) {
    if (start.size() == 3 && deriv.usable()) return optimize_with(start, max_iter, fobj, deriv);
    return optimize(start, max_iter, fobj);
  };
  // With no steps allowed the start stands.
  const auto search = [&](const Vector& start) { return max_iter == 0 ? once(start) : with_restart(start, once); };
  ModeSearch found = search(eta0);
  if (found.eta.size() != 3 || theta.size() != 3) return found;
  const Vector mirror = flip_flop_mirror(theta, found.eta);
  if (!(fobj(mirror.data()) < found.objective)) return found;
  ModeSearch other = search(mirror);
  return other.objective < found.objective ? other : found;
}

// The inner Hessian of a one-compartment oral subject at eta (closed form where the model has
// one), with F(eta) in *centre when asked for.
Matrix hessian_1cpt(const Vector& eta, const SubjectObjective<OneCptOral>& fobj, const OneCptOralDerivatives& deriv,
                    double* centre = nullptr) {
  if (eta.size() != 3 || !deriv.usable()) return fd_hessian(eta, fobj, centre);
  Vector g;
  Matrix h;
  deriv(eta.data(), g, h);
  if (centre) *centre = fobj(eta.data());
  return h;
}

// The subjects' terms on the pool when `parallel` (the predictions are thread-safe), summed in
// subject order.
template <class Pred>
Result<double> ofv_generic_core(const std::vector<SubjectObs>& subjects, const OmegaMatrix& omega, double lloq,
                                const ErrorModel& em, const std::vector<Vector>& etas, bool censored, bool interaction,
                                bool parallel, Pred&& make_pred) {
  const double ld_omega = omega.log_det();
  auto terms = map_subjects(subjects.size(), parallel, [&](std::size_t i) {
    const SubjectObs& obs = subjects[i];
    if (obs.empty()) return 0.0;
    auto pred = make_pred(i);
    const Vector& eta = etas[i];
    const auto fobj = subject_objective(obs, omega, em, lloq, censored, pred);
    double fi = 0.0;
    Matrix h;
    if (interaction) {
      if constexpr (std::is_same_v<decltype(pred), OneCptOral>) {
        h = hessian_1cpt(eta, fobj, OneCptOralDerivatives(fobj), &fi);
      } else {
        h = fd_hessian(eta, fobj, &fi);
      }
    } else {
      fi = fobj(eta.data());
      h = fd_hessian(eta, [&](const double* e) { return weighted_residuals(obs, omega, em, e, pred); });
    }
    const double ld = log_det(h);
    return 2.0 * fi + ld + ld_omega + density_constant(obs, lloq, censored);
  });
  if (!terms) return fail(terms.error());
  double ofv = 0.0;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (!subjects[i].empty()) ofv += (*terms)[i];
  }
  return ofv;
}

template <class MakePred>
ErrorModel sigma_mle(const std::vector<SubjectObs>& subjects, const std::vector<Vector>& etas,
                     const ErrorModel& current, MakePred&& make_pred) {
  double sa = 0.0, sp = 0.0;
  std::size_t n = 0;
  const bool combined = current.kind == ErrorKind::Combined;
  Vector fs, rs;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (subjects[i].empty()) continue;
    auto pred = make_pred(i);
    pred.prepare(etas[i].data());
    for (const Observation& o : subjects[i]) {
      const double f = std::fmax(pred.at(o.t), 1e-30);
      const double r = o.y - f;
      sa += r * r;
      sp += (r / f) * (r / f);
      ++n;
      if (combined) {
        fs.push_back(f);
        rs.push_back(r);
      }
    }
  }
  if (n == 0 || current.kind == ErrorKind::Exponential || current.kind == ErrorKind::Power) return current;
  const double count = static_cast<double>(n);
  const double add = std::fmax(std::sqrt(sa / count), 1e-6);
  const double prop = std::fmax(std::sqrt(sp / count), 1e-6);
  switch (current.kind) {
    case ErrorKind::Additive: return ErrorModel::additive(add);
    case ErrorKind::Proportional: return ErrorModel::proportional(prop);
    default: {
      const auto [a, b] = combined_error_scales(fs, rs, Vector(fs.size(), 1.0), current.a, current.b);
      return ErrorModel::combined(std::fmax(a, 1e-6), std::fmax(b, 1e-6));
    }
  }
}

// The decrease a Newton step promises at eta (infinite where the Hessian is not positive
// definite).
double promised_decrease(const Matrix& h, const Vector& g) {
  Vector x;
  if (!solve_shifted_spd(h, 0.0, g, x)) return std::numeric_limits<double>::infinity();
  double decrease = 0.0;
  for (std::size_t k = 0; k < g.size(); ++k) decrease += g[k] * x[k];
  return std::isfinite(decrease) ? 0.5 * decrease : std::numeric_limits<double>::infinity();
}

// What a fit's end check allows a mode: the searches leave 1e-7 or far less; the margin is
// for the rounding of the differenced derivatives on the generic road.
constexpr double kEndModeDecrease = 1e-5;

template <class MakePred, class Deriv>
std::optional<UnresolvedMode> first_unresolved(const std::vector<SubjectObs>& subjects, const OmegaMatrix& omega,
                                               double lloq, const ErrorModel& em, const std::vector<Vector>& etas,
                                               bool censored, bool parallel, MakePred&& make_pred, Deriv&& deriv) {
  auto decreases = map_subjects(subjects.size(), parallel, [&](std::size_t i) {
    if (subjects[i].empty() || etas[i].empty()) return 0.0;
    auto pred = make_pred(i);
    const auto fobj = subject_objective(subjects[i], omega, em, lloq, censored, pred);
    Vector g;
    Matrix h;
    deriv(fobj, etas[i], g, h);
    return promised_decrease(h, g);
  });
  if (!decreases) return std::nullopt;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (!((*decreases)[i] <= kEndModeDecrease)) return UnresolvedMode{i, (*decreases)[i]};
  }
  return std::nullopt;
}

template <class Fobj>
void fd_derivatives(const Fobj& fobj, const Vector& eta, Vector& g, Matrix& h) {
  fd_gradient(eta, fobj, g);
  h = fd_hessian(eta, fobj);
}

}  // namespace

std::optional<UnresolvedMode> unresolved_mode_1cpt(const std::vector<SubjectObs>& subjects, const Vector& theta,
                                                   const OmegaMatrix& omega, double f, double lloq,
                                                   const ErrorModel& em, const Vector& doses,
                                                   const std::vector<Vector>& etas, bool censored) {
  return first_unresolved(
      subjects, omega, lloq, em, etas, censored, true, [&](std::size_t i) { return OneCptOral{theta, doses[i], f}; },
      [](const SubjectObjective<OneCptOral>& fobj, const Vector& eta, Vector& g, Matrix& h) {
        const OneCptOralDerivatives deriv(fobj);
        if (eta.size() == 3 && deriv.usable()) {
          deriv(eta.data(), g, h);
        } else {
          fd_derivatives(fobj, eta, g, h);
        }
      });
}

std::optional<UnresolvedMode> unresolved_mode_generic(const std::vector<SubjectObs>& subjects, const Vector& theta,
                                                      const OmegaMatrix& omega, double lloq, const ErrorModel& em,
                                                      const Vector& doses, const std::vector<Vector>& etas,
                                                      const ConcFn& conc_fn, bool censored) {
  return first_unresolved(
      subjects, omega, lloq, em, etas, censored, conc_fn_thread_safe(conc_fn),
      [&](std::size_t i) { return Generic{theta, doses[i], conc_fn, {}, etas[i].size()}; },
      [](const auto& fobj, const Vector& eta, Vector& g, Matrix& h) { fd_derivatives(fobj, eta, g, h); });
}

std::string unresolved_mode_message(const UnresolvedMode& u) {
  const std::string what = std::isfinite(u.decrease)
                               ? "a Newton step there still lowers its joint objective by about " +
                                     kr::platform::sci_float(u.decrease, 2)
                               : "the curvature of its joint objective there is not positive";
  return "the random effects of subject " + std::to_string(u.subject) +
         " are not at their conditional mode at the estimates (" + what +
         "), so the objective is not the Laplace objective there";
}

double density_constant(const SubjectObs& obs, double lloq, bool censored) {
  std::size_t n = obs.size();
  if (censored) {
    for (const Observation& o : obs) n -= lloq > o.y ? 1 : 0;
  }
  return static_cast<double>(n) * kLn2Pi;
}

std::pair<double, double> combined_error_scales(const Vector& f, const Vector& r, const Vector& w, double a,
                                                double b) {
  // Damped Newton steps in (ln a, ln b), each kept only where it lowers the sum. Taking each
  // scale as the whole residual's moment on its own (a the residuals' RMS, b that of r / f)
  // doubled the variance, and a prediction of 0 beside an observation above 0 (a sample at
  // an oral dose) set b near 1e30.
  auto value = [&](double u, double v) {
    const double aa = std::exp(2.0 * u), bb = std::exp(2.0 * v);
    double sum = 0.0;
    for (std::size_t k = 0; k < f.size(); ++k) {
      const double var = aa + bb * f[k] * f[k];
      sum += w[k] * (std::log(var) + r[k] * r[k] / var);
    }
    return sum;
  };
  double total = 0.0;
  for (double x : w) total += x;
  double u = std::log(std::fmax(a, 1e-6)), v = std::log(std::fmax(b, 1e-6));
  double g0 = value(u, v);
  for (int it = 0; it < 100 && std::isfinite(g0); ++it) {
    const double aa = std::exp(2.0 * u), bb = std::exp(2.0 * v);
    double gu = 0.0, gv = 0.0, huu = 0.0, hvv = 0.0, huv = 0.0;
    for (std::size_t k = 0; k < f.size(); ++k) {
      const double ff = f[k] * f[k], var = aa + bb * ff, r2 = r[k] * r[k];
      const double d1 = w[k] * (var - r2) / (var * var);             // d/dV
      const double d2 = w[k] * (2.0 * r2 - var) / (var * var * var);  // d2/dV2
      const double vu = 2.0 * aa, vv = 2.0 * bb * ff;
      gu += d1 * vu;
      gv += d1 * vv;
      huu += d2 * vu * vu + d1 * 2.0 * vu;
      hvv += d2 * vv * vv + d1 * 2.0 * vv;
      huv += d2 * vu * vv;
    }
    if (std::hypot(gu, gv) < 1e-10 * total) break;
    bool moved = false;
    const double first_mu = 1e-6 * (1.0 + std::fabs(huu) + std::fabs(hvv));
    for (double mu = 0.0; mu < 1e12 && !moved; mu = mu == 0.0 ? first_mu : mu * 10.0) {
      const double a11 = huu + mu, a22 = hvv + mu, det = a11 * a22 - huv * huv;
      if (!(a11 > 0.0 && det > 0.0)) continue;
      const double du = -(a22 * gu - huv * gv) / det, dv = -(a11 * gv - huv * gu) / det;
      const double nu = std::fmin(std::fmax(u + du, std::log(1e-6)), 300.0);
      const double nv = std::fmin(std::fmax(v + dv, std::log(1e-6)), 300.0);
      const double g1 = value(nu, nv);
      if (g1 < g0) {
        moved = true;
        u = nu;
        v = nv;
        g0 = g1;
      }
    }
    if (!moved) break;
  }
  return {std::exp(u), std::exp(v)};
}

double individual_conc(const Vector& theta, const Vector& eta, double dose, double f, double t) {
  OneCptOral p{theta, dose, f};
  p.prepare(eta.data());
  return p.at(t);
}

double inner_objective(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega, const ErrorModel& em,
                       double dose, double f, double lloq, const Vector& eta, bool censored) {
  OneCptOral p{theta, dose, f};
  return objective(obs, omega, em, lloq, censored, eta.data(), p);
}

double inner_objective_generic(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega,
                               const ErrorModel& em, double dose, double lloq, const Vector& eta,
                               const ConcFn& conc_fn, bool censored) {
  Generic p{theta, dose, conc_fn, {}, eta.size()};
  return objective(obs, omega, em, lloq, censored, eta.data(), p);
}

Matrix inner_hessian(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega, const ErrorModel& em,
                     double dose, double f, double lloq, const Vector& eta, bool censored) {
  OneCptOral p{theta, dose, f};
  const auto fobj = subject_objective(obs, omega, em, lloq, censored, p);
  return hessian_1cpt(eta, fobj, OneCptOralDerivatives(fobj));
}

Matrix inner_hessian_generic(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega,
                             const ErrorModel& em, double dose, double lloq, const Vector& eta,
                             const ConcFn& conc_fn, bool censored, double* centre) {
  Generic p{theta, dose, conc_fn, {}, eta.size()};
  return fd_hessian(eta, subject_objective(obs, omega, em, lloq, censored, p), centre);
}

ConcFn without_mirror(const ConcFn& fn) {
  const auto* plain = fn.target<ThreadSafeConc>();
  if (plain == nullptr || plain->mirror == nullptr) return fn;
  ThreadSafeConc copy = *plain;
  copy.mirror = nullptr;
  return copy;
}

Vector flip_flop_mirror(std::span<const double> theta, std::span<const double> eta) {
  const double ln_cl = std::log(theta[0]) + eta[0];
  const double ln_v = std::log(theta[1]) + eta[1];
  const double ln_ka = std::log(theta[2]) + eta[2];
  return {eta[0], ln_cl - ln_ka - std::log(theta[1]), ln_cl - ln_v - std::log(theta[2])};
}

Result<Vector> inner_optimize_eta(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega, double dose,
                                  double f, double lloq, const ErrorModel& em, const Vector& eta0,
                                  unsigned max_iter, bool censored) {
  OneCptOral p{theta, dose, f};
  const auto fobj = subject_objective(obs, omega, em, lloq, censored, p);
  return mode_1cpt(eta0, max_iter, fobj, OneCptOralDerivatives(fobj), theta).eta;
}

Result<Vector> inner_optimize_eta_generic(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega,
                                          double dose, double lloq, const ErrorModel& em, const Vector& eta0,
                                          unsigned max_iter, const ConcFn& conc_fn, bool censored) {
  Generic p{theta, dose, conc_fn, {}, eta0.size()};
  const auto fobj = subject_objective(obs, omega, em, lloq, censored, p);
  const auto once = [&](const Vector& start) { return optimize(start, max_iter, fobj); };
  const auto search = [&](const Vector& start) { return max_iter == 0 ? once(start) : with_restart(start, once); };
  ModeSearch found = search(eta0);
  // As the one-compartment oral search does (mode_1cpt): the mirror is a second start where
  // its objective is already lower.
  const auto* plain = conc_fn.target<ThreadSafeConc>();
  if (plain == nullptr || plain->mirror == nullptr || found.eta.size() != theta.size()) return found.eta;
  const Vector mirror = plain->mirror(theta, found.eta);
  if (!(fobj(mirror.data()) < found.objective)) return found.eta;
  ModeSearch other = search(mirror);
  return other.objective < found.objective ? other.eta : found.eta;
}

InnerLaplace inner_laplace(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega, double dose, double f,
                           double lloq, const ErrorModel& em, const Vector& eta0, unsigned max_iter, bool censored) {
  OneCptOral p{theta, dose, f};
  const auto fobj = subject_objective(obs, omega, em, lloq, censored, p);
  InnerLaplace out;
  const OneCptOralDerivatives deriv(fobj);
  // The search's last derivatives are often taken at the mode itself: the Hessian there.
  ModeSearch m = mode_1cpt(eta0, max_iter, fobj, deriv, theta);
  out.eta = std::move(m.eta);
  if (m.hessian_at_eta) {
    out.objective = m.objective;
    out.hessian = std::move(m.hessian);
    return out;
  }
  out.hessian = hessian_1cpt(out.eta, fobj, deriv, &out.objective);
  return out;
}

Result<double> compute_foce_ofv(const std::vector<SubjectObs>& subjects, const Vector& theta,
                                const OmegaMatrix& omega, double f, double lloq, const ErrorModel& em,
                                const Vector& doses, const std::vector<Vector>& etas, std::size_t /*q*/,
                                bool censored, bool interaction) {
  return ofv_generic_core(subjects, omega, lloq, em, etas, censored, interaction, true,
                          [&](std::size_t i) { return OneCptOral{theta, doses[i], f}; });
}

Result<void> update_modes_generic(const std::vector<SubjectObs>& subjects, const Vector& theta,
                                  const OmegaMatrix& omega, const Vector& doses, double lloq, const ErrorModel& em,
                                  std::vector<Vector>& etas, unsigned max_iter, const ConcFn& conc_fn, bool censored) {
  auto modes = map_subjects(subjects.size(), conc_fn_thread_safe(conc_fn), [&](std::size_t i) -> Result<Vector> {
    if (subjects[i].empty()) return etas[i];
    return inner_optimize_eta_generic(subjects[i], theta, omega, doses[i], lloq, em, etas[i], max_iter, conc_fn,
                                      censored);
  });
  if (!modes) return fail(modes.error());
  etas = std::move(*modes);
  return {};
}

Result<double> compute_foce_ofv_generic(const std::vector<SubjectObs>& subjects, const Vector& theta,
                                        const OmegaMatrix& omega, double lloq, const ErrorModel& em,
                                        const std::vector<Vector>& etas, std::size_t /*q*/, const Vector& doses,
                                        const ConcFn& conc_fn, bool censored, bool interaction) {
  return ofv_generic_core(subjects, omega, lloq, em, etas, censored, interaction, conc_fn_thread_safe(conc_fn),
                          [&](std::size_t i) {
    return Generic{theta, doses[i], conc_fn, {}, etas[i].size()};
  });
}

ErrorModel estimate_sigma_mle_1cpt(const std::vector<SubjectObs>& subjects, const Vector& theta,
                                   const std::vector<Vector>& etas, double f, const Vector& doses,
                                   const ErrorModel& current) {
  return sigma_mle(subjects, etas, current, [&](std::size_t i) { return OneCptOral{theta, doses[i], f}; });
}

ErrorModel estimate_sigma_mle_generic(const std::vector<SubjectObs>& subjects, const Vector& theta,
                                      const std::vector<Vector>& etas, const Vector& doses, const ErrorModel& current,
                                      const ConcFn& conc_fn) {
  return sigma_mle(subjects, etas, current, [&](std::size_t i) {
    return Generic{theta, doses[i], conc_fn, {}, etas[i].size()};
  });
}

}  // namespace kr::pharma
