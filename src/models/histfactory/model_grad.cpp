// Value and gradient through the prepared state in one pass, for the estimators'
// repeated evaluations. The value is the prepared negative log-likelihood, bit for
// bit; the gradient is the derivative of the same function written out by hand over
// the prepared layout (model_layout.cpp: chain rule per sample, the other factors of a
// product multiplied directly, so that a zero factor is harmless). It equals the tape
// gradient up to rounding and follows the tape's rules at the floors: a yield, rate or
// Gamma value below 1e-10 passes no derivative, one at 1e-10 passes it.
//
// Models without a layout (a TemplateMorphing modifier, a parameter index out of
// range), non-finite yields, or any failure take the general road: the prepared value,
// then the tape gradient. grad_nll takes the same one-pass road (with a prepared state
// of its own), so that the contract's gradient and its prepared value-and-gradient
// agree bit for bit.

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "core/try.hpp"
#include "models/histfactory/model.hpp"
#include "models/histfactory/model_detail.hpp"
#include "models/histfactory/model_layout.hpp"

namespace kr::models::histfactory {

Result<NllGrad> HistFactoryModel::nll_grad_prepared(const PreparedModel& st, std::span<const double> x) const {
  if (st.model_ == this) {
    if (auto r = one_pass(st, x)) return std::move(*r);
  }
  auto value = st.nll(x);
  KR_TRY(value);
  auto grad = gradient_reverse(x);
  KR_TRY(grad);
  return NllGrad{*value, std::move(*grad)};
}

Result<std::vector<double>> HistFactoryModel::grad_nll(std::span<const double> x) const {
  if (x.size() == parameters.size()) {
    const auto st = prepare();
    if (auto r = one_pass(st, x)) return std::move(r->second);
  }
  return gradient_reverse(x);
}

std::optional<NllGrad> HistFactoryModel::one_pass(const PreparedModel& st, std::span<const double> x) const {
  if (!st.layout_ || x.size() != st.layout_->parameter_count) return std::nullopt;
  const detail::Layout& L = *st.layout_;
  const std::uint64_t N = L.main_bins;
  const std::uint64_t SB = L.sample_bins;

  // Expected yields once, keeping each sample's shifted nominal and factors; the value
  // from a floored copy, exactly as the prepared nll.
  // Every element is written before it is read (w of the included channels only).
  const std::unique_ptr<double[]> work(new double[3 * N + 2 * SB + 2 * L.max_bins + L.group_bins + L.scalars.size()]);
  double* expected = work.get();
  double* floored = expected + N;
  double* w = floored + N;
  double* base = w + N;
  double* factor = base + SB;
  double* tmp = factor + SB;
  double* scalars = tmp + 2 * L.max_bins + L.group_bins;
  detail::layout_expected(L, x.data(), expected, base, factor, true, scalars);
  std::copy_n(expected, N, floored);
  auto value = st.finish(x, std::span<double>(floored, N));
  if (!value || !std::isfinite(*value)) return std::nullopt;

  // d nll / d expected yield per main bin (0 below the floor).
  for (const auto& ch : L.channels) {
    if (!ch.included) continue;
    for (std::uint64_t i = ch.offset; i < ch.offset + ch.bins; ++i) {
      const double nu = expected[i];
      const double n = st.observed_[i];
      w[i] = nu >= 1e-10 ? (n > 0.0 ? 1.0 - n / nu : 1.0) : 0.0;
    }
  }
  std::vector<double> grad(x.size(), 0.0);
  detail::layout_gradient(L, x.data(), w, base, factor, scalars, tmp, grad.data());
  for (const auto& t : st.aux_) grad[t.param] += t.term.slope(x[t.param]);
  for (const auto& c : st.constraints_) {
    const double theta = x[c.param];
    if (c.gamma) {
      grad[c.param] += detail::gamma_constraint_slope(c.a, theta);
    } else {
      grad[c.param] += ((theta - c.a) / c.b) / c.b;
    }
  }
  return NllGrad{*value, std::move(grad)};
}

}  // namespace kr::models::histfactory
