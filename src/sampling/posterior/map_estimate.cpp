#include "sampling/posterior/map_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/given_start.hpp"
#include "core/try.hpp"
#include "inference/mle/estimator.hpp"
#include "inference/mle/hessian.hpp"
#include "optimize/lbfgsb_optimizer.hpp"
#include "platform/log.hpp"
#include "platform/number_text.hpp"
#include "sampling/posterior/flat_slope.hpp"

namespace kr::sampling::posterior {

namespace {

// Sum of the normal-prior kernels at x; unusable widths and flat priors add nothing.
double log_prior_at(const std::vector<Prior>& priors, std::span<const double> x) {
  double total = 0.0;
  const std::size_t n = std::min(priors.size(), x.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Prior& p = priors[i];
    if (!p.is_normal() || !(p.width > 0.0 && std::isfinite(p.width))) continue;
    const double z = (x[i] - p.center) / p.width;
    total += (z * -0.5) * z;
  }
  return total;
}

std::optional<std::vector<double>> standard_errors(const Result<DenseMatrix>& hessian, std::size_t n) {
  if (!hessian) {
    kr::platform::log::warn(kLogTarget, "MAP: Hessian computation failed: " + hessian.error().display());
    return std::nullopt;
  }
  auto cov = kr::inference::mle::invert_with_ridge(*hessian, n);
  if (!cov) {
    kr::platform::log::warn(kLogTarget, "MAP: Hessian inversion failed, standard errors unavailable");
    return std::nullopt;
  }
  std::vector<double> se(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = (*cov)(i, i);
    se[i] = (v > 0.0 && std::isfinite(v)) ? std::sqrt(v) : std::nan("");
  }
  return se;
}

std::optional<std::vector<double>> shrinkage_against_mle(const kr::core::ModelView& model,
                                                         std::span<const double> params) {
  kr::inference::mle::MaximumLikelihoodEstimator mle;
  mle.max_iter = 1000;
  mle.tol = 1e-6;
  mle.m = 0;
  mle.smooth_bounds = false;
  auto fit = mle.fit(model);
  if (!fit) {
    kr::platform::log::warn(kLogTarget, "MAP: MLE fit for shrinkage failed: " + fit.error().display());
    return std::nullopt;
  }
  const std::vector<double>& best = fit->parameters;
  const std::size_t k = std::min(best.size(), params.size());
  std::vector<double> out(k);
  for (std::size_t i = 0; i < k; ++i) {
    const double d = params[i] - best[i];
    out[i] = std::abs(best[i]) < 1e-15 ? d : d / best[i];
  }
  return out;
}


}  // namespace

Result<double> MapObjective::eval(std::span<const double> x) const {
  auto lp = posterior_.logpdf(x);
  KR_TRY(lp);
  return -*lp;
}

Result<std::vector<double>> MapObjective::gradient(std::span<const double> x) const {
  auto g = posterior_.grad(x);
  KR_TRY(g);
  for (double& v : *g) v = -v;
  return g;
}

Result<MapEstimateResult> map_estimate(const Posterior& posterior, const MapEstimateConfig& config) {
  const kr::core::ModelView& model = posterior.model();
  const std::uint64_t n = model.dim();
  if (config.init && config.init->size() != n) {
    return fail(Error::validation("map_estimate: init length " + std::to_string(config.init->size()) +
                                  " != model.dim() " + std::to_string(n)));
  }
  if (config.init) {
    const std::vector<double>& init = *config.init;
    for (std::size_t i = 0; i < init.size(); ++i) {
      if (!std::isfinite(init[i])) {
        return fail(Error::validation("map_estimate: init[" + std::to_string(i) + "] must be finite, got " +
                                      kr::platform::plain_float(init[i])));
      }
    }
    KR_TRY(kr::core::check_given_start(model, init, "map_estimate: init"));
  }
  // Every gradient passes an infinite tolerance: the start itself would be called converged.
  // NaN and negative tolerances are the optimiser's to refuse.
  if (config.tol == std::numeric_limits<double>::infinity()) {
    return fail(Error::validation("map_estimate: tol must be finite, got inf"));
  }
  const std::vector<double> start = config.init ? *config.init : model.parameter_init();
  const Bounds bounds = model.parameter_bounds();

  kr::optimize::LbfgsbOptimizer optimizer;
  optimizer.max_iter = config.max_iter;
  optimizer.tol = config.tol;
  optimizer.m = config.m;
  optimizer.smooth_bounds = false;
  optimizer.line_search = kr::optimize::LineSearchMode::Standard;
  const MapObjective objective(posterior);
  auto opt = optimizer.minimize(objective, start, bounds);
  KR_TRY(opt);

  MapEstimateResult out;
  out.n_iter = opt->n_iter;
  out.converged = opt->converged;
  std::vector<std::string> names = model.parameter_names();
  Result<DenseMatrix> hessian;
  if (opt->converged) {
    auto follow = follow_flat_slope(objective, posterior.priors(), std::move(opt->parameters), bounds);
    KR_TRY(follow);
    out.params = std::move(follow->x);
    hessian = std::move(follow->hessian);
    if (follow->moved) {
      auto f = objective.eval(out.params);
      KR_TRY(f);
      opt->nll = *f;
    }
    if (follow->end == SlopeEnd::NoMode) {
      out.converged = false;
      kr::platform::log::warn(kLogTarget, "MAP: " + no_mode_text(follow->direction, names));
    } else if (follow->end == SlopeEnd::Unsettled) {
      out.converged = false;
    }
  } else {
    out.params = std::move(opt->parameters);
    if (config.compute_se) hessian = map_hessian(objective, out.params);
  }
  out.nll_posterior = opt->nll;
  auto nll = model.nll(out.params);
  KR_TRY(nll);
  out.nll = *nll;
  out.log_prior = log_prior_at(posterior.priors(), out.params);
  if (!names.empty()) out.param_names = std::move(names);
  if (config.compute_se) out.se = standard_errors(hessian, n);
  if (config.compute_shrinkage) out.shrinkage = shrinkage_against_mle(model, out.params);
  return out;
}

std::optional<std::vector<std::vector<double>>> invert_spd(const std::vector<std::vector<double>>& rows) {
  const std::size_t n = rows.size();
  DenseMatrix a = DenseMatrix::zeros(n, n);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t cols = std::min(n, rows[r].size());
    for (std::size_t c = 0; c < cols; ++c) a(r, c) = rows[r][c];
  }
  auto inverse = kr::inference::mle::invert_with_ridge(a, n);
  if (!inverse) return std::nullopt;
  std::vector<std::vector<double>> out(n, std::vector<double>(n));
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) out[r][c] = (*inverse)(r, c);
  }
  return out;
}

}  // namespace kr::sampling::posterior
