// Covariance factorisation: selection, templates, diagnostics, and agreement with numpy.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <fstream>
#include <string>

#include "support/test_paths.hpp"
#include "translate/simplified/factorize.hpp"

namespace {

using namespace kr::translate::simplified;

// A success turns into "ok", which matches none of the expected messages, so an unexpected success
// shows up as a plain text difference.
std::string error_of(const kr::Result<CovarianceFactorizationResult>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Components may come with either eigenvector sign: compare (hi, lo) as an unordered pair.
void expect_pair(const SimplifiedBasisComponent& c, const std::vector<double>& a, const std::vector<double>& b) {
  // Sizes are compared first, so the loop cannot run past the shorter list.
  auto near = [](const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (std::fabs(x[i] - y[i]) > 1e-12) return false;
    }
    return true;
  };
  // The pair must match as a whole, straight or swapped in all bins. A component with only some
  // bins swapped is rejected, since flipping an eigenvector changes all its entries together.
  EXPECT_TRUE((near(c.hi, a) && near(c.lo, b)) || (near(c.hi, b) && near(c.lo, a))) << c.name;
}

TEST(SimplifiedFactorize, DiagonalCovarianceWithTargetsAndCaps) {
  const std::vector<double> nominal{10, 10};
  const Rows total{{4, 0}, {0, 1}};
  // Target 1.0 without a cap asks for all the variance, so both eigenvalues of the diagonal matrix
  // are kept.
  auto full = factorize_covariance_matrix(nominal, total, std::nullopt, 1.0, std::nullopt, "sl_cov_");
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_EQ(full->components.size(), 2u);
  EXPECT_EQ(full->components[0].name, "sl_cov_000");
  EXPECT_EQ(full->components[1].name, "sl_cov_001");
  // The shift is the square root of the eigenvalue times the eigenvector: sqrt(4) = 2 moves bin 0
  // to 12 and 8 and leaves bin 1 at 10.
  expect_pair(full->components[0], {12, 10}, {8, 10});
  expect_pair(full->components[1], {10, 11}, {10, 9});
  const auto& d = full->diagnostics;
  EXPECT_EQ(d.method, "symmetric_eigendecomposition");
  EXPECT_EQ(d.original_rank, 2u);
  EXPECT_EQ(d.retained_rank, 2u);
  EXPECT_EQ(d.explained_variance_fraction, 1.0);
  EXPECT_NEAR(d.frobenius_residual, 0.0, 1e-14);
  EXPECT_EQ(d.input_trace, 5.0);
  EXPECT_EQ(d.retained_trace, 5.0);
  EXPECT_EQ(d.clipped_negative_eigenvalues, 0u);
  EXPECT_FALSE(d.stat_covariance_trace.has_value());
  EXPECT_FALSE(d.shared_systematic_trace.has_value());
  ASSERT_EQ(full->reconstructed_covariance.size(), 2u);
  EXPECT_NEAR(full->reconstructed_covariance[0][0], 4.0, 1e-14);
  EXPECT_NEAR(full->reconstructed_covariance[1][1], 1.0, 1e-14);

  // The largest eigenvalue alone explains 4 / 5 = 0.8 of the variance, which already reaches the
  // target of 0.5, so selection stops after one component.
  auto half = factorize_covariance_matrix(nominal, total, std::nullopt, 0.5, std::nullopt, "sl_cov_");
  ASSERT_TRUE(half);
  ASSERT_EQ(half->components.size(), 1u);
  expect_pair(half->components[0], {12, 10}, {8, 10});
  EXPECT_EQ(half->diagnostics.retained_rank, 1u);
  EXPECT_EQ(half->diagnostics.original_rank, 2u);
  EXPECT_EQ(half->diagnostics.explained_variance_fraction, 0.8);
  // What is left out is the eigenvalue 1 at the second diagonal place, so the Frobenius norm of
  // the difference is 1.
  EXPECT_NEAR(half->diagnostics.frobenius_residual, 1.0, 1e-14);

  // The cap wins over the target: one component is kept although 1.0 asks for more. The prefix is
  // used as given, with no separator added.
  auto capped = factorize_covariance_matrix(nominal, total, std::nullopt, 1.0, 1, "p");
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->components.size(), 1u);
  EXPECT_EQ(capped->components[0].name, "p000");

  auto with_stat = factorize_covariance_matrix(nominal, total, Rows{{1, 0}, {0, 0.5}}, 1.0, std::nullopt, "sl_cov_");
  ASSERT_TRUE(with_stat);
  EXPECT_EQ(with_stat->diagnostics.stat_covariance_trace, 1.5);
  // Trace of the total minus trace of the stat part: 5 - 1.5 = 3.5.
  EXPECT_EQ(with_stat->diagnostics.shared_systematic_trace, 3.5);
  EXPECT_EQ(with_stat->components.size(), 2u);
}

TEST(SimplifiedFactorize, ThresholdsAndDegenerateMatrices) {
  // All zero: no candidates, nothing made, fraction 1.
  auto zero = factorize_covariance_matrix({1, 1}, {{0, 0}, {0, 0}}, std::nullopt, 1.0, std::nullopt, "sl_cov_");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->components.empty());
  EXPECT_EQ(zero->diagnostics.original_rank, 0u);
  // With no variance at all the fraction would be 0 / 0; it is defined as 1.
  EXPECT_EQ(zero->diagnostics.explained_variance_fraction, 1.0);
  EXPECT_EQ(zero->diagnostics.frobenius_residual, 0.0);
  EXPECT_EQ(zero->diagnostics.input_trace, 0.0);

  // 5e-11 is neither significant nor clipped; -5e-11 is clipped with its magnitude.
  auto small = factorize_covariance_matrix({1, 1}, {{1, 0}, {0, 5e-11}}, std::nullopt, 1.0, std::nullopt, "s");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->components.size(), 1u);
  EXPECT_EQ(small->diagnostics.original_rank, 1u);
  EXPECT_EQ(small->diagnostics.clipped_negative_eigenvalues, 0u);
  auto neg = factorize_covariance_matrix({1, 1}, {{1, 0}, {0, -5e-11}}, std::nullopt, 1.0, std::nullopt, "s");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->diagnostics.clipped_negative_eigenvalues, 1u);
  // The magnitude is stored as a positive number.
  EXPECT_EQ(neg->diagnostics.max_clipped_negative_eigenvalue_magnitude, 5e-11);
  EXPECT_EQ(neg->components.size(), 1u);

  // 1e-3 beside 1e10: the ratio 1e-13 drops it, though it counts in the rank.
  auto ratio = factorize_covariance_matrix({1e6, 1}, {{1e10, 0}, {0, 1e-3}}, std::nullopt, 1.0, std::nullopt, "s");
  ASSERT_TRUE(ratio);
  EXPECT_EQ(ratio->components.size(), 1u);
  // The rank counts eigenvalues by their absolute size, while keeping a component also depends on
  // its ratio to the largest one, so the two numbers may differ.
  EXPECT_EQ(ratio->diagnostics.original_rank, 2u);

  // Negative eigenvalue beyond tolerance.
  auto bad = factorize_covariance_matrix({5, 5}, {{1, 2}, {2, 1}}, std::nullopt, 1.0, std::nullopt, "s");
  // The matrix {{1, 2}, {2, 1}} has eigenvalues 3 and -1. A value of -5e-11 was clipped above, but
  // -1 is too far below zero and is refused.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind(
                "uncertainty_model.total_covariance must be positive semidefinite within tolerance, min eigenvalue=-", 0),
            0u)
      << bad.error().message();

  // Equal eigenvalues: the first returned becomes component 000; two are made either way.
  auto equal = factorize_covariance_matrix({5, 5}, {{1, 0}, {0, 1}}, std::nullopt, 1.0, std::nullopt, "e");
  ASSERT_TRUE(equal);
  // Only the count is checked: with equal eigenvalues any rotated pair of vectors is a valid
  // answer, so the templates are not fixed.
  EXPECT_EQ(equal->components.size(), 2u);
}

TEST(SimplifiedFactorize, ArgumentAndTemplateErrors) {
  const std::vector<double> nominal{10, 10};
  const Rows total{{4, 0}, {0, 1}};
  // The target range leaves out 0 and includes 1. NaN needs its own row because ordered
  // comparisons with it are false, so a test written as "below or above the range" would let it
  // through.
  const struct {
    double target;
    std::optional<std::uint64_t> cap;
    std::string expected;
  } cases[] = {
      {0.0, std::nullopt, "explained_variance_target must be in (0, 1], got 0"},
      {1.5, std::nullopt, "explained_variance_target must be in (0, 1], got 1.5"},
      {std::nan(""), std::nullopt, "explained_variance_target must be in (0, 1], got NaN"},
      {1.0, 0, "max_components must be >= 1 when provided"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(factorize_covariance_matrix(nominal, total, std::nullopt, c.target, c.cap, "s")), c.expected);
  }
  // The length of nominal must equal the dimension of the matrix, here 3 against 2.
  EXPECT_EQ(error_of(factorize_covariance_matrix({1, 2, 3}, total, std::nullopt, 1, std::nullopt, "s")),
            "nominal length mismatch: nominal=3 covariance_dim=2");
  EXPECT_EQ(error_of(factorize_covariance_matrix(nominal, {{1, 0}, {0}}, std::nullopt, 1, std::nullopt, "s")),
            "matrix rows must have equal length");
  // Nominal 1 with variance 4: templates 3 and -1, the negative one refused.
  const std::string msg = error_of(factorize_covariance_matrix({1}, {{4}}, std::nullopt, 1, std::nullopt, "s"));
  EXPECT_TRUE(msg == "factorized covariance produced negative lo template at bin 0: -1" ||
              msg == "factorized covariance produced negative hi template at bin 0: -1")
      << msg;
  // A template of exactly zero passes.
  auto zero_ok = apply_shift("lo", {2, 1}, {2, 0.5}, -1.0);
  // Each bin is nominal plus sign times shift: 2 - 2 = 0 and 1 - 0.5 = 0.5. Only values below zero
  // are refused.
  ASSERT_TRUE(zero_ok);
  EXPECT_EQ(*zero_ok, (std::vector<double>{0, 0.5}));
  // The number is padded to at least three digits and grows beyond that, so 1000 is not cut short.
  // Names therefore sort as text in component order only up to 999.
  EXPECT_EQ(component_name("sl_cov_", 7), "sl_cov_007");
  EXPECT_EQ(component_name("sl_cov_", 999), "sl_cov_999");
  EXPECT_EQ(component_name("sl_cov_", 1000), "sl_cov_1000");
}

TEST(SimplifiedFactorize, WorkspaceEntryValidatesAndRefusesBasis) {
  SimplifiedLikelihoodWorkspace d;
  d.schema_version = "korvalis_simplified_likelihood_v0";
  d.metadata = {"E", "A", "basis", "R", std::nullopt};
  d.poi = {"mu", 1.0, {0.0, 10.0}};
  d.bins = {{"SR", "b0"}};
  d.observed = {3};
  d.background_nominal = {4};
  d.uncertainty_model = SimplifiedBasis{};
  EXPECT_EQ(error_of(factorize_covariance_workspace(d)),
            "covariance factorization requires uncertainty_model.kind = covariance");
  // The basis model is still in place, yet the message is about observed: the document is
  // validated before the kind of its model is looked at.
  d.observed = {-1};
  EXPECT_EQ(error_of(factorize_covariance_workspace(d)), "observed[0] must be >= 0, got -1");
  d.observed = {3};
  d.uncertainty_model = SimplifiedCovariance{{{0.25}}, Rows{{0.04}}};
  auto r = factorize_covariance_workspace(d);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->components.size(), 1u);
  EXPECT_EQ(r->components[0].name, "sl_cov_000");
  // The shift is sqrt(0.25) = 0.5, from the total covariance. The stat part of 0.04 is not
  // subtracted before the factorisation and only feeds the diagnostics.
  expect_pair(r->components[0], {4.5}, {3.5});
  EXPECT_EQ(r->diagnostics.stat_covariance_trace, 0.04);
  // Written as a subtraction because the rounded difference need not equal the literal 0.21
  // exactly.
  EXPECT_EQ(r->diagnostics.shared_systematic_trace, 0.25 - 0.04);
}

// A random covariance of 6 bins, eigen-decomposed by numpy: every component must be
// +-sqrt(lambda_k) v_k with the eigenvalues in decreasing order, and the components
// must rebuild the matrix (its Cholesky factor equals numpy's).
TEST(SimplifiedFactorize, AgreesWithNumpy) {
  const auto table = kr::test::scratch_dir("simplified_factorize") / "numpy_eigh.txt";
  // Adding 0.1 times the identity keeps all eigenvalues well above zero, so the Cholesky factor
  // exists and no component is dropped. eigh returns eigenvalues in increasing order, hence the
  // sort on -w. repr writes digits that read back to the same double.
  const std::string script = R"(
import numpy as np
rng = np.random.default_rng(20240611)
n = 6
a = rng.normal(size=(n, n))
c = a @ a.T + 0.1 * np.eye(n)
w, v = np.linalg.eigh(c)
order = np.argsort(-w, kind="stable")
L = np.linalg.cholesky(c)
with open(OUT, "w") as f:
    f.write(f"{n}\n")
    for row in c: f.write(" ".join(repr(float(x)) for x in row) + "\n")
    f.write(" ".join(repr(float(x)) for x in w[order]) + "\n")
    for k in order: f.write(" ".join(repr(float(x)) for x in v[:, k]) + "\n")
    for row in L: f.write(" ".join(repr(float(x)) for x in row) + "\n")
)";
  // OUT is defined in front of the script, which uses the name without setting it.
  ASSERT_EQ(kr::test::run_python("OUT = r'" + table.string() + "'\n" + script), 0);
  std::ifstream in(table);
  std::size_t n = 0;
  in >> n;
  // The reads below must follow the order in which the script writes: size, matrix, eigenvalues,
  // eigenvectors, Cholesky factor.
  Rows cov(n, std::vector<double>(n));
  for (auto& row : cov)
    for (auto& x : row) in >> x;
  std::vector<double> eigenvalues(n);
  for (auto& x : eigenvalues) in >> x;
  // The script writes one eigenvector per line, so row k here is column k of numpy's matrix.
  Rows eigenvectors(n, std::vector<double>(n));
  for (auto& row : eigenvectors)
    for (auto& x : row) in >> x;
  Rows chol(n, std::vector<double>(n));
  for (auto& row : chol)
    for (auto& x : row) in >> x;
  // A short or malformed file sets the fail bit. The last number is followed by a newline, so a
  // complete file does not reach its end here and good() still holds.
  ASSERT_TRUE(in.good());

  // The nominal is far larger than the shifts, so no template turns negative and the factorisation
  // is not refused.
  const std::vector<double> nominal(n, 100.0);
  auto r = factorize_covariance_matrix(nominal, cov, std::nullopt, 1.0, std::nullopt, "sl_cov_");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->components.size(), n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto& c = r->components[k];
    const double scale = std::sqrt(eigenvalues[k]);
    // Sign of the component relative to numpy's eigenvector.
    double dot = 0.0;
    for (std::size_t i = 0; i < n; ++i) dot += (c.hi[i] - nominal[i]) * eigenvectors[k][i];
    // Each component has its own free sign, so it is worked out anew for each k and then applied
    // to all bins.
    const double sign = dot >= 0 ? 1.0 : -1.0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(c.hi[i] - nominal[i], sign * scale * eigenvectors[k][i], 1e-10) << "component " << k << " bin " << i;
      // lo must mirror hi around the nominal, with the same sign and size of shift.
      EXPECT_NEAR(nominal[i] - c.lo[i], sign * scale * eigenvectors[k][i], 1e-10) << "component " << k << " bin " << i;
    }
  }
  double trace = 0.0;
  for (std::size_t i = 0; i < n; ++i) trace += cov[i][i];
  EXPECT_NEAR(r->diagnostics.input_trace, trace, 1e-12 * trace);
  // The tolerance is wider than for the input trace, because this value has passed through the
  // eigendecomposition and not just a sum.
  EXPECT_NEAR(r->diagnostics.retained_trace, trace, 1e-10 * trace);
  EXPECT_LT(r->diagnostics.frobenius_residual, 1e-10 * trace);

  Eigen::MatrixXd rec(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) rec(i, j) = r->reconstructed_covariance[i][j];
  // A positive definite matrix has exactly one Cholesky factor with a positive diagonal, so no
  // sign or order has to be matched here, unlike for the components. By default llt reads only the
  // lower triangle of rec.
  const Eigen::MatrixXd l = rec.llt().matrixL();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(l(i, j), chol[i][j], 1e-9) << i << "," << j;
}

}  // namespace
