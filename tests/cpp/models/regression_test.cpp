// Regression and GLM models: design-matrix checks, the least-squares solve, the logistic
// model's choice of evaluation path, gradients of every model and fits through the
// estimator. Values are compared with statsmodels in tests/python.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "inference/mle/fits_ordinal.hpp"
#include "platform/perf_hints.hpp"
#include "inference/mle/fits_regression.hpp"
#include "inference/mle/fits_tweedie.hpp"
#include "support/gradient_check.hpp"

namespace reg = kr::models::regression;
namespace tw = kr::models::tweedie;
namespace ord = kr::models::ordinal;

namespace {

using Rows = std::vector<std::vector<double>>;

Rows random_rows(std::size_t n, std::size_t p, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  Rows rows(n, std::vector<double>(p));
  for (auto& r : rows) {
    for (auto& v : r) v = normal(gen);
  }
  return rows;
}

template <class T>
std::string message(const kr::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

TEST(RegressionData, ShapeChecksInOrder) {
  struct Case {
    std::uint64_t n, p, x_len, y_len;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 0, 0, "X/y must be non-empty"},
      {3, 0, 0, 3, "X must have at least 1 feature column"},
      {3, 2, 5, 2, "X has wrong length: expected n*p=6, got 5"},
      {2, 1, 2, 3, "y has wrong length: expected n=2, got 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(reg::validate_xy_dims(c.n, c.p, c.x_len, c.y_len)), c.text);
  EXPECT_TRUE(reg::validate_xy_dims(2, 1, 2, 2));
  // A NaN in row 0 is reported before the short row 1.
  EXPECT_EQ(message(reg::DenseX::from_rows({{NAN, 1.0}, {1.0}})), "X must contain only finite values");
  EXPECT_EQ(message(reg::DenseX::from_rows({{1.0, 2.0}, {1.0}})),
            "X must be rectangular: row 1 has len 1, expected 2");
}

TEST(RegressionOls, ExactAndSingular) {
  auto b = reg::ols_fit({{0.0}, {1.0}, {2.0}}, {1.0, 3.0, 5.0}, true);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 2u);
  EXPECT_NEAR((*b)[0], 1.0, 1e-15);
  EXPECT_NEAR((*b)[1], 2.0, 1e-15);
  auto singular = reg::ols_fit({{1.0, 1.0}, {2.0, 2.0}, {3.0, 3.0}}, {1.0, 2.0, 3.0}, false);
  ASSERT_FALSE(singular);
  EXPECT_EQ(singular.error().kind(), kr::ErrorKind::Computation);
  EXPECT_EQ(singular.error().message(), "OLS solve failed (singular XtX)");
  // A pivot is needed: the first diagonal entry of XtX is zero.
  auto pivoted = reg::ols_fit({{0.0, 1.0}, {0.0, 2.0}, {1.0, 0.0}}, {2.0, 4.0, 3.0}, false);
  ASSERT_TRUE(pivoted);
  EXPECT_NEAR((*pivoted)[0], 3.0, 1e-14);
  EXPECT_NEAR((*pivoted)[1], 2.0, 1e-14);
}

class ScopedEnv {
 public:
  explicit ScopedEnv(const char* value) {
    if (value) {
      setenv(reg::kDisableDenseEnvVar, value, 1);
    } else {
      unsetenv(reg::kDisableDenseEnvVar);
    }
  }
  ~ScopedEnv() { unsetenv(reg::kDisableDenseEnvVar); }
};

TEST(RegressionLogistic, PathChoiceFollowsShapeHintAndEnvironment) {
  const ScopedEnv none(nullptr);
  auto one_row = reg::LogisticRegressionModel::create(random_rows(1, 64, 1), {1}, true);
  auto two_rows = reg::LogisticRegressionModel::create(random_rows(2, 64, 2), {1, 0}, true);
  auto narrow = reg::LogisticRegressionModel::create(random_rows(40, 63, 3), std::vector<std::uint8_t>(40, 1), true);
  ASSERT_TRUE(one_row && two_rows && narrow);
  EXPECT_FALSE(one_row->dense_path_selected());  // 64 entries
  EXPECT_FALSE(narrow->dense_path_selected());   // 63 columns
  EXPECT_TRUE(two_rows->dense_path_selected());
  {
    const ScopedEnv empty("");
    EXPECT_FALSE(two_rows->dense_path_selected());  // present, even empty
  }
  EXPECT_TRUE(two_rows->dense_path_selected());  // read again on every call
  auto& hint = kr::platform::perf_hints::mams_chain_hint;
  hint.store(9);
  EXPECT_FALSE(two_rows->dense_path_selected());
  hint.store(8);
  EXPECT_TRUE(two_rows->dense_path_selected());
  hint.store(0);
}

TEST(RegressionLogistic, BothPathsAgreeWithNllAndGrad) {
  const std::size_t n = 301, p = 70;
  std::vector<std::uint8_t> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<std::uint8_t>(i % 3 == 0);
  for (bool intercept : {true, false}) {
    auto m = reg::LogisticRegressionModel::create(random_rows(n, p, 7), y, intercept);
    ASSERT_TRUE(m);
    std::vector<double> x(m->dim());
    for (std::size_t j = 0; j < x.size(); ++j) x[j] = 0.05 * std::sin(1.0 + static_cast<double>(j));
    const auto value = m->nll(x);
    const auto grad = m->grad_nll(x);
    for (const char* env : {static_cast<const char*>(nullptr), "1"}) {
      const ScopedEnv scoped(env);
      EXPECT_EQ(m->dense_path_selected(), env == nullptr);
      auto fused = m->nll_grad_prepared(*m, x);
      ASSERT_TRUE(fused);
      EXPECT_NEAR(fused->first, *value, 1e-12 * std::abs(*value));
      for (std::size_t j = 0; j < x.size(); ++j) EXPECT_NEAR(fused->second[j], (*grad)[j], 1e-11);
    }
    // The length is checked before finiteness.
    std::vector<double> shorter(m->dim() - 1, NAN);
    EXPECT_EQ(message(m->nll_grad_prepared(*m, shorter)),
              "expected " + std::to_string(m->dim()) + " parameters, got " + std::to_string(m->dim() - 1));
  }
}

TEST(RegressionModels, GradientsOfEveryModel) {
  const std::size_t n = 37;
  const Rows x = random_rows(n, 3, 11);
  std::vector<double> yc(n), yt(n);
  std::vector<std::uint64_t> counts(n);
  std::vector<std::uint8_t> bin(n), levels(n);
  for (std::size_t i = 0; i < n; ++i) {
    counts[i] = (i * 7) % 11;
    bin[i] = static_cast<std::uint8_t>(i % 2);
    levels[i] = static_cast<std::uint8_t>(i % 4);
    yc[i] = 0.5 + static_cast<double>((i * 5) % 9);
    yt[i] = i % 3 == 0 ? 0.0 : yc[i];
  }
  const std::vector<double> at4{0.1, -0.2, 0.3, 0.05};
  const std::vector<double> at5{0.1, -0.2, 0.3, 0.05, -0.6};
  std::vector<double> offset(n);
  for (std::size_t i = 0; i < n; ++i) offset[i] = 0.1 * static_cast<double>(i % 5);

  EXPECT_TRUE(kr::test::gradient_check(*reg::LinearRegressionModel::create(x, yc, true), at4));
  EXPECT_TRUE(kr::test::gradient_check(*reg::LogisticRegressionModel::create(x, bin, true), at4));
  {
    // A wide design takes the matrix-product road of the fused evaluation.
    std::mt19937_64 wide_rng(5);
    std::normal_distribution<double> normal(0.0, 1.5);
    Rows wide(40, std::vector<double>(70));
    std::vector<std::uint8_t> wide_y(40);
    for (std::size_t i = 0; i < wide.size(); ++i) {
      for (double& v : wide[i]) v = normal(wide_rng);
      wide_y[i] = static_cast<std::uint8_t>(i % 3 == 0);
    }
    const auto wide_model = *reg::LogisticRegressionModel::create(wide, wide_y, true);
    ASSERT_TRUE(wide_model.dense_path_selected());
    std::vector<double> at(71);
    for (std::size_t j = 0; j < at.size(); ++j) at[j] = 0.05 * std::sin(static_cast<double>(j));
    EXPECT_TRUE(kr::test::gradient_check(wide_model, at));
    // A gradient buffer of the wrong length is refused, not written past.
    std::vector<double> short_grad(70);
    EXPECT_FALSE(wide_model.nll_grad_into(wide_model, at, short_grad));
  }
  auto pois = reg::PoissonRegressionModel::create(x, counts, true, offset);
  EXPECT_TRUE(kr::test::gradient_check(*pois, at4));
  const reg::NegativeBinomialRegressionModel nb(std::move(*pois).take_data());
  EXPECT_TRUE(kr::test::gradient_check(nb, at5));
  EXPECT_TRUE(kr::test::gradient_check(*tw::GammaRegressionModel::create(x, yc, true), at5));
  EXPECT_TRUE(kr::test::gradient_check(*tw::TweedieRegressionModel::create(x, yt, true, 1.6), at5));
  const std::vector<double> ord_at{0.3, -0.2, 0.1, -0.4, 0.2, 0.5};
  auto data = ord::OrderedData::create(x, levels, 4);
  ASSERT_TRUE(data);
  EXPECT_TRUE(kr::test::gradient_check(ord::OrderedLogitModel(*data), ord_at));
  EXPECT_TRUE(kr::test::gradient_check(ord::OrderedProbitModel(*data), ord_at));
}

TEST(RegressionModels, LargeProblemsSumInBlocksWithTheSameResult) {
  // 20000 rows x 64 columns crosses the threshold of the blocked sum; the value must
  // match a plain sum over the rows to rounding, and repeat exactly.
  const std::size_t n = 20000, p = 64;
  const Rows x = random_rows(n, p, 5);
  std::vector<std::uint64_t> counts(n);
  for (std::size_t i = 0; i < n; ++i) counts[i] = i % 4;
  auto m = reg::PoissonRegressionModel::create(x, counts, true, std::nullopt);
  ASSERT_TRUE(m);
  std::vector<double> beta(m->dim(), 0.01);
  double plain = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double eta = beta[0];
    for (std::size_t j = 0; j < p; ++j) eta += x[i][j] * beta[j + 1];
    plain += std::exp(eta) - static_cast<double>(counts[i]) * eta;
  }
  const double value = *m->nll(beta);
  EXPECT_NEAR(value, plain, 1e-10 * std::abs(plain));
  EXPECT_EQ(value, *m->nll(beta));
}

TEST(RegressionModels, EstimatorFitsReachTheMinimum) {
  // y = 1 + 2 x exactly: the linear fit recovers the line, the Poisson fit of counts
  // drawn at a known rate the closed-form log mean.
  kr::inference::mle::MaximumLikelihoodEstimator est;
  est.tol = 1e-10;
  auto lin = reg::LinearRegressionModel::create({{0.0}, {1.0}, {2.0}, {3.0}}, {1.0, 3.0, 5.0, 7.0}, true);
  auto fit = est.fit(*lin);
  ASSERT_TRUE(fit);
  EXPECT_TRUE(fit->converged);
  EXPECT_NEAR(fit->parameters[0], 1.0, 1e-7);
  EXPECT_NEAR(fit->parameters[1], 2.0, 1e-7);
  auto pois = reg::PoissonRegressionModel::create({{0.0}, {0.0}, {1.0}, {1.0}}, {2, 4, 9, 11}, true, std::nullopt);
  auto pf = est.fit(*pois);
  ASSERT_TRUE(pf);
  EXPECT_NEAR(pf->parameters[0], std::log(3.0), 1e-7);
  EXPECT_NEAR(pf->parameters[1], std::log(10.0) - std::log(3.0), 1e-7);
  // Levels that overlap in x have a finite optimum; levels in the order of x (complete
  // separation) have none, and such a fit is never converged.
  auto ordinal = ord::OrderedData::create({{0.0}, {1.0}, {0.5}, {2.0}, {1.5}, {0.2}, {1.8}}, {0, 2, 1, 2, 0, 1, 1}, 3);
  auto of = est.fit(ord::OrderedProbitModel(*ordinal));
  ASSERT_TRUE(of);
  EXPECT_TRUE(of->converged) << of->termination_reason;
  auto separated = ord::OrderedData::create({{0.0}, {1.0}, {0.5}, {2.0}, {1.5}}, {0, 1, 0, 2, 1}, 3);
  auto sf = est.fit(ord::OrderedProbitModel(*separated));
  ASSERT_TRUE(sf);
  EXPECT_FALSE(sf->converged);
  EXPECT_EQ(sf->termination_reason.rfind("no finite maximum: ", 0), 0u) << sf->termination_reason;
}

TEST(RegressionModels, OrderedProbitNamesTheFloorOfALevelsProbability) {
  // (beta, cut_raw1, cut_raw2): at beta = -100 the row at x = 2 of the top level has
  // probability Phi(-200 - c2), on its floor of 1e-300 where the likelihood is flat; at a
  // point near the data no probability is floored.
  auto data = ord::OrderedData::create({{0.0}, {1.0}, {0.5}, {2.0}, {1.5}, {0.2}, {1.8}}, {0, 2, 1, 2, 0, 1, 1}, 3);
  ASSERT_TRUE(data);
  const ord::OrderedProbitModel model(*data);
  EXPECT_EQ(model.flat_note(std::vector<double>{-100.0, -0.5, 0.0}),
            "stopped on a plateau: the probability of an observed level is on its floor of 1e-300, where the "
            "likelihood is flat");
  EXPECT_EQ(model.flat_note(std::vector<double>{0.5, -0.5, 0.0}), "");
  EXPECT_EQ(model.flat_note(std::vector<double>{0.5, -0.5}), "");  // not a point of the model
}

}  // namespace

namespace {

// A design of `levels` group dummies (level 0 the reference, `per_level` rows each) beside
// two continuous columns, and a second factor of four levels (three dummies) that shares
// rows with the first: its columns are no level of the first factor.
Rows group_design(std::size_t levels, std::size_t per_level, bool second_factor) {
  std::mt19937_64 gen(11);
  std::normal_distribution<double> normal;
  Rows rows;
  for (std::size_t g = 0; g < levels; ++g) {
    for (std::size_t r = 0; r < per_level; ++r) {
      std::vector<double> row(levels - 1 + 2 + (second_factor ? 3 : 0), 0.0);
      if (g > 0) row[g - 1] = r % 3 == 0 ? 1.0 : 0.5 + 0.25 * static_cast<double>(r);  // dummies or weights
      row[levels - 1] = normal(gen);
      row[levels] = normal(gen);
      if (second_factor && (g + r) % 4 > 0) row[levels + 1 + (g + r) % 4 - 1] = 1.0;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// The arrow matrix equals the dense one entry by entry.
void expect_arrow_equals(const kr::Result<std::vector<double>>& dense, const kr::Result<kr::core::ArrowMatrix>& arrow,
                         std::size_t n, std::size_t levels, const std::string& what) {
  ASSERT_TRUE(dense) << what;
  ASSERT_TRUE(arrow) << what << " " << message(arrow);
  ASSERT_EQ(arrow->size(), n);
  // The factor's columns (parameters 1 .. levels - 1) are local, one block each; the
  // intercept, the continuous columns, the second factor and the dispersion are global.
  EXPECT_EQ(arrow->blocks().size(), levels - 1) << what;
  EXPECT_EQ(arrow->globals().size(), n - (levels - 1)) << what;
  for (std::size_t j = 1; j < levels; ++j) EXPECT_FALSE(arrow->is_global(j)) << what << " " << j;
  double largest = 0.0;
  for (double v : *dense) largest = std::fmax(largest, std::fabs(v));
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = 0; r < n; ++r) {
      EXPECT_NEAR(arrow->at(r, c), (*dense)[c * n + r], 1e-12 * largest) << what << " " << r << " " << c;
    }
  }
}

template <class M>
void expect_arrow_equals_dense(const M& m, std::span<const double> at, std::size_t levels, const std::string& what) {
  expect_arrow_equals(m.hessian_nll(at), m.hessian_nll_arrow(at), m.dim(), levels, what);
  // The Gamma and Tweedie Newton steps take a matrix of their own, in the same shape.
  if constexpr (requires { m.search_hessian_nll(at); }) {
    expect_arrow_equals(m.search_hessian_nll(at), m.search_hessian_nll_arrow(m, at), m.dim(), levels,
                        what + " search");
  }
}

}  // namespace

TEST(RegressionModels, GroupDummiesGiveTheArrowShapeOfTheirLayout) {
  // 300 levels of one factor never share a row: their block of X^T W X is diagonal, so the
  // Hessian is given in the arrow shape (each level a block, the rest global), entry for
  // entry the dense closed form, for the Poisson (with an offset), negative-binomial,
  // logistic, Gamma and Tweedie models (with zeros among its responses; both with their
  // search matrices), with and without a second factor among the globals.
  constexpr std::size_t kLevels = 300;
  for (const bool second : {false, true}) {
    const Rows x = group_design(kLevels, 3, second);
    const std::size_t n = x.size();
    std::vector<std::uint64_t> counts(n);
    std::vector<std::uint8_t> ones(n);
    std::vector<double> offset(n);
    std::vector<double> positive(n);
    std::vector<double> some_zeros(n);
    for (std::size_t i = 0; i < n; ++i) {
      counts[i] = (i * 7) % 5;
      ones[i] = static_cast<std::uint8_t>((i * 5) % 3 == 0);
      offset[i] = 0.1 * std::sin(static_cast<double>(i));
      positive[i] = 0.2 + static_cast<double>((i * 7) % 5);
      some_zeros[i] = i % 4 == 0 ? 0.0 : positive[i];
    }
    auto pois = reg::PoissonRegressionModel::create(x, counts, true, offset);
    auto logit = reg::LogisticRegressionModel::create(x, ones, true);
    ASSERT_TRUE(pois && logit);
    const reg::NegativeBinomialRegressionModel negbin(pois->data());
    std::vector<double> at(negbin.dim());
    for (std::size_t j = 0; j < at.size(); ++j) at[j] = 0.3 * std::cos(0.7 * static_cast<double>(j));
    expect_arrow_equals_dense(*pois, std::span<const double>(at).first(pois->dim()), kLevels, "poisson");
    expect_arrow_equals_dense(*logit, std::span<const double>(at).first(logit->dim()), kLevels, "logistic");
    expect_arrow_equals_dense(negbin, at, kLevels, "negative binomial");
    auto gamma = tw::GammaRegressionModel::create(x, positive, true);
    auto tweedie = tw::TweedieRegressionModel::create(x, some_zeros, true, 1.6);
    ASSERT_TRUE(gamma && tweedie);
    expect_arrow_equals_dense(*gamma, at, kLevels, "gamma");
    expect_arrow_equals_dense(*tweedie, at, kLevels, "tweedie");
  }
  // Continuous columns alone, or too few parameters: no arrow shape, the dense form only.
  auto dense_only = reg::PoissonRegressionModel::create(random_rows(600, 300, 3), std::vector<std::uint64_t>(600, 1),
                                                        true, std::nullopt);
  auto small = reg::PoissonRegressionModel::create(group_design(200, 3, false), std::vector<std::uint64_t>(600, 1),
                                                   true, std::nullopt);
  auto small_gamma = tw::GammaRegressionModel::create(group_design(200, 3, false), std::vector<double>(600, 1.0), true);
  ASSERT_TRUE(dense_only && small && small_gamma);
  EXPECT_FALSE(dense_only->hessian_nll_arrow(std::vector<double>(301, 0.0)));
  EXPECT_FALSE(small->hessian_nll_arrow(std::vector<double>(202, 0.0)));
  EXPECT_FALSE(small_gamma->hessian_nll_arrow(std::vector<double>(203, 0.0)));
}
