#pragma once
// Bernoulli regression with the logit link. Its fused value-and-gradient evaluation reads a
// wide design once, a block of rows at a time in vector lanes (logistic_pass.hpp), from a
// copy of the design packed for that pass, and loops over the rows of a narrow one.

#include <cstddef>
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

namespace kr::models::regression {

// Environment variable whose presence (any value) keeps the fused evaluation off the dense
// path; read on every call that could take it.
inline constexpr const char* kDisableDenseEnvVar = "KORVALIS_DISABLE_GLM_NDARRAY";

class LogisticRegressionModel {
 public:
  // Fits take the Newton road on the closed-form Hessian.
  static constexpr bool newton_fit = true;
  // One pass gives value and gradient: the minimisers ask for both together.
  static constexpr bool prefer_fused_nll_grad = true;
  static Result<LogisticRegressionModel> create(DesignInput x, std::vector<std::uint8_t> y,
                                                bool include_intercept);

  std::vector<double> parameter_init() const { return std::vector<double>(dim(), 0.0); }
  std::vector<std::string> parameter_names() const { return coefficient_names(x_.p, include_intercept_); }
  kr::Bounds parameter_bounds() const;
  std::uint64_t dim() const noexcept { return x_.p + (include_intercept_ ? 1 : 0); }
  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  Result<kr::NllGrad> nll_grad_prepared(const LogisticRegressionModel& state, std::span<const double> params) const;
  // The numbers of nll_grad_prepared with the gradient written into `grad` (dim() entries);
  // a design summed on the calling thread allocates nothing.
  Result<double> nll_grad_into(const LogisticRegressionModel& state, std::span<const double> params,
                               std::span<double> grad) const;
  // Closed-form Hessian of nll (column after column) and the natural scale of each parameter.
  Result<std::vector<double>> hessian_nll(std::span<const double> params) const;
  // The same matrix in the arrow shape of a design whose columns are mostly the levels of
  // one-hot factors (disjoint_columns.hpp); an error for any other design. The Newton steps
  // take it too.
  Result<kr::core::ArrowMatrix> hessian_nll_arrow(std::span<const double> params) const;
  Result<kr::core::ArrowMatrix> search_hessian_nll_arrow(const LogisticRegressionModel&,
                                                         std::span<const double> params) const {
    return hessian_nll_arrow(params);
  }
  std::vector<double> parameter_scales() const;
  // The coefficients whose columns are combinations of those before them, held at 0.
  std::span<const kr::core::AliasedCoefficient> aliased_coefficients() const noexcept { return aliased_; }

  // Whether the fused evaluation would take the dense path now (shape, chain-count hint,
  // environment).
  bool dense_path_selected() const;

  const DenseX& x() const noexcept { return x_; }
  bool include_intercept() const noexcept { return include_intercept_; }

 private:
  LogisticRegressionModel(DenseX x, std::vector<std::uint8_t> y, bool include_intercept);
  kr::NllGrad fused_dense(std::span<const double> params) const;
  // The dense pass over rows [begin, end), added into *value and grad.
  void add_dense_rows(std::span<const double> params, std::size_t begin, std::size_t end, double* value,
                      double* grad) const;
  kr::NllGrad fused_rows(std::span<const double> params) const;
  // fused_rows' share of rows [begin, end) read down the columns of a column-major design,
  // with the same sums in the same order: adds to *value and grad.
  void add_column_rows(std::span<const double> params, std::size_t begin, std::size_t end, double* value,
                       double* grad) const;

  DenseX x_;
  // The design packed for the dense path (logistic_pass.hpp), made once when the path can be
  // taken and the copy is not too large; copies of the model share it. Null otherwise: the
  // dense path then reads the rows in place.
  std::shared_ptr<const double[]> packed_;
  std::size_t packed_cols_ = 0;
  std::vector<std::uint8_t> y_;
  std::vector<double> y_float_;
  bool include_intercept_ = true;
  std::vector<kr::core::AliasedCoefficient> aliased_;
  std::shared_ptr<const DisjointColumns> disjoint_;
  // The Hessian at the zero start (a quarter of the design's Gram matrix, which the rank test
  // formed), handed to the first Newton step; null for a design too wide to keep it.
  std::shared_ptr<const std::vector<double>> hessian_at_zero_;
};

}  // namespace kr::models::regression
