// Absorbed fixed effects, the cluster-robust sandwich and the dense least squares of the
// econometric estimators. Values are checked against closed forms (group means, the dummy
// least-squares projection solved directly, hand-built sandwiches); the Python tests compare
// the estimators with linearmodels and statsmodels.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "econometrics/cluster.hpp"
#include "econometrics/dense.hpp"
#include "econometrics/hdfe.hpp"

namespace ec = kr::econometrics;

namespace {

using Ids = std::vector<std::uint64_t>;

template <class T>
std::string message(const kr::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// v minus its least-squares projection on the dummies of every factor.
std::vector<double> exact_residual(const std::vector<Ids>& factors, const std::vector<double>& v) {
  const Eigen::Index n = static_cast<Eigen::Index>(v.size());
  Eigen::Index cols = 0;
  std::vector<Eigen::Index> offset;
  for (const Ids& f : factors) {
    offset.push_back(cols);
    std::uint64_t top = 0;
    for (auto l : f) top = std::max(top, l);
    cols += static_cast<Eigen::Index>(top + 1);
  }
  Eigen::MatrixXd d = Eigen::MatrixXd::Zero(n, cols);
  for (std::size_t f = 0; f < factors.size(); ++f) {
    for (Eigen::Index i = 0; i < n; ++i) d(i, offset[f] + static_cast<Eigen::Index>(factors[f][i])) = 1.0;
  }
  const Eigen::VectorXd y = Eigen::Map<const Eigen::VectorXd>(v.data(), n);
  const Eigen::VectorXd fit = d * d.completeOrthogonalDecomposition().solve(y);
  const Eigen::VectorXd r = y - fit;
  return std::vector<double>(r.data(), r.data() + n);
}

std::vector<double> level_means(const Ids& f, const std::vector<double>& x) {
  std::vector<double> s(x.size(), 0.0), c(x.size(), 0.0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    s[f[i]] += x[i];
    c[f[i]] += 1.0;
  }
  std::vector<double> m;
  for (std::size_t l = 0; l < s.size(); ++l) {
    if (c[l] > 0) m.push_back(s[l] / c[l]);
  }
  return m;
}

}  // namespace

TEST(FixedEffectsSolver, RefusesBadFactors) {
  EXPECT_EQ(message(ec::FixedEffectsSolver::create(std::vector<Ids>{})), "at least one FE dimension required");
  EXPECT_EQ(message(ec::FixedEffectsSolver::create(std::vector<Ids>{Ids{}})), "n must be > 0");
  EXPECT_EQ(message(ec::FixedEffectsSolver::create(std::vector<Ids>{Ids{0, 1}, Ids{0}})),
            "FE dimension 1 has length 1, expected 2");
  // A level index that no dense numbering of n observations gives would size the tables by
  // an arbitrary number.
  EXPECT_EQ(message(ec::FixedEffectsSolver::create(std::vector<Ids>{Ids{0, 1u << 30}})),
            "FE dimension 0 has level index 1073741824 not below n (2)");
  auto s = ec::FixedEffectsSolver::create(std::vector<Ids>{Ids{0, 0, 1, 1}});
  ASSERT_TRUE(s);
  EXPECT_EQ(message(s->partial_out(std::vector<double>{1.0, 2.0, 3.0})), "v length (3) != n (4)");
}

TEST(FixedEffectsSolver, OneFactorIsExactGroupDemeaning) {
  const Ids f{2, 0, 1, 0, 2, 2, 1};
  auto s = ec::FixedEffectsSolver::create(std::vector<Ids>{f});
  ASSERT_TRUE(s);
  const std::vector<double> v{1.0, 4.0, -2.0, 6.0, 3.5, 0.5, 7.0};
  auto r = s->partial_out(v);
  ASSERT_TRUE(r);
  for (double m : level_means(f, *r)) EXPECT_NEAR(m, 0.0, 1e-15);
  EXPECT_DOUBLE_EQ((*r)[1], 4.0 - 5.0);
  // Constant within each level: all zeros.
  auto z = s->partial_out(std::vector<double>{3.0, 1.0, 2.0, 1.0, 3.0, 3.0, 2.0});
  ASSERT_TRUE(z);
  for (double e : *z) EXPECT_EQ(e, 0.0);
}

TEST(FixedEffectsSolver, BalancedTwoWayIsClosedForm) {
  const int ne = 6, nt = 5;
  Ids e, t;
  std::vector<double> v;
  std::mt19937_64 gen(3);
  std::normal_distribution<double> normal;
  for (int i = 0; i < ne; ++i) {
    for (int j = 0; j < nt; ++j) {
      e.push_back(i);
      t.push_back(j);
      v.push_back(normal(gen) + i);
    }
  }
  auto s = ec::FixedEffectsSolver::create(std::vector<Ids>{e, t});
  ASSERT_TRUE(s);
  auto r = s->partial_out(v);
  ASSERT_TRUE(r);
  std::vector<double> em(ne, 0.0), tm(nt, 0.0);
  double grand = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    em[e[i]] += v[i] / nt;
    tm[t[i]] += v[i] / ne;
    grand += v[i] / (ne * nt);
  }
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR((*r)[i], v[i] - em[e[i]] - tm[t[i]] + grand, 1e-14);
}

TEST(FixedEffectsSolver, UnbalancedFactorsReachTheProjection) {
  // Random unbalanced, connected factors, and three factors: the result is the residual of
  // the least-squares fit on all dummies. An element-by-element Aitken step would settle on
  // zero level means of a different vector (errors of order 1 here).
  std::mt19937_64 gen(11);
  std::uniform_int_distribution<std::uint64_t> ent(0, 39), per(0, 14), third(0, 4);
  std::normal_distribution<double> normal;
  const std::size_t n = 300;
  Ids e(n), t(n), g(n);
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    e[i] = i < 40 ? i : ent(gen);
    t[i] = i < 15 ? i : per(gen);
    g[i] = i < 5 ? i : third(gen);
    v[i] = normal(gen) + 0.3 * static_cast<double>(e[i]) - 0.2 * static_cast<double>(t[i]);
  }
  for (const std::vector<Ids>& factors : {std::vector<Ids>{e, t}, std::vector<Ids>{e, t, g}}) {
    auto s = ec::FixedEffectsSolver::create(factors);
    ASSERT_TRUE(s);
    // Two factors take the sparse factor of the Schur complement, each chain's first period
    // held at 0; three go by conjugate gradients.
    EXPECT_EQ(s->road(), factors.size() == 2 ? ec::FixedEffectsSolver::Road::Direct
                                             : ec::FixedEffectsSolver::Road::Iterative);
    auto r = s->partial_out(v);
    ASSERT_TRUE(r);
    const auto want = exact_residual(factors, v);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR((*r)[i], want[i], 1e-7) << i;
    for (const Ids& f : factors) {
      for (double m : level_means(f, *r)) EXPECT_LT(std::fabs(m), 1e-8);
    }
  }
}

TEST(FixedEffectsSolver, ChainConnectedFactorsReachTheProjection) {
  // Entity i is seen in periods i and i + 1 only: the factors connect along a chain of 300
  // levels, where alternating projections stall far from the projection (its contraction
  // rate is 1 - O(1/L^2)). Two disconnected chains, a third factor, and a vector with
  // non-finite values.
  const std::size_t links = 150;
  Ids e, t, g;
  std::vector<double> v;
  std::mt19937_64 gen(3);
  std::normal_distribution<double> normal;
  double walk = 0.0;
  for (std::size_t block = 0; block < 2; ++block) {
    for (std::size_t i = 0; i < links; ++i) {
      walk += normal(gen);
      for (std::size_t j = 0; j < 4; ++j) {
        e.push_back(block * links + i);
        t.push_back(block * (links + 1) + i + j / 2);
        g.push_back((i + j) % 3);
        v.push_back(5.0 * walk + normal(gen));
      }
    }
  }
  for (const std::vector<Ids>& factors : {std::vector<Ids>{e, t}, std::vector<Ids>{e, t, g}}) {
    auto s = ec::FixedEffectsSolver::create(factors);
    ASSERT_TRUE(s);
    // Two factors take the sparse factor of the Schur complement, each chain's first period
    // held at 0; three go by conjugate gradients.
    EXPECT_EQ(s->road(), factors.size() == 2 ? ec::FixedEffectsSolver::Road::Direct
                                             : ec::FixedEffectsSolver::Road::Iterative);
    auto r = s->partial_out(v);
    ASSERT_TRUE(r);
    const auto want = exact_residual(factors, v);
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR((*r)[i], want[i], 1e-7) << i;  // |v| up to 10^2
  }
  auto s = ec::FixedEffectsSolver::create(std::vector<Ids>{e, t});
  std::vector<double> bad = v;
  bad[7] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(message(s->partial_out(bad)), "fixed-effect absorption failed: non-finite values");
}

TEST(FixedEffectsSolver, LargeValuesStopAtTheSameRelativeAccuracy) {
  // Data of size 1e9: level means cannot fall below an absolute 1e-8 (rounding alone leaves
  // about 1e-7), so the bar scales with the data and the result scales with it.
  std::mt19937_64 gen(5);
  std::uniform_int_distribution<std::uint64_t> ent(0, 29), per(0, 9);
  std::normal_distribution<double> normal;
  const std::size_t n = 200;
  Ids e(n), t(n);
  std::vector<double> v(n), big(n);
  for (std::size_t i = 0; i < n; ++i) {
    e[i] = i < 30 ? i : ent(gen);
    t[i] = i < 10 ? i : per(gen);
    v[i] = normal(gen) + 0.1 * static_cast<double>(e[i]);
    big[i] = v[i] * 1e9;
  }
  auto s = ec::FixedEffectsSolver::create(std::vector<Ids>{e, t});
  ASSERT_TRUE(s);
  const auto want = exact_residual({e, t}, v);
  auto r = s->partial_out(big);
  ASSERT_TRUE(r);
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR((*r)[i] / 1e9, want[i], 1e-7) << i;
}

TEST(FixedEffectsSolver, AbsorbedDegreesOfFreedom) {
  auto df = [](std::vector<Ids> f) { return ec::FixedEffectsSolver::create(f)->degrees_of_freedom_absorbed(); };
  EXPECT_EQ(df({Ids{0, 1, 2, 3, 4, 4}}), 5u);
  EXPECT_EQ(df({Ids{0, 0, 0}}), 1u);  // one level: the mean, an intercept
  // 5 and 3 levels, connected: 7; the same levels in two blocks (entities 0-1 with period 0,
  // entities 2-4 with periods 1-2): 6.
  EXPECT_EQ(df({Ids{0, 1, 2, 3, 4, 0, 2}, Ids{0, 1, 2, 0, 1, 1, 0}}), 7u);
  EXPECT_EQ(df({Ids{0, 1, 2, 3, 4, 2}, Ids{0, 0, 1, 2, 1, 2}}), 6u);
  // Three factors have no count by components: sum of L - 1 gave 9 here, where the dummies of
  // five observations have rank 5 at most.
  EXPECT_EQ(message(df({Ids{0, 1, 2, 3, 4}, Ids{0, 1, 2, 0, 1}, Ids{0, 1, 0, 1, 0}})),
            "the degrees of freedom absorbed by three or more factors are not counted");
}

TEST(ClusterRobustSe, SmallSampleFactorAndClamp) {
  // x: n x 2, residuals e. Hand-built sandwich: bread * (sum_g s_g s_g') * bread.
  const std::size_t n = 6;
  const std::vector<double> xc{1, 1, 1, 1, 1, 1, 0.5, -1.0, 2.0, 0.0, 1.5, -0.5};
  const std::vector<double> e{0.3, -0.2, 0.1, 0.4, -0.6, 0.05};
  const ec::ColumnMatrix x{xc.data(), n, 2};
  using Square = Eigen::Matrix<double, 2, 2, Eigen::RowMajor>;
  const std::vector<double> g = ec::gram(x);
  std::vector<double> bread(4);
  Eigen::Map<Square>(bread.data()) = Eigen::Map<const Square>(g.data()).inverse();
  const auto factor = ec::triangular_factor(x, {});
  ASSERT_TRUE(factor);
  const ec::TriangularFactor& f = *factor;
  auto sandwich = [&](const Ids& ids) {
    Eigen::Matrix2d meat = Eigen::Matrix2d::Zero();
    std::vector<Eigen::Vector2d> s(10, Eigen::Vector2d::Zero());
    for (std::size_t i = 0; i < n; ++i) s[ids[i]] += Eigen::Vector2d(xc[i], xc[n + i]) * e[i];
    for (auto& v : s) meat += v * v.transpose();
    const Eigen::Matrix2d b = Eigen::Map<const Eigen::Matrix<double, 2, 2, Eigen::RowMajor>>(bread.data());
    return Eigen::Matrix2d(b * meat * b);
  };
  // One cluster: its score X'e is zero up to rounding for a least-squares residual, so no
  // variance is estimable; NaN, not the rounding noise.
  auto one = ec::cluster_robust_se(x, e, f, Ids(6, 7), 0);
  ASSERT_TRUE(one);
  EXPECT_TRUE(std::isnan((*one)[0]) && std::isnan((*one)[1]));
  // Every observation its own cluster: G/(G-1) * (n-1)/(n-k) = n/(n-k).
  const Ids own{0, 1, 2, 3, 4, 5};
  auto each = ec::cluster_robust_se(x, e, f, own, 0);
  ASSERT_TRUE(each);
  EXPECT_NEAR((*each)[0], std::sqrt(sandwich(own)(0, 0) * 6.0 / 4.0), 1e-15);
  // n <= k + df_absorbed: no residual degrees of freedom, the factor (n-1)/(n-k-df) has no
  // value and neither has the error (least-squares residuals are zero there by construction).
  auto full = ec::cluster_robust_se(x, e, f, own, 4);
  EXPECT_TRUE(std::isnan((*full)[0]) && std::isnan((*full)[1]));
  // A short list: the rows past its end add nothing, and G counts the ids it has.
  const Ids short_ids{0, 0, 1};
  auto part = ec::cluster_robust_se(x, e, f, short_ids, 0);
  Eigen::Matrix2d meat = Eigen::Matrix2d::Zero();
  Eigen::Vector2d s0 = Eigen::Vector2d(xc[0], xc[n]) * e[0] + Eigen::Vector2d(xc[1], xc[n + 1]) * e[1];
  Eigen::Vector2d s1 = Eigen::Vector2d(xc[2], xc[n + 2]) * e[2];
  meat = s0 * s0.transpose() + s1 * s1.transpose();
  const Eigen::Matrix2d b = Eigen::Map<const Eigen::Matrix<double, 2, 2, Eigen::RowMajor>>(bread.data());
  EXPECT_NEAR((*part)[1], std::sqrt((b * meat * b)(1, 1) * 2.0 * 5.0 / 4.0), 1e-15);
  // A NaN residual gives NaN errors; no columns give no errors.
  std::vector<double> e_nan = e;
  e_nan[2] = std::numeric_limits<double>::quiet_NaN();
  auto nan = ec::cluster_robust_se(x, e_nan, f, own, 0);
  EXPECT_TRUE(std::isnan((*nan)[0]) && std::isnan((*nan)[1]));
  EXPECT_TRUE(ec::cluster_robust_se(ec::ColumnMatrix{nullptr, n, 0}, e, ec::TriangularFactor{}, own, 0)->empty());
}

TEST(DenseFactor, LeastSquaresOverBlocksOfRows) {
  // Rows enough for several blocks; columns far apart in size and one near 1e200, where X'X
  // leaves the doubles and the factor of the scaled columns does not.
  const std::size_t n = 5000;
  const std::size_t k = 3;
  std::mt19937_64 gen(4);
  std::normal_distribution<double> normal;
  std::vector<double> x(n * k);
  std::vector<double> v(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = 1.0;
    x[n + i] = 1e-6 * normal(gen);
    x[2 * n + i] = 1e200 * (normal(gen) + 1e-6 * x[n + i]);
    v[i] = 3.0 + 2e6 * x[n + i] + normal(gen);
    v[n + i] = 1e190 * normal(gen);
  }
  const ec::ColumnMatrix xm{x.data(), n, k};
  const double* const rhs[] = {v.data(), v.data() + n};
  const auto f = ec::triangular_factor(xm, rhs);
  ASSERT_TRUE(f);
  // The reference: a pivoted QR of the whole matrix in scaled units.
  const Eigen::Map<const Eigen::MatrixXd> xe(x.data(), n, k);
  const Eigen::Vector3d unit(1.0, 1e-6, 1e200);
  const Eigen::MatrixXd scaled = xe * unit.cwiseInverse().asDiagonal();
  const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(scaled);
  for (std::size_t c = 0; c < 2; ++c) {
    const Eigen::Map<const Eigen::VectorXd> vc(v.data() + c * n, n);
    const Eigen::VectorXd want = unit.cwiseInverse().asDiagonal() * qr.solve(vc);
    const auto got = ec::factor_coefficients(*f, k, c);
    ASSERT_TRUE(got);
    for (std::size_t j = 0; j < k; ++j) EXPECT_NEAR((*got)[j], want(j), 1e-12 * std::fabs(want(j))) << c << j;
    // The leading columns alone: the regression on them.
    const Eigen::VectorXd lead = unit.head(2).cwiseInverse().asDiagonal() *
                                 Eigen::ColPivHouseholderQR<Eigen::MatrixXd>(scaled.leftCols(2)).solve(vc);
    const auto two = ec::factor_coefficients(*f, 2, c);
    ASSERT_TRUE(two);
    for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR((*two)[j], lead(j), 1e-12 * std::fabs(lead(j))) << c << j;
  }
  // (X'X)^-1 over the units: the inverse of the scaled Gram matrix.
  const Eigen::MatrixXd inv = (scaled.transpose() * scaled).inverse();
  const auto bread = ec::factor_bread(*f);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) {
      const double want = inv(i, j) / (unit(i) * unit(j));
      EXPECT_NEAR(bread[i * k + j], want, 1e-10 * std::sqrt(inv(i, i) * inv(j, j)) / (unit(i) * unit(j))) << i << j;
    }
  // A zero column leaves a zero on the diagonal; no rows leave nothing to solve.
  std::vector<double> zero(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
  zero.resize(2 * n, 0.0);
  const auto z = ec::triangular_factor(ec::ColumnMatrix{zero.data(), n, 2}, rhs);
  ASSERT_TRUE(z);
  EXPECT_FALSE(ec::factor_coefficients(*z, 2, 0));
  EXPECT_TRUE(ec::factor_coefficients(*z, 1, 0));
  const auto none = ec::triangular_factor(ec::ColumnMatrix{x.data(), 0, 2}, rhs);
  ASSERT_TRUE(none);
  EXPECT_FALSE(ec::factor_coefficients(*none, 2, 0));
}

TEST(DenseFactor, CompensatedResidualsAreTheExactOnesRounded) {
  // A regressor at 1e8 beside the intercept: b_0 and b_1 x_i cancel to the residual's size,
  // and the plain residuals keep the rounding of terms near 2e8 (about 3e-8 each). The
  // reference is the same sum in quadruple precision, exact for these products.
  const std::size_t n = 400;
  std::mt19937_64 gen(8);
  std::normal_distribution<double> normal;
  std::vector<double> x(3 * n), v(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = 1.0;
    x[n + i] = 1e8 + normal(gen);
    x[2 * n + i] = normal(gen);
    v[i] = 2.0 * (x[n + i] - 1e8) + x[2 * n + i] + normal(gen);
  }
  const std::vector<double> b = {-2e8 - 0.0123, 2.0 + 1.1e-10, 0.97};
  const ec::ColumnMatrix xm{x.data(), n, 3};
  const auto plain = ec::residuals(xm, v.data(), b);
  const auto comp = ec::compensated_residuals(xm, v.data(), b);
  double plain_worst = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    __float128 e = v[i];
    for (std::size_t j = 0; j < 3; ++j) e -= static_cast<__float128>(x[j * n + i]) * b[j];
    const double want = static_cast<double>(e);
    EXPECT_NEAR(comp[i], want, 2.0 * std::numeric_limits<double>::epsilon() * std::fabs(want)) << i;
    plain_worst = std::fmax(plain_worst, std::fabs(plain[i] - want));
  }
  EXPECT_GT(plain_worst, 1e-9);  // the fault the compensation mends
  // Terms that leave the doubles in the split keep the plain residuals.
  const std::vector<double> huge = {1e300, 2e300};
  const auto kept = ec::compensated_residuals(ec::ColumnMatrix{huge.data(), 2, 1}, huge.data(), {0.5});
  EXPECT_EQ(kept, ec::residuals(ec::ColumnMatrix{huge.data(), 2, 1}, huge.data(), {0.5}));
}

TEST(DenseIds, FirstAppearanceOrder) {
  const Ids raw{1000, 7, 1000, 1ull << 63, 7, 42};
  const auto d = ec::dense_ids(raw);
  EXPECT_EQ(d.n_levels, 4u);
  EXPECT_EQ(d.index, (std::vector<std::uint32_t>{0, 1, 0, 2, 1, 3}));
  // Many distinct ids force the table to grow.
  Ids many;
  for (std::uint64_t i = 0; i < 5000; ++i) many.push_back(i * 7919 % 5000 + (i % 2 ? 1ull << 40 : 0));
  const auto m = ec::dense_ids(many);
  EXPECT_EQ(m.n_levels, 5000u);
  for (std::size_t i = 0; i < many.size(); ++i) EXPECT_EQ(m.index[i], i);
}
