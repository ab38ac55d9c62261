#include "models/regression/logistic.hpp"
#include "models/regression/aliased.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include <Eigen/Core>

#include "core/internal_fault.hpp"
#include "core/try.hpp"
#include "platform/cancel.hpp"
#include "platform/perf_hints.hpp"
#include "models/regression/glm_hessian.hpp"
#include "models/regression/logistic_pass.hpp"
#include "models/regression/linear.hpp"
#include "models/regression/row_sum.hpp"
#include "models/regression/vec4_impl.hpp"

namespace kr::models::regression {

namespace {

using logistic_pass::row_terms;
using logistic_pass::RowTerms;

// Designs narrower than this take the row loop.
constexpr std::uint64_t kDenseMinCols = 64;
// The largest packed copy of a design made (2^25 values, 256 MiB); a larger design is read
// in place.
constexpr std::size_t kMaxPackedValues = std::size_t{1} << 25;
// The widest model that keeps its Hessian at the zero start (2048^2 values, 32 MiB).
constexpr std::uint64_t kMaxKeptHessianDim = 2048;

}  // namespace

LogisticRegressionModel::LogisticRegressionModel(DenseX x, std::vector<std::uint8_t> y, bool include_intercept)
    : x_(std::move(x)), y_(std::move(y)), include_intercept_(include_intercept) {
  y_float_.reserve(y_.size());
  for (std::uint8_t v : y_) y_float_.push_back(static_cast<double>(v));
  const std::size_t n = static_cast<std::size_t>(x_.n);
  const std::size_t cols = logistic_pass::packed_cols(static_cast<std::size_t>(x_.p), include_intercept_);
  if (x_.p >= kDenseMinCols && cols <= kMaxPackedValues / n) {
    const std::size_t size = logistic_pass::packed_size(n, cols);
    constexpr std::align_val_t align{64};
    double* values = static_cast<double*>(::operator new[](size * sizeof(double), align));
    packed_ = std::shared_ptr<const double[]>(
        values, [](const double* v) { ::operator delete[](const_cast<double*>(v), std::align_val_t{64}); });
    if (x_.col_major()) {
      logistic_pass::pack(x_.col(0), n, static_cast<std::size_t>(x_.p), 1, x_.col_stride(), include_intercept_, values);
    } else {
      logistic_pass::pack(x_.row(0), n, static_cast<std::size_t>(x_.p), static_cast<std::size_t>(x_.p), 1,
                          include_intercept_, values);
    }
    packed_cols_ = cols;
  }
}

Result<LogisticRegressionModel> LogisticRegressionModel::create(DesignInput x,
                                                                std::vector<std::uint8_t> y, bool include_intercept) {
  auto m = std::move(x).build(false, false, true);
  KR_TRY(m);
  KR_TRY(validate_xy_dims(m->n, m->p, m->size(), y.size()));
  for (std::uint8_t v : y) {
    if (v > 1) return fail(Error::validation("y must contain only 0/1 values"));
  }
  LogisticRegressionModel model(std::move(*m), std::move(y), include_intercept);
  // The design's Gram matrix, formed once, as the Hessian forms its sums (the same stripes at
  // any thread count): the rank test reads it, and at the zero start every row's curvature is
  // 1/4 exactly, so the first Newton step's Hessian is a quarter of it to the last bit.
  std::vector<double> gram = glm_hessian(model.x_, include_intercept, false, [](std::size_t) {
    return RowCurvature{1.0};
  });
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  KR_TRY_ASSIGN(aliased,
                find_aliased_columns(model.x_, intercept_lead(include_intercept), model.parameter_names(), gram));
  model.aliased_ = std::move(aliased);
  if (model.dim() <= kMaxKeptHessianDim) {
    for (double& v : gram) v *= 0.25;
    model.hessian_at_zero_ = std::make_shared<const std::vector<double>>(std::move(gram));
  }
  model.disjoint_ = disjoint_columns(model.x_, model.dim());
  return model;
}

kr::Bounds LogisticRegressionModel::parameter_bounds() const {
  kr::Bounds b = unbounded(dim());
  hold_aliased(b, aliased_);
  return b;
}

Result<double> LogisticRegressionModel::nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  const RowSum s = sum_rows(x_.n, x_.p, 0, [&](std::size_t begin, std::size_t end, RowSum& acc) {
    predictor_pass(x_, begin, end, params, include_intercept_, nullptr, [&](std::size_t i, double eta) {
      acc.value += row_terms(eta, y_float_[i]).loss;
      return 0.0;
    });
  });
  return s.value;
}

Result<std::vector<double>> LogisticRegressionModel::grad_nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  RowSum s = sum_rows(x_.n, x_.p, dim(), [&](std::size_t begin, std::size_t end, RowSum& acc) {
    double* g = acc.grad.data();
    predictor_pass(x_, begin, end, params, include_intercept_, g,
                   [&](std::size_t i, double eta) { return row_terms(eta, y_float_[i]).resid; });
  });
  return std::move(s.grad);
}

namespace {

RowCurvature logistic_curvature(std::size_t, double eta) {
  const double z = std::exp(-std::abs(eta));
  return RowCurvature{z / ((1.0 + z) * (1.0 + z))};
}

}  // namespace

Result<std::vector<double>> LogisticRegressionModel::hessian_nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  if (hessian_at_zero_ && std::all_of(params.begin(), params.end(), [](double v) { return v == 0.0; }))
    return *hessian_at_zero_;
  return glm_hessian_at(x_, include_intercept_, params, false, logistic_curvature);
}

Result<kr::core::ArrowMatrix> LogisticRegressionModel::hessian_nll_arrow(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  return glm_hessian_arrow(x_, disjoint_.get(), include_intercept_, params, false, logistic_curvature);
}

std::vector<double> LogisticRegressionModel::parameter_scales() const {
  return coefficient_scales(x_, include_intercept_);
}

bool LogisticRegressionModel::dense_path_selected() const {
  if (x_.p < kDenseMinCols) return false;
  if (kr::platform::perf_hints::mams_chain_hint.load(std::memory_order_relaxed) > 8) return false;
  // n*p beyond 64 bits counts as large.
  const bool large = x_.n > (UINT64_MAX / x_.p) || x_.n * x_.p >= 100;
  if (!large) return false;
  return std::getenv(kDisableDenseEnvVar) == nullptr;
}

Result<kr::NllGrad> LogisticRegressionModel::nll_grad_prepared(const LogisticRegressionModel& /*state*/,
                                                               std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  return dense_path_selected() ? fused_dense(params) : fused_rows(params);
}

Result<double> LogisticRegressionModel::nll_grad_into(const LogisticRegressionModel& state,
                                                      std::span<const double> params, std::span<double> grad) const {
  KR_TRY(check_params(params, dim()));
  if (grad.size() != dim()) {
    return fail(Error::validation("expected a gradient of " + std::to_string(dim()) + " entries, got " +
                                  std::to_string(grad.size())));
  }
  if (dense_path_selected() && !splits_rows(x_.n, x_.p)) {
    // What sum_rows does with one block, on the caller's buffer.
    std::fill(grad.begin(), grad.end(), 0.0);
    double value = 0.0;
    add_dense_rows(params, 0, static_cast<std::size_t>(x_.n), &value, grad.data());
    return value;
  }
  auto ev = nll_grad_prepared(state, params);
  KR_TRY(ev);
  std::copy(ev->second.begin(), ev->second.end(), grad.begin());
  return ev->first;
}

void LogisticRegressionModel::add_dense_rows(std::span<const double> params, std::size_t begin, std::size_t end,
                                             double* value, double* grad) const {
  if (packed_) {
    // Coefficients and gradient filled up to the packed columns, per thread (the pool's
    // blocks run at once).
    thread_local std::vector<double> scratch;
    const std::size_t cols = packed_cols_;
    scratch.assign(2 * cols, 0.0);
    double* coef = scratch.data();
    double* g = coef + cols;
    std::copy(params.begin(), params.end(), coef);
    const logistic_pass::Packed d{packed_.get(), static_cast<std::size_t>(x_.n), cols, y_float_.data()};
    logistic_pass::add_packed(d, coef, begin, end, value, g);
    for (std::size_t j = 0; j < params.size(); ++j) grad[j] += g[j];
    return;
  }
  const std::size_t off = include_intercept_ ? 1 : 0;
  // The pass groups rows from its first one and runs its sums on across calls: runs of a
  // column-major design (a multiple of its groups long) give the same bits.
  x_.for_row_runs(begin, end, [&](std::size_t first, std::size_t count, const double* run) {
    const logistic_pass::Rows rows{run, static_cast<std::size_t>(x_.p), params.data() + off, include_intercept_,
                                   include_intercept_ ? params[0] : 0.0, y_float_.data() + first};
    logistic_pass::add_rows(rows, 0, count, value, grad);
  });
}

kr::NllGrad LogisticRegressionModel::fused_dense(std::span<const double> params) const {
  RowSum s = sum_rows(x_.n, x_.p, dim(), [&](std::size_t begin, std::size_t end, RowSum& acc) {
    add_dense_rows(params, begin, end, &acc.value, acc.grad.data());
  });
  return {s.value, std::move(s.grad)};
}

kr::NllGrad LogisticRegressionModel::fused_rows(std::span<const double> params) const {
  const std::size_t p = x_.p;
  const std::size_t off = include_intercept_ ? 1 : 0;
  const double b0 = include_intercept_ ? params[0] : 0.0;
  const double* beta = params.data() + off;
  RowSum s = sum_rows(x_.n, x_.p, dim(), [&](std::size_t begin, std::size_t end, RowSum& acc) {
    if (x_.col_major()) {
      add_column_rows(params, begin, end, &acc.value, acc.grad.data());
      return;
    }
    double* g = acc.grad.data();
    double* gb = g + off;
    // The predictors of the four rows from r0 (each summed from b0 in column order), and the
    // value and gradient shares of four rows with terms t.
    const auto predict4 = [&](const double* r0, double* e) {
      const double* r1 = r0 + p;
      const double* r2 = r1 + p;
      const double* r3 = r2 + p;
      double e0 = b0, e1 = b0, e2 = b0, e3 = b0;
      for (std::size_t j = 0; j < p; ++j) {
        const double b = beta[j];
        e0 += r0[j] * b;
        e1 += r1[j] * b;
        e2 += r2[j] * b;
        e3 += r3[j] * b;
      }
      e[0] = e0;
      e[1] = e1;
      e[2] = e2;
      e[3] = e3;
    };
    const auto add4 = [&](const double* r0, const RowTerms* t) {
      const double* r1 = r0 + p;
      const double* r2 = r1 + p;
      const double* r3 = r2 + p;
      const RowTerms &t0 = t[0], &t1 = t[1], &t2 = t[2], &t3 = t[3];
      acc.value += t0.loss + t1.loss + t2.loss + t3.loss;
      if (include_intercept_) g[0] += t0.resid + t1.resid + t2.resid + t3.resid;
      // Four columns in the lanes of a vector, each the sum of the scalar loop below.
      const V4 w0 = {t0.resid, t0.resid, t0.resid, t0.resid};
      const V4 w1 = {t1.resid, t1.resid, t1.resid, t1.resid};
      const V4 w2 = {t2.resid, t2.resid, t2.resid, t2.resid};
      const V4 w3 = {t3.resid, t3.resid, t3.resid, t3.resid};
      std::size_t j = 0;
      for (; j + 4 <= p; j += 4) {
        const V4 share = load4(r0 + j) * w0 + load4(r1 + j) * w1 + load4(r2 + j) * w2 + load4(r3 + j) * w3;
        store4(gb + j, load4(gb + j) + share);
      }
      for (; j < p; ++j) {
        gb[j] += r0[j] * t0.resid + r1[j] * t1.resid + r2[j] * t2.resid + r3[j] * t3.resid;
      }
    };
    x_.for_row_runs(begin, end, [&](std::size_t first, std::size_t count, const double* run) {
      constexpr std::size_t kTerms = logistic_pass::kTermRows;
      std::size_t i = 0;
      // Sixteen rows' terms at once (their kernels overlap), then their shares group by group.
      for (; i + kTerms <= count; i += kTerms) {
        double e[kTerms];
        for (std::size_t q = 0; q < kTerms; q += 4) predict4(run + (i + q) * p, e + q);
        RowTerms t[kTerms];
        logistic_pass::row_terms_x16(e, y_float_.data() + first + i, t);
        for (std::size_t q = 0; q < kTerms; q += 4) add4(run + (i + q) * p, t + q);
      }
      for (; i + 4 <= count; i += 4) {
        double e[4];
        predict4(run + i * p, e);
        RowTerms t[4];
        logistic_pass::row_terms_x4(e, y_float_.data() + first + i, t);
        add4(run + i * p, t);
      }
      for (; i < count; ++i) {
        const double* row = run + i * p;
        double e = b0;
        for (std::size_t j = 0; j < p; ++j) e += row[j] * beta[j];
        const RowTerms t = row_terms(e, y_float_[first + i]);
        acc.value += t.loss;
        if (include_intercept_) g[0] += t.resid;
        for (std::size_t j = 0; j < p; ++j) g[off + j] += row[j] * t.resid;
      }
    });
  });
  return {s.value, std::move(s.grad)};
}

void LogisticRegressionModel::add_column_rows(std::span<const double> params, std::size_t begin, std::size_t end,
                                              double* value, double* grad) const {
  const std::size_t off = include_intercept_ ? 1 : 0;
  const double b0 = include_intercept_ ? params[0] : 0.0;
  const double* beta = params.data() + off;
  // Runs of rows, a multiple of four long but for the last: the predictors column after
  // column (each row's sum from b0 in column order, as the row loop's), the row terms in
  // groups of four, then every column's share group after group.
  const std::size_t run = DenseX::kColumnRun;
  std::vector<double> eta(std::min(run, end - begin));
  std::vector<double> resid(eta.size());
  double* gb = grad + off;
  for (std::size_t first = begin; first < end; first += run) {
    const std::size_t count = std::min(run, end - first);
    column_predictors(x_, first, count, beta, b0, eta.data());
    const std::size_t groups = count / 4 * 4;
    const auto add4 = [&](std::size_t i, const RowTerms* t) {
      *value += t[0].loss + t[1].loss + t[2].loss + t[3].loss;
      if (include_intercept_) grad[0] += t[0].resid + t[1].resid + t[2].resid + t[3].resid;
      for (std::size_t k = 0; k < 4; ++k) resid[i + k] = t[k].resid;
    };
    std::size_t i = 0;
    // Sixteen rows' terms at once (their kernels overlap), then added group by group.
    for (constexpr std::size_t kTerms = logistic_pass::kTermRows; i + kTerms <= groups; i += kTerms) {
      RowTerms t[kTerms];
      logistic_pass::row_terms_x16(eta.data() + i, y_float_.data() + first + i, t);
      for (std::size_t q = 0; q < kTerms; q += 4) add4(i + q, t + q);
    }
    for (; i < groups; i += 4) {
      RowTerms t[4];
      logistic_pass::row_terms_x4(eta.data() + i, y_float_.data() + first + i, t);
      add4(i, t);
    }
    for (std::size_t i = groups; i < count; ++i) {
      const RowTerms t = row_terms(eta[i], y_float_[first + i]);
      *value += t.loss;
      if (include_intercept_) grad[0] += t.resid;
      resid[i] = t.resid;
    }
    add_column_shares<4>(x_, first, count, resid.data(), gb);
  }
}

}  // namespace kr::models::regression
