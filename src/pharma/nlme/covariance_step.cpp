/*
 * Turns a finished population fit into standard errors by differencing its OFV around the packed
 * estimates. Both entry points supply a function for one subject's OFV term and pass it to
 * step_over, which packs the parameters and wraps that function in a population objective and a
 * single-subject objective. The objectives unpack every trial vector again, so the order of
 * entries in the pack and unpack functions must agree. compute_covariance_step_from_objectives
 * then builds R from the first objective and S from the second, and derives the covariances from
 * them. A failure at any stage yields an absent result, not a partial one.
 */
#include "pharma/nlme/covariance_step.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>

#include "platform/cancel.hpp"
#include "platform/pool.hpp"

namespace kr::pharma {

namespace {

// Steps on the log-parameter scale: R by second differences, S by first differences.
constexpr double kRStep = 1e-2;
// First differences divide noise by h, second differences by h squared. Noise of 1e-5 becomes
// about 1e-5 / 2e-3 = 0.005 here, but at this step a second difference would make it about 1e-5 /
// 1e-6 = 10, hence the wider step for R.
constexpr double kSStep = 1e-3;

std::uint8_t kind_code(ErrorKind k) { return static_cast<std::uint8_t>(k); }

// The subject's term of the OFV at its re-optimised mode (warm start from `eta0`).
template <class Opt, class Obj, class Hess>
double subject_term(const SubjectObs& obs, double ld_omega, double lloq, bool censored, Opt&& opt, Obj&& obj,
                    Hess&& hess) {
  // The mode comes first because the objective and the Hessian must be taken at the same point.
  // Their sum is the Laplace approximation of the subject's -2 log-likelihood, the factor 2
  // putting the inner objective on that scale.
  const Vector eta = opt();
  return 2.0 * obj(eta) + log_det(hess(eta)) + ld_omega + density_constant(obs, lloq, censored);
}

// Returns positions in the full subject list, not a renumbering, because doses and etas are looked
// up by the same index. With observations only for subjects 0 and 2 the result is {0, 2}.
std::vector<std::size_t> subjects_with_obs(const std::vector<SubjectObs>& subjects) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (!subjects[i].empty()) out.push_back(i);
  }
  return out;
}

}  // namespace

CovPack pack_log_params_for_cov(const Vector& theta, const OmegaMatrix& omega, const ErrorModel& em) {
  CovPack p;
  auto push = [&](double v, bool logged, std::string name) {
    p.values.push_back(logged ? std::log(std::fmax(v, 1e-30)) : v);
    p.log_scale.push_back(logged);
    p.names.push_back(std::move(name));
  };
  for (std::size_t k = 0; k < theta.size(); ++k) push(theta[k], true, "theta_" + std::to_string(k));
  const Vector sd = omega.sds();
  for (std::size_t j = 0; j < sd.size(); ++j) push(sd[j], true, "omega_sd_" + std::to_string(j));
  switch (em.kind) {
    case ErrorKind::Additive: push(em.a, true, "sigma_add"); break;
    case ErrorKind::Proportional: push(em.a, true, "sigma_prop"); break;
    case ErrorKind::Combined:
      push(em.a, true, "sigma_add");
      push(em.b, true, "sigma_prop");
      break;
    case ErrorKind::Exponential: push(em.a, true, "sigma_exp"); break;
    case ErrorKind::Power:
      push(em.a, true, "sigma_power");
      // The exponent is the one entry kept on its natural scale; its flag tells the standard error
      // code not to rescale it.
      push(em.b, false, "power");
      break;
  }
  p.kind_code = kind_code(em.kind);
  return p;
}

// Reads x purely by position and does not check its length: it must hold n_theta + n_eta entries
// plus one error parameter, or two for the combined and power models. Omega comes back diagonal.
Result<CovUnpacked> unpack_log_params_for_cov(const Vector& x, std::size_t n_theta, std::size_t n_eta,
                                              std::uint8_t code) {
  CovUnpacked u;
  // Tested before the cast, since the switch below has no default and would leave error_model as
  // constructed.
  if (code > 4) return fail(Error::validation("unknown error-model tag in covariance step"));
  for (std::size_t k = 0; k < n_theta; ++k) u.theta.push_back(std::exp(x[k]));
  Vector sd(n_eta);
  for (std::size_t j = 0; j < n_eta; ++j) sd[j] = std::exp(x[n_theta + j]);
  auto om = OmegaMatrix::from_diagonal(sd);
  if (!om) return fail(om.error());
  u.omega = std::move(*om);
  const std::size_t r = n_theta + n_eta;
  switch (static_cast<ErrorKind>(code)) {
    case ErrorKind::Additive: u.error_model = ErrorModel::additive(std::exp(x[r])); break;
    case ErrorKind::Proportional: u.error_model = ErrorModel::proportional(std::exp(x[r])); break;
    case ErrorKind::Combined: u.error_model = ErrorModel::combined(std::exp(x[r]), std::exp(x[r + 1])); break;
    case ErrorKind::Exponential: u.error_model = ErrorModel::exponential(std::exp(x[r])); break;
    case ErrorKind::Power: u.error_model = ErrorModel::power(std::exp(x[r]), x[r + 1]); break;
  }
  const bool power = static_cast<ErrorKind>(code) == ErrorKind::Power;
  // Mirrors the packing: with the power model the last entry was stored without a log, so it is
  // copied and not exponentiated.
  for (std::size_t i = 0; i < x.size(); ++i) u.natural.push_back(power && i + 1 == x.size() ? x[i] : std::exp(x[i]));
  return u;
}

// Central differences with step 1e-4, two evaluations per entry; the first failing evaluation ends
// the call with its error. For f = x^2 at 3 this gives (9.00060001 - 8.99940001) / 2e-4 = 6.
Result<Vector> numeric_grad_fn(const PackedObjective& f, const Vector& x) {
  Vector g(x.size());
  Vector e = x;
  for (std::size_t i = 0; i < x.size(); ++i) {
    e[i] = x[i] + 1e-4;
    auto fp = f(e);
    if (!fp) return fail(fp.error());
    e[i] = x[i] - 1e-4;
    auto fm = f(e);
    if (!fm) return fail(fm.error());
    // Restored by copying, not by adding the step back, so that no rounding is carried to the next
    // axis.
    e[i] = x[i];
    g[i] = (*fp - *fm) / 2e-4;
  }
  return g;
}

std::optional<CovarianceStepResult> compute_covariance_step_from_objectives(
    const Vector& x, const std::vector<bool>& log_scale, const std::vector<std::string>& names,
    const PackedObjective& population, const SubjectObjective& per_subject,
    const std::vector<std::size_t>& subjects, bool parallel_subjects) {
  // R costs 1 + p + p^2 population evaluations, 31 for p = 5, and S costs 2p evaluations per
  // subject. R is inverted before any subject gradient is computed, so an unusable R ends the step
  // early.
  const std::size_t p = x.size();
  if (p == 0) return std::nullopt;
  // R by central second differences of the population objective with step kRStep: the
  // objective carries rounding noise of about 1e-5 from the finite-difference inner Hessians
  // at moving modes, which differences of differences at 1e-3 and 1e-4 would amplify into
  // R entries of the order of the entries themselves.
  Matrix r(p, Vector(p, 0.0));
  Vector e = x;
  // Folds errors and non-finite values into one absent case, which keeps NaN and infinity out of
  // R.
  auto eval = [&](const Vector& at) -> std::optional<double> {
    auto v = population(at);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return *v;
  };
  const std::optional<double> f0 = eval(x);
  if (!f0) return std::nullopt;
  const double h2 = kRStep * kRStep;
  // The axis values serve the off-diagonal entries too: one diagonal corner pair per pair
  // of axes, (f(++) - f(+.) - f(.+) + 2 f0 - f(-.) - f(.-) + f(--)) / 2h^2.
  Vector fp(p), fm(p);
  for (std::size_t k = 0; k < p; ++k) {
    // Cancellation is polled once per axis and looks the same to the caller as a failed
    // evaluation.
    if (kr::platform::cancel::cancelled()) return std::nullopt;
    e[k] = x[k] + kRStep;
    const auto vp = eval(e);
    e[k] = x[k] - kRStep;
    const auto vm = eval(e);
    e[k] = x[k];
    if (!vp || !vm) return std::nullopt;
    fp[k] = *vp;
    fm[k] = *vm;
    r[k][k] = (fp[k] - 2.0 * *f0 + fm[k]) / h2;
  }
  for (std::size_t k = 0; k < p; ++k) {
    if (kr::platform::cancel::cancelled()) return std::nullopt;
    for (std::size_t j = k + 1; j < p; ++j) {
      double corner[2];
      for (int c = 0; c < 2; ++c) {
        const double sgn = c == 0 ? 1.0 : -1.0;
        e[k] = x[k] + sgn * kRStep;
        e[j] = x[j] + sgn * kRStep;
        const auto v = eval(e);
        if (!v) return std::nullopt;
        corner[c] = *v;
      }
      // Both coordinates must be back at the estimate, since e is reused for the next pair.
      e[k] = x[k];
      e[j] = x[j];
      // For f = x * y at the origin both corners are h^2 and the axis values are 0, giving 2h^2 /
      // 2h^2 = 1, the exact mixed derivative. Writing both triangles together keeps R symmetric.
      r[k][j] = r[j][k] = (corner[0] - fp[k] - fp[j] + 2.0 * *f0 - fm[k] - fm[j] + corner[1]) / (2.0 * h2);
    }
  }
  std::optional<Matrix> r_inv = invert_matrix_strict(r);
  if (!r_inv) return std::nullopt;
  // A zero variance would report a standard error of 0: no usable inverse either.
  for (std::size_t k = 0; k < p; ++k) {
    // Written as a negation so that NaN, which compares false, is refused as well.
    if (!((*r_inv)[k][k] > 0.0)) return std::nullopt;
  }
  // Each subject's gradient by central first differences (absent when an evaluation fails).
  auto gradients = map_subjects(subjects.size(), parallel_subjects, [&](std::size_t n) -> std::optional<Vector> {
    // n counts within the list, while subj is the index the objective expects. Each call perturbs
    // its own copy of x because calls may run at the same time.
    const std::size_t subj = subjects[n];
    Vector at = x;
    Vector g(p);
    for (std::size_t b = 0; b < p; ++b) {
      at[b] = x[b] + kSStep;
      auto fp = per_subject(subj, at);
      at[b] = x[b] - kSStep;
      auto fm = per_subject(subj, at);
      at[b] = x[b];
      if (!fp || !fm || !std::isfinite(*fp) || !std::isfinite(*fm)) return std::nullopt;
      g[b] = (*fp - *fm) / (2.0 * kSStep);
    }
    return g;
  });
  if (!gradients) return std::nullopt;
  Matrix s(p, Vector(p, 0.0));
  for (const std::optional<Vector>& g : *gradients) {
    // One missing gradient voids the whole step; leaving it out would make S a sum over fewer
    // subjects than R.
    if (!g) return std::nullopt;
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t b = 0; b < p; ++b) s[a][b] += (*g)[a] * (*g)[b];
    }
  }
  CovarianceStepResult out;
  out.parameter_names = names;
  // No factor is needed here: with R twice the information and S built from gradients of -2
  // log-likelihood, the 4 in S cancels the two halves from the inverses. The plain covariance does
  // need its factor 2, applied below.
  out.robust_covariance = mat_mul(mat_mul(*r_inv, s), *r_inv);
  out.covariance = *r_inv;
  for (auto& row : out.covariance) {
    for (double& v : row) v *= 2.0;
  }
  out.se.resize(p);
  out.rse_pct.resize(p);
  for (std::size_t k = 0; k < p; ++k) {
    // Delta method: for a logged parameter the natural-scale error is the log-scale one times the
    // value. An estimate of 5 with log-scale variance 0.04 has sd 0.2, se 1.0 and a relative error
    // of 20 percent.
    const double v = log_scale[k] ? std::exp(x[k]) : x[k];
    const double sd = std::sqrt(std::fmax(out.covariance[k][k], 0.0));
    out.se[k] = log_scale[k] ? sd * std::fabs(v) : sd;
    // An estimate at or next to zero, such as a power exponent of 0, reports an infinite relative
    // error in place of a division by zero.
    out.rse_pct[k] = std::fabs(v) > 1e-30 ? 100.0 * out.se[k] / std::fabs(v) : std::numeric_limits<double>::infinity();
  }
  Eigen::MatrixXd sym(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) sym(i, j) = 0.5 * (r[i][j] + r[j][i]);
  }
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(sym, Eigen::EigenvaluesOnly);
  double largest = 0.0;
  double smallest = std::numeric_limits<double>::infinity();
  for (Eigen::Index i = 0; i < eig.eigenvalues().size(); ++i) {
    const double lam = eig.eigenvalues()[i];
    out.r_eigenvalues.push_back(lam);
    largest = std::fmax(largest, std::fabs(lam));
    // Only eigenvalues above 1e-12 can be the smallest, while the largest is taken by magnitude.
    // Eigenvalues -3, 0.5 and 4 give 4 / 0.5 = 8, so a negative one shows in r_eigenvalues and not
    // in this ratio. With none above the threshold the number is infinite.
    if (lam > 1e-12 && lam < smallest) smallest = lam;
  }
  out.r_condition_number = std::isinf(smallest) ? std::numeric_limits<double>::infinity() : largest / smallest;
  out.r_matrix = std::move(r);
  out.s_matrix = std::move(s);
  return out;
}

namespace {

// The two objectives over the packed vector, built from term(subject, unpacked, ln det Omega).
// parallel: the subjects' terms may run on the pool (not for a prediction function that is
// not thread-safe).
template <class Term>
std::optional<CovarianceStepResult> step_over(const std::vector<SubjectObs>& subjects, const Vector& theta,
                                              const OmegaMatrix& omega, const ErrorModel& em, bool parallel,
                                              Term&& term) {
  // The lambdas below hold pack and the arguments by reference, which is sound because both
  // objectives are used only within this call.
  const CovPack pack = pack_log_params_for_cov(theta, omega, em);
  const std::size_t n_theta = theta.size();
  const std::size_t n_eta = omega.dim();
  const std::vector<std::size_t> list = subjects_with_obs(subjects);
  PackedObjective population = [&](const Vector& x) -> Result<double> {
    auto u = unpack_log_params_for_cov(x, n_theta, n_eta, pack.kind_code);
    if (!u) return fail(u.error());
    const double ld_omega = u->omega.log_det();
    // Subject terms (on the pool when allowed), summed in subject order.
    auto terms = map_subjects(list.size(), parallel, [&](std::size_t k) { return term(list[k], *u, ld_omega); });
    if (!terms) return fail(terms.error());
    // Floating-point sums depend on their order, and these totals are differenced, so a fixed
    // order keeps thread timing out of R.
    double total = 0.0;
    for (double v : *terms) total += v;
    return total;
  };
  // Takes an index into the full subject list. Both objectives use the same term, so S holds
  // gradients of the very summands that make up R's objective.
  SubjectObjective single = [&](std::size_t s, const Vector& x) -> Result<double> {
    auto u = unpack_log_params_for_cov(x, n_theta, n_eta, pack.kind_code);
    if (!u) return fail(u.error());
    return term(s, *u, u->omega.log_det());
  };
  return compute_covariance_step_from_objectives(pack.values, pack.log_scale, pack.names, population, single, list,
                                                 parallel);
}

}  // namespace

// doses and etas are indexed by subject and must reach every subject that has observations.
// Without an lloq the limit is passed as 0 and the censored flag is false.
std::optional<CovarianceStepResult> compute_covariance_step_generic(
    const std::vector<SubjectObs>& subjects, const Vector& theta, const OmegaMatrix& omega, std::optional<double> lloq,
    const ErrorModel& em, const std::vector<Vector>& etas, std::size_t /*n_eta*/, const Vector& doses,
    const ConcFn& conc_fn, unsigned max_inner_iter) {
  const bool censored = lloq.has_value();
  const double lq = lloq.value_or(0.0);
  return step_over(subjects, theta, omega, em, conc_fn_thread_safe(conc_fn), [&](std::size_t s, const CovUnpacked& u, double ld_omega) {
    const SubjectObs& obs = subjects[s];
    // Every search starts from the fitted eta, not from the last perturbed mode, so a term depends
    // on its parameters alone and not on which points were evaluated before it.
    auto opt = [&] {
      return *inner_optimize_eta_generic(obs, u.theta, u.omega, doses[s], lq, u.error_model, etas[s], max_inner_iter,
                                         conc_fn, censored);
    };
    auto obj = [&](const Vector& eta) {
      return inner_objective_generic(obs, u.theta, u.omega, u.error_model, doses[s], lq, eta, conc_fn, censored);
    };
    auto hess = [&](const Vector& eta) {
      return inner_hessian_generic(obs, u.theta, u.omega, u.error_model, doses[s], lq, eta, conc_fn, censored);
    };
    return subject_term(obs, ld_omega, lq, censored, opt, obj, hess);
  });
}

// Differs from the generic version in always allowing the pool and in getting objective and
// Hessian from one inner_laplace call. The sum is therefore written out here and has to stay in
// step with subject_term.
std::optional<CovarianceStepResult> compute_covariance_step_1cpt(
    const std::vector<SubjectObs>& subjects, const Vector& theta, const OmegaMatrix& omega, double f,
    std::optional<double> lloq, const ErrorModel& em, const Vector& doses, const std::vector<Vector>& etas,
    unsigned max_inner_iter) {
  const bool censored = lloq.has_value();
  const double lq = lloq.value_or(0.0);
  return step_over(subjects, theta, omega, em, true, [&](std::size_t s, const CovUnpacked& u, double ld_omega) {
    const SubjectObs& obs = subjects[s];
    const InnerLaplace t = inner_laplace(obs, u.theta, u.omega, doses[s], f, lq, u.error_model, etas[s],
                                         max_inner_iter, censored);
    return 2.0 * t.objective + log_det(t.hessian) + ld_omega + density_constant(obs, lq, censored);
  });
}

}  // namespace kr::pharma
