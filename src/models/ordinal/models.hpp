#pragma once
// Ordinal regression of a response with K ordered levels: cumulative logit and cumulative
// probit. No intercept: K - 1 cutpoints carry the location, kept increasing as running
// sums of softplus terms of unconstrained raw parameters.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "core/aliased.hpp"
#include "models/regression/dense_x.hpp"

namespace kr::models::ordinal {

using kr::models::regression::DenseX;
using kr::models::regression::DesignInput;

// Data and parameter layout shared by both links: beta (p), then cut_raw (K - 1).
class OrderedData {
 public:
  static Result<OrderedData> create(DesignInput x, std::vector<std::uint8_t> y,
                                    std::uint64_t n_levels);

  // The coefficients at 0, the cut points where the cumulative proportions of the levels put
  // them for the logit link.
  std::vector<double> parameter_init() const;
  std::vector<std::string> parameter_names() const;
  kr::Bounds parameter_bounds() const;
  std::uint64_t dim() const noexcept { return x_.p + n_levels_ - 1; }
  // The coefficients' column scales, then 1 for each raw cutpoint.
  std::vector<double> parameter_scales() const {
    std::vector<double> s = kr::models::regression::coefficient_scales(x_, false);
    s.resize(static_cast<std::size_t>(dim()), 1.0);
    return s;
  }

  // The coefficients whose columns are combinations of those before them or constant (the
  // cut points take the constant), held at 0.
  std::span<const kr::core::AliasedCoefficient> aliased_coefficients() const noexcept { return aliased_; }

  const DenseX& x() const noexcept { return x_; }

  // "no finite maximum: ..." where a level has no rows (its cut points run off, or two of
  // them merge), naming the raw cut points that move and the empty levels; empty where every
  // level has rows. A fact of the data, judged once when the model is built.
  std::string no_maximum_note() const { return empty_levels_note_; }

 protected:
  // The start with the logit cut points times `spread`.
  std::vector<double> cut_start(double spread) const;

 public:
  const std::vector<std::uint8_t>& y() const noexcept { return y_; }
  std::uint64_t n_levels() const noexcept { return n_levels_; }

 private:
  OrderedData(DenseX x, std::vector<std::uint8_t> y, std::uint64_t k)
      : x_(std::move(x)), y_(std::move(y)), n_levels_(k) {}
  DenseX x_;
  std::vector<std::uint8_t> y_;
  std::uint64_t n_levels_ = 2;
  std::vector<kr::core::AliasedCoefficient> aliased_;
  std::string empty_levels_note_;
};

class OrderedLogitModel : public OrderedData {
 public:
  // Fits take the Newton road on the closed-form Hessian.
  static constexpr bool newton_fit = true;
  // One pass gives value and gradient: the minimisers ask for both together.
  static constexpr bool prefer_fused_nll_grad = true;
  explicit OrderedLogitModel(OrderedData data) : OrderedData(std::move(data)) {}
  static Result<OrderedLogitModel> create(DesignInput x, std::vector<std::uint8_t> y,
                                          std::uint64_t n_levels);
  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  // nll and grad_nll in one pass (the model is its own prepared state).
  Result<kr::NllGrad> nll_grad_prepared(const OrderedLogitModel& state, std::span<const double> params) const;
  // Closed-form Hessian of nll in (beta, cut_raw), column after column.
  Result<std::vector<double>> hessian_nll(std::span<const double> params) const;
};

class OrderedProbitModel : public OrderedData {
 public:
  // Fits take the Newton road on the closed-form Hessian.
  static constexpr bool newton_fit = true;
  // One pass gives value and gradient: the minimisers ask for both together.
  static constexpr bool prefer_fused_nll_grad = true;
  explicit OrderedProbitModel(OrderedData data) : OrderedData(std::move(data)) {}
  // The logit start's cut points in the normal's units (the logistic's sd is pi / sqrt(3)).
  std::vector<double> parameter_init() const { return cut_start(0.5513288954217921); }
  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  // nll and grad_nll in one pass (the model is its own prepared state).
  Result<kr::NllGrad> nll_grad_prepared(const OrderedProbitModel& state, std::span<const double> params) const;
  // Closed-form Hessian of nll in (beta, cut_raw), column after column.
  Result<std::vector<double>> hessian_nll(std::span<const double> params) const;
  // Names the plateau where the probability of some row's level is on its floor of 1e-300
  // at params (empty elsewhere): the row's term is constant there and its gradient 0, so a
  // run can settle on that flat with the likelihood thousands above its minimum (each
  // floored row adds 690.8).
  std::string flat_note(std::span<const double> params) const;
};

}  // namespace kr::models::ordinal
