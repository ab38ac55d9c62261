#pragma once
// Newton steps on a nested population objective: any object with laplace_ofv(x) (the
// objective with every subject's mode re-optimised from a warm-start cache) and cache() (that
// cache). The fits of the population roads and of the covariate search share them.

#include <cmath>
#include <vector>

#include "core/error.hpp"
#include "pharma/nlme/inner.hpp"
#include "pharma/nlme/omega.hpp"
#include "platform/cancel.hpp"

namespace kr::pharma {

// A subject's term of the Laplace objective at its mode: 2 F_i + ln det H_i + ln det Omega +
// the ln(2 pi) of its densities (density_constant).
inline double laplace_subject_term(const InnerLaplace& mode, double ld_omega, double density_constant) {
  return 2.0 * mode.objective + log_det(mode.hessian) + ld_omega + density_constant;
}

// The population objective from the subjects' terms: their sum, in subject order, over the
// subjects with observations; the sentinel when it is not finite.
inline Result<double> sum_subject_terms(const std::vector<SubjectObs>& subjects,
                                        const Result<std::vector<double>>& terms) {
  if (!terms) return fail(terms.error());
  double total = 0.0;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (!subjects[i].empty()) total += (*terms)[i];
  }
  return std::isfinite(total) ? total : kOfvSentinel;
}

// Step of the central differences of the nested objective in phase B. The objective carries
// rounding noise of order 1e-5 (the inner Hessian is itself a second difference with step
// 1e-5), so second differences of it need a step this large to be dominated by curvature.
constexpr double kNestedStep = 0.01;

// The local quadratic model of the nested objective at x: value and gradient from central
// differences on the axes, every evaluation started from the modes at x; the Hessian from the
// same axis values and one diagonal corner pair per pair of axes, or the one of an earlier
// model passed in `reuse` (the gradient then costs 2n evaluations instead of n^2 + n); the
// Newton step H^-1 g, with H shifted until it is positive definite; and the expected decrease
// g^T H^-1 g / 2. Frozen entries keep gradient 0 and a unit row, so they never move.
struct NewtonModel {
  double value = kOfvSentinel;
  Matrix hessian;
  Vector step;
  double edm = 0.0;
};

template <class Nested>
Result<NewtonModel> nested_newton_model(Nested& nested, const Vector& x, const std::vector<bool>& frozen,
                                        const Matrix* reuse) {
  const std::size_t n = x.size();
  NewtonModel m;
  auto f0 = nested.laplace_ofv(x);
  if (!f0) return fail(f0.error());
  m.value = *f0;
  m.step.assign(n, 0.0);
  if (m.value >= kOfvSentinel) return m;
  // Every evaluation of the stencil starts from the modes at x moved along the mode shifts
  // seen at x + h e_k (a first-order prediction of the modes at the point), so that the inner
  // searches start where they end up.
  const std::vector<Vector> snapshot = nested.cache();
  std::vector<std::vector<Vector>> shift(n);
  Vector e = x;
  auto eval = [&](std::size_t a, std::size_t b, double w) -> Result<double> {
    std::vector<Vector>& cache = nested.cache();
    cache = snapshot;
    for (std::size_t k : {a, b}) {
      if (k >= n || shift[k].empty()) continue;
      for (std::size_t s = 0; s < cache.size(); ++s) {
        for (std::size_t j = 0; j < cache[s].size(); ++j) cache[s][j] += w * shift[k][s][j];
      }
    }
    return nested.laplace_ofv(e);
  };
  auto record_shift = [&](std::size_t k) {
    const std::vector<Vector>& cache = nested.cache();
    shift[k] = cache;
    for (std::size_t s = 0; s < cache.size(); ++s) {
      for (std::size_t j = 0; j < cache[s].size(); ++j) shift[k][s][j] -= snapshot[s][j];
    }
  };
  const double h = kNestedStep;
  Vector fp(n, 0.0), fm(n, 0.0), g(n, 0.0);
  m.hessian = reuse ? *reuse : Matrix(n, Vector(n, 0.0));
  Matrix& hess = m.hessian;
  for (std::size_t i = 0; i < n; ++i) {
    if (frozen[i]) continue;
    e[i] = x[i] + h;
    auto p = eval(n, n, 0.0);
    if (!p) return fail(p.error());
    record_shift(i);
    e[i] = x[i] - h;
    auto q = eval(i, n, -1.0);
    if (!q) return fail(q.error());
    e[i] = x[i];
    fp[i] = *p;
    fm[i] = *q;
    g[i] = (fp[i] - fm[i]) / (2.0 * h);
    if (!reuse) hess[i][i] = (fp[i] - 2.0 * m.value + fm[i]) / (h * h);
  }
  for (std::size_t i = 0; i < n && !reuse; ++i) {
    if (frozen[i]) continue;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (frozen[j]) continue;
      e[i] = x[i] + h;
      e[j] = x[j] + h;
      auto pp = eval(i, j, 1.0);
      if (!pp) return fail(pp.error());
      e[i] = x[i] - h;
      e[j] = x[j] - h;
      auto mm = eval(i, j, -1.0);
      if (!mm) return fail(mm.error());
      e[i] = x[i];
      e[j] = x[j];
      hess[i][j] = hess[j][i] =
          (*pp - fp[i] - fp[j] + 2.0 * m.value - fm[i] - fm[j] + *mm) / (2.0 * h * h);
    }
  }
  nested.cache() = snapshot;
  for (std::size_t i = 0; i < n; ++i) {
    if (frozen[i]) hess[i][i] = 1.0;
  }
  double scale = 1.0;
  for (std::size_t i = 0; i < n; ++i) scale = std::fmax(scale, std::fabs(hess[i][i]));
  double mu = 0.0;
  while (!solve_shifted_spd(hess, mu, g, m.step)) {
    mu = mu == 0.0 ? 1e-8 * scale : mu * 10.0;
    if (!std::isfinite(mu) || mu > 1e20 * scale) {
      // No curvature to trust: a short steepest-descent step.
      for (std::size_t i = 0; i < n; ++i) m.step[i] = g[i] / scale;
      break;
    }
  }
  for (std::size_t i = 0; i < n; ++i) m.edm += 0.5 * g[i] * m.step[i];
  if (!std::isfinite(m.edm)) m.edm = kOfvSentinel;
  return m;
}

// Newton steps on a nested objective from x until the expected decrease passes the test
// (true), the objective cannot be evaluated or lowered any further (false), or n_iter reaches
// max_iter (false). Each model counts as one iteration.
template <class Nested>
Result<bool> newton_phase(Nested& nested, Vector& x, const std::vector<bool>& frozen, unsigned& n_iter,
                          unsigned max_iter, double tol, double rel_tol) {
  // Near the optimum the curvature barely changes from one step to the next: after a full
  // Newton step that was expected to gain little, the next model keeps the Hessian.
  Matrix kept;
  bool keep = false;
  while (n_iter < max_iter) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    auto local = nested_newton_model(nested, x, frozen, keep ? &kept : nullptr);
    if (!local) return fail(local.error());
    ++n_iter;
    // Every evaluation at the sentinel: the zero gradient is no optimum.
    if (local->value >= kOfvSentinel) return false;
    // Converged when the expected decrease to the optimum of the local quadratic model is
    // below the tolerance; a small change of the objective alone proves nothing.
    if (local->edm < tol || local->edm < rel_tol * std::fabs(local->value)) return true;
    bool moved = false;
    double a = 1.0;
    double gained = 0.0;
    Vector trial = x;
    const bool fresh = !keep;
    // Each trial starts from the modes at x, not from those of a longer trial that failed.
    const std::vector<Vector> at_x = nested.cache();
    for (int t = 0; t < 15; ++t, a *= 0.5) {
      nested.cache() = at_x;
      for (std::size_t k = 0; k < x.size(); ++k) {
        const double step = std::fmin(std::fmax(-a * local->step[k], -0.5), 0.5);
        trial[k] = std::fmin(std::fmax(x[k] + step, -20.0), 20.0);
      }
      auto ft = nested.laplace_ofv(trial);
      if (!ft) return fail(ft.error());
      if (*ft < local->value) {
        x = trial;
        moved = true;
        gained = local->value - *ft;
        break;
      }
    }
    if (!moved) {
      nested.cache() = at_x;
      // The kept curvature may be what failed: try again with a fresh one.
      if (!fresh) {
        keep = false;
        continue;
      }
      // No decrease along a descent direction while the model still expects one: the
      // objective cannot be resolved any further, and that is no proven optimum.
      return false;
    }
    // The curvature is kept only where the full step gained what it predicted: where the
    // objective flattens (a variance falling toward 0 in ln SD) an old curvature is too
    // large, and its ever shorter steps would crawl.
    keep = a == 1.0 && local->edm < 10.0 && gained > 0.5 * local->edm && gained < 1.5 * local->edm;
    if (keep) kept = std::move(local->hessian);
  }
  return false;
}

// Whether the model at x passes the expected-decrease test, without moving.
template <class Nested>
Result<bool> optimum_confirmed(Nested& nested, const Vector& x, const std::vector<bool>& frozen, double tol,
                               double rel_tol) {
  auto local = nested_newton_model(nested, x, frozen, nullptr);
  if (!local) return fail(local.error());
  return local->value < kOfvSentinel && (local->edm < tol || local->edm < rel_tol * std::fabs(local->value));
}

}  // namespace kr::pharma
