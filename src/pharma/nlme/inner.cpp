#include "pharma/nlme/inner.hpp"

#include <algorithm>
#include <cmath>

namespace kr::pharma {

namespace {

constexpr double kHessStep = 1e-5;
constexpr double kGradStep = 1e-7;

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
    const double g = std::fabs(d) < 1e-10 ? t : -std::expm1(-d * t) / d;
    return coef * std::exp(-ke * t) * g;
  }
  void predict(const Observation* o, std::size_t n, double* out) const {
    for (std::size_t m = 0; m < n; ++m) out[m] = at(o[m].t);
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

template <class Fn>
Vector optimize(const Vector& eta0, unsigned max_iter, Fn&& fn) {
  Vector eta = eta0;
  const std::size_t n = eta.size();
  Vector g(n), e(n), trial(n);
  for (unsigned it = 0; it < max_iter; ++it) {
    e = eta;
    double norm2 = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      e[k] = eta[k] + kGradStep;
      const double fp = fn(e.data());
      e[k] = eta[k] - kGradStep;
      const double fm = fn(e.data());
      e[k] = eta[k];
      g[k] = (fp - fm) / (2.0 * kGradStep);
      norm2 += g[k] * g[k];
    }
    if (std::sqrt(norm2) < 1e-6) break;
    // F0 = F(eta) is the Hessian's centre value.
    double f0 = 0.0;
    const Matrix h = fd_hessian(eta, fn, &f0);
    const Vector d = solve_linear(h, g);
    bool moved = false;
    double alpha = 1.0;
    for (int trial_k = 0; trial_k < 5; ++trial_k, alpha *= 0.5) {
      for (std::size_t k = 0; k < n; ++k) trial[k] = eta[k] - alpha * d[k];
      if (fn(trial.data()) < f0) {
        eta = trial;
        moved = true;
        break;
      }
    }
    // A failed line search from a point of positive curvature means the mode is resolved to
    // rounding: stop here. Where the curvature is not positive the Newton direction can point
    // uphill and eta would stay at a point that is no mode; shifted Newton steps, shorter as
    // the shift grows towards steepest descent, move it on.
    if (!moved && (positive_definite(h) || !shifted_newton_step(h, g, f0, eta, trial, fn))) break;
  }
  return eta;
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
      h = fd_hessian(eta, fobj, &fi);
    } else {
      fi = fobj(eta.data());
      h = fd_hessian(eta, [&](const double* e) { return weighted_residuals(obs, omega, em, e, pred); });
    }
    const double ld = log_det(h);
    return 2.0 * fi + ld + ld_omega + static_cast<double>(obs.size()) * kLn2Pi;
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
    }
  }
  if (n == 0 || current.kind == ErrorKind::Exponential || current.kind == ErrorKind::Power) return current;
  const double count = static_cast<double>(n);
  const double add = std::fmax(std::sqrt(sa / count), 1e-6);
  const double prop = std::fmax(std::sqrt(sp / count), 1e-6);
  switch (current.kind) {
    case ErrorKind::Additive: return ErrorModel::additive(add);
    case ErrorKind::Proportional: return ErrorModel::proportional(prop);
    default: return ErrorModel::combined(add, prop);
  }
}

}  // namespace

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
  return fd_hessian(eta, subject_objective(obs, omega, em, lloq, censored, p));
}

Matrix inner_hessian_generic(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega,
                             const ErrorModel& em, double dose, double lloq, const Vector& eta,
                             const ConcFn& conc_fn, bool censored, double* centre) {
  Generic p{theta, dose, conc_fn, {}, eta.size()};
  return fd_hessian(eta, subject_objective(obs, omega, em, lloq, censored, p), centre);
}

Result<Vector> inner_optimize_eta(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega, double dose,
                                  double f, double lloq, const ErrorModel& em, const Vector& eta0,
                                  unsigned max_iter, bool censored) {
  OneCptOral p{theta, dose, f};
  return optimize(eta0, max_iter, subject_objective(obs, omega, em, lloq, censored, p));
}

Result<Vector> inner_optimize_eta_generic(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega,
                                          double dose, double lloq, const ErrorModel& em, const Vector& eta0,
                                          unsigned max_iter, const ConcFn& conc_fn, bool censored) {
  Generic p{theta, dose, conc_fn, {}, eta0.size()};
  return optimize(eta0, max_iter, subject_objective(obs, omega, em, lloq, censored, p));
}

InnerLaplace inner_laplace(const SubjectObs& obs, const Vector& theta, const OmegaMatrix& omega, double dose, double f,
                           double lloq, const ErrorModel& em, const Vector& eta0, unsigned max_iter, bool censored) {
  OneCptOral p{theta, dose, f};
  const auto fobj = subject_objective(obs, omega, em, lloq, censored, p);
  InnerLaplace out;
  out.eta = optimize(eta0, max_iter, fobj);
  out.hessian = fd_hessian(out.eta, fobj, &out.objective);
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
