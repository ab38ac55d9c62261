// The linear model's pass: nll, grad_nll, nll_grad_prepared and nll_grad_into give exactly
// the doubles of the plain formula written as scalar loops (eight running sums per
// predictor, residuals and gradient entries summed row after row), and the portable and
// AVX builds give the same bits, on designs whose widths leave every tail length, with and
// without an intercept, with row counts that leave every remainder of the row groups.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "models/regression/linear.hpp"
#include "models/regression/linear_pass.hpp"

namespace reg = kr::models::regression;
namespace lp = kr::models::regression::linear_pass;

namespace {

struct Reference {
  double value;
  std::vector<double> grad;
};

// The formula, one scalar operation at a time.
Reference reference(const std::vector<double>& x, const std::vector<double>& y, std::size_t p, bool intercept,
                    const std::vector<double>& params) {
  const std::size_t n = y.size();
  const std::size_t off = intercept ? 1 : 0;
  Reference out{0.0, std::vector<double>(p + off, 0.0)};
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double s[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::size_t j = 0; j < p; ++j) {
      const double prod = x[i * p + j] * params[off + j];
      s[j % 8] = s[j % 8] + prod;
    }
    const double s01 = s[0] + s[1];
    const double s23 = s[2] + s[3];
    const double s45 = s[4] + s[5];
    const double s67 = s[6] + s[7];
    const double lo = s01 + s23;
    const double hi = s45 + s67;
    const double dot = lo + hi;
    const double eta = intercept ? params[0] + dot : dot;
    const double r = eta - y[i];
    const double r2 = r * r;
    sum = sum + r2;
    if (intercept) out.grad[0] = out.grad[0] + r;
    for (std::size_t j = 0; j < p; ++j) {
      const double prod = x[i * p + j] * r;
      out.grad[off + j] = out.grad[off + j] + prod;
    }
  }
  out.value = 0.5 * sum;
  return out;
}

// Bit equality that tells +0 from -0 and passes NaN for NaN.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b, const char* what, std::size_t p) {
  ASSERT_EQ(a.size(), b.size()) << what << " p=" << p;
  for (std::size_t j = 0; j < a.size(); ++j) EXPECT_TRUE(same_bits(a[j], b[j])) << what << " p=" << p << " j=" << j;
}

TEST(LinearPass, EveryRoadGivesTheBitsOfTheScalarFormulaInBothBuilds) {
  std::mt19937_64 rng(41);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> log_scale(-6.0, 6.0);
  for (const std::size_t p : {1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 100u, 203u}) {
    for (const std::size_t n : {1u, 2u, 5u, 8u, 13u}) {
      for (const bool intercept : {false, true}) {
        // Badly scaled columns (and exact zeros) so that the order of the sums shows in the
        // last bits.
        std::vector<double> x(n * p), y(n), params(p + (intercept ? 1 : 0));
        for (double& v : x) v = normal(rng) * std::exp(log_scale(rng));
        for (std::size_t k = 0; k < x.size(); k += 5) x[k] = 0.0;
        for (double& v : y) v = normal(rng) * 10.0;
        for (double& v : params) v = normal(rng) * std::exp(log_scale(rng));
        const Reference want = reference(x, y, p, intercept, params);

        const lp::Design d{x.data(), n, p, y.data(), intercept};
        EXPECT_TRUE(same_bits(lp::value_portable(d, params.data()), want.value)) << p << " " << n;
        EXPECT_TRUE(same_bits(lp::value_avx(d, params.data()), want.value)) << p << " " << n;
        std::vector<double> g_portable(params.size(), 7.0), g_avx(params.size(), 7.0);
        EXPECT_TRUE(same_bits(lp::value_grad_portable(d, params.data(), g_portable.data()), want.value));
        EXPECT_TRUE(same_bits(lp::value_grad_avx(d, params.data(), g_avx.data()), want.value));
        expect_same_bits(g_portable, want.grad, "portable", p);
        expect_same_bits(g_avx, want.grad, "avx", p);

        // The model's operations (the design copied into the model's own storage).
        std::vector<std::vector<double>> rows(n, std::vector<double>(p));
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t j = 0; j < p; ++j) rows[i][j] = x[i * p + j];
        }
        auto model = reg::LinearRegressionModel::create(rows, y, intercept);
        ASSERT_TRUE(model);
        auto value = model->nll(params);
        auto grad = model->grad_nll(params);
        auto fused = model->nll_grad_prepared(*model, params);
        std::vector<double> into(params.size(), -3.0);
        auto into_value = model->nll_grad_into(*model, params, into);
        ASSERT_TRUE(value && grad && fused && into_value);
        EXPECT_TRUE(same_bits(*value, want.value));
        EXPECT_TRUE(same_bits(fused->first, want.value));
        EXPECT_TRUE(same_bits(*into_value, want.value));
        expect_same_bits(*grad, want.grad, "grad_nll", p);
        expect_same_bits(fused->second, want.grad, "nll_grad_prepared", p);
        expect_same_bits(into, want.grad, "nll_grad_into", p);
      }
    }
  }
}

// Zero products and zero residuals keep the signs of the scalar formula: a predictor of
// exact zeros is +0, and a gradient entry that only ever adds -0 products stays +0 (it
// starts from +0).
TEST(LinearPass, SignsOfZeroMatchTheScalarFormula) {
  for (const bool intercept : {false, true}) {
    const std::size_t p = 11;
    const std::size_t n = 6;
    std::vector<double> x(n * p, -0.0), y(n, 0.0), params(p + (intercept ? 1 : 0), -0.0);
    x[3] = -2.0;
    params.back() = 1.5;
    const Reference want = reference(x, y, p, intercept, params);
    const lp::Design d{x.data(), n, p, y.data(), intercept};
    std::vector<double> g_portable(params.size()), g_avx(params.size());
    EXPECT_TRUE(same_bits(lp::value_grad_portable(d, params.data(), g_portable.data()), want.value));
    EXPECT_TRUE(same_bits(lp::value_grad_avx(d, params.data(), g_avx.data()), want.value));
    expect_same_bits(g_portable, want.grad, "portable", p);
    expect_same_bits(g_avx, want.grad, "avx", p);
  }
}

TEST(LinearPass, GradientBufferOfAnotherLengthIsRefused) {
  auto model = reg::LinearRegressionModel::create({{1.0, 2.0}, {3.0, 4.0}}, {1.0, 0.0}, true);
  ASSERT_TRUE(model);
  std::vector<double> params{0.1, 0.2, 0.3};
  std::vector<double> short_grad(2);
  auto r = model->nll_grad_into(*model, params, short_grad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "expected a gradient of 3 entries, got 2");
}

}  // namespace
