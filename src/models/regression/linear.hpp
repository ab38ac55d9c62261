#pragma once
// Gaussian linear regression with the noise standard deviation fixed to 1, and the
// closed-form least-squares fit.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/aliased.hpp"
#include "core/error.hpp"
#include "core/model.hpp"
#include "models/regression/dense_x.hpp"
#include "models/regression/linear_pass.hpp"

namespace kr::models::regression {

class LinearRegressionModel {
 public:
  // Fits take the Newton road on the closed-form Hessian.
  static constexpr bool newton_fit = true;
  static Result<LinearRegressionModel> create(DesignInput x, std::vector<double> y,
                                              bool include_intercept);

  std::vector<double> parameter_init() const { return std::vector<double>(dim(), 0.0); }
  std::vector<std::string> parameter_names() const { return coefficient_names(x_.p, include_intercept_); }
  kr::Bounds parameter_bounds() const;
  std::uint64_t dim() const noexcept { return x_.p + (include_intercept_ ? 1 : 0); }
  // 0.5 * sum (y_i - eta_i)^2, no constant.
  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  // nll and grad_nll (the same numbers) from one pass over the rows: each linear predictor
  // is formed once.
  Result<kr::NllGrad> nll_grad_prepared(const LinearRegressionModel& state, std::span<const double> params) const;
  // The same numbers with the gradient written into `grad` (dim() entries).
  Result<double> nll_grad_into(const LinearRegressionModel& state, std::span<const double> params,
                               std::span<double> grad) const;
  // Closed-form Hessian of nll (column after column) and the natural scale of each parameter.
  Result<std::vector<double>> hessian_nll(std::span<const double> params) const;
  std::vector<double> parameter_scales() const;
  // The coefficients whose columns are combinations of those before them, held at 0.
  std::span<const kr::core::AliasedCoefficient> aliased_coefficients() const noexcept { return aliased_; }

  const DenseX& x() const noexcept { return x_; }
  const std::vector<double>& y() const noexcept { return y_; }
  bool include_intercept() const noexcept { return include_intercept_; }

 private:
  LinearRegressionModel(DenseX x, std::vector<double> y, bool include_intercept)
      : x_(std::move(x)), y_(std::move(y)), include_intercept_(include_intercept) {}
  linear_pass::Design design() const noexcept;
  // The pass over a column-major design, in row-major runs (g, when given, takes the
  // gradient): the bits of the one pass over the same rows.
  double pass_in_runs(const double* params, double* g) const noexcept;

  DenseX x_;
  std::vector<double> y_;
  bool include_intercept_ = true;
  std::vector<kr::core::AliasedCoefficient> aliased_;
};

// Least-squares coefficients (intercept first) by Householder QR of the design (the normal
// equations square its condition number). A design whose columns are dependent up to
// rounding, or fewer rows than coefficients: "OLS solve failed (singular XtX)".
Result<std::vector<double>> ols_fit(DesignInput x, std::vector<double> y, bool include_intercept);

// (-inf, +inf) for each of `dim` parameters.
kr::Bounds unbounded(std::uint64_t dim);

}  // namespace kr::models::regression
