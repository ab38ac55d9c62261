// The NUTS chain driver: option checks, reproducibility and the multi-chain shell, the
// start strategies and jitter, warm-up and sampling settings, and posteriors known in
// closed form (means, standard deviations and 5 % / 95 % quantiles within 4 Monte Carlo
// standard errors).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/normal.hpp>

#include "core/model.hpp"
#include "models/benchmark/benchmark_models.hpp"
#include "sampling/chain/chain.hpp"
#include "sampling/diagnostics/convergence.hpp"
#include "sampling/nuts/nuts.hpp"
#include "sampling/posterior/posterior.hpp"
#include "platform/chacha_rng.hpp"
#include "platform/variates.hpp"
#include "support/posterior_over.hpp"

namespace {

using kr::Result;
using kr::sampling::chain::Chain;
using kr::sampling::chain::SamplerResult;
using kr::sampling::nuts::InitStrategy;
using kr::sampling::nuts::MetricType;
using kr::sampling::nuts::NutsConfig;
using kr::sampling::nuts::sample_nuts;
using kr::sampling::posterior::Prior;

// Marks an open end of a parameter range in the models below and serves as a non-finite option
// value in the refusal table.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// y = X beta + N(0, 1) noise, sigma known; nll = |y - X beta|^2 / 2.
struct LinearRegression {
  Eigen::MatrixXd x;
  Eigen::VectorXd y;
  std::uint64_t dim() const { return x.cols(); }
  // Every coefficient gets the same name, so the regression test finds its parameters by index and
  // builds its own labels for failure messages.
  std::vector<std::string> parameter_names() const { return std::vector<std::string>(dim(), "beta"); }
  std::vector<double> parameter_init() const { return std::vector<double>(dim(), 0.0); }
  kr::core::Bounds parameter_bounds() const { return kr::core::Bounds(dim(), {-kInf, kInf}); }
  Eigen::VectorXd residual(std::span<const double> b) const {
    // The map views the caller's values without copying them. Its length comes from the span,
    // which must therefore have as many entries as x has columns.
    return y - x * Eigen::Map<const Eigen::VectorXd>(b.data(), b.size());
  }
  Result<double> nll(std::span<const double> b) const { return 0.5 * residual(b).squaredNorm(); }
  Result<std::vector<double>> grad_nll(std::span<const double> b) const {
    // The gradient of |y - Xb|^2 / 2 is -X'(y - Xb). Naming the type VectorXd evaluates the
    // product into real storage, which the next line needs for its data pointer.
    const Eigen::VectorXd g = -x.transpose() * residual(b);
    return std::vector<double>(g.data(), g.data() + g.size());
  }
};

// Exponential survival times with right censoring, rate lambda > 0:
// nll = lambda T - D log lambda (T total time, D events).
struct ExponentialSurvival {
  double total_time;
  double events;
  std::uint64_t dim() const { return 1; }
  std::vector<std::string> parameter_names() const { return {"lambda"}; }
  // The start has to lie inside the open range: at 0 the logarithm in nll is infinite and the
  // gradient divides by zero.
  std::vector<double> parameter_init() const { return {1.0}; }
  kr::core::Bounds parameter_bounds() const { return {{0.0, kInf}}; }
  // Needs a positive rate. The minimum is at D / T, so for the test's 12 events over a total time
  // of 37.5 it lies at 0.32.
  Result<double> nll(std::span<const double> l) const { return l[0] * total_time - events * std::log(l[0]); }
  Result<std::vector<double>> grad_nll(std::span<const double> l) const {
    return std::vector<double>{total_time - events / l[0]};
  }
};

// A model whose every evaluation fails.
struct Broken {
  std::uint64_t dim() const { return 1; }
  std::vector<std::string> parameter_names() const { return {"a"}; }
  std::vector<double> parameter_init() const { return {0.0}; }
  kr::core::Bounds parameter_bounds() const { return {{-kInf, kInf}}; }
  Result<double> nll(std::span<const double>) const { return kr::fail(kr::Error::computation("model is broken")); }
  Result<std::vector<double>> grad_nll(std::span<const double>) const {
    return kr::fail(kr::Error::computation("model is broken"));
  }
};

std::vector<std::vector<double>> draws_of(const SamplerResult& r, std::size_t i) { return r.param_draws(i); }

// Mean, sd and the 5 % / 95 % quantiles of parameter i against their exact values, each
// within 4 Monte Carlo standard errors (from the bulk ESS of the draws).
void expect_posterior(const SamplerResult& r, std::size_t i, double mean, double sd,
                      const std::function<double(double)>& quantile, const std::function<double(double)>& pdf,
                      const std::string& what) {
  // The draws stay split by chain for the effective sample size and are pooled afterwards for the
  // moments and quantiles.
  const auto chains = draws_of(r, i);
  std::vector<double> all;
  for (const auto& c : chains) all.insert(all.end(), c.begin(), c.end());
  const double n = static_cast<double>(all.size());
  double m = 0.0;
  for (double v : all) m += v;
  m /= n;
  double ss = 0.0;
  for (double v : all) ss += (v - m) * (v - m);
  const double s = std::sqrt(ss / (n - 1.0));
  const double ess = kr::sampling::diagnostics::ess_bulk(chains);
  // Each tolerance below grows as the effective sample size shrinks, so a badly mixing run could
  // pass them all. This floor stops that. A failed assertion leaves this helper only, and the
  // calling test goes on.
  ASSERT_GT(ess, 100.0) << what;
  // The scale is the exact sd, not the estimated one, so a run with inflated spread can't widen
  // its own tolerance here. With an effective sample size of 400 the allowed error is 4 / 20 = 0.2
  // sd.
  EXPECT_NEAR(m, mean, 4.0 * sd / std::sqrt(ess)) << what << " mean";
  // The sd's error through the variance of the squared deviations: sqrt(Var(d^2) / ess) / (2 s).
  double v4 = 0.0;
  // Sums the squared distance of each squared deviation from s^2. Dividing by 2 s in the next
  // check turns an error in the variance into one in the sd, since the derivative of s^2 is 2 s.
  // For a normal posterior one standard error comes to s / sqrt(2 ess).
  for (double v : all) v4 += std::pow((v - m) * (v - m) - s * s, 2);
  EXPECT_NEAR(s, sd, 4.0 * std::sqrt(v4 / (n - 1.0) / ess) / (2.0 * s)) << what << " sd";
  // Sorting destroys the draw order, which is fine here because the effective sample size was
  // already taken from the separate chains.
  std::sort(all.begin(), all.end());
  for (double q : {0.05, 0.95}) {
    // The index is cut down to a whole number. With 2000 draws, 0.05 * 1999 = 99.95 gives index 99
    // and 0.95 * 1999 = 1899.05 gives 1899, so the estimate is an actual draw with no
    // interpolation.
    const double est = all[static_cast<std::size_t>(q * (n - 1.0))];
    const double exact = quantile(q);
    // The standard error of a quantile is that of the tail fraction divided by the density there.
    // For a standard normal, q = 0.05 and ess = 1000 this is 0.0069 / 0.103, about 0.067. A low
    // density in the tail thus widens the tolerance.
    const double mcse = std::sqrt(q * (1.0 - q) / ess) / pdf(exact);
    EXPECT_NEAR(est, exact, 4.0 * mcse) << what << " quantile " << q;
  }
}

// With priors left null, the closed-form tests compare against the posterior under a flat prior. A
// prior list is passed by pointer and has to outlive the call.
SamplerResult run(const auto& model, std::uint64_t chains, std::uint64_t warmup, std::uint64_t samples,
                  std::uint64_t seed, const NutsConfig& config = {}, const std::vector<Prior>* priors = nullptr) {
  auto r = kr::sampling::nuts::sample_nuts_multichain(model, chains, warmup, samples, seed, config, priors);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return std::move(*r);
}

// Compares for exact equality, not within a tolerance, so two chains match only if they took the
// same random numbers through the same arithmetic. Step size and metric cover the outcome of
// warm-up, the other fields the recorded draws.
void expect_same_chain(const Chain& a, const Chain& b) {
  EXPECT_EQ(a.draws_unconstrained, b.draws_unconstrained);
  EXPECT_EQ(a.draws_constrained, b.draws_constrained);
  EXPECT_EQ(a.n_leapfrog, b.n_leapfrog);
  EXPECT_EQ(a.energy, b.energy);
  EXPECT_EQ(a.step_size, b.step_size);
  EXPECT_EQ(a.mass_diag, b.mass_diag);
}

// ---------------------------------------------------------------------------------------
// Options

TEST(NutsOptions, RefusedSettings) {
  struct Case {
    const char* name;
    // Changes one option on a default configuration, so the expected message can only come from
    // that option.
    std::function<void(NutsConfig&)> set;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"depth 0", [](NutsConfig& c) { c.max_treedepth = 0; }, "max_treedepth must be >= 1"},
      {"depth beyond the limit", [](NutsConfig& c) { c.max_treedepth = 33; }, "max_treedepth must be <= 32"},
      {"target 0", [](NutsConfig& c) { c.target_accept = 0.0; }, "target_accept must be finite and in (0,1)"},
      {"target -0", [](NutsConfig& c) { c.target_accept = -0.0; }, "target_accept must be finite and in (0,1)"},
      {"target 1", [](NutsConfig& c) { c.target_accept = 1.0; }, "target_accept must be finite and in (0,1)"},
      {"target NaN", [](NutsConfig& c) { c.target_accept = kNaN; }, "target_accept must be finite and in (0,1)"},
      {"jitter -1e-300", [](NutsConfig& c) { c.init_jitter = -1e-300; }, "init_jitter must be finite and >= 0"},
      {"jitter inf", [](NutsConfig& c) { c.init_jitter = kInf; }, "init_jitter must be finite and >= 0"},
      {"rel 0", [](NutsConfig& c) { c.init_jitter_rel = 0.0; }, "init_jitter_rel must be finite and > 0"},
      {"overdispersed NaN", [](NutsConfig& c) { c.init_overdispersed_rel = kNaN; },
       "init_overdispersed_rel must be finite and > 0"},
  };
  const auto model = *kr::models::benchmark::StdNormalModel::make(2);
  const auto view = kr::core::make_model_view(model);
  for (const Case& c : cases) {
    NutsConfig config;
    c.set(config);
    // The arguments after the view are warm-up iterations, recorded draws and seed, in that order.
    auto r = sample_nuts(*view, 10, 10, 1, config);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), std::string("Validation error: ") + c.message) << c.name;
  }
  // Accepted edges: depth 1 and 32, target 0.999 and 1e-300, jitter -0.0.
  for (const auto& set : std::vector<std::function<void(NutsConfig&)>>{
           [](NutsConfig& c) { c.max_treedepth = 1; }, [](NutsConfig& c) { c.max_treedepth = 32; },
           [](NutsConfig& c) { c.target_accept = 0.999; }, [](NutsConfig& c) { c.target_accept = 1e-300; },
           [](NutsConfig& c) { c.init_jitter = -0.0; }}) {
    NutsConfig config;
    set(config);
    // Negative zero passes as a jitter because -0.0 >= 0 holds, while the table above refuses it
    // as a target because -0.0 > 0 does not.
    EXPECT_TRUE(sample_nuts(*view, 5, 5, 1, config).has_value());
  }
}

TEST(NutsOptions, JitterExclusionOnlyOnTheMleStart) {
  const auto model = *kr::models::benchmark::StdNormalModel::make(3);
  const auto view = kr::core::make_model_view(model);
  NutsConfig both;
  both.init_jitter = 0.3;
  both.init_jitter_rel = 0.1;
  for (InitStrategy s : {InitStrategy::Random, InitStrategy::Pathfinder}) {
    both.init_strategy = s;
    NutsConfig plain;
    plain.init_strategy = s;
    // Both runs use seed 4 and differ only in the two jitter options. Equal chains show that these
    // strategies neither refuse the pair nor let it change a draw.
    auto a = sample_nuts(*view, 20, 10, 4, both);
    auto b = sample_nuts(*view, 20, 10, 4, plain);
    ASSERT_TRUE(a && b);
    expect_same_chain(*a, *b);
  }
  // The same pair of options that had no effect above is an error once the start comes from the
  // mle fit.
  both.init_strategy = InitStrategy::Mle;
  auto r = sample_nuts(*view, 20, 10, 4, both);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Validation error: init_jitter, init_jitter_rel, init_overdispersed_rel are mutually exclusive");
  // A present relative option of value <= 0 with no other option: no jitter at all.
  NutsConfig weak;
  weak.init_strategy = InitStrategy::Mle;
  weak.init_jitter_rel = -1.0;
  // The builder refuses -1; the driver's own exclusion count does not.
  EXPECT_FALSE(sample_nuts(*view, 5, 5, 4, weak).has_value());
}

// ---------------------------------------------------------------------------------------
// Reproducibility and the multi-chain shell

TEST(NutsChains, ChainIEqualsOneChainWithSeedPlusI) {
  const auto model = *kr::models::benchmark::FunnelNcpModel::make(4);
  NutsConfig config;
  // Jitter is switched on so that the comparison also covers the step sizes drawn at random during
  // sampling.
  config.stepsize_jitter = 0.2;
  const SamplerResult multi = run(model, 4, 150, 60, 41, config);
  ASSERT_EQ(multi.chains.size(), 4u);
  EXPECT_EQ(multi.param_names, model.parameter_names());
  const auto view = kr::core::make_model_view(model);
  for (std::uint64_t i = 0; i < 4; ++i) {
    auto one = sample_nuts(*view, 150, 60, 41 + i, config);
    ASSERT_TRUE(one.has_value());
    expect_same_chain(multi.chains[i], *one);
  }
  // If the seed had no effect at all, every comparison in the loop would still hold. This one
  // rules that out.
  EXPECT_NE(multi.chains[0].draws_unconstrained, multi.chains[1].draws_unconstrained);
  // The seed wraps at 2^64.
  const SamplerResult wrapped = run(model, 2, 20, 5, std::numeric_limits<std::uint64_t>::max());
  auto zero = sample_nuts(*view, 20, 5, 0, NutsConfig{});
  expect_same_chain(wrapped.chains[1], *zero);
}

TEST(NutsChains, FirstFailingChainReportsTheMissingStart) {
  const Broken model;
  // Both chains fail here, yet one error comes back, and it is the driver's message about the
  // start, not the model's own "model is broken".
  auto r = kr::sampling::nuts::sample_nuts_multichain(model, 2, 10, 10, 1, NutsConfig{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Validation error: the log density or its gradient is not finite at the chain's start; check the data "
            "and the priors");
}

// ---------------------------------------------------------------------------------------
// Warm-up and sampling settings

TEST(NutsSettings, WarmupSamplingAndRecord) {
  const auto model = *kr::models::benchmark::StdNormalModel::make(3);
  const auto view = kr::core::make_model_view(model);
  {
    // No warm-up: the initial unit metric, no warm-up steps, every draw recorded.
    auto c = sample_nuts(*view, 0, 7, 3, NutsConfig{});
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->n_leapfrog_warmup_total, 0u);
    EXPECT_EQ(c->mass_diag, std::vector<double>(3, 1.0));
    EXPECT_EQ(c->draws_constrained.size(), 7u);
    // Nothing sets the limit in this run, so the check also pins the default of 10.
    EXPECT_EQ(c->max_treedepth, 10u);
  }
  {
    // Fewer than 50 warm-up iterations never re-estimate the metric, even when dense is asked.
    NutsConfig dense;
    dense.metric = MetricType::Dense;
    auto c = sample_nuts(*view, 40, 5, 3, dense);
    ASSERT_TRUE(c.has_value());
    // The record names the metric that was really used, not the one asked for, so code that wants
    // the matrix has to check whether it is present.
    EXPECT_EQ(c->metric_type, "diagonal");
    EXPECT_FALSE(c->inv_mass_matrix.has_value());
    auto d = sample_nuts(*view, 300, 5, 3, dense);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->metric_type, "dense");
    ASSERT_TRUE(d->inv_mass_matrix.has_value());
    // The dense matrix is stored flat, 3 * 3 = 9 entries for three parameters.
    EXPECT_EQ(d->inv_mass_matrix->size(), 9u);
  }
  {
    // Step-size jitter: the same warm-up, other draws; step sizes in [1 - j, 1 + j) eps.
    NutsConfig jitter;
    jitter.stepsize_jitter = 0.25;
    auto a = sample_nuts(*view, 100, 20, 8, NutsConfig{});
    auto b = sample_nuts(*view, 100, 20, 8, jitter);
    NutsConfig big;
    // Taken literally, a jitter of 7 would span [-6, 8) times the step size. The test asks only
    // that such a run returns a result.
    big.stepsize_jitter = 7.0;
    NutsConfig neg;
    // The value is NaN, not a negative number. The resulting chain must equal the one without
    // jitter, so NaN counts as jitter switched off.
    neg.stepsize_jitter = kNaN;
    auto c = sample_nuts(*view, 100, 20, 8, neg);
    ASSERT_TRUE(a && b && c);
    // Equal step size and metric show that jitter starts only after warm-up. The first recorded
    // draw already differs.
    EXPECT_EQ(a->step_size, b->step_size);
    EXPECT_EQ(a->mass_diag, b->mass_diag);
    EXPECT_NE(a->draws_unconstrained[0], b->draws_unconstrained[0]);
    expect_same_chain(*a, *c);
    EXPECT_TRUE(sample_nuts(*view, 100, 20, 8, big).has_value());
  }
  {
    // Depth limit 1: one doubling per transition.
    NutsConfig shallow;
    shallow.max_treedepth = 1;
    auto c = sample_nuts(*view, 30, 30, 2, shallow);
    ASSERT_TRUE(c.has_value());
    for (std::size_t k = 0; k < c->tree_depth.size(); ++k) {
      EXPECT_EQ(c->tree_depth[k], 1u);
      // A tree of depth d takes at most 2^d - 1 leapfrog steps, which for depth 1 is a single
      // step.
      EXPECT_EQ(c->n_leapfrog[k], 1u);
    }
  }
}

TEST(NutsStart, MleStartAndJitter) {
  // The mle start sits at the mode; with no jitter, every chain starts there. The absolute
  // jitter moves the start, so the first draws differ between jittered chains.
  const auto model = *kr::models::benchmark::GaussianMeanModel::make({1.0, 2.0, 6.0}, 1.0);
  NutsConfig mle;
  mle.init_strategy = InitStrategy::Mle;
  // With no warm-up and a single draw, the first recorded energy still depends closely on where
  // the chain started.
  const SamplerResult r = run(model, 2, 0, 1, 5, mle);
  NutsConfig jittered = mle;
  jittered.init_jitter = 2.0;
  const SamplerResult j = run(model, 2, 0, 1, 5, jittered);
  // Both runs share seed 5 and differ only in the jitter, so a changed energy in chain 0 comes
  // from the moved start.
  EXPECT_NE(r.chains[0].energy[0], j.chains[0].energy[0]);
  for (InitStrategy s : {InitStrategy::Random, InitStrategy::Mle}) {
    NutsConfig c;
    c.init_strategy = s;
    const SamplerResult ok = run(model, 1, 200, 400, 3, c);
    double mean = 0.0;
    for (const auto& d : ok.chains[0].draws_constrained) mean += d[0];
    // The data average is (1 + 2 + 6) / 3 = 3 and the posterior sd is 1 / sqrt(3), about 0.58.
    // Even if the 400 draws were worth only 40 independent ones, the standard error would be 0.09,
    // so 0.3 leaves ample room.
    EXPECT_NEAR(mean / 400.0, 3.0, 0.3);
  }
}

// ---------------------------------------------------------------------------------------
// Posteriors in closed form

TEST(NutsPosterior, LinearRegressionExactPosterior) {
  // A fixed seed gives the same data set on every run. Covariates and noise come from one stream,
  // so reordering the draws below changes the data.
  kr::platform::ChaCha12Rng rng = kr::platform::ChaCha12Rng::seed_from_u64(17);
  const int n = 40, p = 3;
  LinearRegression model{Eigen::MatrixXd(n, p), Eigen::VectorXd(n)};
  for (int i = 0; i < n; ++i) {
    model.x(i, 0) = 1.0;
    // Each column builds on the one before, so k must run upwards. The link makes the covariates
    // correlated, and with them the posterior of the coefficients.
    for (int k = 1; k < p; ++k) model.x(i, k) = kr::platform::standard_normal(rng) + 0.5 * model.x(i, k - 1);
    model.y(i) = 1.0 - 2.0 * model.x(i, 1) + 0.5 * model.x(i, 2) + kr::platform::standard_normal(rng);
  }
  // With unit noise and a flat prior the posterior is exactly normal, with covariance (X'X)^-1 and
  // the least-squares solution as its mean.
  const Eigen::MatrixXd cov = (model.x.transpose() * model.x).inverse();
  const Eigen::VectorXd mean = cov * model.x.transpose() * model.y;
  const SamplerResult r = run(model, 4, 400, 500, 23);
  for (int k = 0; k < p; ++k) {
    const boost::math::normal_distribution<> post(mean(k), std::sqrt(cov(k, k)));
    expect_posterior(
        r, k, mean(k), std::sqrt(cov(k, k)), [&](double q) { return boost::math::quantile(post, q); },
        [&](double x) { return boost::math::pdf(post, x); }, "beta " + std::to_string(k));
  }
}

TEST(NutsPosterior, ExponentialSurvivalGammaPosterior) {
  // A flat prior on the rate: the posterior is Gamma(D + 1, T).
  const ExponentialSurvival model{37.5, 12.0};
  // The second argument is a scale, not a rate, hence 1 / 37.5. The likelihood lambda^12 exp(-37.5
  // lambda) gives shape 13, a mean of 13 / 37.5 = 0.347 and an sd of about 0.096.
  const boost::math::gamma_distribution<> post(13.0, 1.0 / 37.5);
  const SamplerResult r = run(model, 4, 400, 500, 29);
  expect_posterior(
      r, 0, boost::math::mean(post), boost::math::standard_deviation(post),
      [&](double q) { return boost::math::quantile(post, q); }, [&](double x) { return boost::math::pdf(post, x); },
      "lambda");
  for (const Chain& c : r.chains) {
    // The draws are read on the constrained scale, where each one must respect the lower bound of
    // 0 strictly.
    for (const auto& d : c.draws_constrained) ASSERT_GT(d[0], 0.0);
  }
}

TEST(NutsPosterior, GaussianMeanWithNormalPrior) {
  const std::vector<double> y = {2.1, 3.4, 1.7, 2.9, 4.0};
  const double sigma = 1.5, center = 0.0, width = 1.0;
  const auto model = *kr::models::benchmark::GaussianMeanModel::make(y, sigma);
  double sum = 0.0;
  for (double v : y) sum += v;
  // Precisions add: 5 / 2.25 + 1 = 3.22, an sd of 0.557. The mean is (14.1 / 2.25) / 3.22 = 1.94,
  // pulled from the data average of 2.82 towards the prior's centre at 0, so a sampler that
  // dropped the prior would miss it clearly.
  const double precision = static_cast<double>(y.size()) / (sigma * sigma) + 1.0 / (width * width);
  const double mean = (sum / (sigma * sigma) + center / (width * width)) / precision;
  const boost::math::normal_distribution<> post(mean, 1.0 / std::sqrt(precision));
  const std::vector<Prior> priors = {Prior::normal(center, width)};
  const SamplerResult r = run(model, 4, 300, 500, 31, NutsConfig{}, &priors);
  expect_posterior(
      r, 0, mean, 1.0 / std::sqrt(precision), [&](double q) { return boost::math::quantile(post, q); },
      [&](double x) { return boost::math::pdf(post, x); }, "mu");
}

}  // namespace
