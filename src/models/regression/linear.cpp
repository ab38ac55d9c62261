/*
 * Evaluates half the residual sum of squares of a linear model, its gradient and its constant
 * Hessian, and solves the same least-squares problem directly. create checks the design and
 * response and finds the aliased columns, whose coefficients parameter_bounds later holds. Value
 * and gradient calls check the parameters, then split on storage: column-major designs go through
 * pass_in_runs, row-major ones straight to linear_pass. ols_fit builds a model for its checks and
 * storage, then factors the columns in place.
 */
#include "models/regression/linear.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/triangular_factor.hpp"
#include "core/try.hpp"
#include "models/regression/aliased.hpp"
#include "models/regression/glm_hessian.hpp"
#include "models/regression/linear_pass.hpp"
#include "platform/cancel.hpp"
#include "platform/pool.hpp"

namespace kr::models::regression {

kr::Bounds unbounded(std::uint64_t dim) {
  const double inf = std::numeric_limits<double>::infinity();
  return kr::Bounds(static_cast<std::size_t>(dim), {-inf, inf});
}

Result<LinearRegressionModel> LinearRegressionModel::create(DesignInput x,
                                                            std::vector<double> y, bool include_intercept) {
  auto m = std::move(x).build(false, false, true);
  KR_TRY(m);
  // The passes index y by row through a raw pointer, so its length must match the row count before
  // a model exists.
  KR_TRY(validate_xy_dims(m->n, m->p, m->size(), y.size()));
  if (!all_finite(y)) return fail(Error::validation("y must contain only finite values"));
  LinearRegressionModel model(std::move(*m), std::move(y), include_intercept);
  KR_TRY_ASSIGN(aliased, find_aliased_columns(model.x_, intercept_lead(include_intercept), model.parameter_names()));
  model.aliased_ = std::move(aliased);
  return model;
}

kr::Bounds LinearRegressionModel::parameter_bounds() const {
  kr::Bounds b = unbounded(dim());
  hold_aliased(b, aliased_);
  return b;
}

Result<double> LinearRegressionModel::nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  if (x_.col_major()) return pass_in_runs(params.data(), nullptr);
  return linear_pass::value(design(), params.data());
}

// linear_pass::add accumulates, so g is cleared once here and the half is applied once at the end:
// residuals 1 in one run and 3 in the next give 0.5 * (1 + 9) = 5.
double LinearRegressionModel::pass_in_runs(const double* params, double* g) const noexcept {
  if (g) std::fill(g, g + dim(), 0.0);
  double sum = 0.0;
  x_.for_row_runs(0, static_cast<std::size_t>(x_.n), [&](std::size_t first, std::size_t count, const double* run) {
    // Row 0 of a run is row first of the design, so the responses shift with it: a run from row 8
    // starts at y[8].
    const linear_pass::Design part{run, count, static_cast<std::size_t>(x_.p), y_.data() + first, include_intercept_};
    linear_pass::add(part, params, &sum, g);
  });
  return 0.5 * sum;
}

Result<std::vector<double>> LinearRegressionModel::grad_nll(std::span<const double> params) const {
  auto vg = nll_grad_prepared(*this, params);
  KR_TRY(vg);
  return std::move(vg->second);
}

Result<kr::NllGrad> LinearRegressionModel::nll_grad_prepared(const LinearRegressionModel&,
                                                             std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  std::vector<double> g(dim());
  const double value = x_.col_major() ? pass_in_runs(params.data(), g.data())
                                      : linear_pass::value_grad(design(), params.data(), g.data());
  return kr::NllGrad{value, std::move(g)};
}

Result<double> LinearRegressionModel::nll_grad_into(const LinearRegressionModel&, std::span<const double> params,
                                                    std::span<double> grad) const {
  KR_TRY(check_params(params, dim()));
  // The pass writes dim() entries with no bounds check; a wrong size returns before grad is
  // touched. Old contents don't matter, since both paths zero it first.
  if (grad.size() != dim()) {
    return fail(Error::validation("expected a gradient of " + std::to_string(dim()) + " entries, got " +
                                  std::to_string(grad.size())));
  }
  if (x_.col_major()) return pass_in_runs(params.data(), grad.data());
  return linear_pass::value_grad(design(), params.data(), grad.data());
}

// Borrows the model's storage without copying. The rows must lie one after another from row(0), so
// callers test col_major() first.
linear_pass::Design LinearRegressionModel::design() const noexcept {
  return {x_.row(0), static_cast<std::size_t>(x_.n), static_cast<std::size_t>(x_.p), y_.data(), include_intercept_};
}

Result<std::vector<double>> LinearRegressionModel::hessian_nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  // The second derivative of 0.5 * (y - eta)^2 in eta is 1 for each row, so params are only
  // checked. With an intercept and one column holding 1 and 2, the entries are 2, 3 and 5.
  return glm_hessian(x_, include_intercept_, false, [](std::size_t) { return RowCurvature{1.0}; });
}

std::vector<double> LinearRegressionModel::parameter_scales() const {
  return coefficient_scales(x_, include_intercept_);
}

Result<std::vector<double>> ols_fit(DesignInput x, std::vector<double> y, bool include_intercept) {
  auto model = LinearRegressionModel::create(std::move(x), std::move(y), include_intercept);
  KR_TRY(model);
  const DenseX& m = model->x();
  const std::size_t k = model->dim();
  const auto singular = [] { return fail(Error::computation("OLS solve failed (singular XtX)")); };
  // k counts the intercept: three columns plus an intercept need at least four rows.
  if (m.n < k) return singular();
  // [1 X y] as the factor reads it, X in place. The factor (by Householder QR of blocks of rows
  // on columns over a power of two, long designs in runs on the pool) is backward stable where the normal equations are not:
  // they square the condition number, which cost Longley's data four digits and a degree-7
  // polynomial every one.
  std::vector<core::StridedColumn> columns;
  columns.reserve(k + 1);
  if (include_intercept) columns.push_back({});
  // A row-major column j starts at entry j and steps by p: with p = 3, column 1 reads entries 1,
  // 4, 7.
  for (std::size_t j = 0; j < m.p; ++j)
    columns.push_back(m.col_major() ? core::StridedColumn{m.col(j), 1} : core::StridedColumn{m.row(0) + j, m.p});
  columns.push_back({model->y().data(), 1});
  const auto f = core::triangular_factor(columns, m.n, k, platform::cancel::cancelled, platform::detail::run_indexed);
  // An empty factor means the run was cancelled, whereas empty coefficients below mean dependent
  // columns.
  if (!f) return fail(platform::cancel::cancelled_error());
  auto out = core::pivoted_coefficients(*f, k, 0, m.n);
  if (!out) return singular();
  return std::move(*out);
}

}  // namespace kr::models::regression
