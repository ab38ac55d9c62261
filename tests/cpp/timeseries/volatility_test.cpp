// GARCH(1,1), GJR-GARCH(1,1), EGARCH(1,1) and log-chi-squared stochastic volatility: analytic
// gradients against central differences, the variance recursion by hand, the penalty wall
// and the fits' refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/chacha_rng.hpp"
#include "platform/variates.hpp"
#include "timeseries/volatility.hpp"

namespace ts = kr::timeseries;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Simulated GARCH(1,1) returns with a few exact zeros and negative residuals.
std::vector<double> garch_returns(std::size_t n) {
  auto rng = kr::platform::ChaCha12Rng::seed_from_u64(7);
  std::vector<double> y(n);
  double h = 1.0;
  double prev = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    h = 0.05 + 0.1 * prev * prev + 0.85 * h;
    prev = std::sqrt(h) * kr::platform::standard_normal(rng);
    y[t] = 0.1 + prev;
  }
  return y;
}

// Simulated EGARCH(1,1) returns (mu 0.02, omega 0, alpha 0.15, gamma -0.08, beta 0.95).
std::vector<double> egarch_returns(std::size_t n) {
  auto rng = kr::platform::ChaCha12Rng::seed_from_u64(11);
  std::vector<double> y(n);
  double l = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    const double e = kr::platform::standard_normal(rng);
    y[t] = 0.02 + std::exp(0.5 * l) * e;
    l = 0.15 * (std::fabs(e) - std::sqrt(2.0 / M_PI)) - 0.08 * e + 0.95 * l;
  }
  return y;
}

// Central differences with a relative step, to compare with the analytic gradient.
std::vector<double> numeric_gradient(const kr::optimize::ObjectiveFunction& f, std::vector<double> x) {
  std::vector<double> g(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double s = 1e-6 * std::fmax(1.0, std::fabs(x[i]));
    const double x0 = x[i];
    x[i] = x0 + s;
    const double fp = *f.eval(x);
    x[i] = x0 - s;
    const double fm = *f.eval(x);
    x[i] = x0;
    g[i] = (fp - fm) / (2 * s);
  }
  return g;
}

void expect_gradient_matches(const kr::optimize::ObjectiveFunction& f, const std::vector<double>& x,
                             double rtol = 1e-6) {
  const auto analytic = f.gradient(x);
  ASSERT_TRUE(analytic);
  const auto numeric = numeric_gradient(f, x);
  for (std::size_t i = 0; i < x.size(); ++i)
    EXPECT_NEAR((*analytic)[i], numeric[i], rtol * std::fmax(1.0, std::fabs(numeric[i]))) << "component " << i;
}

}  // namespace

TEST(Garch, VarianceRecursionByHand) {
  const std::vector<double> y{0.5, -1.0, 2.0};
  const auto ll = ts::garch11_loglik(y, std::vector<double>{0.1, 0.2, 0.1, 0.7}, 0.999, 1e-18);
  ASSERT_TRUE(ll);
  const double h1 = 0.2 / 0.2;
  const double h2 = 0.2 + 0.1 * 0.16 + 0.7 * h1;
  const double h3 = 0.2 + 0.1 * 1.21 + 0.7 * h2;
  EXPECT_NEAR(ll->variance[0], h1, 1e-15);
  EXPECT_NEAR(ll->variance[1], h2, 1e-15);
  EXPECT_NEAR(ll->variance[2], h3, 1e-15);
  double expected = 0.0;
  const double r[] = {0.4, -1.1, 1.9};
  const double h[] = {h1, h2, h3};
  for (int t = 0; t < 3; ++t) expected += -0.5 * (std::log(2 * M_PI * h[t]) + r[t] * r[t] / h[t]);
  EXPECT_NEAR(ll->log_likelihood, expected, 1e-13);

  // GJR adds gamma r^2 only after a strictly negative residual.
  const auto gjr = ts::gjr_garch11_loglik(y, std::vector<double>{0.1, 0.2, 0.1, 0.2, 0.6}, 0.999, 1e-18);
  ASSERT_TRUE(gjr);
  const double g1 = 0.2 / (1 - 0.8);
  const double g2 = 0.2 + 0.1 * 0.16 + 0.6 * g1;
  const double g3 = 0.2 + (0.1 + 0.2) * 1.21 + 0.6 * g2;
  EXPECT_NEAR(gjr->variance[2], g3, 1e-14);
}

// y -> c y with mu -> c mu, omega -> c^2 omega scales every variance by c^2 and lowers the
// log-likelihood by n ln c. At c = 1e100 and 1e-100 products of a few variances leave the
// double range, so the log-likelihood must take those logarithms one by one.
TEST(Garch, LogLikelihoodOfExtremeScales) {
  const auto y = garch_returns(203);
  const std::vector<double> theta{0.1, 0.05, 0.1, 0.85};
  const auto base = ts::garch11_loglik(y, theta, 0.999, 0.0);
  ASSERT_TRUE(base);
  for (const double c : {1e100, 1e-100}) {
    std::vector<double> yc(y);
    for (double& v : yc) v *= c;
    const auto scaled = ts::garch11_loglik(yc, std::vector<double>{0.1 * c, 0.05 * c * c, 0.1, 0.85}, 0.999, 0.0);
    ASSERT_TRUE(scaled);
    const double expected = base->log_likelihood - static_cast<double>(y.size()) * std::log(c);
    EXPECT_NEAR(scaled->log_likelihood, expected, 1e-12 * std::fabs(expected)) << c;
    const ts::Garch11Objective obj(yc, 0.999, 0.0, false);
    EXPECT_EQ(*obj.eval(std::vector<double>{0.1 * c, 0.05 * c * c, 0.1, 0.85}), -scaled->log_likelihood);
  }
}

TEST(Garch, AnalyticGradientsEqualCentralDifferences) {
  const auto y = garch_returns(400);
  const ts::Garch11Objective garch(y, 0.999, 1e-18, false);
  expect_gradient_matches(garch, {0.08, 0.06, 0.12, 0.8});
  expect_gradient_matches(garch, {0.0, 0.3, 0.02, 0.5});
  const ts::Garch11Objective gjr(y, 0.999, 1e-18, true);
  expect_gradient_matches(gjr, {0.08, 0.06, 0.05, 0.1, 0.8});
  const ts::Egarch11Objective egarch(y);
  expect_gradient_matches(egarch, {0.08, 0.01, 0.15, -0.07, 0.9});
  expect_gradient_matches(egarch, {0.1, -0.2, 0.3, 0.1, -0.4});
  // A single observation: only the start terms.
  const ts::Garch11Objective one(std::vector<double>{0.7}, 0.999, 1e-18, false);
  expect_gradient_matches(one, {0.1, 0.2, 0.1, 0.7});
}

// The mean log slope of the EGARCH recursion as an objective, to check its gradient.
class LogSlope final : public kr::optimize::ObjectiveFunction {
 public:
  explicit LogSlope(std::vector<double> y) : y_(std::move(y)) {}
  kr::Result<double> eval(std::span<const double> x) const override { return ts::egarch_log_slope(y_, x).log_slope; }
  kr::Result<std::vector<double>> gradient(std::span<const double> x) const override {
    const auto g = ts::egarch_log_slope(y_, x).gradient;
    return std::vector<double>(g.begin(), g.end());
  }

 private:
  std::vector<double> y_;
};

// The gradient of the mean log slope, and that of the likelihood along the invertibility edge
// (beta solved, followed by implicit differentiation), against central differences; the edge
// point's mean log slope is 0.
TEST(Egarch, LogSlopeAndEdgeGradientsEqualCentralDifferences) {
  const auto y = egarch_returns(500);
  const LogSlope slope(y);
  expect_gradient_matches(slope, {0.08, 0.01, 0.15, -0.07, 0.9});
  expect_gradient_matches(slope, {0.1, -0.2, -0.12, 0.1, 0.97});
  const ts::Egarch11Objective egarch(y);
  for (const std::vector<double>& x : {std::vector<double>{0.02, 0.1, -0.02, -0.07},
                                       std::vector<double>{0.0, -0.1, -0.03, -0.05}}) {
    const ts::Egarch11EdgeObjective edge(egarch, 0.9);
    const auto model = edge.to_model(x);
    ASSERT_TRUE(model);
    EXPECT_NEAR(ts::egarch_log_slope(y, *model).log_slope, 0.0, 1e-10);
    EXPECT_EQ(*edge.eval(x), *egarch.eval(*model));
    // The root is taken to 1e-10 of the mean log slope, which moves the differences a little.
    expect_gradient_matches(edge, x, 1e-4);
  }
  // Where the edge meets beta's guard, alpha solved for (x = mu, level, gamma).
  double level = 0.0;
  for (double v : y) level += v * v;
  level = std::log(level / static_cast<double>(y.size()));
  for (const std::vector<double>& x : {std::vector<double>{0.02, level, -0.08}, std::vector<double>{0.0, level, 0.1}}) {
    const ts::Egarch11EdgeObjective meeting(egarch, 0.0, std::numeric_limits<std::size_t>::max(), false,
                                            ts::Egarch11EdgeObjective::Along::alpha_on_guard);
    const auto model = meeting.to_model(x);
    ASSERT_TRUE(model);
    EXPECT_EQ((*model)[4], 0.999999);
    EXPECT_NEAR(ts::egarch_log_slope(y, *model).log_slope, 0.0, 1e-10);
    EXPECT_EQ(*meeting.eval(x), *egarch.eval(*model));
    expect_gradient_matches(meeting, x, 1e-4);
  }
  // alpha above 0 and no gamma: every step slope is below beta, and no beta in (0, 1) reaches the edge.
  const ts::Egarch11EdgeObjective edge(egarch, 0.9);
  EXPECT_EQ(edge.eval(std::vector<double>{0.0}).error().display(),
            "Validation error: expected 4 params (mu, omega / (1 - beta), alpha, gamma)");
  EXPECT_FALSE(edge.to_model(std::vector<double>{0.08, 0.01, 0.2, 0.0}));
  EXPECT_EQ(*edge.eval(std::vector<double>{0.08, 0.01, 0.2, 0.0}), 1e30);
}

// Central differences of the analytic gradient against the closed-form Hessian, entry by entry.
TEST(Garch, ExactHessiansEqualDifferencesOfTheGradient) {
  const auto y = garch_returns(400);
  const ts::Garch11Objective garch(y, 0.999, 1e-18, false);
  const ts::Garch11Objective gjr(y, 0.999, 1e-18, true);
  const ts::Egarch11Objective egarch(y);
  const ts::Garch11Objective one(std::vector<double>{0.7}, 0.999, 1e-18, true);
  const struct {
    const kr::optimize::ObjectiveFunction* f;
    std::vector<double> x;
  } cases[] = {
      {&garch, {0.08, 0.06, 0.12, 0.8}},       {&garch, {-0.3, 0.3, 0.02, 0.5}},
      {&gjr, {0.08, 0.06, 0.05, 0.1, 0.8}},    {&gjr, {0.2, 0.02, 0.01, 0.3, 0.6}},
      {&egarch, {0.08, 0.01, 0.15, -0.07, 0.9}}, {&egarch, {0.1, -0.2, 0.3, 0.1, -0.4}},
      {&one, {0.1, 0.2, 0.1, 0.05, 0.7}},
  };
  for (const auto& c : cases) {
    const auto hess = c.f->exact_hessian(c.x);
    ASSERT_TRUE(hess.has_value());
    const std::size_t k = c.x.size();
    for (std::size_t j = 0; j < k; ++j) {
      std::vector<double> xp = c.x, xm = c.x;
      const double s = 1e-6 * std::fmax(1.0, std::fabs(c.x[j]));
      xp[j] += s;
      xm[j] -= s;
      const auto gp = *c.f->gradient(xp);
      const auto gm = *c.f->gradient(xm);
      for (std::size_t i = 0; i < k; ++i) {
        const double fd = (gp[i] - gm[i]) / (2 * s);
        EXPECT_NEAR((*hess)[j * k + i], fd, 1e-5 * std::fmax(1.0, std::fabs(fd))) << "entry " << i << "," << j;
      }
    }
  }
  // Where a floor or the clamp acts on the path there is no closed form: the minimiser
  // differences the gradient instead.
  const ts::Garch11Objective floored(y, 0.999, 1e3, false);
  EXPECT_FALSE(floored.exact_hessian(std::vector<double>{0.08, 0.06, 0.12, 0.8}).has_value());
  EXPECT_FALSE(egarch.exact_hessian(std::vector<double>{0.0, 6.0, 0.1, 0.0, 0.9}).has_value());
  EXPECT_FALSE(garch.exact_hessian(std::vector<double>{0.0, 0.1, 0.5, 0.6}).has_value());  // refused point
}

TEST(Garch, ValueAndGradientFromOnePassEqualTheSeparateRoutines) {
  const auto y = garch_returns(300);
  for (const bool gjr : {false, true}) {
    const std::vector<double> x = gjr ? std::vector<double>{0.08, 0.06, 0.05, 0.1, 0.8}
                                      : std::vector<double>{0.08, 0.06, 0.12, 0.8};
    const ts::Garch11Objective fused(y, 0.999, 1e-18, gjr);
    const ts::Garch11Objective plain(y, 0.999, 1e-18, gjr);
    const auto ll = gjr ? ts::gjr_garch11_loglik(y, x, 0.999, 1e-18) : ts::garch11_loglik(y, x, 0.999, 1e-18);
    ASSERT_TRUE(ll);
    EXPECT_EQ(*fused.eval(x), -ll->log_likelihood);     // bit for bit
    EXPECT_EQ(*fused.gradient(x), *plain.gradient(x));  // the kept gradient
    std::vector<double> other = x;
    other[1] = 0.07;
    EXPECT_EQ(*fused.gradient(other), *plain.gradient(other));
  }
  const std::vector<double> x{0.08, 0.01, 0.15, -0.07, 0.9};
  const ts::Egarch11Objective fused(y);
  const ts::Egarch11Objective plain(y);
  EXPECT_EQ(*fused.eval(x), -ts::egarch11_loglik(y, x)->log_likelihood);
  EXPECT_EQ(*fused.gradient(x), *plain.gradient(x));
  // Outliers that push the log-variance onto both sides of its clamp, and one so large that
  // the recursion's raw value is not a number: the objective's path is still the routine's.
  std::vector<double> wild = y;
  wild[40] = 1e12;
  wild[41] = 0.0;
  wild[120] = 1e200;
  const ts::Egarch11Objective wild_obj(wild);
  for (const auto& p : {x, std::vector<double>{0.0, 0.5, 3.0, -3.0, 0.99}}) {
    const auto ll = ts::egarch11_loglik(wild, p);
    ASSERT_TRUE(ll);
    EXPECT_EQ(*wild_obj.eval(p), -ll->log_likelihood);
    // The mean log slope and the peak without the gradient's pass are the same bits.
    const ts::EgarchLogSlope full = ts::egarch_log_slope(wild, p), bare = ts::egarch_log_slope(wild, p, false);
    EXPECT_EQ(bare.log_slope, full.log_slope);
    EXPECT_EQ(bare.peak, full.peak);
  }
  // Points scored side by side in one pass: each the routine's value, bit for bit, in every
  // count of lanes (9 valid points: two passes of four and one of one), an invalid point the
  // penalty wherever it lies among them.
  std::vector<std::vector<double>> points;
  for (int i = 0; i < 10; ++i)
    points.push_back({0.01 * i, 0.5 - 0.1 * i, 3.0 - 0.6 * i, 0.3 * i - 3.0, 0.5 + 0.05 * i});
  points[3] = {0.0, kNaN, 0.1, 0.0, 0.9};
  for (const ts::Egarch11Objective* obj : {&wild_obj, &fused}) {
    std::vector<double> values(points.size());
    obj->values_only(points, values);
    for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ(values[i], obj->value_only(points[i])) << i;
    EXPECT_EQ(values[3], 1e30);
    EXPECT_EQ(values[9], -ts::egarch11_loglik(obj->series(), points[9])->log_likelihood);
  }
}

TEST(Garch, PenaltyWallAndLengthErrors) {
  const auto y = garch_returns(50);
  const ts::Garch11Objective tight(y, 0.95, 1e-18, false);
  EXPECT_EQ(*tight.eval(std::vector<double>{0.0, 0.1, 0.05, 0.9}), 1e30);  // 0.05 + 0.9 > 0.95 in doubles
  EXPECT_EQ(tight.eval(std::vector<double>{0.0, 0.1, 0.05}).error().message(),
            "expected 4 params (mu, omega, alpha, beta)");
  const ts::Garch11Objective gjr(y, 0.999, 1e-18, true);
  EXPECT_EQ(gjr.gradient(std::vector<double>{0.0}).error().message(),
            "expected 5 params (mu, omega, alpha, gamma, beta)");
  // At an invalid point the gradient is a finite difference of penalised values: huge, finite.
  const auto g = tight.gradient(std::vector<double>{0.0, 0.1, 0.05, 0.9});
  ASSERT_TRUE(g);
  EXPECT_TRUE(std::isfinite((*g)[3]));
}

TEST(Garch, FitRefusals) {
  ts::Garch11Config config;
  EXPECT_EQ(ts::garch11_fit(std::vector<double>{}, config).error().display(), "Validation error: y must be non-empty");
  EXPECT_EQ(ts::garch11_fit(std::vector<double>{1.0, kNaN}, config).error().display(),
            "Validation error: y must be finite");
  EXPECT_EQ(ts::gjr_garch11_fit(std::vector<double>{1.0, kNaN}, ts::GjrGarch11Config{}).error().display(),
            "Validation error: y must be finite");
  EXPECT_EQ(ts::egarch11_fit(std::vector<double>{kNaN}, ts::Egarch11Config{}).error().display(),
            "Validation error: y must be finite");
  config.alpha_beta_max = 1.0;
  EXPECT_EQ(ts::garch11_fit(garch_returns(100), config).error().display(),
            "Validation error: alpha_beta_max must be finite and in (0,1)");
  // persistence_max = 1 only weakens the limit.
  ts::GjrGarch11Config gjr;
  gjr.persistence_max = 1.0;
  EXPECT_TRUE(ts::gjr_garch11_fit(garch_returns(300), gjr));
}

TEST(Garch, ConstantSeriesClampsTheOmegaStart) {
  const auto fit = ts::garch11_fit(std::vector<double>(20, 0.3), ts::Garch11Config{});
  ASSERT_TRUE(fit);
  EXPECT_GE(fit->params[1], 1e-12);
}

TEST(Egarch, StartOnTheClampAndAtUnitBeta) {
  const std::vector<double> y{0.3, -0.2, 0.5};
  // beta = 1: l_1 = omega.
  const auto at_one = ts::egarch11_loglik(y, std::vector<double>{0.0, 0.2, 0.1, 0.0, 1.0});
  ASSERT_TRUE(at_one);
  EXPECT_NEAR(at_one->variance[0], std::exp(0.2), 1e-15);
  // omega / (1 - beta) = 60 is clamped to 50, and its derivatives vanish.
  const auto clamped = ts::egarch11_loglik(y, std::vector<double>{0.0, 6.0, 0.1, 0.0, 0.9});
  ASSERT_TRUE(clamped);
  EXPECT_NEAR(clamped->variance[0], std::exp(50.0), std::exp(50.0) * 1e-15);
  const ts::Egarch11Objective obj(std::vector<double>{0.3});
  const auto g = obj.gradient(std::vector<double>{0.0, 6.0, 0.1, 0.0, 0.9});
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)[1], 0.0);
  EXPECT_EQ((*g)[4], 0.0);
}

TEST(StochasticVolatility, RefusalsAndEdgeStarts) {
  ts::SvLogChi2Config config;
  config.log_eps = -1.0;
  EXPECT_EQ(ts::sv_logchi2_fit(std::vector<double>{0.1}, config).error().display(),
            "Validation error: log_eps must be finite and >=0");
  EXPECT_EQ(ts::sv_logchi2_fit(std::vector<double>{kNaN}, ts::SvLogChi2Config{}).error().display(),
            "Validation error: y must be finite");
  const ts::SvLogChi2Objective obj(std::vector<double>{0.1, 0.2}, 0.0);
  EXPECT_EQ(obj.loglik(std::vector<double>{0.0, 1.0, 0.2}).error().message(), "|phi| must be < 1");
  EXPECT_EQ(obj.loglik(std::vector<double>{0.0, 0.5, 0.0}).error().message(), "sigma must be > 0");
  EXPECT_EQ(*obj.eval(std::vector<double>{0.0, 0.5, -1.0}), 1e30);
  // phi at its bound: P0 large but finite.
  const auto edge = obj.loglik(std::vector<double>{0.0, 0.999999, 0.2});
  ASSERT_TRUE(edge);
  EXPECT_TRUE(std::isfinite(edge->model.p0(0, 0)));
  EXPECT_GT(edge->model.p0(0, 0), 1e3);

  // A zero return with the default offset is a large but finite observation; one observation
  // gives one smoothed value; a zero start sigma becomes 1e-6.
  ts::SvLogChi2Config start;
  start.init_params = std::vector<double>{-1.0, 0.5, 0.0};
  const auto one = ts::sv_logchi2_fit(std::vector<double>{0.0}, start);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->smoothed_h.size(), 1U);
  EXPECT_TRUE(std::isfinite(one->log_likelihood));
}
