#include "core/gram_rank.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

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

}  // namespace

TEST(GramRank, DependentColumnsAreFoundWhateverTheirUnits) {
  const std::size_t n = 50;
  const auto x = column(n, [](double i) { return std::sin(1.7 * i); });
  const auto z = column(n, [](double i) { return std::cos(0.3 * i * i); });
  const auto ones = column(n, [](double) { return 1.0; });
  std::vector<double> x3(n), comb(n), far(n), big(n), constant(n, 3.3), zero(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    x3[i] = 3.1 * x[i];
    comb[i] = 0.37 * x[i] + 1.3 * z[i];
    far[i] = x[i] + 1e6;
    big[i] = 1e150 * z[i];
  }
  struct Case {
    const char* what;
    std::vector<std::vector<double>> cols;
    bool full;
  };
  const std::vector<Case> cases = {
      {"independent", {ones, x, z}, true},
      {"a column in units of 1e150", {ones, x, big}, true},
      {"1 - R^2 of 1e-12 on the intercept", {ones, far}, true},
      {"a multiple", {ones, x, x3}, false},
      {"a combination", {x, z, comb}, false},
      {"a constant beside the intercept", {ones, constant, x}, false},
      {"a zero column", {x, zero}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kr::core::gram_has_full_rank(gram_of(c.cols), c.cols.size(), n), c.full) << c.what;
  }
  // Fewer rows than columns; no columns at all; a Gram matrix past the doubles is the caller's.
  EXPECT_FALSE(kr::core::gram_has_full_rank(gram_of({ones, x, z}), 3, 2));
  EXPECT_TRUE(kr::core::gram_has_full_rank({}, 0, 0));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(kr::core::gram_has_full_rank(std::vector<double>{inf, 1.0, 1.0, 1.0}, 2, 5));
}
