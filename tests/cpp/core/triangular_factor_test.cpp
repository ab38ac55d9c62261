#include "core/triangular_factor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace {

// No cancel is ever asked for here.
bool never() noexcept { return false; }

}  // namespace

TEST(TriangularFactor, StridedRowsAndTheImplicitInterceptGiveTheFactorOfTheColumns) {
  // Enough rows for several blocks; a row-major design read in place beside an intercept
  // that is not stored is the same matrix as its columns, and so the same factor, bit for bit.
  const std::size_t n = 3000, p = 3;
  std::vector<double> rows(n * p), y(n), ones(n, 1.0);
  std::vector<std::vector<double>> cols(p, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      rows[i * p + j] = std::sin(0.37 * static_cast<double>(i * (j + 1)) + static_cast<double>(j)) * std::pow(10.0, j);
      cols[j][i] = rows[i * p + j];
    }
    y[i] = std::cos(0.01 * static_cast<double>(i));
  }
  std::vector<kr::core::StridedColumn> strided{{}};
  for (std::size_t j = 0; j < p; ++j) strided.push_back({rows.data() + j, p});
  strided.push_back({y.data(), 1});
  const auto a = kr::core::triangular_factor(strided, n, p + 1, never);
  ASSERT_TRUE(a);
  std::vector<kr::core::StridedColumn> stored{{ones.data(), 1}};
  for (const auto& c : cols) stored.push_back({c.data(), 1});
  stored.push_back({y.data(), 1});
  const auto b = kr::core::triangular_factor(stored, n, p + 1, never);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->r, b->r);
  EXPECT_EQ(a->unit, b->unit);
  EXPECT_EQ(a->unit, (std::vector<double>{1.0, 0.5, 8.0, 64.0, 1.0}));
}
