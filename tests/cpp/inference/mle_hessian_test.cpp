// Finite-difference Hessian, its inversion with ridge and LU fallbacks, the diagonal
// fallback uncertainties, the identifiability warnings and the optimiser diagnostics.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "inference/mle/diagnostics.hpp"
#include "inference/mle/hessian.hpp"

namespace mle = kr::inference::mle;
using kr::optimize::OptimizationResult;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

mle::DenseMatrix matrix(std::size_t n, std::initializer_list<double> row_major) {
  mle::DenseMatrix m = mle::DenseMatrix::zeros(n, n);
  auto it = row_major.begin();
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) m(r, c) = *it++;
  }
  return m;
}

mle::DenseMatrix diag(std::initializer_list<double> d) {
  mle::DenseMatrix m = mle::DenseMatrix::zeros(d.size(), d.size());
  std::size_t i = 0;
  for (double v : d) {
    m(i, i) = v;
    ++i;
  }
  return m;
}

}  // namespace

TEST(FiniteDifferenceHessian, QuadraticGivesItsMatrixAtAnyPoint) {
  // nll = 0.5 x^T A x: the gradient is linear, so forward differences are exact up to rounding.
  const mle::DenseMatrix a = matrix(3, {4.0, 1.0, -0.5, 1.0, 3.0, 0.25, -0.5, 0.25, 2.0});
  const mle::GradientFn grad = [&](std::span<const double> x) -> kr::Result<std::vector<double>> {
    std::vector<double> g(3, 0.0);
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t c = 0; c < 3; ++c) g[r] += a(r, c) * x[c];
    return g;
  };
  for (const std::vector<double>& x : {std::vector<double>{0.0, 0.0, 0.0}, {1.5, -20.0, 300.0}}) {
    auto h = mle::finite_difference_hessian(grad, x);
    ASSERT_TRUE(h);
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_NEAR((*h)(r, c), a(r, c), 1e-6 * std::max(1.0, std::abs(x[c]))) << r << "," << c;
        EXPECT_EQ((*h)(r, c), (*h)(c, r));  // exactly symmetric
      }
    }
  }
}

TEST(FiniteDifferenceHessian, OnThePoolGivesTheSameNumbers) {
  // A non-linear gradient, so that every entry depends on its own evaluation point; the
  // pool must give bit for bit the matrix of the serial loop, and the same first error.
  const mle::GradientFn grad = [](std::span<const double> x) -> kr::Result<std::vector<double>> {
    std::vector<double> g(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) g[i] = std::sin(x[i]) * std::exp(0.1 * x[(i + 1) % x.size()]);
    return g;
  };
  std::vector<double> x(40);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.37 * static_cast<double>(i) - 3.0;
  auto serial = mle::finite_difference_hessian(grad, x);
  auto pooled = mle::finite_difference_hessian(grad, x, /*concurrent=*/true);
  ASSERT_TRUE(serial);
  ASSERT_TRUE(pooled);
  EXPECT_EQ(serial->data, pooled->data);

  const mle::GradientFn failing = [](std::span<const double> p) -> kr::Result<std::vector<double>> {
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i] != 0.0) return kr::fail(kr::Error::validation("outside at " + std::to_string(i)));
    }
    return std::vector<double>(p.size(), 0.0);
  };
  auto bad = mle::finite_difference_hessian(failing, std::vector<double>(8, 0.0), /*concurrent=*/true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kr::Error::validation("outside at 0"));
}

TEST(FiniteDifferenceHessian, StepsOrderSymmetrisationAndErrors) {
  // Records every point at which the gradient is asked; the gradient is the non-symmetric
  // linear map J x, so H = 0.5 (J + J^T).
  std::vector<std::vector<double>> seen;
  const mle::GradientFn grad = [&](std::span<const double> x) -> kr::Result<std::vector<double>> {
    seen.emplace_back(x.begin(), x.end());
    return std::vector<double>{1.0 * x[0] + 2.0 * x[1], 4.0 * x[0] + 3.0 * x[1]};
  };
  auto h = mle::finite_difference_hessian(grad, std::vector<double>{0.0, 0.0});
  ASSERT_TRUE(h);
  EXPECT_NEAR((*h)(0, 0), 1.0, 1e-9);
  EXPECT_NEAR((*h)(0, 1), 3.0, 1e-9);
  EXPECT_NEAR((*h)(1, 1), 3.0, 1e-9);

  // Steps 1e-4 * max(|x_i|, 1), one coordinate at a time, base point first; NaN gets 1e-4.
  EXPECT_DOUBLE_EQ(mle::hessian_step(0.0), 1e-4);
  EXPECT_DOUBLE_EQ(mle::hessian_step(-3.0), 3e-4);
  EXPECT_DOUBLE_EQ(mle::hessian_step(1e6), 100.0);
  EXPECT_DOUBLE_EQ(mle::hessian_step(kNaN), 1e-4);
  seen.clear();
  const std::vector<double> x = {0.0, -3.0, 1e6};
  const mle::GradientFn grad3 = [&](std::span<const double> p) -> kr::Result<std::vector<double>> {
    seen.emplace_back(p.begin(), p.end());
    return std::vector<double>(3, 0.0);
  };
  ASSERT_TRUE(mle::finite_difference_hessian(grad3, x));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], x);
  EXPECT_EQ(seen[1], (std::vector<double>{1e-4, -3.0, 1e6}));
  EXPECT_EQ(seen[2], (std::vector<double>{0.0, -3.0 + 3e-4, 1e6}));
  EXPECT_EQ(seen[3], (std::vector<double>{0.0, -3.0, 1e6 + 100.0}));

  // A failure at x + h_2 e_2 of a five-parameter model: four evaluations, that error.
  int calls = 0;
  const mle::GradientFn failing = [&](std::span<const double> p) -> kr::Result<std::vector<double>> {
    ++calls;
    if (p.size() > 2 && p[2] != 0.0) return kr::fail(kr::Error::validation("outside the domain"));
    return std::vector<double>(5, 0.0);
  };
  auto bad = mle::finite_difference_hessian(failing, std::vector<double>(5, 0.0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kr::Error::validation("outside the domain"));
  EXPECT_EQ(calls, 4);

  // No parameters: one evaluation, an empty matrix. A short gradient is refused.
  calls = 0;
  auto empty = mle::finite_difference_hessian(failing, std::vector<double>{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rows, 0u);
  EXPECT_EQ(calls, 1);
  const mle::GradientFn short_grad = [](std::span<const double>) -> kr::Result<std::vector<double>> {
    return std::vector<double>{1.0};
  };
  EXPECT_FALSE(mle::finite_difference_hessian(short_grad, std::vector<double>{1.0, 2.0}));
}

TEST(InvertHessian, RidgeAndLuFallbacks) {
  // Positive definite: exact inverse on the first attempt.
  auto pd = mle::invert_hessian(matrix(2, {4.0, 1.0, 1.0, 3.0}), 2);
  ASSERT_TRUE(pd);
  EXPECT_NEAR((*pd)(0, 0), 3.0 / 11.0, 1e-15);
  EXPECT_NEAR((*pd)(0, 1), -1.0 / 11.0, 1e-15);
  EXPECT_NEAR((*pd)(1, 1), 4.0 / 11.0, 1e-15);

  struct Case {
    double h;
    std::optional<double> inverse;
  };
  const Case cases[] = {
      {0.0, 1e9},      // second attempt, ridge 1e-9
      {-0.05, 20.0},   // tenth attempt, ridge 0.1
      {-1.0, {}},      // LU inverse of -0.9 has a negative diagonal
      {kNaN, {}},      // a NaN pivot fails Cholesky (Eigen alone would let it pass) and LU
      {-kInf, {}},
  };
  for (const Case& c : cases) {
    auto inv = mle::invert_hessian(diag({c.h}), 1);
    ASSERT_EQ(inv.has_value(), c.inverse.has_value()) << c.h;
    if (inv) {
      EXPECT_NEAR((*inv)(0, 0), *c.inverse, 1e-6 * *c.inverse) << c.h;
    }
  }
  // The largest |H_ii| scales the ridge: 4e9 gives the ridges 4, 40, ..., so a diagonal
  // of (4e9, -3) is inverted at ridge 4 (then -3 + 4 = 1).
  auto scaled = mle::invert_hessian(diag({4e9, -3.0}), 2);
  ASSERT_TRUE(scaled);
  EXPECT_NEAR((*scaled)(1, 1), 1.0, 1e-9);
  // Only the leading n x n block is used.
  auto block = mle::invert_hessian(diag({2.0, kNaN}), 1);
  ASSERT_TRUE(block);
  EXPECT_DOUBLE_EQ((*block)(0, 0), 0.5);
  EXPECT_EQ(block->rows, 1u);
  // Empty Hessian: an empty inverse.
  auto empty = mle::invert_hessian(mle::DenseMatrix{}, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rows, 0u);
}

TEST(DiagonalUncertainties, FallbackRule) {
  const auto u = mle::diagonal_uncertainties(diag({4.0, -4.0, 0.0, kNaN, kInf}), 5);
  EXPECT_EQ(u, (std::vector<double>{0.5, 0.5, 1e6, 1e6, 0.0}));
  EXPECT_TRUE(mle::diagonal_uncertainties(mle::DenseMatrix{}, 0).empty());
  EXPECT_EQ(mle::diagonal_uncertainties(diag({-1.0}), 1), (std::vector<double>{1.0}));
}

TEST(IdentifiabilityWarnings, TextsAndOrder) {
  const std::vector<std::string> abc = {"a", "b", "c"};
  const std::vector<double> ok = {1.0, 1.0, 1.0};
  struct Case {
    const char* name;
    mle::DenseMatrix h;
    std::vector<std::string> names;
    std::vector<double> unc;
    std::vector<std::string> expected;
  };
  const std::string near_zero_a = "Parameter 'a': near-zero Hessian diagonal \u2014 not identifiable";
  const std::vector<Case> cases = {
      {"well conditioned", diag({1.0, 2.0}), abc, ok, {}},
      {"singular", diag({3.0, 0.0}), abc, ok,
       {"Hessian is singular: model is not identifiable",
        "Parameter 'b': near-zero Hessian diagonal \u2014 not identifiable"}},
      {"condition exactly 1e8 is fine", diag({1e9, 10.0}), abc, ok, {}},
      {"condition 2.5e9", diag({2.5e9, 1.0}), abc, ok,
       {"Hessian condition number = 2.5e9: model may be poorly identified"}},
      {"all groups in order", diag({1e-13, 2.0, 5.0}), abc, {1.0, kNaN, kInf},
       {"Hessian condition number = 5.0e13: model may be poorly identified", "Parameter 'b': uncertainty is NaN",
        "Parameter 'c': uncertainty is inf", near_zero_a}},
      {"1e-12 is not near zero", diag({1e-12, 1e-12}), abc, ok, {}},
      {"two names look at two parameters", diag({1.0, 1.0, 0.0}), {"a", "b"}, {1.0, 1.0, kInf},
       {"Hessian is singular: model is not identifiable"}},
      {"negative infinite uncertainty", diag({1.0}), abc, {-kInf}, {"Parameter 'a': uncertainty is -inf"}},
      {"non-finite Hessian still answers", diag({kNaN, 1.0}), abc, ok,
       {"Hessian is singular: model is not identifiable"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mle::identifiability_warnings(c.h, c.h.rows, c.names, c.unc), c.expected) << c.name;
  }
  EXPECT_TRUE(mle::identifiability_warnings(mle::DenseMatrix{}, 0, abc, ok).empty());
}

TEST(OptimiserDiagnostics, ActiveBoundsNormAndLeanResult) {
  OptimizationResult r;
  r.parameters = {0.0, 1e-10, 5.0, 2.0, 3.0, 7.0};
  r.nll = 1.5;
  r.converged = true;
  r.n_iter = 7;
  r.n_fev = 9;
  r.n_gev = 8;
  r.message = "converged";
  r.initial_nll = 10.0;
  r.final_gradient = std::vector<double>{3.0, 4.0};
  const kr::Bounds bounds = {{0.0, 10.0}, {0.0, 10.0}, {-kInf, 5.0}, {2.0, 2.0}, {-kInf, kInf}};
  auto d = mle::diagnostics_from_opt(r, bounds);
  EXPECT_EQ(d.termination_reason, "converged");
  EXPECT_EQ(d.final_grad_norm, 5.0);
  EXPECT_EQ(d.initial_nll, 10.0);
  // On the bound counts, exactly 1e-10 away does not, equal bounds count once, the sixth
  // parameter has no bounds.
  EXPECT_EQ(d.n_active_bounds, 3u);
  EXPECT_TRUE(std::isnan(d.edm));

  r.final_gradient.reset();
  EXPECT_TRUE(std::isnan(mle::diagnostics_from_opt(r, bounds).final_grad_norm));

  auto lean = mle::fit_result_from_opt(std::move(r));
  EXPECT_EQ(lean.parameters.size(), 6u);
  EXPECT_EQ(lean.uncertainties, std::vector<double>(6, 0.0));
  EXPECT_FALSE(lean.covariance);
  EXPECT_EQ(lean.nll, 1.5);
  EXPECT_TRUE(lean.converged);
  EXPECT_EQ(lean.n_iter, 7u);
  EXPECT_EQ(lean.n_fev, 9u);
  EXPECT_EQ(lean.n_gev, 8u);
  EXPECT_EQ(lean.termination_reason, "");
  EXPECT_TRUE(std::isnan(lean.final_grad_norm));
  EXPECT_TRUE(std::isnan(lean.initial_nll));
  EXPECT_TRUE(std::isnan(lean.edm));
  EXPECT_EQ(lean.n_active_bounds, 0u);
  EXPECT_TRUE(lean.warnings.empty());
  EXPECT_TRUE(mle::fit_result_from_opt(OptimizationResult{}).uncertainties.empty());
}
