#include "pharma/tools/scm.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "models/pk/concentrations.hpp"
#include "pharma/nlme/population_data.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::pharma {

namespace {

using kr::fail;
using kr::models::pk::ErrorKind;
using kr::models::pk::ErrorModel;

constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr std::size_t kMaxSubjects = 4294967295u;

using Eta = std::array<double, 3>;

struct Term {
  std::size_t param_index;
  double value;
  ScmRelationship relationship;
  double reference;
};

using Typical = std::array<double, 3>;

// CL, V, Ka typical values of one subject: theta's first three, each relation's factor
// multiplied into its parameter.
Typical typical_values(const std::vector<double>& theta, const std::vector<Term>& terms) {
  Typical tv = {theta[0], theta[1], theta[2]};
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const Term& term = terms[k];
    const double b = theta[3 + k];
    double factor = 1.0;
    switch (term.relationship) {
      case ScmRelationship::Power: factor = std::pow(std::fmax(std::fabs(term.value / term.reference), 1e-10), b); break;
      case ScmRelationship::Proportional: factor = 1.0 + b * (term.value - term.reference); break;
      case ScmRelationship::Exponential: factor = std::exp(b * (term.value - term.reference)); break;
    }
    tv[term.param_index] *= factor;
  }
  return tv;
}

// One subject's CL, V, Ka at its random effects; the concentration is the one-compartment
// oral kernel of the PK models (its equal-rate limit g = t within 1e-10).
struct Individual {
  double cl, v, ka, dose, f;

  Individual(const Typical& tv, const Eta& eta, double dose_, double f_)
      : cl(tv[0] * std::exp(eta[0])), v(tv[1] * std::exp(eta[1])), ka(tv[2] * std::exp(eta[2])), dose(dose_), f(f_) {}
  double at(double t) const { return kr::models::pk::conc_oral_1cpt(dose, f, cl, v, ka, t); }
};

double obs_term(const ErrorModel& em, double y, double conc) {
  const double c = std::fmax(conc, 1e-30);
  double var = 0.0;
  switch (em.kind) {
    case ErrorKind::Additive: var = em.a * em.a; break;
    case ErrorKind::Proportional: var = (em.a * c) * (em.a * c); break;
    case ErrorKind::Combined: var = em.a * em.a + (em.b * c) * (em.b * c); break;
    case ErrorKind::Power: {
      const double s = em.a * std::pow(c, em.b);
      var = s * s;
      break;
    }
    case ErrorKind::Exponential: {
      if (y <= 0.0) return 1e12;
      const double r = std::log(y) - std::log(c);
      return std::log(em.a) + std::log(y) + 0.5 * r * r / (em.a * em.a);
    }
  }
  const double r = y - c;
  return 0.5 * std::log(var) + 0.5 * r * r / var;
}

struct Fit {
  const SubjectData& subjects;
  const ErrorModel& em;
  double dose;
  double f;
  const std::vector<std::vector<Term>>& terms;

  Typical typical(std::size_t i, const std::vector<double>& theta) const { return typical_values(theta, terms[i]); }
  // Sum of the observation terms of subject i.
  double data_term(std::size_t i, const Typical& tv, const Eta& eta) const {
    const Individual ind(tv, eta, dose, f);
    double s = 0.0;
    for (const auto& [t, y] : subjects[i]) s += obs_term(em, y, ind.at(t));
    return s;
  }
  double subject_objective(std::size_t i, const Typical& tv, const OmegaMatrix& omega, const Eta& eta) const {
    return data_term(i, tv, eta) + 0.5 * omega.inv_quadratic(eta.data());
  }
  double theta_objective(const std::vector<double>& theta, const std::vector<Eta>& etas) const {
    for (int k = 0; k < 3; ++k) {
      if (!(std::isfinite(theta[k]) && theta[k] > 0.0)) return kMaxDouble;
    }
    double s = 0.0;
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      if (!subjects[i].empty()) s += data_term(i, typical(i, theta), etas[i]);
    }
    return s;
  }
};

Eta shifted(Eta e, int k, double h) {
  e[k] += h;
  return e;
}

void inner_search(const Fit& fit, std::size_t i, const Typical& tv, const OmegaMatrix& omega, Eta& eta,
                  unsigned max_inner) {
  auto fi = [&](const Eta& e) { return fit.subject_objective(i, tv, omega, e); };
  for (unsigned it = 0; it < max_inner; ++it) {
    Eta g;
    double norm2 = 0.0;
    for (int k = 0; k < 3; ++k) {
      g[k] = (fi(shifted(eta, k, 1e-7)) - fi(shifted(eta, k, -1e-7))) / 2e-7;
      norm2 += g[k] * g[k];
    }
    if (std::sqrt(norm2) < 1e-6) return;
    const double f0 = fi(eta);
    Eta d;
    for (int k = 0; k < 3; ++k) {
      d[k] = std::fmax((fi(shifted(eta, k, 1e-5)) + fi(shifted(eta, k, -1e-5)) - 2.0 * f0) / 1e-10, 1e-6);
    }
    double alpha = 1.0;
    for (int trial = 0; trial < 5; ++trial, alpha /= 2.0) {
      Eta e;
      for (int k = 0; k < 3; ++k) e[k] = eta[k] - alpha * g[k] / d[k];
      if (fi(e) < f0) {
        eta = e;
        break;
      }
    }
  }
}

// ln det of the finite-difference Hessian of f_i at eta (1e-8 added to the diagonal).
double log_det_hessian(const Fit& fit, std::size_t i, const Typical& tv, const OmegaMatrix& omega, const Eta& eta) {
  auto fi = [&](const Eta& e) { return fit.subject_objective(i, tv, omega, e); };
  constexpr double h = 1e-5;
  const double f0 = fi(eta);
  double hm[3][3];
  for (int k = 0; k < 3; ++k) hm[k][k] = (fi(shifted(eta, k, h)) - 2.0 * f0 + fi(shifted(eta, k, -h))) / 1e-10;
  for (int j = 0; j < 3; ++j) {
    for (int k = j + 1; k < 3; ++k) {
      const double v = (fi(shifted(shifted(eta, j, h), k, h)) - fi(shifted(shifted(eta, j, h), k, -h)) -
                        fi(shifted(shifted(eta, j, -h), k, h)) + fi(shifted(shifted(eta, j, -h), k, -h))) /
                       4e-10;
      hm[j][k] = v;
      hm[k][j] = v;
    }
  }
  for (int k = 0; k < 3; ++k) hm[k][k] += 1e-8;
  double l[3][3] = {};
  bool ok = true;
  for (int r = 0; r < 3 && ok; ++r) {
    for (int c = 0; c <= r; ++c) {
      double s = hm[r][c];
      for (int m = 0; m < c; ++m) s -= l[r][m] * l[c][m];
      if (c == r) {
        if (!(s > 0.0)) {
          ok = false;
          break;
        }
        l[r][r] = std::sqrt(s);
      } else {
        l[r][c] = s / l[c][c];
      }
    }
  }
  double out = 0.0;
  if (ok) {
    for (int k = 0; k < 3; ++k) out += 2.0 * std::log(l[k][k]);
  } else {
    for (int k = 0; k < 3; ++k) out += std::log(std::fmax(hm[k][k], 1e-20));
  }
  return out;
}

}  // namespace

std::string_view scm_relationship_name(ScmRelationship r) {
  switch (r) {
    case ScmRelationship::Power: return "power";
    case ScmRelationship::Proportional: return "proportional";
    case ScmRelationship::Exponential: break;
  }
  return "exponential";
}

double chi2_sf_1df(double x) {
  if (std::isnan(x)) return x;
  if (x <= 0.0) return 1.0;
  const double z = std::sqrt(x / 2.0);
  const double t = 1.0 / (1.0 + 0.47047 * z);
  const double erf = 1.0 - t * (0.3480242 + t * (-0.0958798 + t * 0.7478556)) * std::exp(-z * z);
  return 1.0 - erf;
}

double chi2_critical_1df(double alpha) {
  const double target = 1.0 - alpha;
  double lo = 0.0, hi = 30.0;
  for (int step = 0; step < 60; ++step) {
    const double mid = (lo + hi) / 2.0;
    const double cdf = mid <= 0.0 ? 0.0 : 1.0 - chi2_sf_1df(mid);
    if (cdf < target) lo = mid;
    else hi = mid;
  }
  return (lo + hi) / 2.0;
}

Result<CovFitResult> fit_cov_foce(const SubjectData& subjects, std::size_t n_subjects, const ErrorModel& em,
                                  const std::vector<double>& theta_in, double dose, double f,
                                  const OmegaMatrix& omega_in, const std::vector<const CovariateCandidate*>& relations,
                                  const ScmEstimator& settings) {
  std::vector<std::vector<Term>> terms(n_subjects);
  for (std::size_t i = 0; i < n_subjects; ++i) {
    for (const CovariateCandidate* c : relations) {
      terms[i].push_back({c->param_index, c->values[i], c->relationship, c->reference});
    }
  }
  const Fit fit{subjects, em, dose, f, terms};
  std::vector<double> theta = theta_in;
  OmegaMatrix omega = omega_in;
  std::vector<Eta> etas(n_subjects, Eta{0.0, 0.0, 0.0});
  const std::size_t p = theta.size();
  double ofv = kMaxDouble;
  bool has_prev = false;
  double prev = 0.0;
  for (unsigned iter = 0; iter < settings.config.max_outer_iter; ++iter) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    const double ln_det_omega = omega.log_det();
    ofv = 0.0;
    for (std::size_t i = 0; i < n_subjects; ++i) {
      if (subjects[i].empty()) continue;
      const Typical tv = fit.typical(i, theta);
      inner_search(fit, i, tv, omega, etas[i], settings.config.max_inner_iter);
      ofv += 2.0 * fit.subject_objective(i, tv, omega, etas[i]) + log_det_hessian(fit, i, tv, omega, etas[i]) +
             ln_det_omega + static_cast<double>(subjects[i].size()) * kLn2Pi;
    }
    if (has_prev && std::fabs(prev - ofv) < settings.config.tol) return CovFitResult{theta, omega, ofv};

    // One scaled gradient step on the typical values and coefficients.
    const double f_now = fit.theta_objective(theta, etas);
    std::vector<double> g(p);
    double norm2 = 0.0, l1 = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
      std::vector<double> up = theta, down = theta;
      up[k] += 1e-7;
      down[k] -= 1e-7;
      g[k] = (fit.theta_objective(up, etas) - fit.theta_objective(down, etas)) / 2e-7;
      norm2 += g[k] * g[k];
      l1 += std::fabs(theta[k]);
    }
    double s = 0.01 * l1 / (std::fmax(std::sqrt(norm2), 1e-12) * static_cast<double>(p));
    for (int trial = 0; trial < 15; ++trial, s /= 2.0) {
      std::vector<double> cand(p);
      for (std::size_t k = 0; k < p; ++k) cand[k] = theta[k] - s * g[k];
      for (std::size_t k = 0; k < 3; ++k) cand[k] = std::fmax(cand[k], 1e-6);
      if (fit.theta_objective(cand, etas) < f_now) {
        theta = std::move(cand);
        break;
      }
    }

    std::vector<Vector> observed;
    for (std::size_t i = 0; i < n_subjects; ++i) {
      if (!subjects[i].empty()) observed.push_back(Vector(etas[i].begin(), etas[i].end()));
    }
    if (!observed.empty()) {
      auto next = OmegaMatrix::empirical(observed, 3);
      if (!next) return fail(next.error());
      omega = std::move(*next);
    }
    prev = ofv;
    has_prev = true;
  }
  return CovFitResult{theta, omega, ofv};
}

namespace {

std::vector<const CovariateCandidate*> active_covariates(const std::vector<CovariateCandidate>& candidates,
                                                         const std::vector<std::size_t>& positions) {
  std::vector<const CovariateCandidate*> out;
  out.reserve(positions.size());
  for (std::size_t pos : positions) out.push_back(&candidates[pos]);
  return out;
}

}  // namespace

Result<ScmResult> run_scm_1cpt_oral(const ScmEstimator& settings, const std::vector<double>& times,
                                    const std::vector<double>& y, const std::vector<std::uint64_t>& subject_idx,
                                    std::size_t n_subjects, double dose, double f, const ErrorModel& em,
                                    const std::vector<double>& theta_init, const OmegaMatrix& omega_init,
                                    const std::vector<CovariateCandidate>& candidates) {
  if (theta_init.size() != 3) return fail(Error::validation("theta_init must have 3 elements"));
  if (omega_init.dim() != 3) return fail(Error::validation("omega must be 3\u00d73"));
  if (times.size() != y.size() || times.size() != subject_idx.size()) {
    return fail(Error::validation("times/y/subject_idx length mismatch"));
  }
  if (auto ok = em.validate(); !ok) return fail(ok.error());
  for (const CovariateCandidate& c : candidates) {
    if (c.param_index > 2) {
      return fail(Error::validation("param_index " + std::to_string(c.param_index) + " out of range 0..2 for '" +
                                    c.name + "'"));
    }
    if (c.values.size() != n_subjects) {
      return fail(Error::validation("covariate '" + c.name + "' has " + std::to_string(c.values.size()) +
                                    " values, expected " + std::to_string(n_subjects)));
    }
  }
  // Subjects are held one list each; a count beyond 2^32 cannot be real data.
  if (n_subjects > kMaxSubjects) {
    return fail(Error::validation("n_subjects " + std::to_string(n_subjects) + " exceeds " +
                                  std::to_string(kMaxSubjects)));
  }
  for (std::size_t i = 0; i < subject_idx.size(); ++i) {
    if (subject_idx[i] >= n_subjects) {
      return fail(Error::validation("subject_idx[" + std::to_string(i) + "] = " + std::to_string(subject_idx[i]) +
                                    " is out of range for " + std::to_string(n_subjects) + " subjects"));
    }
  }
  if (!(std::isfinite(dose) && dose >= 0.0)) {
    return fail(Error::validation("dose must be finite and >= 0, got " + kr::platform::plain_float(dose)));
  }
  const std::vector<double> no_doses;
  if (auto ok = check_population_start(times, no_doses, "doses", theta_init, "theta_init"); !ok) return fail(ok.error());
  SubjectData subjects(n_subjects);
  for (std::size_t i = 0; i < times.size(); ++i) subjects[subject_idx[i]].emplace_back(times[i], y[i]);
  // The covariate values of the subjects with observations: finite, and for a power relation
  // (value / reference)^b, they and the reference > 0.
  for (const CovariateCandidate& c : candidates) {
    const bool power = c.relationship == ScmRelationship::Power;
    auto bad = [&](double v) { return !std::isfinite(v) || (power && !(v > 0.0)); };
    const char* need = power ? " must be finite and > 0 for a power relationship, got " : " must be finite, got ";
    if (bad(c.reference)) {
      return fail(Error::validation("covariate '" + c.name + "' reference" + need +
                                    kr::platform::plain_float(c.reference)));
    }
    for (std::size_t i = 0; i < n_subjects; ++i) {
      if (!subjects[i].empty() && bad(c.values[i])) {
        return fail(Error::validation("covariate '" + c.name + "' value of subject " + std::to_string(i) + need +
                                      kr::platform::plain_float(c.values[i])));
      }
    }
  }

  auto base = fit_cov_foce(subjects, n_subjects, em, theta_init, dose, f, omega_init, {}, settings);
  if (!base) return fail(base.error());
  CovFitResult current = std::move(*base);
  ScmResult out;
  out.base_ofv = current.ofv;
  const double crit_f = chi2_critical_1df(settings.forward_alpha);
  const double crit_b = chi2_critical_1df(settings.backward_alpha);
  std::vector<std::size_t> included;
  std::vector<char> is_in(candidates.size(), 0);
  auto step_of = [&](std::size_t pos, double delta, double p_value, double coefficient, bool add) {
    const CovariateCandidate& c = candidates[pos];
    return ScmStep{c.name, c.param_index, c.relationship, delta, p_value, coefficient, add};
  };

  // Forward selection.
  while (true) {
    double best = 0.0;
    std::size_t best_pos = candidates.size();
    CovFitResult best_fit;
    for (std::size_t pos = 0; pos < candidates.size(); ++pos) {
      if (is_in[pos]) continue;
      std::vector<std::size_t> trial = included;
      trial.push_back(pos);
      std::vector<double> start(current.theta.begin(), current.theta.begin() + 3 + included.size());
      start.push_back(candidates[pos].relationship == ScmRelationship::Power ? 0.75 : 0.0);
      auto r = fit_cov_foce(subjects, n_subjects, em, start, dose, f, current.omega,
                            active_covariates(candidates, trial), settings);
      if (!r) return fail(r.error());
      const double drop = current.ofv - r->ofv;
      if (drop > best) {
        best = drop;
        best_pos = pos;
        best_fit = std::move(*r);
      }
    }
    if (best_pos == candidates.size() || best <= crit_f) break;
    out.forward_trace.push_back(step_of(best_pos, -best, chi2_sf_1df(best), best_fit.theta[3 + included.size()], true));
    included.push_back(best_pos);
    is_in[best_pos] = 1;
    current = std::move(best_fit);
  }

  // Backward elimination: every remaining relation restarts at 0.75.
  while (!included.empty()) {
    double least = kMaxDouble;
    std::size_t choice = included.size();
    CovFitResult choice_fit;
    for (std::size_t j = 0; j < included.size(); ++j) {
      std::vector<std::size_t> trial;
      for (std::size_t m = 0; m < included.size(); ++m) {
        if (m != j) trial.push_back(included[m]);
      }
      std::vector<double> start(current.theta.begin(), current.theta.begin() + 3);
      start.resize(3 + trial.size(), 0.75);
      auto r = fit_cov_foce(subjects, n_subjects, em, start, dose, f, current.omega,
                            active_covariates(candidates, trial), settings);
      if (!r) return fail(r.error());
      const double rise = r->ofv - current.ofv;
      if (rise < least) {
        least = rise;
        choice = j;
        choice_fit = std::move(*r);
      }
    }
    if (choice == included.size() || !(least < crit_b)) break;
    out.backward_trace.push_back(step_of(included[choice], least, chi2_sf_1df(least), 0.0, false));
    included.erase(included.begin() + static_cast<std::ptrdiff_t>(choice));
    current = std::move(choice_fit);
  }

  for (std::size_t pos : included) {
    for (const ScmStep& s : out.forward_trace) {
      if (s.name == candidates[pos].name) {
        out.selected.push_back(s);
        break;
      }
    }
  }
  out.theta = std::move(current.theta);
  out.omega = std::move(current.omega);
  out.final_ofv = current.ofv;
  return out;
}

}  // namespace kr::pharma
