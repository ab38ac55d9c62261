// The closed-form Hessians of the GLMs, the Cox model, the right-censored parametric
// survival models and the ML linear mixed model against central differences of
// their own analytic gradients, at points away from the optimum and with badly scaled
// columns; and the column scales the models hand to the minimiser.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/lmm/model.hpp"
#include "models/ordinal/models.hpp"
#include "models/regression/count.hpp"
#include "models/regression/glm_hessian.hpp"
#include "platform/pool.hpp"
#include "models/regression/linear.hpp"
#include "models/regression/logistic.hpp"
#include "models/survival/cox.hpp"
#include "models/survival/parametric.hpp"
#include "models/tweedie/models.hpp"

namespace {

namespace reg = kr::models::regression;
namespace tw = kr::models::tweedie;
namespace sv = kr::models::survival;

template <class T>
T take(kr::Result<T> r) {
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// Central differences of the gradient with a step relative to each coordinate's scale;
// entries compared to `tol` of the largest entry of their column.
template <class M>
void expect_hessian_matches(const M& model, const std::vector<double>& x, const std::vector<double>& scales,
                            const std::string& label, double tol = 1e-6) {
  const std::size_t n = x.size();
  const std::vector<double> h = take(model.hessian_nll(x));
  ASSERT_EQ(h.size(), n * n) << label;
  for (std::size_t c = 0; c < n; ++c) {
    const double step = 1e-5 * std::fmax(std::fabs(x[c]), scales[c]);
    std::vector<double> up = x, down = x;
    up[c] += step;
    down[c] -= step;
    const std::vector<double> gu = take(model.grad_nll(up));
    const std::vector<double> gd = take(model.grad_nll(down));
    double largest = 0.0;
    for (std::size_t r = 0; r < n; ++r) largest = std::fmax(largest, std::fabs(h[c * n + r]));
    for (std::size_t r = 0; r < n; ++r) {
      const double numeric = (gu[r] - gd[r]) / (2.0 * step);
      EXPECT_NEAR(h[c * n + r], numeric, tol * largest) << label << " (" << r << ", " << c << ")";
      EXPECT_EQ(h[c * n + r], h[r * n + c]) << label;
    }
  }
}

struct Data {
  std::vector<std::vector<double>> x;
  std::vector<double> y_pos;
  std::vector<std::uint8_t> y_bin;
  std::vector<std::uint64_t> y_cnt;
  std::vector<double> y_tw;
};

Data make_data() {
  // Two columns of sizes 1e3 and 1e-2, deterministic and irregular.
  Data d;
  for (int i = 0; i < 40; ++i) {
    const double a = 800.0 + 150.0 * std::sin(1.7 * i);
    const double b = 0.02 * std::cos(0.9 * i + 0.3);
    d.x.push_back({a, b});
    d.y_pos.push_back(1.0 + 0.5 * std::fabs(std::sin(2.3 * i)) + 0.01 * i);
    d.y_bin.push_back(static_cast<std::uint8_t>((i * 7) % 3 == 0));
    d.y_cnt.push_back(static_cast<std::uint64_t>((i * 5) % 7));
    d.y_tw.push_back(i % 4 == 0 ? 0.0 : d.y_pos.back());
  }
  return d;
}

TEST(ExactHessian, GlmsEqualDifferencesOfTheirGradients) {
  const Data d = make_data();
  const std::vector<double> beta{0.3, 1e-3, -20.0};
  const auto lin = take(reg::LinearRegressionModel::create(d.x, d.y_pos, true));
  expect_hessian_matches(lin, beta, lin.parameter_scales(), "linear");
  const auto logit = take(reg::LogisticRegressionModel::create(d.x, d.y_bin, true));
  expect_hessian_matches(logit, {-1.0, 1e-3, 15.0}, logit.parameter_scales(), "logistic");
  const auto pois = take(reg::PoissonRegressionModel::create(d.x, d.y_cnt, true, std::nullopt));
  expect_hessian_matches(pois, {0.2, 5e-4, -10.0}, pois.parameter_scales(), "poisson");
  // Past the overflow guard (eta > 50) the continuation is still twice differentiable.
  expect_hessian_matches(pois, {0.0, 0.07, 0.0}, pois.parameter_scales(), "poisson beyond the guard");
  const auto gamma = take(tw::GammaRegressionModel::create(d.x, d.y_pos, true));
  expect_hessian_matches(gamma, {0.1, 2e-4, 3.0, 1.2}, gamma.parameter_scales(), "gamma");
  for (const double power : {1.2, 1.5, 1.9}) {
    const auto tweedie = take(tw::TweedieRegressionModel::create(d.x, d.y_tw, true, power));
    expect_hessian_matches(tweedie, {0.1, 2e-4, 3.0, -0.4}, tweedie.parameter_scales(),
                           "tweedie " + std::to_string(power));
  }
}

// The Newton road of the Gamma and Tweedie models steps by the Hessian with the
// coefficient-dispersion block at zero. That block of the true Hessian is the coefficients'
// gradient (Gamma: sum alpha (1 - y/mu) x; Tweedie: minus sum (mu - y) mu^(1-p) x / phi), so
// the search matrix is the Hessian itself wherever that gradient vanishes.
TEST(ExactHessian, DispersionModelsSearchByTheHessianWithoutItsCrossBlock) {
  const Data d = make_data();
  const auto gamma = take(tw::GammaRegressionModel::create(d.x, d.y_pos, true));
  const auto tweedie = take(tw::TweedieRegressionModel::create(d.x, d.y_tw, true, 1.4));
  auto check = [](const auto& model, const std::vector<double>& at, double sign, const std::string& label) {
    const std::size_t n = at.size();
    const std::size_t last = n - 1;
    const std::vector<double> h = take(model.hessian_nll(at));
    const std::vector<double> s = take(model.search_hessian_nll(at));
    const std::vector<double> g = take(model.grad_nll(at));
    ASSERT_EQ(s.size(), n * n) << label;
    for (std::size_t c = 0; c < n; ++c) {
      for (std::size_t r = 0; r < n; ++r) {
        const bool cross = (c == last) != (r == last);
        EXPECT_EQ(s[c * n + r], cross ? 0.0 : h[c * n + r]) << label << " (" << r << ", " << c << ")";
        if (cross) {
          const std::size_t j = c == last ? r : c;
          EXPECT_NEAR(h[c * n + r], sign * g[j], 1e-10 * (1.0 + std::fabs(g[j]))) << label << " coefficient " << j;
        }
      }
    }
  };
  check(gamma, {0.1, 2e-4, 3.0, 1.2}, 1.0, "gamma");
  check(tweedie, {0.1, 2e-4, 3.0, -0.4}, -1.0, "tweedie");
}

TEST(ExactHessian, NegativeBinomialAndOrdinalEqualDifferencesOfTheirGradients) {
  const Data d = make_data();
  const auto pois = take(reg::PoissonRegressionModel::create(d.x, d.y_cnt, true, std::nullopt));
  const reg::NegativeBinomialRegressionModel nb(reg::CountData(pois.data()));
  for (const double log_alpha : {-3.0, 0.4, 2.5}) {
    expect_hessian_matches(nb, {0.2, 5e-4, -10.0, log_alpha}, nb.parameter_scales(),
                           "negative binomial " + std::to_string(log_alpha));
  }
  // Four levels (every one present) and a level never seen between two seen ones.
  std::vector<std::uint8_t> levels, sparse;
  for (int i = 0; i < 40; ++i) {
    levels.push_back(static_cast<std::uint8_t>((i * 7) % 4));
    sparse.push_back(static_cast<std::uint8_t>(i % 3 == 0 ? 0 : (i % 3 == 1 ? 2 : 3)));
  }
  const auto logit = take(kr::models::ordinal::OrderedLogitModel::create(d.x, levels, 4));
  const auto probit = kr::models::ordinal::OrderedProbitModel(
      take(kr::models::ordinal::OrderedData::create(d.x, sparse, 4)));
  for (const std::vector<double>& at :
       {std::vector<double>{1e-3, 10.0, -0.5, 0.3, -1.0}, std::vector<double>{-2e-3, -30.0, -2.0, 1.5, 0.8}}) {
    expect_hessian_matches(logit, at, logit.parameter_scales(), "ordered logit");
    expect_hessian_matches(probit, at, probit.parameter_scales(), "ordered probit");
  }
}

TEST(ExactHessian, BlockedPassSumsRowsOfEitherSignInStripes) {
  // X^T W X with an intercept, weights of both signs, against a plain triple loop; large
  // enough to be cut into stripes on the pool, with a column count that is no multiple of 4.
  const std::size_t n = 40000, p = 29;
  std::vector<std::vector<double>> rows(n, std::vector<double>(p));
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) rows[i][j] = std::sin(0.37 * static_cast<double>(i * (j + 1)) + j) * (j + 1);
    w[i] = std::cos(0.013 * static_cast<double>(i)) + 0.3;
  }
  ASSERT_GT(reg::hessian_stripes(n, p + 1), 1u);
  const reg::DenseX x = take(reg::DenseX::from_rows(rows));
  const std::vector<double> h = reg::glm_hessian(x, true, true, [&](std::size_t i) {
    return reg::RowCurvature{w[i], 2.0 * w[i], 1.0};
  });
  const std::size_t dim = p + 2;
  ASSERT_EQ(h.size(), dim * dim);
  std::vector<long double> ref(dim * dim, 0.0L);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> z(dim, 0.0);
    z[0] = 1.0;
    for (std::size_t j = 0; j < p; ++j) z[j + 1] = rows[i][j];
    for (std::size_t a = 0; a <= p; ++a) {
      for (std::size_t b = 0; b <= p; ++b) ref[a * dim + b] += static_cast<long double>(w[i]) * z[a] * z[b];
      ref[(p + 1) * dim + a] += 2.0L * w[i] * z[a];
      ref[a * dim + p + 1] += 2.0L * w[i] * z[a];
    }
    ref[(p + 1) * dim + p + 1] += 1.0L;
  }
  for (std::size_t e = 0; e < dim * dim; ++e) {
    EXPECT_NEAR(h[e], static_cast<double>(ref[e]), 1e-9 * (1.0 + std::fabs(static_cast<double>(ref[e])))) << e;
  }
}

TEST(ExactHessian, CoxEqualsDifferencesOfItsGradientUnderBothTiePolicies) {
  const Data d = make_data();
  std::vector<double> times;
  std::vector<bool> events;
  for (int i = 0; i < 40; ++i) {
    times.push_back(std::ceil(4.0 * (1.0 + std::sin(0.37 * i * i))));  // heavy ties
    events.push_back(i % 5 != 0);
  }
  for (const sv::CoxTies ties : {sv::CoxTies::Efron, sv::CoxTies::Breslow}) {
    const auto cox = take(sv::CoxPhModel::create(times, events, d.x, ties));
    // Steps in the columns' units (sizes about 150 and 0.014).
    const std::vector<double> scales{1.0 / 150.0, 70.0};
    expect_hessian_matches(cox, {2e-3, 10.0}, scales, "cox");
    // eta up to about 750, beyond exp's range: value, gradient and Hessian stay one function
    // (the differences' own truncation error is about 1e-5 there); far beyond, the value
    // stays finite.
    expect_hessian_matches(cox, {5.0, 10.0}, scales, "cox, large eta", 1e-4);
    EXPECT_TRUE(std::isfinite(*cox.nll(std::vector<double>{5.0, -4e4})));
  }
}

TEST(ExactHessian, ParametricSurvivalEqualsDifferencesOfItsGradient) {
  std::vector<double> times;
  std::vector<bool> events;
  for (int i = 0; i < 40; ++i) {
    times.push_back(0.05 + 3.0 * std::fabs(std::sin(0.7 * i + 0.2)) + 0.1 * i);
    events.push_back(i % 3 != 0);
  }
  const auto expo = take(sv::ExponentialSurvivalModel::create(times, events));
  const auto weibull = take(sv::WeibullSurvivalModel::create(times, events));
  const auto lognormal = take(sv::LogNormalAftModel::create(times, events));
  for (const std::vector<double>& at : {std::vector<double>{0.4, -0.3}, std::vector<double>{-1.2, 1.5}}) {
    expect_hessian_matches(expo, {at[0]}, {1.0}, "exponential");
    expect_hessian_matches(weibull, at, {1.0, 1.0}, "weibull");
    // At log_sigma = -1.2 the censored times reach about 6 sigma into the upper tail.
    expect_hessian_matches(lognormal, {at[1], at[0]}, {1.0, 1.0}, "lognormal");
  }
}

TEST(ExactHessian, MixedModelEqualsDifferencesOfItsGradientUnderMl) {
  // Uneven groups (one of a single row, one empty), an uncentred slope feature of size 10,
  // variances from large to near the zero plateau.
  std::vector<std::vector<double>> x;
  std::vector<double> y;
  std::vector<std::uint64_t> group;
  for (int i = 0; i < 60; ++i) {
    const std::uint64_t g = i == 59 ? 6 : static_cast<std::uint64_t>((i * 7) % 5);
    x.push_back({10.0 + 3.0 * std::sin(1.3 * i), std::cos(0.4 * i)});
    y.push_back(2.0 + 0.3 * x.back()[0] - x.back()[1] + std::sin(2.1 * i) + 0.5 * g);
    group.push_back(g);
  }
  for (const std::optional<std::uint64_t> slope : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    const auto m = take(kr::models::lmm::LmmMarginalModel::create(x, y, true, group, 7, slope));
    for (const std::vector<double>& var : {std::vector<double>{0.2, -0.5, -1.0}, std::vector<double>{-1.0, 1.0, -6.0}}) {
      std::vector<double> at{1.5, 0.25, -0.8, var[0], var[1]};
      if (slope) at.push_back(var[2]);
      expect_hessian_matches(m, at, m.parameter_scales(), slope ? "lmm with slope" : "lmm");
    }
  }
  auto reml = take(kr::models::lmm::LmmMarginalModel::create(x, y, true, group, 7, std::nullopt));
  reml.with_reml(true);
  EXPECT_FALSE(reml.hessian_nll(std::vector<double>{1.5, 0.25, -0.8, 0.2, -0.5}).has_value());
}

TEST(ExactHessian, CoefficientScalesAreInverseColumnSizes) {
  const auto lin = take(reg::LinearRegressionModel::create({{3.0, 0.0}, {4.0, 0.0}}, {1.0, 2.0}, true));
  const std::vector<double> s = lin.parameter_scales();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], 1.0);                                  // intercept
  EXPECT_NEAR(s[1], 1.0 / std::sqrt(12.5), 1e-15);       // 1 / rms(3, 4)
  EXPECT_EQ(s[2], 1.0);                                  // a column of zeros
}

}  // namespace
