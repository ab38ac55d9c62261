#include "sampling/posterior/chain_start.hpp"

#include <cmath>
#include <limits>

#include "inference/mle/estimator.hpp"

namespace kr::sampling::posterior {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kRandomTries = 100;

}  // namespace

void repair_start(std::vector<double>& z) {
  for (double& v : z) {
    if (std::isnan(v)) {
      v = 0.0;
    } else if (v == -kInf) {
      v = -20.0;
    } else if (v == kInf) {
      v = 20.0;
    }
  }
}

Result<std::vector<double>> mapped_start(const Posterior& posterior, std::span<const double> theta) {
  auto z = posterior.to_unconstrained(theta);
  KR_TRY(z);
  repair_start(*z);
  return std::move(*z);
}

Result<std::vector<double>> random_start(const Posterior& posterior, kr::platform::ChaCha12Rng& rng) {
  const PosteriorNll model{posterior};
  const auto dim = static_cast<std::size_t>(model.dim());
  std::vector<double> z(dim);
  for (int attempt = 0; attempt < kRandomTries; ++attempt) {
    for (double& v : z) v = rng.uniform01() * 4.0 - 2.0;
    auto theta = posterior.to_constrained(z);
    if (!theta) continue;
    auto v = model.nll(*theta);
    if (v && std::isfinite(*v)) return z;
  }
  return mapped_start(posterior, model.parameter_init());
}

kr::inference::mle::MaximumLikelihoodEstimator start_fit_estimator() {
  kr::inference::mle::MaximumLikelihoodEstimator estimator;
  estimator.max_iter = 1000;
  estimator.tol = 1e-6;
  estimator.m = 0;
  estimator.smooth_bounds = false;
  return estimator;
}

std::vector<double> mle_start_point(const Posterior& posterior) {
  const PosteriorNll model{posterior};
  auto fit = start_fit_estimator().fit_minimum(model);
  return fit && fit->converged ? fit->parameters : model.parameter_init();
}

}  // namespace kr::sampling::posterior
