#pragma once
// A model with one prior per parameter added to its negative log-likelihood: a normal
// prior adds 0.5 ((x - center) / width)^2, a flat one nothing. A fit of the wrapper is a
// MAP fit of the wrapped model, on the road of the model's own fits: what the model says
// of its parameters (scales, guard bounds, zero limits, plateau restarts) and its
// closed-form Hessian (plus the priors' 1 / width^2) pass through.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "core/try.hpp"
#include "inference/mle/estimator.hpp"
#include "optimize/cached_objective.hpp"
#include "sampling/posterior/posterior.hpp"

namespace kr::sampling::posterior {

template <kr::LogDensityModel M>
class WithPriors {
 public:
  // A MAP fit's end on a separated slope is followed by the MAP road itself (to the mode
  // the priors set there), not by the optimum check.
  static constexpr bool may_separate = false;
  WithPriors(M model, std::vector<Prior> priors) : model_(std::move(model)), priors_(std::move(priors)) {}

  std::uint64_t dim() const { return static_cast<std::uint64_t>(model_.dim()); }
  std::vector<std::string> parameter_names() const { return model_.parameter_names(); }
  std::vector<double> parameter_init() const { return model_.parameter_init(); }
  kr::core::Bounds parameter_bounds() const { return model_.parameter_bounds(); }

  Result<double> nll(std::span<const double> x) const {
    auto v = model_.nll(x);
    KR_TRY(v);
    double s = *v;
    for (std::size_t i = 0; i < priors_.size() && i < x.size(); ++i) {
      const Prior& p = priors_[i];
      if (!p.is_normal()) continue;
      if (!(p.width > 0.0 && p.width < kInf)) return fail(prior_width_error(p.width));
      const double z = (x[i] - p.center) / p.width;
      s += 0.5 * z * z;
    }
    return s;
  }

  Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    auto g = model_.grad_nll(x);
    KR_TRY(g);
    for (std::size_t i = 0; i < priors_.size() && i < x.size() && i < g->size(); ++i) {
      const Prior& p = priors_[i];
      if (!p.is_normal()) continue;
      if (!(p.width > 0.0 && p.width < kInf)) return fail(prior_width_error(p.width));
      (*g)[i] += (x[i] - p.center) / (p.width * p.width);
    }
    return std::move(*g);
  }

  Result<std::vector<double>> hessian_nll(std::span<const double> x) const
    requires kr::optimize::HasExactHessian<M>
  {
    auto h = model_.hessian_nll(x);
    KR_TRY(h);
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < priors_.size() && i < n && (i + 1) * n <= h->size(); ++i) {
      const Prior& p = priors_[i];
      if (!p.is_normal()) continue;
      if (!(p.width > 0.0 && p.width < kInf)) return fail(prior_width_error(p.width));
      (*h)[i * n + i] += 1.0 / (p.width * p.width);
    }
    return std::move(*h);
  }

  std::vector<double> parameter_scales() const
    requires kr::inference::mle::HasParameterScales<M>
  {
    return model_.parameter_scales();
  }
  std::vector<double> parameter_units() const
    requires kr::core::HasParameterUnits<M>
  {
    return model_.parameter_units();
  }
  std::vector<bool> guard_bounds() const
    requires kr::inference::mle::HasGuardBounds<M>
  {
    return model_.guard_bounds();
  }
  std::vector<bool> zero_limits() const
    requires kr::inference::mle::HasZeroLimits<M>
  {
    return model_.zero_limits();
  }
  std::vector<std::vector<double>> plateau_restarts(std::span<const double> x) const
    requires kr::inference::mle::HasPlateauRestarts<M>
  {
    return model_.plateau_restarts(x);
  }

  // No prior gives a posterior to data that no parameter value explains.
  std::string impossible_data_note() const
    requires kr::inference::mle::HasImpossibleDataNote<M>
  {
    return model_.impossible_data_note();
  }

  const M& model() const noexcept { return model_; }
  const std::vector<Prior>& priors() const noexcept { return priors_; }

 private:
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  M model_;
  std::vector<Prior> priors_;
};

}  // namespace kr::sampling::posterior
