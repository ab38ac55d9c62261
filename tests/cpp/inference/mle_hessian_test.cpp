// Finite-difference Hessian, its inversion (Cholesky, LU fallback), the diagonal fallback
// uncertainties, the identifiability warnings, the optimiser diagnostics and the
// uncertainties of a fit with a parameter on a bound.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "inference/mle/diagnostics.hpp"
#include "inference/mle/hessian.hpp"
#include "platform/number_text.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>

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

TEST(InvertHessian, CholeskyThenLuNeverARidge) {
  // Positive definite: exact inverse on the first attempt.
  auto pd = mle::invert_hessian(matrix(2, {4.0, 1.0, 1.0, 3.0}), 2);
  ASSERT_TRUE(pd);
  EXPECT_NEAR((*pd)(0, 0), 3.0 / 11.0, 1e-15);
  EXPECT_NEAR((*pd)(0, 1), -1.0 / 11.0, 1e-15);
  EXPECT_NEAR((*pd)(1, 1), 4.0 / 11.0, 1e-15);

  // What Cholesky refuses is inverted exactly by LU or not at all: no curvature has no
  // variance (a ridge of 1e-9 once gave 1e9), and a flat direction beside a stiff one is
  // not given a variance of the stiff one's size (a ridge of 1e-9 |H_11| gave 1e5 to a
  // parameter of zero curvature next to H_11 = 1e4).
  struct Case {
    const char* what;
    mle::DenseMatrix h;
    std::optional<double> first_variance;
  };
  const double det = 0.81 - 4.0;
  const Case cases[] = {
      {"zero curvature", diag({0.0}), std::nullopt},
      {"flat beside stiff", diag({1e4, 0.0}), std::nullopt},
      {"slightly negative", diag({-0.05}), std::nullopt},
      {"negative beside large", diag({4e9, -3.0}), std::nullopt},
      {"negative", diag({-1.0}), std::nullopt},
      {"NaN pivot (Eigen alone would let it pass)", diag({kNaN}), std::nullopt},
      {"minus infinity", diag({-kInf}), std::nullopt},
      {"indefinite, LU diagonal positive", matrix(2, {-0.9, 2.0, 2.0, -0.9}), -0.9 / det},
  };
  for (const Case& c : cases) {
    auto inv = mle::invert_hessian(c.h, c.h.rows);
    ASSERT_EQ(inv.has_value(), c.first_variance.has_value()) << c.what;
    if (inv) EXPECT_NEAR((*inv)(0, 0), *c.first_variance, 1e-12) << c.what;
    EXPECT_EQ(mle::positive_definite(c.h, c.h.rows), false) << c.what;
  }
  EXPECT_TRUE(mle::positive_definite(matrix(2, {4.0, 1.0, 1.0, 3.0}), 2));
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

namespace {

// Two yields of nearly the same shape (curvature a on each, b between them, a - b = 1e-9
// a) and a shape parameter, stiff beside them, stopped by its declared lower bound at
// -0.4; the coupling c along the yields' difference makes the whole H indefinite (Schur
// complement a - b - 2 c^2 / h00 = -(a - b) along (1, -1)), as such a minimum on a
// bound can be, while the yields' own block is positive definite.
struct BoundValley {
  double a = 1e-5;
  double b = 1e-5 * (1.0 - 1e-9);
  double h00 = 3e4;
  double c = std::sqrt(3e4 * 1e-14);

  mle::DenseMatrix hessian() const { return matrix(3, {h00, c, -c, c, a, b, -c, b, a}); }
  OptimizationResult run() const {
    OptimizationResult r;
    r.parameters = {-0.4, 1e4, 7e4};
    r.nll = -1.0;
    r.converged = true;
    r.final_gradient = std::vector<double>{0.13, 0.0, 0.0};
    return r;
  }
};

}  // namespace

TEST(CompleteFit, ParameterOnADeclaredBoundIsHeldWhenHIsNotPositiveDefinite) {
  const BoundValley v;
  const kr::Bounds bounds = {{-0.4, 0.4}, {0.0, 1e8}, {0.0, 1e8}};
  const std::vector<std::string> names = {"c1", "n_bkg", "n_poly"};
  ASSERT_FALSE(mle::positive_definite(v.hessian(), 3));
  const kr::FitResult fit = mle::complete_fit(v.run(), bounds, v.hessian(), names);
  // The yields' errors are those of the fit with c1 fixed: the inverse of their block,
  // a / (a^2 - b^2) (about 7e6 squared; a ridge of 3e-5 made them about 1e2).
  const long double a = v.a, b = v.b;
  const double want = std::sqrt(static_cast<double>(a / (a * a - b * b)));
  ASSERT_EQ(fit.uncertainties.size(), 3u);
  EXPECT_TRUE(std::isnan(fit.uncertainties[0]));
  EXPECT_NEAR(fit.uncertainties[1], want, 1e-6 * want);
  EXPECT_NEAR(fit.uncertainties[2], want, 1e-6 * want);
  ASSERT_TRUE(fit.covariance);
  const double off = static_cast<double>(-b / (a * a - b * b));
  EXPECT_NEAR((*fit.covariance)[2 * 3 + 1], off, 1e-6 * std::fabs(off));
  EXPECT_TRUE(std::isnan((*fit.covariance)[0]));
  EXPECT_TRUE(std::isnan((*fit.covariance)[1]));
  EXPECT_TRUE(fit.converged);
  ASSERT_EQ(fit.warnings.size(), 2u);
  EXPECT_EQ(fit.warnings[0].rfind("Hessian condition number = ", 0), 0u) << fit.warnings[0];
  EXPECT_EQ(fit.warnings[1], "Parameter 'c1': on its bound, held there for the covariance");
}

TEST(CompleteFit, PositiveDefiniteHIsInvertedWholeWithAParameterOnABound) {
  // Without the coupling H is positive definite: c1 on its bound keeps its two-sided
  // uncertainty and the yields theirs, from the inverse of the whole matrix.
  BoundValley v;
  v.c = 0.0;
  const kr::Bounds bounds = {{-0.4, 0.4}, {0.0, 1e8}, {0.0, 1e8}};
  const std::vector<std::string> names = {"c1", "n_bkg", "n_poly"};
  const kr::FitResult fit = mle::complete_fit(v.run(), bounds, v.hessian(), names);
  const auto inverse = mle::invert_hessian(v.hessian(), 3);
  ASSERT_TRUE(inverse);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(fit.uncertainties[i], std::sqrt((*inverse)(i, i))) << i;
  EXPECT_EQ(*fit.covariance, inverse->data);
  EXPECT_NEAR(fit.uncertainties[0], 1.0 / std::sqrt(3e4), 1e-12);
  for (const std::string& w : fit.warnings) EXPECT_EQ(w.find("held there"), std::string::npos) << w;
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

namespace {

// A Hessian of the shape large binned models have: `locals` per-bin parameters in blocks
// of two coupled to each other and to the `globals` global parameters, which couple to
// everything; diagonally dominant (positive definite) before `scale_first` multiplies the
// first global row and column.
mle::DenseMatrix arrow_hessian(std::size_t locals, std::size_t globals, double scale_first = 1.0) {
  const std::size_t n = locals + globals;
  mle::DenseMatrix h = mle::DenseMatrix::zeros(n, n);
  auto set = [&](std::size_t r, std::size_t c, double v) {
    h(r, c) = v;
    h(c, r) = v;
  };
  for (std::size_t i = 0; i < locals; ++i) {
    set(i, i, 4.0 + std::sin(0.7 * static_cast<double>(i)));
    if (i % 2 == 1) set(i, i - 1, 0.5 * std::cos(1.3 * static_cast<double>(i)));
    for (std::size_t g = 0; g < globals; ++g) set(i, locals + g, 0.05 * std::sin(0.3 * static_cast<double>(i + 7 * g)));
  }
  for (std::size_t g = 0; g < globals; ++g) {
    set(locals + g, locals + g, 2.0 * static_cast<double>(locals) * 0.05 + 3.0 + static_cast<double>(g));
    for (std::size_t k = 0; k < g; ++k) set(locals + g, locals + k, 0.2);
  }
  const std::size_t f = locals;
  for (std::size_t r = 0; r < n; ++r) {
    h(r, f) *= scale_first;
    if (r != f) h(f, r) *= scale_first;
  }
  h(f, f) *= scale_first;
  return h;
}

Eigen::MatrixXd as_eigen(const mle::DenseMatrix& h) {
  return Eigen::Map<const Eigen::MatrixXd>(h.data.data(), static_cast<Eigen::Index>(h.rows),
                                           static_cast<Eigen::Index>(h.cols));
}

// That matrix stored in its arrow shape: blocks of two locals, the globals last.
kr::core::ArrowMatrix stored(const mle::DenseMatrix& h, std::size_t locals) {
  const std::size_t n = h.rows;
  std::vector<std::size_t> globals;
  for (std::size_t g = locals; g < n; ++g) globals.push_back(g);
  std::vector<std::vector<std::size_t>> blocks;
  for (std::size_t i = 0; i < locals; i += 2) blocks.push_back(i + 1 < locals ? std::vector<std::size_t>{i, i + 1} : std::vector<std::size_t>{i});
  auto a = kr::core::ArrowMatrix::with_shape(n, globals, blocks);
  EXPECT_TRUE(a.has_value());
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t r = 0; r < n; ++r)
      if (double* e = a->entry(r, c)) *e = h(r, c);
  return std::move(*a);
}

}  // namespace

TEST(LargeHessians, InverseAndEdmFromTheBlockFactorisation) {
  // 400 per-bin and 12 global parameters, 300 and 150 (half of them global), and a
  // diagonal one without global parameters: the block road on the stored shape against
  // Eigen's dense inverse, the dense routine on the same matrix too.
  for (const auto& [locals, globals] :
       {std::pair<std::size_t, std::size_t>{400, 12}, {300, 150}, {300, 0}}) {
    const mle::DenseMatrix h = arrow_hessian(locals, globals);
    const std::size_t n = h.rows;
    const kr::core::ArrowMatrix a = stored(h, locals);
    const Eigen::MatrixXd oracle = as_eigen(h).inverse();
    const double tol = 1e-12 * oracle.cwiseAbs().maxCoeff();
    auto inv = mle::invert_hessian(h, n);
    ASSERT_TRUE(inv.has_value());
    EXPECT_LT((as_eigen(*inv) - oracle).cwiseAbs().maxCoeff(), tol) << n;
    EXPECT_TRUE(mle::positive_definite(a));
    for (const bool covariance : {false, true}) {
      auto blocked = mle::invert_hessian(a, covariance);
      ASSERT_TRUE(blocked.has_value());
      ASSERT_EQ(blocked->diagonal.size(), n);
      for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(blocked->diagonal[i], oracle(i, i), tol) << n << " " << i;
      ASSERT_EQ(blocked->covariance.has_value(), covariance);
      if (covariance) {
        const mle::DenseMatrix c{n, n, *blocked->covariance};
        EXPECT_LT((as_eigen(c) - oracle).cwiseAbs().maxCoeff(), tol) << n;
      }
    }
    std::vector<double> g(n);
    for (std::size_t i = 0; i < n; ++i) g[i] = std::cos(0.9 * static_cast<double>(i));
    std::vector<std::size_t> free;
    for (std::size_t i = 0; i < n; i += (i % 5 == 0 ? 2 : 1)) free.push_back(i);
    Eigen::VectorXd gf(static_cast<Eigen::Index>(free.size()));
    Eigen::MatrixXd hf(gf.size(), gf.size());
    for (std::size_t c = 0; c < free.size(); ++c) {
      gf(static_cast<Eigen::Index>(c)) = g[free[c]];
      for (std::size_t r = 0; r < free.size(); ++r) hf(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = h(free[r], free[c]);
    }
    const double edm = gf.dot(hf.llt().solve(gf));
    EXPECT_NEAR(mle::edm_on(h, g, free), edm, 1e-12 * edm) << n;
    EXPECT_NEAR(mle::edm_on(a, g, free), edm, 1e-12 * edm) << n;
  }
}

TEST(LargeHessians, NotPositiveDefiniteInTheArrowShape) {
  // A block of two locals with a negative eigenvalue: no block factor, no edm; the dense
  // routine's inverse has a negative diagonal there and is refused as the dense road
  // refuses it, so every uncertainty is the diagonal fallback.
  mle::DenseMatrix h = arrow_hessian(300, 20);
  h(4, 5) = h(5, 4) = 6.0;
  const kr::core::ArrowMatrix a = stored(h, 300);
  ASSERT_LT(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(as_eigen(h)).eigenvalues()(0), 0.0);
  EXPECT_FALSE(mle::positive_definite(a));
  EXPECT_TRUE(std::isnan(mle::edm_on(a, std::vector<double>(320, 1.0), std::vector<std::size_t>{4, 5, 6})));
  EXPECT_FALSE(mle::invert_hessian(h, 320).has_value());
  EXPECT_FALSE(mle::invert_hessian(a, true).has_value());
  const mle::Uncertainties unc = mle::uncertainties_from_hessian(a, true);
  EXPECT_FALSE(unc.covariance.has_value());
  for (std::size_t i = 0; i < 320; ++i) EXPECT_EQ(unc.values[i], 1.0 / std::sqrt(h(i, i))) << i;
}

TEST(LargeHessians, IdentifiabilityFromTheFactorisationAndLanczos) {
  const std::vector<std::string> names(412, "p");
  const std::vector<double> ok(412, 1.0);
  auto condition_of = [](const mle::DenseMatrix& h) {
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(as_eigen(h), Eigen::EigenvaluesOnly);
    const Eigen::VectorXd a = eig.eigenvalues().cwiseAbs();
    return a.maxCoeff() / a.minCoeff();
  };
  // The warning of the arrow storage (Lanczos on the block factorisation), the same as
  // the dense eigensolve's.
  auto warning_of = [&](const mle::DenseMatrix& h, bool as_dense = true) {
    auto w = mle::identifiability_warnings(stored(h, 400), names, ok);
    if (as_dense) EXPECT_EQ(w, mle::identifiability_warnings(h, h.rows, names, ok));
    return w.empty() ? std::string() : w.front();
  };
  // Sound: no text.
  EXPECT_EQ(warning_of(arrow_hessian(400, 12)), "");
  // One global parameter scaled by 1e-5: the condition number of Eigen's eigenvalues, in
  // the same text.
  const mle::DenseMatrix poor = arrow_hessian(400, 12, 1e-5);
  const double c = condition_of(poor);
  ASSERT_GT(c, 1e8);
  EXPECT_EQ(warning_of(poor), "Hessian condition number = " + kr::platform::sci_float(c, 1) +
                                  ": model may be poorly identified");
  // Two global columns alike: a flat direction.
  mle::DenseMatrix flat = arrow_hessian(400, 12);
  for (std::size_t r = 0; r < flat.rows; ++r) flat(r, 411) = flat(r, 410);
  for (std::size_t c2 = 0; c2 < flat.cols; ++c2) flat(411, c2) = flat(410, c2);
  const std::string text = warning_of(flat, false);
  EXPECT_TRUE(text == "Hessian is singular: model is not identifiable" ||
              (text.starts_with("Hessian condition number = ") && condition_of(flat) > 1e8))
      << text;
  // Not positive definite, of the same shape: one block of two per-bin parameters with a
  // slightly negative eigenvalue (-5e-10) and no global coupling. Its modulus is the
  // smallest singular value, as Eigen's eigenvalues say.
  mle::DenseMatrix bent = arrow_hessian(400, 12);
  for (std::size_t g = 400; g < 412; ++g) {
    for (std::size_t r : {8, 9}) {
      bent(r, g) = 0.0;
      bent(g, r) = 0.0;
    }
  }
  bent(8, 8) = 1.0;
  bent(9, 9) = 1.0;
  bent(8, 9) = bent(9, 8) = 1.0 + 5e-10;
  const double cb = condition_of(bent);
  ASSERT_GT(cb, 1e8);
  EXPECT_EQ(warning_of(bent), "Hessian condition number = " + kr::platform::sci_float(cb, 1) +
                                  ": model may be poorly identified");
}

TEST(LargeHessians, FlatDirectionsFromTheFactorisation) {
  // Two blocks of two per-bin parameters nearly alike (eigenvalues 1e-7 and 4e-7 of about
  // 2) beside a sound arrow matrix, in scales that differ by parameter: the directions of
  // the arrow storage span what Eigen's dense eigensolve gives, flattest first, in the
  // parameters' own units; none on the sound matrix.
  mle::DenseMatrix h = arrow_hessian(400, 12);
  const std::size_t n = h.rows;
  std::vector<double> scales(n);
  for (std::size_t i = 0; i < n; ++i) scales[i] = 0.5 + 0.01 * static_cast<double>(i % 13);
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 3) free.push_back(i);
  }
  EXPECT_TRUE(mle::flat_directions(stored(h, 400), scales, free, 1e-4).empty());
  for (const auto& [a, gap] : {std::pair<std::size_t, double>{8, 1e-7}, {20, 4e-7}}) {
    for (std::size_t g = 400; g < n; ++g) {
      for (std::size_t r : {a, a + 1}) h(r, g) = h(g, r) = 0.0;
    }
    // In natural units (scale s_r s_c) the block is [[1, 1 - gap], [1 - gap, 1]].
    h(a, a) = 1.0 / (scales[a] * scales[a]);
    h(a + 1, a + 1) = 1.0 / (scales[a + 1] * scales[a + 1]);
    h(a, a + 1) = h(a + 1, a) = (1.0 - gap) / (scales[a] * scales[a + 1]);
  }
  const auto dense = mle::flat_directions(h, scales, free, 1e-4);
  const auto blocked = mle::flat_directions(stored(h, 400), scales, free, 1e-4);
  ASSERT_EQ(dense.size(), 2u);
  ASSERT_EQ(blocked.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const Eigen::Map<const Eigen::VectorXd> d(dense[k].data(), static_cast<Eigen::Index>(n));
    const Eigen::Map<const Eigen::VectorXd> b(blocked[k].data(), static_cast<Eigen::Index>(n));
    EXPECT_NEAR(std::fabs(d.dot(b)) / (d.norm() * b.norm()), 1.0, 1e-9) << k;
    EXPECT_EQ(b(3), 0.0);
  }
}
