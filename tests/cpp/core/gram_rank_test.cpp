#include "core/gram_rank.hpp"

#include <gtest/gtest.h>

#include "core/triangular_factor.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace {

// No cancel is ever asked for here.
bool never() noexcept { return false; }

// X'X of the columns of x (each a vector of n rows), row-major.
std::vector<double> gram_of(const std::vector<std::vector<double>>& x) {
  const std::size_t k = x.size();
  std::vector<double> g(k * k, 0.0);
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b < k; ++b)
      for (std::size_t i = 0; i < x[a].size(); ++i) g[a * k + b] += x[a][i] * x[b][i];
  return g;
}

std::vector<double> column(std::size_t n, double (*f)(double)) {
  std::vector<double> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = f(static_cast<double>(i));
  return c;
}

// The triangular factor of [X y], each stored as a column.
kr::core::TriangularFactor factor_of(const std::vector<std::vector<double>>& x, const std::vector<double>& y,
                                     std::size_t n) {
  std::vector<kr::core::StridedColumn> cols;
  for (const auto& c : x) cols.push_back({c.data(), 1});
  cols.push_back({y.data(), 1});
  return *kr::core::triangular_factor(cols, n, x.size(), never);
}

}  // namespace

// The test on X'X and the test on the triangular factor of X (which does not square X) judge
// the same designs alike, but for a 1 - R^2 between the rounding of R and that of X'X.
TEST(GramRank, DependentColumnsAreFoundWhateverTheirUnits) {
  const std::size_t n = 50;
  const auto x = column(n, [](double i) { return std::sin(1.7 * i); });
  const auto z = column(n, [](double i) { return std::cos(0.3 * i * i); });
  const auto ones = column(n, [](double) { return 1.0; });
  const auto y = column(n, [](double i) { return std::sin(0.1 * i * i) + 0.01 * i; });
  std::vector<double> x3(n), comb(n), far(n), farther(n), big(n), constant(n, 3.3), zero(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    x3[i] = 3.1 * x[i];
    comb[i] = 0.37 * x[i] + 1.3 * z[i];
    far[i] = x[i] + 1e6;
    farther[i] = x[i] + 1e8;
    big[i] = 1e150 * z[i];
  }
  struct Case {
    const char* what;
    std::vector<std::vector<double>> cols;
    bool full;
    bool factor_full;
  };
  const std::vector<Case> cases = {
      {"independent", {ones, x, z}, true, true},
      {"a column in units of 1e150", {ones, x, big}, true, true},
      {"1 - R^2 of 1e-12 on the intercept", {ones, far}, true, true},
      // below the rounding of X'X, far above that of R
      {"1 - R^2 of 5e-17 on the intercept", {ones, farther, z}, false, true},
      {"a multiple", {ones, x, x3}, false, false},
      {"a combination", {x, z, comb}, false, false},
      {"a constant beside the intercept", {ones, constant, x}, false, false},
      {"a zero column", {x, zero}, false, false},
  };
  for (const Case& c : cases) {
    const std::size_t k = c.cols.size();
    EXPECT_EQ(kr::core::gram_has_full_rank(gram_of(c.cols), k, n), c.full) << c.what;
    const auto f = factor_of(c.cols, y, n);
    EXPECT_EQ(kr::core::factor_has_full_rank(f, k, n), c.factor_full) << c.what;
    EXPECT_EQ(kr::core::pivoted_coefficients(f, k, 0, n).has_value(), c.factor_full) << c.what;
    // The leading column alone is never deficient here.
    EXPECT_TRUE(kr::core::factor_has_full_rank(f, 1, n)) << c.what;
  }
  EXPECT_FALSE(kr::core::factor_has_full_rank(factor_of({ones, x, z}, y, 2), 3, 2));
  EXPECT_TRUE(kr::core::factor_has_full_rank(factor_of({}, y, n), 0, n));
  // Fewer rows than columns; no columns at all; a Gram matrix past the doubles is the caller's.
  EXPECT_FALSE(kr::core::gram_has_full_rank(gram_of({ones, x, z}), 3, 2));
  EXPECT_TRUE(kr::core::gram_has_full_rank({}, 0, 0));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(kr::core::gram_has_full_rank(std::vector<double>{inf, 1.0, 1.0, 1.0}, 2, 5));
}
