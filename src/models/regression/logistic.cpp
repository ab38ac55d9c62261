#include "models/regression/logistic.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <Eigen/Core>

#include "core/internal_fault.hpp"
#include "core/try.hpp"
#include "platform/perf_hints.hpp"
#include "models/regression/glm_hessian.hpp"
#include "models/regression/glm_pass.hpp"
#include "models/regression/linear.hpp"
#include "models/regression/row_sum.hpp"

namespace kr::models::regression {

namespace {

// The row terms are computed four rows at a time in portable vector arithmetic (GCC/Clang
// vector extensions: plain IEEE operations lane by lane, no fused multiply-add since the
// build keeps contraction off). Every lane does the same operations whatever the machine's
// vector width, so the numbers depend on the data alone, never on the CPU; a single row
// goes through the same code in lane 0.
using V4 = double __attribute__((vector_size(32)));
using I4 = long long __attribute__((vector_size(32)));

inline V4 splat(double v) noexcept { return V4{v, v, v, v}; }

// q 2^n for whole numbers n in [-1100, 0] (as doubles) and q in [0.5, 2]: q is scaled by two
// powers of two that are both normal numbers, the first exactly, so that a result in the
// subnormal range is rounded once.
inline V4 scale_by_exp2(V4 q, V4 n) noexcept {
  const V4 shift = splat(0x1.8p52);
  const V4 n1 = ((n * splat(0.5)) + shift) - shift;  // round(n / 2)
  const V4 n2 = n - n1;
  const I4 base = (I4)shift;
  const I4 e1 = ((I4)(n1 + shift) - base + 1023) << 52;
  const I4 e2 = ((I4)(n2 + shift) - base + 1023) << 52;
  return (q * (V4)e1) * (V4)e2;
}

// e^x for x <= 0 (NaN stays NaN): x = n ln 2 + r with |r| <= ln 2 / 2 (Cody and Waite's
// two-part ln 2), e^r by its Taylor polynomial to degree 13 (remainder below 2^-57), times
// 2^n. Within about one unit in the last place.
inline V4 exp_nonpositive(V4 x) noexcept {
  x = x < splat(-746.0) ? splat(-746.0) : x;
  const V4 shift = splat(0x1.8p52);
  const V4 n = ((x * splat(0x1.71547652b82fep0)) + shift) - shift;
  const V4 r = (x - n * splat(0x1.62e42feep-1)) - n * splat(0x1.a39ef35793c76p-33);
  V4 q = splat(1.0 / 6227020800.0);
  q = q * r + splat(1.0 / 479001600.0);
  q = q * r + splat(1.0 / 39916800.0);
  q = q * r + splat(1.0 / 3628800.0);
  q = q * r + splat(1.0 / 362880.0);
  q = q * r + splat(1.0 / 40320.0);
  q = q * r + splat(1.0 / 5040.0);
  q = q * r + splat(1.0 / 720.0);
  q = q * r + splat(1.0 / 120.0);
  q = q * r + splat(1.0 / 24.0);
  q = q * r + splat(1.0 / 6.0);
  q = q * r + splat(0.5);
  q = q * r + splat(1.0);
  q = q * r + splat(1.0);
  return scale_by_exp2(q, n);
}

// log(1 + z) for z in [0, 1]: 2 atanh(s) with s = z / (2 + z) <= 1/3, its series in s^2
// to the term s^33 / 33 (remainder below 2^-56 of the value). Within about one unit in the
// last place.
inline V4 log1p_unit(V4 z) noexcept {
  const V4 s = z / (splat(2.0) + z);
  const V4 w = s * s;
  V4 q = splat(1.0 / 33.0);
  for (const double c : {1.0 / 31.0, 1.0 / 29.0, 1.0 / 27.0, 1.0 / 25.0, 1.0 / 23.0, 1.0 / 21.0, 1.0 / 19.0,
                         1.0 / 17.0, 1.0 / 15.0, 1.0 / 13.0, 1.0 / 11.0, 1.0 / 9.0, 1.0 / 7.0, 1.0 / 5.0,
                         1.0 / 3.0}) {
    q = q * w + splat(c);
  }
  const V4 s2 = s + s;
  return s2 + (s2 * w) * q;
}

// Log-loss l = log(1 + e^eta) - eta y and residual r = sigmoid(eta) - y of four rows,
// without overflow for any finite eta.
struct RowTerms4 {
  V4 loss;
  V4 resid;
};

inline RowTerms4 row_terms4(V4 eta, V4 y) noexcept {
  const V4 zero = splat(0.0);
  const V4 a = eta < zero ? -eta : eta;
  const V4 z = exp_nonpositive(-a);
  const V4 positive = eta > zero ? eta : zero;
  const V4 loss = (log1p_unit(z) + positive) - eta * y;
  const V4 num = eta >= zero ? splat(1.0) : z;
  return {loss, num / (splat(1.0) + z) - y};
}

// Log-loss l, residual r = s - y of one row (lane 0 of the four-row form).
struct RowTerms {
  double loss;
  double resid;
};

inline RowTerms row_terms(double eta, double y) noexcept {
  const RowTerms4 t = row_terms4(splat(eta), splat(y));
  return {t.loss[0], t.resid[0]};
}

}  // namespace

LogisticRegressionModel::LogisticRegressionModel(DenseX x, std::vector<std::uint8_t> y, bool include_intercept)
    : x_(std::move(x)), y_(std::move(y)), include_intercept_(include_intercept) {
  y_float_.reserve(y_.size());
  for (std::uint8_t v : y_) y_float_.push_back(static_cast<double>(v));
}

Result<LogisticRegressionModel> LogisticRegressionModel::create(DesignInput x,
                                                                std::vector<std::uint8_t> y, bool include_intercept) {
  auto m = std::move(x).build();
  KR_TRY(m);
  KR_TRY(validate_xy_dims(m->n, m->p, m->size(), y.size()));
  for (std::uint8_t v : y) {
    if (v > 1) return fail(Error::validation("y must contain only 0/1 values"));
  }
  return LogisticRegressionModel(std::move(*m), std::move(y), include_intercept);
}

kr::Bounds LogisticRegressionModel::parameter_bounds() const { return unbounded(dim()); }

Result<double> LogisticRegressionModel::nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  const RowSum s = sum_rows(x_.n, x_.p, 0, [&](std::size_t begin, std::size_t end, RowSum& acc) {
    for (std::size_t i = begin; i < end; ++i) {
      acc.value += row_terms(linear_predictor(x_.row(i), x_.p, params, include_intercept_), y_float_[i]).loss;
    }
  });
  return s.value;
}

Result<std::vector<double>> LogisticRegressionModel::grad_nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  const std::size_t off = include_intercept_ ? 1 : 0;
  RowSum s = sum_rows(x_.n, x_.p, dim(), [&](std::size_t begin, std::size_t end, RowSum& acc) {
    double* g = acc.grad.data();
    for (std::size_t i = begin; i < end; ++i) {
      const double* row = x_.row(i);
      const double r = row_terms(linear_predictor(row, x_.p, params, include_intercept_), y_float_[i]).resid;
      if (include_intercept_) g[0] += r;
      for (std::size_t j = 0; j < x_.p; ++j) g[off + j] += row[j] * r;
    }
  });
  return std::move(s.grad);
}

Result<std::vector<double>> LogisticRegressionModel::hessian_nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  return glm_hessian_at(x_, include_intercept_, params, false, [](std::size_t, double eta) {
    const double z = std::exp(-std::abs(eta));
    return RowCurvature{z / ((1.0 + z) * (1.0 + z))};
  });
}

std::vector<double> LogisticRegressionModel::parameter_scales() const {
  return coefficient_scales(x_, include_intercept_);
}

bool LogisticRegressionModel::dense_path_selected() const {
  if (x_.p < 64) return false;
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

kr::NllGrad LogisticRegressionModel::fused_dense(std::span<const double> params) const {
  RowSum s = glm_value_grad_slices(
      x_, include_intercept_, params, 0,
      [&](std::size_t first, std::size_t rows, const double* eta, double* resid, double*) {
        const double* y = y_float_.data() + first;
        double value = 0.0;
        std::size_t i = 0;
        for (; i + 4 <= rows; i += 4) {
          const RowTerms4 t = row_terms4(V4{eta[i], eta[i + 1], eta[i + 2], eta[i + 3]},
                                         V4{y[i], y[i + 1], y[i + 2], y[i + 3]});
          for (int l = 0; l < 4; ++l) {
            value += t.loss[l];
            resid[i + static_cast<std::size_t>(l)] = t.resid[l];
          }
        }
        for (; i < rows; ++i) {
          const RowTerms t = row_terms(eta[i], y[i]);
          value += t.loss;
          resid[i] = t.resid;
        }
        return value;
      });
  return {s.value, std::move(s.grad)};
}

kr::NllGrad LogisticRegressionModel::fused_rows(std::span<const double> params) const {
  const std::size_t p = x_.p;
  const std::size_t off = include_intercept_ ? 1 : 0;
  const double b0 = include_intercept_ ? params[0] : 0.0;
  const double* beta = params.data() + off;
  RowSum s = sum_rows(x_.n, x_.p, dim(), [&](std::size_t begin, std::size_t end, RowSum& acc) {
    double* g = acc.grad.data();
    std::size_t i = begin;
    for (; i + 4 <= end; i += 4) {
      const double* r0 = x_.row(i);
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
      const RowTerms4 t =
          row_terms4(V4{e0, e1, e2, e3}, V4{y_float_[i], y_float_[i + 1], y_float_[i + 2], y_float_[i + 3]});
      acc.value += t.loss[0] + t.loss[1] + t.loss[2] + t.loss[3];
      const double t0 = t.resid[0], t1 = t.resid[1], t2 = t.resid[2], t3 = t.resid[3];
      if (include_intercept_) g[0] += t0 + t1 + t2 + t3;
      double* gb = g + off;
      for (std::size_t j = 0; j < p; ++j) {
        gb[j] += r0[j] * t0 + r1[j] * t1 + r2[j] * t2 + r3[j] * t3;
      }
    }
    for (; i < end; ++i) {
      const double* row = x_.row(i);
      double e = b0;
      for (std::size_t j = 0; j < p; ++j) e += row[j] * beta[j];
      const RowTerms t = row_terms(e, y_float_[i]);
      acc.value += t.loss;
      if (include_intercept_) g[0] += t.resid;
      for (std::size_t j = 0; j < p; ++j) g[off + j] += row[j] * t.resid;
    }
  });
  return {s.value, std::move(s.grad)};
}

}  // namespace kr::models::regression
