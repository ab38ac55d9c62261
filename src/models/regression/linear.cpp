#include "models/regression/linear.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/gram_rank.hpp"
#include "core/try.hpp"
#include "models/regression/glm_hessian.hpp"
#include "models/regression/linear_pass.hpp"
#include "platform/cancel.hpp"

namespace kr::models::regression {

kr::Bounds unbounded(std::uint64_t dim) {
  const double inf = std::numeric_limits<double>::infinity();
  return kr::Bounds(static_cast<std::size_t>(dim), {-inf, inf});
}

Result<LinearRegressionModel> LinearRegressionModel::create(DesignInput x,
                                                            std::vector<double> y, bool include_intercept) {
  auto m = std::move(x).build(false, false, true);
  KR_TRY(m);
  KR_TRY(validate_xy_dims(m->n, m->p, m->size(), y.size()));
  if (!all_finite(y)) return fail(Error::validation("y must contain only finite values"));
  return LinearRegressionModel(std::move(*m), std::move(y), include_intercept);
}

kr::Bounds LinearRegressionModel::parameter_bounds() const { return unbounded(dim()); }

Result<double> LinearRegressionModel::nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  if (x_.col_major()) return pass_in_runs(params.data(), nullptr);
  return linear_pass::value(design(), params.data());
}

double LinearRegressionModel::pass_in_runs(const double* params, double* g) const noexcept {
  if (g) std::fill(g, g + dim(), 0.0);
  double sum = 0.0;
  x_.for_row_runs(0, static_cast<std::size_t>(x_.n), [&](std::size_t first, std::size_t count, const double* run) {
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
  if (grad.size() != dim()) {
    return fail(Error::validation("expected a gradient of " + std::to_string(dim()) + " entries, got " +
                                  std::to_string(grad.size())));
  }
  if (x_.col_major()) return pass_in_runs(params.data(), grad.data());
  return linear_pass::value_grad(design(), params.data(), grad.data());
}

linear_pass::Design LinearRegressionModel::design() const noexcept {
  return {x_.row(0), static_cast<std::size_t>(x_.n), static_cast<std::size_t>(x_.p), y_.data(), include_intercept_};
}

Result<std::vector<double>> LinearRegressionModel::hessian_nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  return glm_hessian(x_, include_intercept_, false, [](std::size_t) { return RowCurvature{1.0}; });
}

std::vector<double> LinearRegressionModel::parameter_scales() const {
  return coefficient_scales(x_, include_intercept_);
}

namespace {

// Solves a b = c in place (a is k x k row-major) by LU with partial pivoting: the first
// row with the largest magnitude from the diagonal down is the pivot, a column zero from
// the diagonal down is passed over; the solve stops at an exactly zero diagonal of U.
Result<std::vector<double>> lu_solve(std::vector<double> a, std::vector<double> c, std::size_t k) {
  for (std::size_t col = 0; col < k; ++col) {
    std::size_t piv = col;
    double best = std::abs(a[col * k + col]);
    for (std::size_t r = col + 1; r < k; ++r) {
      const double v = std::abs(a[r * k + col]);
      if (v > best) {
        best = v;
        piv = r;
      }
    }
    if (best == 0.0) continue;
    if (piv != col) {
      for (std::size_t j = 0; j < k; ++j) std::swap(a[piv * k + j], a[col * k + j]);
      std::swap(c[piv], c[col]);
    }
    const double d = a[col * k + col];
    for (std::size_t r = col + 1; r < k; ++r) {
      const double f = a[r * k + col] / d;
      a[r * k + col] = f;
      if (f == 0.0) continue;
      for (std::size_t j = col + 1; j < k; ++j) a[r * k + j] -= f * a[col * k + j];
    }
  }
  for (std::size_t r = 1; r < k; ++r) {
    double s = c[r];
    for (std::size_t j = 0; j < r; ++j) s -= a[r * k + j] * c[j];
    c[r] = s;
  }
  for (std::size_t r = k; r-- > 0;) {
    const double d = a[r * k + r];
    if (d == 0.0) return fail(Error::computation("OLS solve failed (singular XtX)"));
    double s = c[r];
    for (std::size_t j = r + 1; j < k; ++j) s -= a[r * k + j] * c[j];
    c[r] = s / d;
  }
  return c;
}

}  // namespace

Result<std::vector<double>> ols_fit(std::vector<std::vector<double>> x, std::vector<double> y,
                                    bool include_intercept) {
  auto model = LinearRegressionModel::create(std::move(x), std::move(y), include_intercept);
  KR_TRY(model);
  const DenseX& m = model->x();
  const std::size_t k = model->dim();
  const std::size_t off = include_intercept ? 1 : 0;
  std::vector<double> a(k * k, 0.0);
  std::vector<double> c(k, 0.0);
  std::vector<double> z(k, 1.0);
  // Millions of rows of a wide design take seconds: a look for a cancel every 1024 rows.
  for (std::size_t i = 0; i < m.n; ++i) {
    if (i % 1024 == 0 && platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    const double* row = m.row(i);
    for (std::size_t j = 0; j < m.p; ++j) z[off + j] = row[j];
    const double yi = model->y()[i];
    for (std::size_t r = 0; r < k; ++r) {
      const double zr = z[r];
      c[r] += yi * zr;
      double* arow = a.data() + r * k;
      for (std::size_t s = 0; s < k; ++s) arow[s] += zr * z[s];
    }
  }
  // Fewer rows than coefficients, or a regressor that the others span (a copy, a multiple, a
  // constant beside the intercept): the elimination ends on a pivot of rounding, not zero, and
  // solves to coefficients of that rounding.
  if (!core::gram_has_full_rank(a, k, m.n)) return fail(Error::computation("OLS solve failed (singular XtX)"));
  return lu_solve(std::move(a), std::move(c), k);
}

}  // namespace kr::models::regression
