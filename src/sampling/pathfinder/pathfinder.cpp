#include "sampling/pathfinder/pathfinder.hpp"

#include <cmath>
#include <utility>

#include "core/try.hpp"
#include "inference/mle/estimator.hpp"
#include "sampling/posterior/chain_start.hpp"

namespace kr::sampling::pathfinder {

using kr::sampling::adapt::MetricKind;
using kr::sampling::hmc::Metric;
using kr::sampling::posterior::Posterior;
using kr::sampling::posterior::PosteriorNll;

namespace {

constexpr std::size_t kAutoDenseLimit = 32;
constexpr double kVarianceFloor = 1e-10;
// The largest mapped variance taken as a local picture of the posterior: a standard
// deviation of 20, the half-width of the line on which repaired starts are placed.
constexpr double kMaxMappedVariance = 400.0;

// The slope d theta_i / d z_i at the start; 1 where it cannot rescale (not finite or below
// 1e-12 in magnitude: the parameter-scale value is kept); 0 where, for a parameter with a
// finite bound, it would turn the fit's uncertainty into a standard deviation beyond 20 on
// z. The latter is a best fit pressed against its bound (a scale 1e-10 above a lower bound
// 0 has slope 1e-10): neither the parameter-scale curvature nor its mapped value says
// anything about the spread of z there. An unbounded parameter keeps its variance, however
// wide.
std::vector<double> usable_slopes(const Posterior& posterior, const std::vector<double>& z,
                                  const std::vector<double>& uncertainties) {
  std::vector<double> d = posterior.transform().jacobian_diag(z);
  d.resize(z.size(), 1.0);
  const kr::core::Bounds bounds = posterior.model().parameter_bounds();
  for (std::size_t i = 0; i < d.size(); ++i) {
    double& v = d[i];
    if (!(std::isfinite(v) && std::abs(v) >= 1e-12)) {
      v = 1.0;
      continue;
    }
    const bool bounded = i < bounds.size() && (std::isfinite(bounds[i].first) || std::isfinite(bounds[i].second));
    if (bounded && i < uncertainties.size()) {
      const double se = uncertainties[i];
      if ((se * se) / (v * v) > kMaxMappedVariance) v = 0.0;
    }
  }
  return d;
}

}  // namespace

Metric metric_from_fit(const kr::FitResult& fit, std::span<const double> slope, std::size_t dim, MetricKind kind) {
  const bool dense_kind = kind != MetricKind::Diagonal && (kind == MetricKind::Dense || dim <= kAutoDenseLimit);
  if (dense_kind && fit.covariance && fit.parameters.size() == dim && fit.covariance->size() == dim * dim) {
    const double n = static_cast<double>(dim);
    const double w = n / (n + 5.0);
    const double ridge = (1.0 - w) * 0.001;
    std::vector<double> a(dim * dim);
    for (std::size_t i = 0; i < dim; ++i) {
      for (std::size_t k = 0; k < dim; ++k) {
        // A coordinate without a local picture (slope 0): unit variance, uncorrelated.
        const bool unknown = slope[i] == 0.0 || slope[k] == 0.0;
        const double c = unknown ? (i == k ? 1.0 : 0.0) : (*fit.covariance)[i * dim + k] / (slope[i] * slope[k]);
        a[i * dim + k] = c * w;
      }
      a[i * dim + i] += ridge;
    }
    if (auto l = kr::sampling::adapt::strict_cholesky(a, dim)) return Metric::dense(dim, std::move(*l));
  }
  std::vector<double> inv_mass(dim, 1.0);
  for (std::size_t i = 0; i < dim && i < fit.uncertainties.size(); ++i) {
    const double se = fit.uncertainties[i];
    const double s = (se * se) / (slope[i] * slope[i]);  // slope 0: inf, the default 1.0
    if (std::isfinite(s) && s > kVarianceFloor) inv_mass[i] = s;
  }
  return Metric::diagonal(std::move(inv_mass));
}

Result<PathfinderStart> pathfinder_init(const Posterior& posterior, MetricKind kind) {
  const PosteriorNll model{posterior};
  auto fit = kr::sampling::posterior::start_fit_estimator().fit(model);
  KR_TRY(fit);
  auto z = posterior.to_unconstrained(fit->parameters);
  KR_TRY(z);
  kr::sampling::posterior::repair_start(*z);

  const std::size_t dim = static_cast<std::size_t>(model.dim());
  const std::vector<double> slope = usable_slopes(posterior, *z, fit->uncertainties);
  PathfinderStart out;
  // The fit's minimiser gradients plus the 2 dim + 1 gradients of its central-difference
  // Hessian (the chain's minus log posterior has no closed-form Hessian).
  out.n_grad_evals = fit->n_gev + 2 * static_cast<std::uint64_t>(dim) + 1;

  out.z = std::move(*z);
  out.metric = metric_from_fit(*fit, slope, dim, kind);
  return out;
}

}  // namespace kr::sampling::pathfinder
