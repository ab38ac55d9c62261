#pragma once
// Log-link GLMs with a dispersion parameter for non-negative continuous responses: the
// Gamma model (shape alpha = exp(log_alpha)) and the Tweedie model with power in (1, 2)
// (saddle-point density for positive responses, the exact mass at zero for zeros).
// The intercept is an implicit column of ones ahead of the design's columns (the design
// holds it as its column 0 only when it has no columns of its own).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/arrow_matrix.hpp"
#include "core/error.hpp"
#include "core/model.hpp"
#include "core/aliased.hpp"
#include "models/regression/dense_x.hpp"
#include "models/regression/disjoint_columns.hpp"

namespace kr::models::tweedie {

using kr::models::regression::DenseX;
using kr::models::regression::DesignInput;
using kr::models::regression::DisjointColumns;

class GammaRegressionModel {
 public:
  // Fits take the Newton road on the closed-form Hessian.
  static constexpr bool newton_fit = true;
  // One pass gives value and gradient: the minimisers ask for both together.
  static constexpr bool prefer_fused_nll_grad = true;
  static Result<GammaRegressionModel> create(DesignInput x, std::vector<double> y,
                                             bool include_intercept);

  std::vector<double> parameter_init() const;
  std::vector<std::string> parameter_names() const;
  kr::Bounds parameter_bounds() const;
  std::uint64_t dim() const noexcept { return n_coef() + 1; }
  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  // nll and grad_nll in one pass (the model is its own prepared state).
  Result<kr::NllGrad> nll_grad_prepared(const GammaRegressionModel& state, std::span<const double> params) const;
  // Closed-form Hessian of nll (column after column) and the natural scale of each parameter
  // (the coefficients' column scales, 1 for the dispersion parameter).
  Result<std::vector<double>> hessian_nll(std::span<const double> params) const;
  // The matrix the Newton road steps by: hessian_nll with the coefficients' cross terms
  // with the dispersion parameter at their expected value, 0 (the two are orthogonal).
  // Those cross terms are the coefficients' gradient (times -1 for the Tweedie model), so
  // the two matrices agree wherever that gradient is zero: at every inner optimum.
  Result<std::vector<double>> search_hessian_nll(std::span<const double> params) const;
  // The same two matrices in the arrow shape of a design of one-hot columns (each such
  // column a block, the intercept, the other columns and log_alpha global): from 256
  // parameters, where at least half of them are such columns; an error for any other design.
  Result<kr::core::ArrowMatrix> hessian_nll_arrow(std::span<const double> params) const;
  Result<kr::core::ArrowMatrix> search_hessian_nll_arrow(const GammaRegressionModel&,
                                                         std::span<const double> params) const;
  std::vector<double> parameter_scales() const;
  // The bounds (+-20, or 20 per root mean square of a column below 1; +-10 for the log
  // scale; the intercept's and the dispersion's about their values in the response's unit,
  // the log of its mean positive value) are numerical guards: a fit that ends on one has no
  // optimum.
  std::vector<bool> guard_bounds() const { return std::vector<bool>(dim(), true); }
  // The coefficients whose columns are combinations of those before them, held at 0.
  std::span<const kr::core::AliasedCoefficient> aliased_coefficients() const noexcept { return aliased_; }

 private:
  GammaRegressionModel(DenseX x, std::vector<double> y, bool include_intercept, bool implicit);
  Result<std::vector<double>> hessian(std::span<const double> params, bool cross) const;
  Result<kr::core::ArrowMatrix> arrow_hessian(std::span<const double> params, bool cross) const;
  std::uint64_t n_coef() const noexcept { return x_.p + (implicit_ ? 1 : 0); }
  DenseX x_;
  std::vector<double> y_;
  std::vector<double> log_y_;
  double sum_log_y_ = 0.0;  // sum of ln y: the nll's part in the response's unit
  std::vector<double> coef_scales_;  // the coefficients' scales (one pass over the design, made once)
  bool include_intercept_ = true;
  bool implicit_ = false;  // the intercept is not a column of x_
  double log_unit_ = 0.0;  // the log of the mean positive response: the centre of the intercept's guards
  double intercept_reach_ = 0.0;  // the widening of the intercept's guards by the columns' means
  std::vector<kr::core::AliasedCoefficient> aliased_;
  // The design's one-hot columns, where they give the Hessian its arrow shape (null: none).
  std::shared_ptr<const DisjointColumns> disjoint_;
};

class TweedieRegressionModel {
 public:
  // Fits take the Newton road on the closed-form Hessian.
  static constexpr bool newton_fit = true;
  // One pass gives value and gradient: the minimisers ask for both together.
  static constexpr bool prefer_fused_nll_grad = true;
  static Result<TweedieRegressionModel> create(DesignInput x, std::vector<double> y,
                                               bool include_intercept, double power);

  std::vector<double> parameter_init() const;
  std::vector<std::string> parameter_names() const;
  kr::Bounds parameter_bounds() const;
  std::uint64_t dim() const noexcept { return n_coef() + 1; }
  double power() const noexcept { return power_; }
  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  // nll and grad_nll in one pass (the model is its own prepared state).
  Result<kr::NllGrad> nll_grad_prepared(const TweedieRegressionModel& state, std::span<const double> params) const;
  // Closed-form Hessian of nll (column after column) and the natural scale of each parameter
  // (the coefficients' column scales, 1 for the dispersion parameter).
  Result<std::vector<double>> hessian_nll(std::span<const double> params) const;
  // The matrix the Newton road steps by: hessian_nll with the coefficients' cross terms
  // with the dispersion parameter at their expected value, 0 (the two are orthogonal).
  // Those cross terms are the coefficients' gradient (times -1 for the Tweedie model), so
  // the two matrices agree wherever that gradient is zero: at every inner optimum.
  Result<std::vector<double>> search_hessian_nll(std::span<const double> params) const;
  // The same two matrices in the arrow shape of a design of one-hot columns (each such
  // column a block, the intercept, the other columns and log_phi global): from 256
  // parameters, where at least half of them are such columns; an error for any other design.
  Result<kr::core::ArrowMatrix> hessian_nll_arrow(std::span<const double> params) const;
  Result<kr::core::ArrowMatrix> search_hessian_nll_arrow(const TweedieRegressionModel&,
                                                         std::span<const double> params) const;
  std::vector<double> parameter_scales() const;
  // The bounds (+-20, or 20 per root mean square of a column below 1; +-10 for the log
  // scale; the intercept's and the dispersion's about their values in the response's unit,
  // the log of its mean positive value) are numerical guards: a fit that ends on one has no
  // optimum.
  std::vector<bool> guard_bounds() const { return std::vector<bool>(dim(), true); }
  // The coefficients whose columns are combinations of those before them, held at 0.
  std::span<const kr::core::AliasedCoefficient> aliased_coefficients() const noexcept { return aliased_; }

 private:
  TweedieRegressionModel(DenseX x, std::vector<double> y, double power, bool include_intercept, bool implicit);
  // The positive rows' constant part of the nll, 0.5 sum (log_phi + ln 2 pi + p ln y).
  double constant(double log_phi) const noexcept;
  Result<std::vector<double>> hessian(std::span<const double> params, bool cross) const;
  Result<kr::core::ArrowMatrix> arrow_hessian(std::span<const double> params, bool cross) const;
  std::uint64_t n_coef() const noexcept { return x_.p + (implicit_ ? 1 : 0); }
  DenseX x_;
  std::vector<double> y_;
  std::vector<double> log_y_;  // ln y of the positive responses (0 for the zeros)
  double sum_log_y_ = 0.0;  // their sum
  std::uint64_t n_positive_ = 0;  // the positive responses' count
  std::vector<double> coef_scales_;  // the coefficients' scales (one pass over the design, made once)
  double power_ = 1.5;
  bool include_intercept_ = true;
  bool implicit_ = false;  // the intercept is not a column of x_
  double log_unit_ = 0.0;  // the log of the mean positive response: the centre of the intercept's guards
  double intercept_reach_ = 0.0;  // the widening of the intercept's guards by the columns' means
  std::vector<kr::core::AliasedCoefficient> aliased_;
  // The design's one-hot columns, where they give the Hessian its arrow shape (null: none).
  std::shared_ptr<const DisjointColumns> disjoint_;
};

}  // namespace kr::models::tweedie
