#include "core/triangular_factor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <Eigen/QR>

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

namespace {

// A runner on `threads` threads of its own, each taking the tasks i = t, t + threads, ... from
// the last one down: another order and another sharing of the tasks at each count.
template <std::size_t threads>
void run_on(std::size_t n, void (*call)(void*, std::size_t), void* ctx) noexcept {
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t)
    pool.emplace_back([=] {
      for (std::size_t i = n; i-- > 0;)
        if (i % threads == t) call(ctx, i);
    });
  for (auto& th : pool) th.join();
}

// Rows of a design with an intercept, columns far apart in scale, and one right-hand side.
struct Problem {
  std::size_t n, p;
  std::vector<double> rows, y;
  std::vector<kr::core::StridedColumn> columns;
  Problem(std::size_t n_, std::size_t p_) : n(n_), p(p_), rows(n_ * p_), y(n_) {
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < p; ++j) {
        const double v = std::sin(0.37 * static_cast<double>(i * (j + 1)) + 0.1 * static_cast<double>(i % 97) * j) *
                         std::pow(10.0, static_cast<double>(j % 4) - 1.0);
        rows[i * p + j] = v;
        s += v * static_cast<double>(j + 1);
      }
      y[i] = s + std::cos(0.01 * static_cast<double>(i));
    }
    columns.push_back({});
    for (std::size_t j = 0; j < p; ++j) columns.push_back({rows.data() + j, p});
    columns.push_back({y.data(), 1});
  }
};

}  // namespace

TEST(TriangularFactor, LongProblemsGiveTheSameFactorAtEveryThreadCount) {
  // Long enough for many runs (and a last run shorter than the others): the runs' factors are
  // stacked in a fixed tree, so the factor does not depend on which thread reduced which run
  // nor in which order, and it is the factor of the whole matrix up to the rounding of a QR.
  struct Case {
    std::size_t n, p;
  };
  for (const Case c : {Case{300'001, 6}, Case{12'345, 60}}) {
    SCOPED_TRACE(testing::Message() << c.n << " x " << c.p);
    const Problem pr(c.n, c.p);
    const std::size_t w = c.p + 2;
    ASSERT_GT(kr::core::factor_runs(c.n, w), 2u);
    const auto one = kr::core::triangular_factor(pr.columns, c.n, c.p + 1, never);
    ASSERT_TRUE(one);
    for (auto run : {&run_on<2>, &run_on<8>, &run_on<15>}) {
      const auto many = kr::core::triangular_factor(pr.columns, c.n, c.p + 1, never, run);
      ASSERT_TRUE(many);
      EXPECT_EQ(many->r, one->r);
      EXPECT_EQ(many->unit, one->unit);
    }
    // Against one Householder QR of the whole scaled matrix: R'R agree to rounding.
    Eigen::MatrixXd a(c.n, w);
    for (std::size_t i = 0; i < c.n; ++i) {
      a(i, 0) = 1.0 / one->unit[0];
      for (std::size_t j = 0; j < c.p; ++j) a(i, j + 1) = pr.rows[i * c.p + j] / one->unit[j + 1];
      a(i, w - 1) = pr.y[i] / one->unit[w - 1];
    }
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(a);
    const Eigen::MatrixXd want = qr.matrixQR().topRows(w).triangularView<Eigen::Upper>();
    const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> got(
        one->r.data(), w, w);
    const Eigen::MatrixXd gram_want = want.transpose() * want, gram_got = got.transpose() * got;
    EXPECT_LT((gram_got - gram_want).cwiseAbs().maxCoeff(), 1e-12 * gram_want.cwiseAbs().maxCoeff());
    const auto b = kr::core::pivoted_coefficients(*one, c.p + 1, 0, c.n);
    ASSERT_TRUE(b);
    // y = sum (j + 1) x_j + cos(.): the slopes come back near j + 1.
    for (std::size_t j = 0; j < c.p; ++j) EXPECT_NEAR((*b)[j + 1], static_cast<double>(j + 1), 0.05);
  }
}

namespace {

std::atomic<int> g_polls{0};
// Cancelled from the tenth look on.
bool later() noexcept { return g_polls.fetch_add(1) >= 10; }

}  // namespace

TEST(TriangularFactor, ACancelInTheRunsEndsTheFactorWithNothing) {
  const Problem pr(300'001, 6);
  g_polls = 0;
  EXPECT_FALSE(kr::core::triangular_factor(pr.columns, pr.n, pr.p + 1, later, &run_on<8>));
  g_polls = 0;
  EXPECT_FALSE(kr::core::triangular_factor(pr.columns, pr.n, pr.p + 1, later));
}
