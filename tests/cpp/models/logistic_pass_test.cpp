// The logistic model's wide-design pass: the portable and AVX builds give the same bits
// (value, gradient, row terms, the predictors of a column-major design) on designs whose
// widths leave every tail length, and the pass's value and gradient agree with sums of the
// one-row terms.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "models/regression/column_runs.hpp"
#include "models/regression/logistic_pass.hpp"

namespace {

namespace lp = kr::models::regression::logistic_pass;

TEST(LogisticPass, PortableAndAvxBuildsGiveTheSameBits) {
  std::mt19937_64 rng(17);
  std::normal_distribution<double> normal(0.0, 2.0);
  for (const std::size_t p : {1u, 3u, 4u, 7u, 64u, 101u}) {
    for (const bool intercept : {false, true}) {
      const std::size_t n = 23;
      std::vector<double> x(n * p), beta(p), y(n);
      for (double& v : x) v = normal(rng);
      for (double& v : beta) v = 0.5 * normal(rng);
      for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<double>(i % 3 == 0);
      x[5] = 400.0;  // a row far in the tail of the sigmoid
      const lp::Rows rows{x.data(), p, beta.data(), intercept, 0.3, y.data()};
      const std::size_t k = p + (intercept ? 1 : 0);
      std::vector<double> g_portable(k, 0.0), g_avx(k, 0.0);
      double v_portable = 0.0, v_avx = 0.0;
      lp::add_rows_portable(rows, 0, n, &v_portable, g_portable.data());
      lp::add_rows_avx(rows, 0, n, &v_avx, g_avx.data());
      EXPECT_EQ(v_portable, v_avx) << p;
      EXPECT_EQ(g_portable, g_avx) << p;

      // The pass against the one-row terms: the same predictors up to the order of their sums.
      double value = 0.0;
      std::vector<double> g(k, 0.0);
      for (std::size_t i = 0; i < n; ++i) {
        double eta = intercept ? 0.3 : 0.0;
        for (std::size_t j = 0; j < p; ++j) eta += x[i * p + j] * beta[j];
        const lp::RowTerms t = lp::row_terms(eta, y[i]);
        value += t.loss;
        if (intercept) g[0] += t.resid;
        for (std::size_t j = 0; j < p; ++j) g[(intercept ? 1 : 0) + j] += x[i * p + j] * t.resid;
      }
      EXPECT_NEAR(v_portable, value, 1e-12 * std::abs(value)) << p;
      for (std::size_t j = 0; j < k; ++j) EXPECT_NEAR(g_portable[j], g[j], 1e-11 * (1.0 + std::abs(g[j]))) << p;
    }
  }
  for (const double eta : {-800.0, -745.1, -700.0, -3.5, -1e-300, 0.0, 2e-17, 0.7, 40.0, 720.0, 1e300}) {
    for (const double y : {0.0, 1.0}) {
      const lp::RowTerms a = lp::row_terms_portable(eta, y);
      const lp::RowTerms b = lp::row_terms_avx(eta, y);
      EXPECT_EQ(a.loss, b.loss) << eta;
      EXPECT_EQ(a.resid, b.resid) << eta;
    }
  }
  // Four rows at once: each lane the bits of its row alone, in both builds, with extremes
  // beside ordinary rows in every lane position.
  const std::vector<double> etas = {-800.0, 0.7, -1e-300, 720.0, 2e-17, -3.5, 40.0, -745.1, 0.0, 1e300, -700.0, 3.0};
  for (std::size_t s = 0; s + 4 <= etas.size(); ++s) {
    const double y4[4] = {1.0, 0.0, 0.0, 1.0};
    lp::RowTerms portable[4], avx[4];
    lp::row_terms_x4_portable(etas.data() + s, y4, portable);
    lp::row_terms_x4_avx(etas.data() + s, y4, avx);
    for (std::size_t q = 0; q < 4; ++q) {
      const lp::RowTerms one = lp::row_terms_portable(etas[s + q], y4[q]);
      EXPECT_EQ(portable[q].loss, one.loss) << etas[s + q];
      EXPECT_EQ(portable[q].resid, one.resid) << etas[s + q];
      EXPECT_EQ(avx[q].loss, one.loss) << etas[s + q];
      EXPECT_EQ(avx[q].resid, one.resid) << etas[s + q];
    }
  }
  // Sixteen rows at once, the same, with the extremes in every lane of every group.
  std::vector<double> etas16 = etas;
  etas16.insert(etas16.end(), etas.begin(), etas.end());
  for (std::size_t s = 0; s + 16 <= etas16.size(); ++s) {
    double y16[16];
    for (std::size_t q = 0; q < 16; ++q) y16[q] = static_cast<double>((s + q) % 3 == 0);
    lp::RowTerms portable[16], avx[16];
    lp::row_terms_x16_portable(etas16.data() + s, y16, portable);
    lp::row_terms_x16_avx(etas16.data() + s, y16, avx);
    for (std::size_t q = 0; q < 16; ++q) {
      const lp::RowTerms one = lp::row_terms_portable(etas16[s + q], y16[q]);
      EXPECT_EQ(portable[q].loss, one.loss) << etas16[s + q];
      EXPECT_EQ(portable[q].resid, one.resid) << etas16[s + q];
      EXPECT_EQ(avx[q].loss, one.loss) << etas16[s + q];
      EXPECT_EQ(avx[q].resid, one.resid) << etas16[s + q];
    }
  }
}

// The predictors of a run of rows of a column-major design: both builds give each row's sum
// from b0 in column order, bit for bit, for every tail of columns and of rows.
TEST(LogisticPass, ColumnPredictorsSumEachRowInColumnOrder) {
  namespace cr = kr::models::regression::column_runs;
  std::mt19937_64 rng(31);
  std::normal_distribution<double> normal(0.0, 2.0);
  for (const std::size_t p : {1u, 3u, 4u, 5u, 8u, 13u}) {
    for (const std::size_t count : {1u, 3u, 4u, 9u, 37u}) {
      const std::size_t ld = 41, first = 2;
      std::vector<double> x(ld * p), beta(p);
      for (double& v : x) v = normal(rng);
      for (double& v : beta) v = normal(rng);
      std::vector<double> portable(count), avx(count);
      cr::predictors_portable(x.data(), ld, p, first, count, beta.data(), 0.3, portable.data());
      cr::predictors_avx(x.data(), ld, p, first, count, beta.data(), 0.3, avx.data());
      for (std::size_t r = 0; r < count; ++r) {
        double eta = 0.3;
        for (std::size_t j = 0; j < p; ++j) eta += x[j * ld + first + r] * beta[j];
        EXPECT_EQ(portable[r], eta) << p << " " << count << " " << r;
        EXPECT_EQ(avx[r], eta) << p << " " << count << " " << r;
      }
    }
  }
}

// The packed pass: the same bits from both builds; the same numbers as a sum of the one-row
// terms over the original rows (so the packing puts every value, the intercept's ones and
// the zeros filling it up where they belong); and a run of rows starting at a panel
// boundary adds exactly what the whole pass over those rows adds.
TEST(LogisticPass, PackedPassMatchesTheRowsInBothBuilds) {
  std::mt19937_64 rng(29);
  std::normal_distribution<double> normal(0.0, 2.0);
  for (const std::size_t p : {1u, 2u, 3u, 4u, 64u, 99u}) {
    for (const bool intercept : {false, true}) {
      for (const std::size_t n : {1u, 7u, 8u, 16u, 37u}) {
        std::vector<double> x(n * p), y(n);
        for (double& v : x) v = normal(rng);
        for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<double>(i % 3 == 0);
        x[0] = -400.0;  // a row far in the tail of the sigmoid
        const std::size_t cols = lp::packed_cols(p, intercept);
        ASSERT_EQ(cols % 4, 0u);
        ASSERT_GE(cols, p + (intercept ? 1 : 0));
        ASSERT_LT(cols, p + (intercept ? 1 : 0) + 4);
        std::vector<double> packed(lp::packed_size(n, cols), NAN);
        lp::pack(x.data(), n, p, p, 1, intercept, packed.data());
        const std::size_t k = p + (intercept ? 1 : 0);
        std::vector<double> coef(cols, 0.0);
        for (std::size_t j = 0; j < k; ++j) coef[j] = 0.5 * normal(rng);
        const double b0 = intercept ? coef[0] : 0.0;
        const lp::Packed d{packed.data(), n, cols, y.data()};
        std::vector<double> g_portable(cols, 0.0), g_avx(cols, 0.0);
        double v_portable = 0.0, v_avx = 0.0;
        lp::add_packed_portable(d, coef.data(), 0, n, &v_portable, g_portable.data());
        lp::add_packed_avx(d, coef.data(), 0, n, &v_avx, g_avx.data());
        EXPECT_EQ(v_portable, v_avx) << p << " " << n;
        EXPECT_EQ(g_portable, g_avx) << p << " " << n;

        double value = 0.0;
        std::vector<double> g(k, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
          double eta = b0;
          for (std::size_t j = 0; j < p; ++j) eta += x[i * p + j] * coef[(intercept ? 1 : 0) + j];
          const lp::RowTerms t = lp::row_terms(eta, y[i]);
          value += t.loss;
          if (intercept) g[0] += t.resid;
          for (std::size_t j = 0; j < p; ++j) g[(intercept ? 1 : 0) + j] += x[i * p + j] * t.resid;
        }
        EXPECT_NEAR(v_portable, value, 1e-12 * std::abs(value)) << p << " " << n;
        for (std::size_t j = 0; j < k; ++j) {
          EXPECT_NEAR(g_portable[j], g[j], 1e-11 * (1.0 + std::abs(g[j]))) << p << " " << n << " " << j;
        }
        for (std::size_t j = k; j < cols; ++j) EXPECT_EQ(g_portable[j], 0.0);

        if (n > lp::kPanelRows) {
          // Rows [8, n) alone: what the pass over a packed copy of those rows gives.
          const std::size_t rest = n - lp::kPanelRows;
          std::vector<double> tail(lp::packed_size(rest, cols));
          lp::pack(x.data() + lp::kPanelRows * p, rest, p, p, 1, intercept, tail.data());
          const lp::Packed dt{tail.data(), rest, cols, y.data() + lp::kPanelRows};
          std::vector<double> g_run(cols, 0.0), g_tail(cols, 0.0);
          double v_run = 0.0, v_tail = 0.0;
          lp::add_packed(d, coef.data(), lp::kPanelRows, n, &v_run, g_run.data());
          lp::add_packed(dt, coef.data(), 0, rest, &v_tail, g_tail.data());
          EXPECT_EQ(v_run, v_tail) << p << " " << n;
          EXPECT_EQ(g_run, g_tail) << p << " " << n;
        }
      }
    }
  }
}

}  // namespace
