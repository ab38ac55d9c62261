// Survival models of the contract: gradients against central differences at points of
// every censoring kind (including far tails where probabilities are floored), the
// construction checks in their order, closed forms of small data sets, and fits through
// the generic estimator.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "models/survival/cox.hpp"
#include "inference/mle/fits_survival.hpp"
#include "models/survival/interval_censored.hpp"
#include "models/survival/parametric.hpp"
#include "support/gradient_check.hpp"

namespace sv = kr::models::survival;
using sv::CensoringType;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
T take(kr::Result<T> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return std::move(*r);
}

template <class T>
std::string error_of(const kr::Result<T>& r) {
  return r ? std::string("<no error>") : r.error().display();
}

const std::vector<double> kTimes{0.4, 1.2, 1.2, 2.5, 3.1, 0.9, 5.0, 7.5};
const std::vector<bool> kEvents{true, false, true, true, false, true, false, true};

// One observation of every kind, a lower time of 0 among them.
struct IntervalSample {
  std::vector<double> lower{0.5, 1.0, 0.0, 0.7, 0.0, 2.0, 0.0, 3.0};
  std::vector<double> upper{0.5, 9.0, 1.5, 2.2, 4.0, 5.0, 0.6, 3.0};
  std::vector<CensoringType> kind{CensoringType::Exact,    CensoringType::Right,    CensoringType::Left,
                                  CensoringType::Interval, CensoringType::Interval, CensoringType::Interval,
                                  CensoringType::Right,    CensoringType::Exact};
};

}  // namespace

TEST(SurvivalModels, GradientsMatchCentralDifferences) {
  const auto expo = take(sv::ExponentialSurvivalModel::create(kTimes, kEvents));
  const auto weib = take(sv::WeibullSurvivalModel::create(kTimes, kEvents));
  const auto logn = take(sv::LogNormalAftModel::create(kTimes, kEvents));
  const IntervalSample s;
  const auto ic_exp = take(sv::IntervalCensoredExponentialModel::create(s.lower, s.upper, s.kind));
  const auto ic_weib = take(sv::IntervalCensoredWeibullModel::create(s.lower, s.upper, s.kind));
  const auto ic_logn = take(sv::IntervalCensoredLogNormalModel::create(s.lower, s.upper, s.kind));
  const std::vector<double> cov{0.1, 2.0, -1.0, 0.5, 0.3, 0.3, 1.2, -0.4, 0.0, 1.0, 2.5, 0.2, -0.7, 0.9, 0.4, -1.1};
  const auto aft = take(sv::IntervalCensoredWeibullAftModel::create(s.lower, s.upper, s.kind, cov, 2));
  std::vector<std::vector<double>> rows;
  for (std::size_t i = 0; i < kTimes.size(); ++i) rows.push_back({cov[2 * i], cov[2 * i + 1]});
  const auto efron = take(sv::CoxPhModel::create(kTimes, kEvents, rows, sv::CoxTies::Efron));
  const auto breslow = take(sv::CoxPhModel::create(kTimes, kEvents, rows, sv::CoxTies::Breslow));

  for (const std::vector<double>& x : {std::vector<double>{-0.3}, {0.8}, {-3.0}}) {
    EXPECT_TRUE(kr::test::gradient_check(expo, x));
    EXPECT_TRUE(kr::test::gradient_check(ic_exp, x));
  }
  for (const std::vector<double>& x : {std::vector<double>{0.2, 0.5}, {-0.6, 1.4}, {1.1, -0.3}}) {
    EXPECT_TRUE(kr::test::gradient_check(weib, x));
    EXPECT_TRUE(kr::test::gradient_check(logn, x));
    EXPECT_TRUE(kr::test::gradient_check(ic_weib, x));
    EXPECT_TRUE(kr::test::gradient_check(ic_logn, x));
    EXPECT_TRUE(kr::test::gradient_check(efron, x));
    EXPECT_TRUE(kr::test::gradient_check(breslow, x));
  }
  // Far in the tails: intervals whose probability underflows as a difference of survivals.
  for (const std::vector<double>& x : {std::vector<double>{2.5, -2.0}, {-2.5, 4.0}}) {
    EXPECT_TRUE(kr::test::gradient_check(ic_weib, x));
    EXPECT_TRUE(kr::test::gradient_check(ic_logn, x));
  }
  for (const std::vector<double>& x : {std::vector<double>{0.2, 0.3, 0.5, -0.3}, {-0.4, 1.2, -1.0, 0.8}}) {
    ASSERT_TRUE(aft.nll(x).has_value());
    EXPECT_TRUE(kr::test::gradient_check(aft, x));
  }
}

TEST(SurvivalModels, RightCensoredClosedForms) {
  // All censored: the exponential nll and gradient are both rate * T; Weibull sum exp(k z).
  const std::vector<double> t{1.0, 2.0, 4.0};
  const std::vector<bool> none{false, false, false};
  const auto expo = take(sv::ExponentialSurvivalModel::create(t, none));
  EXPECT_DOUBLE_EQ(*expo.nll(std::vector<double>{std::log(2.0)}), 14.0);
  EXPECT_DOUBLE_EQ((*expo.grad_nll(std::vector<double>{std::log(2.0)}))[0], 14.0);
  const auto weib = take(sv::WeibullSurvivalModel::create(t, none));
  EXPECT_NEAR(*weib.nll(std::vector<double>{std::log(2.0), 0.0}), 1.0 + 4.0 + 16.0, 1e-12);
  // A time of 0 adds nothing to T; at log_rate 0 the nll is T and the gradient T - D.
  const auto with_zero = take(sv::ExponentialSurvivalModel::create({0.0, 3.0, 1.5}, {true, true, false}));
  EXPECT_EQ(*with_zero.nll(std::vector<double>{0.0}), 4.5);
  EXPECT_EQ((*with_zero.grad_nll(std::vector<double>{0.0}))[0], 2.5);
  // A censored time far in the upper tail of the log-normal (Q(z) underflows): -ln Q(z) is
  // z^2 / 2 + ln z + ln sqrt(2 pi) to a relative 1/z^2, and d nll / d mu = -Mills(z) / sigma
  // with Mills(z) = z (1 + 1/z^2 + ...).
  const auto logn = take(sv::LogNormalAftModel::create({1e300}, {false}));
  const double sigma = std::exp(-5.0);
  const double z = std::log(1e300) / sigma;
  EXPECT_NEAR(*logn.nll(std::vector<double>{0.0, -5.0}), 0.5 * z * z + std::log(z) + 0.9189385332046727, 1e-6);
  const auto g = *logn.grad_nll(std::vector<double>{0.0, -5.0});
  EXPECT_NEAR(g[0], -z / sigma, 1e-9 * z / sigma);
}

TEST(SurvivalModels, RightCensoredChecksInOrder) {
  struct Case {
    std::vector<double> times;
    std::vector<bool> events;
    std::string exponential, weibull, lognormal;
  };
  const std::string ok = "<no error>";
  const std::vector<Case> cases{
      {{}, {}, "Validation error: times must be non-empty", "Validation error: times must be non-empty",
       "Validation error: times must be non-empty"},
      {{1, 2, 3}, {true, false}, "Validation error: times/events length mismatch: 3 vs 2",
       "Validation error: times/events length mismatch: 3 vs 2", "Validation error: times/events length mismatch: 3 vs 2"},
      {{1, kNaN}, {true, true}, "Validation error: times must be finite and >= 0",
       "Validation error: times must be finite and >= 0", "Validation error: times must be finite and >= 0"},
      {{0.0, 1.0}, {true, true}, ok, "Validation error: weibull requires times > 0",
       "Validation error: lognormal requires times > 0"},
      {{-0.0, 1.0}, {true, true}, ok, "Validation error: weibull requires times > 0",
       "Validation error: lognormal requires times > 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(sv::ExponentialSurvivalModel::create(c.times, c.events)), c.exponential);
    EXPECT_EQ(error_of(sv::WeibullSurvivalModel::create(c.times, c.events)), c.weibull);
    EXPECT_EQ(error_of(sv::LogNormalAftModel::create(c.times, c.events)), c.lognormal);
  }
  const auto expo = take(sv::ExponentialSurvivalModel::create(kTimes, kEvents));
  const auto weib = take(sv::WeibullSurvivalModel::create(kTimes, kEvents));
  const auto logn = take(sv::LogNormalAftModel::create(kTimes, kEvents));
  EXPECT_EQ(error_of(expo.nll(std::vector<double>{kInf})), "Validation error: log_rate must be finite");
  EXPECT_EQ(error_of(weib.grad_nll(std::vector<double>{1, 2, 3})), "Validation error: params length mismatch");
  EXPECT_EQ(error_of(weib.nll(std::vector<double>{kNaN, 0})), "Validation error: params must be finite");
  EXPECT_EQ(error_of(logn.nll(std::vector<double>{0, 800})), "Validation error: sigma must be finite and > 0");
  EXPECT_EQ(error_of(logn.grad_nll(std::vector<double>{0, 800})), "Validation error: sigma must be finite and > 0");
}

TEST(SurvivalModels, IntervalDataChecksInOrder) {
  using K = CensoringType;
  struct Case {
    std::vector<double> lower, upper;
    std::vector<K> kind;
    std::string message;
  };
  const std::vector<Case> cases{
      {{}, {}, {}, "data must be non-empty"},
      {{1}, {1, 2}, {K::Exact}, "time_lower/time_upper/censor_type length mismatch"},
      {{1, 1}, {2, kInf}, {K::Exact, K::Right}, "non-finite time at index 1"},
      {{1, 0}, {2, 2}, {K::Right, K::Exact}, "exact obs must have time > 0 at index 1"},
      {{-1}, {2}, {K::Right}, "right-censored time must be >= 0 at index 0"},
      {{0}, {0}, {K::Left}, "left-censored time_upper must be > 0 at index 0"},
      {{2}, {2}, {K::Interval}, "interval obs requires 0 <= time_lower < time_upper at index 0"},
      // A time the kind does not use may not be negative either.
      {{1, 1}, {1, -1}, {K::Exact, K::Right}, "time_upper must be >= 0 at index 1"},
      {{-1}, {2}, {K::Left}, "time_lower must be >= 0 at index 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(sv::IntervalCensoredWeibullModel::create(c.lower, c.upper, c.kind)),
              "Validation error: " + c.message);
  }
  // Non-finite parameters are refused by every interval-censored model.
  const std::vector<double> one{1.0};
  const std::vector<K> exact{K::Exact};
  const std::vector<double> nan2{kNaN, 0.0};
  EXPECT_EQ(error_of(take(sv::IntervalCensoredWeibullModel::create(one, one, exact)).nll(nan2)),
            "Validation error: params must be finite");
  EXPECT_EQ(error_of(take(sv::IntervalCensoredLogNormalModel::create(one, one, exact)).grad_nll(nan2)),
            "Validation error: params must be finite");
  EXPECT_EQ(error_of(take(sv::IntervalCensoredExponentialModel::create(one, one, exact)).nll(std::vector<double>{kInf})),
            "Validation error: log_rate must be finite");
  EXPECT_EQ(error_of(sv::parse_censoring_type("Exact")), "Validation error: unknown censoring type: 'Exact'");
  EXPECT_EQ(error_of(sv::parse_censoring_type(" right")), "Validation error: unknown censoring type: ' right'");
  const std::vector<double> l{1, 2, 3};
  const std::vector<K> k(3, K::Exact);
  EXPECT_EQ(error_of(sv::IntervalCensoredWeibullAftModel::create(l, l, k, {1, 2, 3, 4, 5}, 2)),
            "Validation error: covariates length mismatch: expected 3\u00d72=6, got 5");
  EXPECT_EQ(error_of(sv::IntervalCensoredWeibullAftModel::create(l, l, k, {}, 0)),
            "Validation error: covariates must have at least 1 column");
  EXPECT_EQ(error_of(sv::IntervalCensoredWeibullAftModel::create(l, l, k, {1, kNaN, 3}, 1)),
            "Validation error: covariates must contain only finite values");
}

TEST(SurvivalModels, IntervalCensoredTails) {
  using K = CensoringType;
  // An interval far in the upper tail, where S(l) - S(u) underflows: the log-probability
  // is -H(l) + ln(1 - exp(-(H(u) - H(l)))) = -400 (to rounding) and the gradient is that of
  // -H(l): d/d log_k = H(l) ln(l) (k = 1), d/d log_lambda = -H(l).
  const auto w = take(sv::IntervalCensoredWeibullModel::create({400.0}, {500.0}, {K::Interval}));
  EXPECT_DOUBLE_EQ(*w.nll(std::vector<double>{0.0, 0.0}), 400.0);
  const auto gw = *w.grad_nll(std::vector<double>{0.0, 0.0});
  EXPECT_NEAR(gw[0], 400.0 * std::log(400.0), 1e-9);
  EXPECT_NEAR(gw[1], -400.0, 1e-12);
  const auto e = take(sv::IntervalCensoredExponentialModel::create({400.0}, {500.0}, {K::Interval}));
  EXPECT_DOUBLE_EQ(*e.nll(std::vector<double>{0.0}), 400.0);
  EXPECT_NEAR((*e.grad_nll(std::vector<double>{0.0}))[0], 400.0, 1e-12);
  // Left-censored so early that 1 - S(u) rounds to 0: ln(1 - exp(-H)) = ln H to rounding.
  const auto early = take(sv::IntervalCensoredWeibullModel::create({0.0}, {1e-30}, {K::Left}));
  EXPECT_NEAR(*early.nll(std::vector<double>{std::log(2.0), 0.0}), -2.0 * std::log(1e-30), 1e-12);
  EXPECT_NEAR((*early.grad_nll(std::vector<double>{std::log(2.0), 0.0}))[1], 2.0, 1e-12);
  // Left-censored at a tiny r u: ln P = ln(r u) and the gradient is its limit -1.
  const auto left = take(sv::IntervalCensoredExponentialModel::create({0.0}, {1e-16}, {K::Left}));
  EXPECT_DOUBLE_EQ(*left.nll(std::vector<double>{0.0}), -std::log(1e-16));
  EXPECT_DOUBLE_EQ((*left.grad_nll(std::vector<double>{0.0}))[0], -1.0);
  // A right-censored time of 0 adds nothing in every model.
  const auto r0 = take(sv::IntervalCensoredLogNormalModel::create({0.0}, {1.0}, {K::Right}));
  EXPECT_EQ(*r0.nll(std::vector<double>{0.3, 0.2}), 0.0);
  EXPECT_EQ(*r0.grad_nll(std::vector<double>{0.3, 0.2}), (std::vector<double>{0.0, 0.0}));
  const auto rw = take(sv::IntervalCensoredWeibullModel::create({0.0}, {1.0}, {K::Right}));
  EXPECT_EQ(*rw.nll(std::vector<double>{0.3, 0.2}), 0.0);
  // The sigma check runs only at an exact observation.
  const auto cens = take(sv::IntervalCensoredLogNormalModel::create({1.0}, {2.0}, {K::Interval}));
  EXPECT_TRUE(cens.nll(std::vector<double>{0.0, 1000.0}).has_value());
  const auto exact = take(sv::IntervalCensoredLogNormalModel::create({1.0}, {1.0}, {K::Exact}));
  EXPECT_EQ(error_of(exact.nll(std::vector<double>{0.0, 1000.0})),
            "Validation error: sigma must be finite and > 0, got inf");
}

TEST(SurvivalModels, CoxTiesAndCentring) {
  // Two events tied at the largest time, nothing else: the closed forms of both policies.
  const std::vector<std::vector<double>> x{{0.3}, {-0.9}};
  const std::vector<double> beta{0.7};
  const double eta1 = 0.6 * 0.7, eta2 = -0.6 * 0.7;
  const double w1 = std::exp(eta1), w2 = std::exp(eta2);
  const auto efron = take(sv::CoxPhModel::create({2.0, 2.0}, {true, true}, x, sv::CoxTies::Efron));
  const auto breslow = take(sv::CoxPhModel::create({2.0, 2.0}, {true, true}, x, sv::CoxTies::Breslow));
  EXPECT_NEAR(*efron.nll(beta), -(eta1 + eta2 - std::log(w1 + w2) - std::log(0.5 * (w1 + w2))), 1e-15);
  EXPECT_NEAR(*breslow.nll(beta), -(eta1 + eta2 - 2 * std::log(w1 + w2)), 1e-15);
  // Distinct times: the two policies agree; a constant column has zero gradient.
  const std::vector<std::vector<double>> x2{{1, 5}, {2, 5}, {0.5, 5}, {3, 5}};
  const auto a = take(sv::CoxPhModel::create({1, 2, 3, 4}, {true, true, false, true}, x2, sv::CoxTies::Efron));
  const auto b = take(sv::CoxPhModel::create({1, 2, 3, 4}, {true, true, false, true}, x2, sv::CoxTies::Breslow));
  const std::vector<double> p{0.4, 2.0};
  EXPECT_EQ(*a.nll(p), *b.nll(p));
  EXPECT_EQ(*a.grad_nll(p), *b.grad_nll(p));
  EXPECT_EQ((*a.grad_nll(p))[1], 0.0);
  EXPECT_EQ(*a.nll(p), *a.nll(std::vector<double>{0.4, -3.0}));
  // |x beta| > 700: the risk-set sums are kept relative to the largest eta, so nothing
  // overflows and the value stays that of the partial likelihood.
  const double huge = *a.nll(std::vector<double>{1000.0, 0.0});
  EXPECT_TRUE(std::isfinite(huge));
}

TEST(SurvivalModels, CoxChecksInOrder) {
  const auto check = [](std::vector<double> t, std::vector<bool> e, std::vector<std::vector<double>> x) {
    return error_of(sv::CoxPhModel::create(std::move(t), std::move(e), std::move(x), sv::CoxTies::Efron));
  };
  EXPECT_EQ(check({1, 2}, {false, false}, {{1}, {2}}), "Validation error: need at least one event");
  EXPECT_EQ(check({1, 2}, {true, true}, {{1, 2}, {3}}),
            "Validation error: X must be rectangular: row 1 has len 1, expected 2");
  EXPECT_EQ(check({1, 2}, {true, true}, {}), "Validation error: X must have at least 1 feature column");
  EXPECT_EQ(check({1, 2}, {true, true}, {{1}}), "Validation error: X must have n rows: expected 2, got 1");
  EXPECT_EQ(check({1, 2}, {true, true}, {{1}, {kInf}}), "Validation error: X must contain only finite values");
  const auto m = take(sv::CoxPhModel::create({1, 2}, {true, true}, {{1}, {2}}, sv::CoxTies::Efron));
  EXPECT_EQ(error_of(m.nll(std::vector<double>{1, 2})), "Validation error: params length mismatch");
  EXPECT_EQ(error_of(m.grad_nll(std::vector<double>{kNaN})), "Validation error: params must be finite");
}

TEST(SurvivalModels, GenericFitReachesTheClosedFormMinimum) {
  // Exponential MLE: rate = D / T.
  const auto expo = take(sv::ExponentialSurvivalModel::create(kTimes, kEvents));
  kr::inference::mle::MaximumLikelihoodEstimator mle;
  const auto fit = mle.fit(expo);
  ASSERT_TRUE(fit.has_value()) << fit.error().display();
  EXPECT_TRUE(fit->converged);
  EXPECT_NEAR(fit->parameters[0], std::log(expo.event_count() / expo.total_time()), 1e-6);
  // Every family's instantiated fit ends where the gradient vanishes (the minimiser's own
  // tolerance leaves about 1e-5 on these sums of eight terms).
  const auto check = [&](const auto& model, const char* name) {
    const auto f = mle.fit(model);
    ASSERT_TRUE(f.has_value()) << name << ": " << f.error().display();
    EXPECT_TRUE(f->converged) << name;
    const auto g = model.grad_nll(f->parameters);
    ASSERT_TRUE(g.has_value());
    for (const double v : *g) EXPECT_NEAR(v, 0.0, 1e-4) << name;
  };
  const IntervalSample s;
  std::vector<double> cov;
  std::vector<std::vector<double>> rows;
  for (std::size_t i = 0; i < kTimes.size(); ++i) {
    cov.push_back(std::cos(1.3 * static_cast<double>(i)));
    rows.push_back({cov.back()});
  }
  check(take(sv::WeibullSurvivalModel::create(kTimes, kEvents)), "weibull");
  check(take(sv::LogNormalAftModel::create(kTimes, kEvents)), "lognormal");
  check(take(sv::CoxPhModel::create(kTimes, kEvents, rows, sv::CoxTies::Efron)), "cox");
  check(take(sv::IntervalCensoredExponentialModel::create(s.lower, s.upper, s.kind)), "ic exponential");
  check(take(sv::IntervalCensoredWeibullModel::create(s.lower, s.upper, s.kind)), "ic weibull");
  check(take(sv::IntervalCensoredLogNormalModel::create(s.lower, s.upper, s.kind)), "ic lognormal");
  check(take(sv::IntervalCensoredWeibullAftModel::create(s.lower, s.upper, s.kind, cov, 1)), "ic weibull aft");
}
