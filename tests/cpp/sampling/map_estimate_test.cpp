// The MAP estimate: its objective, the conjugate normal-mean case in closed form, the
// standard errors from the curvature and their failures, the shrinkage against the
// maximum-likelihood fit, the option switches, and the SPD inversion table.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "sampling/posterior/map_estimate.hpp"
#include "sampling/posterior/map_route.hpp"
#include "sampling/posterior/posterior.hpp"
#include "platform/log.hpp"

namespace {

using kr::Error;
using kr::Result;
using kr::sampling::posterior::invert_spd;
using kr::sampling::posterior::map_estimate_of;
using kr::sampling::posterior::MapEstimateConfig;
using kr::sampling::posterior::MapEstimateResult;
using kr::sampling::posterior::MapObjective;
using kr::sampling::posterior::Posterior;
using kr::sampling::posterior::Prior;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// y_i ~ normal(mu_j, sigma) for the j-th of n_means means; nll without constants.
struct NormalMeans {
  std::vector<std::vector<double>> y;
  double sigma = 1.0;
  std::vector<double> start;
  bool names = true;

  std::vector<double> parameter_init() const { return start.empty() ? std::vector<double>(y.size(), 0.0) : start; }
  std::vector<std::string> parameter_names() const {
    std::vector<std::string> out;
    if (names)
      for (std::size_t j = 0; j < y.size(); ++j) out.push_back("mu" + std::to_string(j));
    return out;
  }
  kr::Bounds parameter_bounds() const { return kr::Bounds(y.size(), {-kInf, kInf}); }
  std::uint64_t dim() const { return y.size(); }
  Result<double> nll(std::span<const double> x) const {
    double v = 0.0;
    for (std::size_t j = 0; j < y.size(); ++j) {
      if (!std::isfinite(x[j])) return kr::fail(Error::validation("params must be finite"));
      for (const double yi : y[j]) v += 0.5 * std::pow((yi - x[j]) / sigma, 2);
    }
    return v;
  }
  Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    std::vector<double> g(y.size(), 0.0);
    for (std::size_t j = 0; j < y.size(); ++j)
      for (const double yi : y[j]) g[j] += (x[j] - yi) / (sigma * sigma);
    return g;
  }
};

// A one-parameter model given by closures, on the given bounds.
struct Fn1 {
  kr::Bound bounds{-kInf, kInf};
  std::function<Result<double>(double)> f;
  std::function<Result<double>(double)> g;
  double start = 0.5;
  std::vector<double> parameter_init() const { return {start}; }
  std::vector<std::string> parameter_names() const { return {"x"}; }
  kr::Bounds parameter_bounds() const { return {bounds}; }
  std::uint64_t dim() const { return 1; }
  Result<double> nll(std::span<const double> x) const { return f(x[0]); }
  Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    auto v = g(x[0]);
    if (!v) return kr::fail(v.error());
    return std::vector<double>{*v};
  }
};

// Collects the warnings of the posterior layer while alive.
class Warnings {
 public:
  Warnings() {
    kr::platform::log::set_sink([this](kr::platform::log::Level level, std::string_view target,
                                       std::string_view message) {
      const std::lock_guard lock(mutex_);
      if (level == kr::platform::log::Level::Warn && target == "kr_inference::posterior")
        lines_.emplace_back(message);
    });
  }
  ~Warnings() { kr::platform::log::set_sink({}); }
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

template <class M>
Result<MapEstimateResult> run(const M& model, std::vector<Prior> priors, const MapEstimateConfig& config = {}) {
  return map_estimate_of(model, std::move(priors), config);
}

TEST(MapObjective, NegatesThePosteriorAndPassesItsErrors) {
  const NormalMeans m{{{1.0, 2.0}, {0.5}}, 1.0, {}, true};
  const auto view = kr::core::make_model_view(m);
  Posterior p(*view);
  const MapObjective obj(p);
  const std::vector<double> x{3.0, -1.0};
  EXPECT_EQ(*obj.eval(x), *m.nll(x));
  EXPECT_EQ(*obj.gradient(x), *m.grad_nll(x));
  ASSERT_TRUE(p.set_priors({Prior::normal(1.0, 2.0), Prior::flat()}));
  EXPECT_EQ(*obj.eval(x), *m.nll(x) + 0.5);
  EXPECT_EQ((*obj.gradient(x))[0], (*m.grad_nll(x))[0] + 0.5);
  EXPECT_EQ(obj.eval(std::vector<double>{1.0}).error().message(), "expected theta length = model.dim() = 2, got 1");
  EXPECT_EQ(obj.gradient(std::vector<double>{1.0}).error().message(),
            "expected theta length = model.dim() = 2, got 1");
  EXPECT_EQ(obj.eval(std::vector<double>{kNaN, 1.0}).error().message(), "theta must contain only finite values");
  EXPECT_EQ(obj.gradient(std::vector<double>{1.0, kInf}).error().message(), "theta must contain only finite values");
}

TEST(MapEstimate, NormalMeanWithNormalPriorIsTheConjugatePosterior) {
  // Two independent means with data of different sizes and priors of different strength:
  // posterior precision 1/s0^2 + n/sigma^2, mean (m0/s0^2 + sum y/sigma^2) / precision.
  NormalMeans m{{{2.1, 1.7, 2.9, 2.4, 1.2, 3.3}, {-40.0, -38.5, -41.2}}, 1.5, {}, true};
  const std::vector<Prior> priors{Prior::normal(0.5, 0.8), Prior::normal(10.0, 30.0)};
  Warnings warnings;
  auto r = run(m, priors);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->se);
  ASSERT_TRUE(r->shrinkage);
  for (std::size_t j = 0; j < 2; ++j) {
    double sum = 0.0;
    for (const double v : m.y[j]) sum += v;
    const double n = static_cast<double>(m.y[j].size());
    const double precision = 1.0 / std::pow(priors[j].width, 2) + n / (m.sigma * m.sigma);
    const double mean = (priors[j].center / std::pow(priors[j].width, 2) + sum / (m.sigma * m.sigma)) / precision;
    EXPECT_NEAR(r->params[j], mean, 1e-7) << j;
    EXPECT_NEAR((*r->se)[j], 1.0 / std::sqrt(precision), 1e-6) << j;
    const double mle = sum / n;
    EXPECT_NEAR((*r->shrinkage)[j], (mean - mle) / mle, 1e-5) << j;
  }
  EXPECT_TRUE(r->converged);
  EXPECT_EQ(r->nll, *m.nll(r->params));
  double log_prior = 0.0;
  for (std::size_t j = 0; j < 2; ++j) log_prior += -0.5 * std::pow((r->params[j] - priors[j].center) / priors[j].width, 2);
  EXPECT_NEAR(r->log_prior, log_prior, 1e-12);
  EXPECT_NEAR(r->nll_posterior, r->nll - r->log_prior, 1e-9);
  EXPECT_EQ(r->param_names, (std::vector<std::string>{"mu0", "mu1"}));
  EXPECT_TRUE(warnings.lines().empty());
}

TEST(MapEstimate, SwitchesStartAndIterationLimit) {
  const NormalMeans m{{{1.0, 2.0, 4.0}}, 1.0, {}, false};
  const std::vector<Prior> priors{Prior::normal(0.0, 1.0)};
  MapEstimateConfig off;
  off.compute_se = false;
  off.compute_shrinkage = false;
  auto r = run(m, priors, off);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->se);
  EXPECT_FALSE(r->shrinkage);
  EXPECT_FALSE(r->param_names);  // the model gives no names
  EXPECT_NEAR(r->params[0], 7.0 / 4.0, 1e-8);

  MapEstimateConfig wrong;
  wrong.init = std::vector<double>{1.0, 2.0};
  EXPECT_EQ(run(m, priors, wrong).error().display(), "Validation error: map_estimate: init length 2 != model.dim() 1");
  wrong.init = std::vector<double>{};
  EXPECT_EQ(run(m, priors, wrong).error().message(), "map_estimate: init length 0 != model.dim() 1");
  // A NaN start is not refused up front; the posterior refuses the point.
  MapEstimateConfig nan_start;
  nan_start.init = std::vector<double>{kNaN};
  auto bad = run(m, priors, nan_start);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("finite"), std::string::npos) << bad.error().display();
  // A bad prior width fails every evaluation of the objective.
  EXPECT_EQ(run(m, {Prior::normal(0.0, -1.0)}).error().message(), "Normal prior width must be finite and > 0, got -1");

  // Stopped by its iteration limit: not converged, standard errors all the same.
  NormalMeans far{{{100.0}, {-50.0}, {3.0}}, 0.1, {}, true};
  MapEstimateConfig one_step;
  one_step.max_iter = 1;
  one_step.init = std::vector<double>{0.0, 0.0, 0.0};
  auto stopped = run(far, {Prior::normal(0, 1), Prior::normal(0, 2), Prior::normal(0, 3)}, one_step);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->converged);
  EXPECT_EQ(stopped->n_iter, 1u);
  ASSERT_TRUE(stopped->se);
  EXPECT_EQ(stopped->se->size(), 3u);
}

TEST(MapEstimate, CurvatureFailuresLeaveNoStandardErrors) {
  struct Case {
    const char* what;
    Fn1 model;
    std::vector<Prior> priors;
    bool has_se;
    double se;
    std::string warning;
  };
  const Error outside = Error::validation("x beyond 1");
  std::vector<Case> cases;
  // Zero curvature: no standard error (a jitter's inverse would be one the data never gave).
  cases.push_back({"flat", Fn1{{-1.0, 1.0}, [](double) -> Result<double> { return 0.0; },
                               [](double) -> Result<double> { return 0.0; }},
                   {Prior::flat()}, false, 0.0, "MAP: Hessian inversion failed, standard errors unavailable"});
  // Curvature -1, the mode on the bound: held there, its standard error NaN.
  cases.push_back({"negative curvature",
                   Fn1{{-1.0, 1.0}, [](double x) -> Result<double> { return -0.5 * x * x; },
                       [](double x) -> Result<double> { return -x; }},
                   {Prior::flat()}, true, kNaN, ""});
  // The same where the gradient fails beyond the bound (no difference steps outside it).
  cases.push_back({"gradient fails past the bound",
                   Fn1{{0.0, 1.0}, [](double x) -> Result<double> { return -x; },
                       [outside](double x) -> Result<double> {
                         if (x > 1.0) return kr::fail(outside);
                         return -1.0;
                       }},
                   {Prior::flat()}, true, kNaN, ""});
  for (Case& c : cases) {
    Warnings warnings;
    MapEstimateConfig config;
    config.compute_shrinkage = false;
    auto r = run(c.model, c.priors, config);
    ASSERT_TRUE(r) << c.what << ": " << r.error().display();
    EXPECT_EQ(r->se.has_value(), c.has_se) << c.what;
    if (c.has_se) {
      ASSERT_EQ(r->se->size(), 1u);
      if (std::isnan(c.se)) {
        EXPECT_TRUE(std::isnan((*r->se)[0])) << c.what;
      } else {
        EXPECT_NEAR((*r->se)[0], c.se, 1e-6 * c.se) << c.what;
      }
      EXPECT_TRUE(warnings.lines().empty()) << c.what;
    } else {
      EXPECT_EQ(warnings.lines(), std::vector<std::string>{c.warning}) << c.what;
    }
  }
}

// A logistic likelihood whose one category has all its observations on the same side:
// nll = softplus(a) + (b - 1)^2 / 2, no finite maximum along a, which only a prior stops.
struct SeparatedCategory {
  double a_low = -kInf;
  std::vector<double> parameter_init() const { return {0.5, 0.0}; }
  std::vector<std::string> parameter_names() const { return {"a", "b"}; }
  kr::Bounds parameter_bounds() const { return {{a_low, kInf}, {-kInf, kInf}}; }
  std::uint64_t dim() const { return 2; }
  Result<double> nll(std::span<const double> x) const {
    const double a = x[0];
    const double softplus = a > 0.0 ? a + std::log1p(std::exp(-a)) : std::log1p(std::exp(a));
    return softplus + 0.5 * (x[1] - 1.0) * (x[1] - 1.0);
  }
  Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    const double a = x[0];
    const double sigmoid = a > 0.0 ? 1.0 / (1.0 + std::exp(-a)) : std::exp(a) / (1.0 + std::exp(a));
    return std::vector<double>{sigmoid, x[1] - 1.0};
  }
};

// The mode along a under a normal prior (0, w): sigmoid(a) = -a / w^2, bisected in long double.
double separated_mode(double w) {
  long double lo = -5000.0L;
  long double hi = 0.0L;
  for (int k = 0; k < 200; ++k) {
    const long double mid = 0.5L * (lo + hi);
    const long double slope = std::exp(mid) / (1.0L + std::exp(mid)) + mid / (static_cast<long double>(w) * w);
    (slope < 0.0L ? lo : hi) = mid;
  }
  return static_cast<double>(0.5L * (lo + hi));
}

TEST(MapEstimate, FollowsASeparatedCategoryToItsMode) {
  // The gradient test alone stops near a = -18.4, where sigmoid(a) is 1e-8; under a prior of
  // width 1e8 the mode lies at a = -33.3, with a curvature of 3.4e-15 (se 1.7e7). Under a
  // width of 1e300 the prior's pull underflows: no mode in the doubles. A bound at -25
  // holds the lowest point of the box. From a = -60 the gradient test passes at the start,
  // past the mode (the slope there 6e-15 against the prior's pull): the Newton step back
  // reaches a = 0, where the slope has turned, and the mode lies within it. From a = -800
  // the likelihood's slope and curvature along a underflow to nothing, and so do the
  // prior's under a width of 1e300: the Hessian has no curvature along a at all.
  struct Case {
    const char* what;
    double a_low;
    double width;
    double a;  // NaN: no mode
    bool converged;
    double a_start = 0.5;
  };
  const Case cases[] = {
      {"mode under a wide prior", -kInf, 1e8, separated_mode(1e8), true},
      {"mode under a prior of width 1e12", -kInf, 1e12, separated_mode(1e12), true},
      {"no mode in the doubles", -kInf, 1e300, kNaN, false},
      {"slope into a bound", -25.0, 1e8, -25.0, true},
      {"start past the mode", -kInf, 1e8, separated_mode(1e8), true, -60.0},
      {"start where the slope underflows", -kInf, 1e300, kNaN, false, -800.0},
  };
  for (const Case& c : cases) {
    Warnings warnings;
    MapEstimateConfig config;
    config.compute_shrinkage = false;
    config.init = std::vector<double>{c.a_start, 0.0};
    auto r = run(SeparatedCategory{c.a_low}, {Prior::normal(0.0, c.width), Prior::normal(0.0, 1e3)}, config);
    ASSERT_TRUE(r) << c.what << ": " << r.error().display();
    EXPECT_EQ(r->converged, c.converged) << c.what;
    EXPECT_NEAR(r->params[1], 1.0 / (1.0 + 1e-6), 1e-8) << c.what;
    if (std::isnan(c.a)) {
      EXPECT_LT(r->params[0], -15.0) << c.what;
      // First the direction; a standard-error warning may follow where its curvature is unusable too.
      const std::vector<std::string> lines = warnings.lines();
      ASSERT_FALSE(lines.empty()) << c.what;
      EXPECT_EQ(lines.front(),
                "MAP: no mode within double precision along a: the likelihood has no finite maximum along it and the "
                "prior alone sets the mode, farther out than the gradient resolves; not converged")
          << c.what;
      continue;
    }
    EXPECT_NEAR(r->params[0], c.a, 1e-12 * std::abs(c.a)) << c.what;
    EXPECT_TRUE(warnings.lines().empty()) << c.what;
    EXPECT_NEAR(r->nll_posterior, *SeparatedCategory{}.nll(r->params) - r->log_prior, 1e-12) << c.what;
    if (c.a_low == -kInf) {
      // The curvature along a at the mode: sigmoid(a)(1 - sigmoid(a)) + 1/w^2, from the
      // estimator's central differences, well within the bound of a forward difference of
      // step 1e-4 |a| (0.5e-4 |a| of the curvature, 0.17% at a = -33).
      const double s = 1.0 / (1.0 + std::exp(-c.a));
      const double curvature = s * (1.0 - s) + 1.0 / (c.width * c.width);
      ASSERT_TRUE(r->se) << c.what;
      EXPECT_NEAR((*r->se)[0], 1.0 / std::sqrt(curvature), 0.5e-4 * std::abs(c.a) / std::sqrt(curvature)) << c.what;
    }
  }
}

TEST(MapEstimate, ShrinkageAgainstTheMaximumLikelihoodFit) {
  // nll = x^2 / 2 from x = 0: the plain fit stays at exactly 0, so the shrinkage is the
  // plain difference MAP - MLE = 0.5 under the prior normal(1, 1).
  Fn1 at_zero{{-kInf, kInf}, [](double x) -> Result<double> { return 0.5 * x * x; },
              [](double x) -> Result<double> { return x; }, 0.0};
  auto r = run(at_zero, {Prior::normal(1.0, 1.0)});
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->params[0], 0.5, 1e-9);
  ASSERT_TRUE(r->shrinkage);
  EXPECT_NEAR((*r->shrinkage)[0], 0.5, 1e-9);

  // The maximum-likelihood fit starts from the model's own start, which the model
  // refuses; the MAP run from a given start succeeds without shrinkage.
  Fn1 bad_start{{-kInf, kInf},
                [](double x) -> Result<double> {
                  if (!std::isfinite(x)) return kr::fail(Error::validation("x must be finite"));
                  return 0.5 * (x - 2.0) * (x - 2.0);
                },
                [](double x) -> Result<double> { return x - 2.0; }, kNaN};
  Warnings warnings;
  MapEstimateConfig config;
  config.init = std::vector<double>{0.0};
  auto s = run(bad_start, {Prior::normal(0.0, 1.0)}, config);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_NEAR(s->params[0], 1.0, 1e-8);
  EXPECT_FALSE(s->shrinkage);
  EXPECT_TRUE(s->se);
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_EQ(warnings.lines()[0].rfind("MAP: MLE fit for shrinkage failed: Validation error: ", 0), 0u)
      << warnings.lines()[0];
}

TEST(InvertSpd, Table) {
  using Rows = std::vector<std::vector<double>>;
  struct Case {
    const char* what;
    Rows a;
    std::optional<Rows> want;
    double rel;
  };
  const double j = 1e-9;
  const double d = 1.0 + j;  // [[d, 1], [1, d]]^-1 = [[d, -1], [-1, d]] / (d^2 - 1)
  const double det = d * d - 1.0;
  const double det2 = 0.81 - 4.0;  // [[-0.9, 2], [2, -0.9]]
  const Case cases[] = {
      {"no rows", {}, Rows{}, 0.0},
      {"first attempt", {{4.0}}, Rows{{0.25}}, 0.0},
      {"elements past n are ignored", {{4.0, 99.0}}, Rows{{0.25}}, 0.0},
      {"zero needs the first jitter", {{0.0}}, Rows{{1.0 / j}}, 1e-12},
      {"semi-definite", {{1.0, 1.0}, {1.0, 1.0}}, Rows{{d / det, -1.0 / det}, {-1.0 / det, d / det}}, 1e-6},
      {"negative definite", {{-1.0}}, std::nullopt, 0.0},
      {"indefinite, negative LU diagonal", {{1.0, 2.0}, {2.0, 1.0}}, std::nullopt, 0.0},
      {"not definite, accepted by LU", {{-1.0, 2.0}, {2.0, -1.0}},
       Rows{{-0.9 / det2, -2.0 / det2}, {-2.0 / det2, -0.9 / det2}}, 1e-12},
      {"NaN diagonal", {{kNaN, 0.0}, {0.0, 1.0}}, std::nullopt, 0.0},
      {"off-diagonal does not set the jitter", {{1.0, 1e6}, {1e6, 1.0}}, std::nullopt, 0.0},
  };
  for (const Case& c : cases) {
    const auto got = invert_spd(c.a);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    ASSERT_EQ(got->size(), c.want->size()) << c.what;
    for (std::size_t r = 0; r < got->size(); ++r) {
      ASSERT_EQ((*got)[r].size(), c.want->size()) << c.what;
      for (std::size_t k = 0; k < got->size(); ++k) {
        const double w = (*c.want)[r][k];
        if (c.rel == 0.0) {
          EXPECT_EQ((*got)[r][k], w) << c.what;
        } else {
          EXPECT_NEAR((*got)[r][k], w, c.rel * std::abs(w)) << c.what << " (" << r << ", " << k << ")";
        }
      }
    }
  }
  // [[-0.9, 2], [2, -0.9]] inverse is about [[0.2821, 0.6270], [0.6270, 0.2821]].
  const auto lu = *invert_spd({{-1.0, 2.0}, {2.0, -1.0}});
  EXPECT_NEAR(lu[0][0], 0.2821, 1e-4);
  EXPECT_NEAR(lu[0][1], 0.6270, 1e-4);
  // The Cholesky attempts read the lower triangle only.
  EXPECT_EQ(*invert_spd({{4.0, 123.0}, {0.0, 1.0}}), (Rows{{0.25, 0.0}, {0.0, 1.0}}));
}

}  // namespace
