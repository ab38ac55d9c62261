#pragma once
// A model with one parameter held at a fixed value, seen as a model of one dimension
// less: its parameters are the remaining ones of the wrapped model, in the same order.
// Each evaluation expands the reduced vector into the full one and asks the wrapped
// model; errors pass unchanged. The wrapper keeps no state, takes the plain `nll` of the
// wrapped model (never its prepared state) and declares no fused evaluation.
//
// The builder guarantees fixed_idx < model.dim(); reduced vectors hold at least
// fixed_idx entries.
//
// The library's own conditional fits (profile intervals, scans, hypotests) do not take this
// road: they hold the parameter by equal bounds on the model itself, so that its scales,
// exact Hessian, guard bounds, zero limits, kinks and restarts all apply.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "core/try.hpp"
#include "inference/mle/estimator.hpp"

namespace kr::inference::profile_likelihood {

template <kr::LogDensityModel M>
class FixedParamWrapper {
 public:
  // Holding a parameter leaves the wrapped likelihood's ends as they are.
  static constexpr bool may_separate = kr::inference::mle::MaySeparate<M>;
  FixedParamWrapper(const M& model, std::uint64_t fixed_idx, double fixed_value) noexcept
      : model_(model), fixed_idx_(fixed_idx), fixed_value_(fixed_value) {}

  // The wrapped model's start values and names without the held entry.
  std::vector<double> parameter_init() const { return drop_fixed(model_.parameter_init()); }
  std::vector<std::string> parameter_names() const { return drop_fixed(model_.parameter_names()); }
  Bounds parameter_bounds() const { return drop_fixed(model_.parameter_bounds()); }
  std::uint64_t dim() const { return static_cast<std::uint64_t>(model_.dim()) - 1; }

  Result<double> nll(std::span<const double> x) const {
    const std::vector<double> full = expand(x);
    return model_.nll(full);
  }

  Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    const std::vector<double> full = expand(x);
    auto g = model_.grad_nll(full);
    KR_TRY(g);
    return drop_fixed(std::move(*g));
  }

  // (x[0..k), fixed value, x[k..n)).
  std::vector<double> expand(std::span<const double> x) const {
    const std::size_t k = static_cast<std::size_t>(fixed_idx_);
    std::vector<double> full;
    full.reserve(x.size() + 1);
    full.insert(full.end(), x.begin(), x.begin() + static_cast<std::ptrdiff_t>(k));
    full.push_back(fixed_value_);
    full.insert(full.end(), x.begin() + static_cast<std::ptrdiff_t>(k), x.end());
    return full;
  }

  const M& model() const noexcept { return model_; }
  std::uint64_t fixed_idx() const noexcept { return fixed_idx_; }
  double fixed_value() const noexcept { return fixed_value_; }

 private:
  template <class T>
  std::vector<T> drop_fixed(std::vector<T> full) const {
    std::vector<T> out;
    out.reserve(full.empty() ? 0 : full.size() - 1);
    for (std::size_t i = 0; i < full.size(); ++i) {
      if (i != fixed_idx_) out.push_back(std::move(full[i]));
    }
    return out;
  }

  const M& model_;
  std::uint64_t fixed_idx_;
  double fixed_value_;
};

// The wrapped model's natural scales without the held entry: the minimiser preconditions
// a profile fit as it does the full one.
template <kr::LogDensityModel M>
std::vector<double> natural_scales(const FixedParamWrapper<M>& wrapper) {
  std::vector<double> scales = kr::inference::mle::natural_scales(wrapper.model());
  const auto k = static_cast<std::size_t>(wrapper.fixed_idx());
  if (k < scales.size()) scales.erase(scales.begin() + static_cast<std::ptrdiff_t>(k));
  return scales;
}

}  // namespace kr::inference::profile_likelihood
