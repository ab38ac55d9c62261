#include "pharma/tools/scm.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <map>

#include "pharma/nlme/inner.hpp"
#include "pharma/nlme/nested_newton.hpp"
#include "pharma/nlme/population_data.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"
#include "platform/pool.hpp"

namespace kr::pharma {

namespace {

using kr::fail;
using kr::models::pk::ErrorModel;

constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr std::size_t kMaxSubjects = 4294967295u;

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

// The population objective of a covariate model: FOCEI in Laplace form (the one of the
// one-compartment oral population fit), each subject's typical values carrying its relations,
// over x = (ln CL, ln V, ln Ka, ln SD_CL, ln SD_V, ln SD_Ka, one coefficient per relation
// times its scale),
// every subject's mode re-optimised from a warm-start cache inside each evaluation. Omega is
// diagonal and the residual model held. Not a pure function of x: never evaluated concurrently.
class CovariateNestedOfv {
 public:
  CovariateNestedOfv(const std::vector<SubjectObs>& subjects, const std::vector<std::vector<Term>>& terms,
                     double dose, double f, const ErrorModel& em, unsigned max_inner, std::vector<Vector> cache,
                     Vector scales)
      : subjects_(subjects), terms_(terms), dose_(dose), f_(f), em_(em), max_inner_(max_inner),
        cache_(std::move(cache)), scales_(std::move(scales)) {}

  Result<double> laplace_ofv(const Vector& x) {
    for (std::size_t k = 0; k < x.size(); ++k) {
      if (!std::isfinite(x[k]) || (k < 6 && std::fabs(x[k]) > 20.0)) return kOfvSentinel;
    }
    const std::vector<double> theta = theta_of(x);
    auto omega = OmegaMatrix::from_diagonal({std::exp(x[3]), std::exp(x[4]), std::exp(x[5])});
    if (!omega) return kOfvSentinel;
    const double ld_omega = omega->log_det();
    auto terms = kr::platform::parallel_map(subjects_.size(), [&](std::size_t i) {
      const SubjectObs& obs = subjects_[i];
      if (obs.empty()) return 0.0;
      const Typical tv = typical_values(theta, terms_[i]);
      for (double v : tv) {
        if (!(std::isfinite(v) && v > 0.0)) return kOfvSentinel;
      }
      InnerLaplace term = inner_laplace(obs, Vector(tv.begin(), tv.end()), *omega, dose_, f_, 0.0, em_, cache_[i],
                                        max_inner_, false);
      cache_[i] = std::move(term.eta);
      return laplace_subject_term(term, ld_omega, density_constant(obs, 0.0, false));
    });
    return sum_subject_terms(subjects_, terms);
  }

  std::vector<Vector>& cache() { return cache_; }

  // CL, V, Ka then the coefficients.
  std::vector<double> theta_of(const Vector& x) const {
    std::vector<double> theta = {std::exp(x[0]), std::exp(x[1]), std::exp(x[2])};
    for (std::size_t k = 6; k < x.size(); ++k) theta.push_back(x[k] / scales_[k - 6]);
    return theta;
  }

 private:
  const std::vector<SubjectObs>& subjects_;
  const std::vector<std::vector<Term>>& terms_;
  double dose_;
  double f_;
  ErrorModel em_;
  unsigned max_inner_;
  std::vector<Vector> cache_;
  Vector scales_;
};

std::vector<std::vector<Term>> subject_terms(std::size_t n_subjects,
                                             const std::vector<const CovariateCandidate*>& relations) {
  std::vector<std::vector<Term>> terms(n_subjects);
  for (std::size_t i = 0; i < n_subjects; ++i) {
    for (const CovariateCandidate* c : relations) {
      terms[i].push_back({c->param_index, c->values[i], c->relationship, c->reference});
    }
  }
  return terms;
}

// The scale of each relation's coefficient in the optimiser's coordinates: the root mean
// square, over the subjects with observations, of the change of the log typical value per
// unit coefficient at zero (ln(x / reference) for a power relation, x - reference
// otherwise). One unit of the scaled coordinate then moves the typical values by about a
// factor e whatever the covariate's units (weight in grams took steps of 0.5 per gram
// otherwise, and the fit stalled or overflowed). 1 where the covariate never leaves its
// reference.
Vector coefficient_scales(const std::vector<SubjectObs>& subjects, const std::vector<std::vector<Term>>& terms,
                          std::size_t n_relations) {
  Vector scales(n_relations, 1.0);
  for (std::size_t k = 0; k < n_relations; ++k) {
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < subjects.size() && i < terms.size(); ++i) {
      if (subjects[i].empty()) continue;
      const Term& term = terms[i][k];
      const double d = term.relationship == ScmRelationship::Power
                           ? std::log(std::fmax(std::fabs(term.value / term.reference), 1e-10))
                           : term.value - term.reference;
      sum += d * d;
      ++n;
    }
    const double rms = n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n));
    if (std::isfinite(rms) && rms > 0.0) scales[k] = rms;
  }
  return scales;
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
                                  const ScmEstimator& settings, std::vector<Vector> etas) {
  if (theta_in.size() != 3 + relations.size()) {
    return fail(Error::validation("theta must hold CL, V, Ka and one coefficient per relation"));
  }
  const std::vector<std::vector<Term>> terms = subject_terms(n_subjects, relations);
  std::vector<SubjectObs> obs(n_subjects);
  for (std::size_t i = 0; i < n_subjects && i < subjects.size(); ++i) {
    for (const auto& [t, y] : subjects[i]) obs[i].push_back({t, y});
  }
  if (etas.size() != n_subjects) etas.assign(n_subjects, Vector(3, 0.0));
  const Vector scales = coefficient_scales(obs, terms, relations.size());
  CovariateNestedOfv nested(obs, terms, dose, f, em, settings.config.max_inner_iter, std::move(etas), scales);
  Vector x;
  for (std::size_t k = 0; k < 3; ++k) x.push_back(std::log(theta_in[k]));
  const Vector sds = omega_in.sds();
  for (std::size_t k = 0; k < 3; ++k) x.push_back(std::log(sds[k]));
  for (std::size_t k = 3; k < theta_in.size(); ++k) x.push_back(theta_in[k] * scales[k - 3]);
  const std::vector<bool> frozen(x.size(), false);
  unsigned n_iter = 0;
  auto converged = newton_phase(nested, x, frozen, n_iter, settings.config.max_outer_iter, settings.config.tol,
                                settings.config.rel_tol);
  if (!converged) return fail(converged.error());
  // The reported objective is the one at the end point, from its own modes.
  auto ofv = nested.laplace_ofv(x);
  if (!ofv) return fail(ofv.error());
  auto omega = OmegaMatrix::from_diagonal({std::exp(x[3]), std::exp(x[4]), std::exp(x[5])});
  if (!omega) return fail(omega.error());
  CovFitResult out;
  out.theta = nested.theta_of(x);
  out.omega = std::move(*omega);
  out.ofv = *ofv;
  out.converged = *converged && *ofv < kOfvSentinel;
  out.etas = nested.cache();
  return out;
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

  // The base model: the engine's population fit, then its end point confirmed (or carried on
  // to the optimum) on the covariate models' objective, which it is with no relation.
  FoceConfig base_config = settings.config;
  base_config.estimate_sigma = false;
  base_config.diagonal_omega = true;
  base_config.interaction = true;
  base_config.lloq.reset();
  base_config.omega_fixed.reset();
  std::vector<std::size_t> subject_of(subject_idx.begin(), subject_idx.end());
  auto engine = FoceEstimator{base_config}.fit_1cpt_oral_correlated(
      times, y, subject_of, n_subjects, Vector(n_subjects, dose), f, em, theta_init, omega_init);
  if (!engine) return fail(engine.error());
  ScmResult out;
  CovFitResult current;
  if (engine->ofv < kOfvSentinel && engine->theta.size() == 3) {
    auto om = OmegaMatrix::from_diagonal(engine->omega_matrix.sds());
    if (!om) return fail(om.error());
    auto base = fit_cov_foce(subjects, n_subjects, em, engine->theta, dose, f, *om, {}, settings, engine->eta);
    if (!base) return fail(base.error());
    current = std::move(*base);
  } else {
    current.theta = theta_init;
    current.omega = omega_init;
    current.ofv = kOfvSentinel;
  }
  out.base_ofv = current.ofv;
  out.base_converged = current.converged;
  // Backward elimination that removes the last relation is back at the base model: its fit is
  // the base fit itself, not a refit that may stop a tolerance above it.
  const CovFitResult base_fit = current;
  const double crit_f = chi2_critical_1df(settings.forward_alpha);
  const double crit_b = chi2_critical_1df(settings.backward_alpha);
  std::vector<std::size_t> included;
  std::vector<char> is_in(candidates.size(), 0);
  auto step_of = [&](std::size_t pos, double delta, double p_value, double coefficient, bool add) {
    const CovariateCandidate& c = candidates[pos];
    return ScmStep{c.name, c.param_index, c.relationship, delta, p_value, coefficient, add};
  };
  // A fit that did not converge, or a larger model above its parent (whose optimum it
  // contains), proves nothing: skipped and reported.
  auto skip = [&](std::size_t pos, const CovFitResult& r, bool add) {
    out.skipped.push_back(step_of(pos, r.ofv - current.ofv, 1.0, 0.0, add));
  };

  // Every converged fit by its relations (in their order in theta): backward elimination
  // reaches many models the forward steps have already fitted to their optimum.
  std::map<std::vector<std::size_t>, CovFitResult> fitted;
  auto remember = [&](const std::vector<std::size_t>& trial, const CovFitResult& r) {
    if (r.converged) fitted.emplace(trial, r);
  };

  // Forward selection: every candidate starts at coefficient 0, the parent's own optimum.
  while (out.base_converged) {
    double best = 0.0;
    std::size_t best_pos = candidates.size();
    CovFitResult best_fit;
    for (std::size_t pos = 0; pos < candidates.size(); ++pos) {
      if (is_in[pos]) continue;
      std::vector<std::size_t> trial = included;
      trial.push_back(pos);
      std::vector<double> start = current.theta;
      start.push_back(0.0);
      auto r = fit_cov_foce(subjects, n_subjects, em, start, dose, f, current.omega,
                            active_covariates(candidates, trial), settings, current.etas);
      if (!r) return fail(r.error());
      remember(trial, *r);
      const double drop = current.ofv - r->ofv;
      if (!r->converged || drop < -settings.config.tol) {
        skip(pos, *r, true);
        continue;
      }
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

  // Backward elimination: every reduced model starts from the current estimates without the
  // relation.
  while (!included.empty()) {
    double least = kMaxDouble;
    std::size_t choice = included.size();
    CovFitResult choice_fit;
    for (std::size_t j = 0; j < included.size(); ++j) {
      std::vector<std::size_t> trial;
      std::vector<double> start(current.theta.begin(), current.theta.begin() + 3);
      for (std::size_t m = 0; m < included.size(); ++m) {
        if (m == j) continue;
        trial.push_back(included[m]);
        start.push_back(current.theta[3 + m]);
      }
      const auto known = trial.empty() ? fitted.end() : fitted.find(trial);
      auto r = trial.empty()          ? Result<CovFitResult>(base_fit)
               : known != fitted.end() ? Result<CovFitResult>(known->second)
                                      : fit_cov_foce(subjects, n_subjects, em, start, dose, f, current.omega,
                                                     active_covariates(candidates, trial), settings, current.etas);
      if (!r) return fail(r.error());
      if (known == fitted.end() && !trial.empty()) remember(trial, *r);
      const double rise = r->ofv - current.ofv;
      if (!r->converged || r->ofv > out.base_ofv + settings.config.tol) {
        skip(included[j], *r, false);
        continue;
      }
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
