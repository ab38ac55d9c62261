#include "models/regression/linear.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <Eigen/Householder>
#include <Eigen/QR>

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

Result<std::vector<double>> ols_fit(std::vector<std::vector<double>> x, std::vector<double> y,
                                    bool include_intercept) {
  auto model = LinearRegressionModel::create(std::move(x), std::move(y), include_intercept);
  KR_TRY(model);
  const DenseX& m = model->x();
  const std::size_t k = model->dim();
  const std::size_t off = include_intercept ? 1 : 0;
  const auto singular = [] { return fail(Error::computation("OLS solve failed (singular XtX)")); };
  if (m.n < k) return singular();
  // Millions of rows of a wide design take seconds: a look for a cancel every 1024 rows.
  const auto poll = [](std::size_t i) { return i % 1024 == 0 && platform::cancel::cancelled(); };
  // Each column of [X y] over a power of two near its largest magnitude: exact, and no
  // Householder norm leaves the doubles for data near 1e+-200.
  std::vector<double> top(k + 1, 0.0);
  if (include_intercept) top[0] = 1.0;
  for (std::size_t i = 0; i < m.n; ++i) {
    if (poll(i)) return fail(platform::cancel::cancelled_error());
    const double* row = m.row(i);
    for (std::size_t j = 0; j < m.p; ++j) top[off + j] = std::fmax(top[off + j], std::fabs(row[j]));
    top[k] = std::fmax(top[k], std::fabs(model->y()[i]));
  }
  std::vector<double> unit(k + 1, 1.0);
  for (std::size_t j = 0; j <= k; ++j)
    if (top[j] > 0.0) unit[j] = std::ldexp(1.0, std::ilogb(top[j]));
  // The triangular factor of [X y] by Householder QR of blocks of rows, each block stacked
  // under the factor so far (backward stable, as one QR of the whole matrix is, and the
  // normal equations are not: they square the condition number, which cost Longley's data
  // four digits and a degree-7 polynomial every one).
  using Matrix = Eigen::MatrixXd;
  const auto w = static_cast<Eigen::Index>(k + 1);
  const Eigen::Index block = std::max<Eigen::Index>(4 * w, 1024);
  Matrix work = Matrix::Zero(w + block, w);
  Eigen::Index filled = w;
  const auto fold = [&] {
    Eigen::HouseholderQR<Matrix> qr(work.topRows(filled));
    work.topRows(w) = qr.matrixQR().topRows(w).triangularView<Eigen::Upper>();
    filled = w;
  };
  for (std::size_t i = 0; i < m.n; ++i) {
    if (poll(i)) return fail(platform::cancel::cancelled_error());
    const double* row = m.row(i);
    if (include_intercept) work(filled, 0) = 1.0;
    for (std::size_t j = 0; j < m.p; ++j) work(filled, static_cast<Eigen::Index>(off + j)) = row[j] / unit[off + j];
    work(filled, w - 1) = model->y()[i] / unit[k];
    if (++filled == w + block) fold();
  }
  if (filled > w) fold();
  const auto kk = static_cast<Eigen::Index>(k);
  // R b = Q'y, solved by a column-pivoted QR of R with unit columns (the norms of X's
  // columns): a column that the others span up to rounding leaves a pivot (the root of its
  // 1 - R^2 on the columns before it) of the order of the rounding of its rows.
  Matrix r = work.topLeftCorner(kk, kk).triangularView<Eigen::Upper>();
  Eigen::VectorXd norms = r.colwise().norm().transpose();
  if (!(norms.minCoeff() > 0.0)) return singular();
  r = r * norms.cwiseInverse().asDiagonal();
  Eigen::ColPivHouseholderQR<Matrix> pivoted(r);
  const double eps = std::numeric_limits<double>::epsilon();
  pivoted.setThreshold(eps * (4.0 * std::sqrt(static_cast<double>(m.n)) + static_cast<double>(k)));
  if (pivoted.rank() < kk) return singular();
  const Eigen::VectorXd b = pivoted.solve(Eigen::VectorXd(work.col(w - 1).head(kk)));
  std::vector<double> out(k);
  for (std::size_t j = 0; j < k; ++j)
    out[j] = b(static_cast<Eigen::Index>(j)) / norms(static_cast<Eigen::Index>(j)) * (unit[k] / unit[j]);
  return out;
}

}  // namespace kr::models::regression
