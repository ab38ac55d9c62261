// The GLM Hessian's panels: a design stored by rows and the same design stored by columns
// load the same panels and give the same Hessian bit for bit; the predictors are the
// column-order sums exactly; the Gram sums, the cross terms with extra parameters and the
// extras' block match the plain formulas; the weights past a chunk's rows are never read.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "models/regression/dense_x.hpp"
#include "models/regression/glm_hessian.hpp"
#include "models/regression/weighted_gram.hpp"

namespace reg = kr::models::regression;

namespace {

struct Designs {
  std::vector<double> rows;  // row-major copy, for the reference sums
  reg::DenseX c;             // row-major
  reg::DenseX f;             // column-major, viewed in place
};

Designs designs(std::size_t n, std::size_t p, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  Designs d;
  d.rows.resize(n * p);
  auto cols = std::shared_ptr<double[]>(new double[n * p]);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      const double v = normal(rng) * (1.0 + static_cast<double>(j % 3));
      d.rows[i * p + j] = v;
      cols[j * n + i] = v;
    }
  }
  const reg::StridedMatrix by_rows{d.rows.data(), n, p, static_cast<std::int64_t>(p), 1, nullptr};
  const reg::StridedMatrix by_cols{cols.get(), n, p, 1, static_cast<std::int64_t>(n), cols};
  d.c = *reg::DenseX::from_strided(by_rows);
  d.f = *reg::DenseX::from_strided(by_cols, false, true);
  return d;
}

TEST(GramPanels, RowAndColumnStorageLoadTheSamePanelAndPredictors) {
  for (const std::size_t p : {1, 3, 4, 7, 20}) {
    for (const bool intercept : {false, true}) {
      const std::size_t n = 700;
      const Designs d = designs(n, p, 7 + p);
      ASSERT_TRUE(d.f.col_major());
      std::vector<double> beta(p);
      for (std::size_t j = 0; j < p; ++j) beta[j] = 0.1 * static_cast<double>(j) - 0.3;
      const double b0 = intercept ? 0.7 : 0.0;
      reg::RowPanel pc(p, intercept);
      reg::RowPanel pf(p, intercept);
      // Chunks of every remainder modulo 4, the last one running to the end of the rows.
      for (const auto [first, m] : {std::pair<std::size_t, std::size_t>{0, 256}, {5, 1}, {9, 6}, {100, 255},
                                    {n - 3, 3}, {n - 250, 250}}) {
        pc.load(d.c, first, m);
        pf.load(d.f, first, m);
        const std::size_t c = (m + 3) / 4 * 4;
        ASSERT_EQ(pc.width(), c);
        for (std::size_t r = 0; r < pc.k4(); ++r) {
          for (std::size_t i = 0; i < c; ++i) {
            const double want = r < pc.k() && i < m ? (intercept && r == 0 ? 1.0 : d.rows[(first + i) * p + r - (intercept ? 1 : 0)]) : 0.0;
            ASSERT_EQ(pc.data()[r * reg::kPanelStride + i], want) << p << " " << first << " " << r << " " << i;
            ASSERT_EQ(pf.data()[r * reg::kPanelStride + i], want) << p << " " << first << " " << r << " " << i;
          }
        }
        double ec[reg::kGramChunk];
        double ef[reg::kGramChunk];
        pc.predictors(beta.data(), b0, ec);
        pf.predictors(beta.data(), b0, ef);
        for (std::size_t i = 0; i < m; ++i) {
          double want = b0;
          for (std::size_t j = 0; j < p; ++j) want = want + d.rows[(first + i) * p + j] * beta[j];
          ASSERT_EQ(ec[i], want);
          ASSERT_EQ(ef[i], want);
        }
      }
    }
  }
}

// Rows touch up to two of three extras, as an ordinal model's do; the extras' cross terms
// and block come from the rows' couplings.
reg::RowCoupling coupling_of(std::size_t i, double eta) {
  reg::RowCoupling c;
  c.coef = 1.0 / (1.0 + eta * eta);
  c.n_extra = static_cast<std::uint32_t>(i % 3);
  c.idx[0] = static_cast<std::uint32_t>(i % 2);
  c.idx[1] = 2;
  c.cross[0] = std::sin(eta);
  c.cross[1] = i % 5 == 0 ? 0.0 : std::cos(eta);
  c.extra[0] = 0.5 + eta * eta;
  c.extra[1] = -0.25 * eta;
  c.extra[2] = 2.0;
  return c;
}

TEST(GramPanels, HessianIsTheSameForBothStoragesAndMatchesTheFormula) {
  // Large enough for stripes on the pool, with chunks of every length at the stripes' ends.
  for (const auto [n, p] : {std::pair<std::size_t, std::size_t>{1001, 5}, {70001, 19}}) {
    for (const bool intercept : {false, true}) {
      const Designs d = designs(n, p, 3 * n + p);
      const std::size_t off = intercept ? 1 : 0;
      const std::size_t k = p + off;
      const std::size_t dim = k + 3;
      std::vector<double> coef(k);
      for (std::size_t j = 0; j < k; ++j) coef[j] = 0.2 / static_cast<double>(1 + j);
      const auto hc = reg::glm_hessian_eta(d.c, intercept, coef, 3, coupling_of);
      const auto hf = reg::glm_hessian_eta(d.f, intercept, coef, 3, coupling_of);
      ASSERT_EQ(hc, hf);
      // The formula, in long double.
      std::vector<long double> want(dim * dim, 0.0L);
      std::vector<double> z(k);
      for (std::size_t i = 0; i < n; ++i) {
        if (intercept) z[0] = 1.0;
        double eta = intercept ? coef[0] : 0.0;
        for (std::size_t j = 0; j < p; ++j) {
          z[off + j] = d.rows[i * p + j];
          eta += z[off + j] * coef[off + j];
        }
        const reg::RowCoupling c = coupling_of(i, eta);
        for (std::size_t r = 0; r < k; ++r) {
          for (std::size_t s = 0; s < k; ++s) want[s * dim + r] += static_cast<long double>(c.coef) * z[r] * z[s];
        }
        for (std::uint32_t t = 0; t < c.n_extra; ++t) {
          const std::size_t e = k + c.idx[t];
          for (std::size_t r = 0; r < k; ++r) {
            want[e * dim + r] += static_cast<long double>(c.cross[t]) * z[r];
            want[r * dim + e] += static_cast<long double>(c.cross[t]) * z[r];
          }
        }
        if (c.n_extra > 0) {
          const std::size_t a = k + c.idx[0];
          want[a * dim + a] += c.extra[0];
          if (c.n_extra > 1) {
            const std::size_t e = k + c.idx[1];
            want[a * dim + e] += c.extra[1];
            want[e * dim + a] += c.extra[1];
            want[e * dim + e] += c.extra[2];
          }
        }
      }
      double scale = 0.0;
      for (const long double v : want) scale = std::fmax(scale, std::fabs(static_cast<double>(v)));
      for (std::size_t e = 0; e < dim * dim; ++e) {
        EXPECT_NEAR(hc[e], static_cast<double>(want[e]), 1e-12 * scale) << "entry " << e << " n " << n;
      }
    }
  }
}

TEST(GramPanels, WeightsPastTheRowsOfAChunkAreNotRead) {
  const std::size_t n = 7;
  const std::size_t p = 3;
  const Designs d = designs(n, p, 5);
  reg::GramAccumulator gram(p, true);
  gram.panel().load(d.f, 0, n);
  double w[8] = {1, 2, 3, 4, 5, 6, 7, std::numeric_limits<double>::quiet_NaN()};
  gram.add_loaded(w);
  std::vector<double> h(16, 0.0);
  gram.add_lower_to(h.data(), 4);
  for (const double v : h) EXPECT_TRUE(std::isfinite(v));
  double sum_w = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum_w += w[i];
  EXPECT_DOUBLE_EQ(h[0], sum_w);
}

}  // namespace
