#pragma once
// The linear model's passes over its design: the value 0.5 * sum (y_i - eta_i)^2 alone, or
// with its gradient, the rows taken a few at a time so that their predictors are summed
// side by side and their share of the gradient is added while they are in cache.
//
// The order of every sum is fixed by the code, not by the machine. A predictor adds the
// products of its row into eight running sums (column j into sum j mod 8, each sum starting
// from +0), combines them as ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)), and then adds
// the sum to the intercept when there is one. The value adds the squared residuals row
// after row from 0 and halves the total; every gradient entry (the intercept's too) adds
// its products row after row from 0. The portable build and the AVX build (chosen at run
// time) run the same lane arithmetic without fused multiply-adds: their results are the
// same bits.

#include <cstddef>

namespace kr::models::regression::linear_pass {

struct Design {
  const double* x;  // n rows of p columns, row-major; finite values
  std::size_t n;    // >= 1
  std::size_t p;    // >= 1
  const double* y;  // n responses
  bool intercept;   // coefficient 0 is then the intercept, the others follow
};

// The value at params (p coefficients, after the intercept when there is one).
double value_portable(const Design& d, const double* params) noexcept;
double value_avx(const Design& d, const double* params) noexcept;
double value(const Design& d, const double* params) noexcept;

// The value, and its gradient written into g (one entry per parameter).
double value_grad_portable(const Design& d, const double* params, double* g) noexcept;
double value_grad_avx(const Design& d, const double* params, double* g) noexcept;
double value_grad(const Design& d, const double* params, double* g) noexcept;

// A pass in parts: the rows of d added, in order, to the running sum of squared residuals
// *sum and, when g is not null, to the running gradient g. Parts whose row counts are
// multiples of four, with the value 0.5 * sum at the end, give the bits of one pass.
void add_portable(const Design& d, const double* params, double* sum, double* g) noexcept;
void add_avx(const Design& d, const double* params, double* sum, double* g) noexcept;
void add(const Design& d, const double* params, double* sum, double* g) noexcept;

}  // namespace kr::models::regression::linear_pass
