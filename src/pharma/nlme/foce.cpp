#include "pharma/nlme/foce.hpp"
#include "pharma/nlme/nested_newton.hpp"
#include "pharma/nlme/population_data.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "platform/cancel.hpp"
#include "platform/number_text.hpp"
#include "platform/pool.hpp"

namespace kr::pharma {

namespace {

using kr::platform::plain_float;

// The data checks shared by the entry points: lengths, doses, subject indices, finite values.
Result<void> check_lengths(const Vector& times, const Vector& y, const std::vector<std::size_t>& subject_idx,
                           std::size_t n_subjects, const Vector& doses) {
  if (times.size() != y.size() || times.size() != subject_idx.size()) {
    return fail(Error::validation("times/y/subject_idx length mismatch"));
  }
  if (doses.size() != n_subjects) {
    return fail(Error::validation("doses length " + std::to_string(doses.size()) + " != n_subjects " +
                                  std::to_string(n_subjects)));
  }
  return {};
}

Result<void> check_values(const Vector& times, const Vector& y, const std::vector<std::size_t>& subject_idx,
                          std::size_t n_subjects, const Vector& doses) {
  for (std::size_t m = 0; m < subject_idx.size(); ++m) {
    if (subject_idx[m] >= n_subjects) {
      return fail(Error::validation("subject_idx[" + std::to_string(m) + "] = " + std::to_string(subject_idx[m]) +
                                    " is not below n_subjects " + std::to_string(n_subjects)));
    }
  }
  for (std::size_t m = 0; m < times.size(); ++m) {
    if (!std::isfinite(times[m])) {
      return fail(Error::validation("times[" + std::to_string(m) + "] must be finite, got " + plain_float(times[m])));
    }
    if (!std::isfinite(y[m])) {
      return fail(Error::validation("y[" + std::to_string(m) + "] must be finite, got " + plain_float(y[m])));
    }
  }
  for (std::size_t i = 0; i < doses.size(); ++i) {
    if (!std::isfinite(doses[i])) {
      return fail(Error::validation("doses[" + std::to_string(i) + "] must be finite, got " + plain_float(doses[i])));
    }
  }
  return {};
}

Result<void> check_lloq(const std::optional<double>& lloq) {
  if (lloq && (!std::isfinite(*lloq) || *lloq < 0.0)) {
    return fail(Error::validation("config.lloq must be finite and >= 0"));
  }
  return {};
}

// A NaN tolerance never stops the outer loop and a NaN damping or cap turns every Omega
// step into the floor's: the fit would run to max_outer_iter and report where it stopped.
Result<void> check_outer_settings(const FoceConfig& c) {
  auto refuse = [](std::string_view what, double got) {
    return fail(Error::validation(std::string(what) + ", got " + plain_float(got)));
  };
  if (!(c.tol >= 0.0)) return refuse("tol must be >= 0", c.tol);
  if (!(c.rel_tol >= 0.0)) return refuse("rel_tol must be >= 0", c.rel_tol);
  if (!(c.omega_damping >= 0.0 && c.omega_damping <= 1.0)) return refuse("omega_damping must be in [0, 1]", c.omega_damping);
  if (!(c.omega_max_ratio > 0.0)) return refuse("omega_max_ratio must be > 0", c.omega_max_ratio);
  // No iteration leaves no objective: the fit would report the start with an OFV of the
  // largest double.
  if (c.max_outer_iter == 0) return fail(Error::validation("max_outer_iter must be >= 1, got 0"));
  return {};
}

std::vector<SubjectObs> group(const Vector& times, const Vector& y, const std::vector<std::size_t>& subject_idx,
                              std::size_t n_subjects) {
  std::vector<SubjectObs> subjects(n_subjects);
  for (std::size_t m = 0; m < times.size(); ++m) subjects[subject_idx[m]].push_back({times[m], y[m]});
  return subjects;
}

// Average of eta eta^T + H^-1 over the subjects with observations, 1e-4 on each variance,
// correlations bounded by 0.999; the current Omega when that fails.
template <class Hess>
OmegaMatrix candidate_omega(const std::vector<SubjectObs>& subjects, const std::vector<Vector>& etas,
                            const OmegaMatrix& current, std::size_t n_eta, Hess&& hessian) {
  Matrix s(n_eta, Vector(n_eta, 0.0));
  std::size_t count = 0;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (subjects[i].empty()) continue;
    const Vector& eta = etas[i];
    for (std::size_t a = 0; a < n_eta; ++a) {
      for (std::size_t b = 0; b <= a; ++b) s[a][b] += eta[a] * eta[b];
    }
    if (std::optional<Matrix> hinv = invert_matrix(hessian(i))) {
      for (std::size_t a = 0; a < n_eta; ++a) {
        for (std::size_t b = 0; b <= a; ++b) s[a][b] += (*hinv)[a][b];
      }
    }
    ++count;
  }
  if (count == 0) return current;
  const double n = static_cast<double>(count);
  for (std::size_t a = 0; a < n_eta; ++a) {
    for (std::size_t b = 0; b <= a; ++b) {
      s[a][b] /= n;
      s[b][a] = s[a][b];
    }
  }
  for (std::size_t k = 0; k < n_eta; ++k) {
    if (!std::isfinite(s[k][k]) || s[k][k] < 0.0) return current;
    s[k][k] += 1e-4;
  }
  for (std::size_t k = 1; k < n_eta; ++k) {
    for (std::size_t j = 0; j < k; ++j) {
      double v = s[k][j];
      if (!std::isfinite(v)) {
        v = 0.0;
      } else {
        const double c = 0.999 * std::sqrt(s[k][k] * s[j][j]);
        v = std::fmin(std::fmax(v, -c), c);
      }
      s[k][j] = s[j][k] = v;
    }
  }
  auto om = OmegaMatrix::from_covariance(s);
  return om ? std::move(*om) : current;
}

double first_param(const ErrorModel& em) { return em.a; }

FoceResult make_result(Vector theta, OmegaMatrix omega, std::vector<Vector> etas, double ofv, bool converged,
                       unsigned n_iter, const ErrorModel& em, const ErrorModel& em_init) {
  FoceResult r;
  r.theta = std::move(theta);
  r.omega = omega.sds();
  r.correlation = omega.correlation();
  r.omega_matrix = std::move(omega);
  r.eta = std::move(etas);
  r.ofv = ofv;
  r.converged = converged;
  r.n_iter = n_iter;
  r.sigma = first_param(em);
  r.sigma_init = first_param(em_init);
  if (em.kind == ErrorKind::Combined) r.sigma_prop = em.b;
  return r;
}

// A point of an outer iteration where the objective was taken, to go back to when the next
// update raises it.
struct Taken {
  Vector theta;
  OmegaMatrix omega;
  ErrorModel em;
  std::vector<Vector> etas;
  double ofv;
};

// A fit is converged only where every subject's effects sit at their conditional mode: the
// objective it reports is the Laplace objective only there.
void judge_modes(FoceResult& r, const std::optional<UnresolvedMode>& u) {
  if (!u || !r.converged) return;
  r.converged = false;
  r.effect_vanishes = false;
  r.message = unresolved_mode_message(*u);
}

// The mean of random effect k over the subjects with observations (n_with of them, > 0).
double effect_mean(const std::vector<SubjectObs>& subjects, const std::vector<Vector>& etas, std::size_t k,
                   std::size_t n_with) {
  double sum = 0.0;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (!subjects[i].empty()) sum += etas[i][k];
  }
  return sum / static_cast<double>(n_with);
}

// Moves the mean of random effect k over the subjects with observations into theta_k, on the
// scale of the parameter's transform.
void recentre(const std::vector<SubjectObs>& subjects, std::vector<Vector>& etas, Vector& theta, std::size_t k,
              std::size_t n_with, const RandomEffectTransform& transform = {}) {
  if (n_with == 0) return;
  const double m = effect_mean(subjects, etas, k, n_with);
  if (std::fabs(m) > 1e-10) {
    theta[k] = recentred_theta(transform, theta[k], m);
    for (Vector& eta : etas) eta[k] -= m;
  }
}

// The generic updates run for at least this many iterations before half the budget ends them.
constexpr unsigned kGenericUpdateFloor = 20;

// Random effects beyond theta (occasion effects) have no population value to absorb their
// mean: it is subtracted from every subject's effect and nothing else moves.
void centre_only(const std::vector<SubjectObs>& subjects, std::vector<Vector>& etas, std::size_t k,
                 std::size_t n_with) {
  if (n_with == 0) return;
  const double m = effect_mean(subjects, etas, k, n_with);
  for (Vector& eta : etas) eta[k] -= m;
}

bool flag_set(const std::optional<std::vector<bool>>& flags, std::size_t j) {
  return flags && j < flags->size() && (*flags)[j];
}

bool is_diagonal(const OmegaMatrix& omega) {
  const Matrix m = omega.to_matrix();
  for (std::size_t i = 0; i < m.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (m[i][j] != 0.0) return false;
    }
  }
  return true;
}

}  // namespace

ErrorModel blend_sigma(const ErrorModel& old_model, const ErrorModel& new_model) {
  if (old_model.kind != new_model.kind || old_model.kind == ErrorKind::Power) return new_model;
  ErrorModel out = old_model;
  out.a = std::fmax(0.7 * old_model.a + 0.3 * new_model.a, 1e-6);
  if (old_model.kind == ErrorKind::Combined) out.b = std::fmax(0.7 * old_model.b + 0.3 * new_model.b, 1e-6);
  return out;
}

Result<OmegaMatrix> damped_omega_blend(const OmegaMatrix& current, const OmegaMatrix& candidate,
                                       const Vector& ref_variances, double w, double ratio) {
  const Matrix a = current.to_matrix();
  const Matrix b = candidate.to_matrix();
  const std::size_t n = current.dim();
  Matrix m(n, Vector(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) m[i][j] = m[j][i] = (1.0 - w) * b[i][j] + w * a[i][j];
  }
  for (std::size_t k = 0; k < ref_variances.size() && k < n; ++k) {
    double cap = ref_variances[k] * ratio;
    cap = std::isnan(cap) ? 1e-4 : std::fmax(cap, 1e-4);
    if (std::isnan(m[k][k])) return fail(Error::computation("omega blend produced a NaN variance"));
    m[k][k] = std::fmin(std::fmax(m[k][k], 1e-4), cap);
  }
  for (std::size_t k = 1; k < n; ++k) {
    for (std::size_t j = 0; j < k; ++j) {
      const double c = 0.999 * std::sqrt(m[k][k] * m[j][j]);
      m[k][j] = m[j][k] = std::fmin(std::fmax(m[k][j], -c), c);
    }
  }
  return OmegaMatrix::from_covariance(m);
}

void apply_omega_fixed_matrix(OmegaMatrix& omega, const Matrix& reference, const std::vector<bool>& fixed) {
  if (std::none_of(fixed.begin(), fixed.end(), [](bool b) { return b; })) return;
  Matrix m = omega.to_matrix();
  for (std::size_t i = 0; i < fixed.size() && i < omega.dim(); ++i) {
    if (!fixed[i]) continue;
    for (std::size_t c = 0; c < omega.dim(); ++c) m[i][c] = m[c][i] = 0.0;
    m[i][i] = reference[i][i];
  }
  if (auto om = OmegaMatrix::from_covariance(m)) omega = std::move(*om);
}

Result<void> check_omega_fixed(const FoceConfig& config, std::size_t n_eta) {
  if (!config.omega_fixed || config.omega_fixed->size() == n_eta) return {};
  return fail(Error::validation("omega_fixed has length " + std::to_string(config.omega_fixed->size()) +
                                ", expected " + std::to_string(n_eta) + " (one flag per random effect)"));
}

void hold_omega_settings(OmegaMatrix& omega, const Matrix& reference, const FoceConfig& config) {
  if (config.omega_fixed) apply_omega_fixed_matrix(omega, reference, *config.omega_fixed);
  if (config.diagonal_omega) enforce_diagonal_omega(omega);
}

void enforce_diagonal_omega(OmegaMatrix& omega) {
  const Matrix full = omega.to_matrix();
  Matrix m(omega.dim(), Vector(omega.dim(), 0.0));
  for (std::size_t i = 0; i < omega.dim(); ++i) m[i][i] = full[i][i];
  if (auto om = OmegaMatrix::from_covariance(m)) omega = std::move(*om);
}

OuterStep outer_step_generic(const std::vector<SubjectObs>& subjects, const Vector& theta, const OmegaMatrix& omega,
                             double lloq, bool censored, const ErrorModel& em, const std::vector<Vector>& etas,
                             std::size_t n_eta, const Vector& doses, const ConcFn& conc_fn, ThetaSteps steps) {
  const double ld_omega = omega.log_det();
  const bool parallel = conc_fn_thread_safe(conc_fn);
  // The Laplace objective at the current modes held fixed, at each of several thetas in one
  // pass over the subjects (sentinel for a theta with an entry not finite and > 0, and for
  // all after a cancel request); `keep`, when given, receives the subjects' Hessians at the
  // first theta (left empty when it could not be evaluated).
  auto p_all = [&](const std::vector<Vector>& ths, std::vector<Matrix>* keep = nullptr) {
    std::vector<char> valid(ths.size(), 1);
    for (std::size_t s = 0; s < ths.size(); ++s) {
      for (double v : ths[s]) {
        if (!std::isfinite(v) || !(v > 0.0)) valid[s] = 0;
      }
    }
    Vector totals(ths.size(), kOfvSentinel);
    if (keep) keep->clear();
    if (std::none_of(valid.begin(), valid.end(), [](char v) { return v != 0; })) return totals;
    if (keep && valid[0]) keep->assign(subjects.size(), Matrix{});
    auto terms = map_subjects(subjects.size(), parallel, [&](std::size_t i) {
      Vector t(ths.size(), 0.0);
      if (subjects[i].empty()) return t;
      for (std::size_t s = 0; s < ths.size(); ++s) {
        if (!valid[s]) continue;
        double fi = 0.0;
        Matrix h =
            inner_hessian_generic(subjects[i], ths[s], omega, em, doses[i], lloq, etas[i], conc_fn, censored, &fi);
        t[s] = 2.0 * fi + log_det(h) + ld_omega;
        if (s == 0 && keep) (*keep)[i] = std::move(h);
      }
      return t;
    });
    if (!terms) {
      if (keep) keep->clear();
      return totals;
    }
    for (std::size_t s = 0; s < ths.size(); ++s) {
      if (!valid[s]) continue;
      double total = 0.0;
      for (std::size_t i = 0; i < subjects.size(); ++i) {
        if (!subjects[i].empty()) total += (*terms)[i][s];
      }
      totals[s] = total;
    }
    return totals;
  };
  auto p = [&](const Vector& th) { return p_all({th})[0]; };
  const std::size_t n_theta = theta.size();
  const bool relative = steps == ThetaSteps::Relative;
  // theta, then theta +- 1e-7 along each axis (on the log scale for relative steps): the
  // objective and its central differences.
  std::vector<Vector> points{theta};
  for (std::size_t j = 0; j < n_theta; ++j) {
    for (const double step : {1e-7, -1e-7}) {
      Vector e = theta;
      e[j] = relative ? theta[j] * std::exp(step) : theta[j] + step;
      points.push_back(std::move(e));
    }
  }
  std::vector<Matrix> at_theta;
  const Vector values = p_all(points, &at_theta);
  const double p0 = values[0];
  Vector g(n_theta);
  double norm2 = 0.0, abs_sum = 0.0;
  for (std::size_t j = 0; j < n_theta; ++j) {
    const double fp = values[1 + 2 * j];
    const double fm = values[2 + 2 * j];
    g[j] = (fp - fm) / 2e-7;
    norm2 += g[j] * g[j];
    abs_sum += std::fabs(theta[j]);
  }
  OuterStep out{theta, omega};
  if (n_theta > 0) {
    // The first trial is 1% of theta's mean magnitude long, or 0.01 in ln theta for relative
    // steps (steepest descent there: no unit of theta enters).
    double a = relative ? 0.01 / std::fmax(std::sqrt(norm2), 1e-300)
                        : 0.01 * abs_sum / (static_cast<double>(n_theta) * std::fmax(std::sqrt(norm2), 1e-12));
    Vector trial(n_theta);
    for (int k = 0; k < 15; ++k, a *= 0.5) {
      for (std::size_t j = 0; j < n_theta; ++j) {
        trial[j] = relative ? theta[j] * std::exp(-a * g[j]) : std::fmax(theta[j] - a * g[j], 1e-6);
      }
      if (p(trial) < p0) {
        out.theta = trial;
        break;
      }
    }
  }
  // The subjects' Hessians at theta: those of p0 when it was evaluated.
  if (at_theta.size() == subjects.size()) {
    out.omega = candidate_omega(subjects, etas, omega, n_eta, [&](std::size_t i) -> const Matrix& { return at_theta[i]; });
    return out;
  }
  auto hessian = [&](std::size_t i) {
    return inner_hessian_generic(subjects[i], theta, omega, em, doses[i], lloq, etas[i], conc_fn, censored);
  };
  // The subjects' Hessians at their modes, on the pool when allowed (after a cancel request,
  // computed one by one below).
  auto hessians = map_subjects(subjects.size(), parallel, [&](std::size_t i) {
    return subjects[i].empty() ? Matrix{} : hessian(i);
  });
  out.omega = candidate_omega(subjects, etas, omega, n_eta, [&](std::size_t i) {
    return hessians ? (*hessians)[i] : hessian(i);
  });
  return out;
}

namespace {
Result<FoceResult> finish_generic(const std::vector<SubjectObs>& subjects, const Vector& doses, const FoceConfig& c,
                                  const Vector& theta, const OmegaMatrix& omega, const ErrorModel& em,
                                  const ErrorModel& em_init, const std::vector<Vector>& etas, std::size_t n_eta,
                                  const ConcFn& conc_fn, unsigned n_iter,
                                  std::span<const RandomEffectTransform> transforms);
}  // namespace

Result<FoceResult> FoceEstimator::fit_generic(const Vector& times, const Vector& y,
                                              const std::vector<std::size_t>& subject_idx, std::size_t n_subjects,
                                              const Vector& doses, const ErrorModel& error_model,
                                              const Vector& theta_init, OmegaMatrix omega, std::size_t n_eta,
                                              const ConcFn& conc_fn,
                                              std::span<const RandomEffectTransform> transforms) const {
  const Matrix start = omega.to_matrix();
  auto full = fit_generic_once(times, y, subject_idx, n_subjects, doses, error_model, theta_init, std::move(omega),
                               n_eta, conc_fn, transforms);
  if (!full || config.diagonal_omega || n_eta < 2 || config.max_outer_iter <= 1) return full;
  // A full Omega has local optima that the diagonal one does not: Theoph from CL/V/ka 8/10/0.3
  // converged at ofv 387.15 with a CL-ka correlation of -0.999 (importance sampling 416.6,
  // against 349.1 at the optimum). The full fit is also started from the converged diagonal
  // fit, and the lower objective stands.
  FoceEstimator diagonal = *this;
  diagonal.config.diagonal_omega = true;
  auto diag_omega = OmegaMatrix::from_covariance(start);
  if (!diag_omega) return full;
  auto diag = diagonal.fit_generic_once(times, y, subject_idx, n_subjects, doses, error_model, theta_init,
                                        std::move(*diag_omega), n_eta, conc_fn, transforms);
  if (!diag) return fail(diag.error());
  FoceResult best = std::move(*full);
  const double start_ofv = best.start_ofv;
  // A diagonal fit whose only fault is a vanishing effect has the other estimates at their
  // optimum on that boundary: a start as good. The full fit is started there where it is not
  // converged or lies above the diagonal model it nests (at its optimum it lies below).
  if ((diag->converged || diag->effect_vanishes) && (!best.converged || diag->ofv < best.ofv - config.tol)) {
    ErrorModel from = error_model;
    from.a = diag->sigma;
    if (diag->sigma_prop) from.b = *diag->sigma_prop;
    auto refit = fit_generic_once(times, y, subject_idx, n_subjects, doses, from, diag->theta, diag->omega_matrix,
                                  n_eta, conc_fn, transforms);
    if (!refit) return fail(refit.error());
    if (refit->ofv < best.ofv - config.tol || (!best.converged && refit->converged && refit->ofv <= best.ofv)) {
      best = std::move(*refit);
      best.sigma_init = error_model.a;
    }
  }
  // A fit that stopped short of proving its optimum with no known cause (Newton steps lost in
  // the noise of a variance near 0) is started again from its end, a few times while that
  // does as well.
  for (int again = 0; again < 2 && !best.converged && best.message.empty() && best.ofv < kOfvSentinel; ++again) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    ErrorModel from = error_model;
    from.a = best.sigma;
    if (best.sigma_prop) from.b = *best.sigma_prop;
    auto more = fit_generic_once(times, y, subject_idx, n_subjects, doses, from, best.theta, best.omega_matrix, n_eta,
                                 conc_fn, transforms);
    if (!more) return fail(more.error());
    if (!(more->ofv <= best.ofv + config.tol)) break;
    best = std::move(*more);
    best.sigma_init = error_model.a;
  }
  best.start_ofv = start_ofv;
  judge_correlation_bound(best);
  return best;
}

Result<FoceResult> FoceEstimator::fit_generic_once(const Vector& times, const Vector& y,
                                                   const std::vector<std::size_t>& subject_idx,
                                                   std::size_t n_subjects, const Vector& doses,
                                                   const ErrorModel& error_model, const Vector& theta_init,
                                                   OmegaMatrix omega, std::size_t n_eta, const ConcFn& conc_fn,
                                                   std::span<const RandomEffectTransform> transforms) const {
  const FoceConfig& c = config;
  if (auto ok = check_lloq(c.lloq); !ok) return fail(ok.error());
  if (auto ok = check_outer_settings(c); !ok) return fail(ok.error());
  if (auto ok = check_lengths(times, y, subject_idx, n_subjects, doses); !ok) return fail(ok.error());
  if (omega.dim() != n_eta) {
    return fail(Error::validation("omega dimension " + std::to_string(omega.dim()) + " != n_eta " +
                                  std::to_string(n_eta)));
  }
  if (auto ok = check_omega_fixed(c, n_eta); !ok) return fail(ok.error());
  if (auto ok = error_model.validate(); !ok) return fail(ok.error());
  if (auto ok = check_values(times, y, subject_idx, n_subjects, doses); !ok) return fail(ok.error());
  if (auto ok = check_log_scale_observations(y, error_model, c.lloq); !ok) return fail(ok.error());

  const std::vector<SubjectObs> subjects = group(times, y, subject_idx, n_subjects);
  const bool censored = c.lloq.has_value();
  const double lloq = c.lloq.value_or(0.0);
  Vector ref_var;
  {
    const Matrix m = omega.to_matrix();
    for (std::size_t k = 0; k < n_eta; ++k) ref_var.push_back(m[k][k]);
  }
  // Held variances stay at their start, uncorrelated with the other effects; a diagonal Omega
  // stays diagonal. The effects themselves are estimated either way.
  const Matrix reference = omega.to_matrix();
  auto hold = [&](OmegaMatrix& om) { hold_omega_settings(om, reference, c); };
  hold(omega);
  Vector theta = theta_init;
  ErrorModel em = error_model;
  std::vector<Vector> etas(n_subjects, Vector(n_eta, 0.0));
  double prev = kOfvSentinel;

  std::size_t n_with = 0;
  for (const SubjectObs& s : subjects) n_with += s.empty() ? 0 : 1;
  double ofv = kOfvSentinel;
  // The OFV and parameter tests show that these updates have settled, not that the objective
  // is at its optimum (the residual scale, for one, is a moment estimate at the modes): the
  // fit is finished by Newton steps on the objective and converged when they confirm it.
  double start_ofv = kOfvSentinel;
  auto settle = [&](const Vector& th, const OmegaMatrix& om, unsigned n) {
    auto out = finish_generic(subjects, doses, c, th, om, em, error_model, etas, n_eta, conc_fn, n, transforms);
    if (out) out->start_ofv = start_ofv;
    return out;
  };
  // Where the objective was last taken. These updates are not descent steps: one that raises
  // the objective is refused, and the fit is finished from the point before it (a start at
  // the optimum stays there).
  std::optional<Taken> last;
  for (unsigned n = 1; n <= c.max_outer_iter; ++n) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    if (auto ok = update_modes_generic(subjects, theta, omega, doses, lloq, em, etas, c.max_inner_iter, conc_fn,
                                       censored);
        !ok) {
      return fail(ok.error());
    }
    // The start is where the objective is first taken: the first update is refused too when it
    // raises it.
    if (!last) {
      auto at_start = compute_foce_ofv_generic(subjects, theta, omega, lloq, em, etas, n_eta, doses, conc_fn,
                                               censored, c.interaction);
      if (!at_start) return fail(at_start.error());
      last = Taken{theta, omega, em, etas, *at_start};
      start_ofv = *at_start;
    }
    for (std::size_t k = 0; k < n_eta && k < theta.size(); ++k) {
      recentre(subjects, etas, theta, k, n_with, transform_at(transforms, k));
    }
    if (c.estimate_sigma) em = blend_sigma(em, estimate_sigma_mle_generic(subjects, theta, etas, doses, em, conc_fn));
    auto r = compute_foce_ofv_generic(subjects, theta, omega, lloq, em, etas, n_eta, doses, conc_fn, censored,
                                      c.interaction);
    if (!r) return fail(r.error());
    ofv = *r;
    if (last && !(ofv <= last->ofv + c.tol)) {
      theta = std::move(last->theta);
      omega = std::move(last->omega);
      em = last->em;
      etas = std::move(last->etas);
      return settle(theta, omega, n);
    }
    last = Taken{theta, omega, em, etas, ofv};
    if (n >= 2) {
      const double d = std::fabs(prev - ofv);
      if (d < c.tol || (prev != 0.0 && d / std::fabs(prev) < c.rel_tol)) {
        return settle(theta, omega, n);
      }
    }
    // These updates can crawl (variances that fall toward 0 shrink by a few percent an
    // iteration, and how long they take depends on the units): half the budget is theirs, the
    // rest is left to the Newton steps that prove the optimum.
    if (n >= kGenericUpdateFloor && 2 * n >= c.max_outer_iter) return settle(theta, omega, n);
    // Occasion effects are centred once the objective has been taken at the modes: the Omega
    // update and the next modes' start see effects of mean zero.
    for (std::size_t k = theta.size(); k < n_eta; ++k) centre_only(subjects, etas, k, n_with);
    OuterStep step = outer_step_generic(subjects, theta, omega, lloq, censored, em, etas, n_eta, doses, conc_fn);
    for (std::size_t k = 0; k < transforms.size() && k < step.theta.size(); ++k) {
      step.theta[k] = bounded_theta(transforms[k], step.theta[k]);
    }
    const double w = std::fmin(static_cast<double>(n - 1) / 20.0, 1.0) * c.omega_damping;
    auto blended = damped_omega_blend(omega, step.omega, ref_var, w, c.omega_max_ratio);
    OmegaMatrix next = blended ? std::move(*blended) : omega;
    hold(next);
    if (n - 1 > 20) {
      double r_theta = 0.0, r_omega = 0.0;
      for (std::size_t i = 0; i < theta.size() && i < step.theta.size(); ++i) {
        r_theta = std::fmax(r_theta, std::fabs(step.theta[i] - theta[i]) / std::fmax(std::fabs(theta[i]), 1e-10));
      }
      const Matrix a = omega.to_matrix();
      const Matrix b = next.to_matrix();
      for (std::size_t k = 0; k < n_eta; ++k) {
        r_omega = std::fmax(r_omega, std::fabs(b[k][k] - a[k][k]) / std::fmax(std::fabs(a[k][k]), 1e-10));
      }
      if (r_theta < 0.001 && r_omega < 0.001) {
        return settle(step.theta, next, n);
      }
    }
    theta = std::move(step.theta);
    omega = std::move(next);
    prev = ofv;
  }
  FoceResult r = make_result(theta, omega, etas, ofv, false, c.max_outer_iter, em, error_model);
  r.start_ofv = start_ofv;
  judge_modes(r, unresolved_mode_generic(subjects, r.theta, r.omega_matrix, lloq, em, doses, r.eta, conc_fn, censored));
  judge_predictions_on_floor(r, subjects,
                             [&](std::size_t i, double t) { return conc_fn(r.theta, r.eta[i], doses[i], t); });
  return r;
}

FoceNestedOfv::FoceNestedOfv(const std::vector<SubjectObs>& subjects, const Vector& doses, double f,
                             std::optional<double> lloq, unsigned max_inner_iter, const ErrorModel& em,
                             bool estimate_sigma, std::vector<Vector> cache, bool interaction)
    : subjects_(subjects),
      doses_(doses),
      f_(f),
      lloq_(lloq),
      max_inner_iter_(max_inner_iter),
      fixed_em_(em),
      estimate_sigma_(estimate_sigma),
      cache_(std::move(cache)),
      interaction_(interaction) {}

Vector FoceNestedOfv::pack(const Vector& theta, const Vector& sds, const ErrorModel& em) const {
  Vector x;
  for (std::size_t k = 0; k < 3; ++k) x.push_back(std::log(theta[k]));
  for (std::size_t k = 0; k < 3; ++k) x.push_back(std::log(sds[k]));
  if (estimate_sigma_) {
    x.push_back(std::log(em.a));
    if (em.kind == ErrorKind::Combined) x.push_back(std::log(em.b));
    if (em.kind == ErrorKind::Power) x.push_back(em.b);
  }
  return x;
}

Result<FoceNestedOfv::Unpacked> FoceNestedOfv::unpack(const Vector& x) const {
  Unpacked u;
  u.theta = {std::exp(x[0]), std::exp(x[1]), std::exp(x[2])};
  auto om = OmegaMatrix::from_diagonal({std::exp(x[3]), std::exp(x[4]), std::exp(x[5])});
  if (!om) return fail(om.error());
  u.omega = std::move(*om);
  u.error_model = fixed_em_;
  if (estimate_sigma_) {
    u.error_model.a = std::exp(x[6]);
    if (fixed_em_.kind == ErrorKind::Combined) u.error_model.b = std::exp(x[7]);
    if (fixed_em_.kind == ErrorKind::Power) u.error_model.b = x[7];
  }
  return u;
}

Result<double> FoceNestedOfv::laplace_ofv(const Vector& x) {
  for (double v : x) {
    if (!std::isfinite(v) || std::fabs(v) > 20.0) return kOfvSentinel;
  }
  auto u = unpack(x);
  if (!u) return kOfvSentinel;
  const bool censored = lloq_.has_value();
  const double lloq = lloq_.value_or(0.0);
  const double ld_omega = u->omega.log_det();
  // Subjects are independent given x: their terms are computed on the pool, each task owning
  // its subject's cache entry, and summed in subject order (the same sum at any thread count).
  auto terms = kr::platform::parallel_map(subjects_.size(), [&](std::size_t i) {
    const SubjectObs& obs = subjects_[i];
    if (obs.empty()) return 0.0;
    if (!interaction_) {
      // FOCE: the curvature of the weighted residuals at the mode, as the reported OFV has it.
      auto eta = inner_optimize_eta(obs, u->theta, u->omega, doses_[i], f_, lloq, u->error_model, cache_[i],
                                    max_inner_iter_, censored);
      if (eta) cache_[i] = std::move(*eta);
      auto term = compute_foce_ofv({obs}, u->theta, u->omega, f_, lloq, u->error_model, {doses_[i]}, {cache_[i]}, 3,
                                   censored, false);
      return term ? *term : kOfvSentinel;
    }
    InnerLaplace term = inner_laplace(obs, u->theta, u->omega, doses_[i], f_, lloq, u->error_model, cache_[i],
                                      max_inner_iter_, censored);
    cache_[i] = std::move(term.eta);
    return laplace_subject_term(term, ld_omega, density_constant(obs, lloq, censored));
  });
  return sum_subject_terms(subjects_, terms);
}

Result<Vector> FoceNestedOfv::gradient(const Vector& x) {
  const std::vector<Vector> snapshot = cache_;
  Vector g(x.size());
  Vector e = x;
  for (std::size_t i = 0; i < x.size(); ++i) {
    cache_ = snapshot;
    e[i] = x[i] + 1e-4;
    auto fp = laplace_ofv(e);
    if (!fp) return fail(fp.error());
    cache_ = snapshot;
    e[i] = x[i] - 1e-4;
    auto fm = laplace_ofv(e);
    if (!fm) return fail(fm.error());
    e[i] = x[i];
    g[i] = (*fp - *fm) / 2e-4;
  }
  cache_ = snapshot;
  return g;
}

namespace {

// The population objective of the generic road (FOCEI or FOCE as the settings say) at modes
// re-optimised inside every evaluation from a warm-start cache, over
// x = (ln theta, ln L_ii and L_ij (j < i) of Omega's Cholesky factor row by row, the free
// residual entries as in FoceNestedOfv). The subjects run on the pool only with a
// thread-safe prediction function.
class GenericNestedOfv {
 public:
  GenericNestedOfv(const std::vector<SubjectObs>& subjects, const Vector& doses, const FoceConfig& config,
                   const ErrorModel& em, std::size_t n_theta, std::size_t n_eta, const ConcFn& conc_fn,
                   std::vector<Vector> cache, std::span<const RandomEffectTransform> transforms)
      : subjects_(subjects), doses_(doses), config_(config), em_(em), n_theta_(n_theta), n_eta_(n_eta),
        conc_fn_(conc_fn), cache_(std::move(cache)), transforms_(transforms) {}

  Vector pack(const Vector& theta, const OmegaMatrix& omega, const ErrorModel& em) const {
    Vector x;
    for (std::size_t k = 0; k < theta.size(); ++k) x.push_back(free_coordinate(transform_at(transforms_, k), theta[k]));
    const Matrix& l = omega.chol();
    for (std::size_t i = 0; i < n_eta_; ++i) {
      x.push_back(std::log(l[i][i]));
      for (std::size_t j = 0; j < i; ++j) x.push_back(l[i][j]);
    }
    if (config_.estimate_sigma) {
      x.push_back(std::log(em.a));
      if (em.kind == ErrorKind::Combined) x.push_back(std::log(em.b));
      if (em.kind == ErrorKind::Power) x.push_back(em.b);
    }
    return x;
  }

  struct Unpacked {
    Vector theta;
    OmegaMatrix omega;
    ErrorModel error_model;
  };
  Result<Unpacked> unpack(const Vector& x) const {
    Unpacked u;
    std::size_t k = 0;
    for (; k < n_theta_; ++k) u.theta.push_back(from_free_coordinate(transform_at(transforms_, k), x[k]));
    Matrix l(n_eta_, Vector(n_eta_, 0.0));
    for (std::size_t i = 0; i < n_eta_; ++i) {
      l[i][i] = std::exp(x[k++]);
      for (std::size_t j = 0; j < i; ++j) l[i][j] = x[k++];
    }
    if (n_eta_ > 0) {
      auto om = OmegaMatrix::from_cholesky(std::move(l));
      if (!om) return fail(om.error());
      u.omega = std::move(*om);
    }
    u.error_model = em_;
    if (config_.estimate_sigma) {
      u.error_model.a = std::exp(x[k]);
      if (em_.kind == ErrorKind::Combined) u.error_model.b = std::exp(x[k + 1]);
      if (em_.kind == ErrorKind::Power) u.error_model.b = x[k + 1];
    }
    return u;
  }

  Result<double> laplace_ofv(const Vector& x) {
    for (double v : x) {
      if (!std::isfinite(v) || std::fabs(v) > 20.0) return kOfvSentinel;
    }
    auto u = unpack(x);
    if (!u) return kOfvSentinel;
    const bool censored = config_.lloq.has_value();
    const double lloq = config_.lloq.value_or(0.0);
    // A subject whose mode search fails keeps its cached mode.
    auto modes = map_subjects(subjects_.size(), conc_fn_thread_safe(conc_fn_), [&](std::size_t i) -> std::optional<Vector> {
      if (subjects_[i].empty()) return std::nullopt;
      auto eta = inner_optimize_eta_generic(subjects_[i], u->theta, u->omega, doses_[i], lloq, u->error_model,
                                            cache_[i], config_.max_inner_iter, conc_fn_, censored);
      if (!eta) return std::nullopt;
      return std::move(*eta);
    });
    if (!modes) return fail(modes.error());
    for (std::size_t i = 0; i < subjects_.size(); ++i) {
      if ((*modes)[i]) cache_[i] = std::move(*(*modes)[i]);
    }
    auto r = compute_foce_ofv_generic(subjects_, u->theta, u->omega, lloq, u->error_model, cache_, n_eta_, doses_,
                                      conc_fn_, censored, config_.interaction);
    if (!r) return fail(r.error());
    return std::isfinite(*r) ? *r : kOfvSentinel;
  }

  std::vector<Vector>& cache() { return cache_; }

 private:
  const std::vector<SubjectObs>& subjects_;
  const Vector& doses_;
  const FoceConfig& config_;
  ErrorModel em_;
  std::size_t n_theta_;
  std::size_t n_eta_;
  const ConcFn& conc_fn_;
  std::vector<Vector> cache_;
  std::span<const RandomEffectTransform> transforms_;
};

// The coordinates of GenericNestedOfv's x that the settings hold: the off-diagonal factors
// of a diagonal Omega, and for a held effect i its ln L_ii and every factor of its row and
// column (zero: the effect is uncorrelated, so its variance is L_ii^2).
std::vector<bool> held_coordinates(const FoceConfig& c, std::size_t n_theta, std::size_t n_eta, std::size_t size) {
  std::vector<bool> frozen(size, false);
  // Position of L_ij (j <= i) in x.
  auto at = [&](std::size_t i, std::size_t j) { return n_theta + i * (i + 1) / 2 + (j == i ? 0 : j + 1); };
  for (std::size_t i = 0; i < n_eta; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (c.diagonal_omega || flag_set(c.omega_fixed, i) || flag_set(c.omega_fixed, j)) frozen[at(i, j)] = true;
    }
    if (flag_set(c.omega_fixed, i)) frozen[at(i, i)] = true;
  }
  return frozen;
}

// The first random effect whose removal does not raise the nested objective at x (value f)
// by tol or more: its row of Omega's factor taken to e^-20 (an SD of 2e-9), the rest held.
// Such an effect is not identified, and its variance's optimum lies at 0, on the boundary
// that the ln SD coordinates never reach: every small SD passes the expected-decrease test
// there, for the objective flattens as the SD falls. The modes at x are kept.
Result<std::optional<std::size_t>> vanishing_effect(GenericNestedOfv& nested, const Vector& x,
                                                    const std::vector<bool>& frozen, std::size_t n_theta,
                                                    std::size_t n_eta, double f, double tol) {
  if (f >= kOfvSentinel) return std::optional<std::size_t>{};
  const std::vector<Vector> at_x = nested.cache();
  for (std::size_t i = 0; i < n_eta; ++i) {
    const std::size_t diag = n_theta + i * (i + 1) / 2;
    if (frozen[diag]) continue;
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    Vector trial = x;
    trial[diag] = -20.0;
    for (std::size_t j = 0; j < i; ++j) trial[diag + j + 1] = 0.0;
    auto g = nested.laplace_ofv(trial);
    nested.cache() = at_x;
    if (!g) return fail(g.error());
    if (*g < f + tol) return std::optional<std::size_t>{i};
  }
  return std::optional<std::size_t>{};
}

// After the generic iteration has settled: Newton steps on the objective itself until the
// expected-decrease test passes, within what is left of the iteration limit (none left: the
// test alone).
Result<FoceResult> finish_generic(const std::vector<SubjectObs>& subjects, const Vector& doses, const FoceConfig& c,
                                  const Vector& theta, const OmegaMatrix& omega, const ErrorModel& em,
                                  const ErrorModel& em_init, const std::vector<Vector>& etas, std::size_t n_eta,
                                  const ConcFn& conc_fn, unsigned n_iter,
                                  std::span<const RandomEffectTransform> transforms) {
  GenericNestedOfv nested(subjects, doses, c, em, theta.size(), n_eta, conc_fn, etas, transforms);
  Vector x = nested.pack(theta, omega, em);
  const std::vector<bool> frozen = held_coordinates(c, theta.size(), n_eta, x.size());
  Result<bool> ok = n_iter < c.max_outer_iter
                        ? newton_phase(nested, x, frozen, n_iter, c.max_outer_iter, c.tol, c.rel_tol)
                        : optimum_confirmed(nested, x, frozen, c.tol, c.rel_tol);
  if (!ok) return fail(ok.error());
  auto v = nested.laplace_ofv(x);
  if (!v) return fail(v.error());
  auto vanishing = vanishing_effect(nested, x, frozen, theta.size(), n_eta, *v, c.tol);
  if (!vanishing) return fail(vanishing.error());
  auto u = nested.unpack(x);
  if (!u) return fail(u.error());
  FoceResult r = make_result(std::move(u->theta), std::move(u->omega), nested.cache(), *v,
                             *ok && any_quantified(subjects, c.lloq) && !*vanishing, n_iter, u->error_model,
                             em_init);
  if (*vanishing) {
    const std::size_t k = **vanishing;
    r.effect_vanishes = *ok;
    r.vanishing_effect = k;
    r.message = vanishing_effect_message(k, r.omega[k]);
  }
  judge_modes(r, unresolved_mode_generic(subjects, r.theta, r.omega_matrix, c.lloq.value_or(0.0), u->error_model,
                                         doses, r.eta, conc_fn, c.lloq.has_value()));
  judge_predictions_on_floor(r, subjects,
                             [&](std::size_t i, double t) { return conc_fn(r.theta, r.eta[i], doses[i], t); });
  return r;
}

}  // namespace

// Where a correlation counts as on its bound of +-0.999 (the Omega updates clamp it there,
// and the Newton steps on the Cholesky factor leave it within rounding of it).
constexpr double kCorrelationBound = 0.9989;

void judge_correlation_bound(FoceResult& r) {
  if (!r.converged) return;
  for (std::size_t i = 0; i < r.correlation.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const double rho = r.correlation[i][j];
      if (!(std::fabs(rho) < kCorrelationBound)) {
        r.converged = false;
        r.message = "the correlation of random effects " + std::to_string(j) + " and " + std::to_string(i) +
                    " ends at " + kr::platform::plain_float(rho) +
                    ", on the boundary of +-0.999: the estimate is a boundary point, not a converged optimum";
        return;
      }
    }
  }
}

std::string vanishing_effect_message(std::size_t k, double sd) {
  return "the SD of random effect " + std::to_string(k) + " falls toward 0 (it ends at " +
         kr::platform::sci_float(sd, 2) +
         ", and the objective does not rise as the effect vanishes): the data do not identify it, and "
         "its optimum lies on the boundary, where the model has no such effect";
}

Result<FoceResult> FoceEstimator::fit_1cpt_oral_correlated(const Vector& times, const Vector& y,
                                                           const std::vector<std::size_t>& subject_idx,
                                                           std::size_t n_subjects, const Vector& doses, double f,
                                                           const ErrorModel& error_model, const Vector& theta_init,
                                                           OmegaMatrix omega) const {
  const FoceConfig& c = config;
  if (theta_init.size() != 3) return fail(Error::validation("theta_init must have 3 elements"));
  if (omega.dim() != 3) return fail(Error::validation("omega must be 3×3"));
  if (auto ok = check_omega_fixed(c, 3); !ok) return fail(ok.error());
  if (auto ok = check_lengths(times, y, subject_idx, n_subjects, doses); !ok) return fail(ok.error());
  if (auto ok = error_model.validate(); !ok) return fail(ok.error());
  if (auto ok = check_lloq(c.lloq); !ok) return fail(ok.error());
  if (auto ok = check_outer_settings(c); !ok) return fail(ok.error());
  if (auto ok = check_values(times, y, subject_idx, n_subjects, doses); !ok) return fail(ok.error());
  if (auto ok = check_log_scale_observations(y, error_model, c.lloq); !ok) return fail(ok.error());
  if (!(std::isfinite(f) && f > 0.0)) return fail(Error::validation("F must be finite and > 0, got " + plain_float(f)));

  const std::vector<SubjectObs> subjects = group(times, y, subject_idx, n_subjects);
  const Matrix reference = omega.to_matrix();
  const Vector ref_var = {reference[0][0], reference[1][1], reference[2][2]};
  hold_omega_settings(omega, reference, c);
  Vector theta = theta_init;
  ErrorModel em = error_model;
  const bool censored = c.lloq.has_value();
  const double lloq = c.lloq.value_or(0.0);
  std::vector<Vector> etas(n_subjects, Vector(3, 0.0));
  double prev = kOfvSentinel;
  double ofv = kOfvSentinel;
  unsigned n_iter = 0;
  bool converged = false;
  std::size_t n_with = 0;
  for (const SubjectObs& s : subjects) n_with += s.empty() ? 0 : 1;

  auto fix_omega = [&](OmegaMatrix& om) { hold_omega_settings(om, reference, c); };
  auto modes = [&](const Vector& th, const OmegaMatrix& om, const ErrorModel& model) -> Result<void> {
    for (std::size_t i = 0; i < n_subjects; ++i) {
      if (subjects[i].empty()) continue;
      auto eta = inner_optimize_eta(subjects[i], th, om, doses[i], f, lloq, model, etas[i], c.max_inner_iter, censored);
      if (!eta) return fail(eta.error());
      etas[i] = std::move(*eta);
    }
    return {};
  };

  const unsigned phase_a = std::min(c.max_outer_iter, 20u);
  const bool done = c.max_outer_iter == 0;
  bool settled = false;
  // These updates are not descent steps: one that raises the objective is refused, and the
  // Newton phase goes on from the point before it. From the start itself: on Theoph with a
  // combined error the first moment update of the residual scales (the relative residuals of
  // the predictions of 0 at time 0) took the objective from 359.25 to 15595.
  std::optional<Taken> last;
  if (!done) {
    if (auto ok = modes(theta, omega, em); !ok) return fail(ok.error());
    auto r = compute_foce_ofv(subjects, theta, omega, f, lloq, em, doses, etas, 3, censored, c.interaction);
    if (!r) return fail(r.error());
    last = Taken{theta, omega, em, etas, *r};
  }
  const double start_ofv = last ? last->ofv : kOfvSentinel;
  for (unsigned k = 0; k < phase_a && !done; ++k) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    if (auto ok = modes(theta, omega, em); !ok) return fail(ok.error());
    // A held variance holds Omega, not the effects: every effect keeps its mode.
    for (std::size_t j = 0; j < 3; ++j) recentre(subjects, etas, theta, j, n_with);
    if (c.estimate_sigma) em = blend_sigma(em, estimate_sigma_mle_1cpt(subjects, theta, etas, f, doses, em));
    const OmegaMatrix cand = candidate_omega(subjects, etas, omega, 3, [&](std::size_t i) {
      return inner_hessian(subjects[i], theta, omega, em, doses[i], f, lloq, etas[i], censored);
    });
    const double w = std::fmin(static_cast<double>(k) / 10.0, 1.0) * c.omega_damping;
    if (auto blended = damped_omega_blend(omega, cand, ref_var, w, c.omega_max_ratio)) omega = std::move(*blended);
    fix_omega(omega);
    auto r = compute_foce_ofv(subjects, theta, omega, f, lloq, em, doses, etas, 3, censored, c.interaction);
    if (!r) return fail(r.error());
    ofv = *r;
    n_iter = k + 1;
    if (!(ofv <= last->ofv + c.tol)) {
      theta = std::move(last->theta);
      omega = std::move(last->omega);
      em = last->em;
      etas = std::move(last->etas);
      ofv = last->ofv;
      settled = true;
      break;
    }
    last = Taken{theta, omega, em, etas, ofv};
    if (k >= 1) {
      const double d = std::fabs(prev - ofv);
      // A settled OFV ends phase A but proves no optimum: the fixed point of these EM-style
      // updates (theta moved only by re-centring) lies above the optimum of the objective.
      if (d < c.tol || (prev != 0.0 && d / std::fabs(prev) < c.rel_tol)) {
        settled = true;
        break;
      }
    }
    prev = ofv;
  }

  std::vector<bool> frozen(6 + (c.estimate_sigma ? 2 : 0), false);
  for (std::size_t j = 0; j < 3; ++j) frozen[3 + j] = flag_set(c.omega_fixed, j);
  if (!done && c.max_outer_iter <= 20) {
    // No Newton phase to finish the fit: a settled phase A counts as converged only when the
    // nested objective (of a diagonal Omega) confirms an optimum there.
    converged = false;
    if (settled && is_diagonal(omega)) {
      FoceNestedOfv nested(subjects, doses, f, c.lloq, c.max_inner_iter, em, c.estimate_sigma, etas,
                         c.interaction);
      const Vector x = nested.pack(theta, omega.sds(), em);
      frozen.resize(x.size());
      auto ok = optimum_confirmed(nested, x, frozen, c.tol, c.rel_tol);
      if (!ok) return fail(ok.error());
      converged = *ok;
    }
    if (!settled) n_iter = c.max_outer_iter;
  } else if (!done) {
    FoceNestedOfv nested(subjects, doses, f, c.lloq, c.max_inner_iter, em, c.estimate_sigma, etas,
                         c.interaction);
    Vector x = nested.pack(theta, omega.sds(), em);
    frozen.resize(x.size());
    auto outcome = newton_phase(nested, x, frozen, n_iter, c.max_outer_iter, c.tol, c.rel_tol);
    if (!outcome) return fail(outcome.error());
    converged = *outcome;
    auto u = nested.unpack(x);
    if (!u) return fail(u.error());
    theta = u->theta;
    omega = u->omega;
    em = u->error_model;
    fix_omega(omega);
    etas = nested.cache();
    if (auto ok = modes(theta, omega, em); !ok) return fail(ok.error());
    auto r = compute_foce_ofv(subjects, theta, omega, f, lloq, em, doses, etas, 3, censored, c.interaction);
    if (!r) return fail(r.error());
    ofv = *r;
  }

  FoceResult result =
      make_result(theta, omega, etas, ofv, converged && any_quantified(subjects, c.lloq), n_iter, em, error_model);
  result.start_ofv = start_ofv;
  judge_modes(result, unresolved_mode_1cpt(subjects, result.theta, result.omega_matrix, f, lloq, em, doses, result.eta,
                                           censored));
  judge_predictions_on_floor(result, subjects, [&](std::size_t i, double t) {
    return individual_conc(result.theta, result.eta[i], doses[i], f, t);
  });
  result.covariance_step = compute_covariance_step_1cpt(subjects, theta, omega, f, c.lloq, em, doses, etas,
                                                        c.max_inner_iter);
  return result;
}

}  // namespace kr::pharma
